// Record, then replay, off the default path, as an application does it on the emulated device
// through the public headers: every record setting a user can choose, replayed; a replay into
// pipelines whose cameras differ from the recording's; an archive moved to another folder; a folder
// replayed twice. Oracles: tar (the archive's entries), npm @mcap/core with protobufjs (the recorded
// frames' numbers, decoded from each file's own schema, and its chunks' compression), ffprobe (the
// video's codec, profile and frame count).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "McapReader.hpp"
#include "RecordingFixture.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Profile = VideoEncoderProperties::Profile;

// A low rate keeps the emulated cameras and encoders at their pace on a loaded machine.
constexpr float Fps = 10.0f;
// Frames the application sees while it records. Frames still on their way from the device's encoder
// at the stop are not recorded: on a loaded machine that is well over a second of them, so the
// recording runs long enough to keep more than the replays compare.
constexpr int RecordedFrames = 40;
// The frames of each replay compared with the recording.
constexpr std::size_t ReplayedFrames = 8;

/// What a pipeline of these tests shows of one camera: its output queue (blocking: every frame).
struct Output {
    CameraBoardSocket socket;
    std::shared_ptr<MessageQueue> queue;
};

/// The cameras the tests record and replay: colour on CAM_A, a mono camera on CAM_B.
std::vector<Output> cameras(Pipeline& pipeline, const std::vector<CameraBoardSocket>& sockets, std::pair<std::uint32_t, std::uint32_t> colourSize = {320, 180}) {
    std::vector<Output> outputs;
    for(const auto socket : sockets) {
        auto camera = pipeline.create<node::Camera>()->build(socket);
        const bool colour = socket == CameraBoardSocket::CAM_A;
        const auto size = colour ? colourSize : std::make_pair(160u, 100u);
        auto* output = camera->requestOutput(size, colour ? ImgFrame::Type::NV12 : ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
        outputs.push_back({socket, output->createOutputQueue(30, true)});
    }
    return outputs;
}

std::string streamName(CameraBoardSocket socket) {
    return "Camera" + toString(socket);
}

/// The set-up of the walks: an emulator of small cameras, a recordings folder; recording, unpacking
/// and replaying as an application does. `Base` is the gtest fixture type.
template <typename Base>
class Walk : public test::RecordingFixture<Base> {
   protected:
    explicit Walk(const std::string& name) : test::RecordingFixture<Base>(name) {}

    /// Records the cameras on `sockets` with `config` (its output folder set here) until CAM_A gave
    /// RecordedFrames frames; returns the archive the stop packed.
    fs::path record(RecordConfig config, const std::vector<CameraBoardSocket>& sockets = {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B}) {
        config.outputDir = this->recordings;
        auto device = std::make_shared<Device>(this->emulator->deviceInfo());
        Pipeline pipeline(device);
        auto outputs = cameras(pipeline, sockets);
        pipeline.enableHolisticRecord(config);
        pipeline.start();
        for(int i = 0; i < RecordedFrames; ++i) {
            if(!test::nextMessage<ImgFrame>(*outputs.front().queue, test::patience())) {
                ADD_FAILURE() << "frame " << i << " of the recording did not come";
                break;
            }
            // The other cameras' queues are kept from filling up.
            for(std::size_t o = 1; o < outputs.size(); ++o) outputs[o].queue->tryGetAll();
        }
        pipeline.stop();
        std::vector<fs::path> archives;
        for(const auto& entry : fs::directory_iterator(this->recordings)) archives.push_back(entry.path());
        EXPECT_EQ(archives.size(), 1u) << "the stop packs one archive and leaves nothing else";
        return archives.empty() ? fs::path() : archives.front();
    }

    /// The archive's files, extracted by tar into a folder of their own.
    fs::path unpack(const fs::path& archive, const std::string& name) {
        const auto folder = this->dir / name;
        fs::create_directories(folder);
        EXPECT_EQ(std::system(("tar -xf '" + archive.string() + "' -C '" + folder.string() + "'").c_str()), 0);
        return folder;
    }

    /// The recorded frames' numbers of a stream's metadata file, and the file as @mcap/core reads it.
    static std::vector<std::int64_t> recordedNumbers(const fs::path& metadata, json* read = nullptr) {
        const auto [out, status] = test::runMcapReader("read", {metadata.string()});
        EXPECT_EQ(status, 0) << metadata << ": " << out;
        if(status != 0) return {};
        const auto parsed = json::parse(out);
        if(read != nullptr) *read = parsed;
        std::vector<std::int64_t> numbers;
        for(const auto& m : parsed.at("messages")) numbers.push_back(std::stoll(m.at("decoded").value("sequenceNum", std::string("0"))));
        return numbers;
    }

    /// Replays `path` into a new pipeline of the cameras on `sockets`: whether the replay was taken,
    /// and the numbers of the first frames of each camera (live frames when it was not).
    struct Replayed {
        bool enabled = false;
        std::map<CameraBoardSocket, std::vector<std::int64_t>> numbers;
        std::map<CameraBoardSocket, std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    Replayed replay(const fs::path& path, const std::vector<CameraBoardSocket>& sockets, std::pair<std::uint32_t, std::uint32_t> colourSize = {320, 180}) {
        Replayed replayed;
        auto device = std::make_shared<Device>(this->emulator->deviceInfo());
        Pipeline pipeline(device);
        auto outputs = cameras(pipeline, sockets, colourSize);
        pipeline.enableHolisticReplay(path.string());
        pipeline.start();
        replayed.enabled = pipeline.isHolisticReplayEnabled();
        for(auto& output : outputs) {
            for(std::size_t i = 0; i < ReplayedFrames; ++i) {
                const auto frame = test::nextMessage<ImgFrame>(*output.queue, test::patience());
                if(!frame) break;
                replayed.numbers[output.socket].push_back(frame->getSequenceNum());
                replayed.sizes[output.socket] = {frame->getWidth(), frame->getHeight()};
            }
        }
        pipeline.stop();
        return replayed;
    }

    /// Every camera replayed its recorded frames from the first, in order.
    void expectReplayOf(const Replayed& replayed, const fs::path& unpacked, const std::vector<CameraBoardSocket>& sockets) {
        EXPECT_TRUE(replayed.enabled) << "the pipeline replays";
        for(const auto socket : sockets) {
            SCOPED_TRACE(streamName(socket));
            const auto recorded = recordedNumbers(unpacked / (streamName(socket) + ".mcap"));
            ASSERT_GE(recorded.size(), ReplayedFrames);
            const auto got = replayed.numbers.find(socket);
            ASSERT_NE(got, replayed.numbers.end());
            ASSERT_EQ(got->second.size(), ReplayedFrames) << "every replayed frame comes";
            EXPECT_TRUE(std::equal(got->second.begin(), got->second.end(), recorded.begin())) << "the recorded frames, from the first";
        }
    }
};

class RecordReplayWalk : public Walk<::testing::TestWithParam<int>> {
   protected:
    RecordReplayWalk() : Walk("zel_walk_") {}
};

// Every record setting a user can set, recorded and replayed: the video file has the codec and the
// H.264 profile asked for (ffprobe), one frame per metadata record; every MCAP file is LZ4-chunked
// at every level (@mcap/core); the archive's record_config.json says what was recorded; the replay
// gives each camera's recorded frames from the first.
struct Setting {
    const char* name;
    RecordConfig config;
    const char* codec;    // ffprobe's codec_name
    const char* profile;  // ffprobe's profile, empty when not checked
};

RecordConfig with(std::function<void(RecordConfig&)> change) {
    RecordConfig config;
    change(config);
    return config;
}

const std::vector<Setting> Settings = {
    {"H.264 baseline", with([](RecordConfig& c) { c.videoEncoding.profile = Profile::H264_BASELINE; }), "h264", "Constrained Baseline"},
    {"H.264 high", with([](RecordConfig& c) { c.videoEncoding.profile = Profile::H264_HIGH; }), "h264", "High"},
    {"H.264 main at a set bitrate", with([](RecordConfig& c) { c.videoEncoding.bitrate = 400000; }), "h264", "Main"},
    {"H.264 main, lossless at quality 100", with([](RecordConfig& c) {
         c.videoEncoding.lossless = true;
         c.videoEncoding.quality = 100;
     }), "h264", ""},
    {"MJPEG", with([](RecordConfig& c) { c.videoEncoding.profile = Profile::MJPEG; }), "mjpeg", ""},
    {"MJPEG at quality 20", with([](RecordConfig& c) {
         c.videoEncoding.profile = Profile::MJPEG;
         c.videoEncoding.quality = 20;
     }), "mjpeg", ""},
    {"raw frames, fastest compression", with([](RecordConfig& c) {
         c.videoEncoding.enabled = false;
         c.compressionLevel = RecordConfig::CompressionLevel::FASTEST;
     }), "ffv1", ""},
    {"fast compression", with([](RecordConfig& c) { c.compressionLevel = RecordConfig::CompressionLevel::FAST; }), "h264", "Main"},
    {"slow compression", with([](RecordConfig& c) { c.compressionLevel = RecordConfig::CompressionLevel::SLOW; }), "h264", "Main"},
    {"slowest compression, unsynchronised cameras", with([](RecordConfig& c) {
         c.compressionLevel = RecordConfig::CompressionLevel::SLOWEST;
         c.syncCameraOutputs = false;
     }), "h264", "Main"},
    {"unspecified compression", with([](RecordConfig& c) { c.compressionLevel = RecordConfig::CompressionLevel::UNSPECIFIED; }), "h264", "Main"},
};

TEST_P(RecordReplayWalk, EveryRecordSettingReplays) {
    const auto& setting = Settings.at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(setting.name);
    const std::vector<CameraBoardSocket> sockets = {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B};
    const auto archive = record(setting.config, sockets);
    ASSERT_FALSE(archive.empty());
    const auto unpacked = unpack(archive, "unpacked");

    const auto written = json::parse(test::fileText((unpacked / "record_config.json").string()));
    EXPECT_EQ(written.at("videoEncoding").at("enabled"), setting.config.videoEncoding.enabled);
    EXPECT_EQ(written.at("compressionLevel"), static_cast<int>(setting.config.compressionLevel));
    EXPECT_EQ(written.at("syncCameraOutputs"), setting.config.syncCameraOutputs);
    const std::string extension = setting.config.videoEncoding.enabled ? ".mp4" : ".avi";
    for(const auto socket : sockets) {
        SCOPED_TRACE(streamName(socket));
        json read;
        const auto numbers = recordedNumbers(unpacked / (streamName(socket) + ".mcap"), &read);
        ASSERT_FALSE(numbers.empty());
        EXPECT_TRUE(read.at("stream").at("done").get<bool>());
        for(const auto& chunk : read.at("chunks")) EXPECT_EQ(chunk.at("compression"), "lz4") << "every level compresses";
        const auto video = unpacked / (streamName(socket) + extension);
        const auto [probe, status] = test::runShell("ffprobe -v error -count_frames -show_streams -of json '" + video.string() + "'");
        ASSERT_EQ(status, 0) << video;
        const auto stream = json::parse(probe).at("streams").at(0);
        EXPECT_EQ(stream.at("codec_name"), setting.codec);
        if(std::string(setting.profile).size() > 0) {
            EXPECT_EQ(stream.at("profile"), setting.profile);
        }
        EXPECT_EQ(std::stoull(stream.at("nb_read_frames").get<std::string>()), numbers.size()) << "one frame per metadata record";
    }

    expectReplayOf(replay(archive, sockets), unpacked, sockets);
}

INSTANTIATE_TEST_SUITE_P(Settings, RecordReplayWalk, ::testing::Range(0, static_cast<int>(Settings.size())), [](const ::testing::TestParamInfo<int>& info) {
    std::string name = Settings.at(static_cast<std::size_t>(info.param)).name;
    std::string out;
    for(const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
});

class ReplayWalk : public Walk<::testing::Test> {
   protected:
    ReplayWalk() : Walk("zel_replaywalk_") {}
};

// A recording of CAM_A and CAM_B replayed into pipelines built otherwise. The replay is taken when
// every camera of the pipeline was recorded, whatever size its output asks for (the frames come at
// that size) and however many other streams the recording holds; a camera the recording does not
// hold (another socket, one camera more) refuses the replay, and the pipeline runs on the live
// cameras.
TEST_F(ReplayWalk, IntoPipelinesWhoseCamerasDiffer) {
    const auto archive = record(RecordConfig());
    ASSERT_FALSE(archive.empty());
    const auto unpacked = unpack(archive, "unpacked");
    using S = CameraBoardSocket;
    struct Case {
        const char* why;
        std::vector<S> sockets;
        std::pair<std::uint32_t, std::uint32_t> colourSize;
        bool replays;
    };
    const std::vector<Case> cases = {
        {"the recorded cameras", {S::CAM_A, S::CAM_B}, {320, 180}, true},
        {"CAM_A alone: the recording's other stream is left out", {S::CAM_A}, {320, 180}, true},
        {"CAM_B alone", {S::CAM_B}, {320, 180}, true},
        {"CAM_A at another size", {S::CAM_A, S::CAM_B}, {160, 90}, true},
        {"another socket", {S::CAM_C}, {320, 180}, false},
        {"one camera more than recorded", {S::CAM_A, S::CAM_B, S::CAM_C}, {320, 180}, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto replayed = replay(archive, c.sockets, c.colourSize);
        if(c.replays) {
            expectReplayOf(replayed, unpacked, c.sockets);
        } else {
            EXPECT_FALSE(replayed.enabled);
            for(const auto socket : c.sockets) EXPECT_EQ(replayed.numbers.at(socket).size(), ReplayedFrames) << "the live camera " << toString(socket) << " runs";
        }
        if(c.replays && std::find(c.sockets.begin(), c.sockets.end(), S::CAM_A) != c.sockets.end()) {
            EXPECT_EQ(replayed.sizes.at(S::CAM_A), c.colourSize) << "replayed at the output's size";
        }
    }
}

// An archive moved to another folder replays as it did where it was made, and leaves nothing in the
// temporary folder; a recording folder (the archive unpacked by tar) replays twice in a row, each
// time from its first frame, and keeps its files as they were.
TEST_F(ReplayWalk, AMovedArchiveAndAFolderReplayedTwice) {
    const auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::vector<CameraBoardSocket> sockets = {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B};
    const auto archive = record(RecordConfig());
    ASSERT_FALSE(archive.empty());
    const auto unpacked = unpack(archive, "unpacked");
    const auto elsewhere = dir / "elsewhere" / "deeper";
    fs::create_directories(elsewhere);
    const auto moved = elsewhere / "moved recording.tar";
    fs::rename(archive, moved);

    expectReplayOf(replay(moved, sockets), unpacked, sockets);
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_TRUE(fs::is_empty(tmp)) << "the extracted files and their folder are removed with the pipeline";

    const auto folder = unpack(moved, "folder");
    std::map<fs::path, std::string> before;
    for(const auto& entry : fs::directory_iterator(folder)) before[entry.path()] = test::fileText(entry.path().string());
    for(int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        expectReplayOf(replay(folder, sockets), unpacked, sockets);
        std::size_t files = 0;
        for(const auto& entry : fs::directory_iterator(folder)) {
            ++files;
            EXPECT_TRUE(before.count(entry.path()) == 1 && test::fileText(entry.path().string()) == before[entry.path()]) << entry.path() << " unchanged";
        }
        EXPECT_EQ(files, before.size());
    }
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zel
