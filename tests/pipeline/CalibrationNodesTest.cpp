// Construction of the calibration nodes: DynamicCalibration and the AutoCalibration group with their
// ports, subnodes and properties, AutoCalibration::build on each device generation, the lens rule
// behind the data-confidence threshold, and the unlinked image inputs dropped at build.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "PipelineFixtures.hpp"
#include "pipeline/node/CameraImpl.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/DynamicCalibration.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

using namespace pipetest;
using zel::CameraBoardSocket;
using zel::node::AutoCalibration;
using zel::node::Camera;
using zel::node::DynamicCalibration;

namespace {

// "name in|out type[+] size blocking" per port, inputs first, in creation order.
std::vector<std::string> ports(zel::Node& node) {
    // Flattens the port list into text so that one vector comparison checks name, direction,
    // accepted types, queue size and blocking flag together. On a mismatch gtest prints both lists
    // in readable form. The order matters, so a port created earlier or later than expected also
    // fails.
    std::vector<std::string> lines;
    // Joins the datatype numbers without a separator and marks with "+" those that also accept
    // descendant types: "28+" is type 28 and whatever derives from it, "39" is type 39 alone.
    const auto types = [](const std::vector<zel::Node::DatatypeHierarchy>& list) {
        std::string text;
        for(const auto& t : list) text += fmt::format("{}{}", static_cast<int>(t.datatype), t.descendants ? "+" : "");
        return text;
    };
    for(const auto* in : node.getInputRefs()) {
        lines.push_back(fmt::format("{} in {} {} {}", in->getName(), types(in->getPossibleDatatypes()), in->getMaxSize(), in->getBlocking()));
    }
    for(const auto* out : node.getOutputRefs()) {
        // Every threaded node has the framework's event output; it is not one of the node's own.
        if(out->getName() == "pipelineEventOutput") continue;
        // Outputs have no queue of their own to describe, so their lines end after the types.
        lines.push_back(fmt::format("{} out {}", out->getName(), types(out->getPossibleDatatypes())));
    }
    return lines;
}

// Makes a camera from a single hand-written feature entry whose socket equals the requested one,
// so the build has a sensor to match.
std::shared_ptr<Camera> camera(zel::PipelineImpl& p, const std::shared_ptr<Device>& device, CameraBoardSocket socket, int ispPool) {
    zel::CameraFeatures f;
    f.socket = socket;
    f.width = 1280;
    f.height = 800;
    auto owner = device;  // the camera constructor takes a modifiable pointer
    auto node = p.create<Camera>(owner);
    Camera::Impl::build(*node, {f}, socket, std::nullopt, std::nullopt);
    // Set after the camera's own build, so this is the value AutoCalibration::build later finds
    // and may change.
    node->setIspNumFramesPool(ispPool);
    return node;
}

}  // namespace

TEST(CalibrationNodes, DynamicCalibrationPortsAndSyncSubnode) {
    // The shared pointer keeps the node alive while the rest of the test works through the plain
    // reference.
    auto owned = std::make_shared<DynamicCalibration>();
    auto& node = *owned;
    // Called by hand because no pipeline builds this node; the checks below describe its state
    // afterwards.
    node.buildInternal();
    const std::vector<std::string> expected = {
        "inputControl in 39 5 false",
        "inSync in 28+ 1 false",
        "calibrationOutput out 40",
        "qualityOutput out 43",
        "metricsOutput out 44",
        "coverageResult out 45",
    };
    EXPECT_EQ(ports(node), expected);
    EXPECT_TRUE(node.runOnHost());
    // The lambda serializes into a local buffer and is invoked on the spot. A property added to
    // the node changes these bytes, and with them what is sent in the schema.
    EXPECT_EQ(zel::test::hex([&] {
                  std::vector<std::uint8_t> bytes;
                  node.getProperties().serialize(bytes, zel::SerializationType::LIBNOP);
                  return bytes;
              }()),
              "B9 01 00");

    ASSERT_EQ(node.getSubnodes().size(), 1U);
    EXPECT_EQ(node.sync->getAlias(), "sync");
    EXPECT_TRUE(node.sync->runOnHost()) << "the images are grouped where the calibration runs";
    for(const char* name : {"left", "right", "rgb"}) EXPECT_TRUE(node.syncInputs.has(name)) << name;
    EXPECT_EQ(node.syncInput.getConnectedOutputs().size(), 1U) << "the Sync output feeds inSync";
}

TEST(CalibrationNodes, UnlinkedImageInputsAreDroppedAtBuild) {
    FakeDevices devices;
    auto device = devices.make("D");
    struct Case {
        const char* why;
        std::vector<const char*> linked;
        std::vector<const char*> kept;
    };
    const std::vector<Case> cases = {
        {"stereo pair", {"left", "right"}, {"left", "right"}},
        {"three cameras", {"left", "right", "rgb"}, {"left", "right", "rgb"}},
        {"nothing linked: one input stays", {}, {"rgb"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a fresh pipeline and node, since dropping inputs alters the node; only
        // the fake device is shared.
        auto p = std::make_shared<zel::PipelineImpl>(device);
        auto node = p->create<DynamicCalibration>();
        auto source = p->create<DevNode>(device);
        // One output feeds every listed input. Only whether an input is linked matters here, not
        // where its images come from.
        for(const char* name : c.linked) source->out.link(node->syncInputs[name]);
        // The stage is run directly, after linking: it decides by the links present at that
        // moment, so a link made later would come too late for this check.
        node->postBuildStage();
        std::vector<const char*> kept;
        // Probes the names in a fixed order, so the result can be compared directly with the
        // case's list.
        for(const char* name : {"left", "right", "rgb"}) {
            if(node->syncInputs.has(name)) kept.push_back(name);
        }
        // Both sides become std::string because comparing const char* elements would compare
        // addresses, not text.
        EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), std::vector<std::string>(c.kept.begin(), c.kept.end()));
    }
}

TEST(CalibrationNodes, AutoCalibrationGroup) {
    FakeDevices devices;
    auto device = devices.make("D");
    auto node = std::make_shared<AutoCalibration>(device);
    const std::vector<std::string> expected = {
        "dynamicCalibrationQueue in 40+ 1 false",
        "metricsQueue in 44+ 1 false",
        "coverageQueue in 45+ 1 false",
        "gateOutput in 1+ 1 false",
        "output out 42",
        "gateControlQueue out 5",
        "dynamicCalibrationCommandQueue out 39",
    };
    // These ports exist from construction on; neither build nor buildInternal has run yet.
    EXPECT_EQ(ports(*node), expected);
    EXPECT_TRUE(node->runOnHost());

    std::vector<std::string> children;
    for(const auto* ref : node->getNodeRefs()) {
        // The reference is checked before it is dereferenced for the cast; a failed ASSERT leaves
        // the whole test, not just this iteration.
        ASSERT_TRUE(*ref);
        const auto* child = dynamic_cast<const zel::DeviceNode*>(ref->get());
        ASSERT_NE(child, nullptr);
        // The device given to the group's constructor must reach its children too.
        EXPECT_EQ(child->getDevice(), device) << (*ref)->getAlias();
        children.push_back((*ref)->getAlias());
    }
    EXPECT_EQ(children, (std::vector<std::string>{"dynamicCalibration", "sync", "gate"}));
    EXPECT_TRUE(node->syncInputs.has("left"));
    EXPECT_TRUE(node->syncInputs.has("right"));

    // The schema carries the node's own properties, apart from the base's and from initialConfig.
    const auto encoded = [](const zel::Properties& properties) {
        std::vector<std::uint8_t> bytes;
        properties.serialize(bytes, zel::SerializationType::LIBNOP);
        return zel::test::hex(bytes);
    };
    const std::string defaults = "B9 01 B9 08 01 1E 89 CD CC CC CC CC CC EC 3F 89 00 00 00 00 00 00 F0 BF 05 0A 05 01";
    // Taken before any edit, as the baseline for the two comparisons that follow.
    EXPECT_EQ(encoded(node->getProperties()), defaults);
    // Edits the node's separate config object. The last check of this test shows that the change
    // does not reach the copy inside the properties, where the mode is still ON_START.
    node->initialConfig->mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
    node->getProperties().initialConfig.sleepingTime = 7;
    // The qualified name bypasses virtual dispatch and reaches the base class's own properties,
    // which must still hold the defaults although the node's sleepingTime is now 7.
    EXPECT_EQ(encoded(static_cast<zel::DeviceNode&>(*node).zel::DeviceNode::getProperties()), defaults);
    EXPECT_NE(encoded(node->getProperties()), defaults);
    EXPECT_EQ(node->getProperties().initialConfig.mode, zel::AutoCalibrationConfig::Mode::ON_START);
}

TEST(CalibrationNodes, BuildOnEachDeviceGeneration) {
    struct Case {
        zel::Platform platform;
        int pool;
        int expected;
    };
    // On QEL2 the pool grows: 4 becomes 7, while 0 and the negative -1 both end at 6. On QEL4
    // whatever was set stays, so 3 remains 3 and 0 remains 0.
    const std::vector<Case> cases = {
        {zel::Platform::QEL2, 0, 6},
        {zel::Platform::QEL2, 4, 7},
        {zel::Platform::QEL2, -1, 6},
        {zel::Platform::QEL4, 0, 0},
        {zel::Platform::QEL4, 3, 3},
        {zel::Platform::QEL4, 4, 4},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(fmt::format("platform {} pool {}", static_cast<int>(c.platform), c.pool));
        FakeDevices devices;
        auto device = devices.make("D");
        // Set before the cameras and the node exist, so all of them see the same platform.
        devices.get(device).platform = c.platform;
        auto p = std::make_shared<zel::PipelineImpl>(device);
        auto left = camera(*p, device, CameraBoardSocket::CAM_B, c.pool);
        auto right = camera(*p, device, CameraBoardSocket::CAM_C, c.pool);
        auto node = std::make_shared<AutoCalibration>(device);
        // build returns the node itself, which allows create and build to be chained.
        EXPECT_EQ(node->build(left, right), node);
        EXPECT_EQ(left->getIspNumFramesPool(), c.expected);
        EXPECT_EQ(right->getIspNumFramesPool(), c.expected);
    }
}

TEST(CalibrationNodes, BuildRefusals) {
    FakeDevices devices;
    auto device = devices.make("D");
    auto p = std::make_shared<zel::PipelineImpl>(device);
    auto left = camera(*p, device, CameraBoardSocket::CAM_B, 0);
    auto node = std::make_shared<AutoCalibration>(device);
    // The left camera is valid on purpose: both pointers must be checked before either is used, or
    // the refused call would leave an output requested on the left camera.
    EXPECT_EQ(zel::test::errorOf<std::invalid_argument>([&] { node->build(left, nullptr); }), "AutoCalibration::build requires non-null camera pointers");
    EXPECT_FALSE(node->left.isConnected()) << "nothing was linked";
    EXPECT_TRUE(left->dynamicOutputs.empty()) << "no output was requested";

    // Without a bridge (nothing built) the throttling has nothing to work on.
    EXPECT_NO_THROW(node->postBuildStage());
}

TEST(CalibrationNodes, WideLensesSetALowerDataThreshold) {
    struct Case {
        const char* hardwareConf;
        bool wide;
    };
    // The token may stand anywhere between dashes, as in "NG9097-FV05-C00", but must match whole:
    // "FV0" is too short and "XFV01" has a leading character.
    const std::vector<Case> cases = {
        {"", false},
        {"NG9097-FV05-C00", true},
        {"FV01", true},
        {"FV02-FV01", false},  // the first lens token decides
        {"R6M2E7-FV01", true},
        {"R6M2E7-FV09", false},
        {"FV0", false},
        {"XFV01", false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.hardwareConf);
        FakeDevices devices;
        auto device = devices.make("D");
        zel::EepromData data;
        data.hardwareConf = c.hardwareConf;
        // Must be in place before areLensesWide and buildInternal, which depend on it.
        devices.get(device).calibration = data;
        EXPECT_EQ(zel::node::areLensesWide(device), c.wide);
        auto node = std::make_shared<AutoCalibration>(device);
        node->buildInternal();
        // The config was left untouched, so buildInternal fills the threshold from the lens: FV05
        // gives 0.65, FV09 gives 0.85.
        EXPECT_DOUBLE_EQ(node->initialConfig->dataConfidenceThreshold, c.wide ? 0.65 : 0.85);

        auto preset = std::make_shared<AutoCalibration>(device);
        // Zero is the boundary: it counts as a user's choice and survives on wide and other lenses
        // alike.
        preset->initialConfig->dataConfidenceThreshold = 0.0;
        preset->buildInternal();
        EXPECT_DOUBLE_EQ(preset->initialConfig->dataConfidenceThreshold, 0.0) << "a threshold of 0 or more stays";
    }
}

namespace {

// A host node that tries to own a device-only child.
class HostParent : public zel::NodeCRTP<zel::node::ThreadedHostNode, HostParent> {
   public:
    static constexpr const char* NAME = "HostParent";
    void run() override {}
    // The subnode is created by this member initializer, so a refused parent surfaces as an
    // exception from the HostParent constructor.
    zel::Subnode<DevNode> child{*this, "child"};
};

// A host node whose child may run on the host.
class HostParentOfSync : public zel::NodeCRTP<zel::node::ThreadedHostNode, HostParentOfSync> {
   public:
    static constexpr const char* NAME = "HostParentOfSync";
    void run() override {}
    zel::Subnode<zel::node::Sync> sync{*this, "sync"};
};

}  // namespace

TEST(CalibrationNodes, DeviceOnlySubnodeNeedsADeviceNodeParent) {
    // The throw comes out of make_shared, before any pipeline or device is involved.
    EXPECT_EQ(zel::test::errorOf([] { std::make_shared<HostParent>(); }), "The parent node of a non HostRunnable DeviceNode must be a DeviceNode");
    // The parent is of the same kind as above; only the child's type differs, which shows that the
    // refusal depends on whether the child can run on the host.
    auto parent = std::make_shared<HostParentOfSync>();
    EXPECT_EQ(parent->getSubnodes().size(), 1U);
}
