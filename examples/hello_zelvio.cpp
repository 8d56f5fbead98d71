// The first example: starts the library and reports what it found.
#include <iostream>

#include "zelvio/utility/Logging.hpp"

int main() {
    auto& logging = zel::Logging::getInstance();
    std::cout << "zelvio library loaded, log level " << static_cast<int>(logging.logger.level()) << "\n";
    return 0;
}
