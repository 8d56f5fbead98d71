// Cameras asked for more than the link to the host carries, walked the ways applications leave the
// plain path: two outputs of one camera, an encoded stream, a blocking host queue read slowly, stereo
// depth. Frames the link cannot carry are dropped at the device's frame pools; the application gets
// fresh frames, every output its own rate, bytes that still decode, and neither process grows.
// Oracles: each frame's capture time (device timestamp) against the moments frames reached the
// application, on the steady clock both processes share; the emulator's count of what each pool sent
// and dropped; FFmpeg's ffprobe for the coded streams; the kernel's resident-set figures for memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "journeys/StereoAtTheLimit.hpp"
#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "support/FramesAhead.hpp"
#include "support/PeakMemory.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A camera output's pool on the device holds this many frames unless its node says otherwise.
constexpr std::size_t DefaultPool = 2;

using test::Arrival;
using test::dropped;
using test::framePool;
using test::framesAhead;

// The messages one output handed to its host queue, as the queue's callbacks saw them: on the host's
// reading thread, so how fast the test takes messages from the queue does not count.
class Arrivals {
   public:
    explicit Arrivals(std::size_t wanted) : wanted_(wanted) {}

    void watch(MessageQueue& queue) {
        queue.addCallback([this](std::shared_ptr<ADatatype> message) {
            const auto handed = Clock::now();
            const auto buffer = std::dynamic_pointer_cast<Buffer>(message);
            if(!buffer) return;
            std::lock_guard<std::mutex> guard(lock_);
            if(list_.size() >= wanted_) return;
            list_.push_back({buffer->getSequenceNum(), buffer->getTimestampDevice(), handed});
            messages_.push_back(buffer);
        });
    }

    bool complete() const {
        std::lock_guard<std::mutex> guard(lock_);
        return list_.size() >= wanted_;
    }

    std::vector<Arrival> list() const {
        std::lock_guard<std::mutex> guard(lock_);
        return list_;
    }

    std::vector<std::shared_ptr<Buffer>> messages() const {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

   private:
    std::size_t wanted_;
    mutable std::mutex lock_;
    std::vector<Arrival> list_;
    std::vector<std::shared_ptr<Buffer>> messages_;
};

// Each message newer than the one before, and numbers skipped: the camera took more than came.
void expectFreshAndSkipping(const std::vector<Arrival>& arrivals) {
    bool skipped = false;
    for(std::size_t k = 1; k < arrivals.size(); ++k) {
        EXPECT_GT(arrivals[k].sequence, arrivals[k - 1].sequence) << "message " << k;
        skipped = skipped || arrivals[k].sequence > arrivals[k - 1].sequence + 1;
    }
    EXPECT_TRUE(skipped) << "the camera should have taken more frames than reached the application";
}

// Bounded latency, where the machine let the threads run (see CameraOutrunsLinkTest.cpp): when a
// message was captured, the ones still on their way were at most its pool's others and one the host
// was handing on. The median keeps one stalled moment of a busy machine from deciding.
void expectFewAhead(const std::vector<Arrival>& arrivals, std::size_t warmUp, std::size_t pool, const test::CpuContention& contention) {
    const auto ahead = framesAhead(arrivals, warmUp);
    ASSERT_FALSE(ahead.empty());
    if(contention.contended()) {
        ::testing::Test::RecordProperty("latencyUnchecked", "tasks waited for a core " + std::to_string(contention.share()) + " of the time");
        return;
    }
    EXPECT_LE(ahead[ahead.size() / 2], pool + 1) << ::testing::PrintToString(ahead);
}

// Each journey against an emulator of its own in benchmark mode (its cameras cycle through pictures
// rendered ahead, so they take frames as fast as asked), over TCP or the shared-memory socket alone.
class LinkLimitJourneys : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    void open(bool sharedMemory = false) {
        test::EmulatorOptions options;
        options.description = {{"frameRing", true}};
        if(sharedMemory) {
            options.tcp = false;
            options.shm = true;
            options.discovery = false;
        }
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Two outputs of one camera: 1080p NV12 at a thousand frames a second, far beyond the link, and a
// small one at 30 whose frames fit beside it. The link carries both: the small one keeps its rate
// (its frames one period apart at capture), the large one gets what is left, and each drops at its
// own pool, the large one many frames, the small one none to speak of.
TEST_F(LinkLimitJourneys, TwoOutputsOfOneCameraEachDropAtTheirOwnPool) {
    open();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* fast = camera->requestOutput({1920, 1080}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 1000.0f);
    constexpr float SlowFps = 30.0f;
    auto* slow = camera->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, SlowFps);
    auto fastQueue = fast->createOutputQueue(4, false);
    auto slowQueue = slow->createOutputQueue(4, false);
    constexpr std::size_t SlowFrames = 45;
    Arrivals fastFrames(100000), slowFrames(SlowFrames);
    fastFrames.watch(*fastQueue);
    slowFrames.watch(*slowQueue);
    pipeline.start();
    const bool enough = test::waitUntil([&] { return slowFrames.complete(); }, 2 * test::patience());
    const json status = emulator->control().status();
    pipeline.stop();
    ASSERT_TRUE(enough) << "only " << slowFrames.list().size() << " frames of the small output\n" << emulator->log();

    // The small output's rate: consecutive frames one period apart at capture, bar a slot the
    // emulated sensor missed on a busy machine now and then.
    const auto slowList = slowFrames.list();
    std::size_t onePeriod = 0;
    std::string gaps;
    for(std::size_t k = 1; k < slowList.size(); ++k) {
        const double periods = std::chrono::duration<double>(slowList[k].captured - slowList[k - 1].captured).count() * SlowFps;
        onePeriod += periods > 0.9 && periods < 1.1 ? 1 : 0;
        gaps += std::to_string(periods).substr(0, 4) + " ";
    }
    EXPECT_GE(onePeriod, 3 * (slowList.size() - 1) / 4) << "gaps between the small output's frames, in periods: " << gaps;
    const auto fastList = fastFrames.list();
    EXPECT_GT(fastList.size(), slowList.size()) << "the large output should get what the link has left";
    expectFreshAndSkipping(fastList);

    const json fastPool = framePool(status, camera->id, "dynamicOutputs.0");
    const json slowPool = framePool(status, camera->id, "dynamicOutputs.1");
    ASSERT_FALSE(fastPool.empty() || slowPool.empty()) << status.dump();
    EXPECT_GT(dropped(fastPool), 10 * dropped(slowPool)) << "large " << fastPool.dump() << ", small " << slowPool.dump();
    EXPECT_LE(dropped(slowPool), SlowFrames / 10) << slowPool.dump();
}

// How the application takes the coded packets.
enum class Reader {
    KeepsUp,              // the queue's callbacks, on the host's reading thread
    SlowBlocking,         // a blocking queue of 4, read ten times a second
    SlowNonBlocking,      // a non-blocking queue of 4, read ten times a second
};

struct EncodedCase {
    const char* name;
    const char* why;
    VideoEncoderProperties::Profile profile;
    const char* format;  // ffprobe's name of the raw stream
    Reader reader;
};

const EncodedCase EncodedCases[] = {
    {"Mjpeg", "JPEG pictures: each one stands alone", VideoEncoderProperties::Profile::MJPEG, "mjpeg", Reader::KeepsUp},
    {"H264Main", "H.264: each frame refers to the one before, so none may be lost after the encoder", VideoEncoderProperties::Profile::H264_MAIN, "h264",
     Reader::KeepsUp},
    {"H264MainSlowBlockingReader",
     "H.264 read slowly through a blocking queue: the queue holds the encoder back, the camera drops before it, and every packet still decodes",
     VideoEncoderProperties::Profile::H264_MAIN, "h264", Reader::SlowBlocking},
    {"H264MainSlowNonBlockingReader",
     "H.264 read slowly through a non-blocking queue: the queue drops its oldest packets, as it promises, so the stream has holes; a decoder still "
     "reads it, a picture from every key frame and none it cannot make",
     VideoEncoderProperties::Profile::H264_MAIN, "h264", Reader::SlowNonBlocking},
};

// Names the case in test listings instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const EncodedCase& c) {
    return out << c.name;
}

class LinkLimitEncoded : public LinkLimitJourneys, public ::testing::WithParamInterface<EncodedCase> {};

// A 720p camera at a thousand frames a second into the video encoder, faster than the encoder (and
// than the link would carry the raw frames). Frames drop at the camera's pool, before the encoder:
// the packets come with skipped sequence numbers, fresh when the application keeps up, and each one
// the application took makes one picture for ffprobe unless its own queue dropped packets.
TEST_P(LinkLimitEncoded, FramesDropBeforeTheEncoderAndThePacketsDecode) {
    const EncodedCase& c = GetParam();
    SCOPED_TRACE(c.why);
    open();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({1280, 720}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 1000.0f);
    auto encoder = pipeline.create<node::VideoEncoder>();
    encoder->setDefaultProfilePreset(30.0f, c.profile);
    encoder->build(*output);
    auto queue = encoder->out.createOutputQueue(4, c.reader == Reader::SlowBlocking);
    constexpr std::size_t WarmUp = 5;
    constexpr std::size_t Packets = 40;
    constexpr std::size_t SlowReads = 20;
    Arrivals coded(WarmUp + Packets);
    if(c.reader == Reader::KeepsUp) coded.watch(*queue);
    pipeline.start();
    const test::CpuContention contention;
    std::vector<std::shared_ptr<Buffer>> packets;
    std::vector<Arrival> arrivals;
    if(c.reader == Reader::KeepsUp) {
        ASSERT_TRUE(test::waitUntil([&] { return coded.complete(); }, 2 * test::patience())) << "only " << coded.list().size() << " packets\n" << emulator->log();
        packets = coded.messages();
        arrivals = coded.list();
    } else {
        for(std::size_t i = 0; i < SlowReads; ++i) {
            auto packet = test::nextMessage<EncodedFrame>(*queue);
            ASSERT_TRUE(packet) << "read " << i << "\n" << emulator->log();
            packets.push_back(packet);
            arrivals.push_back({packet->getSequenceNum(), packet->getTimestampDevice(), Clock::now()});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const json status = emulator->control().status();
    pipeline.stop();
    expectFreshAndSkipping(arrivals);
    if(c.reader == Reader::KeepsUp) expectFewAhead(arrivals, WarmUp, DefaultPool, contention);
    const json pool = framePool(status, camera->id);
    EXPECT_GT(dropped(pool), 0u) << pool.dump();

    std::size_t keyFrames = 0;
    const auto path = std::filesystem::temp_directory_path() / ("link-limit-" + std::to_string(getpid()) + "." + c.format);
    {
        std::ofstream out(path, std::ios::binary);
        for(const auto& packet : packets) {
            const auto bytes = packet->getData();
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            keyFrames += std::static_pointer_cast<EncodedFrame>(packet)->getFrameType() == EncodedFrame::FrameType::I ? 1 : 0;
        }
    }
    const std::string probed = zel::test::runCommand(std::string("ffprobe -v error -f ") + c.format + " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + path.string() + " 2>&1").output;
    std::filesystem::remove(path);
    if(c.reader != Reader::SlowNonBlocking) {
        EXPECT_EQ(probed, std::to_string(packets.size()) + "\n") << "ffprobe's count of pictures (and any complaint)";
        return;
    }
    // The packets the queue dropped leave frames that refer to pictures the decoder never had.
    std::size_t pictures = 0;
    ASSERT_NO_THROW(pictures = std::stoul(probed)) << "ffprobe said: " << probed;
    EXPECT_EQ(probed, std::to_string(pictures) + "\n") << "ffprobe complained";
    EXPECT_GE(pictures, keyFrames);
    EXPECT_LE(pictures, packets.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinkLimitEncoded, ::testing::ValuesIn(EncodedCases), [](const auto& info) { return std::string(info.param.name); });

struct BlockingCase {
    const char* name;
    bool sharedMemory;
};

std::ostream& operator<<(std::ostream& out, const BlockingCase& c) {
    return out << c.name;
}

class LinkLimitBlocking : public LinkLimitJourneys, public ::testing::WithParamInterface<BlockingCase> {};

// A blocking host queue of 4 behind 1080p at a thousand frames a second, read ten times a second for
// a while, then as fast as it comes. The queue makes the host's reader wait, the link then makes the
// device's stream wait, and the camera drops at its pool: once the application reads fast again, the
// frames it gets that were taken before are the queue's, the one the reader waited to put in, the one
// the link carried, the pool's and the one the camera was making at that moment (taken before it,
// pooled after); the next ones are fresh. Meanwhile neither process grows. Before,
// the host held as many frames as the stream's size let the device send unread (ten 1080p frames
// over TCP, 64 descriptors over shared memory), each a tenth of a second older than the one after.
TEST_P(LinkLimitBlocking, ASlowReaderBacksUpToThePoolAndThenSeesFreshFrames) {
    open(GetParam().sharedMemory);
    const auto emulatorProcess = test::processNaming(emulator->directory() + "/control.sock");
    ASSERT_FALSE(emulatorProcess.empty()) << "the emulator process is not found";
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({1920, 1080}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 1000.0f);
    constexpr unsigned QueueSize = 4;
    auto queue = output->createOutputQueue(QueueSize, true);
    pipeline.start();

    constexpr int SlowReads = 16;
    std::vector<std::uint64_t> hostKiB, deviceKiB;
    for(int i = 0; i < SlowReads; ++i) {
        ASSERT_TRUE(test::nextMessage<ImgFrame>(*queue)) << "slow read " << i << "\n" << emulator->log();
        hostKiB.push_back(test::statusKiB("VmRSS"));
        deviceKiB.push_back(test::statusKiB("VmRSS", emulatorProcess));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto fastFrom = Clock::now();
    std::size_t older = 0;
    std::string ages;
    std::shared_ptr<ImgFrame> frame;
    for(;;) {
        frame = test::nextMessage<ImgFrame>(*queue);
        ASSERT_TRUE(frame) << "fast read " << older << "\n" << emulator->log();
        ages += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - frame->getTimestampDevice()).count()) + " ms ";
        if(frame->getTimestampDevice() >= fastFrom) break;
        // Far more old frames than the design lets wait is a failure, not a longer wait.
        if(++older > 100) break;
    }
    const json status = emulator->control().status();
    pipeline.stop();
    EXPECT_LE(older, QueueSize + 2 + DefaultPool + 1) << "frames taken before the application read fast again; their ages: " << ages;
    const json pool = framePool(status, camera->id);
    EXPECT_GT(dropped(pool), 0u) << pool.dump();

    // Nothing grows while the reader is slow: the last half of the samples stays within a few frames
    // of the first half's highest (a 1080p frame is 3 MiB; the renderer's ring comes first).
    const auto grewBy = [](const std::vector<std::uint64_t>& kiB) {
        const auto half = kiB.begin() + static_cast<std::ptrdiff_t>(kiB.size() / 2);
        const std::uint64_t before = *std::max_element(kiB.begin(), half), after = *std::max_element(half, kiB.end());
        return after > before ? after - before : 0;
    };
    constexpr std::uint64_t FewFramesKiB = 24 * 1024;
    EXPECT_LE(grewBy(hostKiB), FewFramesKiB) << "the application's resident set, KiB: " << ::testing::PrintToString(hostKiB);
    EXPECT_LE(grewBy(deviceKiB), FewFramesKiB) << "the emulator's resident set, KiB: " << ::testing::PrintToString(deviceKiB);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkLimitBlocking, ::testing::Values(BlockingCase{"Tcp", false}, BlockingCase{"SharedMemory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stereo depth from two 1280 x 800 mono cameras at a thousand frames a second: more pairs than the
// depth engine, and than the link, could take. The cameras drop at their pools, which the depth
// node's inputs hold; the depth frames come fresh, with skipped numbers.
TEST_F(LinkLimitJourneys, StereoDepthDropsAtTheCamerasPools) {
    open();
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({1280, 800}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 1000.0f)->link(stereo->left);
    right->requestOutput({1280, 800}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 1000.0f)->link(stereo->right);
    auto queue = stereo->depth.createOutputQueue(4, false);
    constexpr std::size_t WarmUp = 2;
    constexpr std::size_t Frames = 8;
    Arrivals depth(WarmUp + Frames);
    depth.watch(*queue);
    pipeline.start();
    const test::CpuContention contention;
    const bool enough = test::waitUntil([&] { return depth.complete(); }, 3 * test::patience());
    const json status = emulator->control().status();
    pipeline.stop();
    ASSERT_TRUE(enough) << "only " << depth.list().size() << " depth frames\n" << emulator->log();
    const auto list = depth.list();
    expectFreshAndSkipping(list);
    expectFewAhead(list, WarmUp, DefaultPool, contention);
    for(const auto& camera : {left, right}) {
        const json pool = framePool(status, camera->id);
        EXPECT_GT(dropped(pool), 0u) << "camera " << camera->id << " " << pool.dump();
    }
}

using test::smallStereo;
using test::SmallStereo;
using test::StereoDefaultPool;

struct StereoOutputCase {
    const char* name;
    const char* why;
    const char* port;  // the output read, as the emulator's status names it
    Node::Output node::StereoDepth::*output;
    std::optional<int> poolFrames;  // the node's setNumFramesPool; none: the default
    std::size_t pool;
};

std::ostream& operator<<(std::ostream& out, const StereoOutputCase& c) {
    return out << c.name;
}

const StereoOutputCase StereoOutputCases[] = {
    {"Depth", "depth, the output most applications read", "depth", &node::StereoDepth::depth, std::nullopt, StereoDefaultPool},
    {"DepthPoolOfOne", "a pool of one: a single depth frame waits for the host at a time", "depth", &node::StereoDepth::depth, 1, 1},
    {"Disparity", "disparity drops at its own pool", "disparity", &node::StereoDepth::disparity, std::nullopt, StereoDefaultPool},
    {"Confidence", "the confidence map drops at its own pool", "confidenceMap", &node::StereoDepth::confidenceMap, std::nullopt, StereoDefaultPool},
    {"RectifiedLeft", "the rectified frames are pooled like the results, and the engine matches nothing nobody takes", "rectifiedLeft",
     &node::StereoDepth::rectifiedLeft, std::nullopt, StereoDefaultPool},
};

class LinkLimitStereoOutputs : public LinkLimitJourneys, public ::testing::WithParamInterface<StereoOutputCase> {};

// One output of the StereoDepth read through a blocking host queue of 4, ten times a second for a
// while, then not until the node drops at the output's pool (the depth engine under a sanitizer
// matches about as fast as that reader reads), then as fast as it comes. The queue makes the host's reader wait, the link the device's
// stream, and the StereoDepth drops at the output's pool instead of waiting to send: once the
// application reads fast again, the frames it gets that were taken before are the queue's, the one
// the reader waited to put in, the one the link carried, the pool's and the pair the node was
// matching as a frame of the pool came free; the next ones are fresh. Before, the depth node waited
// at its send, and the pairs queued before it, and the pairing and rectification behind them, came
// after those, each a tenth of a second older than the next. At a thousand frames a second the
// pairing behind the node pairs frames a few captures apart: it must hold no frame of a camera's
// pool twice, or the cameras stall.
TEST_P(LinkLimitStereoOutputs, ASlowReaderBacksUpToTheStereoPoolAndThenSeesFreshFrames) {
    const StereoOutputCase& c = GetParam();
    SCOPED_TRACE(c.why);
    open();
    Pipeline pipeline(device);
    const SmallStereo pair = smallStereo(pipeline);
    if(c.poolFrames) pair.stereo->setNumFramesPool(*c.poolFrames);
    constexpr unsigned QueueSize = 4;
    auto queue = ((*pair.stereo).*(c.output)).createOutputQueue(QueueSize, true);
    pipeline.start();

    const std::string slow = test::readSlowly(*queue, 8);
    ASSERT_TRUE(slow.empty()) << slow << "\n" << emulator->log();
    json pool;
    EXPECT_TRUE(test::restUntilDropped(*emulator, pair.stereo->id, c.port, pool))
        << "no frame dropped at the StereoDepth's pool: " << pool.dump() << "\n" << emulator->log();
    EXPECT_EQ(pool.value("size", 0u), c.pool) << pool.dump();
    const test::CatchUp caught = test::readFastAfterARest(*queue);
    pipeline.stop();
    ASSERT_TRUE(caught.failure.empty()) << caught.failure << "; ages at the fast reads' start: " << caught.ages << "\n" << emulator->log();
    EXPECT_LE(caught.older, test::mostOlderAfterARest(QueueSize, c.pool)) << "frames taken before the application read fast again; ages at its start: " << caught.ages;
}

INSTANTIATE_TEST_SUITE_P(Outputs, LinkLimitStereoOutputs, ::testing::ValuesIn(StereoOutputCases), [](const auto& info) { return std::string(info.param.name); });

class LinkLimitAlignedDepth : public LinkLimitJourneys, public ::testing::WithParamInterface<bool> {};

// Depth aligned to the colour camera, its host queue never read: the StereoDepth drops every depth
// frame at its pool. It still takes each frame to align to as it comes and keeps what it says, not
// its pixels, so it holds no frame of the colour camera's pool and the colour output keeps coming.
// Before, the frame it kept and the one waiting in its input took the colour camera's pool of two,
// and the colour output stopped with the depth. Both for the input as it comes (it keeps its latest
// frame) and made blocking.
TEST_P(LinkLimitAlignedDepth, DepthDroppedAtItsPoolLetsGoOfTheFramesItAlignsTo) {
    const bool blockingAlignTo = GetParam();
    open();
    Pipeline pipeline(device);
    const SmallStereo pair = smallStereo(pipeline);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* view = colour->requestOutput({320, 240}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f);
    view->link(pair.stereo->inputAlignTo);
    if(blockingAlignTo) pair.stereo->inputAlignTo.setBlocking(true);
    // Never read: once it and the link are full, depth has nowhere to go but the pool.
    auto depthQueue = pair.stereo->depth.createOutputQueue(4, true);
    auto colourQueue = view->createOutputQueue(4, false);
    pipeline.start();
    json pool;
    const bool drops = test::waitUntil(
        [&] {
            pool = framePool(emulator->control().status(), pair.stereo->id, "depth");
            return dropped(pool) > 0;
        },
        test::patience(), std::chrono::milliseconds(50));
    ASSERT_TRUE(drops) << "no depth frame dropped at the StereoDepth's pool: " << pool.dump() << "\n" << emulator->log();

    // From here on the depth frames have nowhere to go.
    constexpr std::size_t ColourFrames = 30;
    std::vector<std::int64_t> sequences;
    while(sequences.size() < ColourFrames) {
        const auto frame = test::nextMessage<ImgFrame>(*colourQueue);
        ASSERT_TRUE(frame) << "the colour output stopped after " << sequences.size() << " frames\n" << emulator->log();
        sequences.push_back(frame->getSequenceNum());
    }
    pipeline.stop();
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end())) << ::testing::PrintToString(sequences);
}

INSTANTIATE_TEST_SUITE_P(AlignInputs, LinkLimitAlignedDepth, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Blocking" : "AsItComes"); });

}  // namespace
}  // namespace zel
