// A model as a user names it, from the stand-in hub to detections on the emulated device and back
// through the cache: the hub reachable, gone, changed, serving a broken or cut-off file or serving
// slowly, and two processes resolving into one cache at once; NN archives of each compression on the
// device, and broken ones refused in words. The device knows each detector by its SHA-256, so a
// label only comes back when the exact bytes the hub served reached it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <set>

#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::Packer;

constexpr int Side = 300;

// A detector the device answers with the card under `label`; `padding` makes the file large.
struct Detector {
    int label;
    std::vector<std::uint8_t> blob;
    std::string archive;  // tar.xz bytes
};

std::vector<std::uint8_t> detectorBlob(std::uint8_t tag, std::size_t padding) {
    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
    blob.outputs = {{"detection_out", {1, 1, 10, 7}}};
    blob.body.assign(padding, 0x5A);
    blob.body.push_back(tag);
    return blob.build();
}

const std::string ConfigText = R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": "detector.blob"},
    "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 300, 300], "preprocessing": {"resize_mode": "STRETCH"}}],
    "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})";

class ZooJourney : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
        cache = dir.path() / "cache";
        setenv("ZELVIO_ZOO_CACHE_PATH", cache.c_str(), 1);
        // The second is large enough to come in many chunks from a slow hub.
        detectors.push_back(make(1, 3, 16));
        detectors.push_back(make(2, 7, 600 * 1024));
        nlohmann::json models = nlohmann::json::array();
        for(const auto& d : detectors) {
            models.push_back({{"sha256", test::sha256Hex(d.blob)},
                              {"outputs", nlohmann::json::array({{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", d.label}}})}});
        }
        test::EmulatorOptions options;
        options.description = {{"nnModels", models}};
        emulator = std::make_unique<test::Emulator>(options);
        platform = openDevice()->getPlatformAsString();
        certificate = std::make_unique<test::TestCertificate>(dir.path() / "tls");
        http::setCaBundle(certificate->certificate.string());
        startHub();
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    // A stopped pipeline closes its device: each pipeline opens it anew once the emulator listens again.
    std::shared_ptr<Device> openDevice() {
        device.reset();
        if(!emulator->waitListening()) throw std::runtime_error("the emulator does not listen again: " + emulator->log());
        device = std::make_shared<Device>(emulator->deviceInfo());
        return device;
    }
    Detector make(std::uint8_t tag, int label, std::size_t padding) {
        Detector d{label, detectorBlob(tag, padding), {}};
        const auto src = dir.path() / ("src" + std::to_string(tag));
        test::writeFile(src / "detector.blob", d.blob);
        test::writeText(src / "config.json", ConfigText);
        const auto path = dir.path() / ("detector" + std::to_string(tag) + ".tar.xz");
        test::pack(Packer::GnuTarXz, src, {"config.json", "detector.blob"}, path);
        d.archive = test::readText(path);
        return d;
    }
    void startHub() {
        hub = std::make_unique<test::HubStandIn>(*certificate);
        modelzoo::setHealthEndpoint(hub->healthEndpoint());
        modelzoo::setDownloadEndpoint(hub->downloadEndpoint());
    }
    // The hub's answer for the model: this hash and one link to the served file.
    void offer(const std::string& hash, const std::string& bytes, std::chrono::milliseconds chunkDelay = std::chrono::milliseconds(0),
               std::size_t cutAfter = static_cast<std::size_t>(-1)) {
        hub->serveFile("detector.tar.xz", bytes, chunkDelay, cutAfter);
        hub->setDownloadLinks({200, nlohmann::json{{"hash", hash}, {"download_links", {hub->fileUrl("detector.tar.xz")}}}.dump()});
    }
    NNModelDescription description() const {
        return test::md({"team/detector", platform});
    }
    fs::path cachedFile() const {
        return cache / ZooManager(description(), cache, "").getModelCacheFolderName() / "detector.tar.xz";
    }

    // Builds the detector on the camera from the description and returns the labels it reports in
    // a few results (the card may be out of view in some; every label seen must be the model's).
    std::set<int> run(const Detector& expected) {
        Pipeline pipeline(openDevice());
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto detector = pipeline.create<node::DetectionNetwork>(device)->build(camera, node::NeuralNetwork::Model{test::md({"team/detector"})}, 10.0f);
        EXPECT_EQ(detector->neuralNetwork->getAssetManager().get("__blob")->getData(), expected.blob) << "the hub's bytes went to the device";
        auto detections = detector->out.createOutputQueue(4, false);
        pipeline.start();
        std::set<int> labels;
        for(int i = 0; i < 3; ++i) {
            bool timedOut = false;
            const auto result = detections->get<ImgDetections>(2 * test::patience(), timedOut);
            if(!result) {
                ADD_FAILURE() << "no detections";
                break;
            }
            for(const auto& d : result->detections) labels.insert(static_cast<int>(d.label));
        }
        pipeline.stop();
        for(const auto label : labels) EXPECT_EQ(label, expected.label);
        return labels;
    }
    std::string resolveCommand() const {
        return std::string(ZELVIO_ZOO_HELPER) + " resolve " + test::quoted(cache) + " team/detector " + platform + " " + hub->healthEndpoint() + " "
               + hub->downloadEndpoint() + " " + test::quoted(certificate->certificate);
    }

    test::TempDir dir;
    fs::path cache;
    std::vector<Detector> detectors;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::string platform;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::HubStandIn> hub;
};

TEST_F(ZooJourney, FromTheHubThroughTheCacheToTheDevice) {
    const auto& first = detectors[0];
    const auto& second = detectors[1];

    SCOPED_TRACE("first use: downloaded");
    offer("a", first.archive);
    run(first);
    EXPECT_EQ(hub->count("/files/"), 1u);
    EXPECT_EQ(test::readText(cachedFile()), first.archive);

    {
        SCOPED_TRACE("the hub gone: the cache");
        hub.reset();
        run(first);
        startHub();
    }
    {
        SCOPED_TRACE("the hub's model changed: its new hash fetches it anew");
        offer("b", second.archive);
        run(second);
        EXPECT_EQ(hub->count("/files/"), 1u);
        EXPECT_EQ(test::readText(cachedFile()), second.archive);
    }
    {
        SCOPED_TRACE("same hash, other bytes on the hub: the hash decides, the cache is used");
        offer("b", first.archive);
        run(second);
        EXPECT_EQ(hub->count("/files/"), 1u);
    }
    {
        SCOPED_TRACE("a download cut short fails in words and leaves no model behind");
        offer("c", first.archive, std::chrono::milliseconds(0), first.archive.size() / 2);
        const auto error = errorOf([&] { getModelFromZoo(description()); });
        EXPECT_NE(error.find("There was an error while downloading the model"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(cachedFile().parent_path())) << "the half file is not kept";
        offer("c", first.archive);
        run(first);
        EXPECT_EQ(test::readText(cachedFile()), first.archive);
    }
    {
        SCOPED_TRACE("a file that is no archive: the build refuses it in words");
        offer("d", std::string(5000, 'x'));
        Pipeline pipeline(openDevice());
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        const auto error = errorOf([&] { pipeline.create<node::DetectionNetwork>(device)->build(camera, node::NeuralNetwork::Model{test::md({"team/detector"})}, 10.0f); });
        EXPECT_NE(error, test::NoError);
        EXPECT_NE(error.find(cachedFile().string()), std::string::npos) << "the error names the file: " << error;
    }
    {
        SCOPED_TRACE("a slow hub: the large model arrives chunk by chunk, whole");
        offer("e", second.archive, test::scaled(std::chrono::milliseconds(100)));
        run(second);
        EXPECT_EQ(test::readText(cachedFile()), second.archive);
    }
}

// Two processes and two threads resolve one model into an empty cache at once: one download, one
// path for all, the file whole.
TEST_F(ZooJourney, ResolutionsAtOnceShareOneDownload) {
    offer("a", detectors[1].archive, test::scaled(std::chrono::milliseconds(20)));
    const auto logA = dir.path() / "a.log";
    const auto logB = dir.path() / "b.log";
    ASSERT_EQ(std::system((resolveCommand() + " > " + test::quoted(logA) + " 2>&1 & " + resolveCommand() + " > " + test::quoted(logB) + " 2>&1 &").c_str()), 0);
    auto threadA = std::async(std::launch::async, [&] { return getModelFromZoo(description()); });
    auto threadB = std::async(std::launch::async, [&] { return getModelFromZoo(description()); });
    const auto path = cachedFile().string();
    EXPECT_EQ(threadA.get().string(), path);
    EXPECT_EQ(threadB.get().string(), path);
    ASSERT_TRUE(test::waitForLine(logA.string(), path)) << test::fileText(logA.string());
    ASSERT_TRUE(test::waitForLine(logB.string(), path)) << test::fileText(logB.string());
    EXPECT_EQ(hub->count("/files/"), 1u) << "the later ones find the first one's download";
    EXPECT_EQ(test::readText(cachedFile()), detectors[1].archive);
    // Python's tarfile reads the cached archive as the hub served it.
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import tarfile; print(sorted(tarfile.open('" + path + "').getnames()))\""), "['config.json', 'detector.blob']\n");
}

// A hub that stops sending in the middle of a model: the download gives up once nothing has come for 30 s, says so and leaves no model
// behind, where the network's build waited for ever. A slow hub that keeps sending is served whole
// (the journey above).
TEST_F(ZooJourney, AStalledDownloadGivesUpInWords) {
    hub->serveFile("detector.tar.xz", detectors[1].archive, std::chrono::milliseconds(0), static_cast<std::size_t>(-1), detectors[1].archive.size() / 2);
    hub->setDownloadLinks({200, nlohmann::json{{"hash", "a"}, {"download_links", {hub->fileUrl("detector.tar.xz")}}}.dump()});
    const auto log = dir.path() / "stalled.log";
    const auto pid = test::run(resolveCommand() + " > " + test::quoted(log) + " 2>&1 & echo $!");
    const bool ended = test::waitForLine(log.string(), "error:", test::patience() + std::chrono::seconds(30));
    const auto text = test::fileText(log.string());
    if(!ended) test::run("kill " + pid + " 2>/dev/null || true");
    ASSERT_TRUE(ended) << "the resolution still waits for the stalled hub: " << text;
    EXPECT_NE(text.find("error: There was an error while downloading the model"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(cachedFile().parent_path())) << "no half model is kept";
}

// Each compression on the device, and broken archives refused in words before anything runs.
TEST_F(ZooJourney, ArchivesOfEachCompressionAndBrokenOnes) {
    const auto& d = detectors[0];
    const auto src = dir.path() / "src1";
    struct Packed {
        Packer packer;
        const char* name;
    };
    for(const auto& p : {Packed{Packer::GnuTar, "plain.tar"}, Packed{Packer::GnuTarGz, "gz.tar.gz"}, Packed{Packer::GnuTarXz, "xz.tar.xz"}}) {
        SCOPED_TRACE(p.name);
        const auto path = dir.path() / p.name;
        test::pack(p.packer, src, {"config.json", "detector.blob"}, path);
        Pipeline pipeline(openDevice());
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto detector = pipeline.create<node::DetectionNetwork>(device)->build(camera, node::NeuralNetwork::Model{NNArchive(path)}, 10.0f);
        auto detections = detector->out.createOutputQueue(4, false);
        pipeline.start();
        bool timedOut = false;
        const auto result = detections->get<ImgDetections>(2 * test::patience(), timedOut);
        ASSERT_TRUE(result);
        for(const auto& found : result->detections) EXPECT_EQ(found.label, static_cast<std::uint32_t>(d.label));
        pipeline.stop();
    }

    const auto good = test::readText(dir.path() / "gz.tar.gz");
    test::writeText(dir.path() / "cut.tar.gz", good.substr(0, good.size() / 2));
    test::writeText(dir.path() / "noise.tar.xz", std::string(4000, '\x7f'));
    test::writeText(dir.path() / "empty.tar", "");
    test::writeText(dir.path() / "bad" / "config.json", "{\"config_version\": ");
    test::writeFile(dir.path() / "bad" / "detector.blob", d.blob);
    test::pack(Packer::GnuTarXz, dir.path() / "bad", {"config.json", "detector.blob"}, dir.path() / "badconfig.tar.xz");
    test::pack(Packer::GnuTarGz, src, {"config.json"}, dir.path() / "nomodel.tar.gz");
    struct Broken {
        const char* file;
        const char* why;
        std::string error;  // the whole text, or its start when it ends in "..."
    };
    const auto at = [&](const char* file) { return (dir.path() / file).string(); };
    const Broken cases[] = {
        {"cut.tar.gz", "a compressed archive cut in half", "Error when decompressing " + at("cut.tar.gz") + "."},
        {"noise.tar.xz", "bytes that are no archive", "Error when decompressing " + at("noise.tar.xz") + "."},
        {"empty.tar", "an empty file", "Didn't find the config.json file inside the " + at("empty.tar") + " archive."},
        {"badconfig.tar.xz", "a configuration that is no JSON: the parser's own words", "[json.exception.parse_error.101] parse error at line 1, column 20..."},
        {"nomodel.tar.gz", "the model file missing", "No model detector.blob found in NNArchive " + at("nomodel.tar.gz") + " | Please check your NNArchive."},
    };
    for(const auto& b : cases) {
        SCOPED_TRACE(b.why);
        const auto error = errorOf([&] { NNArchive{dir.path() / b.file}; });
        const bool prefix = b.error.size() > 3 && b.error.compare(b.error.size() - 3, 3, "...") == 0;
        if(prefix) {
            EXPECT_EQ(error.rfind(b.error.substr(0, b.error.size() - 3), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, b.error);
        }
    }
}

}  // namespace
}  // namespace zel
