// Pipeline debugging on the host: the wiring the build adds (or not) and the state queries over a
// running host pipeline. Each test is its own process, so the environment switch is read fresh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "nodes/NodeFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/PipelineStateMerge.hpp"
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"

namespace {

using namespace zel;
using namespace std::chrono_literals;
using node::PipelineStateMerge;
using node::internal::PipelineEventAggregation;

// Start of the test chain: sends buffers until the pipeline stops and mainLoop() returns false.
class Source : public NodeCRTP<node::ThreadedHostNode, Source> {
   public:
    static constexpr const char* NAME = "Source";
    void run() override {
        while(mainLoop()) {
            out.send(test::makeBuffer());
            // Paces the stream; the node's loop does not wait for anything else.
            std::this_thread::sleep_for(2ms);
        }
    }
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// The one node of the chain with both an input and an output, which is why the state queries below
// mostly ask about it. They find its ports by the names "in" and "out".
class Relay : public NodeCRTP<node::ThreadedHostNode, Relay> {
   public:
    static constexpr const char* NAME = "Relay";
    void run() override {
        while(mainLoop()) out.send(in.get());
    }
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// End of the chain: takes the messages and drops them, so that the relay's output has a consumer.
class Drain : public NodeCRTP<node::ThreadedHostNode, Drain> {
   public:
    static constexpr const char* NAME = "Drain";
    void run() override {
        while(mainLoop()) in.get();
    }
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};
};

// A device-side grouping node: it runs nothing and must not count as a device node.
class GroupNode : public NodeCRTP<ThreadedNode, GroupNode> {
   public:
    static constexpr const char* NAME = "NodeGroup";
    // Puts the node on the device side, so the wiring test can check that the merge node still
    // reports no device nodes with it present.
    bool runOnHost() const override {
        return false;
    }
    void run() override {}
};

// The order of the members matters: the nodes are created from the pipeline in their initialisers,
// so the pipeline has to be declared first. Links are made in the constructor body, once all three
// nodes exist.
struct Chain {
    Pipeline pipeline{false};
    std::shared_ptr<Source> source = pipeline.create<Source>();
    std::shared_ptr<Relay> relay = pipeline.create<Relay>();
    std::shared_ptr<Drain> drain = pipeline.create<Drain>();
    Chain() {
        source->out.link(relay->in);
        relay->out.link(drain->in);
    }
};

// Finds nodes by dynamic cast and keeps the order of getAllNodes(). The tests with two merge nodes
// depend on that order to tell them apart by index.
template <typename N>
std::vector<std::shared_ptr<N>> nodesOf(Pipeline& pipeline) {
    std::vector<std::shared_ptr<N>> found;
    for(const auto& n : pipeline.getAllNodes()) {
        if(auto typed = std::dynamic_pointer_cast<N>(n)) found.push_back(typed);
    }
    return found;
}

// True if the node's event output leads to any input in the "inputs" group of this very
// aggregation. The parent is compared by address, so a link to another node with a group of the
// same name does not count.
bool eventsLinkedTo(ThreadedNode& node, PipelineEventAggregation& aggregation) {
    for(const auto& c : node.pipelineEventOutput.getConnections()) {
        if(c.inputPort->getGroup() == "inputs" && &c.inputPort->getParent() == &aggregation) return true;
    }
    return false;
}

TEST(DebuggingWiring, ByTheApplicationOrNot) {
    struct Case {
        const char* reason;
        bool enable;
        bool withGroup;
    };
    for(const auto& c : {Case{"debugging off: nothing added, every dispatcher off", false, false},
                         Case{"host-only, enabled by the application", true, false},
                         Case{"a NodeGroup gets no link and makes no device side", true, true}}) {
        SCOPED_TRACE(c.reason);
        Chain chain;
        std::shared_ptr<GroupNode> group;
        if(c.withGroup) group = chain.pipeline.create<GroupNode>();
        // Comes before build(), since that is the step that adds the debugging nodes and their
        // links.
        if(c.enable) chain.pipeline.enablePipelineDebugging();
        chain.pipeline.build();
        const auto aggregations = nodesOf<PipelineEventAggregation>(chain.pipeline);
        const auto merges = nodesOf<PipelineStateMerge>(chain.pipeline);
        if(!c.enable) {
            EXPECT_TRUE(aggregations.empty());
            EXPECT_TRUE(merges.empty());
            for(const auto& n : chain.pipeline.getAllNodes()) {
                // A node may have no dispatcher; it then has nothing to check.
                if(auto* d = n->getPipelineEventDispatcher()) {
                    EXPECT_FALSE(d->isEnabled()) << n->getName();
                }
            }
            try {
                chain.pipeline.getPipelineState();
                // Reached only if the call above did not throw.
                ADD_FAILURE() << "state without debugging";
            } catch(const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Pipeline debugging disabled. Cannot get pipeline state.");
            }
            EXPECT_FALSE(chain.pipeline.getPipelineStateOut());
            // Everything below indexes the aggregation and merge nodes, and both lists are empty
            // in this case.
            continue;
        }
        ASSERT_EQ(aggregations.size(), 1u);
        ASSERT_EQ(merges.size(), 1u);
        auto& aggregation = *aggregations[0];
        EXPECT_TRUE(aggregation.runOnHost());
        // Enabling through the application gives no trace output and a single merge node; the
        // environment switch, tested next, adds both.
        EXPECT_FALSE(aggregation.properties.traceOutput);
        EXPECT_FALSE(merges[0]->getHasDeviceNodes());
        EXPECT_TRUE(merges[0]->getHasHostNodes());
        EXPECT_TRUE(merges[0]->getAllowConfiguration());
        EXPECT_FALSE(merges[0]->inputDevice.isConnected());
        EXPECT_TRUE(chain.pipeline.getPipelineStateOut());
        EXPECT_TRUE(chain.pipeline.getPipelineStateRequest());
        // The casts give both pointers the one type that an initializer list needs.
        for(ThreadedNode* n : {static_cast<ThreadedNode*>(chain.source.get()), static_cast<ThreadedNode*>(chain.relay.get())}) {
            EXPECT_TRUE(n->getPipelineEventDispatcher()->isEnabled());
            EXPECT_TRUE(eventsLinkedTo(*n, aggregation)) << n->getName();
        }
        // The aggregation's inputs are keyed by node name and id, so a relay with id 1 would
        // report to "Relay - 1". The id keeps two nodes of the same name apart.
        EXPECT_TRUE(aggregation.inputs.has(fmt::format("Relay - {}", chain.relay->id)));
        EXPECT_FALSE(eventsLinkedTo(aggregation, aggregation)) << "the aggregation reports nothing about itself";
        EXPECT_FALSE(eventsLinkedTo(*merges[0], aggregation)) << "the merge node was made after the scan";
        // Null in the cases without a group node.
        if(group) {
            EXPECT_FALSE(eventsLinkedTo(*group, aggregation));
        }
    }
}

TEST(DebuggingWiring, EnabledByTheEnvironmentAlone) {
    // Set before the pipeline is made, so that it is in place whenever the pipeline reads it.
    // Nothing here calls enablePipelineDebugging(): the switch has to do it alone.
    ASSERT_EQ(setenv("ZELVIO_PIPELINE_DEBUGGING", "1", 1), 0);
    Chain chain;
    chain.pipeline.build();
    EXPECT_TRUE(chain.pipeline.isPipelineDebuggingEnabled());
    const auto aggregations = nodesOf<PipelineEventAggregation>(chain.pipeline);
    const auto merges = nodesOf<PipelineStateMerge>(chain.pipeline);
    ASSERT_EQ(aggregations.size(), 1u);
    EXPECT_TRUE(aggregations[0]->properties.traceOutput);
    ASSERT_EQ(merges.size(), 2u) << "the state merge and the trace state merge";
    // The first merge node is the one that takes configuration from the application; the second,
    // for the trace, does not.
    EXPECT_TRUE(merges[0]->getAllowConfiguration());
    EXPECT_FALSE(merges[1]->getAllowConfiguration());
    // Four queues: each merge node's output queue and request input.
    for(const auto& merge : merges) {
        EXPECT_EQ(merge->out.getQueueConnections().size(), 1u);
        EXPECT_TRUE(merge->request.isConnected());
        EXPECT_TRUE(merge->inputHost.isConnected());
    }
    // The trace output may have several connections, and one that ends at the second merge node's
    // host input is enough. Inputs are compared by address.
    bool traceLinked = false;
    for(const auto& c : aggregations[0]->outTrace.getConnections()) traceLinked = traceLinked || c.inputPort == &merges[1]->inputHost;
    EXPECT_TRUE(traceLinked);
}

TEST(DebuggingWiring, TraceStatesAreLoggedWhileRunning) {
    ASSERT_EQ(setenv("ZELVIO_PIPELINE_DEBUGGING", "1", 1), 0);
    Chain chain;
    // Building is done apart from starting here, because the merge nodes and their queues must
    // exist before the callback can be attached.
    const auto merges = [&] {
        chain.pipeline.build();
        return nodesOf<PipelineStateMerge>(chain.pipeline);
    }();
    ASSERT_EQ(merges.size(), 2u);
    // Shared with the callback, which holds its own reference and so does not depend on this
    // body's lifetime. Atomic, since the callback may run on another thread than the wait below.
    auto traces = std::make_shared<std::atomic<int>>(0);
    // Attached before start(), so no state can pass uncounted. Messages of other types are
    // ignored.
    merges[1]->out.getQueueConnections().at(0).queue->addCallback([traces](std::shared_ptr<ADatatype> m) {
        if(std::dynamic_pointer_cast<PipelineState>(m)) ++*traces;
    });
    chain.pipeline.start();
    EXPECT_TRUE(test::waitUntil([&] { return *traces >= 2; })) << "the trace merge node sends a state about once a second";
    chain.pipeline.stop();
}

// ---- queries over a running host pipeline ----

struct RunningChain : ::testing::Test {
    // Debugging is switched on before start(), as no separate build() is called here.
    void SetUp() override {
        chain.pipeline.enablePipelineDebugging();
        chain.pipeline.start();
    }
    // GoogleTest runs this after a failed ASSERT too, so the nodes' loops are ended in either
    // case.
    void TearDown() override {
        chain.pipeline.stop();
    }
    Chain chain;
};

TEST_F(RunningChain, QueriesShapeTheirAnswers) {
    // This is a handle and not a snapshot: each query made through it fetches the state anew,
    // which is what lets the wait below poll it.
    auto api = chain.pipeline.getPipelineState();
    const auto relayId = chain.relay->id;
    // The statistics appear once the aggregation has refreshed after the first events.
    ASSERT_TRUE(test::waitUntil([&] {
        // All conditions are judged on one answer. The count comes first because at() throws for a
        // node that has not reported yet.
        const auto s = api.detailed();
        return s.nodeStates.count(relayId) && s.nodeStates.at(relayId).mainLoopTiming.fps > 0.0f && s.nodeStates.at(relayId).inputStates.count("in");
    }, test::patience(), 50ms));

    const auto detailed = api.detailed();
    for(const auto id : {chain.source->id, chain.relay->id, chain.drain->id}) EXPECT_TRUE(detailed.nodeStates.count(id)) << id;
    EXPECT_TRUE(detailed.nodeStates.at(relayId).outputStates.count("out"));
    // The detailed answer carries the port statistics but leaves the events out; they have to be
    // asked for by node, as below.
    EXPECT_TRUE(detailed.nodeStates.at(relayId).events.empty());

    // The summary keeps the main loop's timing and drops the statistics of ports, other timings
    // and events.
    const auto summary = api.summary();
    const auto& relay = summary.nodeStates.at(relayId);
    EXPECT_TRUE(relay.inputStates.empty() && relay.outputStates.empty() && relay.otherTimings.empty() && relay.events.empty());
    EXPECT_GT(relay.mainLoopTiming.fps, 0.0f);

    // The answers are keyed by node id first and by port name second.
    EXPECT_TRUE(api.inputs().at(relayId).count("in"));
    EXPECT_TRUE(api.outputs().at(relayId).count("out"));
    EXPECT_TRUE(api.nodes({relayId}).otherTimings().count(relayId));

    auto node = api.node(relayId);
    EXPECT_GT(node.inputs("in").timing.durationStats.maxMicros, 0u);
    EXPECT_FALSE(node.events().empty()) << "events come only when asked";
    // A list of names tolerates an unknown one and fills in a default entry, while the same name
    // asked for singly throws, as the refusals below show.
    const auto listed = node.outputs(std::vector<std::string>{"out", "nothere"});
    // A default minimum is the largest value of its type, so that any first measurement would
    // lower it.
    EXPECT_EQ(listed.at("nothere").timing.durationStats.minMicros, std::numeric_limits<std::uint64_t>::max()) << "a default entry";

    // Pairs a query with the exact text of its error. The queries capture by reference, which is
    // fine as they run within this body.
    struct Refusal {
        std::function<void()> query;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {[&] { api.node(999).events(); }, "Node ID 999 not found in PipelineState"},
        {[&] { node.outputs("nothere"); }, fmt::format("Output name nothere not found in NodeState for node ID {}", relayId)},
        {[&] { node.inputs("nothere"); }, fmt::format("Input name nothere not found in NodeState for node ID {}", relayId)},
        {[&] { node.otherTimings("nothere"); }, fmt::format("Stat name nothere not found in NodeState for node ID {}", relayId)},
    };
    for(const auto& r : refusals) {
        try {
            r.query();
            ADD_FAILURE() << "no error, expected: " << r.text;
        } catch(const std::runtime_error& e) {
            // The expected text is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(e.what(), r.text);
        }
    }
}

// Three threads share one handle and ask 15 times each, every thread for a node of its own. An
// answer that holds another node, or more than one, must have been meant for someone else.
TEST_F(RunningChain, ConcurrentQueriesEachGetTheirOwnAnswer) {
    auto api = chain.pipeline.getPipelineState();
    const std::vector<std::int64_t> ids = {chain.source->id, chain.relay->id, chain.drain->id};
    // Waits until the nodes have reported; before that, a correct answer could lack the node asked
    // for and would be counted as wrong.
    ASSERT_TRUE(test::waitUntil([&] { return api.summary().nodeStates.size() >= 3; }, test::patience(), 50ms));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for(const auto id : ids) {
        // The id is copied because the loop variable ends with each pass. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, id] {
            for(int i = 0; i < 15; ++i) {
                const auto state = api.nodes({id}).summary();
                if(state.nodeStates.size() != 1 || state.nodeStates.count(id) != 1) ++wrong;
            }
        });
    }
    // Joining first makes the count final before it is read.
    for(auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0) << "an answer to another thread's request was returned";
}

TEST_F(RunningChain, StateAsyncRepeatsAndALaterQueryStillGetsItsAnswer) {
    auto api = chain.pipeline.getPipelineState();
    // The registration lasts as long as the pipeline: the count must outlive this body.
    auto calls = std::make_shared<std::atomic<int>>(0);
    api.stateAsync([calls](const PipelineState&) { ++*calls; });
    // A second call shows that the registration repeats and is not answered just once.
    EXPECT_TRUE(test::waitUntil([&] { return *calls >= 2; })) << "repeats about once a second";
    const auto relayId = chain.relay->id;
    // Asked while the repeating request is still active, since nothing cancels it: the two must
    // not take each other's answers.
    const auto state = api.nodes({relayId}).summary();
    EXPECT_TRUE(state.nodeStates.count(relayId));
}

}  // namespace
