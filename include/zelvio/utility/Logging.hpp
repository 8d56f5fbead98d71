// The library logger: one process-wide spdlog logger named "zelvio" on coloured standard output.
#pragma once

#include <string>

#include <spdlog/logger.h>

#include "zelvio/LogLevel.hpp"

namespace zel {

class Logging {
   public:
    /// The process-wide instance, made on first use. Its level comes from ZELVIO_LEVEL and ZELVIO_DEBUG.
    static Logging& getInstance();

    /// "trace", "debug", "info", "warn", "error" or "off" in any letter case.
    /// Throws std::invalid_argument("Cannot parse logging level: {}") for anything else.
    static spdlog::level::level_enum parseLevel(std::string name);

    spdlog::logger logger;

    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

   private:
    Logging();
};

namespace logger {
template <typename... Args>
inline void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.trace(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
inline void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.debug(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
inline void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
inline void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
inline void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.error(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
inline void critical(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    Logging::getInstance().logger.critical(fmt, std::forward<Args>(args)...);
}
}  // namespace logger

}  // namespace zel
