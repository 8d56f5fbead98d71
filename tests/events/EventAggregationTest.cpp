// The aggregation engine with an injected clock: pairing of trace events into durations, port
// activity, the statistics of a refresh (hand-computed values, each case with its reason) and the
// assembly of states shaped by requests. States are compared decoded, never byte-wise.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "pipeline/events/EventAggregationRun.hpp"
#include "pipeline/node/host/events/EventAggregationTable.hpp"
#include "support/Wait.hpp"

namespace {

using namespace zel;
using node::internal::EventAggregationTable;
using node::internal::makeOutputState;
using node::internal::NodeEventAggregation;
using Type = PipelineEvent::Type;
using Interval = PipelineEvent::Interval;
using Status = PipelineEvent::Status;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A minimum still at this value has taken no sample. Starting at the largest 64-bit value lets
// whatever duration comes first become the minimum.
constexpr std::uint64_t Unset = std::numeric_limits<std::uint64_t>::max();

// A clock the test moves by hand; events are stamped from it.
struct FakeClock {
    // Each clock starts at the same fixed instant, so stamps computed from one FakeClock also fit
    // another.
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    // The returned function holds a pointer to this clock and reads `now` at every call, so moving
    // `now` later takes effect at once. The clock must therefore outlive whatever holds the
    // function, and must stay at its address.
    NodeEventAggregation::Clock function() {
        return [this] { return now; };
    }
};

// The defaults describe a successful event of node 1 with an empty source and no queue size. Tests
// that look up aggregator 1 in a table rely on that node id.
PipelineEvent event(Type type, Interval interval, std::int64_t seq, Clock::time_point at, std::string source = "", Status status = Status::OK,
                    std::optional<std::uint32_t> queueSize = std::nullopt, std::int64_t nodeId = 1) {
    PipelineEvent e;
    e.type = type;
    e.interval = interval;
    e.sequenceNum = seq;
    e.source = std::move(source);
    e.status = status;
    e.queueSize = queueSize;
    e.nodeId = nodeId;
    // The explicit cast fixes the stamp's unit at nanoseconds, whatever tick the platform's steady
    // clock uses.
    e.setTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
    return e;
}

// Start and end of one section, `us` microseconds apart, the start at `at`.
void section(NodeEventAggregation& agg, Type type, std::int64_t seq, Clock::time_point at, microseconds us, const std::string& source = "") {
    // Both events carry the same type, number and source. A difference in any of them would keep
    // the end from finding its start, and no duration would come out.
    agg.addEvent(event(type, Interval::START, seq, at, source));
    agg.addEvent(event(type, Interval::END, seq, at + us, source));
}

// The clock has to be declared before the aggregator: members are built in declaration order, and
// the aggregator's initializer takes the clock's address. For the same reason a Fixture is used in
// place and not copied.
struct Fixture {
    FakeClock clock;
    NodeEventAggregation agg{100, 1000, 16, nullptr, clock.function()};
};

// Every case feeds its durations as sections with numbers 0, 1, 2 and so on to a fresh aggregator,
// refreshes once and reads the timing that INPUT_BLOCK sections fill.
TEST(EventAggregation, DurationStatisticsOfARefresh) {
    struct Case {
        const char* reason;
        std::vector<std::uint64_t> durations;
        std::uint64_t average, median, deviation, minimum, maximum;
    };
    // The results are whole microseconds, rounded down, and the deviation divides by the count,
    // not by the count less one. For 10, 20, 60 the mean is 30, the squared distances are 400 +
    // 100 + 900 = 1400, a third of that is 466.67, and its root 21.6 becomes 21. For 10, 20, 30,
    // 60 the same 1400 over 4 is 350, whose root 18.7 becomes 18, and the median is (20 + 30) / 2
    // = 25. For 3, 4 the sum 7 halves to 3.
    const std::vector<Case> cases = {
        {"odd count: the middle value; deviation is the root of 466.67 truncated", {10, 20, 60}, 30, 20, 21, 10, 60},
        {"even count: the two middle values halved", {10, 20, 30, 60}, 30, 25, 18, 10, 60},
        {"one value: no spread", {7}, 7, 7, 0, 7, 7},
        {"even count whose middle sum is odd drops the remainder", {3, 4}, 3, 3, 0, 3, 4},
    };
    for(const auto& c : cases) {
        Fixture f;
        auto t = f.clock.now;
        for(std::size_t i = 0; i < c.durations.size(); ++i) {
            section(f.agg, Type::INPUT_BLOCK, static_cast<std::int64_t>(i), t, microseconds(c.durations[i]));
            // A millisecond between starts keeps the sections apart, as the longest lasts 60
            // microseconds.
            t += milliseconds(1);
        }
        f.agg.refreshStats();
        const auto& s = f.agg.nodeState().inputsGetTiming.durationStats;
        EXPECT_EQ(s.averageMicrosRecent, c.average) << c.reason;
        EXPECT_EQ(s.medianMicrosRecent, c.median) << c.reason;
        EXPECT_EQ(s.stdDevMicrosRecent, c.deviation) << c.reason;
        EXPECT_EQ(s.minMicrosRecent, c.minimum) << c.reason;
        EXPECT_EQ(s.maxMicrosRecent, c.maximum) << c.reason;
        // The window of 100 durations holds the whole run here, so the run's extremes equal the
        // recent ones. The next test makes them differ.
        EXPECT_EQ(s.minMicros, c.minimum) << c.reason;
        EXPECT_EQ(s.maxMicros, c.maximum) << c.reason;
        // Kinds that saw nothing keep their defaults.
        EXPECT_EQ(f.agg.nodeState().outputsSendTiming.durationStats.minMicros, Unset) << c.reason;
        EXPECT_EQ(f.agg.nodeState().mainLoopTiming.fps, 0.0f) << c.reason;
    }
}

// With room for two durations, the fourth section leaves 50 and 60 in the window, which give the
// recent extremes, while 5 and 500 have been pushed out and survive in the run's extremes alone.
TEST(EventAggregation, RunMinimumAndMaximumOutliveTheWindow) {
    FakeClock clock;
    NodeEventAggregation agg(2, 1000, 16, nullptr, clock.function());
    auto t = clock.now;
    for(std::uint64_t us : {5, 500, 50, 60}) {
        // The duration doubles as the sequence number. The numbers 5, 500, 50, 60 are neither
        // consecutive nor rising, which is fine for sections: an end needs a start of its own
        // number, not a neighbour.
        section(agg, Type::OUTPUT_BLOCK, static_cast<std::int64_t>(us), t, microseconds(us));
        // Refreshing after every section gives each duration a pass while it is still in the
        // window; the 5 is gone once the third section is in.
        agg.refreshStats();
        t += milliseconds(1);
    }
    const auto& s = agg.nodeState().outputsSendTiming.durationStats;
    EXPECT_EQ(s.minMicros, 5u);
    EXPECT_EQ(s.maxMicros, 500u);
    EXPECT_EQ(s.minMicrosRecent, 50u);
    EXPECT_EQ(s.maxMicrosRecent, 60u);
}

TEST(EventAggregation, FrameRates) {
    struct Case {
        const char* reason;
        std::vector<milliseconds> stampsBeforeNow;  // start times of durations, relative to the refresh
        int refreshes;
        float fps;
    };
    // Three stamps 100 ms apart span 200 ms with two gaps, so the raw rate is 2 / 0.2 s = 10/s. A
    // refresh moves the stored rate 0.8 of the way from its old value to the raw one: 0 to 8, then
    // 8 to 9.6. With a single stamp inside the last 5 s the raw rate is 1 / 5 = 0.2/s, and 0.8 of
    // that is 0.16.
    const std::vector<Case> cases = {
        {"three stamps 100 ms apart, all recent: 10/s taken at 0.8", {milliseconds(300), milliseconds(200), milliseconds(100)}, 1, 8.0f},
        {"the same after a second refresh: 8 + (10 - 8) * 0.8", {milliseconds(300), milliseconds(200), milliseconds(100)}, 2, 9.6f},
        {"one stamp inside the 5 s window, older ones before it: 1/5 s", {milliseconds(9000), milliseconds(8000), milliseconds(1000)}, 1, 0.16f},
        {"one stamp only: no rate yet", {milliseconds(100)}, 1, 0.0f},
    };
    for(const auto& c : cases) {
        Fixture f;
        // Twenty seconds ahead leaves room for the oldest stamp: 9 s before the refresh is still
        // 11 s after the clock's start, so the clock moves forward throughout.
        const auto refreshAt = f.clock.now + std::chrono::seconds(20);
        std::int64_t seq = 0;
        for(const auto before : c.stampsBeforeNow) {
            const auto at = refreshAt - before;
            // Delays of zero: every event arrives at its own stamp.
            f.clock.now = at;
            f.agg.addEvent(event(Type::LOOP, Interval::START, seq, at));
            // The end shares the start's stamp, giving a duration of zero. The rate comes from the
            // spacing of the stamps, not from how long a pass took.
            f.agg.addEvent(event(Type::LOOP, Interval::END, seq, at));
            ++seq;
        }
        // The 5 s window reaches back from the clock's present time, so the clock must stand at
        // the refresh instant before the rates are taken.
        f.clock.now = refreshAt;
        // Calling refreshStats directly does not wait for the refresh interval: the second pass
        // runs at the same clock time and still moves the rate.
        for(int i = 0; i < c.refreshes; ++i) f.agg.refreshStats();
        EXPECT_NEAR(f.agg.nodeState().mainLoopTiming.fps, c.fps, 1e-4) << c.reason;
    }
}

TEST(EventAggregation, RateOfOneStampInTheWindowIsOneFifth) {
    // The raw rate is 0.2/s; from 0 the stored rate reaches 0.2 after enough refreshes.
    Fixture f;
    const auto refreshAt = f.clock.now + std::chrono::seconds(20);
    std::int64_t seq = 0;
    for(const auto before : {milliseconds(9000), milliseconds(8000), milliseconds(1000)}) {
        f.clock.now = refreshAt - before;
        f.agg.addEvent(event(Type::LOOP, Interval::START, seq, f.clock.now));
        f.agg.addEvent(event(Type::LOOP, Interval::END, seq, f.clock.now));
        ++seq;
    }
    f.clock.now = refreshAt;
    // The gap to 0.2 shrinks to a fifth with each refresh (0.16, 0.192, 0.1984, ...), so after
    // twenty passes it is far below the tolerance of 1e-5.
    for(int i = 0; i < 20; ++i) f.agg.refreshStats();
    EXPECT_NEAR(f.agg.nodeState().mainLoopTiming.fps, 0.2f, 1e-5);
}

TEST(EventAggregation, Pairing) {
    // The event lists are built before the clocks of the cases exist; this stamp equals their
    // starting time.
    const auto t0 = FakeClock().now;
    struct Case {
        const char* reason;
        std::vector<PipelineEvent> events;
        std::vector<std::uint64_t> durations;  // recent events, oldest first
        std::vector<std::int64_t> startSeqs;
    };
    // An end pairs with a waiting start of the same type, source and number, and uses it up, hence
    // one duration for a doubled end. Of two equal starts the newer wins: 30 - 5 = 25, not 30.
    // Pings pair with the ping numbered one lower. A cancelled end leaves the start waiting, so
    // the later good end measures 8 and not 3. An end 50 microseconds before its start yields 0,
    // where an unsigned subtraction would wrap to a huge value.
    const std::vector<Case> cases = {
        {"start and end 2,500,000 ns apart",
         {event(Type::CUSTOM, Interval::START, 3, t0, "work"), event(Type::CUSTOM, Interval::END, 3, t0 + std::chrono::nanoseconds(2500000), "work")},
         {2500},
         {3}},
        {"a doubled end gives one duration",
         {event(Type::CUSTOM, Interval::START, 3, t0, "work"),
          event(Type::CUSTOM, Interval::END, 3, t0 + microseconds(10), "work"),
          event(Type::CUSTOM, Interval::END, 3, t0 + microseconds(20), "work")},
         {10},
         {3}},
        {"two waiting starts with one number: the newer is paired first",
         {event(Type::LOOP, Interval::START, 4, t0), event(Type::LOOP, Interval::START, 4, t0 + microseconds(5)),
          event(Type::LOOP, Interval::END, 4, t0 + microseconds(30))},
         {25},
         {4}},
        {"pings 5 and 6 give one duration", {event(Type::LOOP, Interval::NONE, 5, t0), event(Type::LOOP, Interval::NONE, 6, t0 + microseconds(40))}, {40}, {5}},
        {"pings 5 and 7 give none", {event(Type::LOOP, Interval::NONE, 5, t0), event(Type::LOOP, Interval::NONE, 7, t0 + microseconds(40))}, {}, {}},
        {"an end without its start is dropped", {event(Type::OUTPUT, Interval::END, 9, t0, "out")}, {}, {}},
        {"starts and ends of other names do not pair",
         {event(Type::INPUT, Interval::START, 1, t0, "a"), event(Type::INPUT, Interval::END, 1, t0 + microseconds(3), "b")},
         {},
         {}},
        {"a cancelled end leaves its start unpaired",
         {event(Type::INPUT, Interval::START, 1, t0, "a"), event(Type::INPUT, Interval::END, 1, t0 + microseconds(3), "a", Status::CANCELLED),
          event(Type::INPUT, Interval::END, 1, t0 + microseconds(8), "a")},
         {8},
         {1}},
        {"an end stamped before its start counts as no time",
         {event(Type::CUSTOM, Interval::START, 2, t0 + microseconds(50), "x"), event(Type::CUSTOM, Interval::END, 2, t0, "x")},
         {0},
         {2}},
    };
    for(const auto& c : cases) {
        FakeClock clock;
        // A new aggregator per case keeps unpaired starts and lone pings of one case from pairing
        // with events of the next.
        NodeEventAggregation agg(100, 1000, 16, nullptr, clock.function());
        for(const auto& e : c.events) agg.addEvent(e);
        const auto recent = agg.recentEvents();
        // The size has to match before the loop below indexes both expected lists by the recent
        // events.
        ASSERT_EQ(recent.size(), c.durations.size()) << c.reason;
        for(std::size_t i = 0; i < recent.size(); ++i) {
            EXPECT_EQ(recent[i].durationUs, c.durations[i]) << c.reason;
            // A duration keeps the event that opened it; for a pair of pings that is the earlier
            // one, 5 in the case of 5 and 6.
            EXPECT_EQ(recent[i].startEvent.sequenceNum, c.startSeqs[i]) << c.reason;
        }
    }
}

TEST(EventAggregation, APendingStartIsOverwrittenByNewerOnes) {
    FakeClock clock;
    // The third argument bounds the waiting starts, here to two. Start 3 takes the place of start
    // 1, so end 1 finds nothing to pair with, while end 3 gives 7 microseconds.
    NodeEventAggregation agg(100, 1000, 2, nullptr, clock.function());
    const auto t = clock.now;
    for(std::int64_t seq : {1, 2, 3}) agg.addEvent(event(Type::LOOP, Interval::START, seq, t));
    agg.addEvent(event(Type::LOOP, Interval::END, 1, t + microseconds(9)));
    agg.addEvent(event(Type::LOOP, Interval::END, 3, t + microseconds(7)));
    const auto recent = agg.recentEvents();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].startEvent.sequenceNum, 3);
}

// Activity and queue sizes change as the events arrive, with no refresh in between; the queue
// statistics at the end do need one. The node's state goes 1 while it waits for inputs, 2 once the
// wait ends and 3 while it sends. A port is 1 during an operation, 0 after it and 2 when a ping
// reports it blocked.
TEST(EventAggregation, PortActivityAndQueues) {
    Fixture f;
    const auto t = f.clock.now;
    auto& agg = f.agg;
    // This reference is taken once, before any event, and the checks below see each change through
    // it. A copy would keep the initial values.
    const auto& s = agg.nodeState();
    agg.addEvent(event(Type::INPUT_BLOCK, Interval::START, 0, t));
    EXPECT_EQ(s.state, 1);
    agg.addEvent(event(Type::INPUT_BLOCK, Interval::END, 0, t));
    EXPECT_EQ(s.state, 2);
    agg.addEvent(event(Type::OUTPUT_BLOCK, Interval::START, 1, t));
    EXPECT_EQ(s.state, 3);
    agg.addEvent(event(Type::OUTPUT, Interval::START, 2, t, "out"));
    EXPECT_EQ(s.outputStates.at("out").state, 1);
    // Pairing ignores a cancelled end, but the port must still go back to idle, or it would look
    // busy after its operation was given up.
    agg.addEvent(event(Type::OUTPUT, Interval::END, 2, t, "out", Status::CANCELLED));
    EXPECT_EQ(s.outputStates.at("out").state, 0) << "activity follows every status";
    // The start carries a size of 9 to show that it is ignored, both here and in the median below:
    // 9, 4 and 2 would give 4, not 3.
    agg.addEvent(event(Type::INPUT, Interval::START, 3, t, "in", Status::OK, 9));
    EXPECT_EQ(s.inputStates.at("in").state, 1);
    EXPECT_EQ(s.inputStates.at("in").numQueued, 0u) << "a start's queue size is not recorded";
    agg.addEvent(event(Type::INPUT, Interval::END, 3, t, "in", Status::OK, 4));
    EXPECT_EQ(s.inputStates.at("in").state, 0);
    EXPECT_EQ(s.inputStates.at("in").numQueued, 4u);
    agg.addEvent(event(Type::INPUT, Interval::NONE, 4, t, "in", Status::BLOCKED, 2));
    EXPECT_EQ(s.inputStates.at("in").state, 2);

    agg.refreshStats();
    EXPECT_EQ(s.inputStates.at("in").queueStats.medianQueuedRecent, 3u) << "sizes 4 and 2";
}

TEST(EventAggregation, OnlyInputPingsGiveQueueStatisticsAndNoTimings) {
    Fixture f;
    // The four pings share number 5, so none follows another by one and no duration arises, which
    // leaves the minimum below unset. The queue sizes count all the same: sorted 1, 3, 5, 7, their
    // median is (3 + 5) / 2 = 4, and the last one sent, 5, is the current size.
    for(std::uint32_t size : {7, 1, 3, 5}) f.agg.addEvent(event(Type::INPUT, Interval::NONE, 5, f.clock.now, "side", Status::OK, size));
    f.agg.refreshStats();
    const auto& s = f.agg.nodeState();
    const auto& q = s.inputStates.at("side").queueStats;
    EXPECT_EQ(s.inputStates.at("side").numQueued, 5u);
    EXPECT_EQ(q.maxQueued, 7u);
    EXPECT_EQ(q.minQueuedRecent, 1u);
    EXPECT_EQ(q.maxQueuedRecent, 7u);
    EXPECT_EQ(q.medianQueuedRecent, 4u);
    EXPECT_EQ(s.inputStates.at("side").timing.durationStats.minMicros, Unset);
    // Reads of a single input do not feed the node's wait for inputs; that timing takes
    // INPUT_BLOCK sections.
    EXPECT_EQ(s.inputsGetTiming.durationStats.minMicros, Unset);
    EXPECT_EQ(s.inputsGetTiming.fps, 0.0f);
}

TEST(EventAggregation, APingOfABlockEventIsDroppedWithALogLineAndIntakeGoesOn) {
    // The logger's sink writes into this stream, so the stream is declared first and outlives it.
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("events", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    FakeClock clock;
    EventAggregationTable table({100, 1000, 16}, logger, clock.function());
    const auto t = clock.now;
    // The table must log the bad event and carry on instead of throwing at its caller, since one
    // malformed event would otherwise stop the intake of the events behind it.
    EXPECT_NO_THROW(table.addEvent(event(Type::INPUT_BLOCK, Interval::NONE, 1, t)));
    EXPECT_NO_THROW(table.addEvent(event(Type::OUTPUT_BLOCK, Interval::NONE, 2, t)));
    logger->flush();
    EXPECT_NE(log.str().find("INPUT and OUTPUT events should not be pings"), std::string::npos) << log.str();
    table.addEvent(event(Type::LOOP, Interval::START, 3, t));
    table.addEvent(event(Type::LOOP, Interval::END, 3, t + microseconds(12)));
    // Exactly one duration, of 12 microseconds, shows that the dropped pings left nothing behind
    // and that node 1 still aggregates.
    ASSERT_EQ(table.aggregators().at(1).recentEvents().size(), 1u);
    EXPECT_EQ(table.aggregators().at(1).recentEvents()[0].durationUs, 12u);
}

// The second setting, 1000, is the refresh interval in milliseconds. A pass 999 ms after the last
// refresh does nothing, and one at exactly 1000 ms refreshes again.
TEST(EventAggregation, RefreshFollowsItsInterval) {
    FakeClock clock;
    EventAggregationTable table({100, 1000, 16}, nullptr, clock.function());
    // An aggregator comes into being with its node's first event; without this ping, at(1) below
    // would throw.
    table.addEvent(event(Type::LOOP, Interval::NONE, 0, clock.now));
    table.refreshDue();
    // takeUpdated also clears the mark it reports. The later check for false depends on that, as
    // the mark of this first refresh would otherwise still be set.
    EXPECT_TRUE(table.aggregators().at(1).takeUpdated()) << "a new aggregator is refreshed in the first pass";
    clock.now += milliseconds(999);
    table.refreshDue();
    EXPECT_FALSE(table.aggregators().at(1).takeUpdated());
    clock.now += milliseconds(1);
    table.refreshDue();
    EXPECT_TRUE(table.aggregators().at(1).takeUpdated());
}

// ---- state assembly ----

// Nodes 3 and 4, each with inputs "in" and "side", output "out", other timing "work" and one
// completed custom duration.
EventAggregationTable twoNodes(FakeClock& clock) {
    // The table keeps a function that points to the caller's clock, so the caller declares the
    // clock first and keeps it as long as the table.
    EventAggregationTable table({100, 1000, 16}, nullptr, clock.function());
    const auto t = clock.now;
    for(std::int64_t id : {3, 4}) {
        // A lone end is enough to make the input known to the node, and a lone start does the same
        // for the output below. Neither forms a duration, so the custom section stays the single
        // completed one, 4 microseconds long.
        table.addEvent(event(Type::INPUT, Interval::END, 1, t, "in", Status::OK, 1, id));
        table.addEvent(event(Type::INPUT, Interval::END, 1, t, "side", Status::OK, 1, id));
        table.addEvent(event(Type::OUTPUT, Interval::START, 1, t, "out", Status::OK, std::nullopt, id));
        table.addEvent(event(Type::CUSTOM, Interval::START, 1, t, "work", Status::OK, std::nullopt, id));
        table.addEvent(event(Type::CUSTOM, Interval::END, 1, t + microseconds(4), "work", Status::OK, std::nullopt, id));
    }
    // The pass also marks both aggregators as refreshed, which the test of refresh marks relies on
    // for its first assembly.
    table.refreshDue();
    return table;
}

// Collecting the names in an ordered set makes the comparison independent of the order in which
// the map yields them.
template <typename Map>
std::set<std::string> keys(const Map& map) {
    std::set<std::string> result;
    for(const auto& [k, v] : map) result.insert(k);
    return result;
}

// For each of the three lists an absent value keeps everything, an empty list keeps nothing, and a
// filled one keeps the names it shares with the node.
NodeEventAggregationConfig entry(std::int64_t id,
                                 std::optional<std::vector<std::string>> inputs,
                                 std::optional<std::vector<std::string>> outputs,
                                 std::optional<std::vector<std::string>> others,
                                 bool events = false) {
    NodeEventAggregationConfig e;
    e.nodeId = id;
    e.inputs = std::move(inputs);
    e.outputs = std::move(outputs);
    e.otherTimings = std::move(others);
    e.events = events;
    return e;
}

// Between passes the event handler sleeps until an input holds half its capacity. With the longest
// gather made an hour, events below the mark stay queued, the event that brings an input to the
// mark has it emptied at once, itself included (the input wakes the handler once the event is
// stored), and a stop ends the sleep (the test would hang otherwise).
TEST(EventIntake, AnInputAtHalfItsCapacityEndsTheGather) {
    // Half of 32 puts the wake-up mark at 16 events. The queues are declared before the handler
    // because it works on references to them.
    MessageQueue first("first", 32, false), second("second", 32, false);
    node::internal::PipelineEventHandler handler({{"first", first}, {"second", second}}, {100, 1000, 16}, nullptr, std::chrono::hours(1));
    const auto ping = [](std::int64_t nodeId, std::int64_t seq) {
        return std::make_shared<PipelineEvent>(event(Type::LOOP, Interval::NONE, seq, Clock::now(), "", Status::OK, std::nullopt, nodeId));
    };
    // Asks the running handler for a state without a request, which covers every node it has
    // aggregated so far. A node missing from it has no event past the queue yet.
    const auto known = [&](std::int64_t nodeId) { return handler.makeOutputState(std::nullopt, 0, false, false).state->nodeStates.count(nodeId) == 1; };
    handler.start();

    // The first event ends the wait for one; once it is aggregated the handler gathers.
    first.send(ping(1, 0));
    // Waiting here matters: if the handler had not yet taken the first event, its first pass could
    // also empty the second input, and the size of 15 checked below would fail.
    ASSERT_TRUE(test::waitUntil([&] { return known(1); }));
    // Fifteen is one below the mark, so the single send after the checks is what tips it.
    for(int i = 0; i < 15; ++i) second.send(ping(2, i));
    EXPECT_EQ(second.getSize(), 15u) << "below the mark the events wait for the next pass";
    EXPECT_FALSE(known(2));
    second.send(ping(2, 15));
    // The handler works while the test goes on, so the empty queue and the known node are polled
    // together until both hold.
    EXPECT_TRUE(test::waitUntil([&] { return second.getSize() == 0 && known(2); })) << "the 16th event of 32 wakes the handler";
    handler.stop();
}

// A queue runs its fill callback from a share, so a sender may still be in the handler's wake-up
// after the handler removed it and was destroyed: handlers come and go on two inputs that senders
// keep filling (ASan reports a wake-up that outlives its handler).
TEST(EventIntake, HandlersComeAndGoWhileEventsArrive) {
    MessageQueue first("first", 8, false), second("second", 8, false);
    // Atomic because both sender threads read it while the test's thread writes it.
    std::atomic<bool> sending{true};
    const auto sender = [&](MessageQueue& queue, std::int64_t nodeId) {
        // The node id is copied since it is a parameter of the outer function, which returns while
        // the thread runs. The queue and the flag are captured by reference and must outlive the
        // thread.
        return std::thread([&queue, nodeId, &sending] {
            for(std::int64_t seq = 0; sending; ++seq) {
                queue.send(std::make_shared<PipelineEvent>(event(Type::LOOP, Interval::NONE, seq, Clock::now(), "", Status::OK, std::nullopt, nodeId)));
            }
        });
    };
    std::thread a = sender(first, 1), b = sender(second, 2);
    // A handler is stopped right after its start and destroyed at the end of each round, with both
    // senders still running, so a hundred rounds give many chances for a wake-up to meet a handler
    // on its way out.
    for(int i = 0; i < 100; ++i) {
        auto handler = std::make_unique<node::internal::PipelineEventHandler>(std::unordered_map<std::string, MessageQueue&>{{"first", first}, {"second", second}},
                                                                              node::internal::EventAggregationSettings{100, 1000, 16},
                                                                              nullptr);
        handler->start();
        handler->stop();
    }
    // The flag has to fall before the joins, or the senders would loop on. The joins come before
    // the queues and the flag go out of scope, and a thread destroyed without a join would end the
    // program.
    sending = false;
    a.join();
    b.join();
}

TEST(StateAssembly, RequestsShapeTheAnswer) {
    using Names = std::vector<std::string>;
    struct Expected {
        std::set<std::string> inputs, outputs, others;
    };
    struct Case {
        const char* reason;
        std::optional<std::vector<NodeEventAggregationConfig>> nodes;  // absent: no request at all
        std::map<std::int64_t, Expected> expected;
    };
    const Expected all{{"in", "side"}, {"out"}, {"work"}};
    // A request with entries limits the answer to the nodes it names: the entry for node 3 leaves
    // out node 4 entirely. Its inputs shrink to "in", its outputs stay because that list is
    // absent, and its other timings vanish because that list is empty. With two entries for node
    // 3, the first empties everything and the second, which would keep everything, has no effect.
    const std::vector<Case> cases = {
        {"no request: every node whole", std::nullopt, {{3, all}, {4, all}}},
        {"an empty node list: every node whole", std::vector<NodeEventAggregationConfig>{}, {{3, all}, {4, all}}},
        {"one entry: absent keeps, empty empties, listed keeps those",
         std::vector<NodeEventAggregationConfig>{entry(3, Names{"in"}, std::nullopt, Names{})},
         {{3, {{"in"}, {"out"}, {}}}}},
        {"listed names the node lacks are skipped",
         std::vector<NodeEventAggregationConfig>{entry(4, Names{"nothere", "side"}, Names{"gone"}, std::nullopt)},
         {{4, {{"side"}, {}, {"work"}}}}},
        {"two entries for one node: the first counts",
         std::vector<NodeEventAggregationConfig>{entry(3, Names{}, Names{}, Names{}), entry(3, std::nullopt, std::nullopt, std::nullopt)},
         {{3, {{}, {}, {}}}}},
        {"an id no aggregator knows adds nothing", std::vector<NodeEventAggregationConfig>{entry(99, std::nullopt, std::nullopt, std::nullopt)}, {}},
    };
    for(const auto& c : cases) {
        FakeClock clock;
        auto table = twoNodes(clock);
        std::optional<PipelineEventAggregationConfig> request;
        // Keeps a missing request apart from a request with an empty node list; both are expected
        // to give every node, but they are different inputs.
        if(c.nodes) {
            request.emplace();
            request->nodes = *c.nodes;
        }
        const auto answer = makeOutputState(table, request, 7, false, true).state;
        // Comparing the counts first catches nodes that should not be there, which the loop over
        // the expected ids would miss.
        ASSERT_EQ(answer->nodeStates.size(), c.expected.size()) << c.reason;
        for(const auto& [id, expected] : c.expected) {
            const auto& s = answer->nodeStates.at(id);
            EXPECT_EQ(keys(s.inputStates), expected.inputs) << c.reason;
            EXPECT_EQ(keys(s.outputStates), expected.outputs) << c.reason;
            EXPECT_EQ(keys(s.otherTimings), expected.others) << c.reason;
            EXPECT_TRUE(s.events.empty()) << c.reason;
        }
        EXPECT_EQ(answer->sequenceNum, 7) << c.reason;
    }
}

TEST(StateAssembly, EventsNumbersAndRefreshMarks) {
    FakeClock clock;
    auto table = twoNodes(clock);
    PipelineEventAggregationConfig request;
    // This is 2^32 + 1, so it does not fit the 32-bit number in the answer, where 1 remains.
    request.sequenceNum = 4294967297LL;
    // Node 4's entry does not ask for events, yet its state is expected to carry them below: one
    // entry's flag does not keep them out of that node.
    request.nodes = {entry(3, std::nullopt, std::nullopt, std::nullopt, true), entry(4, std::nullopt, std::nullopt, std::nullopt, false)};

    const auto first = makeOutputState(table, request, 0, true, true);
    EXPECT_TRUE(first.updated) << "a refresh preceded the first assembly";
    EXPECT_EQ(first.state->requestSequenceNum, 1u) << "the low 32 bits of 4294967297";
    for(std::int64_t id : {3, 4}) {
        ASSERT_EQ(first.state->nodeStates.at(id).events.size(), 1u) << "events go into every node state when asked, node " << id;
        EXPECT_EQ(first.state->nodeStates.at(id).events[0].durationUs, 4u);
        EXPECT_EQ(first.state->nodeStates.at(id).events[0].startEvent.source, "work");
    }
    EXPECT_GT(first.state->getTimestamp().time_since_epoch().count(), 0);
    EXPECT_EQ(first.state->getTimestamp(), first.state->getTimestampDevice());
    EXPECT_TRUE(first.state->getTimestampSystem().has_value());

    const auto trace = makeOutputState(table, request, 1, false, false);
    EXPECT_FALSE(trace.updated) << "an assembly that does not reset reports nothing";
    // The only refresh was the one in twoNodes, and the first assembly has already used up its
    // mark; the clock has not moved and no pass has run since.
    const auto second = makeOutputState(table, request, 2, true, true);
    EXPECT_FALSE(second.updated) << "no refresh since the first assembly";
}

// With no aggregators there is nothing to refresh or list, but the caller still gets a state with
// the given number 12, and a missing request leaves the request number at 0.
TEST(StateAssembly, BeforeAnyEventTheAnswerIsEmptyButNumbered) {
    FakeClock clock;
    EventAggregationTable table({100, 1000, 16}, nullptr, clock.function());
    const auto answer = makeOutputState(table, std::nullopt, 12, false, true);
    EXPECT_FALSE(answer.updated);
    EXPECT_TRUE(answer.state->nodeStates.empty());
    EXPECT_EQ(answer.state->sequenceNum, 12);
    EXPECT_EQ(answer.state->requestSequenceNum, 0u);
}

}  // namespace
