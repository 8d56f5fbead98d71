// The library logger and the level conversions.
#include "zelvio/utility/Logging.hpp"

#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "zelvio/utility/Environment.hpp"

namespace zel {

LogLevel spdlogLevelToLogLevel(spdlog::level::level_enum level, LogLevel fallback) {
    const auto n = static_cast<std::uint32_t>(level);
    return n < 7 ? static_cast<LogLevel>(n) : fallback;
}

spdlog::level::level_enum logLevelToSpdlogLevel(LogLevel level, spdlog::level::level_enum fallback) {
    const auto n = static_cast<std::uint32_t>(level);
    return n < 7 ? static_cast<spdlog::level::level_enum>(n) : fallback;
}

Logging& Logging::getInstance() {
    static Logging instance;
    return instance;
}

spdlog::level::level_enum Logging::parseLevel(std::string name) {
    for(auto& c : name) {
        if(c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if(name == "trace") return spdlog::level::trace;
    if(name == "debug") return spdlog::level::debug;
    if(name == "info") return spdlog::level::info;
    if(name == "warn") return spdlog::level::warn;
    if(name == "error") return spdlog::level::err;
    if(name == "off") return spdlog::level::off;
    throw std::invalid_argument(fmt::format("Cannot parse logging level: {}", name));
}

Logging::Logging() : logger("zelvio", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic)) {
    logger.set_level(spdlog::level::warn);

    auto level = spdlog::level::warn;
    const auto levelText = utility::getEnvAs<std::string>("ZELVIO_LEVEL", "", logger, true);
    if(!levelText.empty()) {
        // A level name we cannot read must not take the library down: keep the default and say so.
        try {
            level = parseLevel(levelText);
        } catch(const std::invalid_argument& e) {
            logger.warn("ZELVIO_LEVEL value invalid: '{}' ({}), using 'warn'", levelText, e.what());
        }
    }
    logger.set_level(level);

    const auto debugText = utility::getEnvAs<std::string>("ZELVIO_DEBUG", "", logger, true);
    if(!debugText.empty()) {
        std::string reason;
        const auto debug = utility::wholeNumber(debugText, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), reason);
        if(!debug) {
            logger.warn("ZELVIO_DEBUG value invalid: {}, should be a number (non-zero to enable); the level stays '{}'", reason, spdlog::level::to_string_view(level));
        } else if(*debug != 0 && level > spdlog::level::debug) {
            logger.set_level(spdlog::level::debug);
            logger.info("ZELVIO_DEBUG enabled, lowered ZELVIO_LEVEL to 'debug'");
        }
    }
}

}  // namespace zel
