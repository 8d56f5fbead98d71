// The telemetry facade with no upload target: the switch, property checks and nothing sent.
#include "zelvio/utility/Telemetry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {

Telemetry& Telemetry::getInstance() {
    static Telemetry instance;
    return instance;
}

void Telemetry::init() {
    // Nothing to start: without a configured upload address there is no queue and no thread.
}

bool Telemetry::isTelemetryEnabled() {
    const char* raw = std::getenv("ZELVIO_TELEMETRY");
    std::string value = raw == nullptr ? "" : raw;
    const char* const blanks = " \t\n\v\f\r";
    const auto first = value.find_first_not_of(blanks);
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(blanks) - first + 1);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

void Telemetry::event(std::string name, nlohmann::json properties) {
    if(!properties.is_object()) {
        logger::warn("Telemetry properties must be a JSON object. Dropping invalid properties.");
        properties = nlohmann::json::object();
    }
    if(!properties.contains("$process_person_profile")) properties["$process_person_profile"] = false;
    // No upload target in this build: the event ends here.
    (void)name;
}

}  // namespace utility
}  // namespace zel
