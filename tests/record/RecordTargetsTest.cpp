// Where ZELVIO_RECORD sends a recording, and what ZELVIO_REPLAY may name that is no recording,
// walked as a user runs a program left unchanged: the recording application (record_app) started as
// a process of its own on the emulated device with each target a user may give. Oracles: tar (the
// archive's entries), ffprobe (each camera's codec), npm @mcap/core (every metadata file finished
// and read whole, its messages decoded from the file's own schema), ffmpeg (a real video file given
// in place of a recording).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildApp.hpp"
#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t Nobody = 65534;

/// A record configuration file's content (every key is required).
json configInto(const fs::path& out, bool encoded, const std::string& profile, int quality) {
    return {{"outputDir", out.string()},
            {"videoEncoding", {{"enabled", encoded}, {"bitrate", 0}, {"profile", profile}, {"lossless", false}, {"quality", quality}}},
            {"compressionLevel", 3},
            {"syncCameraOutputs", true}};
}

/// One target: what ZELVIO_RECORD holds, the folder the archive must land in (empty: the run goes
/// on unrecorded), the warning that says why not, and the codec of the recorded cameras.
struct Target {
    const char* why;
    std::function<fs::path(const fs::path& dir)> prepare;  // makes what the case needs, returns ZELVIO_RECORD
    std::function<fs::path(const fs::path& dir)> archiveIn;
    const char* warning;
    const char* codec;
    std::optional<uid_t> user;
    bool withReplay = false;
};

fs::path configFile(const fs::path& file, const json& config) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << config.dump();
    return file;
}

// Each target a user may give: a folder that exists, one that does not yet (made, parents too), a
// configuration file (MJPEG at a set quality, raw frames), and the targets that cannot take a
// recording.
std::vector<Target> targets() {
    return {
        {"an existing folder",
         [](const fs::path& d) {
             fs::create_directories(d / "existing");
             return d / "existing";
         },
         [](const fs::path& d) { return d / "existing"; }, nullptr, "h264", std::nullopt},
        {"a folder that does not exist yet, nor its parent", [](const fs::path& d) { return d / "new" / "deeper"; }, [](const fs::path& d) { return d / "new" / "deeper"; },
         nullptr, "h264", std::nullopt},
        {"a folder whose name holds spaces, brackets, an ampersand, a hash, a dollar and letters beyond ASCII",
         [](const fs::path& d) { return d / "Lab recordings (take 2) & more #1 $HOME Grüße"; },
         [](const fs::path& d) { return d / "Lab recordings (take 2) & more #1 $HOME Grüße"; }, nullptr, "h264", std::nullopt},
        {"a configuration file of such a name naming such a folder",
         [](const fs::path& d) {
             fs::create_directories(d / "my recordings ü");
             return configFile(d / "my settings (v2).json", configInto(d / "my recordings ü", true, "H264_MAIN", 80));
         },
         [](const fs::path& d) { return d / "my recordings ü"; }, nullptr, "h264", std::nullopt},
        {"a configuration file: MJPEG at quality 50",
         [](const fs::path& d) {
             fs::create_directories(d / "mjpeg");
             return configFile(d / "settings" / "mjpeg.json", configInto(d / "mjpeg", true, "MJPEG", 50));
         },
         [](const fs::path& d) { return d / "mjpeg"; }, nullptr, "mjpeg", std::nullopt},
        {"a configuration file: raw frames, lossless",
         [](const fs::path& d) {
             fs::create_directories(d / "raw");
             return configFile(d / "settings" / "raw.json", configInto(d / "raw", false, "H264_MAIN", 80));
         },
         [](const fs::path& d) { return d / "raw"; }, nullptr, "ffv1", std::nullopt},
        {"a configuration file naming a folder that does not exist: it is not made",
         [](const fs::path& d) { return configFile(d / "settings" / "absent.json", configInto(d / "absent", true, "H264_MAIN", 80)); }, nullptr,
         "ZELVIO_RECORD outputDir is not a directory. Record disabled.", nullptr, std::nullopt},
        {"a configuration file that does not exist", [](const fs::path& d) { return d / "settings.json"; }, nullptr,
         "ZELVIO_RECORD path does not exist or is invalid. Record disabled.", nullptr, std::nullopt},
        {"a configuration file without a key",
         [](const fs::path& d) {
             auto config = configInto(d, true, "H264_MAIN", 80);
             config.erase("syncCameraOutputs");
             return configFile(d / "settings" / "short.json", config);
         },
         nullptr, "Error while processing ZELVIO_RECORD json file: ", nullptr, std::nullopt},
        {"a plain file",
         [](const fs::path& d) {
             std::ofstream(d / "notes.txt") << "x";
             return d / "notes.txt";
         },
         nullptr, "ZELVIO_RECORD path is not a directory or a json file. Record disabled.", nullptr, std::nullopt},
        {"a folder that cannot be made (its parent is a plain file)",
         [](const fs::path& d) {
             std::ofstream(d / "blocker") << "x";
             return d / "blocker" / "recordings";
         },
         nullptr, "Could not set up record / replay: ", nullptr, std::nullopt},
        {"a folder the program may not write",
         [](const fs::path& d) {
             fs::create_directories(d / "locked");
             return d / "locked";
         },
         nullptr, "ZELVIO_RECORD path does not have write permissions. Record disabled.", nullptr, Nobody},
        {"a replay asked for as well",
         [](const fs::path& d) {
             fs::create_directories(d / "both");
             return d / "both";
         },
         nullptr, "Both ZELVIO_RECORD and ZELVIO_REPLAY are set. Record and replay disabled.", nullptr, std::nullopt, true},
    };
}

class RecordTargets : public ::testing::TestWithParam<int> {
   protected:
    void SetUp() override {
        if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        fs::create_directories(dir);
        // The folder is the other user's to read and search, as /tmp is.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        test::EmulatorOptions options;
        options.description = test::smallCameras();
        emulator = std::make_unique<test::Emulator>(options);
    }
    void TearDown() override {
        emulator.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// Every file below `root`, as paths relative to it.
    static std::vector<std::string> filesBelow(const fs::path& root) {
        std::vector<std::string> files;
        for(const auto& entry : fs::recursive_directory_iterator(root)) {
            if(entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    /// Runs record_app for `seconds` with ZELVIO_LEVEL=warn and the variables `set` ("NAME=value",
    /// each replacing this process's own, as do ZELVIO_RECORD and ZELVIO_REPLAY, which are left out
    /// unless set); checks that it ran and ended well, and returns what it printed.
    std::string runApp(const std::vector<std::string>& set, double seconds, std::optional<uid_t> user = std::nullopt) {
        std::vector<std::string> drop = {"ZELVIO_RECORD=", "ZELVIO_REPLAY=", "ZELVIO_LEVEL="};
        for(const auto& variable : set) drop.push_back(variable.substr(0, variable.find('=') + 1));
        auto environment = test::environmentWithout(drop);
        environment.push_back("ZELVIO_LEVEL=warn");
        environment.insert(environment.end(), set.begin(), set.end());
        const auto log = dir / "app.log";
        const pid_t pid = test::spawnApp(ZELVIO_RECORD_APP, {emulator->name(), std::to_string(seconds)}, environment, log, user);
        const int status = test::waitExit(pid, test::patience() * 6);
        const auto output = test::fileText(log.string());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
        EXPECT_NE(output.find("recording"), std::string::npos) << "frames flowed\n" << output;
        return output;
    }

    const fs::path dir = fs::temp_directory_path() / ("zel_rectargets_" + std::to_string(::getpid()));
    std::unique_ptr<test::Emulator> emulator;
};

// A usable target holds one archive of every stream afterwards, in the configured codec; an
// unusable one is refused in the words of the warning, the program runs on unrecorded and ends
// well, and nothing is written anywhere.
TEST_P(RecordTargets, RecordsOrIsRefusedInWords) {
    const auto target = targets().at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(target.why);
    const auto root = dir / "case";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto recordTo = target.prepare(root);
    const auto before = filesBelow(root);

    std::vector<std::string> set = {"ZELVIO_RECORD=" + recordTo.string(), "HOME=" + root.string()};
    if(target.withReplay) set.push_back("ZELVIO_REPLAY=" + root.string());
    const auto output = runApp(set, 2 * test::timeFactor(), target.user);
    if(::testing::Test::HasFailure()) return;

    if(target.warning != nullptr) {
        EXPECT_NE(output.find(target.warning), std::string::npos) << output;
        EXPECT_EQ(filesBelow(root), before) << "nothing written";
    } else {
        const auto folder = target.archiveIn(root);
        std::vector<fs::path> archives;
        for(const auto& entry : fs::directory_iterator(folder)) archives.push_back(entry.path());
        ASSERT_EQ(archives.size(), 1u) << "one archive and nothing else\n" << output;
        const auto& archive = archives.front();
        EXPECT_EQ(archive.extension(), ".tar");
        EXPECT_EQ(archive.filename().string().rfind("recording_", 0), 0u) << archive;

        const auto unpacked = dir / "unpacked";
        fs::remove_all(unpacked);
        fs::create_directories(unpacked);
        ASSERT_EQ(test::runShell("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "'").second, 0);
        const std::string video = std::string(target.codec) == "ffv1" ? ".avi" : ".mp4";
        std::vector<std::string> expected = {"CameraCAM_A.mcap", "CameraCAM_B.mcap", "CameraCAM_C.mcap", "IMU.mcap", "camera_info.json", "record_config.json"};
        for(const std::string camera : {"CameraCAM_A", "CameraCAM_B", "CameraCAM_C"}) expected.push_back(camera + video);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesBelow(unpacked), expected);
        for(const auto& file : filesBelow(unpacked)) {
            SCOPED_TRACE(file);
            const auto path = unpacked / file;
            if(path.extension() == ".mcap") {
                const auto [out, readStatus] =
                    test::runMcapReader("partial", {path.string()});
                ASSERT_EQ(readStatus, 0) << out;
                const auto read = json::parse(out);
                EXPECT_TRUE(read["done"].get<bool>()) << "finished";
                EXPECT_FALSE(read["messages"].empty());
            } else if(path.extension() == video) {
                const auto [probe, probeStatus] = test::runShell("ffprobe -v quiet -count_frames -show_streams -of json '" + path.string() + "'");
                ASSERT_EQ(probeStatus, 0);
                const auto stream = json::parse(probe)["streams"][0];
                EXPECT_EQ(stream["codec_name"], target.codec);
                EXPECT_GT(std::stoi(stream["nb_read_frames"].get<std::string>()), 0);
            }
        }
        const auto config = json::parse(test::fileText((unpacked / "record_config.json").string()));
        EXPECT_EQ(config["videoEncoding"]["enabled"], std::string(target.codec) != "ffv1");
        if(std::string(target.codec) == "mjpeg") {
            EXPECT_EQ(config["videoEncoding"]["quality"], 50);
        }
    }
}

/// A test name made of the first 40 letters and digits of `why`, and the case's number.
std::string caseName(const char* why, int index) {
    std::string name;
    for(const char c : std::string(why)) {
        if(std::isalnum(static_cast<unsigned char>(c))) name += c;
        if(name.size() == 40) break;
    }
    return name + "_" + std::to_string(index);
}

INSTANTIATE_TEST_SUITE_P(Targets, RecordTargets, ::testing::Range(0, static_cast<int>(targets().size())), [](const ::testing::TestParamInfo<int>& info) {
    return caseName(targets().at(static_cast<std::size_t>(info.param)).why, info.param);
});

/// What ZELVIO_REPLAY names (made by `prepare`), and the words that say why it is not replayed.
struct ReplayTarget {
    const char* why;
    std::function<fs::path(const fs::path& dir)> prepare;
    const char* reason;
};

std::vector<ReplayTarget> replayTargets() {
    return {
        {"a path that does not exist", [](const fs::path& d) { return d / "recording_missing.tar"; },
         "ZELVIO_REPLAY path does not exist or is invalid. Replay disabled."},
        // Before, the device did not open: the archive listing's error left its constructor.
        {"a video file in place of the recording",
         [](const fs::path& d) {
             const auto video = d / "CameraCAM_A.mp4";
             const auto [out, status] = test::runShell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -pix_fmt yuv420p '" + video.string() + "' 2>&1");
             EXPECT_EQ(status, 0) << out;
             return video;
         },
         "Could not open archive."},
        // Before, the device did not open: the JSON library's parse error left its constructor.
        {"a recording folder whose camera information is not JSON",
         [](const fs::path& d) {
             fs::create_directories(d / "folder");
             std::ofstream(d / "folder" / "camera_info.json") << "{\"calibration\": ";
             return d / "folder";
         },
         "parse_error"},
        {"an empty folder",
         [](const fs::path& d) {
             fs::create_directories(d / "empty");
             return d / "empty";
         },
         "Recording does not match the pipeline configuration."},
    };
}

class ReplayTargets : public RecordTargets {};

// The device opens, the replay is refused in words that say why, the program runs on its live
// cameras (frames flow) and ends well, and the target and the temporary folder are left as they were.
TEST_P(ReplayTargets, AreRefusedInWordsAndTheProgramRunsLive) {
    const auto target = replayTargets().at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(target.why);
    const auto root = dir / "case";
    const auto tmp = dir / "tmp";
    fs::create_directories(root);
    fs::create_directories(tmp);
    const auto replayFrom = target.prepare(root);
    const auto before = filesBelow(root);

    const auto output = runApp({"ZELVIO_REPLAY=" + replayFrom.string(), "TMPDIR=" + tmp.string()}, test::timeFactor());
    if(::testing::Test::HasFailure()) return;
    EXPECT_NE(output.find(target.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("Replay enabled."), std::string::npos) << output;
    EXPECT_EQ(filesBelow(root), before) << "the target is left as it was";
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing is left in the temporary folder";
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplayTargets, ::testing::Range(0, static_cast<int>(replayTargets().size())), [](const ::testing::TestParamInfo<int>& info) {
    return caseName(replayTargets().at(static_cast<std::size_t>(info.param)).why, info.param);
});

}  // namespace
}  // namespace zel
