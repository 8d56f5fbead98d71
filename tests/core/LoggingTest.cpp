// The library logger: level names, environment set-up and level conversions.
#include <cstdlib>

#include <gtest/gtest.h>

#include "zelvio/utility/Logging.hpp"

// Checks how level names are parsed, how levels convert between spdlog and the library, and which
// level the logger singleton takes from the environment. The singleton tests set both variables
// before their first `getInstance` call, because the level is settled when the logger is built.
TEST(Logging, ParseLevel) {
    using L = spdlog::level::level_enum;
    EXPECT_EQ(zel::Logging::parseLevel("INFO"), L::info);
    EXPECT_EQ(zel::Logging::parseLevel("trace"), L::trace);
    EXPECT_EQ(zel::Logging::parseLevel("Error"), L::err);
    EXPECT_EQ(zel::Logging::parseLevel("off"), L::off);
    // Names must match in full after lowercasing, so spdlog's own short form "err" is refused
    // although "Error" is accepted.
    for(const char* bad : {"", "critical", "err", "WARNING"}) {
        EXPECT_THROW(zel::Logging::parseLevel(bad), std::invalid_argument) << bad;
    }
    try {
        zel::Logging::parseLevel("WARNING");
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot parse logging level: warning");
    }
}

TEST(Logging, LevelConversions) {
    EXPECT_EQ(zel::spdlogLevelToLogLevel(spdlog::level::warn, zel::LogLevel::OFF), zel::LogLevel::WARN);
    // Values outside the enum, here 7 and -1, give the second argument back instead of being cast.
    EXPECT_EQ(zel::spdlogLevelToLogLevel(static_cast<spdlog::level::level_enum>(7), zel::LogLevel::INFO), zel::LogLevel::INFO);
    EXPECT_EQ(zel::spdlogLevelToLogLevel(static_cast<spdlog::level::level_enum>(-1), zel::LogLevel::INFO), zel::LogLevel::INFO);
    EXPECT_EQ(zel::logLevelToSpdlogLevel(static_cast<zel::LogLevel>(-2), spdlog::level::debug), spdlog::level::debug);
    EXPECT_EQ(zel::logLevelToSpdlogLevel(zel::LogLevel::CRITICAL, spdlog::level::debug), spdlog::level::critical);
}

// Each of these runs in its own process, so the logger is built from the environment set here.
TEST(Logging, InvalidLevelKeepsWarn) {
    setenv("ZELVIO_LEVEL", "WARNING", 1);
    unsetenv("ZELVIO_DEBUG");
    EXPECT_EQ(zel::Logging::getInstance().logger.level(), spdlog::level::warn);
}

TEST(Logging, DebugLowersOff) {
    setenv("ZELVIO_LEVEL", "off", 1);
    setenv("ZELVIO_DEBUG", "1", 1);
    EXPECT_EQ(zel::Logging::getInstance().logger.level(), spdlog::level::debug);
}

TEST(Logging, DebugKeepsTrace) {
    setenv("ZELVIO_LEVEL", "trace", 1);
    // Debug output never makes the logger quieter: trace already shows more than debug and stays.
    setenv("ZELVIO_DEBUG", "1", 1);
    EXPECT_EQ(zel::Logging::getInstance().logger.level(), spdlog::level::trace);
}

TEST(Logging, DebugLettersOnlyKeepLevel) {
    setenv("ZELVIO_LEVEL", "info", 1);
    // Merely being set is not enough: a text without a number leaves info in place.
    setenv("ZELVIO_DEBUG", "abc", 1);
    EXPECT_EQ(zel::Logging::getInstance().logger.level(), spdlog::level::info);
}
