// Library start-up: once-only body, crash-handler rule, link-layer level, failure texts, profiling.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "utility/InitializationDetail.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/XLinkGlobalProfilingLogger.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

TEST(Startup, LinkLayerLevelTable) {
    struct Case {
        const char* text;
        int level;
    };
    // Case-sensitive, untrimmed; everything unknown (fatal included) means fatal only.
    for(const Case& c : {Case{"debug", 0}, Case{"info", 1}, Case{"warn", 2}, Case{"error", 3}, Case{"off", 5}, Case{"fatal", 4},
                         Case{"DEBUG", 4}, Case{"", 4}, Case{" info", 4}}) {
        EXPECT_EQ(zel::detail::xlinkLevelFromText(c.text), c.level) << '"' << c.text << '"';
    }
}

// Only the USB error carries the container hint. Any other code gives just its name, a full stop
// and a trailing space, which the exact comparison at the end pins.
TEST(Startup, FailureMessages) {
    const std::string usb = zel::detail::initFailureMessage(X_LINK_INIT_USB_ERROR);
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the rest of the text.
    EXPECT_EQ(usb.rfind("Couldn't initialize XLink: X_LINK_INIT_USB_ERROR. If running in a container", 0), 0u);
    const std::string hintEnd = "-v /dev/bus/usb:/dev/bus/usb --device-cgroup-rule='c 189:* rmw'\"";
    // Must stay fatal: with a shorter message the subtraction below would wrap around and substr
    // would throw.
    ASSERT_GE(usb.size(), hintEnd.size());
    EXPECT_EQ(usb.substr(usb.size() - hintEnd.size()), hintEnd);
    EXPECT_EQ(zel::detail::initFailureMessage(X_LINK_ERROR), "Couldn't initialize XLink: X_LINK_ERROR. ");
}

// Passing a null new action makes sigaction report the current disposition without changing it.
bool segvHandled() {
    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// The first initialize in a process decides everything, so this test and the next two each need a
// process where nothing has initialized yet, with the variables set before that call.
TEST(Startup, PlainFormNeverInstallsTheCrashHandler) {
    setenv("ZELVIO_INSTALL_SIGNAL_HANDLER", "1", 1);
    setenv("XLINK_LEVEL", "off", 1);
    EXPECT_TRUE(zel::initialize());
    EXPECT_FALSE(zel::detail::crashHandlerInstalled());
    EXPECT_EQ(mvLogLevel_default, 5);
    // Later calls change nothing, whatever they ask for.
    EXPECT_TRUE(zel::initialize("more text", true, nullptr));
    EXPECT_FALSE(zel::detail::crashHandlerInstalled());
    EXPECT_TRUE(XLinkIsProtocolInitialized(X_LINK_TCP_IP));
}

// Only the exact text "0" refuses: "00" still lets the handler in. "DEBUG" is not a known level,
// so it ends as 4.
TEST(Startup, AllowedHandlerIsInstalledUnlessTheSettingIsZero) {
    setenv("ZELVIO_INSTALL_SIGNAL_HANDLER", "00", 1);
    setenv("XLINK_LEVEL", "DEBUG", 1);
    EXPECT_TRUE(zel::initialize(std::string("extra"), true));
    EXPECT_TRUE(zel::detail::crashHandlerInstalled());
    EXPECT_TRUE(segvHandled());
    EXPECT_EQ(mvLogLevel_default, 4);
}

TEST(Startup, ZeroRefusesTheHandler) {
    setenv("ZELVIO_INSTALL_SIGNAL_HANDLER", "0", 1);
    EXPECT_TRUE(zel::initialize("extra", true));
    EXPECT_FALSE(zel::detail::crashHandlerInstalled());
}

TEST(ProfilingLogger, EnableRestartsTheCountersAndStopJoins) {
    ASSERT_TRUE(zel::initialize());
    auto& sampler = zel::XLinkGlobalProfilingLogger::getInstance();
    sampler.setRate(50.0f);
    EXPECT_FLOAT_EQ(sampler.getRate(), 50.0f);
    sampler.enable(true);
    XLinkProfile_t prof{};
    ASSERT_EQ(XLinkGetGlobalProfilingData(&prof), X_LINK_SUCCESS);
    // Holds because nothing in this test writes over a link between enabling and reading.
    EXPECT_EQ(prof.writeBytes, 0u);
    // Enabling while already enabled must be harmless, as must the repeated stop at the end.
    sampler.enable(true);
    sampler.setRate(0.0f);  // no endless pause: a stop still returns promptly
    const auto start = std::chrono::steady_clock::now();
    sampler.enable(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    sampler.enable(false);
}

}  // namespace
