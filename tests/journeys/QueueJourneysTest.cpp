// Output queues as an application uses them on the emulated device, through the public headers
// only: blocking and non-blocking, of one and of many messages, read by get, get with a time-out,
// tryGet and tryGetAll; callbacks added and removed while frames flow; and a reader waiting in get
// when the pipeline ends in each of the ways an application ends it. The oracles are the camera's
// own frame numbering (a queue hands frames out oldest first, a full non-blocking one keeps the
// newest), the queue's callback (it sees every frame sent), and the clock for the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto Deadline = 2 * test::patience();

// A host node whose output never sends: a queue on it stays empty while the pipeline runs.
class Silent : public NodeCRTP<node::ThreadedHostNode, Silent> {
   public:
    static constexpr const char* NAME = "Silent";
    void run() override {
        while(mainLoop()) std::this_thread::sleep_for(5ms);
    }
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

enum class Read { Get, GetWithTimeout, TryGet, TryGetAll };

struct QueueCase {
    const char* name;
    const char* why;
    unsigned size;
    bool blocking;
    Read read;
};

std::ostream& operator<<(std::ostream& out, const QueueCase& c) {
    return out << c.why;
}

class QueueReads : public test::OnEmulatedDevice<::testing::TestWithParam<QueueCase>> {};

// Frames read one way or another arrive oldest first, each at its output's size; a full
// non-blocking queue holds only the newest frames, a blocking one holds back the sender instead.
TEST_P(QueueReads, FramesComeOldestFirstAndAFullQueueKeepsWhatItPromises) {
    const auto& c = GetParam();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto queue = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->createOutputQueue(c.size, c.blocking);
    // A callback runs before its frame is stored, so only the frame of the callback before the
    // latest one is surely in the queue; one reader thread sends them all, one after the other.
    std::atomic<std::int64_t> storedSent{-1};
    std::int64_t latestSent = -1;
    std::atomic<int> sent{0};
    queue->addCallback([&](std::shared_ptr<ADatatype> message) {
        storedSent = latestSent;
        if(auto frame = std::dynamic_pointer_cast<ImgFrame>(message)) latestSent = frame->getSequenceNum();
        ++sent;
    });
    pipeline.start();

    // Let the queue fill and more frames arrive than it holds.
    const int enough = static_cast<int>(c.blocking ? c.size : c.size + 3);
    ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= enough && queue->isFull(); }, Deadline)) << sent.load() << " frames sent\n"
                                                                                                     << emulator->log();
    if(!c.blocking) {
        // Wait for one more send so that the check sees a queue that dropped, not one just filled.
        const int seen = sent.load();
        ASSERT_TRUE(test::waitUntil([&] { return sent.load() > seen; }, Deadline));
    }
    EXPECT_EQ(queue->getSize(), c.size);

    std::vector<std::shared_ptr<ImgFrame>> frames;
    const auto takeOne = [&]() -> std::shared_ptr<ImgFrame> {
        switch(c.read) {
            case Read::Get:
                return queue->get<ImgFrame>();
            case Read::GetWithTimeout: {
                bool timedOut = false;
                auto frame = queue->get<ImgFrame>(Deadline, timedOut);
                EXPECT_FALSE(timedOut);
                return frame;
            }
            case Read::TryGet: {
                std::shared_ptr<ImgFrame> frame;
                EXPECT_TRUE(test::waitUntil([&] { return (frame = queue->tryGet<ImgFrame>()) != nullptr; }, Deadline));
                return frame;
            }
            case Read::TryGetAll:
                break;
        }
        return nullptr;
    };
    if(c.read == Read::TryGetAll) {
        const auto newest = storedSent.load();
        frames = queue->tryGetAll<ImgFrame>();
        ASSERT_GE(frames.size(), static_cast<std::size_t>(c.size)) << "a full queue hands over everything it holds";
        if(!c.blocking) {
            EXPECT_GE(frames.back()->getSequenceNum(), newest) << "the newest frame at the time of the call is among them";
        }
        EXPECT_EQ(queue->getSize(), 0u);
    } else {
        const auto newest = storedSent.load();
        for(unsigned i = 0; i < c.size + 2; ++i) {
            auto frame = takeOne();
            ASSERT_TRUE(frame) << "frame " << i << "\n" << emulator->log();
            frames.push_back(frame);
        }
        if(!c.blocking && c.size == 1) {
            // A queue of one that kept dropping holds the newest frame at the time of the take.
            EXPECT_GE(frames.front()->getSequenceNum(), newest);
        }
    }
    for(std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i]);
        EXPECT_EQ(frames[i]->getWidth(), 160u);
        EXPECT_EQ(frames[i]->getHeight(), 100u);
        if(i > 0) {
            EXPECT_GT(frames[i]->getSequenceNum(), frames[i - 1]->getSequenceNum()) << "frame " << i << " out of order";
        }
    }
    pipeline.stop();
}

const QueueCase QueueCases[] = {
    {"OneNonBlockingGet", "non-blocking queue of one read by get", 1, false, Read::Get},
    {"OneNonBlockingTryGet", "non-blocking queue of one read by tryGet", 1, false, Read::TryGet},
    {"OneBlockingTimedGet", "blocking queue of one read by get with a time-out", 1, true, Read::GetWithTimeout},
    {"OneBlockingTryGetAll", "blocking queue of one read by tryGetAll", 1, true, Read::TryGetAll},
    {"LargeNonBlockingTryGetAll", "large non-blocking queue read by tryGetAll", 32, false, Read::TryGetAll},
    {"LargeBlockingGet", "large blocking queue read by get", 32, true, Read::Get},
    {"LargeNonBlockingTimedGet", "large non-blocking queue read by get with a time-out", 32, false, Read::GetWithTimeout},
};

INSTANTIATE_TEST_SUITE_P(Kinds, QueueReads, ::testing::ValuesIn(QueueCases), [](const auto& info) { return std::string(info.param.name); });

class QueueJourneys : public test::OnEmulatedDevice<> {};

// An empty queue of a running pipeline: the timed get waits its time and no longer, tryGet and
// tryGetAll do not wait at all.
TEST_F(QueueJourneys, AnEmptyQueueWaitsOnlyAsLongAsAsked) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto frames = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    auto silent = pipeline.create<Silent>();
    auto empty = silent->out.createOutputQueue(4, false);
    pipeline.start();
    ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames, Deadline)) << emulator->log();

    const auto timeout = 300ms;
    bool timedOut = false;
    const auto begin = Clock::now();
    EXPECT_EQ(empty->get<Buffer>(timeout, timedOut), nullptr);
    const auto waited = Clock::now() - begin;
    EXPECT_TRUE(timedOut);
    EXPECT_GE(waited, timeout) << "the timed get returned before its time";
    EXPECT_LT(waited, Deadline) << "the timed get waited far past its time";
    EXPECT_EQ(empty->tryGet<Buffer>(), nullptr);
    EXPECT_TRUE(empty->tryGetAll<Buffer>().empty());
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

// Callbacks come and go while frames flow: a removed callback is not called again once
// removeCallback returned, the others go on, ids are never handed out twice.
TEST_F(QueueJourneys, CallbacksAddedAndRemovedWhileFramesFlow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto queue = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->createOutputQueue(2, false);
    std::atomic<int> kept{0};
    const auto keptId = queue->addCallback([&] { ++kept; });
    pipeline.start();

    std::vector<MessageQueue::CallbackId> ids{keptId};
    for(int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
        std::atomic<int> callsAfterRemoval{0};
        const auto id = queue->addCallback([&](std::string name, std::shared_ptr<ADatatype> message) {
            EXPECT_TRUE(std::dynamic_pointer_cast<ImgFrame>(message));
            (void)name;
            if(removed) ++callsAfterRemoval;
            ++calls;
        });
        for(const auto earlier : ids) EXPECT_NE(id, earlier) << "an id handed out twice";
        ids.push_back(id);
        ASSERT_TRUE(test::waitUntil([&] { return calls.load() >= 2; }, Deadline)) << emulator->log();
        ASSERT_TRUE(queue->removeCallback(id));
        removed = true;
        const int keptAtRemoval = kept.load();
        ASSERT_TRUE(test::waitUntil([&] { return kept.load() >= keptAtRemoval + 3; }, Deadline)) << "the other callback stopped being called";
        EXPECT_EQ(callsAfterRemoval.load(), 0);
        EXPECT_FALSE(queue->removeCallback(id)) << "removed twice";
    }
    // The frames went into the queue as well.
    EXPECT_TRUE(test::nextMessage<ImgFrame>(*queue, Deadline));
    pipeline.stop();
}

// A queue's limit and policy changed while frames flow: a lower limit trims the queue at the next
// send, a higher one lets it grow again, and a queue made blocking fills to its limit and waits
// there, handing its frames over oldest first and the frames going on after the take.
TEST_F(QueueJourneys, LimitAndPolicyChangedWhileFramesFlow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto queue = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->createOutputQueue(16, false);
    std::atomic<int> sent{0};
    queue->addCallback([&] { ++sent; });
    pipeline.start();
    ASSERT_TRUE(test::waitUntil([&] { return queue->getSize() >= 8; }, Deadline)) << emulator->log();

    queue->setMaxSize(2);
    // Two more sends: the first trims, the second surely finished storing.
    const int at = sent.load();
    ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= at + 2; }, Deadline));
    EXPECT_EQ(queue->getSize(), 2u);

    queue->setMaxSize(6);
    queue->setBlocking(true);
    ASSERT_TRUE(test::waitUntil([&] { return queue->isFull(); }, Deadline));
    EXPECT_EQ(queue->getSize(), 6u);
    const auto held = queue->tryGetAll<ImgFrame>();
    ASSERT_EQ(held.size(), 6u);
    for(std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_GT(held[i]->getSequenceNum(), held[i - 1]->getSequenceNum()) << "frame " << i;
    }
    // The reader that waited for room goes on: newer frames follow.
    const auto after = test::nextMessage<ImgFrame>(*queue, Deadline);
    ASSERT_TRUE(after) << emulator->log();
    EXPECT_GT(after->getSequenceNum(), held.back()->getSequenceNum());
    pipeline.stop();
}

enum class Ending { Stop, PipelineDestroyed, DeviceClosed, NodeThrew };

struct EndingCase {
    const char* name;
    const char* why;
    Ending ending;
};

std::ostream& operator<<(std::ostream& out, const EndingCase& c) {
    return out << c.why;
}

// Stops after a few frames by throwing.
class Faulty : public NodeCRTP<node::ThreadedHostNode, Faulty> {
   public:
    static constexpr const char* NAME = "Faulty";
    void run() override {
        for(int i = 0; mainLoop(); ++i) {
            auto frame = in.get<ImgFrame>();
            if(i == 2) throw std::runtime_error("faulty node gives up");
        }
    }
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
};

class QueueAtTheEnd : public test::OnEmulatedDevice<::testing::TestWithParam<EndingCase>> {};

// A reader waiting in get (no time-out) on a queue whose pipeline ends: the wait ends with the
// queue's exception, and every later read fails at once instead of waiting for frames that no
// longer come.
TEST_P(QueueAtTheEnd, AWaitingReaderIsReleasedAndLaterReadsFailAtOnce) {
    const auto& c = GetParam();
    auto pipeline = std::make_unique<Pipeline>(device);
    auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto output = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
    if(c.ending == Ending::NodeThrew) output->link(pipeline->create<Faulty>()->in);
    auto frames = output->createOutputQueue(4, false);
    // A queue that never gets a message, so the reader surely waits when the end comes.
    auto silent = pipeline->create<Silent>();
    auto waitedOn = silent->out.createOutputQueue(4, false);
    pipeline->start();
    ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames, Deadline)) << emulator->log();

    std::promise<std::string> outcome;
    auto released = outcome.get_future();
    std::thread reader([&] {
        try {
            waitedOn->get();
            outcome.set_value("a message");
        } catch(const MessageQueue::QueueException& e) {
            outcome.set_value(e.what());
        } catch(const std::exception& e) {
            outcome.set_value(std::string("another error: ") + e.what());
        }
    });
    switch(c.ending) {
        case Ending::Stop:
            pipeline->stop();
            break;
        case Ending::PipelineDestroyed:
            pipeline.reset();
            break;
        case Ending::DeviceClosed:
            device->close();
            break;
        case Ending::NodeThrew:
            break;
    }
    const bool ended = released.wait_for(Deadline) == std::future_status::ready;
    if(!ended) {
        // Free the reader so that the test can end and report.
        waitedOn->close();
    }
    reader.join();
    ASSERT_TRUE(ended) << "the reader still waits after the end\n" << emulator->log();
    EXPECT_EQ(released.get(), "MessageQueue was closed");
    if(pipeline) {
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline->isRunning(); }, Deadline)) << "the pipeline still says it runs";
    }
    for(auto* queue : {frames.get(), waitedOn.get()}) {
        bool timedOut = false;
        EXPECT_THROW(queue->get<ADatatype>(Deadline, timedOut), MessageQueue::QueueException);
        EXPECT_THROW(queue->tryGet(), MessageQueue::QueueException);
        EXPECT_THROW(queue->tryGetAll(), MessageQueue::QueueException);
    }
}

const EndingCase Endings[] = {
    {"Stop", "the application stops the pipeline", Ending::Stop},
    {"PipelineDestroyed", "the application lets go of the running pipeline", Ending::PipelineDestroyed},
    {"DeviceClosed", "the application closes the device the pipeline runs on", Ending::DeviceClosed},
    {"NodeThrew", "a node of the pipeline throws", Ending::NodeThrew},
};

INSTANTIATE_TEST_SUITE_P(Endings, QueueAtTheEnd, ::testing::ValuesIn(Endings), [](const auto& info) { return std::string(info.param.name); });

// Takes nothing: its blocking input of one fills and stays full.
class Stuck : public NodeCRTP<node::ThreadedHostNode, Stuck> {
   public:
    static constexpr const char* NAME = "Stuck";
    void run() override {
        while(mainLoop()) std::this_thread::sleep_for(5ms);
    }
    Input in{*this, {"in", "", true, 1, {{DatatypeEnum::Buffer, true}}, false}};
};

class InputQueueAtTheEnd : public test::OnEmulatedDevice<::testing::TestWithParam<EndingCase>> {};

// The application sends into a blocking input queue of one in front of a node that takes nothing:
// once everything between is full its send waits, and the end of the pipeline must release it
// with the queue's exception; later sends fail at once.
TEST_P(InputQueueAtTheEnd, ABlockedSendIsReleasedAndLaterSendsFailAtOnce) {
    const auto& c = GetParam();
    auto pipeline = std::make_unique<Pipeline>(device);
    auto camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto frames = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    auto stuck = pipeline->create<Stuck>();
    auto input = stuck->in.createInputQueue(1, true);
    pipeline->start();
    ASSERT_TRUE(test::nextMessage<ImgFrame>(*frames, Deadline)) << emulator->log();

    std::atomic<int> sent{0};
    std::promise<std::string> outcome;
    auto released = outcome.get_future();
    std::thread sender([&] {
        try {
            for(;;) {
                input->send(std::make_shared<Buffer>());
                ++sent;
            }
        } catch(const MessageQueue::QueueException& e) {
            outcome.set_value(e.what());
        } catch(const std::exception& e) {
            outcome.set_value(std::string("another error: ") + e.what());
        }
    });
    // The node's input, the hidden node's hand and the input queue's own slot hold one each.
    ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= 3; }, Deadline));
    switch(c.ending) {
        case Ending::Stop:
            pipeline->stop();
            break;
        case Ending::PipelineDestroyed:
            pipeline.reset();
            break;
        case Ending::DeviceClosed:
            device->close();
            break;
        case Ending::NodeThrew:
            break;
    }
    const bool ended = released.wait_for(Deadline) == std::future_status::ready;
    if(!ended) sender.detach();
    ASSERT_TRUE(ended) << "the send still waits after the end";
    sender.join();
    EXPECT_EQ(released.get(), "MessageQueue was closed");
    EXPECT_EQ(sent.load(), 3) << "sends that went through: the fourth waited until the end";
    EXPECT_THROW(input->send(std::make_shared<Buffer>()), MessageQueue::QueueException);
    EXPECT_THROW(input->trySend(std::make_shared<Buffer>()), MessageQueue::QueueException);
}

const EndingCase InputEndings[] = {
    {"Stop", "the application stops the pipeline", Ending::Stop},
    {"PipelineDestroyed", "the application lets go of the running pipeline", Ending::PipelineDestroyed},
    {"DeviceClosed", "the application closes the device the pipeline runs on", Ending::DeviceClosed},
};

INSTANTIATE_TEST_SUITE_P(Endings, InputQueueAtTheEnd, ::testing::ValuesIn(InputEndings), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
