// A camera's streams published as a user publishes them, from the emulator to a remote connection:
// colour frames and the boxes of a detection network on them, depth colour-mapped by the
// application, and the host point cloud. The peers are the clients of
// tests/remote/published_streams.py (RFC 6455 on a plain socket; protoc decodes each topic's first
// message with the schema its channel advertised): one subscribes, unsubscribes and subscribes
// again under new ids, two watch, and one reads nothing for a while. The watchers keep receiving
// every stream while the stalled client reads nothing; what waited for it is bounded by the
// sockets' buffers (the system's own limits, read from /proc) and the server's queue limits; it is
// served as before once it reads; and the application never waits for any client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "RemoteFixture.hpp"
#include "VisualizerFixture.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/remote_connection/DepthColorization.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace zel {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string Peers = std::string(ZELVIO_REMOTE_TEST_DIR) + "/published_streams.py";
const std::vector<std::string> Topics{"colour", "depth", "detections", "pointcloud"};

// The largest buffer the system gives a TCP socket in one direction (the third figure of the file).
std::uint64_t socketBufferMax(const char* file) {
    std::ifstream in(file);
    std::uint64_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
}

// A file the emulated network knows by its bytes' SHA-256, removed with the test.
struct ModelFile {
    ModelFile() {
        const std::string bytes = "remote journey detector: the card, the box and the poster\n";
        std::ofstream(path, std::ios::binary) << bytes;
        digest = test::sha256Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    ~ModelFile() {
        std::filesystem::remove(path);
    }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("zelvio-remote-detector-" + std::to_string(::getpid()) + ".model");
    std::string digest;
};

// Arrival times of what the application takes from a queue of its own, on a thread of its own.
class Taker {
   public:
    Taker(std::shared_ptr<MessageQueue> queue, std::function<void(const std::shared_ptr<ImgFrame>&)> onFrame = {})
        : thread([this, queue = std::move(queue), onFrame = std::move(onFrame)] {
              while(running) {
                  bool timedOut = false;
                  const auto frame = queue->get<ImgFrame>(std::chrono::milliseconds(100), timedOut);
                  if(!frame) continue;
                  {
                      std::lock_guard<std::mutex> lock(mutex);
                      arrivals.push_back(Clock::now());
                  }
                  if(onFrame) onFrame(frame);
              }
          }) {}
    ~Taker() {
        running = false;
        thread.join();
    }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    /// Frames taken between the two times, and the longest wait between two of them (or from
    /// `from` to the first, or from the last to `to`).
    std::pair<std::size_t, Clock::duration> between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t count = 0;
        Clock::duration longest{0};
        auto last = from;
        for(const auto at : arrivals) {
            if(at < from || at > to) continue;
            ++count;
            longest = std::max(longest, at - last);
            last = at;
        }
        return {count, std::max(longest, to - last)};
    }

   private:
    mutable std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::atomic<bool> running{true};
    std::thread thread;
};

TEST(RemotePublishedStreams, EveryClientIsServedWhileOneStallsAndTheApplicationNeverWaits) {
    test::quietDevice();
    const ModelFile model;
    test::EmulatorOptions options;
    options.description = {{"scene", "room"},
                           {"nnModels",
                            json::array({{{"sha256", model.digest},
                                          {"outputs",
                                           {{{"name", "detection_out"},
                                             {"dims", {1, 1, 10, 7}},
                                             {"dataType", "FP16"},
                                             {"order", "NCHW"},
                                             {"content", "sceneBoxes"},
                                             {"confidence", 0.9}}}}}})}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());

    constexpr float Fps = 15.0f;
    Pipeline pipeline(device);
    auto* colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({640, 400}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, Fps);
    auto stereo = pipeline.create<node::StereoDepth>()->build(true, node::StereoDepth::PresetMode::DEFAULT, {640, 400}, Fps);
    auto cloud = pipeline.create<node::PointCloud>();
    cloud->setRunOnHost(true);
    stereo->depth.link(cloud->inputDepth);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(model.path);
    colour->link(network->input);
    auto parser = pipeline.create<node::DetectionParser>();
    parser->setNNFamily(DetectionNetworkType::MOBILENET);
    parser->setConfidenceThreshold(0.5f);
    parser->setClasses({"background", "card", "box", "poster"});
    network->out.link(parser->input);

    const auto port = test::remote::freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    connection.addTopic("colour", *colour, "colour");
    connection.addTopic("detections", parser->out, "colour");
    connection.addTopic("pointcloud", cloud->outputPointCloud, "pointcloud");
    auto depthTopic = connection.addTopic("depth", "depth");
    // The application's own queues beside the topics: colour it only counts, depth it colours for
    // its topic, timing each send.
    auto ownColour = colour->createOutputQueue(4, false);
    auto ownDepth = stereo->depth.createOutputQueue(4, false);
    std::atomic<std::int64_t> longestSendUs{0};
    pipeline.start();
    {
        Taker colourTaker(ownColour);
        Taker depthTaker(ownDepth, [&](const std::shared_ptr<ImgFrame>& depth) {
            auto coloured = std::make_shared<ImgFrame>(utility::colorizeDepthFrame(*depth));
            const auto before = Clock::now();
            depthTopic->send(coloured);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
            if(us > longestSendUs) longestSendUs = us;
        });

        const double stallSeconds = 6.0 * test::timeFactor();
        std::vector<std::string> argv{"/usr/bin/python3", Peers, std::to_string(port), std::to_string(stallSeconds)};
        argv.insert(argv.end(), Topics.begin(), Topics.end());
        test::vis::ClientProcess peers(argv);
        // The stalled client stops reading once it has a message of every topic.
        ASSERT_FALSE(peers.waitForEvent("stalling", test::patience() * 3).is_null()) << "no client got every stream";
        const auto stallStart = Clock::now();
        ASSERT_FALSE(peers.waitForEvent("stalled", test::patience() * 2).is_null());
        const auto stallEnd = Clock::now();
        ASSERT_FALSE(peers.waitForEvent("done", test::patience() * 3).is_null());
        std::map<std::string, json> clients;
        for(const auto& e : peers.events()) {
            if(e.contains("client")) clients[e["client"].get<std::string>()] = e;
        }
        EXPECT_EQ(peers.finish(), 0);
        ASSERT_EQ(clients.size(), 4u);

        // Subscribed, every topic came; after the unsubscription (once the server handled it)
        // nothing did; subscribed again, every topic came under the new ids only. Each topic's
        // message decodes with its channel's schema.
        const auto& switcher = clients["switcher"];
        EXPECT_TRUE(switcher["first"].get<bool>()) << switcher.dump();
        EXPECT_EQ(switcher["afterUnsubscribe"], 0) << switcher.dump();
        EXPECT_TRUE(switcher["again"].get<bool>()) << switcher.dump();
        EXPECT_EQ(switcher["staleIds"], 0) << switcher.dump();
        EXPECT_EQ(switcher["statuses"], json::array()) << switcher.dump();
        // Each topic's message type, and a field its first message must carry (the boxes of the
        // room's objects, the pixels, the points).
        const std::map<std::string, std::pair<std::string, std::string>> forms{
            {"colour", {"ImgFrame", "data"}}, {"depth", {"ImgFrame", "data"}}, {"detections", {"ImgDetections", "detections"}}, {"pointcloud", {"PointCloudData", "data"}}};
        for(const auto& [topic, form] : forms) {
            const auto& decoded = switcher["decoded"][topic];
            EXPECT_EQ(decoded["encoding"], "protobuf") << topic;
            const auto name = decoded["schemaName"].get<std::string>();
            EXPECT_EQ(name.substr(name.rfind('.') + 1), form.first) << topic;
            EXPECT_TRUE(decoded["ok"].get<bool>()) << topic << ": " << decoded.dump();
            const auto& fields = decoded["fields"];
            EXPECT_NE(std::find(fields.begin(), fields.end(), form.second), fields.end()) << topic << ": " << decoded.dump();
        }

        // The statuses a client may get: reports of messages dropped for it (a watcher on a machine
        // busier than its cores falls behind too, now and then).
        const auto onlyDropReports = [](const json& statuses) {
            return std::all_of(statuses.begin(), statuses.end(), [](const json& text) {
                return text == "Message dropped, priority level: 0" || text == "Message dropped, priority level: 1";
            });
        };
        // The watchers received every stream while the stalled client read nothing.
        for(const char* name : {"watcher1", "watcher2"}) {
            const auto& watcher = clients[name];
            for(const auto& topic : Topics) EXPECT_GE(watcher["during"][topic].get<int>(), 1) << name << " " << topic << ": " << watcher.dump();
            EXPECT_TRUE(onlyDropReports(watcher["statuses"])) << watcher.dump();
        }

        // What waited for the stalled client: what the sockets' buffers hold on both sides and the
        // five frames the server queues at most (three for images and clouds, five with boxes),
        // not what the stall published. It hears of its drops at most once per 2.5 s, and once it
        // reads again it is served as before.
        const auto& stalled = clients["stalled"];
        EXPECT_TRUE(stalled["answered"].get<bool>()) << stalled.dump();
        EXPECT_TRUE(stalled["later"].get<bool>()) << "no stream came after the stall: " << stalled.dump();
        const std::uint64_t sockets = socketBufferMax("/proc/sys/net/ipv4/tcp_rmem") + socketBufferMax("/proc/sys/net/ipv4/tcp_wmem");
        const std::uint64_t bound = sockets + 5 * stalled["largest"].get<std::uint64_t>() + (std::uint64_t{1} << 20);
        EXPECT_LE(stalled["waitedBytes"].get<std::uint64_t>(), bound) << stalled.dump();
        EXPECT_TRUE(onlyDropReports(stalled["statuses"])) << stalled.dump();
        EXPECT_LE(stalled["statuses"].size(), static_cast<std::size_t>(stallSeconds / 2.5) + 2) << stalled.dump();

        // The application took its colour frames all along the stall and never waited to send.
        const auto [taken, longestGap] = colourTaker.between(stallStart, stallEnd);
        EXPECT_GE(taken, 1u);
        EXPECT_LT(longestGap, (stallEnd - stallStart) / 2) << "the application's colour frames stopped during the stall";
        EXPECT_LT(longestSendUs.load(), 1000000) << "a send to the depth topic waited";
    }
    pipeline.stop();
}

}  // namespace
}  // namespace zel
