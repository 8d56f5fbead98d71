// Replays of recordings whose times and numbers lie near both ends of their int64 range (a foreign
// file, a device clock that jumped, a crafted file). Oracle: exact 128-bit arithmetic on the recorded
// values: the first pass comes out as recorded, every later pass moved by one offset, capped at the
// clock's ends, and the numbers go on wrapping. The run itself is the other check: the sanitizer
// build stops on a signed overflow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "IMUData.pb.h"
#include "nodes/TestPipeline.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/utility/ByteRecorder.hpp"

namespace zel {
namespace node {
namespace {

namespace fs = std::filesystem;
using Time = Buffer::SteadyTimePoint;
using Wide = __int128;

constexpr std::int64_t Lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Highest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Ms = 1000000;

struct Record {
    std::int64_t sequence;
    std::int64_t host;    // ns
    std::int64_t device;  // ns
};

struct EdgeRecording {
    const char* name;
    std::vector<Record> records;
    // Set: replayed at this rate; unset: paced by the recorded device times.
    float fps;
    // Messages the test takes; fewer than two passes when a recorded wait is longer than the run.
    std::size_t taken;
};

void PrintTo(const EdgeRecording& recording, std::ostream* os) {
    *os << recording.name;
}

const std::vector<EdgeRecording> EdgeRecordings = {
    // The pass spans more than the clock holds: its length is capped and the next pass's times stop
    // at the clock's end.
    {"HostTimesAtBothEnds", {{0, Lowest + Ms, Lowest + Ms}, {1, Highest - Ms, Highest - Ms}}, 500.0f, 6},
    // Host and device times lie further apart than the clock holds: the distance is kept as far as
    // the clock reaches.
    {"DeviceTimesFarFromHostTimes", {{5, Highest - 5 * Ms, Lowest + 5 * Ms}, {6, Highest - 3 * Ms, Lowest + 7 * Ms}}, 500.0f, 6},
    // The numbers go on past the largest and wrap.
    {"NumbersAtTheTop", {{Highest - 1, 100 * Ms, 99 * Ms}, {Highest, 120 * Ms, 119 * Ms}}, 500.0f, 6},
    // Times at the clock's lower end.
    {"TimesAtTheBottom", {{0, Lowest + 10 * Ms, Lowest}, {1, Lowest + 30 * Ms, Lowest + 20 * Ms}}, 500.0f, 6},
    // Paced by device times that jump back across the whole clock: sent without a wait (the next
    // pass jumps forward across it again, and waits for that).
    {"PacedByDeviceTimesJumpingBack", {{0, Highest - Ms, Highest - Ms}, {1, Lowest + Ms, Lowest + Ms}}, 0.0f, 2},
    // Paced by device times that jump forward across the whole clock: the second waits for longer
    // than the run, and the stop ends that wait.
    {"PacedByDeviceTimesJumpingForward", {{0, Lowest + Ms, Lowest + Ms}, {1, Highest - Ms, Highest - Ms}}, 0.0f, 1},
};

std::int64_t capped(Wide value) {
    return value > Highest ? Highest : value < Lowest ? Lowest : static_cast<std::int64_t>(value);
}

class ReplayEdgeTimes : public ::testing::TestWithParam<EdgeRecording> {
   protected:
    fs::path file = fs::temp_directory_path() / ("zel_edgetimes_" + std::to_string(::getpid()) + ".mcap");
    void TearDown() override {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
};

TEST_P(ReplayEdgeTimes, PassesMoveOnWithinTheClock) {
    const auto& recording = GetParam();
    {
        utility::ByteRecorder recorder;
        recorder.init<proto::imu_data::IMUData>(file.string(), RecordConfig::CompressionLevel::DEFAULT, "imu");
        for(const auto& r : recording.records) {
            IMUData imu;
            imu.setSequenceNum(r.sequence);
            imu.setTimestamp(Time(std::chrono::nanoseconds(r.host)));
            imu.setTimestampDevice(Time(std::chrono::nanoseconds(r.device)));
            recorder.write(imu.serializeProto(false));
        }
    }
    auto pipeline = std::make_shared<test::TestPipeline>();
    auto replay = std::make_shared<ReplayMetadataOnly>();
    pipeline->add(replay);
    replay->setReplayFile(file);
    if(recording.fps > 0.0f) replay->setFps(recording.fps);
    auto queue = replay->out.createOutputQueue(16, true);
    replay->start();

    std::vector<std::shared_ptr<IMUData>> replayed;
    for(std::size_t i = 0; i < recording.taken; ++i) {
        auto message = test::nextMessage<IMUData>(*queue);
        ASSERT_TRUE(message) << "message " << i;
        replayed.push_back(message);
    }
    // Detached, so that a stop that never returns fails this test instead of holding it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([pipeline, replay, stopped] {
        pipeline->stop();
        replay->wait();
        *stopped = true;
    }).detach();
    EXPECT_TRUE(test::waitUntil([&] { return stopped->load(); })) << "the stop ends the replay";

    const auto n = recording.records.size();
    Wide offset = 0;
    std::int64_t lastSequence = 0;
    for(std::size_t i = 0; i < replayed.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto& r = recording.records[i % n];
        const auto host = replayed[i]->getTimestamp().time_since_epoch().count();
        const auto device = replayed[i]->getTimestampDevice().time_since_epoch().count();
        if(i < n) {
            EXPECT_EQ(replayed[i]->getSequenceNum(), r.sequence) << "the first pass as recorded";
            EXPECT_EQ(host, r.host);
            EXPECT_EQ(device, r.device);
        } else {
            if(i % n == 0) {
                offset = static_cast<Wide>(host) - r.host;
                EXPECT_GT(offset, 0) << "a later pass moves forward";
            }
            EXPECT_EQ(host, capped(static_cast<Wide>(r.host) + offset)) << "one offset for the pass";
            EXPECT_EQ(device, capped(static_cast<Wide>(r.device) + offset)) << "device times move with host times";
            const auto expected = static_cast<std::int64_t>(static_cast<std::uint64_t>(lastSequence) + 1u);
            EXPECT_EQ(replayed[i]->getSequenceNum(), expected) << "numbers go on, wrapping";
        }
        lastSequence = replayed[i]->getSequenceNum();
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReplayEdgeTimes, ::testing::ValuesIn(EdgeRecordings), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace node
}  // namespace zel
