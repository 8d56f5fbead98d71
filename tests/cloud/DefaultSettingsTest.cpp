// With the build's default settings every cloud service is off: the usage telemetry, the crash-log
// upload, the startup notices and the events client make no request (the HTTP client is never
// asked, and the stand-in, which would answer every service, sees nothing).
#include <atomic>

#include "cloud/CloudFixture.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/LogCollection.hpp"
#include "zelvio/utility/EventsManager.hpp"
#include "zelvio/utility/StartupNotifications.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {
namespace {

class DefaultSettings : public test::CloudTest {};

TEST_F(DefaultSettings, NoCloudServiceOpensAConnection) {
    for(const char* name : {"ZELVIO_TELEMETRY_URL", "ZELVIO_TELEMETRY", "ZELVIO_CRASHDUMP_UPLOAD_URL", "ZELVIO_STARTUP_NOTIFICATIONS_URL", "ZELVIO_HUB_EVENTS_BASE_URL",
                            "ZELVIO_DISABLE_FEEDBACK", "ZELVIO_DISABLE_CRASHDUMP_COLLECTION"}) {
        unsetenv(name);
    }
    // Everything a service would need but its address.
    setenv("ZELVIO_HUB_API_KEY", "zk_test_key", 1);
    setenv("ZELVIO_CRASHDUMP", dir.path().c_str(), 1);
    test::LogCapture log;
    const auto before = http::requestsStarted();

    auto& telemetry = utility::Telemetry::getInstance();
    telemetry.init();
    telemetry.event("zelvio_default_settings", nlohmann::json::object());

    utility::printStartupNotifications("3.12.1", Platform::QEL4, X_LINK_USB_VSC, "1.14.0", "QS-4P", nullptr);

    CrashDumpQEL2 dump;
    DeviceInfo info;
    logCollection::logCrashDump(std::nullopt, dump, info);

    {
        utility::EventsManager client("", true);
        ASSERT_TRUE(test::waitUntil([&] { return !log.lines("The events service has no address").empty(); }));
        EXPECT_FALSE(client.sendEvent("e"));
    }

    EXPECT_EQ(http::requestsStarted(), before) << log.text();
    EXPECT_TRUE(standIn->requests().empty());
    EXPECT_TRUE(log.lines("Logging enabled").empty()) << "no crash upload attempted";
}

}  // namespace
}  // namespace zel
