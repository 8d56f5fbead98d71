// The replay set-up's helpers and its refusals that need no device: stream-name matching, the video
// extension of a recording, a missing path, a pipeline without source nodes; the end of a record that
// was never set up, and the archive's name in local time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "pipeline/HolisticRecordReplay.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(ReplaySetup, AllMatchAndMatchTo) {
    struct AllCase {
        Names wanted, available;
        bool expected;
    };
    const std::vector<AllCase> all = {
        {{}, {"CAM_A"}, true},
        {{"CAM_A"}, {"CAM_A", "CAM_A", "IMU"}, true},
        {{"CAM_A", "IMU"}, {"CAM_A"}, false},
        {{"cam_a"}, {"CAM_A"}, false},
    };
    for(const auto& c : all) EXPECT_EQ(utility::allMatch(c.wanted, c.available), c.expected);

    const Names files = {"dev1_CAM_A.mcap", "dev1_CAM_A.mp4", "dev1_IMU.mcap", "dev2_CAM_B.mcap", "dev1_meta", "abc"};
    // dev1 records CAM_A twice (video and metadata) and IMU: three names against two nodes.
    EXPECT_EQ(utility::matchTo({"dev1", "dev2"}, files, {"CAM_B"}), "dev2");
    EXPECT_EQ(utility::matchTo({"dev1", "dev2"}, files, {"CAM_C"}), "");
    EXPECT_EQ(utility::matchTo({"dev1"}, {"dev1_CAM_A.mcap", "dev1_IMU.mcap"}, {"IMU", "CAM_A"}), "dev1");
    EXPECT_EQ(test::errorOf([] { utility::matchTo({"d", "d"}, {"d_CAM_A.mcap"}, {"CAM_A"}); }),
              "Multiple recordings match the pipeline configuration - unsupported.");
}

TEST(ReplaySetup, RefusalsWithoutADevice) {
    const fs::path dir = fs::temp_directory_path() / ("zel_replaysetup_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Pipeline pipeline(false);
    std::unordered_map<std::string, fs::path> files;
    RecordConfig config;

    EXPECT_FALSE(utility::setupHolisticReplay(pipeline, dir / "missing", "", config, files, false));
    EXPECT_EQ(config.state, RecordConfig::State::NONE);

    // Nothing to replay into: accepted, and the pipeline is in replay.
    EXPECT_TRUE(utility::setupHolisticReplay(pipeline, dir, "", config, files, false));
    EXPECT_EQ(config.state, RecordConfig::State::REPLAY);
    EXPECT_TRUE(files.empty());

    for(const auto* name : {"CAM_A.mcap", "CAM_A.mp4", "CAM_B.avi"}) std::ofstream(dir / name) << "x";
    RecordConfig other;
    EXPECT_FALSE(utility::setupHolisticReplay(pipeline, dir, "", other, files, false)) << "both .mp4 and .avi";
    EXPECT_EQ(other.state, RecordConfig::State::NONE);
    fs::remove_all(dir);
}

// A record enabled but never set up (the pipeline was not built) lists no side files: destroying the
// pipeline writes no archive, removes nothing and throws nothing.
TEST(RecordFinish, NothingListedNothingPacked) {
    const fs::path dir = fs::temp_directory_path() / ("zel_recordfinish_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "keep.txt") << "x";
    {
        auto pipeline = std::make_unique<Pipeline>(false);
        RecordConfig config;
        config.outputDir = dir;
        pipeline->enableHolisticRecord(config);
        EXPECT_EQ(pipeline->impl()->getRecordConfig().state, RecordConfig::State::RECORD);
        EXPECT_TRUE(pipeline->impl()->getRecordFiles().empty());
        EXPECT_NO_THROW(pipeline.reset());
    }
    std::vector<fs::path> left;
    for(const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"keep.txt"}) << "no archive, nothing removed";
    fs::remove_all(dir);
}

// The archive is named by the local time of the pipeline's end.
TEST(RecordFinish, ArchiveNameInLocalTime) {
    struct Case {
        const char* zone;
        const char* name;
    };
    // 2025-03-04 04:06:07 UTC
    const auto when = std::chrono::system_clock::from_time_t(1741061167);
    for(const auto& c : std::vector<Case>{{"UTC0", "recording_2025-03-04_04-06-07.tar"},
                                          {"CET-1", "recording_2025-03-04_05-06-07.tar"},
                                          {"EST5", "recording_2025-03-03_23-06-07.tar"}}) {
        setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(utility::recordingArchiveName(when), c.name) << c.zone;
    }
}

// The pipeline's record and replay queries. Each test is a process of its own, so each reads the
// environment it sets (the library reads each variable once per process).
struct HolisticQueries : ::testing::Test {
    void SetUp() override {
        fs::create_directories(dir);
        std::ofstream(file) << "x";
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    const fs::path dir = fs::temp_directory_path() / ("zel_queries_" + std::to_string(::getpid()));
    const fs::path file = dir / "recording.tar";
};

// Before the build the variables count when they name what the build would take: a directory to
// record into, any existing path to replay; after the build only what the pipeline was set up to do.
TEST_F(HolisticQueries, VariablesCountUntilTheBuild) {
    setenv("ZELVIO_RECORD", dir.c_str(), 1);
    setenv("ZELVIO_REPLAY", file.c_str(), 1);
    Pipeline pipeline(false);
    EXPECT_TRUE(pipeline.isHolisticRecordEnabled());
    EXPECT_TRUE(pipeline.isHolisticReplayEnabled()) << "an existing file";
    pipeline.build();
    EXPECT_FALSE(pipeline.isHolisticRecordEnabled()) << "built without a device: neither was set up";
    EXPECT_FALSE(pipeline.isHolisticReplayEnabled());
}

TEST_F(HolisticQueries, PathsThatDoNotCount) {
    setenv("ZELVIO_RECORD", file.c_str(), 1);
    setenv("ZELVIO_REPLAY", (dir / "missing").c_str(), 1);
    Pipeline pipeline(false);
    EXPECT_FALSE(pipeline.isHolisticRecordEnabled()) << "a file is no directory to record into";
    EXPECT_FALSE(pipeline.isHolisticReplayEnabled()) << "a missing path";
}

// An enabled record answers true whatever the environment says, and refuses a replay after it.
TEST_F(HolisticQueries, EnabledRecordWinsOverTheEnvironment) {
    unsetenv("ZELVIO_RECORD");
    setenv("ZELVIO_REPLAY", file.c_str(), 1);
    Pipeline pipeline(false);
    EXPECT_FALSE(pipeline.isHolisticRecordEnabled());
    RecordConfig config;
    config.outputDir = dir;
    pipeline.enableHolisticRecord(config);
    EXPECT_TRUE(pipeline.isHolisticRecordEnabled());
    EXPECT_EQ(test::errorOf([&] { pipeline.enableHolisticReplay(file.string()); }), "Cannot enable replay while record is enabled");
    pipeline.build();
    EXPECT_TRUE(pipeline.isHolisticRecordEnabled()) << "the state, not the build, answers";
    Pipeline replaying(false);
    replaying.enableHolisticReplay(dir.string());
    EXPECT_TRUE(replaying.isHolisticReplayEnabled());
    EXPECT_FALSE(replaying.isHolisticRecordEnabled());
}

TEST(ReplaySetup, SensorRecordSizes) {
    const auto& table = utility::sensorRecordResolutions;
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table.at("IMX582").size(), 8u);
    EXPECT_EQ(table.at("IMX582"), table.at("IMX586"));
    EXPECT_EQ(table.at("IMX766").size(), 7u);
    EXPECT_EQ(table.at("IMX766"), table.at("OV64B40"));
    EXPECT_EQ(table.at("OV9282"), (std::vector<std::pair<std::size_t, std::size_t>>{{640, 400}, {1280, 800}}));
    EXPECT_EQ(table.at("AR0234"), (std::vector<std::pair<std::size_t, std::size_t>>{{1920, 1080}}));
}

}  // namespace
}  // namespace zel
