// Keyed, tracked and block events of one node's dispatcher, and the events queues and outputs report.
#include <gtest/gtest.h>

#include "NodeFixtures.hpp"
#include "zelvio/pipeline/PipelineEventDispatcher.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

using zel::PipelineEvent;
using zel::test::LoopNode;
using zel::test::makeBuffer;
using zel::test::SinkNode;
using Type = PipelineEvent::Type;
using Interval = PipelineEvent::Interval;
using Status = PipelineEvent::Status;

namespace {
// The node whose dispatcher is under test has its pipelineEventOutput linked into the sink's
// input. An event the node emits therefore waits in that queue until a test takes it out with
// events().
struct Fixture : ::testing::Test {
    void SetUp() override {
        node = std::make_shared<LoopNode>();
        sink = std::make_shared<SinkNode>();
        // The id must be in place before a test body sends anything, because the dispatcher
        // refuses to send while it is -1. The sink gets a different number, so a nodeId of 7 can
        // come only from the node.
        node->id = 7;
        sink->id = 8;
        node->pipelineEventOutput.link(sink->in);
    }
    zel::utility::PipelineEventDispatcherInterface& dispatcher() {
        return *node->getPipelineEventDispatcher();
    }
    // Takes out what is waiting and does not block for more, so a second call returns just the
    // events sent since the first. Tests that read twice depend on this draining.
    std::vector<std::shared_ptr<PipelineEvent>> events() {
        std::vector<std::shared_ptr<PipelineEvent>> out;
        for(auto& m : sink->in.tryGetAll<PipelineEvent>()) out.push_back(m);
        return out;
    }
    std::shared_ptr<LoopNode> node;
    std::shared_ptr<SinkNode> sink;
};
}  // namespace

// From the idle state a ping takes the next number, 1, and the first start takes 2. An end reuses
// the number of the start it closes, so four calls use three numbers.
TEST_F(Fixture, KeyedEventsFollowTheirStateMachine) {
    auto& d = dispatcher();
    d.pingCustomEvent("work");
    d.startCustomEvent("work");
    // A start on a key that is already ongoing is accepted and takes a fresh number, 3. A ping in
    // the same state throws, as KeyedEventErrors shows.
    d.startCustomEvent("work");
    d.endCustomEvent("work");
    auto e = events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0]->sequenceNum, 1);
    EXPECT_EQ(e[0]->interval, Interval::NONE);
    EXPECT_EQ(e[1]->sequenceNum, 2);
    EXPECT_EQ(e[1]->interval, Interval::START);
    EXPECT_EQ(e[2]->sequenceNum, 3);
    EXPECT_EQ(e[3]->sequenceNum, 3);
    EXPECT_EQ(e[3]->interval, Interval::END);
    // Pings, starts and ends get the same stamping. The ts and tsDevice fields must agree in both
    // seconds and nanoseconds, while the system time only has to be present.
    for(const auto& ev : e) {
        EXPECT_EQ(ev->nodeId, 7);
        EXPECT_EQ(ev->source, "work");
        EXPECT_TRUE(ev->tsSystem.has_value());
        EXPECT_EQ(ev->ts.sec, ev->tsDevice.sec);
        EXPECT_EQ(ev->ts.nsec, ev->tsDevice.nsec);
    }
}

// The two refused transitions are an end without a start and a ping during an ongoing event. Both
// messages name the key, so the whole text is compared.
TEST_F(Fixture, KeyedEventErrors) {
    auto& d = dispatcher();
    try {
        d.endInputEvent("in", std::nullopt);
        // FAIL returns from the test body, so it is reached only if the call above did not throw.
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Event with name in has not been started");
    }
    // This start is left open on purpose: it puts the key into the ongoing state that the ping
    // must refuse.
    d.startCustomEvent("x");
    try {
        d.pingCustomEvent("x");
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Event with name x is already ongoing");
    }
}

// The size given to an end belongs to that one event. The dispatcher keeps state per key between
// calls, so the ping that follows on the same key shows that the 5 was not left behind in it.
TEST_F(Fixture, EndCarriesQueueSizeOnceOnly) {
    auto& d = dispatcher();
    d.startInputEvent("in", std::nullopt);
    d.endInputEvent("in", 5u);
    d.pingEvent(Type::INPUT, "in");
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1]->queueSize, 5u);
    EXPECT_FALSE(e[2]->queueSize.has_value());
}

// This form of ping reports the key's stored number without advancing it. For a key with no
// history that is 0, whereas the first pingCustomEvent on a new key carries 1.
TEST_F(Fixture, InputPingUsesStoredSequenceAndGivenStatus) {
    dispatcher().pingInputEvent("in", Status::BLOCKED, 3u);
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]->sequenceNum, 0);
    EXPECT_EQ(e[0]->interval, Interval::NONE);
    EXPECT_EQ(e[0]->type, Type::INPUT);
    EXPECT_EQ(e[0]->status, Status::BLOCKED);
    EXPECT_EQ(e[0]->queueSize, 3u);
}

// Main loop pings share one fixed source name and count like other keyed pings, so the second one
// carries 2.
TEST_F(Fixture, MainLoopPingsCountUp) {
    auto& d = dispatcher();
    d.pingMainLoopEvent();
    d.pingMainLoopEvent();
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1]->type, Type::LOOP);
    EXPECT_EQ(e[1]->source, "_mainLoop");
    EXPECT_EQ(e[1]->sequenceNum, 2);
}

// A report about the event output's own sending would have to go out through that same output and
// cause another report. The exemption needs both the output type and this name: a custom event
// with the same name is treated like any other.
TEST_F(Fixture, EventOutputOwnTrafficIsNeverReported) {
    auto fresh = std::make_shared<LoopNode>();  // id still -1
    // This returns quietly although the id is unset, so the exemption is decided before the id is
    // checked. The custom event on the next line does reach that check and throws.
    fresh->getPipelineEventDispatcher()->startOutputEvent("pipelineEventOutput");
    EXPECT_THROW(fresh->getPipelineEventDispatcher()->startCustomEvent("pipelineEventOutput"), std::runtime_error);
    // With a valid id the same name goes out as a custom event, which is the single event counted
    // below.
    dispatcher().startCustomEvent("pipelineEventOutput");
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Fixture, NodeIdMustBeSet) {
    // Takes back the id given in SetUp before the first event is sent.
    node->id = -1;
    try {
        dispatcher().pingCustomEvent("x");
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Node ID not set on PipelineEventDispatcher");
    }
}

// Both calls on keys would throw on an enabled dispatcher, the ping for the unset id and the end
// for the missing start. Their silence shows that the enabled flag is looked at before either
// check.
TEST_F(Fixture, DisabledDispatcherIsSilentButStillNumbersGuards) {
    node->id = -1;
    auto& d = dispatcher();
    d.eventsEnabled = false;
    d.pingCustomEvent("x");
    d.endCustomEvent("never started");
    {
        auto g = d.blockEvent(Type::CUSTOM, "g", std::nullopt, true);
        // A guard made while events are off starts out cancelled, yet it still uses up a number,
        // here 0.
        EXPECT_TRUE(g.cancelled);
        EXPECT_EQ(g.sequenceNum, 0);
    }
    // This guard has another type and still gets 1, so block guards draw from one counter of the
    // dispatcher and not from one per type or source.
    auto g2 = d.inputBlockEvent(true);
    EXPECT_EQ(g2.sequenceNum, 1);
    EXPECT_TRUE(events().empty());
}

// A guard sends its start when it is made and its end when it is destroyed or when end() is
// called. What is set on the guard in between goes out with the end.
TEST_F(Fixture, GuardsPairStartAndEndUnderOneNumber) {
    auto& d = dispatcher();
    {
        // The inner scope destroys this guard, and so sends its end, before the next guard starts.
        // That fixes the order of the events checked below.
        auto a = d.inputBlockEvent(true);
        a.queueSize = 2;
    }
    auto b = d.outputBlockEvent(true);
    // Setting the flag before end() turns the status of the end event from OK into CANCELLED.
    b.cancelled = true;
    b.end();
    b.end();  // a second end reports cancelled
    auto e = events();
    // The five are the start and end of the first guard, then the start and two ends of the
    // second. That guard is still alive here, so nothing its destructor may do is counted.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0]->type, Type::INPUT_BLOCK);
    EXPECT_EQ(e[0]->source, "getInputs");
    EXPECT_EQ(e[0]->interval, Interval::START);
    EXPECT_EQ(e[1]->interval, Interval::END);
    EXPECT_EQ(e[1]->sequenceNum, e[0]->sequenceNum);
    EXPECT_EQ(e[1]->status, Status::OK);
    EXPECT_EQ(e[1]->queueSize, 2u);
    EXPECT_EQ(e[2]->source, "sendOutputs");
    EXPECT_EQ(e[2]->sequenceNum, e[0]->sequenceNum + 1);
    EXPECT_EQ(e[3]->status, Status::CANCELLED);
    EXPECT_EQ(e[4]->status, Status::CANCELLED);
}

// A guard destroyed by stack unwinding sends no end, so a start without an end marks work that was
// broken off.
TEST_F(Fixture, NoEndEventWhileAnExceptionUnwinds) {
    try {
        // The guard must live inside the try block: the throw then destroys it before the handler
        // runs, while the exception is still in flight.
        auto g = dispatcher().customBlockEvent("work", true);
        throw std::runtime_error("boom");
    } catch(const std::runtime_error&) {
    }
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]->interval, Interval::START);
}

// One message is followed through the node. The send into its input gives a ping with size 1, the
// get gives a start and an end with size 0, and the send from its output gives another start and
// end.
TEST_F(Fixture, QueueAndOutputReportTheirTraffic) {
    auto target = std::make_shared<LoopNode>();
    // The target's input reports to the target's own dispatcher, which needs an id as well. That
    // dispatcher's output is not linked to the sink, so its events are not among the five.
    target->id = 9;
    node->out.link(target->in);
    // The input of `node` reports to node's dispatcher: one queued ping per send.
    node->in.send(makeBuffer(1));
    auto taken = node->in.get();
    ASSERT_NE(taken, nullptr);
    node->out.send(taken);
    auto e = events();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0]->type, Type::INPUT);
    EXPECT_EQ(e[0]->interval, Interval::NONE);
    EXPECT_EQ(e[0]->queueSize, 1u);
    EXPECT_EQ(e[1]->type, Type::INPUT);
    EXPECT_EQ(e[1]->interval, Interval::START);
    EXPECT_EQ(e[2]->interval, Interval::END);
    EXPECT_EQ(e[2]->queueSize, 0u);
    EXPECT_EQ(e[3]->type, Type::OUTPUT);
    EXPECT_EQ(e[3]->source, "out");
    EXPECT_EQ(e[4]->interval, Interval::END);
}

// The first send fills the queue, which has room for one, and gives event 0. The failed trySend
// gives two more, BLOCKED when it finds the queue full and CANCELLED when it gives up.
TEST_F(Fixture, BlockedTrySendReportsBlockedThenTimedOut) {
    zel::MessageQueue q("q", 1, true, node->getPipelineEventDispatcher());
    q.send(makeBuffer());
    EXPECT_FALSE(q.trySend(makeBuffer()));
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1]->status, Status::BLOCKED);
    EXPECT_EQ(e[2]->status, Status::CANCELLED);
    // Capacity 0 reports nothing at all.
    zel::MessageQueue zero("z", 0, true, node->getPipelineEventDispatcher());
    zero.send(makeBuffer());
    EXPECT_TRUE(events().empty());
}

// With the receiving queue closed, both a ping and a start must return normally. Losing the
// consumer of events must not break the node that is being observed.
TEST_F(Fixture, ClosedEventConsumerOnlyLosesEvents) {
    sink->in.close();
    EXPECT_NO_THROW(dispatcher().pingCustomEvent("x"));
    EXPECT_NO_THROW(dispatcher().startCustomEvent("y"));
}

// Events carry no bytes and share one empty payload; growing it in place would hand the bytes to
// every other event, so it refuses, while a payload set on one event stays that event's own.
TEST_F(Fixture, EventsShareNoWritablePayload) {
    auto& d = dispatcher();
    d.pingCustomEvent("keyed");                              // keyed ping
    d.startInputEvent("in", 1u);                             // keyed start
    d.pingInputEvent("q", Status::BLOCKED, 2u);              // input ping
    d.inputBlockEvent(true).end();                           // guard: tracked start and end
    d.startTrackedEvent(Type::CUSTOM, "tracked", 5, std::nullopt);
    auto e = events();
    // Three keyed or input events, two from the guard and one tracked start. Each way of making an
    // event is covered, since each could attach the payload differently.
    ASSERT_EQ(e.size(), 6u);
    for(const auto& event : e) {
        EXPECT_TRUE(event->getData().empty()) << event->source;
        EXPECT_THROW(event->data->setSize(4), std::length_error) << event->source;
    }
    e[0]->setData(std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(e[0]->getData().size(), 3u);
    for(std::size_t i = 1; i < e.size(); ++i) EXPECT_TRUE(e[i]->getData().empty()) << e[i]->source;
    // An event made after the setData above must still be empty, which shows that the bytes did
    // not reach the shared payload.
    d.pingCustomEvent("keyed");
    auto later = events();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0]->getData().empty());
}

// A dispatcher made over a sink of the caller's own (not a node's output) hands it every kind of
// event with the only share of it, and one with neither sink nor output refuses to send.
TEST(PipelineEventDispatcherSink, TakesEveryEventWithItsOnlyShare) {
    struct Recorder final : zel::utility::PipelineEventSink {
        void sendEvent(std::shared_ptr<PipelineEvent> event) override {
            // The count is read before the move on the next line. A count of 1 means that the
            // parameter is the sole owner, so the dispatcher kept no share through which the event
            // could still change.
            shares.push_back(event.use_count());
            events.push_back(std::move(event));
        }
        std::vector<long> shares;
        std::vector<std::shared_ptr<PipelineEvent>> events;
    } recorder;
    // The dispatcher is given the address of this id, so the variable is declared first and
    // outlives it.
    const std::int64_t id = 4;
    zel::utility::PipelineEventDispatcher d(&id, &recorder);
    d.pingCustomEvent("keyed");                                      // keyed, copied from the status
    d.pingInputEvent("in", Status::BLOCKED, 3u);                     // made in its message
    d.startTrackedEvent(Type::CUSTOM, "tracked", 9, std::nullopt);   // made in its message
    // The event passed in is default-made, yet the loop below expects id 4 on it too, so the
    // dispatcher stamps the id itself.
    d.endTrackedEvent(PipelineEvent(), std::nullopt);                // the caller's event moved in
    {
        auto guard = d.inputBlockEvent(true);
        guard.queueSize = 2u;  // an end with a size takes the dispatcher's own path
    }
    ASSERT_EQ(recorder.events.size(), 6u);
    for(std::size_t i = 0; i < recorder.events.size(); ++i) {
        EXPECT_EQ(recorder.shares[i], 1) << i;
        EXPECT_EQ(recorder.events[i]->nodeId, 4) << i;
    }
    EXPECT_EQ(recorder.events[1]->status, Status::BLOCKED);
    EXPECT_EQ(recorder.events[1]->queueSize, 3u);
    EXPECT_EQ(recorder.events[5]->interval, Interval::END);
    EXPECT_EQ(recorder.events[5]->queueSize, 2u);

    // A bare nullptr has no pointer type of its own; the cast selects the constructor that takes a
    // sink.
    zel::utility::PipelineEventDispatcher nowhere(&id, static_cast<zel::utility::PipelineEventSink*>(nullptr));
    try {
        nowhere.pingCustomEvent("x");
        ADD_FAILURE() << "an event with nowhere to go was taken";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PipelineEventDispatcher output is null");
    }
}
