// The aggregation node run on the host and the state merge node, each alone with its queues fed by
// the test: answers per request, repeats, trace mode, matching of answers to requests and merging.
#include <gtest/gtest.h>

#include "nodes/NodeFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/node/PipelineStateMerge.hpp"
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"

namespace {

using namespace zel;
using namespace std::chrono_literals;
using node::PipelineStateMerge;
using node::internal::PipelineEventAggregation;
using test::SinkNode;

// Leaving `repeat` empty asks for a single answer. The merge tests pass 0 as `seq` because the
// merge node numbers requests itself, so a request sent as 0 is forwarded as 1.
std::shared_ptr<PipelineEventAggregationConfig> request(std::int64_t seq, std::optional<std::uint32_t> repeat = std::nullopt) {
    auto r = std::make_shared<PipelineEventAggregationConfig>();
    r->sequenceNum = seq;
    r->repeatIntervalSeconds = repeat;
    return r;
}

// A state keys its `nodeStates` by the `nodeId` given here, which is why a ping from node 7 is
// later looked up as `count(7)`.
std::shared_ptr<PipelineEvent> loopPing(std::int64_t nodeId, std::int64_t seq) {
    auto e = std::make_shared<PipelineEvent>();
    e->type = PipelineEvent::Type::LOOP;
    e->nodeId = nodeId;
    e->sequenceNum = seq;
    e->setTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()));
    return e;
}

// Nodes outside a pipeline: ids of their own and no trace events of the test's sinks.
void quiet(std::initializer_list<Node*> nodes) {
    // Counting starts at 100 to stay clear of the ids the fixtures set by hand (1 and 5). A node
    // that already has an id keeps it and uses up no number, so in the aggregation fixture `out`
    // gets 100 and `trace` 101.
    std::int64_t id = 100;
    for(auto* n : nodes) {
        if(n->id == -1) n->id = id++;
        n->getPipelineEventDispatcher()->eventsEnabled = false;
    }
}

// The `timedOut` flag is dropped because callers judge by the pointer: a message that does not
// come within `patience()` has to show up in their ASSERT_TRUE before anything is dereferenced.
template <typename T>
std::shared_ptr<T> next(SinkNode& sink) {
    bool timedOut = false;
    return sink.in.get<T>(test::patience(), timedOut);
}

// ---- aggregation node ----

struct AggregationFixture : ::testing::Test {
    void SetUp() override {
        aggregation = std::make_shared<PipelineEventAggregation>();
        out = std::make_shared<SinkNode>();
        trace = std::make_shared<SinkNode>();
        // The id is set before `quiet`, which would otherwise hand out 100 here.
        aggregation->id = 1;
        quiet({aggregation.get(), out.get(), trace.get()});
        aggregation->setRunOnHost(true);
        aggregation->out.link(out->in);
        aggregation->outTrace.link(trace->in);
        events = &aggregation->inputs["Source - 7"];
    }
    void TearDown() override {
        // `stop` has to come first, since `wait` returns only when the node's run has ended. One
        // test below already calls both itself, so the pair must also bear a second call.
        aggregation->stop();
        aggregation->wait();
    }
    std::shared_ptr<PipelineEventAggregation> aggregation;
    std::shared_ptr<SinkNode> out;
    std::shared_ptr<SinkNode> trace;
    // Points into the `inputs` of `aggregation` and owns nothing, so it is valid only as long as
    // that node lives.
    Node::Input* events = nullptr;
};

TEST_F(AggregationFixture, OneAnswerPerRequest) {
    // Both pings are queued before the start, so the node finds them waiting when it begins to
    // run.
    events->send(loopPing(7, 0));
    events->send(loopPing(7, 1));
    aggregation->start();
    // The request numbers start at 11 so that they cannot be mistaken for the state's own count:
    // request 11 is answered by state 0 and request 12 by state 1.
    aggregation->request.send(request(11));
    aggregation->request.send(request(12));
    const auto first = next<PipelineState>(*out);
    const auto second = next<PipelineState>(*out);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->requestSequenceNum, 11u);
    EXPECT_EQ(first->sequenceNum, 0);
    EXPECT_EQ(second->requestSequenceNum, 12u) << "no repeat or extra state came between the two answers";
    EXPECT_EQ(second->sequenceNum, 1);
}

TEST_F(AggregationFixture, RepeatsComeOnlyAfterARefreshAndAreRecheckedEvery100ms) {
    aggregation->properties.statsUpdateIntervalMs = 3000;
    // The aggregator exists and was refreshed before the request; the next refresh is 3 s later.
    events->send(loopPing(7, 0));
    aggregation->start();
    // An empty queue shows that the ping was taken. If the request overtook it, the first refresh
    // could fall after the first answer and bring the repeat early.
    ASSERT_TRUE(test::waitUntil([&] { return events->getSize() == 0; }));
    aggregation->request.send(request(1, 1));
    const auto first = next<PipelineState>(*out);
    ASSERT_TRUE(first);
    const auto firstAt = std::chrono::steady_clock::now();
    const auto repeat = next<PipelineState>(*out);
    ASSERT_TRUE(repeat);
    // The request asks for a repeat every second, but the next refresh is due only at about 3 s. A
    // repeat driven by the interval alone would arrive after about 1 s and fail the 1500 ms bound.
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, 1500ms) << "no repeat before the statistics changed";
    // Assemblies that found nothing refreshed were not sent but counted: one every 100 ms after the first second.
    EXPECT_GT(repeat->sequenceNum, 5) << "repeat numbered " << repeat->sequenceNum;
    EXPECT_EQ(repeat->requestSequenceNum, 1u);
    ASSERT_TRUE(repeat->nodeStates.count(7));
}

TEST_F(AggregationFixture, TheFirstRepeatingRequestWithTraceOutputFeedsTheTraceThreadOnly) {
    aggregation->setTraceOutput(true);
    aggregation->start();
    // Request 1 is sent first, so if it were answered on `out`, its state would be the one read
    // below instead of the answer to request 2.
    aggregation->request.send(request(1, 1));
    aggregation->request.send(request(2));
    const auto answer = next<PipelineState>(*out);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->requestSequenceNum, 2u) << "the trace request got no answer on out";
    // The trace states are numbered 0 and 1 although `out` also sent a state, so the two outputs
    // count separately. No ping is ever sent here, so these repeats do not depend on refreshed
    // statistics.
    const auto t0 = next<PipelineState>(*trace);
    const auto t1 = next<PipelineState>(*trace);
    ASSERT_TRUE(t0 && t1);
    EXPECT_EQ(t0->sequenceNum, 0);
    EXPECT_EQ(t1->sequenceNum, 1);
    EXPECT_EQ(t1->requestSequenceNum, 1u);
    // A second repeating request is answered on out.
    aggregation->request.send(request(3, 1));
    const auto third = next<PipelineState>(*out);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->requestSequenceNum, 3u);
}

TEST_F(AggregationFixture, StopJoinsEveryThreadWhileTheyWait) {
    aggregation->setTraceOutput(true);
    aggregation->start();
    aggregation->request.send(request(1, 1));
    // Receiving a trace state proves that the trace thread is running, so the stop meets it during
    // its one-second wait rather than before it began.
    ASSERT_TRUE(next<PipelineState>(*trace));
    aggregation->stop();
    aggregation->wait();
    // Reached only if `wait` returned; a thread that is not joined would show as a hang, not as a
    // failed check.
    SUCCEED() << "the run returned with its event handler and trace thread joined";
}

// ---- merge node ----

std::shared_ptr<PipelineState> state(std::uint32_t answers, std::int64_t nodeId, std::int64_t seq, std::chrono::nanoseconds ts) {
    // `answers` is the number of the request this state replies to, which the merge node matches
    // on; `seq` is the sender's own count.
    auto s = std::make_shared<PipelineState>();
    s->requestSequenceNum = answers;
    s->sequenceNum = seq;
    s->setTimestamp(Buffer::SteadyTimePoint(ts));
    // The device timestamp lies 1 ms after the host one, so a test can tell which field, and which
    // side's state, a merged timestamp came from.
    s->setTimestampDevice(Buffer::SteadyTimePoint(ts + 1ms));
    // The state value repeats the node id, so a merged entry shows where it came from: node 2
    // holds 2.
    s->nodeStates[nodeId].state = static_cast<std::int32_t>(nodeId);
    return s;
}

// `build` is left to each test, because its two flags choose the sides to merge: first the device,
// then the host.
struct MergeFixture : ::testing::Test {
    void SetUp() override {
        merge = std::make_shared<PipelineStateMerge>();
        out = std::make_shared<SinkNode>();
        requests = std::make_shared<SinkNode>();
        merge->id = 5;
        quiet({merge.get(), out.get(), requests.get()});
        merge->out.link(out->in);
        merge->outRequest.link(requests->in);
    }
    void TearDown() override {
        merge->stop();
        merge->wait();
    }
    std::shared_ptr<PipelineStateMerge> merge;
    std::shared_ptr<SinkNode> out;
    std::shared_ptr<SinkNode> requests;
};

TEST_F(MergeFixture, HostOnlyPassesTheHostStateOn) {
    merge->build(false, true);
    merge->start();
    merge->request.send(request(0));
    const auto forwarded = next<PipelineEventAggregationConfig>(*requests);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->sequenceNum, 1) << "the first request is numbered 1";
    merge->inputHost.send(state(1, 2, 40, 7s));
    const auto merged = next<PipelineState>(*out);
    ASSERT_TRUE(merged);
    // With one side only, the host's number 40 is kept; the node does not put a count of its own
    // in its place.
    EXPECT_EQ(merged->sequenceNum, 40);
    EXPECT_EQ(merged->requestSequenceNum, 1u);
    EXPECT_EQ(merged->getTimestamp().time_since_epoch(), 7s);
    ASSERT_EQ(merged->nodeStates.size(), 1u);
    EXPECT_EQ(merged->nodeStates.at(2).state, 2);
}

TEST_F(MergeFixture, BothSidesMergeAndStaleAnswersAreDropped) {
    merge->build(true, true);
    merge->start();
    for(std::uint32_t round = 1; round <= 5; ++round) {
        merge->request.send(request(0));
        // Waiting for the forwarded request makes sure the node has taken up this round's number
        // before answers carrying it arrive.
        ASSERT_TRUE(next<PipelineEventAggregationConfig>(*requests));
        // In round 5, a late device answer to request 4 comes first; it must not be merged.
        if(round == 5) merge->inputDevice.send(state(4, 99, 0, 1s));
        merge->inputDevice.send(state(round, 1, 100, 9s));
        merge->inputHost.send(state(round, 2, 200, 3s));
        const auto merged = next<PipelineState>(*out);
        ASSERT_TRUE(merged);
        // The inputs are numbered 100 and 200, so a result of 0 to 4 over the five rounds can only
        // be the merge node's own count.
        EXPECT_EQ(merged->sequenceNum, round - 1) << "merged states count from 0";
        EXPECT_EQ(merged->requestSequenceNum, round);
        EXPECT_EQ(merged->getTimestamp().time_since_epoch(), 3s) << "the earlier host timestamp";
        // The device side gives 9.001 s and the host side 3.001 s. The device's value is expected
        // though it is the later one, so the rule for the earlier timestamp does not apply to this
        // field.
        EXPECT_EQ(merged->getTimestampDevice().time_since_epoch(), 9s + 1ms) << "the device state's device timestamp";
        EXPECT_EQ(merged->nodeStates.size(), 2u);
        EXPECT_EQ(merged->nodeStates.count(99), 0u) << "round " << round;
    }
}

// A query that timed out leaves its request behind; the next query's request replaces it at once,
// and the late device answer to the old one is dropped instead of being merged and handed to the
// new query.
TEST_F(MergeFixture, ANewRequestReplacesOneStillWaitingAndItsLateAnswerIsNeverSent) {
    merge->build(true, true);
    merge->start();
    merge->request.send(request(0));
    ASSERT_TRUE(next<PipelineEventAggregationConfig>(*requests));
    // Answers only half of request 1, which leaves the node waiting on `inputDevice` when the next
    // request comes.
    merge->inputHost.send(state(1, 2, 200, 3s));  // the device side stays silent
    merge->request.send(request(0));
    const auto second = next<PipelineEventAggregationConfig>(*requests);
    ASSERT_TRUE(second) << "the merge node still waits for the first request's device answer";
    EXPECT_EQ(second->sequenceNum, 2);
    merge->inputDevice.send(state(1, 1, 100, 9s));  // late
    merge->inputDevice.send(state(2, 1, 101, 9s));
    merge->inputHost.send(state(2, 2, 201, 3s));
    const auto merged = next<PipelineState>(*out);
    ASSERT_TRUE(merged);
    // Had the late device answer been paired with the host answer to request 1, that state would
    // have come out first and read 1 here.
    EXPECT_EQ(merged->requestSequenceNum, 2u);
    EXPECT_EQ(out->in.getSize(), 0u) << "nothing was sent for the replaced request";
}

// While repeats of a stateAsync request run, a new request is read at once instead of after the
// next repeat, and repeats of the old request that come after it are dropped.
TEST_F(MergeFixture, ARequestEndsTheRepeatsItReplaces) {
    merge->build(false, true);
    merge->start();
    merge->request.send(request(0, 1));
    ASSERT_TRUE(next<PipelineEventAggregationConfig>(*requests));
    merge->inputHost.send(state(1, 2, 10, 1s));
    // Taking the first answer ensures that request 1 has been served and only its repeats are
    // outstanding.
    ASSERT_TRUE(next<PipelineState>(*out));
    // The merge node now waits for the next repeat; the query's request comes first.
    merge->request.send(request(0));
    const auto forwarded = next<PipelineEventAggregationConfig>(*requests);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->sequenceNum, 2);
    // The forwarded request carries the new request's empty interval, not the one second of the
    // request it replaces.
    EXPECT_FALSE(forwarded->repeatIntervalSeconds);
    merge->inputHost.send(state(1, 2, 11, 1s));  // a repeat still on its way
    merge->inputHost.send(state(2, 2, 12, 1s));
    // Repeat 11 was queued ahead of answer 12, so reading 12 first shows that 11 was dropped and
    // not just delayed.
    const auto merged = next<PipelineState>(*out);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->requestSequenceNum, 2u);
    EXPECT_EQ(merged->sequenceNum, 12);
}

TEST_F(MergeFixture, WithoutConfigurationOnlyTheFirstRequestIsRead) {
    merge->build(false, true);
    merge->setAllowConfiguration(false);
    merge->start();
    merge->request.send(request(0, 1));
    merge->request.send(request(0));
    ASSERT_TRUE(next<PipelineEventAggregationConfig>(*requests));
    // The host states answer requests 1, 77 and 77. No request 77 exists, so the last two pass
    // only because matching ends after the first pass.
    for(std::int64_t i = 0; i < 3; ++i) {
        // The first pass matches the request it read; later passes merge whatever comes.
        merge->inputHost.send(state(i == 0 ? 1 : 77, 2, i, 1s));
        const auto merged = next<PipelineState>(*out);
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->sequenceNum, i);
    }
    EXPECT_EQ(merge->request.getSize(), 1u) << "the second request was never read";
    EXPECT_EQ(requests->in.getSize(), 0u) << "and never forwarded";
}

TEST_F(MergeFixture, NeitherSideSendsOneEmptyStatePerRequest) {
    merge->build(false, false);
    merge->start();
    for(int i = 0; i < 2; ++i) {
        merge->request.send(request(0));
        const auto merged = next<PipelineState>(*out);
        ASSERT_TRUE(merged);
        EXPECT_TRUE(merged->nodeStates.empty());
        // Zero is expected in both rounds: unlike states merged from two sides, these empty ones
        // are not counted.
        EXPECT_EQ(merged->sequenceNum, 0);
    }
}

TEST(MergeStates, ADuplicateNodeIsRefusedKeepingWhatWasCopied) {
    // Both states hold node 12, one with value 12 and the other with 5, so the value left after
    // the error tells whether the entry was overwritten.
    auto into = state(1, 12, 0, 1s);
    auto from = std::make_shared<PipelineState>();
    from->nodeStates[12].state = 5;
    try {
        node::mergeStates(into, from);
        FAIL() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PipelineStateMerge: Duplicate node state for nodeId 12");
    }
    EXPECT_EQ(into->nodeStates.at(12).state, 12) << "the state already there stays";
    auto other = std::make_shared<PipelineState>();
    // A negative id is an ordinary key and merges like the others as long as it is not already
    // present.
    other->nodeStates[-3].mainLoopTiming.fps = 2.0f;
    node::mergeStates(into, other);
    EXPECT_EQ(into->nodeStates.at(-3).mainLoopTiming.fps, 2.0f);
    EXPECT_EQ(into->requestSequenceNum, 1u) << "message fields are the caller's";
}

TEST(MergeStates, BuildNeedsASharedOwner) {
    // An object on the stack has no `shared_ptr` owner, so `build` cannot obtain a shared pointer
    // to itself and throws. The fixtures therefore create the node with `make_shared`.
    PipelineStateMerge unowned;
    EXPECT_THROW(unowned.build(true, true), std::bad_weak_ptr);
}

}  // namespace
