// A second process for the telemetry tests: queues the events named on its command line and exits,
// which sends what is still queued. With "--killed" first it leaves at once without its exit-time
// destructors, as a killed process does, so that its queued events stay on disk. The environment
// (cache folder, capture address, CA bundle) comes from the test.
#include <unistd.h>

#include <string>

#include "zelvio/utility/Telemetry.hpp"

int main(int argc, char** argv) {
    auto& telemetry = zel::utility::Telemetry::getInstance();
    const bool killed = argc > 1 && std::string(argv[1]) == "--killed";
    for(int i = killed ? 2 : 1; i < argc; ++i) telemetry.event(argv[i], {{"from", "helper"}});
    if(killed) _exit(0);
    return 0;
}
