// The device core's usage events as the capture stand-in receives them: an IR emitter call that the
// device answered reports its event (whatever the answer), a failed one (refused, or on a closed
// device) reports none, and the strobe and frame-sync calls report nothing.
#include <algorithm>
#include <map>
#include <system_error>

#include "cloud/CloudFixture.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {
namespace {

class DeviceEvents : public ::testing::Test {
   protected:
    void SetUp() override {
        // The emulator's private network namespace first: the stand-in must listen inside it.
        emu = std::make_unique<test::Emulator>();
        certificate = std::make_unique<test::TestCertificate>(dir.path() / "tls");
        standIn = std::make_unique<test::CloudStandIn>(*certificate);
        http::setCaBundle(certificate->certificate.string());
        standIn->script("/capture/", {}, {200, "{}"});
        setenv("ZELVIO_TELEMETRY_URL", standIn->base().c_str(), 1);
        setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "10", 1);
        unsetenv("ZELVIO_TELEMETRY");
        setenv("ZELVIO_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 1);
        setenv("ZELVIO_RPC_READ_TIMEOUT", test::scaledMs(3000).c_str(), 1);
        setenv("ZELVIO_WATCHDOG", test::scaledMs(600).c_str(), 1);
    }
    /// (event, value) of every event received, in order; the value is 0 for events without one.
    std::vector<std::pair<std::string, double>> events(std::string& deviceId) const {
        std::vector<std::pair<std::string, double>> out;
        for(const auto& request : standIn->requests("/capture/")) {
            const auto body = nlohmann::json::parse(request.body);
            const std::string name = body["event"];
            const auto& properties = body["properties"];
            out.emplace_back(name, properties.contains("value") && properties["value"].is_number() ? properties["value"].get<double>() : 0.0);
            if(name == "zelvio_ir_intensity" || name == "zelvio_flood_intensity") deviceId = properties.value("device_id", "");
        }
        return out;
    }
    static bool isIr(const std::string& name) {
        return name == "zelvio_ir_intensity" || name == "zelvio_flood_intensity";
    }

    test::TempDir dir;
    std::unique_ptr<test::Emulator> emu;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::CloudStandIn> standIn;
};

TEST_F(DeviceEvents, OnlyAnsweredIrCallsReportTheirEvent) {
    Device device(emu->deviceInfo());
    EXPECT_TRUE(device.setIrLaserDotProjectorIntensity(0.5f));
    EXPECT_FALSE(device.setIrFloodLightIntensity(3.0f)) << "the emulated driver takes 0..1; declined, yet answered";
    // Calls that report nothing, answered or refused.
    device.setExternalStrobeEnable(true);
    device.setExternalStrobeRelativeLimits(0.1f, 0.9f);
    device.setExternalFrameSyncRole(ExternalFrameSyncRole::MASTER);
    for(const char* name : {"setIrFloodLightBrightness", "setIrLaserDotProjectorBrightness", "setExternalStrobeEnable", "setExternalFrameSyncRole"}) {
        emu->control().refuse(name, "no such hardware");
    }
    EXPECT_THROW(device.setIrFloodLightIntensity(0.25f), std::runtime_error);
    EXPECT_THROW(device.setIrLaserDotProjectorIntensity(0.25f), std::runtime_error);
    EXPECT_THROW(device.setExternalStrobeEnable(false), std::runtime_error);
    EXPECT_THROW(device.setExternalFrameSyncRole(ExternalFrameSyncRole::SLAVE), std::runtime_error);
    emu->control().clearFaults();
    EXPECT_TRUE(device.setIrFloodLightIntensity(0.0f));
    const std::string telemetryId = device.getTemporaryTelemetryDeviceId();
    // A closed device sends nothing and reports nothing.
    device.close();
    EXPECT_THROW(device.setIrFloodLightIntensity(0.75f), std::system_error);
    EXPECT_THROW(device.setIrLaserDotProjectorIntensity(0.75f), std::system_error);
    // The queue is sent in order: once this marker arrived, every earlier event has too.
    utility::Telemetry::getInstance().event("test_marker");
    std::string deviceId;
    ASSERT_TRUE(test::waitUntil([&] {
        const auto all = events(deviceId);
        return std::any_of(all.begin(), all.end(), [](const auto& e) { return e.first == "test_marker"; });
    }));
    const auto all = events(deviceId);
    std::vector<std::pair<std::string, double>> ir;
    for(const auto& e : all) {
        if(isIr(e.first)) ir.push_back(e);
    }
    const std::vector<std::pair<std::string, double>> expected{
        {"zelvio_ir_intensity", 0.5}, {"zelvio_flood_intensity", 3.0}, {"zelvio_flood_intensity", 0.0}};
    EXPECT_EQ(ir, expected);
    // Between the first and the last IR event came the strobe and frame-sync calls and the refused
    // ones: no event of any kind.
    const auto first = std::find_if(all.begin(), all.end(), [](const auto& e) { return isIr(e.first); });
    const auto last = std::find_if(all.rbegin(), all.rend(), [](const auto& e) { return isIr(e.first); });
    ASSERT_NE(first, all.end());
    EXPECT_EQ(std::distance(first, last.base()), 3) << "events between the IR events";
    EXPECT_EQ(deviceId, telemetryId);
    EXPECT_FALSE(deviceId.empty());
}

// The facade's device form: the device's telemetry id and the id of the pipeline it runs join the
// properties unless the caller set them; other keys pass as given; properties that are no object
// are replaced (with the facade's warning); with telemetry off nothing is queued.
TEST_F(DeviceEvents, TheDeviceFormTagsEventsWithTheDeviceAndItsPipeline) {
    using nlohmann::json;
    Device device(emu->deviceInfo());
    const std::string deviceId = device.getTemporaryTelemetryDeviceId();
    ASSERT_FALSE(deviceId.empty());
    struct Case {
        const char* name;
        json properties;
        const char* activePipeline;  // empty: none
        json deviceIdSent;
        json pipelineIdSent;  // null: absent
    };
    const std::vector<Case> cases{
        {"tag_plain", {{"k", 1}}, "", deviceId, nullptr},
        {"tag_pipeline", json::object(), "pipe-7", deviceId, "pipe-7"},
        {"tag_own_ids", {{"device_id", "mine"}, {"pipeline_id", "p-own"}}, "pipe-7", "mine", "p-own"},
        {"tag_not_an_object", json::array({1, 2}), "pipe-7", deviceId, "pipe-7"},
    };
    test::LogCapture log;
    auto& telemetry = utility::Telemetry::getInstance();
    for(const auto& c : cases) {
        device.setActiveTelemetryPipelineId(c.activePipeline);
        telemetry.event(device, c.name, c.properties);
    }
    setenv("ZELVIO_TELEMETRY", "off", 1);
    telemetry.event(device, "tag_while_off", json::object());
    unsetenv("ZELVIO_TELEMETRY");
    telemetry.event("test_marker");
    std::map<std::string, json> received;
    ASSERT_TRUE(test::waitUntil([&] {
        for(const auto& request : standIn->requests("/capture/")) {
            const auto body = json::parse(request.body);
            received[body["event"]] = body["properties"];
        }
        return received.count("test_marker") == 1;
    }));
    for(const auto& c : cases) {
        ASSERT_EQ(received.count(c.name), 1u) << c.name;
        const auto& sent = received[c.name];
        EXPECT_EQ(sent.value("device_id", json()), c.deviceIdSent) << c.name;
        EXPECT_EQ(sent.value("pipeline_id", json()), c.pipelineIdSent) << c.name << sent.dump();
        EXPECT_EQ(sent.value("$process_person_profile", json()), false) << c.name;
    }
    EXPECT_EQ(received["tag_plain"].value("k", 0), 1);
    EXPECT_EQ(received.count("tag_while_off"), 0u);
    EXPECT_EQ(log.lines("Telemetry properties must be a JSON object. Dropping invalid properties.").size(), 1u);
}

}  // namespace
}  // namespace zel
