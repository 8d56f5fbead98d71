// The ImgDetectionsFilter node on the host without a device: build checks, placement, round order
// by input name, run-time configurations, and errors that stop the pipeline in order.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "DetFilterTestSupport.hpp"
#include "nodes/NodeFixtures.hpp"
#include "nodes/TestPipeline.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"

namespace zel {
namespace {

using node::ImgDetectionsFilter;
using test::normalizedBox;

// Gives the filter's inputs an upstream to be linked to. Its loop does nothing, so no message
// comes from it; the tests put messages straight into the filter's inputs. One output declared for
// Buffer serves detection, mask, configuration and reference links alike.
class SourceNode : public NodeCRTP<node::ThreadedHostNode, SourceNode> {
   public:
    static constexpr const char* NAME = "Source";
    void run() override {}
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Polls every 2 ms until the predicate holds or test::patience() has passed. The steady clock
// keeps the deadline unaffected by changes to the wall clock.
bool eventually(const std::function<bool()>& predicate) {
    const auto end = std::chrono::steady_clock::now() + test::patience();
    while(std::chrono::steady_clock::now() < end) {
        if(predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check, so that a condition which came true during the final sleep still counts.
    return predicate();
}

// The filter joined to a sink inside a test pipeline, neither built nor started. A test links its
// inputs and sets initialConfig first, then calls buildStage1 and start itself.
struct Graph {
    std::shared_ptr<test::TestPipeline> pipeline = std::make_shared<test::TestPipeline>();
    std::shared_ptr<ImgDetectionsFilter> filter = std::make_shared<ImgDetectionsFilter>();
    std::shared_ptr<SourceNode> source = std::make_shared<SourceNode>();
    std::shared_ptr<test::SinkNode> sink = std::make_shared<test::SinkNode>();

    Graph() {
        // The casts give the three pointers one common type, which the braced list needs for its
        // element type to be deduced.
        for(Node* n : {static_cast<Node*>(filter.get()), static_cast<Node*>(source.get()), static_cast<Node*>(sink.get())}) {
            n->getPipelineEventDispatcher()->eventsEnabled = false;
        }
        pipeline->add(filter);
        pipeline->add(source);
        pipeline->add(sink);
        filter->out.link(sink->in);
    }
    // Stop comes before wait, since a loop still waiting for input would not end by itself. This
    // also runs for graphs that were never started and for ones a test has already waited on.
    ~Graph() {
        filter->stop();
        filter->wait();
    }
    // Indexing inputs creates the named input on first use; the link is what makes it count as
    // linked.
    void linkInput(const std::string& name) {
        source->out.link(filter->inputs[name]);
    }
    // Blocks for at most test::patience(). The timeout flag is dropped, so callers test the
    // returned pointer before using it.
    std::shared_ptr<ImgDetections> next() {
        bool timedOut = false;
        return sink->in.get<ImgDetections>(test::patience(), timedOut);
    }
};

// Every message gets the same timestamp of 1 s, which leaves the sequence number as the way to
// tell which message an output took its metadata from.
std::shared_ptr<ImgDetections> round(const ImgTransformation& t, std::int64_t seq, std::vector<ImgDetection> detections = {}) {
    auto m = test::message(t, std::move(detections));
    m->setSequenceNum(seq);
    m->setTimestamp(Buffer::SteadyTimePoint(std::chrono::seconds(1)));
    return m;
}

TEST(ImgDetectionsFilterNode, BuildChecksTable) {
    const std::string Ranges = "ImgDetectionsFilter requires minimum < maximum ranges, a finite nonnegative IoU threshold, and a pixel ROI";
    struct Case {
        const char* why;
        std::function<void(Graph&)> setUp;
        std::string error;
    };
    // Some cases break two rules at once and so fix the order of the checks. The mask case has no
    // linked detection input either, yet the mask error must win over the one for nothing linked.
    const std::vector<Case> cases = {
        {"nothing linked", [](Graph& g) { g.filter->inputs["unlinked"]; }, "ImgDetectionsFilter requires at least one linked input"},
        {"a mask without its detection input, even with none linked",
         [](Graph& g) { g.source->out.link(g.filter->inputSourceMasks["a"]); },
         "ImgDetectionsFilter source mask requires a matching linked detection input"},
        {"masks on the device",
         [](Graph& g) {
             // The matching detection input is linked too, so that only the device setting can
             // fail the build.
             g.linkInput("a");
             g.source->out.link(g.filter->inputSourceMasks["a"]);
             g.filter->setRunOnHost(false);
         },
         "ImgDetectionsFilter source masks require host execution"},
        {"an invalid initial configuration",
         [](Graph& g) {
             g.linkInput("a");
             // Equal bounds are the edge of the rule: the minimum must be strictly below the
             // maximum, so 0.5 to 0.5 is refused.
             g.filter->initialConfig->setConfidenceRange(0.5f, 0.5f);
         },
         Ranges},
        {"two inputs without a reference",
         [](Graph& g) {
             g.linkInput("a");
             g.linkInput("b");
         },
         "ImgDetectionsFilter with multiple inputs requires inputReference or a config reference"},
        {"two inputs on the device",
         [](Graph& g) {
             // No reference is given here either, so the device error has to be reported ahead of
             // the missing reference.
             g.linkInput("a");
             g.linkInput("b");
             g.filter->setRunOnHost(false);
         },
         "ImgDetectionsFilter device execution supports only one linked input"},
        {"two inputs with a configuration reference",
         [](Graph& g) {
             g.linkInput("a");
             g.linkInput("b");
             g.filter->initialConfig->reference = test::pinhole(64, 48);
         },
         test::NoError},
        {"two inputs with reference frames",
         [](Graph& g) {
             g.linkInput("a");
             g.linkInput("b");
             g.source->out.link(g.filter->inputReference);
         },
         test::NoError},
        {"one input and a matching mask", [](Graph& g) {
             g.linkInput("a");
             g.source->out.link(g.filter->inputSourceMasks["a"]);
         },
         test::NoError},
    };
    for(const auto& c : cases) {
        // A fresh graph for each case, because setUp changes links and configuration that would
        // carry over into the next.
        Graph g;
        c.setUp(g);
        EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { g.filter->buildStage1(); }), c.error) << c.why;
        // Checked after failed builds as well, and after setRunOnHost(false) in two of the cases.
        EXPECT_TRUE(g.filter->runOnHost()) << c.why << ": without a device the node always runs on the host";
    }
}

TEST(ImgDetectionsFilterNode, PropertiesCarryTheInitialConfiguration) {
    ImgDetectionsFilter filter;
    filter.initialConfig->maxDetections = 5;
    filter.initialConfig->reference = test::pinhole(64, 48);
    // Edits made through initialConfig must show in the properties returned here, the optional
    // reference included.
    auto& properties = static_cast<ImgDetectionsFilterProperties&>(filter.getProperties());
    EXPECT_EQ(properties.initialConfig.maxDetections, 5u);
    ASSERT_TRUE(properties.initialConfig.reference);
    EXPECT_EQ(properties.initialConfig.reference->width, 64u);
    EXPECT_STREQ(filter.getName(), "ImgDetectionsFilter");
    EXPECT_TRUE(filter.isBuiltInNode());
}

TEST(ImgDetectionsFilterNode, RoundsTakeInputsInByteWiseNameOrder) {
    Graph g;
    // Byte-wise, "10" sorts before "2" because '1' is less than '2'; numeric order would be the
    // reverse. Linking and sending "2" first means that neither creation nor arrival order can
    // pass the test by luck.
    g.linkInput("2");
    g.linkInput("10");
    const auto t = test::pinhole(64, 48);
    // Two linked inputs do not build without a reference.
    g.filter->initialConfig->reference = t;
    g.filter->buildStage1();
    // Equal timestamps: the output's metadata is the first input's, which is "10".
    g.filter->inputs["2"].send(round(t, 2));
    g.filter->inputs["10"].send(round(t, 10));
    g.filter->start();
    const auto out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getSequenceNum(), 10);
}

TEST(ImgDetectionsFilterNode, RuntimeConfigurationsAndEmptyRounds) {
    Graph g;
    g.linkInput("a");
    g.source->out.link(g.filter->inputConfig);
    g.filter->buildStage1();
    const auto t = test::pinhole(64, 48);
    const auto det = [] { return test::detection(normalizedBox(0.5f, 0.5f, 0.2f, 0.2f), 0.7f, 1); };

    // Three configurations at once, the last one invalid: none is applied.
    ImgDetectionsFilterConfig rejectAll;
    // A list that is set but empty keeps no label, so this configuration empties any round it
    // applies to. That makes its use visible in the output.
    rejectAll.labelsToKeep = std::vector<std::uint32_t>{};
    ImgDetectionsFilterConfig invalid;
    invalid.overlapIouThreshold = -0.1f;
    g.filter->inputConfig.send(std::make_shared<ImgDetectionsFilterConfig>(rejectAll));
    g.filter->inputConfig.send(std::make_shared<ImgDetectionsFilterConfig>(rejectAll));
    g.filter->inputConfig.send(std::make_shared<ImgDetectionsFilterConfig>(invalid));
    // Everything is queued before start, so the first round finds all three configurations
    // waiting. Had either valid one been applied, this detection would be gone and the count would
    // be 0 instead of 1.
    g.filter->inputs["a"].send(round(t, 1, {det()}));
    g.filter->start();
    auto out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->detections.size(), 1u) << "the initial configuration stays in use";

    // A valid one applies to the next round; a round filtered empty still sends one message.
    g.filter->inputConfig.send(std::make_shared<ImgDetectionsFilterConfig>(rejectAll));
    // Sent after the configuration; in the other order the round could run with the old one and
    // keep the detection.
    g.filter->inputs["a"].send(round(t, 2, {det()}));
    out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getSequenceNum(), 2);
    EXPECT_TRUE(out->detections.empty());
}

TEST(ImgDetectionsFilterNode, ErrorsOfTheLoopStopThePipelineInOrder) {
    struct Case {
        const char* why;
        std::function<void(Graph&)> feed;
    };
    const std::vector<Case> cases = {
        {"a message of another type on a detection input (runtime error)",
         [](Graph& g) { g.filter->inputs["a"].send(std::make_shared<Buffer>()); }},
        {"a round the engine refuses (invalid argument): a panorama input remapped elsewhere",
         [](Graph& g) {
             auto panorama = test::pinhole(64, 48);
             // A single input builds without a reference. The pinhole reference set in the loop
             // below is what forces this input to be remapped, and so refused.
             panorama.setDistortionModel(CameraModel::EQUIRECTANGULAR);
             g.filter->inputs["a"].send(round(panorama, 1));
         }},
    };
    for(const auto& c : cases) {
        Graph g;
        g.linkInput("a");
        g.filter->initialConfig->reference = test::pinhole(64, 48);
        g.filter->buildStage1();
        c.feed(g);
        g.filter->start();
        EXPECT_TRUE(eventually([&] { return g.pipeline->stops.load() == 1; })) << c.why;
        // The stop count can reach 1 while the loop is still finishing, so isRunning is read only
        // after wait.
        g.filter->wait();
        EXPECT_FALSE(g.filter->isRunning()) << c.why;
    }
}

TEST(ImgDetectionsFilterNode, SourceMaskInputsFeedTheRound) {
    const auto t = test::pinhole(20, 20);
    // A 10 x 10 box over the left half; the first mask covers none of it, the second all of it.
    const auto det = [] { return test::detection(test::normalizedBox(0.25f, 0.5f, 0.5f, 0.5f), 0.7f); };
    // On the 20 x 20 image the box is centred at (5, 10) and spans x 0 to 10 and y 5 to 15. These
    // points fill columns 0 to 9 over the full height, so they cover it.
    std::vector<std::pair<int, int>> left;
    for(int y = 0; y < 20; ++y) {
        for(int x = 0; x < 10; ++x) left.emplace_back(x, y);
    }
    Graph g;
    g.linkInput("a");
    g.source->out.link(g.filter->inputSourceMasks["a"]);
    g.filter->buildStage1();
    // The mask goes in ahead of the detections so that it is there when the round runs. No mask
    // option is set in this test, so the default configuration is what drops the box.
    g.filter->inputSourceMasks["a"].send(test::maskFrame(t));
    g.filter->inputs["a"].send(round(t, 1, {det()}));
    g.filter->start();
    auto out = g.next();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->detections.empty()) << "no mask pixel under the box";

    // A kept mask stays in use until a newer one replaces it.
    g.filter->inputSourceMasks["a"].send(test::maskFrame(t, left));
    g.filter->inputs["a"].send(round(t, 2, {det()}));
    out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->detections.size(), 1u);
    g.filter->inputs["a"].send(round(t, 3, {det()}));
    out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getSequenceNum(), 3);
    EXPECT_EQ(out->detections.size(), 1u);
}

TEST(ImgDetectionsFilterNode, RoundsWaitForAValidReferenceFrame) {
    Graph g;
    g.linkInput("a");
    g.linkInput("b");
    // This link stands in for a configuration reference, which two inputs would otherwise need to
    // build.
    g.source->out.link(g.filter->inputReference);
    g.filter->buildStage1();
    const auto t = test::pinhole(64, 48);
    auto invalid = std::make_shared<ImgFrame>();  // a frame whose transformation has no size
    auto valid = std::make_shared<ImgFrame>();
    valid->setTransformation(t);

    // Round 1 meets only the invalid frame and is dropped. The loop then takes round 2's first
    // message and waits for its second; only then does the valid frame go in.
    g.filter->inputReference.send(invalid);
    g.filter->inputs["a"].send(round(t, 1));
    g.filter->inputs["b"].send(round(t, 1));
    g.filter->inputs["a"].send(round(t, 2));
    g.filter->start();
    // Input "a" is empty only once round 2's message is taken, which happens after round 1 has
    // been dropped. Sending the valid frame any earlier could let round 1 use it, and the output
    // would then carry sequence number 1.
    ASSERT_TRUE(eventually([&] { return g.filter->inputs["a"].getSize() == 0 && g.filter->inputs["b"].getSize() == 0; }));
    g.filter->inputReference.send(valid);
    // Completes round 2, so it must follow the valid frame. Sent first, it could let the round run
    // with no valid reference and be dropped as well, and next() would time out.
    g.filter->inputs["b"].send(round(t, 2));
    const auto out = g.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getSequenceNum(), 2) << "round 1 was dropped";
    ASSERT_TRUE(out->transformation);
    EXPECT_TRUE(out->transformation->isEqualTransformation(t)) << "the frame's transformation is the output space";
}

}  // namespace
}  // namespace zel
