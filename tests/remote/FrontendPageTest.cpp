// The visualizer page in Debian's chromium, headless and driven by npm playwright-core, against a
// running remote connection: frames of every layout the page draws (H.264 video among them) read back from the canvas, the
// note beside an H.265 stream it does not draw, a detection box
// at its place, the pipeline graph, the state answer, and a key press that reaches waitKey.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "RemoteFixture.hpp"
#include "scene/VideoEncoding.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Display.hpp"
#include "zelvio/pipeline/node/test/MyProducer.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace {

using nlohmann::json;
using zel::RemoteConnection;
using namespace zel::test::remote;

constexpr int Width = 64;
constexpr int Height = 48;

// B 10, G 200, R 60 everywhere: a page that swaps red and blue reads (10, 200, 60).
std::shared_ptr<zel::ImgFrame> uniformFrame(zel::ImgFrame::Type type, std::int64_t sequence) {
    auto f = std::make_shared<zel::ImgFrame>();
    f->setCvFrame(cv::Mat(Height, Width, CV_8UC3, cv::Scalar(10, 200, 60)), type);
    f->setSequenceNum(sequence);
    return f;
}

std::shared_ptr<zel::ImgDetections> centreBox(std::int64_t sequence) {
    auto d = std::make_shared<zel::ImgDetections>();
    zel::ImgDetection box;
    box.label = 3;
    box.confidence = 0.75f;
    box.setOuterBoundingBox(0.25f, 0.25f, 0.75f, 0.75f);
    d->detections.push_back(box);
    d->setSequenceNum(sequence);
    return d;
}

class NoWindows : public zel::node::WindowSystem {
   public:
    void show(const std::string&, const cv::Mat&) override {}
    int pollKey(int) override {
        return -1;
    }
};

std::shared_ptr<zel::ImgFrame> grayFrame(std::int64_t sequence) {
    auto f = std::make_shared<zel::ImgFrame>();
    f->setCvFrame(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(120)), zel::ImgFrame::Type::GRAY8);
    f->setSequenceNum(sequence);
    return f;
}

// Depth: the left quarter without a value, then near (500) and far (1500) halves of the rest.
std::shared_ptr<zel::ImgFrame> depthFrame(std::int64_t sequence) {
    cv::Mat depth(Height, Width, CV_16UC1, cv::Scalar(500));
    depth.colRange(0, Width / 4).setTo(0);
    depth.colRange(Width * 5 / 8, Width).setTo(1500);
    auto f = std::make_shared<zel::ImgFrame>();
    f->setCvFrame(depth, zel::ImgFrame::Type::RAW16);
    f->setSequenceNum(sequence);
    return f;
}

std::shared_ptr<zel::EncodedFrame> jpegFrame(std::int64_t sequence) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", cv::Mat(Height, Width, CV_8UC3, cv::Scalar(10, 200, 60)), bytes);
    auto f = std::make_shared<zel::EncodedFrame>();
    f->setProfile(zel::EncodedFrame::Profile::JPEG);
    f->setSize(static_cast<std::uint32_t>(Width), static_cast<std::uint32_t>(Height));
    f->setData(bytes);
    f->setSequenceNum(sequence);
    return f;
}

// A video stream of the uniform frame, coded as the emulated device codes it: a key frame with its
// parameter sets every ten frames, the frames between predicted from it.
std::function<std::shared_ptr<zel::ADatatype>(std::int64_t)> videoFrames(zel::emulator::EncoderSettings::Codec codec) {
    zel::emulator::EncoderSettings settings;
    settings.codec = codec;
    settings.width = Width;
    settings.height = Height;
    settings.keyframeFrequency = 10;
    auto encoder = std::make_shared<zel::emulator::VideoEncoding>(settings);
    return [encoder](std::int64_t sequence) -> std::shared_ptr<zel::ADatatype> {
        auto coded = encoder->encode(*uniformFrame(zel::ImgFrame::Type::NV12, sequence));
        if(coded.empty()) return nullptr;
        return coded.front();
    };
}

// The page tells an H.265 stream by its profile alone.
std::shared_ptr<zel::EncodedFrame> h265Frame(std::int64_t sequence) {
    auto f = std::make_shared<zel::EncodedFrame>();
    f->setProfile(zel::EncodedFrame::Profile::HEVC);
    f->setSize(static_cast<std::uint32_t>(Width), static_cast<std::uint32_t>(Height));
    f->setData(std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0x0c});
    f->setSequenceNum(sequence);
    return f;
}

// Publishes every topic again and again until stopped: the page may subscribe at any time, and
// the first message of a topic only defines its channel.
class Publisher {
   public:
    explicit Publisher(RemoteConnection& connection) {
        using Type = zel::ImgFrame::Type;
        using Make = std::function<std::shared_ptr<zel::ADatatype>(std::int64_t)>;
        const std::vector<std::pair<std::string, Make>> layouts{
            {"bgr", [](std::int64_t n) { return uniformFrame(Type::BGR888i, n); }},
            {"rgb", [](std::int64_t n) { return uniformFrame(Type::RGB888i, n); }},
            {"nv12", [](std::int64_t n) { return uniformFrame(Type::NV12, n); }},
            {"planar", [](std::int64_t n) { return uniformFrame(Type::BGR888p, n); }},
            {"gray", grayFrame},
            {"depth", depthFrame},
            {"jpeg", jpegFrame},
            {"h264", videoFrames(zel::emulator::EncoderSettings::Codec::H264_MAIN)},
            {"h265", h265Frame},
        };
        for(const auto& [group, make] : layouts) frames.emplace_back(connection.addTopic(group + "/frames", group), make);
        boxes = connection.addTopic("bgr/detections", "bgr");
        thread = std::thread([this] {
            for(std::int64_t sequence = 0; !stop; ++sequence) {
                for(auto& [queue, make] : frames) {
                    if(auto message = make(sequence)) queue->send(message);
                }
                boxes->send(centreBox(sequence));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Publisher() {
        stop = true;
        thread.join();
    }

   private:
    std::vector<std::pair<std::shared_ptr<zel::MessageQueue>, std::function<std::shared_ptr<zel::ADatatype>(std::int64_t)>>> frames;
    std::shared_ptr<zel::MessageQueue> boxes;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A host pipeline of a producer and a display, built and registered with the connection, so that the
// page shows its graph.
zel::Pipeline registeredPipeline(RemoteConnection& connection) {
    zel::Pipeline pipeline(false);
    auto producer = pipeline.create<zel::node::test::MyProducer>();
    auto display = pipeline.create<zel::node::Display>("preview");
    display->setWindowSystem(std::make_shared<NoWindows>());
    producer->out.link(display->input);
    pipeline.build();
    connection.registerPipeline(pipeline);
    return pipeline;
}

TEST(FrontendPage, ChromiumShowsFramesBoxGraphAndSendsKeys) {
    if(std::system("test -x /usr/bin/chromium") != 0) GTEST_SKIP() << "Debian chromium is not installed (scripts/setup.sh installs it)";
    const auto wsPort = freePort();
    const auto httpPort = freePort();
    testing::internal::CaptureStdout();
    RemoteConnection connection("127.0.0.1", wsPort, true, httpPort);
    testing::internal::GetCapturedStdout();

    auto pipeline = registeredPipeline(connection);
    Publisher publisher(connection);

    const auto screenshot = std::string(ZELVIO_BINARY_DIR) + "/visualizer-page.png";
    const json settings{{"groups", {"bgr", "rgb", "nv12", "planar", "gray", "jpeg", "h264"}},
                        {"notes", {"h265/frames"}},
                        {"probes", {{{"group", "depth"}, {"x", 2}, {"y", 2}}, {{"group", "depth"}, {"x", 24}, {"y", 2}}, {{"group", "depth"}, {"x", 60}, {"y", 2}}}},
                        {"box", {{"group", "bgr"}, {"edge", {17, 24}}, {"inside", {32, 32}}}},
                        {"screenshot", screenshot},
                        {"patienceMs", zel::test::patience().count()}};
    zel::test::vis::ClientProcess page({"node", ZELVIO_REMOTE_TEST_DIR "/node/page.js",
                                        "http://127.0.0.1:" + std::to_string(httpPort) + "/?ws=127.0.0.1:" + std::to_string(wsPort), settings.dump()});
    const auto first = page.waitFor([](const json& e) { return e.value("event", "") != ""; }, zel::test::patience() * 2);
    if(first.value("event", "") == "launchFailed") GTEST_SKIP() << "chromium cannot start here: " << first["message"];

    EXPECT_EQ(page.waitForEvent("version")["text"], zel::LIBRARY_VERSION);
    struct Expect {
        std::string group;
        std::vector<int> rgba;
        int tolerance;
        const char* why;
    };
    const std::vector<int> frameColour{60, 200, 10, 255};
    const std::vector<Expect> expects{{"bgr", frameColour, 0, "BGR bytes shown as RGB"},
                                      {"rgb", frameColour, 0, "RGB bytes as they are"},
                                      {"nv12", frameColour, 3, "NV12 through its colour conversion"},
                                      {"planar", frameColour, 0, "BGR planes put together"},
                                      {"gray", {120, 120, 120, 255}, 0, "one grey value on all three colours"},
                                      {"jpeg", frameColour, 6, "JPEG decoded by the browser (lossy)"},
                                      {"h264", frameColour, 8, "H.264 decoded by the browser's video decoder (lossy)"}};
    for(const auto& e : expects) {
        const auto pixel = page.waitFor([&](const json& ev) { return ev.value("event", "") == "pixel" && ev["group"] == e.group; });
        ASSERT_FALSE(pixel.is_null()) << e.why;
        for(int i = 0; i < 4; ++i) EXPECT_NEAR(pixel["rgba"][i].get<int>(), e.rgba[i], e.tolerance) << e.why << ": " << pixel["rgba"];
    }
    // A stream the page cannot draw says so beside its topic.
    const auto note = page.waitFor([](const json& ev) { return ev.value("event", "") == "note"; });
    ASSERT_FALSE(note.is_null());
    EXPECT_EQ(note["text"], " (H.265 frames are not drawn: this page shows H.264 and JPEG frames)");
    // Depth through the page's own colour map: black without a value, blue near, red far.
    const std::vector<std::pair<int, std::vector<int>>> depthProbes{{2, {0, 0, 0, 255}}, {24, {0, 0, 128, 255}}, {60, {128, 0, 0, 255}}};
    for(const auto& [x, rgba] : depthProbes) {
        const auto probe = page.waitFor([&, x = x](const json& ev) { return ev.value("event", "") == "probe" && ev["x"] == x; });
        ASSERT_FALSE(probe.is_null()) << "depth at column " << x;
        EXPECT_EQ(probe["rgba"], json(rgba)) << "depth at column " << x;
    }
    const auto box = page.waitForEvent("box");
    EXPECT_EQ(box["edge"], json({255, 0, 255, 255})) << "the box's left edge at a quarter of the width";
    EXPECT_EQ(box["inside"], json({60, 200, 10, 255})) << "the frame inside the box";

    const auto graph = page.waitForEvent("graph");
    ASSERT_FALSE(graph.is_null());
    const auto names = graph["nodes"].dump();
    EXPECT_NE(names.find("MyProducer"), std::string::npos) << names;
    EXPECT_NE(names.find("HostNode"), std::string::npos) << names;
    // Without pipeline debugging the page says how to turn it on instead of showing an error.
    const std::string stateText = page.waitForEvent("state")["text"].get<std::string>();
    EXPECT_NE(stateText.find("call pipeline.enablePipelineDebugging() before the pipeline starts"), std::string::npos) << stateText;
    EXPECT_NE(stateText.find("ZELVIO_PIPELINE_DEBUGGING=1"), std::string::npos) << stateText;

    ASSERT_FALSE(page.waitForEvent("pressed").is_null());
    EXPECT_EQ(connection.waitKey(static_cast<int>(zel::test::patience().count())), 113);
    const auto errors = page.waitForEvent("errors");
    EXPECT_EQ(errors["errors"], json::array()) << "the page raised errors";
    EXPECT_TRUE(page.waitForEvent("failed", std::chrono::milliseconds(1)).is_null()) << page.waitForEvent("failed", std::chrono::milliseconds(1)).dump();
    EXPECT_FALSE(page.waitForEvent("done").is_null());
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// The page opened as a user opens it, at the address the connection prints, from a connection whose
// WebSocket server is on another port than the default: it asks its own server for that port and
// shows the topics. Before, it connected to the default port, where nothing (or another program's
// server) listened, and stayed "Connecting".
TEST(FrontendPage, APageOpenedWithoutTheWebSocketPortFindsItsConnection) {
    if(std::system("test -x /usr/bin/chromium") != 0) GTEST_SKIP() << "Debian chromium is not installed (scripts/setup.sh installs it)";
    auto wsPort = freePort();
    while(wsPort == RemoteConnection::DEFAULT_WEBSOCKET_PORT) wsPort = freePort();
    const auto httpPort = freePort();
    testing::internal::CaptureStdout();
    RemoteConnection connection("127.0.0.1", wsPort, true, httpPort);
    testing::internal::GetCapturedStdout();

    auto pipeline = registeredPipeline(connection);
    Publisher publisher(connection);

    const json settings{{"groups", {"gray"}}, {"patienceMs", zel::test::patience().count()}};
    zel::test::vis::ClientProcess page({"node", ZELVIO_REMOTE_TEST_DIR "/node/page.js", "http://localhost:" + std::to_string(httpPort) + "/", settings.dump()});
    const auto first = page.waitFor([](const json& e) { return e.value("event", "") != ""; }, zel::test::patience() * 2);
    if(first.value("event", "") == "launchFailed") GTEST_SKIP() << "chromium cannot start here: " << first["message"];
    EXPECT_EQ(page.waitForEvent("version")["text"], zel::LIBRARY_VERSION) << page.waitForEvent("failed", std::chrono::milliseconds(1)).dump();
    const auto pixel = page.waitFor([](const json& e) { return e.value("event", "") == "pixel" && e["group"] == "gray"; });
    ASSERT_FALSE(pixel.is_null()) << "the grey topic is drawn";
    EXPECT_EQ(pixel["rgba"], json({120, 120, 120, 255}));
    EXPECT_EQ(page.waitForEvent("errors")["errors"], json::array()) << "the page raised errors";
    EXPECT_FALSE(page.waitForEvent("done").is_null());
}

}  // namespace
