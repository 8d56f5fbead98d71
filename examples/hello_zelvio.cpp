// The first example: loads the library and reports its version and the level it logs at
// (ZELVIO_LEVEL sets it: trace, debug, info, warn, error or off).
#include <iostream>

#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Logging.hpp"

#include "Arguments.hpp"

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

constexpr example::Usage kUsage{"hello_zelvio",
                                "Loads the library and prints its version and the level it logs at (ZELVIO_LEVEL sets it: trace, debug,\n"
                                "info, warn, error or off). It needs no device.\n",
                                0};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
    } catch(const std::exception& e) {
        std::cerr << "hello_zelvio: " << e.what() << std::endl;
        return 1;
    }
    const auto level = zel::Logging::getInstance().logger.level();
    std::cout << "zelvio " << zel::version() << " loaded, log level " << levelName(level) << "\n";
    return 0;
}
