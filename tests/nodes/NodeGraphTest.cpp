// Ports, port maps, default names, links and their checks, fan-out and the connection records.
#include <gtest/gtest.h>

#include "NodeFixtures.hpp"
#include "TestPipeline.hpp"
#include "zelvio/pipeline/InputQueue.hpp"

using zel::DatatypeEnum;
using zel::MessageQueue;
using zel::Node;
using zel::test::makeBuffer;
using zel::test::TestPipeline;

namespace {
/// A node with ports made the way node classes make them; events off so unadopted nodes can send.
class CameraLike : public zel::NodeCRTP<zel::node::ThreadedHostNode, CameraLike> {
   public:
    // Shows up in default port names such as "_Camera_input_0" and in link errors such as
    // "Camera.frameOut", so changing it breaks the strings expected below.
    static constexpr const char* NAME = "Camera";
    CameraLike() {
        getPipelineEventDispatcher()->eventsEnabled = false;
    }
    void run() override {}
    // Members are built in declaration order, so this unnamed input takes number 0 and b takes 1.
    // Another unnamed input declared above them would shift the names the tests expect.
    Input a{*this, {"", "", false, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Input b{*this, {"", "", false, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Output o{*this, {"", "", {{DatatypeEnum::Buffer, true}}}};
    // The braces describe the ports the map makes on demand: a first lookup of "left" creates a
    // port of this kind in group "inputs".
    InputMap inputs{*this, "inputs", {"", "", false, 4, {{DatatypeEnum::Buffer, true}}, false}};
    OutputMap outputs{*this, "outputs", {"", "", {{DatatypeEnum::Buffer, true}}}};
    Input frames{*this, {"frames", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, false}};
    // The flag beside the type says whether descendants count too. This input takes a Buffer or
    // anything derived from it, while exactBuffer below, with false, refuses an ImgFrame output.
    Input anyBuffer{*this, {"anyBuffer", "", false, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Input exactBuffer{*this, {"exactBuffer", "", false, 4, {{DatatypeEnum::Buffer, false}}, false}};
    Input nothing{*this, {"nothing", "", false, 4, {}, false}};
    Output frameOut{*this, {"frameOut", "", {{DatatypeEnum::ImgFrame, false}}}};
};
}  // namespace

TEST(NodePorts, DefaultNamesCountInputsAndOutputsSeparately) {
    auto n = std::make_shared<CameraLike>();
    EXPECT_EQ(n->a.getName(), "_Camera_input_0");
    EXPECT_EQ(n->b.getName(), "_Camera_input_1");
    // Still number 0 although two inputs were numbered before it.
    EXPECT_EQ(n->o.getName(), "_Camera_output_0");
    EXPECT_EQ(n->pipelineEventOutput.getName(), "pipelineEventOutput");
}

TEST(NodePorts, MapsCreateOnceAndNameByGroup) {
    auto n = std::make_shared<CameraLike>();
    auto& left = n->inputs["left"];
    EXPECT_EQ(&n->inputs["left"], &left);
    EXPECT_EQ(left.getGroup(), "inputs");
    EXPECT_EQ(left.toString(), "inputs[\"left\"]");
    EXPECT_EQ(n->a.toString(), "_Camera_input_0");
    EXPECT_TRUE(n->inputs.has("left"));
    EXPECT_FALSE(n->inputs.has("right"));
    // An empty name takes the next default name, once.
    auto& unnamed = n->inputs[""];
    // Number 2 because a and b took 0 and 1; ports with a name of their own, and "left" from the
    // map, use up no number. Asking for "" again finds this port instead of making a third default
    // name.
    EXPECT_EQ(unnamed.getName(), "_Camera_input_2");
    EXPECT_EQ(&n->inputs[""], &unnamed);
    // With a pair as key, the first part is joined to the map's name by a tab to form the group,
    // and the second part names the port.
    auto& keyed = n->inputs[std::make_pair(std::string("cam"), std::string("left"))];
    EXPECT_EQ(keyed.getGroup(), "inputs\tcam");
    EXPECT_EQ(n->inputs.count({"cam", "left"}), 1u);
    auto& out = n->outputs["x"];
    EXPECT_EQ(out.toString(), "outputs[\"x\"]");
    // Map ports are found through the maps, after the registered ports.
    EXPECT_EQ(n->getInputRef("inputs", "left"), &left);
    // A port made by a map is not found by its name alone; the group has to be given as well.
    EXPECT_EQ(n->getOutputRef("x"), nullptr);
    EXPECT_EQ(n->getOutputRef("outputs", "x"), &out);
    EXPECT_EQ(n->getInputMapRef("inputs"), &n->inputs);
}

TEST(NodePorts, ReusePreviousMessageIsTheInverseFlag) {
    auto n = std::make_shared<CameraLike>();
    // Both pairs of accessors work on one setting seen from opposite sides, so setting either
    // changes what the other reports.
    n->a.setReusePreviousMessage(true);
    EXPECT_FALSE(n->a.getWaitForMessage());
    n->a.setWaitForMessage(true);
    EXPECT_FALSE(n->a.getReusePreviousMessage());
}

TEST(NodeLinks, LinkRuleTable) {
    auto n = std::make_shared<CameraLike>();
    auto m = std::make_shared<CameraLike>();
    struct Case {
        const char* why;
        Node::Output& out;
        Node::Input& in;
        bool ok;
    };
    // The rows hold references to ports of n and m, so both nodes must stay alive while the table
    // is used. A link is allowed when some message could fit both ends: an output declared as
    // Buffer with descendants may send an ImgFrame, so it may feed an input that takes ImgFrame
    // alone.
    const std::vector<Case> cases = {
        {"Buffer with descendants feeds ImgFrame", n->o, m->frames, true},
        {"ImgFrame feeds Buffer with descendants", n->frameOut, m->anyBuffer, true},
        {"ImgFrame does not feed exact Buffer", n->frameOut, m->exactBuffer, false},
        {"an input accepting nothing cannot be linked", n->o, m->nothing, false},
    };
    for(const auto& c : cases) EXPECT_EQ(c.out.canConnect(c.in), c.ok) << c.why;
    // Must come after the loop: this same pair was linkable in the second row, so the refusal now
    // can come from the port types alone.
    n->frameOut.setType(0);
    m->anyBuffer.setType(1);
    EXPECT_FALSE(n->frameOut.canConnect(m->anyBuffer)) << "port types 0 and 1 never link";
    try {
        n->frameOut.link(m->exactBuffer);
        // Records the failure and returns from the test, so a link that is wrongly accepted cannot
        // pass unnoticed.
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot link 'Camera.frameOut' to 'Camera.exactBuffer'");
    }
}

TEST(NodeLinks, DuplicateAndMissingLinksAreLogicErrors) {
    auto n = std::make_shared<CameraLike>();
    auto m = std::make_shared<CameraLike>();
    // Linking the same pair twice is a logic_error, unlike the runtime_error for ports that do not
    // fit.
    n->o.link(m->anyBuffer);
    try {
        n->o.link(m->anyBuffer);
        FAIL();
    } catch(const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "'Camera._Camera_output_0' already linked to 'Camera.anyBuffer'");
    }
    // The refused second link left no trace: each side still has one record.
    EXPECT_EQ(m->anyBuffer.getConnectedOutputs().size(), 1u);
    EXPECT_EQ(n->o.getConnections().size(), 1u);
    n->o.unlink(m->anyBuffer);
    EXPECT_FALSE(m->anyBuffer.isConnected());
    // Sending with no receiver is fine; the size of 0 shows that unlinking also took the input's
    // queue away from the output.
    n->o.send(makeBuffer());
    EXPECT_EQ(m->anyBuffer.getSize(), 0u);
    EXPECT_THROW(n->o.unlink(m->anyBuffer), std::logic_error);
}

TEST(NodeLinks, NodesOfDifferentPipelinesRefuseToLink) {
    auto p1 = std::make_shared<TestPipeline>();
    auto p2 = std::make_shared<TestPipeline>();
    auto n = std::make_shared<CameraLike>();
    auto m = std::make_shared<CameraLike>();
    auto free = std::make_shared<CameraLike>();
    p1->add(n);
    p2->add(m);
    EXPECT_THROW(n->o.link(m->anyBuffer), std::runtime_error);
    EXPECT_FALSE(n->o.isSamePipeline(m->anyBuffer));
    // Belonging to no pipeline is no obstacle; the refusal above needs two nodes that sit in
    // different ones.
    EXPECT_NO_THROW(n->o.link(free->anyBuffer));
}

TEST(NodeLinks, FanOutSharesOneMessageAndTrySendReportsRefusal) {
    auto p = std::make_shared<TestPipeline>();
    auto n = std::make_shared<CameraLike>();
    p->add(n);
    EXPECT_TRUE(n->o.trySend(makeBuffer()));  // no queues: accepted
    auto q1 = n->o.createOutputQueue(1, false);
    auto q2 = n->o.createOutputQueue(1, false);
    n->o.send(makeBuffer(1));
    // Both queues hold one message and do not block, so message 2 pushes out message 1 in each.
    n->o.send(makeBuffer(2));
    auto m1 = q1->get();
    auto m2 = q2->get();
    EXPECT_EQ(m1, m2) << "every receiver gets the same object";
    EXPECT_EQ(std::static_pointer_cast<zel::Buffer>(m1)->getSequenceNum(), 2);
    auto blocking = n->o.createOutputQueue(1, true);
    n->o.send(makeBuffer(3));
    // Message 3 still fills the blocking queue, so that one refuses. A false result therefore does
    // not mean nobody received the message: q1 dropped 3 and took 4, and sending 4 again would
    // deliver it there twice.
    EXPECT_FALSE(n->o.trySend(makeBuffer(4)));
    EXPECT_EQ(std::static_pointer_cast<zel::Buffer>(q1->get())->getSequenceNum(), 4) << "the other queues still got it";
    p->built = true;
    try {
        n->o.createOutputQueue();
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create queue after pipeline is built");
    }
    // The two queues and the blocking one; the refused call added none.
    EXPECT_EQ(p->outputQueues.size(), 3u);
}

// A message given up by its sender (an rvalue) reaches every queue, the last one taking the
// sender's share: the queues then hold the only shares, and the message a full non-blocking queue
// drops is freed by the send that drops it.
TEST(NodeLinks, GivenUpMessageReachesEveryQueueWithNoShareLeftBehind) {
    auto p = std::make_shared<TestPipeline>();
    auto n = std::make_shared<CameraLike>();
    p->add(n);
    std::vector<std::shared_ptr<MessageQueue>> queues;
    for(int i = 0; i < 3; ++i) queues.push_back(n->o.createOutputQueue(1, false));
    auto first = makeBuffer(1);
    // A weak pointer adds no share. A shared copy here would raise the count below to 4 and keep
    // the message alive after the queues drop it.
    const std::weak_ptr<zel::Buffer> watch = first;
    n->o.send(std::move(first));
    EXPECT_EQ(watch.use_count(), 3) << "one share per queue, none left with the sender";
    n->o.send(makeBuffer(2));
    EXPECT_TRUE(watch.expired()) << "each queue dropped its oldest for the new message";
    for(auto& queue : queues) EXPECT_EQ(std::static_pointer_cast<zel::Buffer>(queue->get())->getSequenceNum(), 2);
}

TEST(NodeLinks, ConnectionRecordsOutliveNoNode) {
    auto n = std::make_shared<CameraLike>();
    auto m = std::make_shared<CameraLike>();
    // Set by hand because no pipeline gives these nodes an id; they would otherwise stay at -1.
    n->id = 1;
    m->id = 2;
    n->o.link(m->anyBuffer);
    const auto record = n->o.getConnections().at(0);
    const Node::Connection c(record);
    EXPECT_EQ(c.outputId, 1);
    EXPECT_EQ(c.inputId, 2);
    EXPECT_EQ(c.inputName, "anyBuffer");
    // Both record and c are still in scope, so this also shows that neither keeps the node alive.
    // Building a Connection from a record needs both nodes to exist.
    m.reset();
    try {
        Node::Connection gone(record);
        FAIL();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Connection points to non existing node");
    }
}

TEST(NodeTree, SubnodesIdsAndRemoval) {
    auto root = std::make_shared<CameraLike>();
    auto a = std::make_shared<CameraLike>();
    auto a1 = std::make_shared<CameraLike>();
    auto b = std::make_shared<CameraLike>();
    a->add(a1);
    root->add(a);
    root->add(b);
    EXPECT_EQ(a1->id, -1) << "no pipeline, no id";
    // Depth first in the order added, each node before its own children; root itself is not in the
    // list.
    EXPECT_EQ(root->getAllNodes(), (std::vector<std::shared_ptr<Node>>{a, a1, b}));
    auto p = std::make_shared<TestPipeline>();
    p->add(root);
    // Adding root also gave ids to the nodes nested below it. This line and the next can both hold
    // only if a1 and root have different ids.
    EXPECT_EQ(root->getNode(a1->id), a1);
    EXPECT_EQ(root->getNode(root->id), root);
    EXPECT_EQ(root->getNode(999), nullptr);
    // Removing b cuts the links that reach it, and nothing sends into it any more.
    a->o.link(b->anyBuffer);
    // Linked in both directions, so the removal has to cut the links leaving b as well as those
    // reaching it.
    b->o.link(a->anyBuffer);
    root->remove(b);
    EXPECT_TRUE(a->getConnections().empty());
    EXPECT_TRUE(a->o.getQueues().empty());
    EXPECT_FALSE(a->anyBuffer.isConnected());
    EXPECT_EQ(root->getSubnodes().size(), 1u);
    // Once the pipeline counts as built, the tree is fixed and removal throws.
    p->built = true;
    EXPECT_THROW(root->remove(a), std::runtime_error);
}

TEST(NodeTree, NoPipelineMeansNullErrorsAndQuietStop) {
    auto n = std::make_shared<CameraLike>();
    try {
        n->getParentPipelineImpl();
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pipeline is null");
    }
    EXPECT_THROW(n->a.createInputQueue(), std::runtime_error);
    // Stopping without a pipeline does nothing, whereas asking for the parent pipeline or creating
    // an input queue throws.
    EXPECT_NO_THROW(n->stopPipeline());
}

TEST(InputQueue, FeedsTheLinkedInputThroughItsHiddenNode) {
    auto p = std::make_shared<TestPipeline>();
    auto n = std::make_shared<CameraLike>();
    p->add(n);
    // Room for four messages, and blocking, so a full queue refuses trySend instead of dropping
    // its oldest.
    auto queue = n->anyBuffer.createInputQueue(4, true);
    auto hidden = queue->getNode();
    EXPECT_STREQ(hidden->getName(), "InputQueue");
    EXPECT_TRUE(hidden->isBuiltInNode());
    EXPECT_TRUE(n->anyBuffer.isConnected());
    for(int i = 0; i < 4; ++i) queue->send(makeBuffer(i));  // not started: they wait in the input
    // Has to be trySend: nothing takes messages before the node starts, so a plain send of a fifth
    // would wait for ever on this thread.
    EXPECT_FALSE(queue->trySend(makeBuffer(9)));
    // From here the hidden node passes the waiting messages on, and each get below blocks until
    // the next one arrives, in the order sent.
    hidden->start();
    for(int i = 0; i < 4; ++i) EXPECT_EQ(std::static_pointer_cast<zel::Buffer>(n->anyBuffer.get())->getSequenceNum(), i);
    p->stop();
    // Waits for the hidden node to finish before checking that the stop left its queue closed to
    // senders.
    hidden->wait();
    EXPECT_THROW(queue->send(makeBuffer()), MessageQueue::QueueException);
    p->built = true;
    EXPECT_THROW(n->anyBuffer.createInputQueue(), std::runtime_error);
}
