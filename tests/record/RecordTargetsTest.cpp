// Where ZELVIO_RECORD sends a recording, walked as a user runs a program left unchanged: the
// recording application (record_app) started as a process of its own on the emulated device with
// each target a user may give. Oracles: tar (the archive's entries), ffprobe (each camera's codec),
// npm @mcap/core (every metadata file finished and read whole, its messages decoded from the file's
// own schema).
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
        if(!fs::exists(fs::path(ZELVIO_RECORD_NODE_TOOLS) / "@mcap" / "core")) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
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

    auto environment = test::environmentWithout({"ZELVIO_RECORD=", "ZELVIO_REPLAY=", "ZELVIO_LEVEL=", "HOME="});
    environment.push_back("ZELVIO_RECORD=" + recordTo.string());
    environment.push_back("ZELVIO_LEVEL=warn");
    environment.push_back("HOME=" + root.string());
    if(target.withReplay) environment.push_back("ZELVIO_REPLAY=" + root.string());
    const auto log = dir / "app.log";
    const pid_t pid = test::spawnApp(ZELVIO_RECORD_APP, {emulator->name(), std::to_string(2 * test::timeFactor())}, environment, log, target.user);
    const int status = test::waitExit(pid, test::patience() * 6);
    const auto output = test::fileText(log.string());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
    EXPECT_NE(output.find("recording"), std::string::npos) << "frames flowed\n" << output;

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
                    test::runShell(std::string("NODE_PATH='") + ZELVIO_RECORD_NODE_TOOLS + "' node " + ZELVIO_MCAP_SCRIPT + " partial '" + path.string() + "'");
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

INSTANTIATE_TEST_SUITE_P(Targets, RecordTargets, ::testing::Range(0, static_cast<int>(targets().size())), [](const ::testing::TestParamInfo<int>& info) {
    std::string name;
    for(const char c : std::string(targets().at(static_cast<std::size_t>(info.param)).why)) {
        if(std::isalnum(static_cast<unsigned char>(c))) name += c;
        if(name.size() == 40) break;
    }
    return name + "_" + std::to_string(info.param);
});

}  // namespace
}  // namespace zel
