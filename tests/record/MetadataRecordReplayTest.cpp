// Recording without video, as an application does it through the public headers on the emulated
// device: its own RecordMetadataOnly on the IMU, on StereoDepth's depth and on the device's point
// clouds, then its own ReplayMetadataOnly playing the file into a pipeline without a device (once
// through and looped) and into a device pipeline (the IMU's mock input, a PointCloud's depth
// input). Oracles: npm @mcap/core with protobufjs (the file's topic and schema, and each recorded
// message decoded from the file's own schema: numbers, times, sizes, IMU values), the live messages
// the device sent while it was recorded (pixels, points, reports), and the device's own PointCloud
// on the live depth for the clouds of the replayed depth; the steady clock for the pace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Collected.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Low rates keep the emulated cameras and the matcher at their pace on a loaded machine.
constexpr float Fps = 10.0f;
constexpr std::uint32_t ImuHz = 100;
constexpr int NetWidth = 160, NetHeight = 120;
// The runtime's words for a node whose loop threw.
constexpr const char* NodeFailed = "Node threw exception, stopping the node. Exception message: ";

std::int64_t ns(Buffer::SteadyTimePoint time) {
    return time.time_since_epoch().count();
}

std::int64_t ns(const Timestamp& time) {
    return time.sec * 1000000000 + time.nsec;
}

// protobufjs gives 64-bit integers as text and leaves zeros out.
std::int64_t number(const json& object, const char* key) {
    if(!object.contains(key)) return 0;
    const auto& value = object.at(key);
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

std::int64_t ns(const json& object, const char* key) {
    const auto time = object.value(key, json::object());
    return number(time, "sec") * 1000000000 + number(time, "nsec");
}

float real(const json& object, const char* key) {
    return object.contains(key) ? object.at(key).get<float>() : 0.0f;
}


/// The lines a node logged, kept for the test (they reach the sink through the logging pool's
/// thread, so a test waits for them).
class NodeLog {
   public:
    bool waitToSee(const std::string& text) const {
        return test::waitUntil([&] { return this->text().find(text) != std::string::npos; });
    }
    std::string text() const {
        std::string all;
        for(const auto& line : sink->last_formatted()) all += line;
        return all;
    }
    const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

/// The library's node N with its log lines also kept for the application.
template <typename N>
class Logged : public N {
   public:
    Logged() {
        this->logger->sinks().push_back(log->sink);
    }
    const std::shared_ptr<NodeLog> log = std::make_shared<NodeLog>();
};

enum class Kind { Imu, Depth, PointCloud };

/// A stream an application records without video.
struct Stream {
    const char* name;
    const char* why;
    Kind kind;
    const char* topic;
    const char* schema;
    // Messages seen live before the recording stops.
    std::size_t live;
};

std::ostream& operator<<(std::ostream& out, const Stream& s) {
    return out << s.why;
}

/// What a recording saw live: the recorded output's messages in order and, for depth, the clouds
/// the device's PointCloud made of them, by sequence number.
struct Live {
    std::vector<std::shared_ptr<Buffer>> messages;
    std::map<std::int64_t, std::shared_ptr<PointCloudData>> clouds;
    const Buffer* bySequence(std::int64_t sequence) const {
        for(const auto& m : messages) {
            if(m->getSequenceNum() == sequence) return m.get();
        }
        return nullptr;
    }
};

/// The recorded messages of a file as @mcap/core and protobufjs read them; the file's one channel
/// must be `topic` with the schema `schema`.
std::vector<json> readRecorded(const fs::path& file, const std::string& topic, const std::string& schema) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << " is refused by @mcap/core";
    std::vector<json> decoded;
    if(status != 0) return decoded;
    const auto read = json::parse(out);
    EXPECT_EQ(read.at("header").at("profile"), "protobuf");
    EXPECT_TRUE(read.at("stream").at("done").get<bool>()) << "the file is finished";
    EXPECT_EQ(read.at("channels").size(), 1u);
    EXPECT_EQ(read.at("schemas").size(), 1u);
    if(read.at("channels").size() != 1u || read.at("schemas").size() != 1u) return decoded;
    EXPECT_EQ(read.at("channels")[0].at("topic"), topic);
    EXPECT_EQ(read.at("channels")[0].at("messageEncoding"), "protobuf");
    EXPECT_EQ(read.at("schemas")[0].at("name"), schema);
    for(const auto& m : read.at("messages")) decoded.push_back(m.at("decoded"));
    return decoded;
}

/// A report's fields, the library's against the file's.
void expectRecordedReport(const IMUReport& live, const json& report, const char* sensor) {
    SCOPED_TRACE(sensor);
    EXPECT_EQ(live.sequence, number(report, "sequence"));
    EXPECT_EQ(static_cast<int>(live.accuracy), number(report, "accuracy"));
    EXPECT_EQ(ns(live.timestamp), ns(report, "ts"));
    EXPECT_EQ(ns(live.tsDevice), ns(report, "tsDevice"));
}

/// The fields of a recorded message (decoded from the file) against the live message it is of.
void expectRecordedAsLive(Kind kind, const json& recorded, const Buffer& live) {
    EXPECT_EQ(ns(recorded, "ts"), ns(live.getTimestamp()));
    EXPECT_EQ(ns(recorded, "tsDevice"), ns(live.getTimestampDevice()));
    switch(kind) {
        case Kind::Imu: {
            const auto& imu = dynamic_cast<const IMUData&>(live);
            const auto packets = recorded.value("packets", json::array());
            ASSERT_EQ(packets.size(), imu.packets.size());
            for(std::size_t p = 0; p < packets.size(); ++p) {
                const auto& a = imu.packets[p].acceleroMeter;
                const auto& g = imu.packets[p].gyroscope;
                const auto accelerometer = packets[p].value("accelerometer", json::object());
                const auto gyroscope = packets[p].value("gyroscope", json::object());
                expectRecordedReport(a, accelerometer.value("report", json::object()), "accelerometer");
                expectRecordedReport(g, gyroscope.value("report", json::object()), "gyroscope");
                const auto av = accelerometer.value("vec", json::object());
                EXPECT_EQ(a.x, real(av, "x"));
                EXPECT_EQ(a.y, real(av, "y"));
                EXPECT_EQ(a.z, real(av, "z"));
                const auto gv = gyroscope.value("vec", json::object());
                EXPECT_EQ(g.x, real(gv, "x"));
                EXPECT_EQ(g.y, real(gv, "y"));
                EXPECT_EQ(g.z, real(gv, "z"));
            }
            break;
        }
        case Kind::Depth: {
            const auto& frame = dynamic_cast<const ImgFrame&>(live);
            const auto specs = recorded.value("fb", json::object());
            EXPECT_EQ(number(specs, "type"), 14) << "RAW16";
            EXPECT_EQ(number(specs, "width"), frame.getWidth());
            EXPECT_EQ(number(specs, "height"), frame.getHeight());
            EXPECT_EQ(number(recorded.value("data", json::object()), "byteLength"), frame.getWidth() * frame.getHeight() * 2) << "every pixel, 16 bits each";
            break;
        }
        case Kind::PointCloud: {
            const auto& cloud = dynamic_cast<const PointCloudData&>(live);
            EXPECT_EQ(number(recorded, "width"), cloud.getWidth());
            EXPECT_EQ(number(recorded, "height"), cloud.getHeight());
            EXPECT_EQ(real(recorded, "minz"), cloud.getMinZ());
            EXPECT_EQ(real(recorded, "maxz"), cloud.getMaxZ());
            EXPECT_EQ(static_cast<std::size_t>(number(recorded.value("data", json::object()), "byteLength")), cloud.getPoints().size() * sizeof(Point3f));
            break;
        }
    }
}

/// How a replayed IMU message's reports go on from pass to pass: their times by the message's
/// offsets, each sensor's numbers by the numbers it took in one pass.
struct ReportShift {
    std::int64_t timestamp = 0;
    std::int64_t device = 0;
    std::int32_t accelerometerNumbers = 0;
    std::int32_t gyroscopeNumbers = 0;
};

void expectReplayedReport(const IMUReport& live, const IMUReport& replayed, const ReportShift& shift, std::int32_t numbers, const char* sensor) {
    SCOPED_TRACE(sensor);
    EXPECT_EQ(replayed.sequence, live.sequence + numbers);
    EXPECT_EQ(replayed.accuracy, live.accuracy);
    EXPECT_EQ(ns(replayed.timestamp), ns(live.timestamp) + shift.timestamp);
    EXPECT_EQ(ns(replayed.tsDevice), ns(live.tsDevice) + shift.device);
}

/// A cloud against the one it should equal: the same points, exactly.
void expectSameCloud(const PointCloudData& got, const PointCloudData& was) {
    EXPECT_EQ(got.getWidth(), was.getWidth());
    EXPECT_EQ(got.getHeight(), was.getHeight());
    EXPECT_EQ(got.getInstanceNum(), was.getInstanceNum());
    EXPECT_EQ(got.getMinX(), was.getMinX());
    EXPECT_EQ(got.getMaxZ(), was.getMaxZ());
    const auto a = got.getPoints();
    const auto b = was.getPoints();
    ASSERT_EQ(a.size(), b.size());
    std::size_t differing = 0;
    for(std::size_t i = 0; i < a.size(); ++i) differing += (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "points of " << a.size();
}

/// The content of a replayed message against the live one it was recorded from.
void expectContentAsLive(Kind kind, const Buffer& replayed, const Buffer& live, const ReportShift& shift) {
    switch(kind) {
        case Kind::Imu: {
            const auto& got = dynamic_cast<const IMUData&>(replayed);
            const auto& was = dynamic_cast<const IMUData&>(live);
            ASSERT_EQ(got.packets.size(), was.packets.size());
            for(std::size_t p = 0; p < got.packets.size(); ++p) {
                const auto& a = got.packets[p].acceleroMeter;
                const auto& g = got.packets[p].gyroscope;
                expectReplayedReport(was.packets[p].acceleroMeter, a, shift, shift.accelerometerNumbers, "accelerometer");
                expectReplayedReport(was.packets[p].gyroscope, g, shift, shift.gyroscopeNumbers, "gyroscope");
                EXPECT_EQ(a.x, was.packets[p].acceleroMeter.x);
                EXPECT_EQ(a.y, was.packets[p].acceleroMeter.y);
                EXPECT_EQ(a.z, was.packets[p].acceleroMeter.z);
                EXPECT_EQ(g.x, was.packets[p].gyroscope.x);
                EXPECT_EQ(g.y, was.packets[p].gyroscope.y);
                EXPECT_EQ(g.z, was.packets[p].gyroscope.z);
            }
            break;
        }
        case Kind::Depth: {
            const auto& got = dynamic_cast<const ImgFrame&>(replayed);
            const auto& was = dynamic_cast<const ImgFrame&>(live);
            EXPECT_EQ(got.getType(), ImgFrame::Type::RAW16);
            EXPECT_EQ(got.getWidth(), was.getWidth());
            EXPECT_EQ(got.getHeight(), was.getHeight());
            EXPECT_EQ(got.getInstanceNum(), was.getInstanceNum());
            const auto a = got.getData();
            const auto b = was.getData();
            ASSERT_EQ(a.size(), b.size());
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "the depth pixels";
            break;
        }
        case Kind::PointCloud:
            expectSameCloud(dynamic_cast<const PointCloudData&>(replayed), dynamic_cast<const PointCloudData&>(live));
            break;
    }
}

/// A replay's messages and how it ended.
struct Replayed {
    std::vector<std::shared_ptr<Buffer>> messages;
    std::vector<Clock::time_point> arrivals;
    Clock::time_point started;
    bool stoppedItself = false;
    std::shared_ptr<NodeLog> log;
};

/// `Base` is the gtest fixture of the test's table. An emulator of the test's own, a folder of its
/// own for the recordings, removed at the end.
template <typename Base>
class OnEmulatedDevice : public Base {
   protected:
    /// `runsPointClouds`: a QEL4 device (PointCloud on the device), else the built-in QEL2 one (its
    /// detector's model is made for that).
    explicit OnEmulatedDevice(bool runsPointClouds = true) : runsPointClouds_(runsPointClouds) {}

    void SetUp() override {
        if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        fs::create_directories(dir);
        // The small camera modes and a detector of the scene's card.
        auto description = test::smallCameras();
        if(runsPointClouds_) description["platform"] = "QEL4";
        test::SyntheticBlob detector;
        detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
        detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
        detector.body = {7, 7, NetWidth};
        blob = detector.build();
        description["nnModels"] = json::array(
            {{{"sha256", test::sha256Hex(blob)}, {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 1}}}}}});
        test::EmulatorOptions options;
        options.description = description;
        emulator = std::make_unique<test::Emulator>(options);
    }
    void TearDown() override {
        emulator.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// The stereo pair into StereoDepth, depth into a PointCloud on the device.
    static std::shared_ptr<node::PointCloud> depthAndClouds(Pipeline& pipeline, std::shared_ptr<node::StereoDepth>& stereo) {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        stereo = pipeline.create<node::StereoDepth>();
        left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
        right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
        auto cloud = pipeline.create<node::PointCloud>();
        stereo->depth.link(cloud->inputDepth);
        return cloud;
    }

    /// Records `stream` into `file` with the application's own RecordMetadataOnly while it takes
    /// the same messages from a queue of its own.
    Live record(const Stream& stream, const fs::path& file) {
        auto seen = std::make_shared<test::Collected<Buffer>>();
        auto clouds = std::make_shared<test::Collected<Buffer>>();
        {
            Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
            Node::Output* source = nullptr;
            if(stream.kind == Kind::Imu) {
                auto imu = pipeline.create<node::IMU>();
                imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW, IMUSensor::GYROSCOPE_RAW}, ImuHz);
                source = &imu->out;
            } else {
                std::shared_ptr<node::StereoDepth> stereo;
                auto cloud = depthAndClouds(pipeline, stereo);
                source = stream.kind == Kind::Depth ? &stereo->depth : &cloud->outputPointCloud;
                if(stream.kind == Kind::Depth) clouds->attach(*cloud->outputPointCloud.createOutputQueue(4, false));
            }
            auto recorder = pipeline.create<node::RecordMetadataOnly>();
            recorder->setRecordFile(file);
            source->link(recorder->input);
            seen->attach(*source->createOutputQueue(4, false));
            pipeline.start();
            EXPECT_TRUE(seen->waitFor([&](const auto& got) { return got.size() >= stream.live; })) << "live messages";
            pipeline.stop();
            pipeline.wait();
        }
        Live live;
        live.messages = seen->messages();
        for(const auto& m : clouds->messages()) live.clouds[m->getSequenceNum()] = std::dynamic_pointer_cast<PointCloudData>(m);
        return live;
    }

    /// Plays `file` in a pipeline without a device until `count` messages came or the pipeline
    /// stopped; once through (`loop` false) it waits for the pipeline to stop by itself.
    static Replayed replayOnHost(const fs::path& file, bool loop, std::size_t count) {
        Replayed got;
        auto collected = std::make_shared<test::Collected<Buffer>>();
        {
            Pipeline pipeline(false);
            auto replay = pipeline.create<Logged<node::ReplayMetadataOnly>>();
            replay->setReplayFile(file).setLoop(loop);
            got.log = replay->log;
            collected->attach(*replay->out.createOutputQueue(1, false));
            got.started = Clock::now();
            pipeline.start();
            collected->waitFor([&](const auto& messages) { return messages.size() >= count || !pipeline.isRunning(); });
            if(!loop) got.stoppedItself = test::waitUntil([&] { return !pipeline.isRunning(); });
            pipeline.stop();
            pipeline.wait();
        }
        got.messages = collected->messages();
        got.arrivals = collected->arrivals();
        return got;
    }

    /// Plays `file` looped into a device node (the IMU's mock input, or a PointCloud's depth input)
    /// until that node's output sent its message of `lastSequence`; returns those messages.
    std::vector<std::shared_ptr<Buffer>> replayOnDevice(Kind kind, const fs::path& file, std::int64_t lastSequence) {
        auto collected = std::make_shared<test::Collected<Buffer>>();
        {
            Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
            auto replay = pipeline.create<node::ReplayMetadataOnly>();
            replay->setReplayFile(file);
            if(kind == Kind::Imu) {
                auto imu = pipeline.create<node::IMU>();
                imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW, IMUSensor::GYROSCOPE_RAW}, ImuHz);
                replay->out.link(imu->mockIn);
                collected->attach(*imu->out.createOutputQueue(1, false));
            } else {
                auto cloud = pipeline.create<node::PointCloud>();
                // Every replayed frame waits for the node: a cloud for each.
                cloud->inputDepth.setBlocking(true);
                replay->out.link(cloud->inputDepth);
                collected->attach(*cloud->outputPointCloud.createOutputQueue(1, false));
            }
            pipeline.start();
            EXPECT_TRUE(collected->waitFor([&](const auto& got) { return !got.empty() && got.back()->getSequenceNum() >= lastSequence; }))
                << "the device's message of the last recorded one";
            pipeline.stop();
            pipeline.wait();
        }
        auto messages = collected->messages();
        messages.erase(std::remove_if(messages.begin(), messages.end(), [&](const auto& m) { return m->getSequenceNum() > lastSequence; }), messages.end());
        return messages;
    }

    NNArchive detectorArchive() {
        return NNArchive(test::ssdDetectorArchive(nnDir.path(), blob, NetWidth, NetHeight, "STRETCH"));
    }

    const bool runsPointClouds_;
    const fs::path dir = fs::temp_directory_path() / ("zel_metareplay_" + std::to_string(::getpid()));
    std::vector<std::uint8_t> blob;
    test::TempDir nnDir;
    std::unique_ptr<test::Emulator> emulator;
};

class MetadataRecordReplay : public OnEmulatedDevice<::testing::TestWithParam<Stream>> {};

// A stream recorded from the device comes back whole: the file holds every message the recorder
// was sent, in order, with its numbers, times and content. Replayed once through, the messages
// are the recorded ones at no more than their recorded pace, and the pipeline then stops by
// itself; looped, the second pass goes on after the first without a jump in numbers or times,
// with the same content. Replayed into the device, the device's nodes get the recorded messages.
TEST_P(MetadataRecordReplay, RecordedStreamReplaysWhole) {
    const auto& stream = GetParam();
    const auto file = dir / (std::string(stream.name) + ".mcap");
    const Live live = record(stream, file);
    ASSERT_GE(live.messages.size(), stream.live);

    // The file against the live messages: in order, none lost, each as the device sent it.
    const auto recorded = readRecorded(file, stream.topic, stream.schema);
    ASSERT_GE(recorded.size(), stream.live - 1) << "the recorder keeps up with the application's queue";
    std::vector<std::int64_t> numbers;
    for(const auto& r : recorded) numbers.push_back(number(r, "sequenceNum"));
    for(std::size_t i = 0; i < std::min(numbers.size(), live.messages.size()); ++i) {
        ASSERT_EQ(numbers[i], live.messages[i]->getSequenceNum()) << "message " << i << ": the recording and the live stream are the same messages from the first";
    }
    for(std::size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE("recorded message " + std::to_string(numbers[i]));
        const Buffer* was = live.bySequence(numbers[i]);
        ASSERT_NE(was, nullptr);
        expectRecordedAsLive(stream.kind, recorded[i], *was);
    }
    const std::size_t n = recorded.size();
    const ReportShift unshifted;

    {
        SCOPED_TRACE("once through, without a device");
        const auto once = replayOnHost(file, false, n + 1);
        EXPECT_TRUE(once.stoppedItself) << "the end of the recording stops the pipeline";
        ASSERT_EQ(once.messages.size(), n) << "every recorded message once";
        for(std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("replayed message " + std::to_string(i));
            const auto& m = *once.messages[i];
            EXPECT_EQ(m.getSequenceNum(), numbers[i]);
            EXPECT_EQ(ns(m.getTimestamp()), ns(recorded[i], "ts"));
            EXPECT_EQ(ns(m.getTimestampDevice()), ns(recorded[i], "tsDevice"));
            expectContentAsLive(stream.kind, m, *live.bySequence(numbers[i]), unshifted);
        }
        // Each message is due the recorded device-time distance after the one before, the first
        // 33 ms after the start: the replay never runs ahead.
        const double recordedMs = (ns(recorded.back(), "tsDevice") - ns(recorded.front(), "tsDevice")) / 1e6;
        const double takenMs = std::chrono::duration<double, std::milli>(once.arrivals.back() - once.started).count();
        EXPECT_GE(takenMs + static_cast<double>(n), recordedMs + 33.0) << "milliseconds from the start to the last message, against the recorded device times";
    }

    {
        SCOPED_TRACE("looped, without a device");
        const auto looped = replayOnHost(file, true, 2 * n);
        ASSERT_GE(looped.messages.size(), 2 * n);
        ASSERT_GE(n, 2u);
        const auto& last = *looped.messages[n - 1];
        const auto& beforeLast = *looped.messages[n - 2];
        // The next pass starts one number and one interval (the last one measured, in whole
        // milliseconds) after the end of the first: after the latest of its times, which for the
        // IMU may be a report's, and it begins with the earliest of them, which for the IMU is a
        // report older than the first message (a batch's first reports are), so that no time
        // goes back at the loop.
        const std::int64_t interval = std::chrono::duration_cast<std::chrono::milliseconds>(last.getTimestamp() - beforeLast.getTimestamp()).count();
        std::int64_t earliest = ns(recorded.front(), "ts");
        std::int64_t latest = ns(last.getTimestamp());
        for(std::size_t i = 0; i < n && stream.kind == Kind::Imu; ++i) {
            for(const auto& p : dynamic_cast<const IMUData&>(*looped.messages[i]).packets) {
                for(const IMUReport* report : {static_cast<const IMUReport*>(&p.acceleroMeter), static_cast<const IMUReport*>(&p.gyroscope)}) {
                    if(ns(report->timestamp) == 0) continue;
                    earliest = std::min(earliest, ns(report->timestamp));
                    latest = std::max(latest, ns(report->timestamp));
                }
            }
        }
        const std::int64_t shift = latest + interval * 1000000 - earliest;
        // Each sensor's reports go on by the numbers it took in the first pass.
        ReportShift reports{shift, shift, 0, 0};
        if(stream.kind == Kind::Imu) {
            std::int32_t lowest[2] = {INT32_MAX, INT32_MAX}, highest[2] = {INT32_MIN, INT32_MIN};
            for(std::size_t i = 0; i < n; ++i) {
                for(const auto& p : dynamic_cast<const IMUData&>(*looped.messages[i]).packets) {
                    lowest[0] = std::min(lowest[0], p.acceleroMeter.sequence);
                    highest[0] = std::max(highest[0], p.acceleroMeter.sequence);
                    lowest[1] = std::min(lowest[1], p.gyroscope.sequence);
                    highest[1] = std::max(highest[1], p.gyroscope.sequence);
                }
            }
            reports.accelerometerNumbers = highest[0] - lowest[0] + 1;
            reports.gyroscopeNumbers = highest[1] - lowest[1] + 1;
        }
        for(std::size_t i = 0; i < 2 * n; ++i) {
            SCOPED_TRACE("replayed message " + std::to_string(i));
            const auto& m = *looped.messages[i];
            const std::size_t r = i % n;
            const bool second = i >= n;
            const std::int64_t numberShift = second ? last.getSequenceNum() + 1 - numbers[0] : 0;
            const std::int64_t timeShift = second ? shift : 0;
            EXPECT_EQ(m.getSequenceNum(), numbers[r] + numberShift);
            EXPECT_EQ(ns(m.getTimestamp()), ns(recorded[r], "ts") + timeShift);
            EXPECT_EQ(ns(m.getTimestampDevice()), ns(recorded[r], "tsDevice") + timeShift) << "the recorded distance of the two clocks kept";
            expectContentAsLive(stream.kind, m, *live.bySequence(numbers[r]), second ? reports : unshifted);
        }
    }

    if(stream.kind == Kind::PointCloud) return;  // no device node takes point clouds
    SCOPED_TRACE("into the device");
    const auto onDevice = replayOnDevice(stream.kind, file, numbers.back());
    if(stream.kind == Kind::Imu) {
        // The IMU sends the replayed messages as they were recorded.
        ASSERT_EQ(onDevice.size(), n);
        for(std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("device message " + std::to_string(i));
            EXPECT_EQ(onDevice[i]->getSequenceNum(), numbers[i]);
            EXPECT_EQ(ns(onDevice[i]->getTimestamp()), ns(recorded[i], "ts"));
            EXPECT_EQ(ns(onDevice[i]->getTimestampDevice()), ns(recorded[i], "tsDevice"));
            expectContentAsLive(stream.kind, *onDevice[i], *live.bySequence(numbers[i]), unshifted);
        }
        return;
    }
    // The device's PointCloud makes of every replayed depth frame the cloud it made of the live one.
    std::size_t compared = 0;
    for(const auto& m : onDevice) {
        const auto found = live.clouds.find(m->getSequenceNum());
        if(found == live.clouds.end()) continue;  // the live cloud of a frame the stop cut short
        SCOPED_TRACE("cloud of depth " + std::to_string(m->getSequenceNum()));
        EXPECT_EQ(ns(m->getTimestampDevice()), ns(found->second->getTimestampDevice()));
        expectSameCloud(dynamic_cast<const PointCloudData&>(*m), *found->second);
        ++compared;
    }
    EXPECT_EQ(onDevice.size(), n) << "a cloud of every replayed frame";
    EXPECT_GE(compared + 1, n) << "clouds compared with the live ones";
}

const Stream Streams[] = {
    {"Imu", "the IMU's accelerometer and gyroscope at 100 Hz: every report's values, numbers and times", Kind::Imu, "imu", "zel.proto.imu_data.IMUData", 30},
    {"Depth", "StereoDepth's RAW16 depth: every pixel; replayed into the device's PointCloud", Kind::Depth, "img_frame", "zel.proto.img_frame.ImgFrame", 8},
    {"PointCloud", "the device PointCloud's clouds: every point and the bounds", Kind::PointCloud, "point_cloud", "zel.proto.point_cloud_data.PointCloudData", 8},
};

INSTANTIATE_TEST_SUITE_P(Streams, MetadataRecordReplay, ::testing::ValuesIn(Streams), [](const auto& info) { return std::string(info.param.name); });

/// A recording an application cannot make.
struct Refusal {
    const char* name;
    const char* why;
    enum class Source { Detections, Tracklets, Imu } source;
    enum class File { InFolder, InMissingFolder, Unset } file;
    const char* error;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.why;
}

class MetadataRecordRefusal : public OnEmulatedDevice<::testing::TestWithParam<Refusal>> {
   protected:
    MetadataRecordRefusal() : OnEmulatedDevice(false) {}
};

// A recording that cannot be made ends the pipeline by itself with the reason in the runtime's
// words, and leaves no file.
TEST_P(MetadataRecordRefusal, EndsThePipelineWithTheReasonAndNoFile) {
    const auto& c = GetParam();
    const auto folder = c.file == Refusal::File::InMissingFolder ? dir / "missing" : dir;
    const auto file = folder / "refused.mcap";
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    Node::Output* source = nullptr;
    if(c.source == Refusal::Source::Imu) {
        auto imu = pipeline.create<node::IMU>();
        imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW}, ImuHz);
        source = &imu->out;
    } else {
        auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto network = pipeline.create<node::DetectionNetwork>(device);
        network->build(*colour->requestOutput({NetWidth, NetHeight}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, Fps), detectorArchive());
        source = &network->out;
        if(c.source == Refusal::Source::Tracklets) {
            auto tracker = pipeline.create<node::ObjectTracker>();
            tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
            network->passthrough.link(tracker->inputTrackerFrame);
            network->passthrough.link(tracker->inputDetectionFrame);
            network->out.link(tracker->inputDetections);
            source = &tracker->out;
        }
    }
    auto recorder = pipeline.create<Logged<node::RecordMetadataOnly>>();
    if(c.file != Refusal::File::Unset) recorder->setRecordFile(file);
    source->link(recorder->input);
    const auto& log = *recorder->log;
    pipeline.start();
    // The recorder fails on the first message it takes.
    EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); })) << "the pipeline stops by itself";
    EXPECT_TRUE(log.waitToSee(std::string(NodeFailed) + c.error)) << log.text();
    pipeline.stop();
    pipeline.wait();
    EXPECT_FALSE(fs::exists(file));
}

const Refusal Refusals[] = {
    {"Detections", "the detections of a network on the device: no kind the recorder takes", Refusal::Source::Detections, Refusal::File::InFolder,
     "RecordMetadataOnly node does not support this type of message"},
    {"Tracklets", "the tracklets of a tracker on the device: no kind the recorder takes", Refusal::Source::Tracklets, Refusal::File::InFolder,
     "RecordMetadataOnly node does not support this type of message"},
    {"MissingFolder", "the IMU into a file whose folder does not exist", Refusal::Source::Imu, Refusal::File::InMissingFolder, "Failed to open file for writing"},
    {"NoFile", "the IMU without a record file", Refusal::Source::Imu, Refusal::File::Unset, "ByteRecorder file path is empty"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, MetadataRecordRefusal, ::testing::ValuesIn(Refusals), [](const auto& info) { return std::string(info.param.name); });

class MetadataRecordMixed : public OnEmulatedDevice<::testing::Test> {};

// Two streams linked into one recorder: the first message fixes the file's one kind, and a message
// of the other kind ends the recording with the reason instead of going into the file under a
// schema it is not of. The file keeps what was recorded until then, every message decoding from
// the file's schema (@mcap/core and protobufjs).
TEST_F(MetadataRecordMixed, AMessageOfAnotherKindEndsTheRecordingAndLeavesAReadableFile) {
    const auto file = dir / "mixed.mcap";
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW}, ImuHz);
    std::shared_ptr<node::StereoDepth> stereo;
    depthAndClouds(pipeline, stereo);
    auto recorder = pipeline.create<Logged<node::RecordMetadataOnly>>();
    recorder->setRecordFile(file);
    imu->out.link(recorder->input);
    stereo->depth.link(recorder->input);
    pipeline.start();
    // Both kinds reach the recorder while the pipeline runs: the depth at 10 per second, the IMU at 100.
    const bool stopped = test::waitUntil([&] { return !pipeline.isRunning(); });
    pipeline.stop();
    pipeline.wait();
    EXPECT_TRUE(stopped) << "the pipeline stops by itself";
    EXPECT_TRUE(recorder->log->waitToSee(std::string(NodeFailed) + "RecordMetadataOnly node takes one type of message, that of the first")) << recorder->log->text();
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    ASSERT_EQ(status, 0) << file << " is refused by @mcap/core: " << out;
    const auto read = json::parse(out);
    ASSERT_EQ(read.at("channels").size(), 1u);
    const std::string topic = read.at("channels")[0].at("topic");
    EXPECT_TRUE(topic == "imu" || topic == "img_frame") << topic;
    for(const auto& m : read.at("messages")) {
        const auto& decoded = m.at("decoded");
        EXPECT_EQ(decoded.contains("fb"), topic == "img_frame") << "a message of the file's own kind: " << decoded.dump().substr(0, 200);
    }
}

/// A file an application hands to its replay that is not a whole recording.
struct Unplayable {
    const char* name;
    const char* why;
    enum class File { Missing, Text, CutShort, Empty } file;
    // The runtime's reason when nothing can be played; empty when the file plays up to its cut.
    const char* error;
    // What the node's warning says of the file.
    const char* warning;
};

std::ostream& operator<<(std::ostream& out, const Unplayable& u) {
    return out << u.why;
}

class MetadataReplayFaults : public OnEmulatedDevice<::testing::TestWithParam<Unplayable>> {};

// What cannot be played ends the pipeline by itself with the reason, without a message; a recording
// cut short (its recorder killed) plays every message that lies whole before the cut, as
// @mcap/core's stream reader finds them, and then ends as a whole one does.
TEST_P(MetadataReplayFaults, EndsThePipelineOrPlaysUpToTheCut) {
    const auto& c = GetParam();
    const auto file = dir / "replayed.mcap";
    std::vector<std::int64_t> whole;
    switch(c.file) {
        case Unplayable::File::Missing:
            break;
        case Unplayable::File::Text:
            std::ofstream(file) << "{\"recording\": \"elsewhere\"}\n";
            break;
        case Unplayable::File::Empty: {
            // The header, schema and channel of a recording, written by @mcap/core, and no message.
            const auto recordedFile = dir / "imu.mcap";
            record({"Imu", "", Kind::Imu, "imu", "zel.proto.imu_data.IMUData", 5}, recordedFile);
            const auto [out, status] = test::runShell(test::mcapCommand("head", {recordedFile.string(), file.string(), "0"}) + " 2>&1");
            ASSERT_EQ(status, 0) << out;
            ASSERT_TRUE(readRecorded(file, "imu", "zel.proto.imu_data.IMUData").empty()) << "a readable file without messages";
            break;
        }
        case Unplayable::File::CutShort: {
            // Two seconds of the IMU: several chunks, so that half the file holds some whole.
            const auto recordedFile = dir / "imu.mcap";
            const auto live = record({"Imu", "", Kind::Imu, "imu", "zel.proto.imu_data.IMUData", 200}, recordedFile);
            const auto size = fs::file_size(recordedFile);
            fs::copy_file(recordedFile, file);
            fs::resize_file(file, size / 2);
            const auto [out, status] = test::runMcapReader("partial", {file.string()});
            ASSERT_EQ(status, 0) << out;
            const auto read = json::parse(out);
            ASSERT_FALSE(read.at("done").get<bool>()) << "the file is cut";
            for(const auto& m : read.at("messages")) whole.push_back(std::stoll(m.at("sequenceNum").get<std::string>()));
            ASSERT_FALSE(whole.empty()) << "half the file holds whole messages";
            ASSERT_LT(whole.size(), live.messages.size());
            break;
        }
    }
    const auto once = replayOnHost(file, false, whole.size() + 1);
    EXPECT_TRUE(once.stoppedItself);
    if(std::string(c.error).empty()) {
        std::vector<std::int64_t> played;
        for(const auto& m : once.messages) played.push_back(m->getSequenceNum());
        EXPECT_EQ(played, whole);
        return;
    }
    EXPECT_TRUE(once.messages.empty());
    EXPECT_TRUE(once.log->waitToSee(std::string("Metadata not replaying: ") + c.warning)) << once.log->text();
    EXPECT_TRUE(once.log->waitToSee(std::string(NodeFailed) + c.error)) << once.log->text();
}

const Unplayable Unplayables[] = {
    {"Missing", "no file at the path", Unplayable::File::Missing, "Metadata file not found", "BytePlayer file does not exist: "},
    {"Text", "a file of another kind (JSON text)", Unplayable::File::Text, "Metadata file not found", "Failed to open file for reading: "},
    {"CutShort", "a recording cut at half its length", Unplayable::File::CutShort, "", ""},
    {"Empty", "a finished recording that holds no message", Unplayable::File::Empty, "Metadata file not found", "No messages in file"},
};

INSTANTIATE_TEST_SUITE_P(Files, MetadataReplayFaults, ::testing::ValuesIn(Unplayables), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
