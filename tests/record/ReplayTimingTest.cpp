// A replay keeps the timeline of its recording: a recording of the emulated colour camera asked for
// a thousand frames a second (frames captured 1 ms apart where the recorder kept up, further apart
// where the camera's pool dropped; raw frames at fifty), replayed once, sends every frame with its
// recorded numbers and times, none before it is due, and ends when the recording does, a reader's
// hold of 0.8 s made up on the way. Oracles: the recorded metadata read back with our MCAP
// player (itself checked against npm @mcap/core in McapTest), OpenCV's decode of the video for the
// replay's own cost, the steady clock.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ImgFrame.pb.h"
#include "nodes/TestPipeline.hpp"
#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Codec {
    const char* name;
    bool encoded;
    VideoEncoderProperties::Profile profile;
    const char* extension;
    std::pair<std::uint32_t, std::uint32_t> size;
    float fps;
};

void PrintTo(const Codec& codec, std::ostream* os) {
    *os << codec.name;
}

// The codecs the recorder writes: H.264 and JPEG pictures from the device's encoder into MP4, raw
// frames losslessly into AVI. A lossless picture takes the recorder about as long to write as the
// replay to read, so a raw recording at the recorder's limit is one no replay can keep the pace of:
// that camera is asked for a rate the recorder keeps.
const Codec Codecs[] = {
    {"H264", true, VideoEncoderProperties::Profile::H264_MAIN, ".mp4", {640, 360}, 1000.0f},
    {"Mjpeg", true, VideoEncoderProperties::Profile::MJPEG, ".mp4", {640, 360}, 1000.0f},
    {"Raw", false, VideoEncoderProperties::Profile::H264_MAIN, ".avi", {320, 180}, 50.0f},
};

struct Stamp {
    std::int64_t sequence;
    std::int64_t host;    // ns
    std::int64_t device;  // ns
};

std::int64_t ns(Buffer::SteadyTimePoint time) {
    return time.time_since_epoch().count();
}

std::vector<Stamp> recordedStamps(const fs::path& metadata) {
    utility::BytePlayer player;
    player.init(metadata.string());
    std::vector<Stamp> stamps;
    while(auto record = player.next<proto::img_frame::ImgFrame>()) {
        stamps.push_back({record->sequencenum(), record->ts().sec() * 1000000000 + record->ts().nsec(), record->tsdevice().sec() * 1000000000 + record->tsdevice().nsec()});
    }
    return stamps;
}

class ReplayTiming : public ::testing::TestWithParam<Codec> {
   protected:
    void SetUp() override {
        test::quietDevice();
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    const fs::path dir = fs::temp_directory_path() / ("zel_replay_timing_" + std::to_string(::getpid()));
};

TEST_P(ReplayTiming, AReplayEndsWhenItsRecordingDoes) {
    const Codec& codec = GetParam();
    const auto video = dir / (std::string("colour") + codec.extension);
    const auto metadata = dir / "colour.mcap";
    {
        // Benchmark mode: the camera cycles through pictures rendered ahead, so it takes frames at
        // the rate asked and drops at its pool what the encoder or the recorder does not take.
        test::EmulatorOptions options;
        options.description = {{"frameRing", true}};
        test::Emulator emulator(options);
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto* output = camera->requestOutput(codec.size, ImgFrame::Type::NV12, ImgResizeMode::CROP, codec.fps);
        auto record = pipeline.create<node::RecordVideo>();
        record->setRecordVideoFile(video).setRecordMetadataFile(metadata);
        if(codec.encoded) {
            auto encoder = pipeline.create<node::VideoEncoder>();
            encoder->setDefaultProfilePreset(30.0f, codec.profile);
            encoder->build(*output);
            encoder->out.link(record->input);
        } else {
            output->link(record->input);
        }
        pipeline.start();
        // Two seconds of streaming once the recording has its first frames.
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(metadata); })) << emulator.log();
        std::this_thread::sleep_for(2s);
        pipeline.stop();
    }
    const auto recorded = recordedStamps(metadata);
    ASSERT_GE(recorded.size(), 40u) << "frames recorded in two seconds";
    const std::int64_t spanNs = recorded.back().device - recorded.front().device;
    ASSERT_GT(spanNs, 0);
    std::size_t oneMsApart = 0;
    for(std::size_t i = 1; i < recorded.size(); ++i) oneMsApart += recorded[i].device - recorded[i - 1].device <= 1500000 ? 1 : 0;
    RecordProperty("framesOneMsApart", std::to_string(oneMsApart) + " of " + std::to_string(recorded.size()));

    // The replay's own cost: a decode of every frame. A machine on which that takes near the
    // recording's length cannot replay it in time, whatever the schedule.
    {
        utility::VideoPlayer player;
        player.init(video.string());
        const auto start = Clock::now();
        std::size_t frames = 0;
        while(player.nextView()) ++frames;
        ASSERT_EQ(frames, recorded.size()) << "one video frame per record";
        const auto decodeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        RecordProperty("decodeMs", std::to_string(decodeNs / 1000000) + " for " + std::to_string(frames) + " frames of " + std::to_string(spanNs / 1000000) + " ms");
        if(decodeNs > spanNs / 2) {
            GTEST_SKIP() << "decoding the recording took " << decodeNs / 1000000 << " ms of its " << spanNs / 1000000 << " ms: the machine is too busy to check a replay's timing";
        }
    }

    auto pipeline = std::make_shared<test::TestPipeline>();
    auto replay = std::make_shared<node::ReplayVideo>();
    pipeline->add(replay);
    replay->setReplayVideoFile(video).setReplayMetadataFile(metadata).setOutFrameType(ImgFrame::Type::NV12).setLoop(false);
    auto queue = replay->out.createOutputQueue(static_cast<unsigned>(recorded.size()) + 1, false);
    struct Sent {
        Stamp stamp;
        Clock::time_point at;
    };
    std::mutex lock;
    std::vector<Sent> sent;
    // The reader holds the replay once, early: a send-to-send schedule carries that to the end.
    constexpr std::size_t HeldAt = 10;
    constexpr auto Hold = 800ms;
    queue->addCallback([&](std::shared_ptr<ADatatype> message) {
        const auto at = Clock::now();
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
        if(!frame) return;
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back({{frame->getSequenceNum(), ns(frame->getTimestamp()), ns(frame->getTimestampDevice())}, at});
            n = sent.size();
        }
        if(n == HeldAt + 1) std::this_thread::sleep_for(Hold);
    });
    const test::CpuContention contention;
    const auto started = Clock::now();
    replay->start();
    const auto deadline = test::patience() + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(spanNs));
    ASSERT_TRUE(test::waitUntil([&] { return pipeline->stops > 0; }, deadline)) << "the end of a replay without loop stops the pipeline";
    replay->wait();

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(sent.size(), recorded.size()) << "every recorded frame once";
    for(std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(sent[i].stamp.sequence, recorded[i].sequence);
        EXPECT_EQ(sent[i].stamp.host, recorded[i].host);
        EXPECT_EQ(sent[i].stamp.device, recorded[i].device);
        // Due 33 ms after the start, then the recorded distances on: a sleep never ends early.
        const auto due = started + 33ms + std::chrono::nanoseconds(recorded[i].device - recorded.front().device);
        EXPECT_GE(sent[i].at - due, -2ms) << "a frame never leaves before it is due";
    }
    // The last frame's lateness: the bound lies well below the hold, which the replay made up (a
    // schedule from send to send ended it more than the hold late).
    const auto lastDue = started + 33ms + std::chrono::nanoseconds(spanNs);
    const double lateMs = std::chrono::duration<double, std::milli>(sent.back().at - lastDue).count();
    RecordProperty("lateMs", std::to_string(lateMs));
    // How late the replay ends is the machine's doing too: where its threads waited for a core,
    // the replay may have fallen behind its recording for want of one.
    if(contention.contended()) {
        RecordProperty("lateUnchecked", "tasks waited for a core " + std::to_string(contention.share()) + " of the time");
        return;
    }
    EXPECT_LT(lateMs, 100.0 * test::timeFactor()) << "milliseconds the last of " << sent.size() << " frames came after its due time, over a recording of "
                                                  << spanNs / 1000000 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReplayTiming, ::testing::ValuesIn(Codecs), [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
