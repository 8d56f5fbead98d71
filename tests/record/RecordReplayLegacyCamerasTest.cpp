// Record and replay of a pipeline built from ColorCamera and MonoCamera nodes, through the public
// headers on the emulated device: recorded as a whole, then replayed into the same pipeline. Oracle:
// npm @mcap/core (the recorded frames' numbers in each stream's metadata, decoded from the file's own
// schema), tar (the archive's entries).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "McapReader.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both cameras are set to this rate, so frames lie 200 ms apart and recording 20 of them takes
// about four seconds.
constexpr float Fps = 5.0f;
constexpr std::size_t RecordedFrames = 20;
constexpr std::size_t ReplayedFrames = 8;

// Holds one emulator and one scratch directory for the whole test. Each call of run() builds a new
// device and pipeline on that emulator, so the recording and the replay share nothing but the
// archive on disk.
class RecordReplayLegacyCameras : public ::testing::Test {
   protected:
    void SetUp() override {
        // The skip returns from SetUp with the emulator still null. TearDown runs all the same and
        // copes with a null pointer and a directory that was never made.
        if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        // A last argument of 0 keeps a value already set in the environment, while the 1 for
        // autocalibration overrides it.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        fs::create_directories(recordings);
        emulator = std::make_unique<test::Emulator>();
    }
    void TearDown() override {
        emulator.reset();
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    /// The colour camera's preview and the left mono camera's frames of one run: their numbers.
    struct Seen {
        std::vector<std::int64_t> preview;
        std::vector<std::int64_t> left;
        std::pair<unsigned, unsigned> previewSize;
        bool replayed = false;
    };

    // An empty replayFrom records into the recordings directory; any other path is replayed. On a
    // timeout the result is simply shorter than asked for, so the caller has to check the sizes.
    Seen run(std::size_t frames, const fs::path& replayFrom) {
        Seen seen;
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        auto colour = pipeline.create<node::ColorCamera>();
        colour->setBoardSocket(CameraBoardSocket::CAM_A);
        colour->setPreviewSize(320, 180);
        colour->setFps(Fps);
        auto left = pipeline.create<node::MonoCamera>();
        left->setBoardSocket(CameraBoardSocket::CAM_B);
        left->setResolution(MonoCameraProperties::SensorResolution::RES_640X400);
        left->setFps(Fps);
        auto previews = colour->preview.createOutputQueue(30, true);
        auto lefts = left->out.createOutputQueue(30, true);
        if(replayFrom.empty()) {
            RecordConfig config;
            config.outputDir = recordings;
            pipeline.enableHolisticRecord(config);
        } else {
            pipeline.enableHolisticReplay(replayFrom.string());
        }
        pipeline.start();
        seen.replayed = pipeline.isHolisticReplayEnabled();
        const auto deadline = std::chrono::steady_clock::now() + test::patience() * 6;
        // Both streams must reach the count, so the quicker one may end up with more than `frames`
        // entries. The deadline ends the loop if a camera stays silent.
        while((seen.preview.size() < frames || seen.left.size() < frames) && std::chrono::steady_clock::now() < deadline) {
            // Waiting up to 50 ms for a preview keeps the loop from spinning; the left queue is
            // then emptied without waiting.
            if(auto frame = test::nextMessage<ImgFrame>(*previews, 50ms)) {
                seen.preview.push_back(frame->getSequenceNum());
                seen.previewSize = {frame->getWidth(), frame->getHeight()};
            }
            while(auto frame = lefts->tryGet<ImgFrame>()) seen.left.push_back(frame->getSequenceNum());
        }
        pipeline.stop();
        return seen;
    }

    // Unpacks a single entry and returns its sequence numbers in file order. A failure is reported
    // with EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller
    // gets an empty list.
    std::vector<std::int64_t> recordedNumbers(const fs::path& archive, const std::string& file) {
        const auto unpacked = dir / "unpacked";
        fs::create_directories(unpacked);
        EXPECT_EQ(test::runShell("tar -xf '" + archive.string() + "' -C '" + unpacked.string() + "' '" + file + "'").second, 0) << file;
        const auto [out, status] =
            test::runMcapReader("partial", {(unpacked / file).string()});
        EXPECT_EQ(status, 0) << out;
        std::vector<std::int64_t> numbers;
        // After a failed run the output need not be JSON, and parsing it would throw.
        if(status != 0) return numbers;
        const auto read = nlohmann::json::parse(out);
        // The reader gives the 64-bit numbers as JSON strings, hence the conversion.
        for(const auto& message : read["messages"]) numbers.push_back(std::stoll(message["sequenceNum"].get<std::string>()));
        return numbers;
    }

    // Must stay declared before `recordings`, which is initialised from it. The process id keeps
    // parallel test processes apart.
    const fs::path dir = fs::temp_directory_path() / ("zel_reclegacy_" + std::to_string(::getpid()));
    const fs::path recordings = dir / "recordings";
    std::unique_ptr<test::Emulator> emulator;
};

// The colour and mono cameras' streams are recorded and replayed like those of the Camera node: the
// replayed preview keeps its size, and each camera of the replay sends the recorded frames, from the
// recording's first, in order.
TEST_F(RecordReplayLegacyCameras, RecordedAndReplayed) {
    const auto recorded = run(RecordedFrames, {});
    ASSERT_GE(recorded.preview.size(), RecordedFrames);
    std::vector<fs::path> archives;
    for(const auto& entry : fs::directory_iterator(recordings)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const auto [listing, status] = test::runShell("tar -tf '" + archives.front().string() + "'");
    ASSERT_EQ(status, 0);
    std::set<std::string> entries;
    // Each entry ends at its newline: "a\nb\n" gives "a" and "b".
    for(std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) entries.insert(listing.substr(at, end - at));
    std::string colourStream, leftStream;
    for(const auto& entry : entries) {
        // The suffix is 10 characters long; checking the size first keeps the subtraction from
        // wrapping on shorter names.
        if(entry.size() > 10 && entry.compare(entry.size() - 10, 10, "CAM_A.mcap") == 0) colourStream = entry;
        if(entry.size() > 10 && entry.compare(entry.size() - 10, 10, "CAM_B.mcap") == 0) leftStream = entry;
    }
    ASSERT_FALSE(colourStream.empty()) << listing;
    ASSERT_FALSE(leftStream.empty()) << listing;
    const auto colourNumbers = recordedNumbers(archives.front(), colourStream);
    const auto leftNumbers = recordedNumbers(archives.front(), leftStream);
    // Fatal, because front() and back() are called on these lists below.
    ASSERT_FALSE(colourNumbers.empty());
    ASSERT_FALSE(leftNumbers.empty());

    const auto replayed = run(ReplayedFrames, archives.front());
    EXPECT_TRUE(replayed.replayed);
    EXPECT_EQ(replayed.previewSize, recorded.previewSize);
    struct Stream {
        const char* name;
        // References only: the vectors belong to `replayed` and the number lists above, which
        // outlive the loop.
        const std::vector<std::int64_t>& got;
        const std::vector<std::int64_t>& recorded;
    };
    for(const auto& s : {Stream{"colour preview", replayed.preview, colourNumbers}, Stream{"left", replayed.left, leftNumbers}}) {
        SCOPED_TRACE(s.name);
        ASSERT_GE(s.got.size(), ReplayedFrames);
        const std::set<std::int64_t> recordedSet(s.recorded.begin(), s.recorded.end());
        EXPECT_EQ(s.got.front(), s.recorded.front()) << "from the recording's first frame";
        for(std::size_t i = 0; i < s.got.size(); ++i) {
            if(i > 0) {
                // Strictly less, so a repeated frame fails as well.
                EXPECT_LT(s.got[i - 1], s.got[i]) << "in order";
            }
            // Numbers past the recording's last are not looked up, since a looping replay counts
            // on: a recording of 100 to 199 continues at 200. Up to that last number, a frame
            // missing from the recording must not appear.
            if(s.got[i] <= s.recorded.back()) {
                EXPECT_EQ(recordedSet.count(s.got[i]), 1u) << "frame " << s.got[i] << " is one of the recording";
            }
        }
    }
}

}  // namespace
}  // namespace zel
