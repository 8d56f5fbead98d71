// A recording and its replay as a user makes them on the emulated device: an application (a process
// of its own, public headers only) records the colour camera, the stereo pair and the IMU through
// ZELVIO_RECORD, then runs again on ZELVIO_REPLAY of the archive it left. Oracles: tar, npm
// @mcap/core (every MCAP file with its CRCs), ffprobe and ffmpeg (every video file; ffmpeg's decode
// of each recorded frame against the replayed picture of its number), OpenCV's PSNR (the replayed
// pictures against the live ones the application saved while it recorded).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "McapReader.hpp"
#include "RecordingFixture.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Runs the application with `variable` added to this process's environment; its output goes to
/// `log`. The exit status, or -1 when it did not exit.
int runApp(const std::string& variable, const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<std::string> environment{variable};
    for(char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<std::string> argv{ZELVIO_RECORD_REPLAY_APP};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> envp;
    for(auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for(auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if(pid == 0) {
        if(std::freopen(log.c_str(), "w", stdout) == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if(pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::int64_t nanoseconds(const json& timestamp) {
    return std::stoll(timestamp.value("sec", std::string("0"))) * 1000000000 + std::stoll(timestamp.value("nsec", std::string("0")));
}

/// What a recorded or replayed message is known by.
struct Stamp {
    std::int64_t seq = 0;
    std::int64_t ts = 0;
    std::int64_t tsDevice = 0;
    bool operator==(const Stamp& o) const {
        return seq == o.seq && ts == o.ts && tsDevice == o.tsDevice;
    }
};

std::ostream& operator<<(std::ostream& out, const Stamp& s) {
    return out << "{seq " << s.seq << ", ts " << s.ts << ", tsDevice " << s.tsDevice << "}";
}

/// The application's log: its messages by stream, in the order it received them.
struct AppLog {
    json first;
    std::map<std::string, std::vector<json>> streams;
};

AppLog readLog(const fs::path& file) {
    AppLog log;
    std::ifstream in(file);
    for(std::string line; std::getline(in, line);) {
        const auto entry = json::parse(line);
        if(entry.contains("stream")) {
            log.streams[entry.at("stream")].push_back(entry);
        } else if(log.first.is_null()) {
            log.first = entry;
        }
    }
    return log;
}

Stamp stampOf(const json& entry) {
    return {entry.at("seq").get<std::int64_t>(), entry.at("ts").get<std::int64_t>(), entry.at("tsDevice").get<std::int64_t>()};
}

/// One recorded stream as the oracles read it.
struct Recorded {
    std::vector<Stamp> stamps;
    std::vector<json> messages;  // decoded by protobufjs from the file's own schema
};

Recorded readMcap(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("read", {file.string()});
    EXPECT_EQ(status, 0) << file << " is refused by @mcap/core (CRCs checked)";
    Recorded recorded;
    if(status != 0) return recorded;
    const auto result = json::parse(out);
    EXPECT_TRUE(result.at("stream").at("done").get<bool>()) << file;
    EXPECT_EQ(result.at("stream").at("messages"), result.at("messages").size()) << file << ": the indexed and the streamed read agree";
    for(const auto& m : result.at("messages")) {
        const auto& d = m.at("decoded");
        recorded.messages.push_back(d);
        recorded.stamps.push_back({std::stoll(d.value("sequenceNum", std::string("0"))), nanoseconds(d.value("ts", json::object())),
                                   nanoseconds(d.value("tsDevice", json::object()))});
    }
    return recorded;
}

const std::map<std::string, std::string> CameraStreams = {{"colour", "CameraCAM_A"}, {"left", "CameraCAM_B"}, {"right", "CameraCAM_C"}};
const std::map<std::string, std::pair<int, int>> OutputSizes = {{"colour", {320, 180}}, {"left", {160, 100}}, {"right", {160, 100}}};

/// The frames the device's camera outputs dropped at their frame pools while a pipeline ran on it,
/// from the emulator's status, asked every 100 ms until stopped. A record path that falls behind
/// (on a loaded machine) keeps every frame of its output's pool held, and the camera then skips
/// that output's frame, as a real camera does: the frame never leaves the device.
class PoolDrops {
   public:
    explicit PoolDrops(test::EmulatorControl& control)
        : thread_([this, &control] {
              while(!stop_) {
                  try {
                      const auto pools = control.status().value("nodes", json::object()).value("framePools", json::object());
                      const std::lock_guard<std::mutex> lock(mutex_);
                      for(const auto& [node, ports] : pools.items()) {
                          for(const auto& [port, pool] : ports.items()) {
                              auto& most = dropped_[node + "/" + port];
                              most = std::max(most, pool.value("dropped", std::uint64_t{0}));
                          }
                      }
                  } catch(const std::exception&) {
                      // Between pipelines the device has no status of its pools.
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~PoolDrops() {
        stop();
    }
    void stop() {
        stop_ = true;
        if(thread_.joinable()) thread_.join();
    }
    /// Frames dropped over every pool of the device.
    std::uint64_t total() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t sum = 0;
        for(const auto& [key, n] : dropped_) sum += n;
        return sum;
    }

   private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> dropped_;
    std::thread thread_;
};

class RecordReplayJourney : public test::RecordingFixture<::testing::Test> {
   protected:
    RecordReplayJourney() : RecordingFixture("zel_journey_") {}

    /// How the recording is made: camera outputs synchronised or not, frames encoded on the device
    /// into MP4 or recorded raw into lossless AVI.
    struct Settings {
        bool synchronised;
        bool encoded;
        /// The device generations the recording is made on and replayed on ("QEL2", the emulator's
        /// own board, or "QEL4"): a recording is a set of files another device may replay.
        std::string recordedOn = "QEL2";
        std::string replayedOn = "QEL2";
    };
    void journey(const std::string& recordTarget, Settings settings);

    /// The emulator again, as a device of `platform` with the same small cameras.
    void startDevice(const std::string& platform) {
        test::EmulatorOptions options;
        options.description = test::smallCameras();
        options.description["platform"] = platform;
        // The new device binds the link port the old one lets go of.
        emulator.reset();
        emulator = std::make_unique<test::Emulator>(options);
    }
};

/// The numbers of the frames the camera made over [first, last], as the application saw them on its
/// own outputs (they share the sensor's frames, and the application takes every frame it is sent);
/// with synchronised outputs only the numbers every camera made, the groups the recording keeps.
std::set<std::int64_t> cameraFrames(const AppLog& live, const std::string& stream, bool synchronised, std::int64_t first, std::int64_t last) {
    std::set<std::int64_t> made;
    for(const auto& entry : live.streams.at(stream)) {
        const auto seq = entry.at("seq").get<std::int64_t>();
        if(seq >= first && seq <= last) made.insert(seq);
    }
    if(!synchronised) return made;
    for(const auto& [other, name] : CameraStreams) {
        std::set<std::int64_t> theirs;
        for(const auto& entry : live.streams.at(other)) theirs.insert(entry.at("seq").get<std::int64_t>());
        for(auto it = made.begin(); it != made.end();) it = theirs.count(*it) != 0 ? std::next(it) : made.erase(it);
    }
    return made;
}

void RecordReplayJourney::journey(const std::string& recordTarget, Settings settings) {
    // Seconds the application records once every stream flows: two more than the 10 s the
    // recording must span, since the frames still on their way from the device at the stop are not
    // recorded (on a loaded machine 1.4 s of them were, at the end of an 11 s run).
    constexpr double RecordSeconds = 12.0;
    // On a slow machine the emulated cameras make fewer frames a second: the run goes on until the
    // application has seen enough of each camera for the checks below.
    std::vector<std::string> recordArguments{"127.0.0.1", (dir / "live").string(), std::to_string(RecordSeconds), "colour>=30", "left>=30", "right>=30"};
    // A loaded machine's cameras each skip frames of their own, and a synchronised recording keeps
    // only the moments every camera captured: with thirty frames of each camera it held as few as
    // seventeen, every one of the moments the three shared. The application goes on until the
    // three share enough moments for the checks below.
    if(settings.synchronised) recordArguments.emplace_back("together>=24");
    if(settings.recordedOn != "QEL2") startDevice(settings.recordedOn);
    PoolDrops poolDrops(emulator->control());
    ASSERT_EQ(runApp("ZELVIO_RECORD=" + recordTarget, recordArguments, dir / "record.out"), 0)
        << test::fileText((dir / "record.out").string());
    poolDrops.stop();
    const auto droppedOnDevice = poolDrops.total();
    const auto live = readLog(dir / "live" / "messages.jsonl");
    // Before the build the query looks only for a folder; a configuration file is read at the build.
    EXPECT_EQ(live.first.value("recordEnabled", false), fs::is_directory(recordTarget)) << "the application is told before the build";
    EXPECT_FALSE(live.first.value("replayEnabled", true));

    // The recording is one archive; nothing else is left in the folder.
    std::vector<fs::path> left;
    for(const auto& entry : fs::directory_iterator(recordings)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << test::fileText((dir / "record.out").string());
    const fs::path archive = left.front();
    EXPECT_EQ(archive.extension(), ".tar");
    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "'").c_str()), 0);

    std::map<std::string, Recorded> recorded;
    for(const auto& [stream, name] : CameraStreams) {
        SCOPED_TRACE(name);
        recorded[stream] = readMcap(unpacked / (name + ".mcap"));
        const auto& stamps = recorded[stream].stamps;
        ASSERT_GE(stamps.size(), 20u);
        for(std::size_t i = 1; i < stamps.size(); ++i) ASSERT_LT(stamps[i - 1].seq, stamps[i].seq) << "records in the camera's order";
        EXPECT_GE(stamps.back().tsDevice - stamps.front().tsDevice, 10000000000) << "at least 10 s of the run are recorded";

        // Every frame the camera made over the recording is in it, but for those the device dropped
        // at its pools: none lost on the way to the file.
        std::set<std::int64_t> inFile;
        for(const auto& s : stamps) inFile.insert(s.seq);
        const auto made = cameraFrames(live, stream, settings.synchronised, stamps.front().seq, stamps.back().seq);
        EXPECT_GE(made.size(), stamps.size() / 2) << "the application saw most of the recorded frames";
        std::vector<std::int64_t> missing;
        for(const auto seq : made) {
            if(inFile.count(seq) == 0) missing.push_back(seq);
        }
        EXPECT_LE(missing.size(), droppedOnDevice) << "frames of the camera not recorded beyond those its pools dropped: " << ::testing::PrintToString(missing);

        const auto video = unpacked / (name + (settings.encoded ? ".mp4" : ".avi"));
        const auto [probe, status] = test::runShell("ffprobe -v error -select_streams v:0 -show_streams -show_packets -of json '" + video.string() + "'");
        ASSERT_EQ(status, 0) << video;
        const auto probed = json::parse(probe);
        const auto& packets = probed.at("packets");
        EXPECT_EQ(packets.size(), stamps.size()) << "one metadata record per frame in the file";
        for(std::size_t i = 1; i < packets.size(); ++i) EXPECT_LT(packets[i - 1].at("pts").get<std::int64_t>(), packets[i].at("pts").get<std::int64_t>()) << i;
        const auto& info = probed.at("streams").at(0);
        EXPECT_EQ(info.at("codec_name"), settings.encoded ? "h264" : "ffv1");
        for(const auto& m : recorded[stream].messages) {
            EXPECT_EQ(m.at("fb").value("width", 0), info.at("width").get<int>());
            EXPECT_EQ(m.at("fb").value("height", 0), info.at("height").get<int>());
        }
        // The file plays at the rate of its first ten frames (their nine intervals), the frames the
        // recorder measured it on, each frame one interval long (in whole ticks of 90 kHz in MP4).
        const auto firstTen = (stamps[9].tsDevice - stamps[0].tsDevice) / 1000;
        ASSERT_GT(firstTen, 0);
        const auto rate = static_cast<int>(std::roundf(9.0f * 1000000.0f / static_cast<float>(firstTen)));
        EXPECT_EQ(info.at("r_frame_rate"), std::to_string(rate) + "/1");
        const double duration = std::stod(info.at("duration").get<std::string>());
        const double interval = settings.encoded ? static_cast<double>(90000 / rate) / 90000.0 : 1.0 / rate;
        EXPECT_NEAR(duration, static_cast<double>(packets.size()) * interval, 1e-3);
        const auto [decoded, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
        EXPECT_EQ(decodeStatus, 0);
        EXPECT_EQ(decoded, "") << "every frame decodes, none misses its references";

        // The application saw the same frames while they were recorded.
        std::map<std::int64_t, Stamp> seen;
        for(const auto& entry : live.streams.at(stream)) seen[entry.at("seq")] = stampOf(entry);
        int matched = 0;
        for(const auto& s : stamps) {
            if(const auto it = seen.find(s.seq); it != seen.end()) {
                EXPECT_EQ(it->second, s);
                ++matched;
            }
        }
        EXPECT_GT(matched, static_cast<int>(stamps.size()) / 2);
    }
    recorded["imu"] = readMcap(unpacked / "IMU.mcap");
    ASSERT_FALSE(recorded["imu"].stamps.empty());
    EXPECT_FALSE(fs::exists(unpacked / "IMU.mp4") || fs::exists(unpacked / "IMU.avi")) << "the IMU has no video";

    // The replay: every stream gives its recorded messages in order, each with its recorded number
    // and times, at the size its output asks for, and only those (a looped replay goes on after them
    // with later numbers).
    if(settings.replayedOn != settings.recordedOn) startDevice(settings.replayedOn);
    std::vector<std::string> counts;
    for(const auto& [stream, r] : recorded) counts.push_back(stream + "=" + std::to_string(r.stamps.size()));
    std::vector<std::string> arguments{"127.0.0.1", (dir / "replayed").string(), std::to_string(std::max(60.0, 6.0 * RecordSeconds * test::timeFactor()))};
    arguments.insert(arguments.end(), counts.begin(), counts.end());
    ASSERT_EQ(runApp("ZELVIO_REPLAY=" + archive.string(), arguments, dir / "replay.out"), 0) << test::fileText((dir / "replay.out").string());
    const auto replayed = readLog(dir / "replayed" / "messages.jsonl");
    EXPECT_TRUE(replayed.first.value("replayEnabled", false)) << "the application is told before the build";
    EXPECT_FALSE(replayed.first.value("recordEnabled", true));
    for(const auto& [stream, r] : recorded) {
        SCOPED_TRACE(stream);
        const auto& got = replayed.streams.at(stream);
        ASSERT_GE(got.size(), r.stamps.size()) << test::fileText((dir / "replay.out").string());
        for(std::size_t i = 0; i < got.size(); ++i) {
            if(i > 0) {
                ASSERT_LT(got[i - 1].at("seq").get<std::int64_t>(), got[i].at("seq").get<std::int64_t>()) << "numbers never go back, at " << i;
            }
            if(i < r.stamps.size()) {
                ASSERT_EQ(stampOf(got[i]), r.stamps[i]) << "message " << i;
            }
            if(stream == "imu") continue;
            ASSERT_EQ(got[i].at("width"), OutputSizes.at(stream).first) << i;
            ASSERT_EQ(got[i].at("height"), OutputSizes.at(stream).second) << i;
        }
    }
    // The replayed reports are the recorded ones, value for value.
    std::map<std::int64_t, json> liveReports;
    for(const auto& entry : live.streams.at("imu")) liveReports[entry.at("seq")] = entry.at("packets");
    int compared = 0;
    for(std::size_t i = 0; i < recorded["imu"].stamps.size(); ++i) {
        const auto& entry = replayed.streams.at("imu")[i];
        if(const auto it = liveReports.find(entry.at("seq")); it != liveReports.end()) {
            EXPECT_EQ(entry.at("packets"), it->second) << "report " << entry.at("seq");
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);

    // The pictures: each saved replayed frame is the recorded video's frame of its own metadata
    // record, as ffmpeg decodes it and OpenCV's area average scales it to the output's size (the
    // scaler a camera output applies to its sensor's picture), and nearer to it than to the frames
    // before and after. Compared in grey: decoders rebuild subsampled chroma each their own way.
    for(const auto& [stream, name] : CameraStreams) {
        SCOPED_TRACE(stream);
        const auto frames = dir / "decoded" / stream;
        fs::create_directories(frames);
        const auto video = unpacked / (name + (settings.encoded ? ".mp4" : ".avi"));
        ASSERT_EQ(test::runShell("ffmpeg -v error -i '" + video.string() + "' -pix_fmt bgr24 '" + (frames / "%05d.png").string() + "' 2>&1").second, 0);
        const auto& stamps = recorded.at(stream).stamps;
        const auto grey = [](const fs::path& file) {
            const cv::Mat picture = cv::imread(file.string(), cv::IMREAD_COLOR);
            cv::Mat result;
            if(!picture.empty()) cv::cvtColor(picture, result, cv::COLOR_BGR2GRAY);
            return result;
        };
        const auto decodedAt = [&](std::size_t index, cv::Size size) {
            char file[16];
            std::snprintf(file, sizeof(file), "%05zu.png", index + 1);
            cv::Mat scaled;
            const cv::Mat picture = grey(frames / file);
            if(!picture.empty()) cv::resize(picture, scaled, size, 0, 0, cv::INTER_AREA);
            return scaled;
        };
        int checked = 0;
        for(std::size_t i = 0; i < stamps.size(); ++i) {
            const auto file = dir / "replayed" / (stream + "_" + std::to_string(stamps[i].seq) + ".png");
            if(!fs::exists(file)) continue;
            const cv::Mat replayedPicture = grey(file);
            const cv::Mat own = decodedAt(i, replayedPicture.size());
            ASSERT_FALSE(own.empty()) << "video frame " << i;
            const double ownPsnr = cv::PSNR(replayedPicture, own);
            EXPECT_GT(ownPsnr, 40.0) << "frame " << stamps[i].seq;
            for(const std::size_t other : {i - 1, i + 1}) {
                if(other >= stamps.size()) continue;
                const cv::Mat neighbour = decodedAt(other, replayedPicture.size());
                if(neighbour.empty() || cv::PSNR(own, neighbour) >= ownPsnr) continue;
                EXPECT_GT(ownPsnr, cv::PSNR(replayedPicture, neighbour)) << "frame " << stamps[i].seq << " against video frame " << other;
            }
            ++checked;
        }
        EXPECT_GE(checked, 3);
    }

    // And each saved replayed frame is, within the codec's loss, the live frame of its own number,
    // and nearer to it than to the other saved live frames (the scene moves). Only where the record
    // size is at most twice the output's: the emulated camera renders a live output through the
    // intrinsics its frames state, scaled about the image's corner, while the scaler averages
    // blocks of the sensor's picture about their centres, and at four times (a QEL4 device records
    // a sensor outside its size table at the sensor's full size) the two lie 3/8 of a pixel apart,
    // too far on the scene's fine texture to tell one moment from another.
    for(const auto& [stream, name] : CameraStreams) {
        SCOPED_TRACE(stream);
        const auto& first = recorded.at(stream).messages.front().at("fb");
        if(first.value("width", 0) > 2 * OutputSizes.at(stream).first) continue;
        const int flag = stream == "colour" ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE;
        std::map<std::int64_t, cv::Mat> livePictures;
        for(const auto& s : recorded.at(stream).stamps) {
            const auto file = dir / "live" / (stream + "_" + std::to_string(s.seq) + ".png");
            if(fs::exists(file)) livePictures[s.seq] = cv::imread(file.string(), flag);
        }
        int checked = 0;
        for(const auto& [seq, picture] : livePictures) {
            const auto file = dir / "replayed" / (stream + "_" + std::to_string(seq) + ".png");
            if(!fs::exists(file)) continue;
            const cv::Mat replayedPicture = cv::imread(file.string(), flag);
            const double own = cv::PSNR(replayedPicture, picture);
            // The live picture is rendered at the output's size, the replayed one scaled from the
            // record size after the codec: about 24 dB for the colour camera, more for the mono ones.
            EXPECT_GT(own, 20.0) << "frame " << seq;
            for(const auto& [other, otherPicture] : livePictures) {
                // A camera that cannot render at its rate shows pictures again (the same scene
                // later, or one it keeps): only a live picture further from this one than the
                // replayed picture is tells the two apart.
                if(other == seq || cv::PSNR(picture, otherPicture) >= own) continue;
                EXPECT_GT(own, cv::PSNR(replayedPicture, otherPicture)) << "frame " << seq << " against " << other;
            }
            ++checked;
        }
        EXPECT_GE(checked, 3);
    }
}

// The default record settings: synchronised camera outputs, the recording into a folder.
TEST_F(RecordReplayJourney, SynchronisedOutputs) {
    journey(recordings.string(), {true, true});
}

// Unsynchronised outputs, asked for by a record configuration file.
TEST_F(RecordReplayJourney, UnsynchronisedOutputs) {
    RecordConfig config;
    config.outputDir = recordings;
    config.syncCameraOutputs = false;
    std::ofstream(dir / "record.json") << json(config).dump(4);
    journey((dir / "record.json").string(), {false, true});
}

// Raw frames without the device's encoder, into lossless AVI files beside their metadata.
TEST_F(RecordReplayJourney, RawFramesWithoutEncoding) {
    RecordConfig config;
    config.outputDir = recordings;
    config.videoEncoding.enabled = false;
    std::ofstream(dir / "record.json") << json(config).dump(4);
    journey((dir / "record.json").string(), {true, false});
}

// A recording made on one device generation replayed on the other: the QEL2 device records its
// cameras through its ImageManip at sizes aligned to 32 x 8 and replays YUV420p frames, the QEL4 one
// records at its sensors' sizes and replays NV12.
TEST_F(RecordReplayJourney, RecordedOnQel4ReplayedOnQel2) {
    journey(recordings.string(), {true, true, "QEL4", "QEL2"});
}

TEST_F(RecordReplayJourney, RecordedOnQel2ReplayedOnQel4) {
    journey(recordings.string(), {true, true, "QEL2", "QEL4"});
}

// A recording the record node cannot write (H.265 frames) is refused before the run, which goes on
// without it: before, the pipeline started and its recorders stopped it at the first frame, and the
// application saw its queues closed.
TEST_F(RecordReplayJourney, AnH265RecordingIsRefusedAndTheRunGoesOnWithoutIt) {
    RecordConfig config;
    config.outputDir = recordings;
    config.videoEncoding.profile = VideoEncoderProperties::Profile::H265_MAIN;
    std::ofstream(dir / "record.json") << json(config).dump(4);
    const std::vector<std::string> arguments{"127.0.0.1", (dir / "live").string(), "2", "colour>=10", "left>=10", "right>=10"};
    const std::string out = (dir / "record.out").string();
    EXPECT_EQ(runApp("ZELVIO_RECORD=" + (dir / "record.json").string(), arguments, dir / "record.out"), 0) << test::fileText(out);
    EXPECT_NE(test::fileText(out).find("Record disabled: RecordVideo node does not support H265 encoding"), std::string::npos) << test::fileText(out);
    EXPECT_TRUE(fs::is_empty(recordings)) << "nothing recorded, nothing packed";
}

}  // namespace
}  // namespace zel
