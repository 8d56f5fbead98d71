// Record, then replay in a loop, as a user's program does it through the public headers: the colour
// camera, the stereo pair and the IMU of the emulated device are recorded, and the recording is
// replayed on a newly opened device for several passes. Oracles: tar, npm @mcap/core for the numbers
// and times of the recorded frames and IMU samples, ffprobe for the frames each video holds.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "McapReader.hpp"
#include "RecordingFixture.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr float Fps = 10.0f;
constexpr int ImuRate = 100;
// Passes the replay is checked over.
constexpr std::int64_t Passes = 3;

std::int64_t number(const json& value) {
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

std::int64_t absolute(std::int64_t value) {
    return value < 0 ? -value : value;
}

std::int64_t nanoseconds(const json& timestamp) {
    return number(timestamp.value("sec", json(0))) * 1000000000 + number(timestamp.value("nsec", json(0)));
}

std::int64_t nanoseconds(const Timestamp& timestamp) {
    return timestamp.sec * 1000000000 + timestamp.nsec;
}

std::int64_t nanoseconds(Buffer::SteadyTimePoint time) {
    return time.time_since_epoch().count();
}

/// One sample of one IMU sensor: its number and its host time.
struct Sample {
    std::int64_t seq = 0;
    std::int64_t ts = 0;
};

/// A recorded message as @mcap/core reads it (proto3 leaves zeros out): its number, host time and,
/// for the IMU, its samples per packet, accelerometer first, then gyroscope (absent: no time).
struct Recorded {
    std::int64_t seq = 0;
    std::int64_t ts = 0;
    std::vector<std::array<Sample, 2>> samples;
};

std::vector<Recorded> readRecorded(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << " is refused by @mcap/core";
    std::vector<Recorded> messages;
    if(status != 0) return messages;
    const auto parsed = json::parse(out);
    for(const auto& m : parsed.at("messages")) {
        const auto& d = m.at("decoded");
        Recorded r{number(d.value("sequenceNum", json(0))), nanoseconds(d.value("ts", json::object())), {}};
        for(const auto& packet : d.value("packets", json::array())) {
            std::array<Sample, 2> samples{};
            const std::array<const char*, 2> sensors = {"accelerometer", "gyroscope"};
            for(std::size_t s = 0; s < sensors.size(); ++s) {
                const auto report = packet.value(sensors[s], json::object()).value("report", json::object());
                samples[s] = {number(report.value("sequence", json(0))), nanoseconds(report.value("ts", json::object()))};
            }
            r.samples.push_back(samples);
        }
        messages.push_back(std::move(r));
    }
    return messages;
}

/// The frames ffprobe decodes in a video.
int videoFrames(const fs::path& video) {
    const auto [out, status] = test::runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + video.string() + "'");
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? std::stoi(out) : -1;
}

const std::vector<std::string> Cameras = {"CameraCAM_A", "CameraCAM_B", "CameraCAM_C"};

/// The application's pipeline: the colour camera, the stereo pair and the IMU's accelerometer and
/// gyroscope.
struct UserPipeline {
    explicit UserPipeline(const std::shared_ptr<Device>& device) : pipeline(device) {
        auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto imu = pipeline.create<node::IMU>();
        imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW, IMUSensor::GYROSCOPE_RAW}, ImuRate);
        frames["CameraCAM_A"] = colour->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps)->createOutputQueue(256, false);
        frames["CameraCAM_B"] = left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(256, false);
        frames["CameraCAM_C"] = right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(256, false);
        imuQueue = imu->out.createOutputQueue(1024, false);
    }
    Pipeline pipeline;
    std::map<std::string, std::shared_ptr<MessageQueue>> frames;
    std::shared_ptr<MessageQueue> imuQueue;
};

/// A stream of the recording as the replay's passes number it: pass p of a message recorded with
/// number s carries s + p * span.
struct Numbering {
    std::int64_t first = 0;
    std::int64_t span = 1;
    std::int64_t passOf(std::int64_t seq) const {
        return (seq - first) / span;
    }
    std::int64_t recordedOf(std::int64_t seq) const {
        return seq - passOf(seq) * span;
    }
};

Numbering numbering(const std::vector<Recorded>& recorded) {
    const std::int64_t first = std::max<std::int64_t>(recorded.front().seq, 0);
    return {first, recorded.back().seq - first + 1};
}

class RecordReplayImu : public test::RecordingFixture<::testing::Test> {
   protected:
    RecordReplayImu() : RecordingFixture("zel_replay_imu_") {}
};

// A looped replay moves every stream of the recording on by the same time each pass: each IMU
// sample keeps, in every pass, the time to its nearest recorded frame that it had in the recording,
// although the IMU's recording starts and ends at other times than the cameras' (its pass is longer
// than theirs), and the numbers of every stream, and of each sensor's samples, only go forward.
TEST_F(RecordReplayImu, LoopedReplayKeepsImuSamplesToTheirFrames) {
    {
        UserPipeline user(std::make_shared<Device>(emulator->deviceInfo()));
        RecordConfig config;
        config.outputDir = recordings;
        user.pipeline.enableHolisticRecord(config);
        user.pipeline.start();
        // A few seconds of recording: the camera's rate is measured on its first ten frames.
        for(int seen = 0; seen < 25; ++seen) ASSERT_TRUE(test::nextMessage<ImgFrame>(*user.frames.at("CameraCAM_A"))) << "live frame " << seen;
        user.pipeline.stop();
    }
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const auto whole = dir / "whole";
    fs::create_directories(whole);
    ASSERT_EQ(std::system(("tar -xf '" + archives.front().string() + "' -C '" + whole.string() + "'").c_str()), 0);

    std::map<std::string, std::vector<Recorded>> frames;
    std::int64_t cameraSpan = 0;
    for(const auto& camera : Cameras) {
        frames[camera] = readRecorded(whole / (camera + ".mcap"));
        ASSERT_GE(frames[camera].size(), 3u) << camera;
        EXPECT_EQ(videoFrames(whole / (camera + ".mp4")), static_cast<int>(frames[camera].size())) << camera << ": a metadata record per video frame";
        cameraSpan = std::max(cameraSpan, numbering(frames[camera]).span);
    }
    const auto imu = readRecorded(whole / "IMU.mcap");
    ASSERT_GE(imu.size(), 10u);
    const auto imuNumbers = numbering(imu);
    const auto& colour = frames.at("CameraCAM_A");
    std::map<std::int64_t, std::int64_t> colourTimes;
    for(const auto& f : colour) colourTimes[f.seq] = f.ts;
    // Each sensor's span of sample numbers in the recording, and the recorded frame nearest to
    // each sample (by host time).
    std::array<std::int64_t, 2> sampleSpans{};
    for(std::size_t s = 0; s < 2; ++s) {
        std::vector<std::int64_t> numbers;
        for(const auto& m : imu) {
            for(const auto& packet : m.samples) {
                if(packet[s].ts != 0) numbers.push_back(packet[s].seq);
            }
        }
        ASSERT_FALSE(numbers.empty()) << "sensor " << s << " reports";
        const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
        sampleSpans[s] = *highest - *lowest + 1;
    }
    const auto nearestFrame = [&](std::int64_t ts) {
        return std::min_element(colour.begin(), colour.end(), [&](const Recorded& a, const Recorded& b) { return absolute(a.ts - ts) < absolute(b.ts - ts); })->seq;
    };
    std::printf("recorded: %zu colour frames over %.3f s; %zu IMU messages from %+.3f s to %+.3f s of the first frame\n", colour.size(),
                (colour.back().ts - colour.front().ts) / 1e9, imu.size(), (imu.front().ts - colour.front().ts) / 1e9, (imu.back().ts - colour.front().ts) / 1e9);

    // The replay, until every stream went past its third pass.
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    UserPipeline user(device);
    user.pipeline.enableHolisticReplay(archives.front().string());
    user.pipeline.start();
    std::map<std::string, std::vector<std::shared_ptr<ImgFrame>>> replayedFrames;
    std::vector<std::shared_ptr<IMUData>> replayedImu;
    const auto passOfLast = [&](const std::string& camera) {
        const auto& got = replayedFrames[camera];
        return got.empty() ? -1 : Numbering{numbering(frames.at(camera)).first, cameraSpan}.passOf(got.back()->getSequenceNum());
    };
    const auto pastPasses = [&] {
        for(const auto& [camera, queue] : user.frames) {
            if(passOfLast(camera) < Passes) return false;
        }
        return !replayedImu.empty() && imuNumbers.passOf(replayedImu.back()->getSequenceNum()) >= Passes;
    };
    const bool done = test::waitUntil(
        [&] {
            for(const auto& [camera, queue] : user.frames) {
                for(auto& f : queue->tryGetAll<ImgFrame>()) replayedFrames[camera].push_back(f);
            }
            for(auto& m : user.imuQueue->tryGetAll<IMUData>()) replayedImu.push_back(m);
            return pastPasses();
        },
        test::scaled(std::chrono::seconds(60)));
    user.pipeline.stop();
    ASSERT_TRUE(done) << "the replay went past " << Passes << " passes of every stream";

    // Each sample's time to the replayed frame of its recorded neighbour, against the recording's.
    std::map<std::string, std::map<std::int64_t, std::shared_ptr<ImgFrame>>> framesBySeq;
    for(const auto& [camera, got] : replayedFrames) {
        for(const auto& f : got) framesBySeq[camera][f->getSequenceNum()] = f;
    }
    std::map<std::int64_t, const Recorded*> imuBySeq;
    for(const auto& m : imu) imuBySeq[m.seq] = &m;
    std::printf("pass  samples  messages  sample drift (ms, largest)  message drift (ms, largest)\n");
    for(std::int64_t pass = 0; pass <= Passes - 1; ++pass) {
        int samples = 0, messages = 0, misnumbered = 0;
        std::int64_t sampleDrift = 0, messageDrift = 0;
        for(const auto& m : replayedImu) {
            if(imuNumbers.passOf(m->getSequenceNum()) != pass) continue;
            const auto recorded = imuBySeq.find(imuNumbers.recordedOf(m->getSequenceNum()));
            ASSERT_NE(recorded, imuBySeq.end()) << "IMU message " << m->getSequenceNum() << " is of the recording";
            const Recorded& r = *recorded->second;
            ASSERT_EQ(m->packets.size(), r.samples.size()) << "IMU message " << m->getSequenceNum();
            // The message's own time to its neighbour frame.
            const auto messageFrame = nearestFrame(r.ts);
            if(const auto f = framesBySeq["CameraCAM_A"].find(messageFrame + pass * cameraSpan); f != framesBySeq["CameraCAM_A"].end()) {
                const auto drift = (nanoseconds(m->getTimestamp()) - nanoseconds(f->second->getTimestamp())) - (r.ts - colourTimes.at(messageFrame));
                messageDrift = std::max(messageDrift, absolute(drift));
                ++messages;
            }
            for(std::size_t p = 0; p < m->packets.size(); ++p) {
                const std::array<const IMUReport*, 2> reports = {&m->packets[p].acceleroMeter, &m->packets[p].gyroscope};
                for(std::size_t s = 0; s < 2; ++s) {
                    const Sample& recordedSample = r.samples[p][s];
                    if(recordedSample.ts == 0) continue;
                    if(reports[s]->sequence != recordedSample.seq + pass * sampleSpans[s]) ++misnumbered;
                    const auto frame = nearestFrame(recordedSample.ts);
                    const auto f = framesBySeq["CameraCAM_A"].find(frame + pass * cameraSpan);
                    if(f == framesBySeq["CameraCAM_A"].end()) continue;
                    const auto drift = (nanoseconds(reports[s]->timestamp) - nanoseconds(f->second->getTimestamp())) - (recordedSample.ts - colourTimes.at(frame));
                    sampleDrift = std::max(sampleDrift, absolute(drift));
                    ++samples;
                }
            }
        }
        std::printf("%4lld  %7d  %8d  %26.3f  %27.3f\n", static_cast<long long>(pass), samples, messages, sampleDrift / 1e6, messageDrift / 1e6);
        SCOPED_TRACE("pass " + std::to_string(pass));
        EXPECT_GT(samples, 0);
        EXPECT_GT(messages, 0);
        EXPECT_EQ(misnumbered, 0) << "samples whose number is not their recorded one moved on by the sensor's span per pass";
        EXPECT_EQ(sampleDrift, 0) << "largest change, ns, of a sample's time to its recorded neighbour frame";
        EXPECT_EQ(messageDrift, 0) << "largest change, ns, of an IMU message's time to its recorded neighbour frame";
    }
    // Numbers only go forward, in every stream and for each sensor's samples; so do the samples' times.
    for(const auto& [camera, got] : replayedFrames) {
        for(std::size_t i = 1; i < got.size(); ++i) {
            ASSERT_LT(got[i - 1]->getSequenceNum(), got[i]->getSequenceNum()) << camera << " frame " << i;
        }
    }
    std::array<Sample, 2> previous{};
    std::array<bool, 2> any{};
    for(std::size_t i = 0; i < replayedImu.size(); ++i) {
        if(i > 0) {
            ASSERT_LT(replayedImu[i - 1]->getSequenceNum(), replayedImu[i]->getSequenceNum()) << "IMU message " << i;
        }
        for(const auto& packet : replayedImu[i]->packets) {
            const std::array<const IMUReport*, 2> reports = {&packet.acceleroMeter, &packet.gyroscope};
            for(std::size_t s = 0; s < 2; ++s) {
                const Sample sample{reports[s]->sequence, nanoseconds(reports[s]->timestamp)};
                if(sample.ts == 0) continue;
                if(any[s]) {
                    ASSERT_LT(previous[s].seq, sample.seq) << "sensor " << s << " sample numbers, IMU message " << i;
                    ASSERT_LT(previous[s].ts, sample.ts) << "sensor " << s << " sample times, IMU message " << i;
                }
                previous[s] = sample;
                any[s] = true;
            }
        }
    }

    // The stereo pair's frames of one capture stay together with the colour camera's, pass by pass.
    for(const auto& camera : {"CameraCAM_B", "CameraCAM_C"}) {
        SCOPED_TRACE(camera);
        const auto& recorded = frames.at(camera);
        int compared = 0;
        for(const auto& [seq, f] : framesBySeq[camera]) {
            const Numbering n{numbering(recorded).first, cameraSpan};
            const auto it = std::find_if(recorded.begin(), recorded.end(), [&](const Recorded& r) { return r.seq == n.recordedOf(seq); });
            ASSERT_NE(it, recorded.end()) << "frame " << seq << " is of the recording";
            const auto recordedColour = std::min_element(colour.begin(), colour.end(), [&](const Recorded& a, const Recorded& b) { return absolute(a.ts - it->ts) < absolute(b.ts - it->ts); });
            const auto c = framesBySeq["CameraCAM_A"].find(recordedColour->seq + n.passOf(seq) * cameraSpan);
            if(c == framesBySeq["CameraCAM_A"].end()) continue;
            EXPECT_EQ(nanoseconds(f->getTimestamp()) - nanoseconds(c->second->getTimestamp()), it->ts - recordedColour->ts) << "frame " << seq;
            ++compared;
        }
        EXPECT_GT(compared, 0);
    }
}

class RecordReplayImuRate : public test::RecordingFixture<::testing::TestWithParam<int>> {
   protected:
    RecordReplayImuRate() : RecordingFixture("zel_replay_imu_rate_") {}
};

// An IMU at a rate other than the default, alone in its pipeline, recorded and replayed: the
// recording (read by @mcap/core) holds the samples at the rate asked for, and the replay's first
// pass gives back every recorded sample with its number, its time and the values the live run saw.
TEST_P(RecordReplayImuRate, RecordedAtItsRateAndReplayedWithItsValues) {
    const int rate = GetParam();
    const auto makePipeline = [&](Pipeline& pipeline) {
        auto imu = pipeline.create<node::IMU>();
        imu->enableIMUSensor({IMUSensor::ACCELEROMETER_RAW, IMUSensor::GYROSCOPE_RAW}, rate);
        imu->setBatchReportThreshold(5);
        return imu->out.createOutputQueue(4096, true);
    };
    // The accelerometer's values by sample number, as the live run saw them.
    std::map<std::int64_t, std::array<float, 3>> live;
    {
        Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
        const auto queue = makePipeline(pipeline);
        RecordConfig config;
        config.outputDir = recordings;
        pipeline.enableHolisticRecord(config);
        pipeline.start();
        // A second and a half of samples.
        while(static_cast<int>(live.size()) < rate * 3 / 2) {
            const auto data = test::nextMessage<IMUData>(*queue);
            ASSERT_TRUE(data) << "live sample " << live.size();
            for(const auto& p : data->packets) live[p.acceleroMeter.sequence] = {p.acceleroMeter.x, p.acceleroMeter.y, p.acceleroMeter.z};
        }
        pipeline.stop();
    }
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const auto whole = dir / "whole";
    fs::create_directories(whole);
    ASSERT_EQ(test::runShell("tar -xf '" + archives.front().string() + "' -C '" + whole.string() + "'").second, 0);
    const auto recorded = readRecorded(whole / "IMU.mcap");
    std::vector<Sample> samples;
    for(const auto& m : recorded) {
        for(const auto& packet : m.samples) {
            if(packet[0].ts != 0) samples.push_back(packet[0]);
        }
    }
    ASSERT_GE(static_cast<int>(samples.size()), rate) << "a second of samples at least";
    // The rate over the recording: samples per second of their times, within 2 %.
    const double seconds = (samples.back().ts - samples.front().ts) / 1e9;
    const double recordedRate = (static_cast<double>(samples.size()) - 1.0) / seconds;
    EXPECT_NEAR(recordedRate, rate, rate * 0.02);
    for(std::size_t i = 1; i < samples.size(); ++i) ASSERT_EQ(samples[i].seq, samples[i - 1].seq + 1) << "no sample lost in the recording, sample " << i;

    Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
    const auto queue = makePipeline(pipeline);
    pipeline.enableHolisticReplay(archives.front().string());
    pipeline.start();
    std::size_t next = 0;
    int compared = 0;
    while(next < samples.size()) {
        const auto data = test::nextMessage<IMUData>(*queue);
        ASSERT_TRUE(data) << "replayed sample " << next << " of " << samples.size();
        for(const auto& p : data->packets) {
            if(nanoseconds(p.acceleroMeter.timestamp) == 0) continue;
            ASSERT_LT(next, samples.size());
            EXPECT_EQ(p.acceleroMeter.sequence, samples[next].seq) << "sample " << next;
            EXPECT_EQ(nanoseconds(p.acceleroMeter.timestamp), samples[next].ts) << "sample " << next;
            if(const auto values = live.find(p.acceleroMeter.sequence); values != live.end()) {
                EXPECT_EQ(values->second, (std::array<float, 3>{p.acceleroMeter.x, p.acceleroMeter.y, p.acceleroMeter.z})) << "sample " << next;
                ++compared;
            }
            ++next;
        }
    }
    EXPECT_GE(compared, rate) << "the live run saw most recorded samples";
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordReplayImuRate, ::testing::Values(50, 400), [](const auto& info) { return std::to_string(info.param) + "Hz"; });

}  // namespace
}  // namespace zel
