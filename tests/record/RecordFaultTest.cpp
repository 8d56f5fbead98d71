// Recordings that meet faults: the recording application killed outright, the disk filling up
// under it, an archive that cannot be read back. Oracles: ffprobe and ffmpeg for the video files,
// npm @mcap/core (stream reader, chunk CRCs checked, messages decoded from the file's own schema)
// for the MCAP files, the wall clock of this process for the moment of the cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildApp.hpp"
#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

extern char** environ;

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The messages of an MCAP file that may end anywhere, as @mcap/core reads them.
nlohmann::json partialMcap(const fs::path& file) {
    const auto [out, status] = test::runMcapReader("partial", {file.string()});
    EXPECT_EQ(status, 0) << file;
    return status == 0 ? nlohmann::json::parse(out) : nlohmann::json{{"done", false}, {"messages", nlohmann::json::array()}};
}

std::uint64_t wallNanoseconds(std::chrono::system_clock::time_point when) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

/// The file in `dir` whose name ends in `suffix` (the recorder puts the device's id first).
fs::path fileEnding(const fs::path& dir, const std::string& suffix) {
    for(const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if(name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) return entry.path();
    }
    return {};
}

// Whether every camera's metadata file holds a message yet: the recording is under way for each.
bool everyCameraRecording(const fs::path& out) {
    for(const std::string stream : {"CAM_A", "CAM_B", "CAM_C"}) {
        const auto metadata = fileEnding(out, stream + ".mcap");
        if(metadata.empty() || partialMcap(metadata)["messages"].empty()) return false;
    }
    return true;
}

class RecordFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", test::scaledMs(5000).c_str(), 0);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// A record configuration into `out` (unsynchronised outputs, H.264 on the device, or raw frames
    /// into lossless AVI files without `encoded`).
    fs::path recordConfig(const fs::path& out, bool encoded = true) {
        const auto file = dir / "record.json";
        const nlohmann::json config = {{"outputDir", out.string()},
                                       {"videoEncoding", {{"enabled", encoded}, {"bitrate", 0}, {"profile", "H264_MAIN"}, {"lossless", false}, {"quality", 80}}},
                                       {"compressionLevel", 3},
                                       {"syncCameraOutputs", false}};
        std::ofstream(file) << config.dump();
        return file;
    }

    /// Starts the recording application on the emulator; its output goes to app.out and app.err.
    /// With `user`, the application runs as that user and group id (the test runs as root).
    pid_t launch(const fs::path& config, int seconds, std::optional<uid_t> user = std::nullopt) {
        if(!emulator) {
            // Small sensor modes: the cameras keep their rate on a loaded machine, so the last
            // second before a kill holds frames.
            test::EmulatorOptions options;
            options.description = test::smallCameras();
            emulator = std::make_unique<test::Emulator>(options);
        }
        // Everything the child needs is made before the fork: after it only exec-safe calls.
        std::vector<std::string> environment;
        for(char** e = environ; *e != nullptr; ++e) {
            if(std::string(*e).rfind("ZELVIO_RECORD=", 0) != 0) environment.emplace_back(*e);
        }
        environment.push_back("ZELVIO_RECORD=" + config.string());
        std::vector<char*> envp;
        for(auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = ZELVIO_RECORD_APP;
        std::string device = emulator->name();
        std::string duration = std::to_string(seconds);
        std::array<char*, 4> argv = {program.data(), device.data(), duration.data(), nullptr};
        const std::string outPath = (dir / "app.out").string();
        const std::string errPath = (dir / "app.err").string();
        const pid_t pid = ::fork();
        if(pid == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if(out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
            if(user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(125);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    bool waitRecording() {
        return test::waitForLine((dir / "app.out").string(), "recording", test::patience() * 3);
    }

    std::string appErrors() {
        return test::fileText((dir / "app.err").string());
    }

    fs::path dir = fs::temp_directory_path() / ("zel_recfaults_" + std::to_string(::getpid()));
    std::unique_ptr<test::Emulator> emulator;
};

// Killed outright after a short and after a long stretch of recording, the application leaves
// files that both readers take: every MCAP message written up to one second before the kill (more
// on a busy machine, whose frames come to the recorder in bursts) is in its file, and every video
// frame whose metadata record is that old is in its video file (frame i goes with record i), which
// ffmpeg decodes: an MP4 of H.264 frames, or without encoding an AVI of lossless frames that has
// no index yet (its last frame may be cut short).
TEST_F(RecordFaults, KilledWhileRecordingLeavesReadableFiles) {
    struct Case {
        const char* why;
        std::chrono::seconds recording;
        bool encoded;
    };
    const std::vector<Case> cases = {
        {"killed soon after the start", 3s, true},
        {"killed after a long run: many fragments and chunks", 20s, true},
        {"raw frames into AVI, killed soon after the start", 3s, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        const pid_t pid = launch(recordConfig(out, c.encoded), 0);
        ASSERT_TRUE(waitRecording()) << appErrors();
        // The recording runs from the moment each camera's first frame reached its files (the video
        // starts at a key frame, up to a second after the rate detection).
        ASSERT_TRUE(test::waitUntil([&] { return everyCameraRecording(out); }, test::patience() * 3, 200ms))
            << appErrors();
        std::this_thread::sleep_for(c.recording);
        const auto cut = std::chrono::system_clock::now();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The writer closes its chunk with the first message a second after it opened it; on a
        // busy machine frames come to the recorder in bursts, with gaps between (the second scales
        // with the test's time factor).
        const auto bound = wallNanoseconds(cut - test::scaled(1000ms));

        for(const std::string stream : {"CAM_A", "CAM_B", "CAM_C"}) {
            SCOPED_TRACE(stream);
            const auto metadata = fileEnding(out, stream + ".mcap");
            const auto video = fileEnding(out, stream + (c.encoded ? ".mp4" : ".avi"));
            ASSERT_FALSE(metadata.empty());
            ASSERT_FALSE(video.empty());
            const auto read = partialMcap(metadata);
            EXPECT_FALSE(read["done"].get<bool>()) << "a killed writer never finished its file";
            const auto& messages = read["messages"];
            ASSERT_FALSE(messages.empty());
            EXPECT_GE(std::stoull(messages.back()["logTime"].get<std::string>()), bound) << "the file holds its messages up to a second before the cut";
            std::uint64_t old = 0;
            std::int64_t previous = -1;
            for(const auto& message : messages) {
                if(std::stoull(message["logTime"].get<std::string>()) <= bound) ++old;
                const auto sequence = std::stoll(message["sequenceNum"].get<std::string>());
                EXPECT_GT(sequence, previous);
                previous = sequence;
            }
            // Frames ffprobe decodes, not only the packets it finds: a frame cut short is not counted.
            const auto [probe, probeStatus] = test::runShell("ffprobe -v quiet -count_frames -show_streams -of json '" + video.string() + "'");
            ASSERT_EQ(probeStatus, 0) << "ffprobe reads the killed video file";
            const auto streams = nlohmann::json::parse(probe)["streams"];
            ASSERT_EQ(streams.size(), 1u);
            EXPECT_EQ(streams[0]["codec_name"], c.encoded ? "h264" : "ffv1");
            EXPECT_GE(std::stoull(streams[0]["nb_read_frames"].get<std::string>()), old);
            const auto [decodeLog, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
            EXPECT_EQ(decodeStatus, 0) << decodeLog;
        }
        const auto imu = fileEnding(out, "b_IMU.mcap");
        ASSERT_FALSE(imu.empty());
        const auto reports = partialMcap(imu)["messages"];
        ASSERT_FALSE(reports.empty());
        EXPECT_GE(std::stoull(reports.back()["logTime"].get<std::string>()), bound);
    }
}

// A recording killed outright, then a new recording into the same folder: the killed recording's
// files stay as they were, byte for byte, and still read as far as they were written (@mcap/core
// takes every message it had, ffprobe its video); the new recording names its files after the
// first free number, says so, and leaves one archive whose streams read whole.
TEST_F(RecordFaults, ANewRecordingKeepsTheFilesOfAKilledOne) {
    const auto out = dir / "out";
    fs::create_directories(out);
    const auto config = recordConfig(out);
    const pid_t killed = launch(config, 0);
    ASSERT_TRUE(waitRecording()) << appErrors();
    // Every stream under way: each camera's video opens once its rate is measured.
    ASSERT_TRUE(test::waitUntil(
        [&] { return std::distance(fs::directory_iterator(out), fs::directory_iterator()) == 9 && everyCameraRecording(out); },
        test::patience() * 3, 200ms))
        << appErrors();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::map<fs::path, std::string> left;
    std::map<fs::path, std::size_t> messages;
    for(const auto& entry : fs::directory_iterator(out)) {
        left[entry.path()] = test::fileText(entry.path().string());
        if(entry.path().extension() == ".mcap") messages[entry.path()] = partialMcap(entry.path())["messages"].size();
    }
    ASSERT_EQ(left.size(), 9u) << "two side files, three cameras' metadata and video, the IMU";

    const pid_t next = launch(config, 4);
    ASSERT_EQ(test::waitExit(next, test::patience() * 6), 0) << appErrors();
    const auto log = test::fileText((dir / "app.out").string()) + appErrors();
    EXPECT_NE(log.find("holds files of an earlier recording that was not finished"), std::string::npos) << log;

    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(out)) {
        if(left.count(entry.path()) != 0) continue;
        EXPECT_EQ(entry.path().extension(), ".tar") << entry.path() << ": the new recording's own files are packed and removed";
        archives.push_back(entry.path());
    }
    for(const auto& [path, bytes] : left) {
        SCOPED_TRACE(path.filename().string());
        ASSERT_TRUE(fs::exists(path));
        EXPECT_TRUE(test::fileText(path.string()) == bytes) << "unchanged";
        if(path.extension() == ".mcap") {
            EXPECT_EQ(partialMcap(path)["messages"].size(), messages[path]);
            EXPECT_GT(messages[path], 0u);
        }
        if(path.extension() == ".mp4") {
            const auto [probe, probeStatus] = test::runShell("ffprobe -v quiet -count_frames -show_streams -of json '" + path.string() + "'");
            ASSERT_EQ(probeStatus, 0);
            EXPECT_EQ(nlohmann::json::parse(probe)["streams"][0]["codec_name"], "h264");
        }
    }

    ASSERT_EQ(archives.size(), 1u);
    const auto unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xf '" + archives.front().string() + "' -C '" + unpacked.string() + "'").c_str()), 0);
    std::size_t entries = 0;
    for(const auto& entry : fs::directory_iterator(unpacked)) {
        ++entries;
        if(entry.path().extension() != ".mcap") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto [read, readStatus] = test::runMcapReader("read", {entry.path().string()});
        ASSERT_EQ(readStatus, 0) << read;
        const auto parsed = nlohmann::json::parse(read);
        EXPECT_TRUE(parsed["stream"]["done"].get<bool>()) << "a finished file";
        EXPECT_FALSE(parsed["messages"].empty());
    }
    EXPECT_EQ(entries, 9u);
}

// A recording killed outright, then replayed as a user does it: the kept files get the names the
// archive would have given them (the device's id and the stream key dropped: CameraCAM_A.mcap,
// camera_info.json, ...) and that folder is replayed. Every stream plays from its first recorded
// message up to the last whole one before the kill, in order and with its recorded numbers: a
// camera as many frames as both its video (ffprobe's decode) and its metadata (@mcap/core's stream
// reader) hold, the IMU every report its file holds; then the replay goes on with later numbers,
// and it says once per file that the file ends early. Before, the replay was refused: the reader
// took no file without its end.
TEST_F(RecordFaults, AKilledRecordingReplaysUpToTheKill) {
    const auto out = dir / "out";
    fs::create_directories(out);
    const pid_t pid = launch(recordConfig(out), 0);
    ASSERT_TRUE(waitRecording()) << appErrors();
    ASSERT_TRUE(test::waitUntil([&] { return everyCameraRecording(out); }, test::patience() * 3, 200ms)) << appErrors();
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto kept = dir / "kept";
    fs::create_directories(kept);
    for(const auto& entry : fs::directory_iterator(out)) {
        const auto name = entry.path().filename().string();
        std::string named;
        for(const std::string side : {"record_config.json", "camera_info.json"}) {
            if(name.size() > side.size() && name.compare(name.size() - side.size(), side.size(), side) == 0) named = side;
        }
        for(const std::string key : {"_v_", "_b_"}) {
            if(const auto at = name.find(key); named.empty() && at != std::string::npos) named = name.substr(at + key.size());
        }
        ASSERT_FALSE(named.empty()) << name;
        fs::copy_file(entry.path(), kept / named);
    }

    // What each stream holds whole, as the oracles read it.
    const std::map<std::string, std::string> streams = {{"colour", "CameraCAM_A"}, {"left", "CameraCAM_B"}, {"right", "CameraCAM_C"}, {"imu", "IMU"}};
    std::map<std::string, std::vector<std::int64_t>> expected;
    std::vector<std::string> arguments = {emulator->name(), (dir / "replayed").string(), std::to_string(60 * test::timeFactor())};
    for(const auto& [stream, name] : streams) {
        SCOPED_TRACE(name);
        const auto read = partialMcap(kept / (name + ".mcap"));
        EXPECT_FALSE(read["done"].get<bool>()) << "the killed writer never finished the file";
        std::size_t whole = read["messages"].size();
        if(stream != "imu") {
            const auto [probe, probeStatus] = test::runShell("ffprobe -v quiet -count_frames -show_streams -of json '" + (kept / (name + ".mp4")).string() + "'");
            ASSERT_EQ(probeStatus, 0);
            whole = std::min<std::size_t>(whole, std::stoull(nlohmann::json::parse(probe)["streams"][0]["nb_read_frames"].get<std::string>()));
        }
        ASSERT_GT(whole, 0u);
        for(std::size_t i = 0; i < whole; ++i) expected[stream].push_back(std::stoll(read["messages"][i]["sequenceNum"].get<std::string>()));
        arguments.push_back(stream + "=" + std::to_string(whole));
    }

    auto environment = test::environmentWithout({"ZELVIO_RECORD=", "ZELVIO_REPLAY="});
    environment.push_back("ZELVIO_REPLAY=" + kept.string());
    const auto replayLog = dir / "replay.out";
    const pid_t replay = test::spawnApp(ZELVIO_RECORD_REPLAY_APP, arguments, environment, replayLog);
    ASSERT_EQ(test::waitExit(replay, test::patience() * 12), 0) << test::fileText(replayLog.string());
    const auto log = test::fileText(replayLog.string());
    for(const auto& [stream, name] : streams) {
        const auto warning = name + ".mcap ends early";
        std::size_t said = 0;
        for(auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++said;
        EXPECT_EQ(said, 1u) << warning << "\n" << log;
    }

    std::map<std::string, std::vector<std::int64_t>> replayed;
    bool enabled = false;
    std::ifstream lines(dir / "replayed" / "messages.jsonl");
    for(std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        if(entry.contains("replayEnabled")) enabled = entry["replayEnabled"].get<bool>();
        if(entry.contains("stream")) replayed[entry["stream"].get<std::string>()].push_back(entry["seq"].get<std::int64_t>());
    }
    EXPECT_TRUE(enabled);
    for(const auto& [stream, numbers] : expected) {
        SCOPED_TRACE(stream);
        const auto& got = replayed[stream];
        ASSERT_GE(got.size(), numbers.size()) << log;
        for(std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(got[i], numbers[i]) << "message " << i;
        for(std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "numbers never go back, at " << i;
    }
}

// A disk that fills up mid-recording: the application's stop reports that the recording could not
// be finished (it exits with its error, not with a crash and not with 0), and what reached the disk
// reads in both readers.
TEST_F(RecordFaults, DiskFullIsAnErrorAndKeepsWhatWasWritten) {
    const auto small = dir / "small";
    fs::create_directories(small);
    // A tmpfs of 1 MiB in a mount namespace of this test's own (the child inherits it).
    if(::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs CAP_SYS_ADMIN in a mount namespace of this process: " << std::strerror(errno);
    }
    const pid_t pid = launch(recordConfig(small), 60);
    const int status = test::waitExit(pid, test::patience() * 6);
    ASSERT_NE(status, -1) << "the application ends once its recording fails";
    ASSERT_TRUE(WIFEXITED(status)) << "no crash";
    EXPECT_EQ(WEXITSTATUS(status), 1) << appErrors();
    EXPECT_NE(appErrors().find("Recording could not be finished"), std::string::npos) << appErrors();

    int videos = 0;
    for(const auto& entry : fs::directory_iterator(small)) {
        const auto& path = entry.path();
        SCOPED_TRACE(path.filename().string());
        if(path.extension() == ".mcap") {
            const auto read = partialMcap(path);
            EXPECT_TRUE(read.contains("messages"));
        } else if(path.extension() == ".mp4" && fs::file_size(path) > 0) {
            ++videos;
            const auto [probe, probeStatus] = test::runShell("ffprobe -v quiet -count_packets -show_streams -of json '" + path.string() + "'");
            ASSERT_EQ(probeStatus, 0);
            EXPECT_EQ(nlohmann::json::parse(probe)["streams"][0]["codec_name"], "h264");
        }
    }
    EXPECT_GT(videos, 0) << "some video reached the disk before it filled";
    ::umount2(small.c_str(), MNT_DETACH);
}

// The recording's folder made read-only while the application records (as another user: the test
// runs as root, whom no mode stops): the application's stop reports in words that the recording
// could not be finished and ends, and the files stay with every frame recorded: each camera's MP4
// holds as many frames (ffprobe) as its metadata file holds records (@mcap/core), and ffmpeg
// decodes it cleanly. Before, the MP4's plain form could not be made beside it and the finished
// file was cut back to its fragment before last, losing up to half a second of every camera.
TEST_F(RecordFaults, AFolderMadeReadOnlyWhileRecordingKeepsEveryFrame) {
    constexpr uid_t Nobody = 65534;
    const auto out = dir / "out";
    fs::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), Nobody, Nobody), 0) << std::strerror(errno);
    const pid_t pid = launch(recordConfig(out), 10, Nobody);
    ASSERT_TRUE(waitRecording()) << appErrors();
    ASSERT_TRUE(test::waitUntil([&] { return everyCameraRecording(out); }, test::patience() * 3));
    fs::permissions(out, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    const int status = test::waitExit(pid, test::patience() * 6);
    ASSERT_NE(status, -1) << "the application ends";
    ASSERT_TRUE(WIFEXITED(status)) << "no crash";
    EXPECT_EQ(WEXITSTATUS(status), 1) << appErrors();
    EXPECT_NE(appErrors().find("record_app: Recording could not be finished: "), std::string::npos) << appErrors();

    for(const std::string stream : {"CAM_A", "CAM_B", "CAM_C"}) {
        SCOPED_TRACE(stream);
        const auto video = fileEnding(out, stream + ".mp4");
        ASSERT_FALSE(video.empty());
        const auto metadata = partialMcap(fileEnding(out, stream + ".mcap"));
        EXPECT_TRUE(metadata.value("done", false)) << "the metadata file is finished";
        const auto [probe, probeStatus] = test::runShell("ffprobe -v error -count_packets -show_streams -of json '" + video.string() + "'");
        ASSERT_EQ(probeStatus, 0) << probe;
        const auto info = nlohmann::json::parse(probe).at("streams").at(0);
        EXPECT_EQ(info.at("codec_name"), "h264");
        EXPECT_EQ(std::stoul(info.at("nb_read_packets").get<std::string>()), metadata.at("messages").size()) << "one frame per metadata record";
        const auto [decoded, decodeStatus] = test::runShell("ffmpeg -v error -i '" + video.string() + "' -f null - 2>&1");
        EXPECT_EQ(decodeStatus, 0);
        EXPECT_EQ(decoded, "") << "a clean decode";
    }
    EXPECT_TRUE(partialMcap(fileEnding(out, "IMU.mcap")).value("done", false));
}

// A recording folder whose files were partly deleted, emptied or cut short after the recording, as
// a user's copy or a full disk leaves it: the replay is refused in words that name the file, the
// program runs on its live cameras and ends well within its time (no crash, no hang), and the
// folder is left as it was.
TEST_F(RecordFaults, ADamagedRecordingIsRefusedNamingTheFile) {
    const auto out = dir / "out";
    fs::create_directories(out);
    const pid_t pid = launch(recordConfig(out), 3);
    ASSERT_EQ(test::waitExit(pid, test::patience() * 6), 0) << appErrors();
    std::vector<fs::path> archives{fs::directory_iterator(out), fs::directory_iterator()};
    ASSERT_EQ(archives.size(), 1u);
    const auto whole = dir / "whole";
    fs::create_directories(whole);
    ASSERT_EQ(test::runShell("tar -xf '" + archives.front().string() + "' -C '" + whole.string() + "'").second, 0);

    struct Case {
        const char* why;
        std::string file;
        std::function<void(const fs::path&)> damage;
    };
    const auto cutTo = [](double share) {
        return [share](const fs::path& file) { fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * share)); };
    };
    const std::vector<Case> cases{
        {"a camera's video deleted", "CameraCAM_B.mp4", [](const fs::path& file) { fs::remove(file); }},
        {"a camera's video cut to half", "CameraCAM_A.mp4", cutTo(0.5)},
        {"a camera's video emptied", "CameraCAM_C.mp4", cutTo(0.0)},
        {"a camera's metadata emptied", "CameraCAM_A.mcap", cutTo(0.0)},
        {"a camera's metadata cut to its header", "CameraCAM_B.mcap", [](const fs::path& file) { fs::resize_file(file, 40); }},
        {"the IMU's metadata emptied", "IMU.mcap", cutTo(0.0)},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = dir / "damaged";
        fs::remove_all(folder);
        fs::copy(whole, folder);
        c.damage(folder / c.file);
        auto environment = test::environmentWithout({"ZELVIO_RECORD=", "ZELVIO_REPLAY="});
        environment.push_back("ZELVIO_REPLAY=" + folder.string());
        const auto log = dir / "replay.out";
        const pid_t replay = test::spawnApp(ZELVIO_RECORD_REPLAY_APP, {emulator->name(), (dir / "replayed").string(), "2"}, environment, log);
        const int status = test::waitExit(replay, test::patience() * 6);
        const auto output = test::fileText(log.string());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
        const auto refusal = output.find("Replay disabled: ");
        ASSERT_NE(refusal, std::string::npos) << output;
        EXPECT_NE(output.substr(refusal, output.find('\n', refusal) - refusal).find(c.file), std::string::npos) << "the refusal names the file\n" << output;
        EXPECT_EQ(output.find("Replay enabled."), std::string::npos) << output;
    }
}

// An archive that cannot be read back (cut short in the middle of a file): the replay is refused
// with a clear reason, the pipeline builds and runs on the live camera, and the folder the archive
// was being extracted into is gone; a temporary folder is made where TMPDIR says.
TEST_F(RecordFaults, UnreadableArchiveIsRefusedAndLeavesNoFolder) {
    emulator = std::make_unique<test::Emulator>();
    const auto parts = dir / "parts";
    fs::create_directories(parts);
    std::mt19937 random(7);
    for(const std::string name : {"CAM_A.mcap", "CAM_A.mp4"}) {
        std::vector<char> bytes(512 * 1024);
        for(auto& b : bytes) b = static_cast<char>(random());
        std::ofstream(parts / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto archive = dir / "recording.tar";
    ASSERT_EQ(std::system(("tar -cf '" + archive.string() + "' -C '" + parts.string() + "' CAM_A.mcap CAM_A.mp4").c_str()), 0);
    fs::resize_file(archive, 700 * 1024);
    const auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("ZELVIO_REPLAY", archive.c_str(), 1);
    {
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        ASSERT_NO_THROW(pipeline.start());
        EXPECT_EQ(pipeline.impl()->getRecordConfig().state, RecordConfig::State::NONE) << "no replay";
        EXPECT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "the live camera runs";
        pipeline.stop();
    }
    unsetenv("ZELVIO_REPLAY");
    unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp)) << "the extraction folder is removed";
}

}  // namespace
}  // namespace zel
