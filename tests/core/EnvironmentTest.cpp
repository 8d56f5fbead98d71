// The environment reader: conversions, defaults, log lines and the per-name cache.
#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "zelvio/utility/Environment.hpp"

using zel::utility::getEnvAs;

namespace {

// Sets real process variables, calls `getEnvAs` on them and compares the returned value, the
// logged text or both. Each logger writes into its own string stream, and the pattern `%l|%v`
// turns a record into level, bar and message, so a search for `error|` tells a rejected text from
// an accepted one. Loggers made per case keep earlier output out of the next check. The variables
// outlive a test, hence the separate names.
struct CapturingLogger {
    std::ostringstream out;
    // The sink keeps a reference to `out`, so `out` has to stay declared above the logger: built
    // before it and destroyed after it.
    spdlog::logger logger{"test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)};
    CapturingLogger() {
        logger.set_level(spdlog::level::trace);
        logger.set_pattern("%l|%v");
    }
    std::string text() const {
        return out.str();
    }
};

}  // namespace

TEST(Environment, BoolSpellings) {
    struct Case {
        const char* text;
        bool expected;
        bool error;
    };
    const Case cases[] = {
        {"TRUE", true, false},  {"On", true, false},   {"oFF", false, false}, {"F", false, false}, {"1", true, false},
        {"yes", false, true},   {"2", false, true},    {"01", false, true},   {" true", false, true},
    };
    for(const auto& c : cases) {
        CapturingLogger log;
        setenv("ZEL_TEST_BOOL", c.text, 1);
        // The last argument turns the cache off; with it on, the first spelling would answer for
        // all later ones. As the default is also false, only the log separates a refused "yes"
        // from an accepted "F".
        EXPECT_EQ(getEnvAs<bool>("ZEL_TEST_BOOL", false, log.logger, false), c.expected) << c.text;
        EXPECT_EQ(log.text().find("error|") != std::string::npos, c.error) << c.text << ": " << log.text();
    }
    CapturingLogger log;
    setenv("ZEL_TEST_BOOL", "YES", 1);
    getEnvAs<bool>("ZEL_TEST_BOOL", true, log.logger, false);
    EXPECT_NE(log.text().find("from 'yes' to type b. Possible values are '1', 'true', 't', 'on', '0', 'false', 'f', 'off'. Using default value instead: 'true'"),
              std::string::npos)
        << log.text();
}

TEST(Environment, Integers) {
    struct Case {
        const char* text;
        std::int32_t expected;
        bool error;
    };
    // Parsing is decimal and stops at the first unusable character, so "0x10" yields 0. 2147483648
    // is one above the 32-bit maximum and falls back to -5.
    const Case cases[] = {
        {"12abc", 12, false}, {"  7", 7, false}, {"0x10", 0, false}, {"abc", -5, true}, {" ", -5, true}, {"2147483648", -5, true},
    };
    for(const auto& c : cases) {
        CapturingLogger log;
        setenv("ZEL_TEST_INT", c.text, 1);
        EXPECT_EQ(getEnvAs<std::int32_t>("ZEL_TEST_INT", -5, log.logger, false), c.expected) << c.text;
        EXPECT_EQ(log.text().find("error|") != std::string::npos, c.error) << c.text;
    }
    CapturingLogger log;
    setenv("ZEL_TEST_UINT", "-1", 1);
    // A minus sign wraps without a log line: -1 becomes 2^32 - 1. The value 2^32 itself no longer
    // fits and gives the default.
    EXPECT_EQ(getEnvAs<std::uint32_t>("ZEL_TEST_UINT", 3u, log.logger, false), 4294967295u);
    EXPECT_EQ(log.text(), "");
    setenv("ZEL_TEST_UINT", "4294967296", 1);
    EXPECT_EQ(getEnvAs<std::uint32_t>("ZEL_TEST_UINT", 3u, log.logger, false), 3u);
    EXPECT_NE(log.text().find("to type j. Using default value instead: '3'"), std::string::npos) << log.text();
}

TEST(Environment, EmptyCountsAsUnsetAndStringsKeepSpaces) {
    CapturingLogger log;
    setenv("ZEL_TEST_STR", "", 1);
    EXPECT_EQ(getEnvAs<std::string>("ZEL_TEST_STR", "dflt", log.logger, false), "dflt");
    EXPECT_NE(log.text().find("info|Environment variable ZEL_TEST_STR is not set. Using default value: 'dflt'"), std::string::npos);
    setenv("ZEL_TEST_STR", "  padded ", 1);
    EXPECT_EQ(getEnvAs<std::string>("ZEL_TEST_STR", "dflt", log.logger, false), "  padded ");
}

TEST(Environment, CacheHoldsFirstValue) {
    CapturingLogger log;
    unsetenv("ZEL_TEST_CACHED");
    EXPECT_EQ(getEnvAs<std::int32_t>("ZEL_TEST_CACHED", 5, log.logger, true), 5);
    setenv("ZEL_TEST_CACHED", "7", 1);
    CapturingLogger quiet;
    EXPECT_EQ(getEnvAs<std::int32_t>("ZEL_TEST_CACHED", 9, quiet.logger, true), 5);
    EXPECT_EQ(quiet.text(), "") << "a cache hit logs nothing";
    // An uncached read sees the current 7 but leaves the stored 5 in place, as the next call
    // shows.
    EXPECT_EQ(getEnvAs<std::int32_t>("ZEL_TEST_CACHED", 9, log.logger, false), 7);
    EXPECT_EQ(getEnvAs<std::int32_t>("ZEL_TEST_CACHED", 9, log.logger, true), 5);
    // Another type has its own cache.
    EXPECT_EQ(getEnvAs<std::string>("ZEL_TEST_CACHED", "", log.logger, true), "7");
}
