// A recording of the emulated device played back by an application without any device: a host
// pipeline of its own ReplayVideo and ReplayMetadataOnly nodes over the files of the unpacked
// archive, once through and looped. Oracles: npm @mcap/core (each recorded message decoded from the
// file's own schema: numbers, device times, IMU values), ffmpeg (the video's frames decoded to BGR)
// and ffprobe (the video's frame count), tar (unpacking).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "McapReader.hpp"
#include "RecordingFixture.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr float Fps = 10.0f;
constexpr int RecordedFrames = 20;

std::int64_t nanoseconds(const json& timestamp) {
    const auto part = [&](const char* key) -> std::int64_t {
        if(!timestamp.contains(key)) return 0;
        const auto& v = timestamp[key];
        return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
    };
    return part("sec") * 1000000000 + part("nsec");
}

std::int64_t nanoseconds(Buffer::SteadyTimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/// One recorded message as @mcap/core decodes it.
struct Recorded {
    std::int64_t sequenceNum;
    std::int64_t deviceNs;
    json decoded;
};

std::vector<Recorded> readRecorded(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << ": " << out;
    std::vector<Recorded> messages;
    if(status != 0) return messages;
    const auto read = json::parse(out);
    for(const auto& m : read.at("messages")) {
        const auto& d = m.at("decoded");
        messages.push_back({std::stoll(d.value("sequenceNum", std::string("0"))), nanoseconds(d.value("tsDevice", json::object())), d});
    }
    return messages;
}

/// The frames of `video` as ffmpeg decodes them, in BGR.
std::vector<cv::Mat> decodedFrames(const fs::path& video, int width, int height) {
    const auto raw = video.parent_path() / "frames.bgr";
    EXPECT_EQ(test::runShell("ffmpeg -v error -y -i '" + video.string() + "' -f rawvideo -pix_fmt bgr24 '" + raw.string() + "'").second, 0);
    const auto bytes = test::fileText(raw.string());
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<cv::Mat> frames;
    for(std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        cv::Mat frame(height, width, CV_8UC3);
        std::copy_n(bytes.data() + at, frameBytes, frame.data);
        frames.push_back(frame);
    }
    return frames;
}

/// What the application's host pipeline received, with the moment of each arrival.
struct Received {
    std::vector<std::shared_ptr<ImgFrame>> frames;
    std::vector<std::shared_ptr<IMUData>> reports;
    std::vector<std::chrono::steady_clock::time_point> frameArrivals;
    /// Just before the pipeline started, so before the replay's own start.
    std::chrono::steady_clock::time_point started;
    bool stoppedItself = false;
};

class ReplayWithoutDevice : public test::RecordingFixture<> {
   protected:
    ReplayWithoutDevice() : RecordingFixture("zel_replay_nodevice_") {}

    /// Records the colour camera and the IMU of the emulated device, and unpacks the archive.
    fs::path recordAndUnpack() {
        {
            auto device = std::make_shared<Device>(emulator->deviceInfo());
            Pipeline pipeline(device);
            auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
            auto frames = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps)->createOutputQueue(30, true);
            auto imu = pipeline.create<node::IMU>();
            imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW}, 50);
            auto reports = imu->out.createOutputQueue(8, false);
            RecordConfig config;
            config.outputDir = recordings;
            pipeline.enableHolisticRecord(config);
            pipeline.start();
            for(int i = 0; i < RecordedFrames; ++i) {
                if(!test::nextMessage<ImgFrame>(*frames, test::patience())) {
                    ADD_FAILURE() << "frame " << i << " of the recording did not come";
                    break;
                }
                reports->tryGetAll();
            }
            pipeline.stop();
        }
        std::vector<fs::path> archives;
        for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
        EXPECT_EQ(archives.size(), 1u);
        const auto folder = dir / "unpacked";
        fs::create_directories(folder);
        if(!archives.empty()) {
            EXPECT_EQ(test::runShell("tar -xf '" + archives.front().string() + "' -C '" + folder.string() + "'").second, 0);
        }
        return folder;
    }

    /// Replays the folder's colour stream and (or) IMU in a pipeline without a device until
    /// `frames` frames came or the pipeline stopped. The application takes every message in a
    /// callback of its queue: a stop closes the queues, and what waits in one then is not handed out.
    Received replay(const fs::path& folder, bool withVideo, bool withImu, bool loop, std::size_t frames) {
        Received got;
        std::mutex lock;
        std::condition_variable arrived;
        Pipeline pipeline(false);
        std::vector<std::shared_ptr<MessageQueue>> queues;
        if(withVideo) {
            auto video = pipeline.create<node::ReplayVideo>();
            video->setReplayVideoFile(folder / "CameraCAM_A.mp4").setReplayMetadataFile(folder / "CameraCAM_A.mcap").setOutFrameType(ImgFrame::Type::BGR888i).setLoop(loop);
            queues.push_back(video->out.createOutputQueue(1, false));
            queues.back()->addCallback([&](std::shared_ptr<ADatatype> message) {
                std::lock_guard<std::mutex> guard(lock);
                got.frames.push_back(std::dynamic_pointer_cast<ImgFrame>(message));
                got.frameArrivals.push_back(std::chrono::steady_clock::now());
                arrived.notify_all();
            });
        }
        if(withImu) {
            auto imu = pipeline.create<node::ReplayMetadataOnly>();
            imu->setReplayFile(folder / "IMU.mcap").setLoop(loop);
            queues.push_back(imu->out.createOutputQueue(1, false));
            queues.back()->addCallback([&](std::shared_ptr<ADatatype> message) {
                std::lock_guard<std::mutex> guard(lock);
                got.reports.push_back(std::dynamic_pointer_cast<IMUData>(message));
            });
        }
        got.started = std::chrono::steady_clock::now();
        pipeline.start();
        {
            std::unique_lock<std::mutex> guard(lock);
            const auto deadline = std::chrono::steady_clock::now() + test::patience() * 4;
            while((!withVideo || got.frames.size() < frames) && pipeline.isRunning() && std::chrono::steady_clock::now() < deadline) arrived.wait_for(guard, 100ms);
        }
        if(!loop) got.stoppedItself = test::waitUntil([&] { return !pipeline.isRunning(); }, test::patience());
        pipeline.stop();
        pipeline.wait();
        std::lock_guard<std::mutex> guard(lock);
        if(got.frames.size() > frames) got.frames.resize(frames);
        return got;
    }
};

// Once through: every frame that has both its video frame and its metadata record, in order, with
// its recorded number and device time and the video's pixels, at no more than the recorded pace;
// the IMU every recorded report with its values; then the pipeline stops by itself. Looped: the
// second pass goes on with the next numbers and later device times, the frames of the first again.
TEST_F(ReplayWithoutDevice, OnceThroughAndLooped) {
    const auto folder = recordAndUnpack();
    const auto metadata = readRecorded(folder / "CameraCAM_A.mcap");
    const auto reports = readRecorded(folder / "IMU.mcap");
    ASSERT_FALSE(metadata.empty());
    ASSERT_FALSE(reports.empty());
    const int width = metadata.front().decoded.at("fb").at("width").get<int>();
    const int height = metadata.front().decoded.at("fb").at("height").get<int>();
    const auto pictures = decodedFrames(folder / "CameraCAM_A.mp4", width, height);
    const std::size_t whole = std::min(metadata.size(), pictures.size());
    ASSERT_GT(whole, 5u);

    struct Case {
        const char* why;
        bool video;
        bool imu;
        bool loop;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"the video once through: every whole frame, then the pipeline stops", true, false, false, whole + 5},
        {"the IMU once through: every message, then the pipeline stops", false, true, false, 0},
        {"both once through: the stream that ends first stops the pipeline, the other is cut there", true, true, false, whole + 5},
        {"both looped: one pass and most of the next", true, true, true, whole + whole / 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = replay(folder, c.video, c.imu, c.loop, c.frames);
        // Once through, a stream alone plays whole; of two, the first to end ends both.
        const bool bothOnce = c.video && c.imu && !c.loop;
        if(!c.loop) {
            EXPECT_TRUE(got.stoppedItself);
            if(bothOnce) {
                EXPECT_TRUE(got.frames.size() == whole || got.reports.size() == reports.size()) << got.frames.size() << " frames, " << got.reports.size() << " IMU messages";
                ASSERT_LE(got.frames.size(), whole);
                ASSERT_LE(got.reports.size(), reports.size());
            } else if(c.video) {
                ASSERT_EQ(got.frames.size(), whole) << "every whole frame once";
            }
        } else {
            ASSERT_EQ(got.frames.size(), c.frames);
        }
        for(std::size_t i = 0; i < got.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            auto& frame = *got.frames[i];
            const std::size_t n = i % whole;
            const std::size_t pass = i / whole;
            ASSERT_EQ(frame.getWidth(), static_cast<unsigned>(width));
            ASSERT_EQ(frame.getHeight(), static_cast<unsigned>(height));
            const std::int64_t span = got.frames.size() > whole ? nanoseconds(got.frames[whole]->getTimestampDevice()) - nanoseconds(got.frames[0]->getTimestampDevice()) : 0;
            // A pass moves the numbers on by the recorded ones' range (a busy recorder may have
            // skipped a number), so the next pass starts right after the last.
            const std::int64_t numbersPerPass = metadata[whole - 1].sequenceNum + 1 - metadata[0].sequenceNum;
            EXPECT_EQ(frame.getSequenceNum(), metadata[n].sequenceNum + static_cast<std::int64_t>(pass) * numbersPerPass) << "numbers go on without a gap";
            EXPECT_EQ(nanoseconds(frame.getTimestampDevice()), metadata[n].deviceNs + static_cast<std::int64_t>(pass) * span);
            cv::Mat difference;
            cv::absdiff(frame.getCvFrame(), pictures[n], difference);
            EXPECT_LT(cv::mean(difference)[0], 2.0) << "the video's own picture";
        }
        if(c.loop) {
            const std::int64_t lastInterval = metadata[whole - 1].deviceNs - metadata[whole - 2].deviceNs;
            const std::int64_t span = nanoseconds(got.frames[whole]->getTimestampDevice()) - nanoseconds(got.frames[0]->getTimestampDevice());
            EXPECT_NEAR(static_cast<double>(span), static_cast<double>(metadata[whole - 1].deviceNs - metadata[0].deviceNs + lastInterval), 1e6)
                << "the second pass starts one interval after the first ended";
        } else {
            if(c.video && !bothOnce) {
                // Each frame is due at its recorded distance from the one before, counted from the
                // replay's start: it may come late, never early. A late first frame does not delay
                // the rest (they catch up), so the span is measured from the start, not that frame.
                const auto recordedSpan = std::chrono::nanoseconds(metadata[whole - 1].deviceNs - metadata[0].deviceNs);
                EXPECT_GE(got.frameArrivals.back() - got.started, recordedSpan);
            }
            if(c.imu && !bothOnce) {
                ASSERT_EQ(got.reports.size(), reports.size()) << "every recorded IMU message once";
            }
            for(std::size_t i = 0; i < got.reports.size(); ++i) {
                SCOPED_TRACE("IMU message " + std::to_string(i));
                const auto& replayed = *got.reports[i];
                EXPECT_EQ(replayed.getSequenceNum(), reports[i].sequenceNum);
                EXPECT_EQ(nanoseconds(replayed.getTimestampDevice()), reports[i].deviceNs);
                const auto& packets = reports[i].decoded.value("packets", json::array());
                ASSERT_EQ(replayed.packets.size(), packets.size());
                for(std::size_t p = 0; p < packets.size(); ++p) {
                    const auto vec = packets[p].value("accelerometer", json::object()).value("vec", json::object());
                    EXPECT_FLOAT_EQ(replayed.packets[p].acceleroMeter.x, vec.value("x", 0.0f));
                    EXPECT_FLOAT_EQ(replayed.packets[p].acceleroMeter.z, vec.value("z", 0.0f));
                }
            }
        }
    }
}

}  // namespace
}  // namespace zel
