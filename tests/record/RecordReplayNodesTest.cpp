// The record and replay nodes on a stand-in pipeline. Oracles: ffprobe and ffmpeg (frame count, rate,
// bgr24 decode) for the video files, OpenCV's grey-to-BGR conversion, our MCAP player (itself
// checked against npm @mcap/core in McapTest) for the metadata; the steady clock for pacing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include "IMUData.pb.h"
#include "ImgFrame.pb.h"
#include "nodes/TestPipeline.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "support/Oracle.hpp"
#include "utility/Mcap.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::errorOf;
using ProtoFrame = proto::img_frame::ImgFrame;
using Time = Buffer::SteadyTimePoint;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_recnodes_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path operator/(const std::string& name) const {
        return dir / name;
    }
};

/// A node whose log lines are kept for the test. A node's logger hands its lines to the logging
/// pool's writer thread, so a line the node logged before it ended (or before the frame the test
/// holds) may reach the sink later, on a busy machine much later: a test waits for it.
template <typename N>
class Tapped : public N {
   public:
    Tapped() {
        this->logger->sinks().push_back(sink);
        this->logger->set_level(spdlog::level::trace);
    }
    bool waitToSee(const std::string& text) const {
        return test::waitUntil([&] { return saw(text); });
    }

   private:
    bool saw(const std::string& text) const {
        for(const auto& line : sink->last_formatted()) {
            if(line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
};

std::shared_ptr<ImgFrame> bgrFrame(int width, int height, std::int64_t sequence, Time device, int shade = 0) {
    cv::Mat image(height, width, CV_8UC3);
    for(int y = 0; y < height; ++y) {
        for(int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(x * 7 + shade), static_cast<std::uint8_t>(y * 5), 90);
    }
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(image, ImgFrame::Type::BGR888i);
    frame->setSequenceNum(sequence);
    frame->setTimestampDevice(device);
    frame->setTimestamp(device + 1ms);
    return frame;
}

/// Every record of a metadata file, parsed as image frames.
std::vector<ProtoFrame> records(const fs::path& file) {
    utility::BytePlayer player;
    player.init(file.string());
    std::vector<ProtoFrame> out;
    while(auto record = player.next<ProtoFrame>()) out.push_back(*record);
    return out;
}

struct Harness {
    std::shared_ptr<test::TestPipeline> pipeline = std::make_shared<test::TestPipeline>();
    template <typename N>
    std::shared_ptr<N> add() {
        auto node = std::make_shared<N>();
        pipeline->add(node);
        return node;
    }
    void finish(Node& node) {
        pipeline->stop();
        node.wait();
    }
};

// The first message decides what RecordVideo records; what it cannot record ends the node with a
// reason, and no video file is left behind.
TEST(RecordVideoNode, RefusedStreams) {
    Scratch scratch;
    {
        RecordVideo node;
        EXPECT_EQ(errorOf([&] { node.run(); }), "RecordVideo recordVideoFile must be set");
    }
    auto encoded = [](EncodedFrame::Profile profile) {
        auto frame = std::make_shared<EncodedFrame>();
        frame->setProfile(profile);
        return std::shared_ptr<Buffer>(frame);
    };
    auto bitstream = std::make_shared<ImgFrame>();
    bitstream->setType(ImgFrame::Type::BITSTREAM);
    struct Case {
        std::shared_ptr<Buffer> first;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {bitstream, "RecordVideo node does not support encoded ImgFrame messages. Use the `out` output of VideoEncoder to record encoded frames."},
        {encoded(EncodedFrame::Profile::HEVC), "RecordVideo node does not support H265 encoding"},
        {std::make_shared<NNData>(), "RecordVideo can only record video streams."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Harness h;
        auto node = h.add<Tapped<RecordVideo>>();
        node->setRecordVideoFile(scratch / "refused.mp4");
        node->start();
        node->input.send(c.first);
        EXPECT_TRUE(test::waitUntil([&] { return h.pipeline->stops > 0; }));
        EXPECT_TRUE(node->waitToSee(c.expected));
        h.finish(*node);
        EXPECT_FALSE(fs::exists(scratch / "refused.mp4"));
    }
}

// Without a set rate the first ten frames measure it and are then recorded first; the video carries
// the measured rate and the metadata file one record per recorded frame.
TEST(RecordVideoNode, RateDetectionAndRecordedFrames) {
    Scratch scratch;
    struct Case {
        const char* name;
        std::chrono::nanoseconds spacing;
        unsigned cameraFps;  // the source camera's rate, 0 when nobody names it
        const char* rate;    // ffprobe's r_frame_rate
    };
    const std::vector<Case> cases = {
        {"33.3 ms apart: 30 fps", 33333333ns, 0, "30/1"},
        {"33.3 ms apart: measured, whatever the camera says", 33333333ns, 12, "30/1"},
        {"equal device timestamps: 30 fps, never a division by zero", 0ns, 0, "30/1"},
        {"equal device timestamps: the camera's rate", 0ns, 12, "12/1"},
        {"falling device timestamps: 30 fps", -10ms, 0, "30/1"},
        {"falling device timestamps: the camera's rate", -10ms, 7, "7/1"},
        {"100 ms apart: 10 fps", 100ms, 0, "10/1"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto node = h.add<Tapped<RecordVideo>>();
        const auto video = scratch / "rate.avi";
        const auto metadata = scratch / "rate.mcap";
        node->setRecordVideoFile(video).setRecordMetadataFile(metadata).setFallbackFps(c.cameraFps);
        node->start();
        const Time base(1000s);
        for(int i = 0; i < 13; ++i) node->input.send(bgrFrame(32, 24, 100 + i, base + c.spacing * i, i));
        ASSERT_TRUE(node->waitToSee("RecordVideo node detected"));
        // One frame with a payload too short for its rows: skipped, not read past its end.
        auto broken = bgrFrame(32, 24, 200, base + c.spacing * 13);
        broken->setData(std::vector<std::uint8_t>(100));
        node->input.send(broken);
        node->input.send(bgrFrame(32, 24, 113, base + c.spacing * 14));
        ASSERT_TRUE(node->waitToSee("skipped"));
        ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
        h.finish(*node);

        const auto recorded = records(metadata);
        ASSERT_EQ(recorded.size(), 14u) << "frames 1 to 13 and the one after the broken frame";
        EXPECT_EQ(recorded.front().sequencenum(), 100) << "the frames that measured the rate are recorded";
        EXPECT_EQ(recorded.back().sequencenum(), 113);
        EXPECT_TRUE(recorded.front().data().empty()) << "metadata without pixels";
        const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
        ASSERT_EQ(status, 0);
        const auto stream = nlohmann::json::parse(out)["streams"][0];
        EXPECT_EQ(stream["nb_read_frames"], "14");
        EXPECT_EQ(stream["r_frame_rate"], c.rate);
        if(c.spacing <= 0ns) {
            EXPECT_TRUE(node->waitToSee(std::string("recording at ") + std::to_string(c.cameraFps > 0 ? c.cameraFps : 30) + " fps"));
        }
    }
}

// Frames stamped near both ends of the clock (an application's own stamps) lie further apart
// than an int64 of nanoseconds holds: they have no rate, and the stream is recorded at the
// fallback rate instead of a span that wrapped round.
TEST(RecordVideoNode, FramesAtBothEndsOfTheClockAreRecordedAtTheFallbackRate) {
    Scratch scratch;
    Harness h;
    auto node = h.add<Tapped<RecordVideo>>();
    node->setRecordVideoFile(scratch / "ends.avi").setRecordMetadataFile(scratch / "ends.mcap");
    node->start();
    // bgrFrame stamps the host time 1 ms after the device time: still within the clock.
    const Time lowest(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()));
    const Time highest(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()) - 1ms);
    for(int i = 0; i < 13; ++i) node->input.send(bgrFrame(32, 24, 100 + i, i == 0 ? lowest : highest, i));
    EXPECT_TRUE(node->waitToSee("recording at 30 fps"));
    ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
    h.finish(*node);
    EXPECT_EQ(records(scratch / "ends.mcap").size(), 13u);
}

// A grey stream with a set rate: recorded from its first frame as three-channel BGR.
TEST(RecordVideoNode, GreyFramesAsBgr) {
    Scratch scratch;
    Harness h;
    auto node = h.add<Tapped<RecordVideo>>();
    const auto video = scratch / "grey.avi";
    node->setRecordVideoFile(video).setFps(30);
    node->start();
    std::vector<cv::Mat> expected;
    for(int i = 0; i < 3; ++i) {
        cv::Mat grey(24, 32, CV_8UC1);
        for(int y = 0; y < 24; ++y) {
            for(int x = 0; x < 32; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x * 8 + y + i);
        }
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(grey, ImgFrame::Type::GRAY8);
        node->input.send(frame);
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        expected.push_back(bgr);
    }
    ASSERT_TRUE(node->waitToSee("RecordVideo node detected 30 fps"));
    EXPECT_FALSE(fs::exists(scratch / "grey.mcap")) << "no metadata file without a name";
    // The three frames must be in before the stop closes the queue.
    ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
    h.finish(*node);
    const auto [decoded, status] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f rawvideo -pix_fmt bgr24 -");
    ASSERT_EQ(status, 0);
    ASSERT_EQ(decoded.size(), 3u * 32 * 24 * 3);
    for(std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(decoded.data() + i * 32 * 24 * 3, expected[i].data, 32 * 24 * 3), 0) << i;
}

// Every frame type a camera output makes, recorded raw and replayed. The video file holds 8-bit BGR:
// colour frames as OpenCV converts their bytes, grey frames as three equal channels, the 10- to
// 16-bit RAW types as their top 8 significant bits and half-float grey as its levels (before, a
// 16-bit frame was skipped, one warning a frame, and the video stayed empty); ffmpeg's bgr24 decode
// of the lossless file is compared byte for byte, and a replay into BGR888i gives the same pixels
// with the recorded numbers. Types the video cannot hold are refused at the first frame, no file made.
TEST(RecordVideoNode, EveryCameraFrameTypeIsRecordedOrRefused) {
    Scratch scratch;
    constexpr int W = 32;
    constexpr int H = 24;
    cv::Mat colour(H, W, CV_8UC3);
    cv::Mat grey(H, W, CV_8UC1);
    for(int y = 0; y < H; ++y) {
        for(int x = 0; x < W; ++x) {
            colour.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 9), static_cast<std::uint8_t>(200 - x - y));
            grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x * 8 + y);
        }
    }
    // A sensor's samples: the grey level in the top bits of a 16-bit word, low bits set as a sensor's noise.
    const auto deep = [&](int bits) {
        cv::Mat samples(H, W, CV_16UC1);
        for(int y = 0; y < H; ++y) {
            for(int x = 0; x < W; ++x) {
                samples.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>((grey.at<std::uint8_t>(y, x) << (bits - 8)) | ((1 << (bits - 8)) - 1));
            }
        }
        return samples;
    };
    cv::Mat half;
    grey.convertTo(half, CV_16F);
    // The BGR picture OpenCV makes of a frame's own payload (stride = width, planes packed).
    const auto fromPayload = [&](ImgFrame& frame, int code) {
        const auto data = frame.getData();
        cv::Mat bgr;
        cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, const_cast<std::uint8_t*>(data.data())), bgr, code);
        return bgr;
    };
    cv::Mat greyBgr;
    cv::cvtColor(grey, greyBgr, cv::COLOR_GRAY2BGR);

    struct Case {
        ImgFrame::Type type;
        cv::Mat source;
        int payloadCode;  // the OpenCV conversion of the payload for YUV types, else -1
        bool grey;
    };
    const std::vector<Case> recorded = {
        {ImgFrame::Type::NV12, colour, cv::COLOR_YUV2BGR_NV12, false},
        {ImgFrame::Type::YUV420p, colour, cv::COLOR_YUV2BGR_I420, false},
        {ImgFrame::Type::RGB888i, colour, -1, false},
        {ImgFrame::Type::RGB888p, colour, -1, false},
        {ImgFrame::Type::BGR888i, colour, -1, false},
        {ImgFrame::Type::BGR888p, colour, -1, false},
        {ImgFrame::Type::GRAY8, grey, -1, true},
        {ImgFrame::Type::RAW8, grey, -1, true},
        {ImgFrame::Type::RAW10, deep(10), -1, true},
        {ImgFrame::Type::RAW12, deep(12), -1, true},
        {ImgFrame::Type::RAW16, deep(16), -1, true},
        {ImgFrame::Type::GRAYF16, half, -1, true},
    };
    for(const auto& c : recorded) {
        const auto name = ImgFrame::typeToString(c.type);
        SCOPED_TRACE(name);
        const auto video = scratch / (name + ".avi");
        const auto metadata = scratch / (name + ".mcap");
        Harness h;
        auto node = h.add<Tapped<RecordVideo>>();
        node->setRecordVideoFile(video).setRecordMetadataFile(metadata).setFps(30);
        node->start();
        cv::Mat expected;
        for(int i = 0; i < 3; ++i) {
            auto frame = std::make_shared<ImgFrame>();
            frame->setCvFrame(c.source, c.type);
            frame->setSequenceNum(10 + i);
            frame->setTimestampDevice(Time(std::chrono::milliseconds(1000 + 33 * i)));
            ASSERT_EQ(frame->getType(), c.type);
            if(i == 0) expected = c.grey ? greyBgr : c.payloadCode >= 0 ? fromPayload(*frame, c.payloadCode) : colour;
            node->input.send(frame);
        }
        ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
        ASSERT_TRUE(node->waitToSee("RecordVideo node detected 30 fps"));
        h.finish(*node);
        const auto [decoded, status] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f rawvideo -pix_fmt bgr24 -");
        ASSERT_EQ(status, 0);
        ASSERT_EQ(decoded.size(), 3u * W * H * 3) << "three frames";
        ASSERT_TRUE(expected.isContinuous());
        for(std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(decoded.data() + i * W * H * 3, expected.data, W * H * 3), 0) << "frame " << i;
        ASSERT_EQ(records(metadata).size(), 3u);
        EXPECT_EQ(static_cast<int>(records(metadata).front().fb().type()), static_cast<int>(c.type)) << "the metadata keeps the frame's own type";

        Harness r;
        auto replay = r.add<ReplayVideo>();
        replay->setReplayVideoFile(video).setReplayMetadataFile(metadata).setFps(1000.0f).setOutFrameType(ImgFrame::Type::BGR888i);
        auto queue = replay->out.createOutputQueue(8, true);
        replay->start();
        for(int i = 0; i < 3; ++i) {
            const auto frame = test::nextMessage<ImgFrame>(*queue);
            ASSERT_TRUE(frame) << i;
            EXPECT_EQ(frame->getSequenceNum(), 10 + i);
            const cv::Mat picture = frame->getCvFrame();
            ASSERT_EQ(picture.size(), expected.size());
            EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0) << "frame " << i;
        }
        r.finish(*replay);
    }

    for(const auto type : {ImgFrame::Type::RGB161616, ImgFrame::Type::BGRF16F16F16p, ImgFrame::Type::RGBF16F16F16i, ImgFrame::Type::RAW32, ImgFrame::Type::YUV400p}) {
        const auto name = ImgFrame::typeToString(type);
        SCOPED_TRACE(name);
        Harness h;
        auto node = h.add<Tapped<RecordVideo>>();
        node->setRecordVideoFile(scratch / "refused.avi").setRecordMetadataFile(scratch / "refused.mcap").setFps(30);
        node->start();
        auto frame = std::make_shared<ImgFrame>();
        frame->setType(type).setSize(W, H).setStride(W);
        frame->setData(std::vector<std::uint8_t>(W * H * 8));
        node->input.send(frame);
        EXPECT_TRUE(test::waitUntil([&] { return h.pipeline->stops > 0; })) << "the node ends, and the pipeline with it";
        EXPECT_TRUE(node->waitToSee("RecordVideo node does not support ImgFrame type " + name));
        h.finish(*node);
        EXPECT_FALSE(fs::exists(scratch / "refused.avi"));
        EXPECT_FALSE(fs::exists(scratch / "refused.mcap"));
    }
}

// RecordMetadataOnly: the first message fixes the channel; whole messages, pixels included.
TEST(RecordMetadataOnlyNode, ChannelsAndRefusal) {
    Scratch scratch;
    {
        Harness h;
        auto node = h.add<Tapped<RecordMetadataOnly>>();
        node->setRecordFile(scratch / "nn.mcap");
        node->start();
        node->input.send(std::make_shared<NNData>());
        EXPECT_TRUE(node->waitToSee("RecordMetadataOnly node does not support this type of message"));
        h.finish(*node);
        EXPECT_FALSE(fs::exists(scratch / "nn.mcap"));
    }
    struct Case {
        std::shared_ptr<Buffer> message;
        const char* topic;
        const char* schema;
    };
    const std::vector<Case> cases = {
        {bgrFrame(16, 8, 3, Time(5s)), "img_frame", "zel.proto.img_frame.ImgFrame"},
        {std::make_shared<IMUData>(), "imu", "zel.proto.imu_data.IMUData"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        Harness h;
        auto node = h.add<RecordMetadataOnly>();
        const auto file = scratch / "meta.mcap";
        node->setRecordFile(file);
        node->start();
        node->input.send(c.message);
        node->input.send(c.message);
        ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
        h.finish(*node);
        mcap::Reader reader;
        reader.open(file);
        int count = 0;
        while(auto view = reader.next()) {
            EXPECT_EQ(view->channel->topic, c.topic);
            EXPECT_EQ(view->schema->name, c.schema);
            if(std::string(c.topic) == "img_frame") {
                ProtoFrame frame;
                ASSERT_TRUE(frame.ParseFromArray(view->message.data, static_cast<int>(view->message.dataSize)));
                EXPECT_EQ(frame.data().size(), 16u * 8 * 3) << "pixels included";
            }
            ++count;
        }
        EXPECT_EQ(count, 2);
    }
}

// The frames still waiting in a record node's input when the pipeline stops are the recording's
// last, not lost: a recorder behind its camera (a busy machine) holds up to its queue's worth.
TEST(RecordNodes, WhatWaitsInTheInputAtStopIsRecorded) {
    Scratch scratch;
    constexpr int Frames = 15;  // the input's size: every send stores, none waits
    std::vector<std::shared_ptr<ImgFrame>> frames;
    for(int i = 0; i < Frames; ++i) frames.push_back(bgrFrame(1280, 800, 500 + i, Time(10s) + 33ms * i, i));
    struct Case {
        const char* name;
        bool video;
    };
    for(const auto& c : {Case{"RecordVideo", true}, Case{"RecordMetadataOnly", false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto metadata = scratch / "left.mcap";
        const auto video = scratch / "left.avi";
        std::shared_ptr<ThreadedNode> node;
        Node::Input* input = nullptr;
        if(c.video) {
            auto recorder = h.add<RecordVideo>();
            recorder->setRecordVideoFile(video).setRecordMetadataFile(metadata);
            input = &recorder->input;
            node = recorder;
        } else {
            auto recorder = h.add<RecordMetadataOnly>();
            recorder->setRecordFile(metadata);
            input = &recorder->input;
            node = recorder;
        }
        node->start();
        for(const auto& frame : frames) input->send(frame);
        h.finish(*node);

        const auto recorded = records(metadata);
        ASSERT_EQ(recorded.size(), static_cast<std::size_t>(Frames));
        for(int i = 0; i < Frames; ++i) EXPECT_EQ(recorded[i].sequencenum(), 500 + i) << "in the order sent";
        if(c.video) {
            const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
            ASSERT_EQ(status, 0);
            EXPECT_EQ(nlohmann::json::parse(out)["streams"][0]["nb_read_frames"], std::to_string(Frames));
        }
        fs::remove(metadata);
        fs::remove(video);
    }
}

// A stop that comes while a producer waits on the record node's full input: what the input holds
// is recorded after every frame before it, and nothing newer comes between. The stop's first step
// (onStop) is held open here for a moment, as a pipeline stopping many nodes holds it; taken from
// the stopping thread, the input was refilled at once by the waiting producer and the node recorded
// those newer frames first (a recording whose numbers went back at its end).
TEST(RecordNodes, AStopRecordsWhatWaitsInOrderWhileTheProducerWaits) {
    Scratch scratch;
    constexpr int Frames = 60;
    std::vector<std::shared_ptr<ImgFrame>> frames;
    for(int i = 0; i < Frames; ++i) frames.push_back(bgrFrame(320, 200, i, Time(10s) + 33ms * i, i));
    struct Case {
        const char* name;
        bool video;
    };
    for(const auto& c : {Case{"RecordVideo", true}, Case{"RecordMetadataOnly", false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto metadata = scratch / "order.mcap";
        const auto video = scratch / "order.avi";
        std::shared_ptr<ThreadedNode> node;
        Node::Input* input = nullptr;
        if(c.video) {
            auto recorder = h.add<RecordVideo>();
            recorder->setRecordVideoFile(video).setRecordMetadataFile(metadata).setFps(30);
            input = &recorder->input;
            node = recorder;
        } else {
            auto recorder = h.add<RecordMetadataOnly>();
            recorder->setRecordFile(metadata);
            input = &recorder->input;
            node = recorder;
        }
        // The producer fills the input before the node runs, then waits on it for every frame.
        std::atomic<int> sent{0};
        std::thread producer([&] {
            try {
                for(const auto& frame : frames) {
                    input->send(frame);
                    ++sent;
                }
            } catch(const MessageQueue::QueueException&) {
                // The stop closed the input while the producer waited.
            }
        });
        ASSERT_TRUE(test::waitUntil([&] { return input->getSize() == 15; })) << "the producer fills the input";
        node->start();
        ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= 17; })) << "the node takes frames";
        node->onStop();
        // A moment in which a recorder that still took frames would record newer ones.
        std::this_thread::sleep_for(200ms);
        h.finish(*node);
        producer.join();

        const auto recorded = records(metadata);
        ASSERT_GE(recorded.size(), 17u) << "the frames taken before the stop and those that waited in the input";
        for(std::size_t i = 0; i < recorded.size(); ++i) ASSERT_EQ(recorded[i].sequencenum(), static_cast<std::int64_t>(i)) << "record " << i << " of " << recorded.size();
        if(c.video) {
            const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
            ASSERT_EQ(status, 0);
            EXPECT_EQ(nlohmann::json::parse(out)["streams"][0]["nb_read_frames"], std::to_string(recorded.size()));
        }
        fs::remove(metadata);
        fs::remove(video);
    }
}

/// A recording of `count` 32x24 frames: an FFV1 video and metadata records with the given sequence
/// numbers and device timestamps `spacing` apart.
void makeRecording(const fs::path& video, const fs::path& metadata, int count, std::int64_t firstSequence, std::chrono::nanoseconds spacing, int metaWidth = 32) {
    utility::VideoRecorder recorder;
    recorder.init(video.string(), 32, 24, 30, utility::VideoRecorder::VideoCodec::RAW);
    utility::ByteRecorder bytes;
    bytes.init<ProtoFrame>(metadata.string(), RecordConfig::CompressionLevel::DEFAULT, "video");
    const Time base(2000s);
    for(int i = 0; i < count; ++i) {
        auto frame = bgrFrame(32, 24, firstSequence + i, base + spacing * i, i);
        const auto pixels = frame->getCvFrame();
        recorder.write({pixels.data, pixels.total() * pixels.elemSize()}, 0);
        frame->setWidth(static_cast<std::uint32_t>(metaWidth));
        bytes.write(frame->serializeProto(true));
    }
}

// Looping continues the numbering and the clock: 100..199, then 200..299, the second pass one
// measured interval after the first.
TEST(ReplayVideoNode, LoopContinuesSequenceAndTime) {
    Scratch scratch;
    makeRecording(scratch / "loop.avi", scratch / "loop.mcap", 100, 100, 10ms);
    Harness h;
    auto replay = h.add<ReplayVideo>();
    replay->setReplayVideoFile(scratch / "loop.avi").setReplayMetadataFile(scratch / "loop.mcap").setFps(1000.0f).setOutFrameType(ImgFrame::Type::NV12);
    auto queue = replay->out.createOutputQueue(300, true);
    replay->start();
    std::vector<std::shared_ptr<ImgFrame>> frames;
    for(int i = 0; i < 200; ++i) {
        auto frame = test::nextMessage<ImgFrame>(*queue);
        ASSERT_TRUE(frame) << i;
        frames.push_back(frame);
    }
    h.finish(*replay);
    for(int i = 0; i < 200; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)]->getSequenceNum(), 100 + i);
    EXPECT_EQ(frames[100]->getTimestamp() - frames[99]->getTimestamp(), 10ms);
    EXPECT_EQ(frames[100]->getTimestampDevice() - frames[99]->getTimestampDevice(), 10ms);
    EXPECT_EQ(frames[0]->getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(frames[0]->getWidth(), 32u);
    // Host minus device time as recorded (1 ms).
    EXPECT_EQ(frames[150]->getTimestamp() - frames[150]->getTimestampDevice(), 1ms);
}

// Without a rate, frames leave as far apart as their recorded device timestamps (equal ones 33 ms).
TEST(ReplayVideoNode, PacedByRecordedDeviceTime) {
    Scratch scratch;
    makeRecording(scratch / "pace.avi", scratch / "pace.mcap", 12, 0, 50ms);
    Harness h;
    auto replay = h.add<Tapped<ReplayVideo>>();
    replay->setReplayVideoFile(scratch / "pace.avi").setReplayMetadataFile(scratch / "pace.mcap").setLoop(false);
    auto queue = replay->out.createOutputQueue(32, true);
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    queue->addCallback([&](std::shared_ptr<ADatatype>) {
        std::lock_guard<std::mutex> guard(lock);
        arrivals.push_back(std::chrono::steady_clock::now());
    });
    replay->start();
    ASSERT_TRUE(test::waitUntil([&] { return h.pipeline->stops > 0; })) << "the end of a recording without loop stops the pipeline";
    replay->wait();
    EXPECT_TRUE(replay->waitToSee("Replay finished - stopping the pipeline!"));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(arrivals.size(), 12u);
    double error = 0;
    for(std::size_t i = 1; i < arrivals.size(); ++i) {
        const auto interval = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
        error += std::abs(interval - 50.0);
    }
    // Mean pacing error; the product aims under 1 ms, the bound allows for a loaded machine.
    EXPECT_LT(error / 11.0, 10.0 * test::timeFactor());
}

// Each frame is due at the one before's due time plus the recorded distance, not at the previous
// send plus that distance: a reader that held the replay for a while is caught up with, and the
// replay ends when the recording does, where a send-to-send schedule carried the hold to the end.
// A hold over a second moves the timeline on instead of sending what it owes in a burst.
TEST(ReplayVideoNode, ALateSendIsMadeUpAndALongHoldMovesTheTimelineOn) {
    Scratch scratch;
    constexpr int Frames = 40;
    constexpr auto Gap = 25ms;
    makeRecording(scratch / "late.avi", scratch / "late.mcap", Frames, 0, Gap);
    constexpr int HeldAt = 4;
    struct Case {
        const char* name;
        float fps;  // 0: paced by the recorded device times
        std::chrono::milliseconds hold;
        bool caughtUp;
    };
    const std::vector<Case> cases = {
        {"paced by the recording, held 600 ms: caught up", 0.0f, 600ms, true},
        {"at a fixed 40 fps, held 600 ms: caught up", 40.0f, 600ms, true},
        {"paced by the recording, held 1.5 s: the timeline moves on", 0.0f, 1500ms, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto replay = h.add<ReplayVideo>();
        replay->setReplayVideoFile(scratch / "late.avi").setReplayMetadataFile(scratch / "late.mcap").setLoop(false);
        if(c.fps > 0.0f) replay->setFps(c.fps);
        auto queue = replay->out.createOutputQueue(Frames + 1, false);
        std::mutex lock;
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        // The callback runs in the replay's send: holding it holds the replay, as a slow reader does.
        queue->addCallback([&](std::shared_ptr<ADatatype>) {
            std::size_t n = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                arrivals.push_back(std::chrono::steady_clock::now());
                n = arrivals.size();
            }
            if(n == HeldAt + 1) std::this_thread::sleep_for(c.hold);
        });
        const auto started = std::chrono::steady_clock::now();
        replay->start();
        ASSERT_TRUE(test::waitUntil([&] { return h.pipeline->stops > 0; }, 2 * test::patience())) << "the end of a recording without loop stops the pipeline";
        replay->wait();
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(Frames));
        const auto interval = c.fps > 0.0f ? 25ms : Gap;
        // The last frame's due time: 33 ms after the start when paced by the recording (the first
        // frame's), at once at a fixed rate.
        const auto lastDue = started + (c.fps > 0.0f ? 0ms : 33ms) + interval * (Frames - 1);
        const auto lateMs = [&](std::chrono::steady_clock::time_point at) { return std::chrono::duration<double, std::milli>(at - lastDue).count(); };
        const auto heldUntil = arrivals[HeldAt] + c.hold;
        if(c.caughtUp) {
            // The frames after the hold leave at once until the schedule is reached again: the
            // replay ends at the last frame's due time, where carrying the hold on made it end the
            // whole hold late. The bound is far below the hold.
            EXPECT_LT(lateMs(arrivals.back()), 100.0 * test::timeFactor()) << "milliseconds the last frame came after its due time";
        } else {
            // The schedule starts again at the first frame after the hold: the rest keep their
            // recorded distances from it (a sleep never ends early), none leaves in a burst.
            for(int i = HeldAt + 2; i < Frames; ++i) {
                EXPECT_GE(arrivals[static_cast<std::size_t>(i)] - heldUntil, interval * (i - HeldAt - 1) - 2ms) << "frame " << i;
            }
        }
        for(std::size_t i = 0; i < arrivals.size(); ++i) {
            EXPECT_GE(arrivals[i] - started, (c.fps > 0.0f ? 0ms : 33ms) + interval * static_cast<int>(i) - 2ms) << "frame " << i << " never leaves before it is due";
        }
    }
}

// ReplayVideo's refusals and its forgiving fallbacks.
TEST(ReplayVideoNode, RefusalsAndFallbacks) {
    Scratch scratch;
    makeRecording(scratch / "ok.avi", scratch / "ok.mcap", 3, 0, 10ms);
    makeRecording(scratch / "wide.avi", scratch / "wide.mcap", 3, 0, 10ms, 64);
    makeRecording(scratch / "narrow.avi", scratch / "narrow.mcap", 3, 0, 10ms, 16);
    {
        ReplayVideo replay;
        EXPECT_EQ(errorOf([&] { replay.run(); }), "ReplayVideo node requires replayVideo or replayFile to be set");
        replay.setReplayMetadataFile(scratch / "ok.mcap");
        EXPECT_EQ(errorOf([&] { replay.run(); }), "Video file not found or could not be opened");
    }
    {
        // IMU records where image frames belong.
        utility::ByteRecorder imu;
        imu.init<proto::imu_data::IMUData>((scratch / "imu.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
        imu.write(IMUData().serializeProto(false));
        imu.close();
        Harness h;
        auto replay = h.add<Tapped<ReplayVideo>>();
        replay->setReplayVideoFile(scratch / "ok.avi").setReplayMetadataFile(scratch / "imu.mcap");
        replay->start();
        EXPECT_TRUE(replay->waitToSee("Invalid message type, expected ImgFrame"));
        h.finish(*replay);
    }
    {
        // Metadata that cannot be opened: the video plays alone, numbered from 0.
        Harness h;
        auto replay = h.add<Tapped<ReplayVideo>>();
        replay->setReplayVideoFile(scratch / "ok.avi").setReplayMetadataFile(scratch / "missing.mcap").setFps(200.0f);
        auto queue = replay->out.createOutputQueue(8, true);
        replay->start();
        for(int i = 0; i < 3; ++i) {
            auto frame = test::nextMessage<ImgFrame>(*queue);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->getSequenceNum(), i);
            EXPECT_EQ(frame->getWidth(), 32u);
        }
        EXPECT_TRUE(replay->waitToSee("Metadata not replaying"));
        h.finish(*replay);
    }
    // Metadata naming frames of another size than the video's: each frame is skipped, never read
    // past its end, and never read as a picture of the record's size (whose rows would each take
    // parts of the video's rows).
    const std::vector<std::pair<const char*, const char*>> mismatched = {
        {"wider frames than the video holds", "wide"},
        {"narrower frames than the video holds", "narrow"},
    };
    for(const auto& [why, name] : mismatched) {
        SCOPED_TRACE(why);
        Harness h;
        auto replay = h.add<Tapped<ReplayVideo>>();
        replay->setReplayVideoFile(scratch / (std::string(name) + ".avi")).setReplayMetadataFile(scratch / (std::string(name) + ".mcap")).setFps(200.0f).setLoop(false);
        auto queue = replay->out.createOutputQueue(8, true);
        std::atomic<int> sent{0};
        queue->addCallback([&](std::shared_ptr<ADatatype>) { ++sent; });
        replay->start();
        EXPECT_TRUE(test::waitUntil([&] { return h.pipeline->stops > 0; }));
        replay->wait();
        EXPECT_TRUE(replay->waitToSee("skipped"));
        EXPECT_EQ(sent, 0);
    }
    {
        // The same, looped: a pass that sends no frame ends the node with a reason instead of going
        // round the recording without end.
        Harness h;
        auto replay = h.add<Tapped<ReplayVideo>>();
        replay->setReplayVideoFile(scratch / "wide.avi").setReplayMetadataFile(scratch / "wide.mcap").setFps(200.0f);
        auto queue = replay->out.createOutputQueue(8, true);
        std::atomic<int> sent{0};
        queue->addCallback([&](std::shared_ptr<ADatatype>) { ++sent; });
        replay->start();
        EXPECT_TRUE(replay->waitToSee("a pass through the recording sent no frame"));
        EXPECT_TRUE(test::waitUntil([&] { return !replay->isRunning(); }));
        EXPECT_EQ(sent, 0);
        h.finish(*replay);
    }
}

// A replay at a set size scales the video's frames, and each frame's transformation with them: a
// point of the replayed frame still maps to the same point of the sensor's image (the recorded
// frames are a 64 x 48 sensor image scaled by one half), and the transformation matches the frame.
TEST(ReplayVideoNode, ASetSizeScalesTheTransformationWithThePixels) {
    Scratch scratch;
    {
        utility::VideoRecorder video;
        video.init((scratch / "half.avi").string(), 32, 24, 30, utility::VideoRecorder::VideoCodec::RAW);
        utility::ByteRecorder metadata;
        metadata.init<ProtoFrame>((scratch / "half.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
        for(int i = 0; i < 3; ++i) {
            auto frame = bgrFrame(32, 24, i, Time(2000s) + 10ms * i, i);
            frame->setSourceSize(64, 48);
            frame->transformation.addScale(0.5f, 0.5f);
            ASSERT_TRUE(frame->validateTransformations());
            const auto pixels = frame->getCvFrame();
            video.write({pixels.data, pixels.total() * pixels.elemSize()}, 0);
            metadata.write(frame->serializeProto(true));
        }
    }
    struct Case {
        const char* why;
        std::optional<std::pair<int, int>> size;
        std::uint32_t width, height;
        Point2f point;  // in the replayed frame, at sensor pixel (16, 12)
    };
    const std::vector<Case> cases = {
        {"the recorded size", std::nullopt, 32, 24, {8, 6}},
        {"a quarter of the sensor", std::make_pair(16, 12), 16, 12, {4, 3}},
        {"the sensor's own size", std::make_pair(64, 48), 64, 48, {16, 12}},
        {"set to the recorded size", std::make_pair(32, 24), 32, 24, {8, 6}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h;
        auto replay = h.add<ReplayVideo>();
        replay->setReplayVideoFile(scratch / "half.avi").setReplayMetadataFile(scratch / "half.mcap").setFps(200.0f);
        if(c.size) replay->setSize(c.size->first, c.size->second);
        auto queue = replay->out.createOutputQueue(8, true);
        replay->start();
        const auto frame = test::nextMessage<ImgFrame>(*queue);
        h.finish(*replay);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), c.width);
        EXPECT_EQ(frame->getHeight(), c.height);
        EXPECT_TRUE(frame->validateTransformations());
        const auto source = frame->remapPointToSource(c.point);
        EXPECT_NEAR(source.x, 16.0f, 1e-3f);
        EXPECT_NEAR(source.y, 12.0f, 1e-3f);
    }
}

/// ffmpeg's test pattern as H.264 access units (libx264, a key frame with SPS and PPS every
/// `keyEvery`), each as an encoded frame numbered from 500, 40 ms apart, beginning at access unit
/// `skip`.
// With B-frames the access units come in decoding order, each with the numbers and times of its
// own picture: ffmpeg's Matroska file of the same stream gives each unit's display time.
std::vector<std::shared_ptr<EncodedFrame>> h264Frames(const Scratch& scratch, int count, int skip, int keyEvery = 10, int bFrames = 0) {
    const auto file = scratch / "input.h264";
    std::vector<int> displayed;
    if(bFrames == 0) {
        const auto command = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " + std::to_string(count) + " -c:v libx264 -g " +
                             std::to_string(keyEvery) + " -bf 0 -x264-params aud=1:scenecut=0 -f h264 '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    } else {
        const auto mkv = scratch / "input.mkv";
        const auto command = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " + std::to_string(count) + " -c:v libx264 -g " +
                             std::to_string(keyEvery) + " -bf " + std::to_string(bFrames) + " -x264-params aud=1:scenecut=0:open-gop=0 '" + mkv.string() +
                             "' && ffmpeg -v error -y -i '" + mkv.string() + "' -c copy -bsf:v h264_mp4toannexb -f h264 '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        const auto [packets, status] = test::runShell("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + mkv.string() + "'");
        EXPECT_EQ(status, 0);
        std::istringstream lines(packets);
        for(std::string line; std::getline(lines, line);) {
            if(!line.empty()) displayed.push_back(static_cast<int>(std::lround(std::stod(line) * 25)));
        }
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each access unit starts at its delimiter (00 00 00 01 09).
    std::vector<std::size_t> starts;
    for(std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    // Out of Matroska the first unit's parameter sets come before its delimiter.
    if(bFrames > 0 && (starts.empty() || starts.front() != 0)) starts.insert(starts.begin(), 0);
    starts.push_back(stream.size());
    std::vector<std::shared_ptr<EncodedFrame>> frames;
    const Time base(3000s);
    for(std::size_t k = static_cast<std::size_t>(skip); k + 1 < starts.size(); ++k) {
        auto frame = std::make_shared<EncodedFrame>();
        frame->setProfile(EncodedFrame::Profile::AVC).setWidth(64).setHeight(48);
        frame->setData(std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]), stream.begin() + static_cast<std::ptrdiff_t>(starts[k + 1])));
        const int picture = bFrames == 0 ? static_cast<int>(k) : displayed.at(k);
        frame->setSequenceNum(500 + picture);
        frame->setTimestampDevice(base + 40ms * picture);
        frame->setTimestamp(base + 40ms * picture + 3ms);
        frames.push_back(frame);
    }
    return frames;
}

// A stream that starts between key frames: the MP4 begins at the first access unit with SPS and
// PPS, and the metadata with the same frame, so that replay labels each frame with its own numbers
// and times. Through RecordMetadataOnly every encoded frame comes back as it was sent.
TEST(RecordAndReplayNodes, StreamStartingBetweenKeyFrames) {
    Scratch scratch;
    const auto sent = h264Frames(scratch, 30, 3);  // access units 3 to 29; 10 is the first key frame
    ASSERT_EQ(sent.size(), 27u);
    const auto video = scratch / "late.mp4";
    const auto metadata = scratch / "late.mcap";
    const auto whole = scratch / "late_encoded.mcap";
    {
        Harness h;
        auto recordVideo = h.add<RecordVideo>();
        recordVideo->setRecordVideoFile(video).setRecordMetadataFile(metadata).setFps(25);
        auto recordWhole = h.add<RecordMetadataOnly>();
        recordWhole->setRecordFile(whole);
        recordVideo->start();
        recordWhole->start();
        for(const auto& frame : sent) {
            recordVideo->input.send(frame);
            recordWhole->input.send(frame);
        }
        ASSERT_TRUE(test::waitUntil([&] { return recordVideo->input.getSize() == 0 && recordWhole->input.getSize() == 0; }));
        h.pipeline->stop();
        recordVideo->stop();
        recordWhole->stop();
        recordVideo->wait();
        recordWhole->wait();
    }
    const auto recorded = records(metadata);
    ASSERT_EQ(recorded.size(), 20u) << "access units 10 to 29";
    const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(nlohmann::json::parse(out)["streams"][0]["nb_read_frames"], "20");

    {
        Harness h;
        auto replay = h.add<ReplayVideo>();
        replay->setReplayVideoFile(video).setReplayMetadataFile(metadata).setFps(500.0f).setLoop(false);
        auto queue = replay->out.createOutputQueue(32, true);
        // The end of a replay without loop stops the pipeline, which closes the queue: the frames
        // are collected as they are sent.
        std::vector<std::shared_ptr<ImgFrame>> replayed;
        queue->addCallback([&](std::shared_ptr<ADatatype> message) { replayed.push_back(std::dynamic_pointer_cast<ImgFrame>(message)); });
        replay->start();
        replay->wait();
        ASSERT_EQ(replayed.size(), 20u);
        for(std::size_t i = 0; i < 20; ++i) {
            const auto& frame = replayed[i];
            ASSERT_TRUE(frame) << i;
            const auto& original = *sent[i + 7];
            EXPECT_EQ(frame->getSequenceNum(), original.getSequenceNum()) << i;
            EXPECT_EQ(frame->getTimestampDevice(), original.getTimestampDevice()) << i;
            EXPECT_EQ(frame->getTimestamp(), original.getTimestamp()) << i;
            EXPECT_EQ(frame->getWidth(), 64u);
        }
        h.finish(*replay);
    }
    {
        Harness h;
        auto replay = h.add<ReplayMetadataOnly>();
        replay->setReplayFile(whole).setFps(500.0f).setLoop(false);
        auto queue = replay->out.createOutputQueue(32, true);
        std::vector<std::shared_ptr<EncodedFrame>> replayed;
        queue->addCallback([&](std::shared_ptr<ADatatype> message) { replayed.push_back(std::dynamic_pointer_cast<EncodedFrame>(message)); });
        replay->start();
        replay->wait();
        ASSERT_EQ(replayed.size(), sent.size());
        for(std::size_t i = 0; i < sent.size(); ++i) {
            const auto& frame = replayed[i];
            const auto& original = sent[i];
            ASSERT_TRUE(frame) << i;
            EXPECT_EQ(frame->getSequenceNum(), original->getSequenceNum());
            EXPECT_EQ(frame->getTimestampDevice(), original->getTimestampDevice());
            EXPECT_EQ(frame->getData().size(), original->getData().size());
        }
        h.finish(*replay);
    }

    // One record more than the video has frames: refused, naming the stream and both counts.
    {
        utility::ByteRecorder longer;
        longer.init<ProtoFrame>((scratch / "longer.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
        for(std::size_t i = 0; i <= recorded.size(); ++i) {
            const auto bytes = recorded[std::min(i, recorded.size() - 1)].SerializeAsString();
            longer.write(span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        }
    }
    Harness h;
    auto replay = h.add<Tapped<ReplayVideo>>();
    replay->setReplayVideoFile(video).setReplayMetadataFile(scratch / "longer.mcap").setFps(500.0f);
    auto queue = replay->out.createOutputQueue(32, true);
    replay->start();
    EXPECT_TRUE(replay->waitToSee("Recording of stream late does not match: the video holds 20 frames, the metadata 21 records"));
    EXPECT_EQ(queue->getSize(), 0u) << "nothing replayed";
    h.finish(*replay);
}

// A slow encoded stream whose only key frame is its first (the device's encoder starts with one and
// sends the next 30 frames later): the frames that measure the rate are recorded, so the video starts
// at that key frame, decodes whole and plays at the measured rate; a stream that ends before ten
// frames is recorded at the rate of the frames it gave. Oracles: ffprobe and ffmpeg.
TEST(RecordVideoNode, RateDetectionKeepsTheFirstKeyFrame) {
    Scratch scratch;
    struct Case {
        const char* why;
        int frames;
    };
    const std::vector<Case> cases = {
        {"longer than the rate detection: every frame from the key frame on", 25},
        {"ended during the rate detection: its frames all the same", 6},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto sent = h264Frames(scratch, c.frames, 0, 30);
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.frames));
        const auto video = scratch / "slow.mp4";
        const auto metadata = scratch / "slow.mcap";
        Harness h;
        auto node = h.add<RecordVideo>();
        node->setRecordVideoFile(video).setRecordMetadataFile(metadata);
        node->start();
        for(const auto& frame : sent) node->input.send(frame);
        ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
        h.finish(*node);

        const auto recorded = records(metadata);
        ASSERT_EQ(recorded.size(), sent.size());
        for(std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(recorded[i].sequencenum(), sent[i]->getSequenceNum()) << i;
        const auto [out, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
        ASSERT_EQ(status, 0);
        const auto stream = nlohmann::json::parse(out)["streams"][0];
        EXPECT_EQ(stream["nb_read_frames"], std::to_string(sent.size()));
        EXPECT_EQ(stream["r_frame_rate"], "25/1") << "40 ms apart";
        const auto [decoded, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
        EXPECT_EQ(decodeStatus, 0);
        EXPECT_EQ(decoded, "") << "no frame misses its references";
    }
}

// A stream with B-frames comes in decoding order: the MP4 presents each frame at its own picture's
// place (ffprobe's packet times against the pictures' numbers) and at the rate of the pictures'
// times, which the decoding order does not give by its first and tenth frame; the metadata follows
// the pictures' order, so a replay labels each picture with its own numbers (the replayed pictures
// against ffmpeg's decoding of the stream that was sent). A stream without B-frames is presented
// in the order it came, as before.
TEST(RecordVideoNode, FramesArePresentedInTheirPicturesOrder) {
    Scratch scratch;
    for(const int bFrames : {0, 2, 3}) {
        SCOPED_TRACE("B-frames: " + std::to_string(bFrames));
        const auto sent = h264Frames(scratch, 40, 0, 20, bFrames);
        ASSERT_EQ(sent.size(), 40u);
        const auto video = scratch / "reordered.mp4";
        const auto metadata = scratch / "reordered.mcap";
        {
            Harness h;
            auto node = h.add<RecordVideo>();
            node->setRecordVideoFile(video).setRecordMetadataFile(metadata);
            node->start();
            for(const auto& frame : sent) node->input.send(frame);
            ASSERT_TRUE(test::waitUntil([&] { return node->input.getSize() == 0; }));
            h.finish(*node);
        }

        const auto [streams, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
        ASSERT_EQ(status, 0);
        const auto stream = nlohmann::json::parse(streams)["streams"][0];
        EXPECT_EQ(stream["nb_read_frames"], "40");
        EXPECT_EQ(stream["r_frame_rate"], "25/1") << "40 ms between pictures";
        // Packets come in the file's (decoding) order, the order they were sent in.
        const auto [packets, packetStatus] = test::runShell("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + video.string() + "'");
        ASSERT_EQ(packetStatus, 0);
        std::vector<double> times;
        std::istringstream lines(packets);
        for(std::string line; std::getline(lines, line);) {
            if(!line.empty()) times.push_back(std::stod(line));
        }
        ASSERT_EQ(times.size(), sent.size());
        for(std::size_t i = 0; i < sent.size(); ++i) {
            const double picture = (times[i] - times[0]) * 25.0;
            EXPECT_NEAR(picture, static_cast<double>(sent[i]->getSequenceNum() - sent[0]->getSequenceNum()), 0.01) << "packet " << i;
        }
        const auto [decoded, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
        EXPECT_EQ(decodeStatus, 0);
        EXPECT_EQ(decoded, "");

        // The sent stream's pictures in display order, as ffmpeg decodes them.
        const auto pictures = scratch / "pictures.bgr";
        ASSERT_EQ(std::system(("ffmpeg -v error -y -f h264 -i '" + (scratch / "input.h264").string() + "' -f rawvideo -pix_fmt bgr24 '" + pictures.string() + "'").c_str()), 0);
        std::ifstream in(pictures, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr std::size_t PictureBytes = 64 * 48 * 3;
        ASSERT_EQ(bytes.size(), 40 * PictureBytes);
        Harness h;
        auto replay = h.add<ReplayVideo>();
        replay->setReplayVideoFile(video).setReplayMetadataFile(metadata).setFps(500.0f).setLoop(false);
        auto queue = replay->out.createOutputQueue(64, true);
        std::vector<std::shared_ptr<ImgFrame>> replayed;
        queue->addCallback([&](std::shared_ptr<ADatatype> message) { replayed.push_back(std::dynamic_pointer_cast<ImgFrame>(message)); });
        replay->start();
        replay->wait();
        h.finish(*replay);
        ASSERT_EQ(replayed.size(), 40u);
        for(std::size_t i = 0; i < replayed.size(); ++i) {
            ASSERT_TRUE(replayed[i]) << i;
            EXPECT_EQ(replayed[i]->getSequenceNum(), 500 + static_cast<std::int64_t>(i)) << "the picture shown at " << i;
            EXPECT_EQ(replayed[i]->getTimestampDevice(), Time(3000s) + 40ms * static_cast<int>(i)) << i;
            // The replay's colour conversions shift every pixel a little: no picture lies clearly
            // nearer to the replayed one than the one it stands for (the test pattern repeats a
            // picture, or nearly, now and then).
            const cv::Mat shown = replayed[i]->getCvFrame();
            const auto distance = [&](std::size_t k) {
                return cv::norm(shown, cv::Mat(48, 64, CV_8UC3, const_cast<std::uint8_t*>(bytes.data() + k * PictureBytes)), cv::NORM_L1);
            };
            double nearest = std::numeric_limits<double>::max();
            for(std::size_t k = 0; k < 40; ++k) nearest = std::min(nearest, distance(k));
            EXPECT_LE(distance(i), nearest * 1.01) << "the picture labelled " << replayed[i]->getSequenceNum();
        }
        std::filesystem::remove(video);
        std::filesystem::remove(metadata);
    }
}

// Messages rebuilt from records: the kinds that replay, the refusal of others, RGBD children shifted.
TEST(ReplayMetadataOnlyNode, RebuildingAndReplay) {
    Scratch scratch;
    utility::ByteRecorder recorder;
    recorder.init<proto::imu_data::IMUData>((scratch / "imu.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
    for(int i = 0; i < 3; ++i) {
        IMUData imu;
        imu.setSequenceNum(10 + i);
        imu.setTimestampDevice(Time(100s + 20ms * i));
        imu.setTimestamp(Time(100s + 20ms * i + 2ms));
        recorder.write(imu.serializeProto(false));
    }
    recorder.close();

    utility::BytePlayer player;
    player.init((scratch / "imu.mcap").string());
    EXPECT_EQ(errorOf([&] { getProtoMessage(player, DatatypeEnum::MessageGroup); }), "Cannot replay message type: 28");
    EXPECT_EQ(errorOf([&] { getMessage(getProtoMessage(player, DatatypeEnum::IMUData), DatatypeEnum::MessageGroup); }), "Cannot replay message type: 28");
    EXPECT_FALSE(getProtoMessage(player, static_cast<DatatypeEnum>(1000)));

    auto rgbd = std::make_shared<RGBDData>();
    auto colour = bgrFrame(4, 4, 5, Time(10s));
    auto depth = std::make_shared<EncodedFrame>();
    depth->setSequenceNum(6);
    rgbd->setRGBFrame(colour);
    rgbd->setDepthFrame(depth);
    offsetRGBDChildFrameMetadata(rgbd, 100, 1s, 2s);
    EXPECT_EQ(colour->getSequenceNum(), 105);
    EXPECT_EQ(colour->getTimestampDevice(), Time(12s));
    EXPECT_EQ(depth->getSequenceNum(), 106);

    Harness h;
    auto replay = h.add<ReplayMetadataOnly>();
    replay->setReplayFile(scratch / "imu.mcap");
    auto queue = replay->out.createOutputQueue(16, true);
    replay->start();
    std::vector<std::int64_t> sequences;
    for(int i = 0; i < 6; ++i) {
        auto message = test::nextMessage<IMUData>(*queue);
        ASSERT_TRUE(message);
        sequences.push_back(message->getSequenceNum());
    }
    h.finish(*replay);
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15}));

    ReplayMetadataOnly unset;
    EXPECT_EQ(errorOf([&] { unset.run(); }), "ReplayMetadataOnly node requires replayFile to be set");
    unset.setReplayFile(scratch / "missing.mcap");
    EXPECT_EQ(errorOf([&] { unset.run(); }), "Metadata file not found");
}

// A file of two streams (another tool's: IMU samples and image frames on channels of their own)
// plays the stream of its first message, the IMU: the frames are not handed out as IMU samples,
// which their bytes parse as without an error.
TEST(ReplayMetadataOnlyNode, AFileOfTwoStreamsPlaysTheFirst) {
    Scratch scratch;
    const auto file = scratch / "two.mcap";
    {
        mcap::Writer writer;
        mcap::WriterOptions options;
        options.profile = "protobuf";
        options.library = "another tool";
        writer.open(file, options);
        auto imuSchema = utility::createSchema(proto::imu_data::IMUData::descriptor());
        auto frameSchema = utility::createSchema(ProtoFrame::descriptor());
        writer.addSchema(imuSchema);
        writer.addSchema(frameSchema);
        mcap::Channel imuChannel{0, imuSchema.id, "imu", "protobuf", {}};
        mcap::Channel frameChannel{0, frameSchema.id, "img", "protobuf", {}};
        writer.addChannel(imuChannel);
        writer.addChannel(frameChannel);
        const auto put = [&](const mcap::Channel& channel, std::uint32_t sequence, const std::vector<std::uint8_t>& bytes) {
            mcap::Message message;
            message.channelId = channel.id;
            message.sequence = sequence;
            message.logTime = message.publishTime = 1000 + sequence;
            message.data = bytes.data();
            message.dataSize = bytes.size();
            writer.write(message);
        };
        for(int i = 0; i < 10; ++i) {
            IMUData imu;
            imu.setSequenceNum(i);
            imu.setTimestampDevice(Time(100s + 5ms * i));
            imu.packets.emplace_back();
            imu.packets.back().acceleroMeter.x = 1.5f;
            put(imuChannel, static_cast<std::uint32_t>(i), imu.serializeProto(false));
            put(frameChannel, static_cast<std::uint32_t>(i), bgrFrame(8, 8, 1000 + i, Time(100s + 5ms * i))->serializeProto(false));
        }
        writer.close();
    }
    for(const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "second pass" : "first pass");
        Harness h;
        auto replay = h.add<ReplayMetadataOnly>();
        replay->setReplayFile(file).setFps(500.0f);
        auto queue = replay->out.createOutputQueue(32, true);
        replay->start();
        for(int i = 0; i < (restarted ? 20 : 10); ++i) {
            const auto imu = test::nextMessage<IMUData>(*queue);
            ASSERT_TRUE(imu) << i;
            EXPECT_EQ(imu->getSequenceNum(), i);
            ASSERT_EQ(imu->packets.size(), 1u) << i;
            EXPECT_EQ(imu->packets[0].acceleroMeter.x, 1.5f) << i;
        }
        h.finish(*replay);
    }
}

// A recording whose device times jump by an hour (a device paused, a clock that jumped): the
// replay waits out the gap as recorded, and the pipeline's stop still ends it at once.
TEST(ReplayMetadataOnlyNode, AStopEndsAWaitForALateMessage) {
    Scratch scratch;
    utility::ByteRecorder recorder;
    recorder.init<proto::imu_data::IMUData>((scratch / "gap.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
    for(const auto device : {Time(100s), Time(100s + 1h)}) {
        IMUData imu;
        imu.setTimestampDevice(device);
        imu.setTimestamp(device + 1ms);
        recorder.write(imu.serializeProto(false));
    }
    recorder.close();
    auto h = std::make_shared<Harness>();
    auto replay = h->add<ReplayMetadataOnly>();
    replay->setReplayFile(scratch / "gap.mcap");
    auto queue = replay->out.createOutputQueue(4, true);
    replay->start();
    ASSERT_TRUE(test::nextMessage<IMUData>(*queue));
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Detached, so that a stop that never returns fails this test instead of holding it.
    std::thread([h, replay, stopped] {
        h->finish(*replay);
        *stopped = true;
    }).detach();
    EXPECT_TRUE(test::waitUntil([&] { return stopped->load(); })) << "the stop waited for the recorded hour";
}

/// One recorded IMU message: its host time and the host times of its accelerometer reports, both
/// relative to the recording's start (a report's device time lies 3 ms before its host time).
struct ImuMessage {
    std::chrono::milliseconds time;
    std::vector<std::chrono::milliseconds> reports;
};

/// A recording of IMU messages and the gap the looped replay leaves between the latest time of a
/// pass (a message's or a report's) and the earliest of the next.
struct ImuLoop {
    const char* name;
    std::vector<ImuMessage> messages;
    std::chrono::milliseconds gap;
};

const std::vector<ImuLoop> ImuLoops = {
    // A batch's first reports are older than its message; the last batch followed the one before
    // quickly (the run's stop flushed it), so one interval after the last message would put the
    // next pass's first reports 33 ms before this pass's last ones.
    {"BatchesOlderThanTheLastInterval", {{40ms, {5ms, 15ms, 25ms, 35ms}}, {80ms, {45ms, 55ms, 65ms, 75ms}}, {82ms, {81ms}}}, 2ms},
    // One message: the interval is the rate's (500 fps: 2 ms), its report 10 ms older.
    {"OneMessageWithAnOlderReport", {{10ms, {0ms}}}, 2ms},
    // Reports at their message's time: the next pass starts one recorded interval after the last
    // message, as for any other stream.
    {"ReportsAtTheirMessagesTime", {{0ms, {0ms}}, {20ms, {20ms}}, {30ms, {30ms}}}, 10ms},
};

void PrintTo(const ImuLoop& loop, std::ostream* os) {
    *os << loop.name;
}

class ReplayMetadataOnlyImuLoop : public ::testing::TestWithParam<ImuLoop> {};

// A looped replay of an IMU stream of its own: the times of the reports go on increasing from pass
// to pass, host and device times alike, and so do the messages'.
TEST_P(ReplayMetadataOnlyImuLoop, ReportTimesOnlyGoForward) {
    const auto& loop = GetParam();
    Scratch scratch;
    const Time start(500s);
    utility::ByteRecorder recorder;
    recorder.init<proto::imu_data::IMUData>((scratch / "imu.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
    std::int32_t reportNumber = 0;
    for(std::size_t i = 0; i < loop.messages.size(); ++i) {
        IMUData imu;
        imu.setSequenceNum(static_cast<std::int64_t>(i));
        imu.setTimestamp(start + loop.messages[i].time);
        imu.setTimestampDevice(start + loop.messages[i].time - 3ms);
        for(const auto report : loop.messages[i].reports) {
            imu.packets.emplace_back();
            auto& accelerometer = imu.packets.back().acceleroMeter;
            accelerometer.sequence = reportNumber++;
            accelerometer.timestamp.set(start + report);
            accelerometer.tsDevice.set(start + report - 3ms);
        }
        recorder.write(imu.serializeProto(false));
    }
    recorder.close();

    constexpr std::size_t Passes = 3;
    Harness h;
    auto replay = h.add<ReplayMetadataOnly>();
    replay->setReplayFile(scratch / "imu.mcap").setFps(500.0f);
    auto queue = replay->out.createOutputQueue(64, true);
    replay->start();
    // Per pass, the earliest and the latest time of its messages and reports.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::int64_t lastHost = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastDevice = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastMessage = std::numeric_limits<std::int64_t>::min();
    for(std::size_t pass = 0; pass < Passes; ++pass) {
        std::pair<std::int64_t, std::int64_t> span{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
        const auto widen = [&](std::int64_t time) { span = {std::min(span.first, time), std::max(span.second, time)}; };
        for(std::size_t i = 0; i < loop.messages.size(); ++i) {
            SCOPED_TRACE("pass " + std::to_string(pass) + ", message " + std::to_string(i));
            const auto imu = test::nextMessage<IMUData>(*queue);
            ASSERT_TRUE(imu);
            const auto messageTime = imu->getTimestamp().time_since_epoch().count();
            EXPECT_LT(lastMessage, messageTime);
            lastMessage = messageTime;
            widen(messageTime);
            ASSERT_EQ(imu->packets.size(), loop.messages[i].reports.size());
            for(const auto& packet : imu->packets) {
                const auto host = packet.acceleroMeter.timestamp.get<std::chrono::steady_clock>().time_since_epoch().count();
                const auto device = packet.acceleroMeter.tsDevice.get<std::chrono::steady_clock>().time_since_epoch().count();
                EXPECT_LT(lastHost, host) << "report host times";
                EXPECT_LT(lastDevice, device) << "report device times";
                EXPECT_EQ(host - device, std::chrono::nanoseconds(3ms).count()) << "a report keeps its recorded device time to its host time";
                lastHost = host;
                lastDevice = device;
                widen(host);
            }
        }
        spans.push_back(span);
    }
    h.finish(*replay);
    for(std::size_t pass = 1; pass < spans.size(); ++pass) {
        EXPECT_EQ(spans[pass].first - spans[pass - 1].second, std::chrono::nanoseconds(loop.gap).count()) << "from pass " << pass - 1 << " to pass " << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReplayMetadataOnlyImuLoop, ::testing::ValuesIn(ImuLoops), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace node
}  // namespace zel
