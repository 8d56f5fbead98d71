// Record, then replay, as a user's program does it through the public headers: the colour camera and
// StereoDepth on the emulated device are recorded, and recordings of the run's first N frames (one,
// two, four) are replayed on a newly opened device with StereoDepth on the replayed cameras. The
// recordings of N frames are cut from the run's recording with independent tools: ffmpeg copies the
// first N frames of each video, npm @mcap/core the first N records of each metadata file, tar packs
// them as the recorder does. Oracles: tar, @mcap/core for the recorded frames' numbers and capture
// times, and the emulator scene's geometry (a card 1 m and a wall 3 m away) for the replayed depth
// of each recorded frame.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "../depthnodes/FrameCamera.hpp"
#include "McapReader.hpp"
#include "RecordingFixture.hpp"
#include "scene/Scene.hpp"
#include "support/Median.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int Width = 640;
constexpr int Height = 400;
// A rate the emulated depth keeps up with on a loaded machine, so that every recorded frame has its
// depth frame.
constexpr float Fps = 4.0f;

std::int64_t nanoseconds(const json& timestamp) {
    return std::stoll(timestamp.value("sec", std::string("0"))) * 1000000000 + std::stoll(timestamp.value("nsec", std::string("0")));
}

/// A recorded frame as @mcap/core reads it (proto3 leaves a zero number out).
struct RecordedFrame {
    std::int64_t seq = 0;
    std::int64_t tsDevice = 0;
};

std::vector<RecordedFrame> readRecorded(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << " is refused by @mcap/core";
    std::vector<RecordedFrame> frames;
    if(status != 0) return frames;
    const auto parsed = json::parse(out);
    for(const auto& m : parsed.at("messages")) {
        const auto& d = m.at("decoded");
        frames.push_back({std::stoll(d.value("sequenceNum", std::string("0"))), nanoseconds(d.value("tsDevice", json::object()))});
    }
    return frames;
}

using test::median;

/// One plane of the scene in one depth frame: the valid pixels' depths and their errors against the
/// scene's depth at each pixel, as a share of it.
struct Plane {
    int considered = 0;
    std::vector<double> depthsMm;
    std::vector<double> relativeErrors;
    double shareWithin(double fraction) const {
        const auto near = std::count_if(relativeErrors.begin(), relativeErrors.end(), [&](double e) { return e <= fraction; });
        return relativeErrors.empty() ? 0.0 : static_cast<double>(near) / static_cast<double>(relativeErrors.size());
    }
};

/// The depth frame's pixels by the plane the scene puts there at scene time `t`, leaving out a band
/// around the card's outline and the columns on the left the right camera does not see.
std::pair<Plane, Plane> measure(ImgFrame& depth, const CalibrationHandler& calibration, double t) {
    const auto camera = test::cameraOf(calibration, depth);
    const cv::Mat mm = depth.getFrame();
    const int width = mm.cols, height = mm.rows;
    const int margin = std::max(4, width / 40);
    const auto onCard = [&](int u, int v) { return emulator::Scene::depthAt(camera, t, std::clamp(u, 0, width - 1), std::clamp(v, 0, height - 1)) < 2.0; };
    Plane card, wall;
    for(int v = margin; v < height - margin; v += 2) {
        for(int u = width / 5; u < width - margin; u += 2) {
            const bool onIt = onCard(u, v);
            if(onCard(u - 2 * margin, v) != onIt || onCard(u + 2 * margin, v) != onIt || onCard(u, v - margin) != onIt || onCard(u, v + margin) != onIt) continue;
            Plane& plane = onIt ? card : wall;
            ++plane.considered;
            const std::uint16_t value = mm.at<std::uint16_t>(v, u);
            if(value == 0) continue;
            const double truthMm = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            plane.depthsMm.push_back(value);
            plane.relativeErrors.push_back(std::abs(value - truthMm) / truthMm);
        }
    }
    return {card, wall};
}

/// The application's pipeline: the colour camera and StereoDepth with the cameras it makes itself.
struct UserPipeline {
    explicit UserPipeline(const std::shared_ptr<Device>& device) : pipeline(device) {
        auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        colourQueue = colour->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps)->createOutputQueue(4, false);
        auto stereo = pipeline.create<node::StereoDepth>()->build(true, node::StereoDepth::PresetMode::DEFAULT, {Width, Height}, Fps);
        depthQueue = stereo->depth.createOutputQueue(8, false);
    }
    Pipeline pipeline;
    std::shared_ptr<MessageQueue> colourQueue;
    std::shared_ptr<MessageQueue> depthQueue;
};

std::shared_ptr<ImgFrame> nextDepth(MessageQueue& queue) {
    bool timedOut = false;
    return queue.get<ImgFrame>(2 * test::patience(), timedOut);
}

const std::vector<std::string> Cameras = {"CameraCAM_A", "CameraCAM_B", "CameraCAM_C"};

/// How the run is recorded: the default, frames encoded to H.264 on the device at quality 80; H.264
/// without loss; or raw frames into lossless video. The lossy codec's errors of a grey level or two
/// lift the true match's cost off 0 on the card's flat squares, where the next candidates cost
/// little more: the replayed card keeps its depth only as a camera's confidence allows for noise.
struct Encoding {
    const char* name;
    bool encoded;
    bool lossless;
};

std::ostream& operator<<(std::ostream& out, const Encoding& encoding) {
    return out << encoding.name;
}

class RecordReplayDepth : public test::RecordingFixture<::testing::TestWithParam<Encoding>> {
   protected:
    RecordReplayDepth() : RecordingFixture("zel_replay_depth_") {}

    /// Records a run until the application saw `depthFrames` depth frames; the run's archive.
    fs::path record(int depthFrames);
    /// Records runs, each longer than the one before, until one's recording holds `frames` frames
    /// of every camera; that recording unpacked in `whole`, and each camera's frames as recorded.
    std::map<std::string, std::vector<RecordedFrame>> recordAtLeast(std::size_t frames, const fs::path& whole);
    /// The first `frames` frames of every camera of the recording unpacked in `whole` (`rightFrames`
    /// of the right camera), packed into an archive of their own as the recorder packs one.
    fs::path cut(const fs::path& whole, std::size_t frames, std::size_t rightFrames);
    /// Replays `archive` until every frame of `recorded` brought a depth frame after the first pass,
    /// checking each depth frame against the scene at its recorded frame's capture; each pass takes
    /// `span` numbers.
    void replayDepth(const fs::path& archive, const std::vector<RecordedFrame>& recorded, std::int64_t span);
};

fs::path RecordReplayDepth::record(int depthFrames) {
    UserPipeline user(std::make_shared<Device>(emulator->deviceInfo()));
    RecordConfig config;
    config.outputDir = recordings;
    config.videoEncoding.enabled = GetParam().encoded;
    config.videoEncoding.lossless = GetParam().lossless;
    user.pipeline.enableHolisticRecord(config);
    user.pipeline.start();
    for(int seen = 0; seen < depthFrames; ++seen) {
        if(!nextDepth(*user.depthQueue)) throw std::runtime_error("no live depth frame before the deadline");
    }
    user.pipeline.stop();
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
    if(archives.size() != 1) throw std::runtime_error("the recording folder holds " + std::to_string(archives.size()) + " files");
    return archives.front();
}

std::map<std::string, std::vector<RecordedFrame>> RecordReplayDepth::recordAtLeast(std::size_t frames, const fs::path& whole) {
    // The recording lags what the application sees live: it keeps only the captures every camera
    // delivered (a camera starved on a busy machine skips some, the stereo pair alone makes the
    // depth), and the frames on their way to the recorder when the run stops end with the device.
    // What was recorded is what counts.
    const auto deadline = std::chrono::steady_clock::now() + 4 * test::patience();
    for(int depthFrames = 6;; depthFrames *= 2) {
        std::error_code ignored;
        fs::remove_all(recordings, ignored);
        fs::remove_all(whole, ignored);
        fs::create_directories(recordings);
        fs::create_directories(whole);
        const auto archive = record(depthFrames);
        if(std::system(("tar -xf '" + archive.string() + "' -C '" + whole.string() + "'").c_str()) != 0) throw std::runtime_error("tar refuses " + archive.string());
        std::map<std::string, std::vector<RecordedFrame>> recorded;
        std::string counts;
        for(const auto& camera : Cameras) {
            recorded[camera] = readRecorded(whole / (camera + ".mcap"));
            counts += " " + camera + " " + std::to_string(recorded[camera].size());
        }
        const auto& left = recorded.at("CameraCAM_B");
        std::string numbers;
        for(const auto& frame : left) numbers += " " + std::to_string(frame.seq);
        std::printf("a run of %d depth frames recorded%s frames; the left camera's captures%s\n", depthFrames, counts.c_str(), numbers.c_str());
        if(std::all_of(recorded.begin(), recorded.end(), [&](const auto& r) { return r.second.size() >= frames; })) return recorded;
        if(std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no recording of " + std::to_string(frames) + " frames of every camera before the deadline:" + counts);
        }
    }
}

fs::path RecordReplayDepth::cut(const fs::path& whole, std::size_t frameCount, std::size_t rightFrames) {
    const auto name = "first" + std::to_string(frameCount) + "_" + std::to_string(rightFrames);
    const auto folder = dir / name;
    fs::create_directories(folder);
    const std::string video = GetParam().encoded ? ".mp4" : ".avi";
    for(const auto& camera : Cameras) {
        const std::size_t frames = camera == "CameraCAM_C" ? rightFrames : frameCount;
        const auto [copied, copyStatus] = test::runShell("ffmpeg -v error -i '" + (whole / (camera + video)).string() + "' -c copy -frames:v " + std::to_string(frames) +
                                              " '" + (folder / (camera + video)).string() + "' 2>&1");
        EXPECT_EQ(copyStatus, 0) << copied;
        const auto [headed, headStatus] = test::runShell(
            test::mcapCommand("head", {(whole / (camera + ".mcap")).string(), (folder / (camera + ".mcap")).string(), std::to_string(frames)}) + " 2>&1");
        EXPECT_EQ(headStatus, 0) << headed;
    }
    const auto archive = dir / (name + ".tar");
    std::string names = "record_config.json camera_info.json";
    for(const auto& camera : Cameras) names += " " + camera + ".mcap " + camera + video;
    fs::copy_file(whole / "record_config.json", folder / "record_config.json");
    fs::copy_file(whole / "camera_info.json", folder / "camera_info.json");
    EXPECT_EQ(std::system(("tar -cf '" + archive.string() + "' -C '" + folder.string() + "' " + names).c_str()), 0);
    return archive;
}

void RecordReplayDepth::replayDepth(const fs::path& archive, const std::vector<RecordedFrame>& recorded, std::int64_t span) {
    // A looped replay goes on after its last frame with the next numbers: frame i of pass p carries
    // its recorded number plus p times the recording's span of numbers.
    const std::int64_t first = recorded.front().seq;
    // Per recorded frame, the depth frames of it from the second pass on.
    std::map<std::int64_t, int> depthFrames;
    for(const auto& frame : recorded) depthFrames[frame.seq] = 0;
    // The lossy codec predicts each frame from the frame recorded before it. Where the recording
    // skipped captures (cameras starved on a busy machine deliver no frame of some), the card moved
    // further between the two than between two captures in a row and the frame is coded coarser:
    // what it replays keeps the card's depth, but how much of the card stays valid is the codec's at
    // that motion (the replay gives the same frame the same depth pass after pass).
    const bool lossy = GetParam().encoded && !GetParam().lossless;
    std::set<std::int64_t> afterSkipped;
    for(std::size_t i = 1; i < recorded.size(); ++i) {
        if(lossy && recorded[i].seq != recorded[i - 1].seq + 1) afterSkipped.insert(recorded[i].seq);
    }
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    UserPipeline user(device);
    user.pipeline.enableHolisticReplay(archive.string());
    user.pipeline.start();
    const auto calibration = device->readCalibration();
    std::int64_t previous = -1;
    int replayed = 0;
    const auto allSeen = [&] { return std::all_of(depthFrames.begin(), depthFrames.end(), [](const auto& f) { return f.second > 0; }); };
    // Per depth frame: the valid share of each plane and the share of its valid pixels within 2 %.
    std::vector<double> cardValid, cardWithin, wallValid, wallWithin;
    // At least three depth frames, and passes until every recorded frame brought one in a pass after
    // the first: the cameras' passes must stay together.
    while(replayed < 3 || !allSeen()) {
        const auto depth = nextDepth(*user.depthQueue);
        ASSERT_TRUE(depth) << "replayed depth frame " << replayed << " did not come";
        ++replayed;
        ASSERT_GT(depth->getSequenceNum(), previous) << "numbers never go back";
        previous = depth->getSequenceNum();
        const auto seq = first + (depth->getSequenceNum() - first) % span;
        SCOPED_TRACE("depth " + std::to_string(depth->getSequenceNum()) + " of recorded frame " + std::to_string(seq));
        ASSERT_EQ(depthFrames.count(seq), 1u) << "the depth of a frame that is not in the recording";
        if(depth->getSequenceNum() - first >= span) ++depthFrames[seq];
        const auto [card, wall] = measure(*depth, calibration, emulator::Scene::frameTime(seq, Fps));
        ASSERT_GT(card.considered, 300) << "the card is in view";
        ASSERT_GT(wall.considered, 3000) << "the wall is in view";
        cardValid.push_back(static_cast<double>(card.depthsMm.size()) / card.considered);
        cardWithin.push_back(card.shareWithin(0.02));
        wallValid.push_back(static_cast<double>(wall.depthsMm.size()) / wall.considered);
        wallWithin.push_back(wall.shareWithin(0.02));
        EXPECT_GT(static_cast<double>(wall.depthsMm.size()), 0.8 * wall.considered) << "valid share of the wall";
        EXPECT_NEAR(median(wall.depthsMm), 3000.0, 150.0) << "median depth of the wall, mm";
        EXPECT_GE(wall.shareWithin(0.02), 0.8) << "share of the wall's valid pixels within 2 %";
        const double cardBound = afterSkipped.count(seq) == 0 ? 0.8 : 0.5;
        EXPECT_GT(static_cast<double>(card.depthsMm.size()), cardBound * card.considered) << "valid share of the card";
        EXPECT_NEAR(median(card.depthsMm), 1000.0, 20.0) << "median depth of the card, mm";
        EXPECT_GE(card.shareWithin(0.02), 0.8) << "share of the card's valid pixels within 2 %";
        if(replayed > 20 * static_cast<int>(recorded.size())) break;
    }
    user.pipeline.stop();
    std::printf("%s, %s: %d depth frames; card valid %.2f (lowest %.2f), within 2 %% %.2f; wall valid %.2f, within 2 %% %.2f (medians per frame)\n", GetParam().name,
                archive.stem().c_str(), replayed, median(cardValid), *std::min_element(cardValid.begin(), cardValid.end()), median(cardWithin), median(wallValid),
                median(wallWithin));
    for(const auto& [seq, count] : depthFrames) EXPECT_GT(count, 0) << "recorded frame " << seq << " brought no depth frame after the first pass";
}

// A run stopped after a few depth frames is recorded with its cameras together; recordings of its
// first frame, first two and first four each replay depth on every recorded frame, at the scene's
// distances of that frame's capture, again and again as the replay loops. A run's stop may leave
// one camera a frame short of the others: the cameras' frames of one capture still stay together
// from one pass to the next.
TEST_P(RecordReplayDepth, RecordingsOfAFewFramesReplayTheirDepth) {
    const auto whole = dir / "whole";
    const auto recorded = recordAtLeast(4, whole);
    const auto& left = recorded.at("CameraCAM_B");
    for(const auto& [camera, frames] : recorded) {
        SCOPED_TRACE(camera);
        for(std::size_t i = 0; i < 4; ++i) ASSERT_EQ(frames[i].tsDevice, left[i].tsDevice) << "record " << i << " is of one capture";
    }

    struct Cut {
        const char* name;
        std::size_t frames;
        std::size_t rightFrames;
    };
    const std::vector<Cut> cuts = {
        {"the first frame", 1, 1},
        {"the first two frames", 2, 2},
        {"the first four frames", 4, 4},
        {"the first four frames, the right camera's fourth missing", 4, 3},
    };
    for(const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const auto part = cut(whole, c.frames, c.rightFrames);
        const auto extracted = dir / ("check_" + part.stem().string());
        fs::create_directories(extracted);
        ASSERT_EQ(std::system(("tar -xf '" + part.string() + "' -C '" + extracted.string() + "'").c_str()), 0);
        const auto kept = readRecorded(extracted / "CameraCAM_B.mcap");
        ASSERT_EQ(kept.size(), c.frames);
        ASSERT_EQ(readRecorded(extracted / "CameraCAM_C.mcap").size(), c.rightFrames);
        // Depth comes of the captures both cameras of the pair recorded, pass after pass; a pass
        // takes the numbers of the camera that recorded the most.
        const std::vector<RecordedFrame> paired(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(std::min(c.frames, c.rightFrames)));
        replayDepth(part, paired, kept.back().seq - kept.front().seq + 1);
        if(HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, RecordReplayDepth, ::testing::Values(Encoding{"H264", true, false}, Encoding{"H264Lossless", true, true}, Encoding{"Raw", false, false}),
                         [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

/// The application's pipeline of the older camera nodes: two MonoCamera nodes, the stereo pair,
/// linked by hand into StereoDepth.
struct MonoPairPipeline {
    explicit MonoPairPipeline(const std::shared_ptr<Device>& device) : pipeline(device) {
        auto stereo = pipeline.create<node::StereoDepth>();
        stereo->setDefaultProfilePreset(node::StereoDepth::PresetMode::DEFAULT);
        for(const auto& [socket, input] : {std::make_pair(CameraBoardSocket::CAM_B, &stereo->left), std::make_pair(CameraBoardSocket::CAM_C, &stereo->right)}) {
            auto mono = pipeline.create<node::MonoCamera>();
            mono->setBoardSocket(socket);
            mono->setResolution(MonoCameraProperties::SensorResolution::RES_640X400);
            mono->setFps(Fps);
            mono->out.link(*input);
        }
        depthQueue = stereo->depth.createOutputQueue(8, false);
    }
    Pipeline pipeline;
    std::shared_ptr<MessageQueue> depthQueue;
};

class RecordReplayMonoPairDepth : public test::RecordingFixture<::testing::Test> {
   protected:
    RecordReplayMonoPairDepth() : RecordingFixture("zel_replay_monodepth_") {}
};

// A MonoCamera pair linked into StereoDepth, recorded and replayed: the replayed pair gives depth at
// the scene's distances of each recorded frame's capture (a card 1 m and a wall 3 m away), as the
// live pair did.
TEST_F(RecordReplayMonoPairDepth, ReplayedPairGivesTheDepthOfTheLiveRun) {
    const auto check = [&](ImgFrame& depth, const CalibrationHandler& calibration) {
        const auto [card, wall] = measure(depth, calibration, emulator::Scene::frameTime(depth.getSequenceNum(), Fps));
        ASSERT_GT(card.considered, 300) << "the card is in view";
        ASSERT_GT(wall.considered, 3000) << "the wall is in view";
        EXPECT_GT(static_cast<double>(wall.depthsMm.size()), 0.8 * wall.considered) << "valid share of the wall";
        EXPECT_NEAR(median(wall.depthsMm), 3000.0, 150.0) << "median depth of the wall, mm";
        EXPECT_GT(static_cast<double>(card.depthsMm.size()), 0.8 * card.considered) << "valid share of the card";
        EXPECT_NEAR(median(card.depthsMm), 1000.0, 20.0) << "median depth of the card, mm";
        EXPECT_GE(card.shareWithin(0.02), 0.8) << "share of the card's valid pixels within 2 %";
    };
    std::set<std::int64_t> liveNumbers;
    {
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        MonoPairPipeline user(device);
        RecordConfig config;
        config.outputDir = recordings;
        // Without loss: the lossy codec's grey level or two leaves the card's flat squares at the
        // edge of the matcher's confidence (the encodings' own test above), and this one is about
        // the mono pair.
        config.videoEncoding.lossless = true;
        user.pipeline.enableHolisticRecord(config);
        user.pipeline.start();
        const auto calibration = device->readCalibration();
        while(liveNumbers.size() < 6) {
            const auto depth = nextDepth(*user.depthQueue);
            ASSERT_TRUE(depth) << "live depth frame " << liveNumbers.size();
            SCOPED_TRACE("live depth " + std::to_string(depth->getSequenceNum()));
            check(*depth, calibration);
            liveNumbers.insert(depth->getSequenceNum());
        }
        user.pipeline.stop();
    }
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const auto [listing, status] = test::runShell("tar -tf '" + archives.front().string() + "'");
    ASSERT_EQ(status, 0);
    for(const auto* file : {"CameraCAM_B.mcap", "CameraCAM_B.mp4", "CameraCAM_C.mcap", "CameraCAM_C.mp4"}) EXPECT_NE(listing.find(file), std::string::npos) << listing;

    auto device = std::make_shared<Device>(emulator->deviceInfo());
    MonoPairPipeline user(device);
    user.pipeline.enableHolisticReplay(archives.front().string());
    user.pipeline.start();
    ASSERT_TRUE(user.pipeline.isHolisticReplayEnabled());
    const auto calibration = device->readCalibration();
    int ofLive = 0;
    for(int n = 0; n < 6; ++n) {
        const auto depth = nextDepth(*user.depthQueue);
        ASSERT_TRUE(depth) << "replayed depth frame " << n;
        SCOPED_TRACE("replayed depth " + std::to_string(depth->getSequenceNum()));
        check(*depth, calibration);
        ofLive += static_cast<int>(liveNumbers.count(depth->getSequenceNum()));
    }
    user.pipeline.stop();
    EXPECT_GT(ofLive, 0) << "replayed depth of frames the live run gave depth for";
}

}  // namespace
}  // namespace zel
