// The first example: loads the library and reports its version and the level it logs at
// (ZELVIO_LEVEL sets it: trace, debug, info, warn, error or off).
#include <iostream>

#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Logging.hpp"

namespace {

// The names ZELVIO_LEVEL takes.
const char* levelName(spdlog::level::level_enum level) {
    switch(level) {
        case spdlog::level::trace: return "trace";
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "warn";
        case spdlog::level::err: return "error";
        case spdlog::level::off: return "off";
        default: return "critical";
    }
}

}  // namespace

int main() {
    const auto level = zel::Logging::getInstance().logger.level();
    std::cout << "zelvio " << zel::version() << " loaded, log level " << levelName(level) << "\n";
    return 0;
}
