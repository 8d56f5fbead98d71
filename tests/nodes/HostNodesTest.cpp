// MessageDemux, HostNode, the benchmark nodes and the example producer, run on the host.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>

#include "NodeFixtures.hpp"
#include "support/Wait.hpp"
#include "TestPipeline.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"
#include "zelvio/pipeline/node/HostNode.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/test/MyProducer.hpp"

using namespace std::chrono_literals;
using zel::ADatatype;
using zel::Buffer;
using zel::MessageGroup;
using zel::test::makeBuffer;
using zel::test::SinkNode;
using zel::test::TestPipeline;

namespace {
// Returns the next message of the queue, or null once the limit has passed. The timedOut flag is
// dropped here, so callers judge by the pointer alone. The tests use the default patience where a
// message must come and a short limit such as 100 ms where none may come.
template <typename T = ADatatype>
std::shared_ptr<T> take(zel::MessageQueue& q, std::chrono::milliseconds limit = zel::test::patience()) {
    bool timedOut = false;
    return q.get<T>(limit, timedOut);
}
// Adds a fresh sink to the pipeline and links it to the output, so a test reads what a node sent
// from sink->in. Call it before the node starts: a message sent while nothing is linked would not
// reach the sink.
std::shared_ptr<SinkNode> sinkFor(zel::Node::Output& out, const std::shared_ptr<TestPipeline>& p) {
    auto sink = std::make_shared<SinkNode>();
    p->add(sink);
    out.link(sink->in);
    return sink;
}
}  // namespace

TEST(MessageDemux, SendsEachMemberOnItsOutputAndComplainsAboutMissingOnes) {
    auto p = std::make_shared<TestPipeline>();
    auto demux = std::make_shared<zel::node::MessageDemux>();
    p->add(demux);
    demux->setRunOnHost(true);
    // Outputs are made by name on lookup. Nothing asks for one called "extra", so the third member
    // of the group below has no output to leave by.
    auto left = sinkFor(demux->outputs["left"], p);
    auto right = sinkFor(demux->outputs["right"], p);
    demux->start();

    auto group = std::make_shared<MessageGroup>();
    // The pointers are kept because the checks compare addresses, which an equal copy would fail.
    auto l = makeBuffer(1), r = makeBuffer(2), extra = makeBuffer(3);
    group->add("left", l);
    group->add("right", r);
    group->add("extra", extra);
    demux->input.send(group);
    EXPECT_EQ(take(left->in), l) << "members go out as the same objects";
    EXPECT_EQ(take(right->in), r);

    auto partial = std::make_shared<MessageGroup>();
    partial->add("left", makeBuffer(4));
    // This is queued ahead of the partial group, so receiving 4 next on the left also shows that
    // the node went on after a message of the wrong type.
    demux->input.send(makeBuffer(99));  // not a group: dropped
    demux->input.send(partial);
    EXPECT_EQ(std::static_pointer_cast<Buffer>(take(left->in))->getSequenceNum(), 4);
    EXPECT_EQ(partial->getNumMessages(), 1u) << "the group gains no member by the lookup";
    // Buffer 2 was already taken from this sink, so anything found here would have come from the
    // partial group.
    EXPECT_EQ(take(right->in, 100ms), nullptr);
    // The stop has to come before the wait: wait blocks until the node's thread has ended, and the
    // demux would otherwise go on waiting for input.
    p->stop();
    demux->wait();
}

namespace {
// A host node with an easily predicted result: one buffer whose sequence number is the sum of
// those of the group's members. Members 2 and 40 give 42, and a group with a single member gives
// that member's number, so a result tells which group it came from.
class Summer : public zel::NodeCRTP<zel::node::HostNode, Summer> {
   public:
    static constexpr const char* NAME = "Summer";
    std::shared_ptr<Buffer> handleGroup(std::shared_ptr<MessageGroup> group) override {
        // Counted before the early return, so groups that produce no result are counted as well.
        ++handled;
        if(returnNull) return nullptr;
        auto out = std::make_shared<Buffer>();
        std::int64_t sum = 0;
        // The static cast relies on each member being a Buffer, so tests may put nothing else in
        // the group. An empty group would give 0.
        for(auto& [name, m] : *group) sum += std::static_pointer_cast<Buffer>(m)->getSequenceNum();
        out->setSequenceNum(sum);
        return out;
    }
    // Atomic because the node's thread may increment it while the test polls it.
    std::atomic<int> handled{0};
    // A plain bool that handleGroup reads on the node's thread, so set it before start().
    bool returnNull = false;
};

// Gives each buffer the same timestamp, one hour after the steady clock's epoch. Two such buffers
// are zero apart, so the sync can group them however long the test takes between the sends.
std::shared_ptr<Buffer> stamped(std::int64_t seq) {
    auto b = makeBuffer(seq);
    b->setTimestamp(Buffer::SteadyTimePoint(std::chrono::hours(1)));
    return b;
}
}  // namespace

TEST(HostNode, SyncsInputsAndSendsWhatHandleGroupReturns) {
    auto p = std::make_shared<TestPipeline>();
    auto node = std::make_shared<Summer>();
    p->add(node);
    auto results = sinkFor(node->resultOutput, p);
    // These bare lookups are made for their side effect: inputs "a" and "b" exist before
    // buildStage1() runs.
    node->inputs["a"];
    node->inputs["b"];
    node->buildStage1();
    EXPECT_TRUE(node->groupSync->runOnHost());
    // The sync is a node with its own thread, and the test starts it by hand just like the summing
    // node. Without it the buffers sent to "a" and "b" would never be combined into a group.
    node->groupSync->start();
    node->start();
    node->inputs["a"].send(stamped(2));
    node->inputs["b"].send(stamped(40));
    auto result = take<Buffer>(results->in);
    ASSERT_NE(result, nullptr);
    // 42 needs both buffers in one group; handled separately, they would give 2 or 40.
    EXPECT_EQ(result->getSequenceNum(), 42);
    p->stop();
    node->wait();
    // Two threads were started, so both are waited for before the nodes go out of scope.
    node->groupSync->wait();
}

TEST(HostNode, SyncOnDeviceWhenAskedAndNullResultsSendNothing) {
    // This node is neither added to a pipeline nor started; just the wiring left by buildStage1()
    // is examined.
    auto node = std::make_shared<Summer>();
    node->setSyncOnHost(false);
    node->buildStage1();
    EXPECT_FALSE(node->groupSync->runOnHost());
    EXPECT_TRUE(node->groupSync->out.getQueues().size() == 1);

    auto p = std::make_shared<TestPipeline>();
    auto quiet = std::make_shared<Summer>();
    p->add(quiet);
    // Set before start(), since the node's thread reads it without a lock.
    quiet->returnNull = true;
    auto results = sinkFor(quiet->resultOutput, p);
    quiet->start();
    // Sending to groupInput directly bypasses the sync, so buildStage1() is not needed. Empty
    // groups will do, because handleGroup returns before it looks at the members.
    quiet->groupInput.send(std::make_shared<MessageGroup>());
    quiet->groupInput.send(std::make_shared<MessageGroup>());
    ASSERT_TRUE([&] {
        // The wait ends at two or more and the exact count is compared afterwards, so a surplus
        // call fails the test at once instead of running into the timeout.
        zel::test::waitUntil([&] { return quiet->handled >= 2; });
        return quiet->handled == 2;
    }());
    EXPECT_EQ(results->in.getSize(), 0u);
    p->stop();
    quiet->wait();
}

TEST(HostNode, ProcessingInPipelinePostsTasksInOrder) {
    auto p = std::make_shared<TestPipeline>();
    auto node = std::make_shared<Summer>();
    p->add(node);
    // In this mode the node's own thread does not call handleGroup. It posts one task per group to
    // the pipeline, and the work is done by whichever thread runs that task, here the test's.
    node->setProcessInPipeline(true);
    auto results = sinkFor(node->resultOutput, p);
    node->start();
    for(int i = 0; i < 3; ++i) {
        auto g = std::make_shared<MessageGroup>();
        // With a single member the sum is i itself, so each result names the group it was made
        // from.
        g->add("x", makeBuffer(i));
        node->groupInput.send(g);
    }
    // Nobody runs the task loop yet: the groups wait as tasks, nothing is sent.
    ASSERT_TRUE([&] {
        zel::test::waitUntil([&] { return p->tasks.getSize() >= 3; });
        return p->tasks.getSize() == 3;
    }());
    // Still zero with three tasks queued: the groups were received, but none was processed on the
    // node's thread.
    EXPECT_EQ(node->handled.load(), 0);
    for(int i = 0; i < 3; ++i) {
        std::function<void()> task;
        // Stopping here on failure matters, because calling an empty std::function throws.
        ASSERT_TRUE(p->tasks.tryPop(task));
        // Runs handleGroup and sends the result on this thread. Taking one result per task ties
        // task i to group i and so checks the order.
        task();
        EXPECT_EQ(std::static_pointer_cast<Buffer>(take(results->in))->getSequenceNum(), i);
    }
    p->stop();
    node->wait();
}

TEST(BenchmarkIn, ReportsEveryNMeasuredMessagesAndPassesAllOn) {
    auto p = std::make_shared<TestPipeline>();
    auto in = std::make_shared<zel::node::BenchmarkIn>();
    p->add(in);
    in->setRunOnHost(true);
    // The first message of a window opens it and is not counted. With a window of 2, message 1
    // opens, 2 and 3 are measured and complete the report, and 4 opens the next window.
    in->sendReportEveryNMessages(2);
    in->measureIndividualLatencies(true);
    in->logReportsAsWarnings(false);
    auto reports = sinkFor(in->report, p);
    auto pass = sinkFor(in->passthrough, p);
    // Blocking, so that sending four messages in a row cannot push out older ones before the node
    // takes them; a lost message would shift the window.
    in->input.setBlocking(true);
    in->start();
    std::vector<std::shared_ptr<Buffer>> sent;
    for(int i = 1; i <= 4; ++i) {
        auto b = makeBuffer(i);
        // Dated one second back, so each latency is at least 1 second. The upper bound of 60
        // checked below would expose a value in milliseconds, which would be 1000 or more.
        b->setTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()) - 1s);
        sent.push_back(b);
        in->input.send(b);
    }
    for(int i = 0; i < 4; ++i) EXPECT_EQ(take(pass->in), sent[static_cast<std::size_t>(i)]);
    auto report = take<zel::BenchmarkReport>(reports->in);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->numMessagesReceived, 2.0f);
    ASSERT_EQ(report->latencies.size(), 2u);
    EXPECT_GE(report->averageLatency, 1.0f);
    EXPECT_LT(report->averageLatency, 60.0f);
    EXPECT_EQ(take(reports->in, 100ms), nullptr) << "m4 opened the next window";
    p->stop();
    in->wait();
}

TEST(BenchmarkIn, LatenciesAttachedUpToAThousand) {
    // The two sizes sit on either side of the limit: a window of 1000 still lists its latencies,
    // while one of 1001 sends a report with an empty list.
    for(unsigned n : {1000u, 1001u}) {
        auto p = std::make_shared<TestPipeline>();
        auto in = std::make_shared<zel::node::BenchmarkIn>();
        p->add(in);
        in->setRunOnHost(true);
        in->sendReportEveryNMessages(n);
        in->measureIndividualLatencies(true);
        in->logReportsAsWarnings(false);
        auto reports = sinkFor(in->report, p);
        in->input.setBlocking(true);
        in->start();
        // Runs to n inclusive, which makes n + 1 messages: one to open the window and n to fill
        // it.
        for(unsigned i = 0; i <= n; ++i) in->input.send(makeBuffer(i));
        auto report = take<zel::BenchmarkReport>(reports->in);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->latencies.size(), n == 1000u ? 1000u : 0u) << n;
        p->stop();
        in->wait();
    }
}

// A node's own logger is protected: reached through a member pointer taken in a derived class.
struct LoggerAccess : zel::ThreadedNode {
    using zel::ThreadedNode::logger;
};

// A window of no messages has nothing to measure: its report would be 0 messages over no time, a
// rate that is no number, on every message. It is taken as the default window of 50, and said so.
TEST(BenchmarkIn, AWindowOfNoMessagesIsTheDefaultWindow) {
    auto p = std::make_shared<TestPipeline>();
    auto in = std::make_shared<zel::node::BenchmarkIn>();
    p->add(in);
    in->setRunOnHost(true);
    in->sendReportEveryNMessages(0);
    in->logReportsAsWarnings(false);
    // Keeps the last 16 log lines in memory. It is attached before start(), so the message about
    // the replaced window size is caught whenever the node logs it.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    (in.get()->*(&LoggerAccess::logger))->sinks().push_back(lines);
    auto reports = sinkFor(in->report, p);
    auto pass = sinkFor(in->passthrough, p);
    in->input.setBlocking(true);
    in->start();
    // 51 messages: number 0 opens the window and 1 to 50 fill it, so the report is due with the
    // last one.
    for(int i = 0; i <= 50; ++i) {
        in->input.send(makeBuffer(i));
        // Taking each message back before sending the next keeps the loop in step with the node.
        ASSERT_TRUE(take(pass->in)) << "message " << i;
        if(i < 50) {
            EXPECT_EQ(reports->in.getSize(), 0u) << "no report before the window of 50 is full, message " << i;
        }
    }
    auto report = take<zel::BenchmarkReport>(reports->in);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->numMessagesReceived, 50.0f);
    EXPECT_TRUE(std::isfinite(report->fps)) << report->fps;
    EXPECT_TRUE(std::isfinite(report->averageLatency)) << report->averageLatency;
    const std::string said = "BenchmarkIn: a report every 0 messages measures nothing; reporting every 50 messages";
    EXPECT_TRUE(zel::test::waitUntil([&] {
        // The sink returns formatted lines, which may have a time and level in front, so the text
        // is searched for within each line.
        for(const auto& line : lines->last_formatted())
            if(line.find(said) != std::string::npos) return true;
        return false;
    }));
    p->stop();
    in->wait();
}

TEST(BenchmarkOut, SendsTheSameBufferOrFreshFramesSharingPixels) {
    auto p = std::make_shared<TestPipeline>();
    auto out = std::make_shared<zel::node::BenchmarkOut>();
    p->add(out);
    out->setRunOnHost(true);
    out->setNumMessagesToSend(3);
    auto sink = sinkFor(out->out, p);
    auto b = makeBuffer(5);
    out->input.send(b);
    out->start();
    // One input message is sent three times, and for a plain Buffer it is the same object each
    // time.
    for(int i = 0; i < 3; ++i) EXPECT_EQ(take(sink->in), b);
    // No stop is needed first: the node ends by itself after its three messages. Once its thread
    // is done, an empty sink proves that there was no fourth.
    out->wait();
    EXPECT_EQ(sink->in.getSize(), 0u);
    p->stop();

    auto p2 = std::make_shared<TestPipeline>();
    auto frames = std::make_shared<zel::node::BenchmarkOut>();
    p2->add(frames);
    frames->setRunOnHost(true);
    frames->setNumMessagesToSend(5);
    auto sink2 = sinkFor(frames->out, p2);
    auto frame = std::make_shared<zel::ImgFrame>();
    frame->setData(std::vector<std::uint8_t>{1, 2, 3, 4});
    frame->setSequenceNum(77);
    frames->input.send(frame);
    frames->start();
    // Holds the preceding frame so that timestamps can be compared in pairs; they may be equal but
    // must not go back.
    std::shared_ptr<zel::ImgFrame> previous;
    for(int i = 0; i < 5; ++i) {
        auto got = take<zel::ImgFrame>(sink2->in);
        ASSERT_NE(got, nullptr);
        // Unlike a plain Buffer, an ImgFrame goes out as a new object with the same data pointer
        // and sequence number. That leaves room for a timestamp of its own without touching the
        // input frame.
        EXPECT_NE(got, frame);
        EXPECT_EQ(got->data, frame->data) << "pixels are shared, not copied";
        EXPECT_EQ(got->getSequenceNum(), 77);
        if(previous) {
            EXPECT_GE(got->getTimestamp(), previous->getTimestamp());
        }
        previous = got;
    }
    frames->wait();
    p2->stop();
}

TEST(BenchmarkOut, ZeroMessagesSendsNothingAndPacingHoldsTheRate) {
    auto p = std::make_shared<TestPipeline>();
    auto none = std::make_shared<zel::node::BenchmarkOut>();
    p->add(none);
    none->setRunOnHost(true);
    none->setNumMessagesToSend(0);
    auto sink = sinkFor(none->out, p);
    none->input.send(makeBuffer());
    none->start();
    // Returns without a stop because a count of zero ends the node as well, and makes the size
    // check below final.
    none->wait();
    EXPECT_EQ(sink->in.getSize(), 0u);

    auto paced = std::make_shared<zel::node::BenchmarkOut>();
    p->add(paced);
    paced->setRunOnHost(true);
    paced->setNumMessagesToSend(4);
    paced->setFps(20);
    auto sink2 = sinkFor(paced->out, p);
    paced->input.send(makeBuffer());
    // Taken before start(), so the time the thread needs to start can only lengthen the measured
    // span, never shorten it.
    const auto start = std::chrono::steady_clock::now();
    paced->start();
    paced->wait();
    // Four sends at 20 fps: three periods of 50 ms at least, whatever the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Nothing was taken while the node ran, so all four messages must still be queued in the sink.
    EXPECT_EQ(sink2->in.getSize(), 4u);
    p->stop();
}

TEST(MyProducer, SendsAThreeByteBufferAboutEveryOneAndAHalfSeconds) {
    auto p = std::make_shared<TestPipeline>();
    auto producer = std::make_shared<zel::node::test::MyProducer>();
    p->add(producer);
    auto sink = sinkFor(producer->out, p);
    EXPECT_STREQ(producer->getName(), "MyProducer");
    EXPECT_TRUE(producer->isBuiltInNode());
    producer->start();
    // The producer sends at its own pace, not in answer to a message from the test, so the wait is
    // given twice the usual patience.
    auto m = take<Buffer>(sink->in, 2 * zel::test::patience());
    ASSERT_NE(m, nullptr);
    const auto data = m->getData();
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), (std::vector<std::uint8_t>{1, 2, 3}));
    p->stop();
    producer->wait();
}
