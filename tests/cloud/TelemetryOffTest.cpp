// A whole run with telemetry switched off leaves the cache folder as it was and sends nothing: a
// device opened on the emulator, a pipeline started, a frame taken and the pipeline stopped. The
// control run, switched on, shows the same steps do write the identity file and send the events.
#include <filesystem>

#include "cloud/CloudFixture.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

class TelemetrySwitch : public ::testing::Test {
   protected:
    void SetUp() override {
        // The emulator's private network namespace first: the stand-in must listen inside it.
        emu = std::make_unique<test::Emulator>();
        certificate = std::make_unique<test::TestCertificate>(dir.path() / "tls");
        standIn = std::make_unique<test::CloudStandIn>(*certificate);
        http::setCaBundle(certificate->certificate.string());
        standIn->script("/capture/", {}, {200, "{}"});
        // An address is set, so only the switch stands between the run and the capture service.
        setenv("ZELVIO_TELEMETRY_URL", standIn->base().c_str(), 1);
        setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "10", 1);
        setenv("ZELVIO_CACHE_DIR", cache().c_str(), 1);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 1);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        fs::create_directories(cache());
    }

    fs::path cache() const {
        return dir.path() / "cache";
    }

    /// Opens the device, runs a camera pipeline until a frame arrives, stops it and closes the device.
    void runPipeline() {
        auto device = std::make_shared<Device>(emu->deviceInfo());
        {
            Pipeline pipeline(device);
            auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
            auto frames = camera->requestOutput({320, 240})->createOutputQueue(4, false);
            pipeline.start();
            EXPECT_NE(test::nextMessage<ImgFrame>(*frames), nullptr) << "the pipeline ran";
            pipeline.stop();
        }
        device->close();
    }

    static std::vector<fs::path> entriesOf(const fs::path& folder) {
        std::vector<fs::path> out;
        for(const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path());
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<test::Emulator> emu;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::CloudStandIn> standIn;
};

TEST_F(TelemetrySwitch, SwitchedOffAWholePipelineRunWritesNothingToTheCacheFolderAndSendsNothing) {
    setenv("ZELVIO_TELEMETRY", "off", 1);
    ASSERT_TRUE(entriesOf(cache()).empty());
    runPipeline();
    EXPECT_EQ(entriesOf(cache()), std::vector<fs::path>{}) << "the cache folder is as it was";
    EXPECT_EQ(standIn->count("/capture/"), 0u);
}

TEST_F(TelemetrySwitch, SwitchedOnTheSameRunWritesTheIdentityFileAndSendsThePipelineEvents) {
    unsetenv("ZELVIO_TELEMETRY");
    runPipeline();
    const auto ids = test::fileText((cache() / "telemetry" / "tmpIds.json").string());
    EXPECT_NE(ids.find("\"tmp_host_id\""), std::string::npos) << ids;
    EXPECT_TRUE(test::waitUntil([&] {
        for(const auto& request : standIn->requests("/capture/")) {
            if(nlohmann::json::parse(request.body).value("event", "") == "zelvio_pipeline_stop") return true;
        }
        return false;
    })) << "the stop event reaches the stand-in";
}

}  // namespace
}  // namespace zel
