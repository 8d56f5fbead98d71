// The telemetry facade with no upload target: the switch, property checks and nothing sent.
#include "zelvio/utility/Telemetry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Uuid.hpp"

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

std::string Telemetry::getTemporaryTelemetryDeviceId(const std::string& deviceId) {
    struct Entry {
        std::string id;
        std::chrono::steady_clock::time_point expiry;
    };
    static std::mutex mtx;
    static std::unordered_map<std::string, Entry> ids;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mtx);
    auto& entry = ids[deviceId];
    if(entry.id.empty() || now >= entry.expiry) entry = {generateUuidV7(), now + std::chrono::hours(1)};
    return entry.id;
}

}  // namespace utility
}  // namespace zel
