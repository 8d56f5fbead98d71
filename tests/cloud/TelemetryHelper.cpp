// A second process for the telemetry tests: queues the events named on its command line and exits,
// which sends what is still queued. The environment (cache folder, capture address, CA bundle)
// comes from the test.
#include <string>

#include "zelvio/utility/Telemetry.hpp"

int main(int argc, char** argv) {
    auto& telemetry = zel::utility::Telemetry::getInstance();
    for(int i = 1; i < argc; ++i) telemetry.event(argv[i], {{"from", "helper"}});
    return 0;
}
