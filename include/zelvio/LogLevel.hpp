// The library's log levels, numbered like the logging library's own.
#pragma once

#include <cstdint>

#include <spdlog/common.h>

namespace zel {

enum class LogLevel : std::int32_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERR = 4, CRITICAL = 5, OFF = 6 };

/// The same number as a library level when it is 0..6, else `fallback`.
LogLevel spdlogLevelToLogLevel(spdlog::level::level_enum level, LogLevel fallback = LogLevel::OFF);
/// The same number as a logging-library level when it is 0..6, else `fallback`.
spdlog::level::level_enum logLevelToSpdlogLevel(LogLevel level, spdlog::level::level_enum fallback = spdlog::level::off);

}  // namespace zel
