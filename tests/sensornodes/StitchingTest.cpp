// The Stitching node's device side: stitched inputs, checked settings, unit conversion of the range,
// and the build checks of the source-mask outputs.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/Stitching.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

using zel::DatatypeEnum;
using zel::node::Stitching;

namespace {
// Turns the outcome of a call into text, so that one comparison covers both the throw and its
// message. A call that does not throw gives "<no error>", and something thrown that is not a
// std::exception passes through.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Most tests start from this state. The node is held by a shared pointer because build() returns
// one, which the tests compare with the node itself.
std::shared_ptr<Stitching> createdStitching() {
    auto node = std::make_shared<Stitching>();
    node->buildInternal();  // as the pipeline does right after creating the node
    return node;
}
}  // namespace

TEST(StitchingNode, PortsAndChild) {
    auto stitching = createdStitching();
    EXPECT_STREQ(stitching->getName(), "Stitching");
    EXPECT_TRUE(stitching->runOnHost());
    EXPECT_EQ(stitching->getNumInputs(), 0u);
    zel::test::expectInput(stitching->inSync, {"inSync", false, 4, false, {{DatatypeEnum::MessageGroup, true}}});
    zel::test::expectOutput(stitching->out, "out", {{DatatypeEnum::ImgFrame, false}});
    // Fatal on failure, since the lines below dereference the child.
    ASSERT_TRUE(stitching->sync.get());
    EXPECT_EQ(stitching->sync->getAlias(), "sync");
    // Compares addresses: both names refer to one map, so an input added through the node is at
    // once an input of the child.
    EXPECT_EQ(&stitching->inputs, &stitching->sync->inputs) << "stitched inputs feed the sync child";
    EXPECT_TRUE(stitching->inSync.isConnected()) << "sync out feeds inSync";
    EXPECT_TRUE(stitching->sync->runOnHost());
    // The setting is passed on to the child, which has to run on the same side as the node it
    // feeds.
    stitching->setRunOnHost(false);
    EXPECT_FALSE(stitching->sync->runOnHost());
}

TEST(StitchingNode, BuildCreatesNamedInputs) {
    auto stitching = createdStitching();
    EXPECT_EQ(stitching->build(3), stitching);
    EXPECT_EQ(stitching->getNumInputs(), 3u);
    EXPECT_EQ(stitching->properties.numInputs, 3u);
    // Inputs are numbered from 0, so build(3) ends at input2. Each gets a non-blocking queue of 4,
    // the same as inSync.
    for(const char* name : {"input0", "input1", "input2"}) {
        // Asked before the indexing below, so that a missing name is reported here and is not
        // hidden by a lookup.
        ASSERT_TRUE(stitching->inputs.has(name)) << name;
        EXPECT_FALSE(stitching->inputs[name].getBlocking());
        EXPECT_EQ(stitching->inputs[name].getMaxSize(), 4u);
    }
    // Two inputs would be a valid count, so the refusal can come only from the node having been
    // built before.
    EXPECT_EQ(errorOf([&] { stitching->build(2); }), "Stitching node was already built");

    // A new node is needed, because the one above would answer with the already-built error.
    // Neither refused count leaves an input behind.
    auto fresh = createdStitching();
    EXPECT_EQ(errorOf([&] { fresh->build(0); }), "Stitching node needs at least two inputs, got 0");
    EXPECT_EQ(errorOf([&] { fresh->build(1); }), "Stitching node needs at least two inputs, got 1");
    EXPECT_EQ(fresh->getNumInputs(), 0u);
}

TEST(StitchingNode, BuildFromSources) {
    auto a = std::make_shared<zel::node::VideoEncoder>();
    auto c = std::make_shared<zel::node::VideoEncoder>();
    auto stitching = createdStitching();
    // The null sits in the middle to show that all sources are checked before the first input is
    // made: source 0 is valid, yet no input0 exists afterwards. The index in the message counts
    // from 0.
    EXPECT_EQ(errorOf([&] { stitching->build({&a->bitstream, nullptr, &c->bitstream}); }), "Stitching source 1 is null");
    EXPECT_EQ(stitching->getNumInputs(), 0u) << "no input made before the check";

    stitching->build({&a->bitstream, &c->bitstream});
    // Sources are linked by position: element 0 goes to input0 and element 1 to input1.
    EXPECT_TRUE(stitching->inputs["input0"].isConnected());
    EXPECT_EQ(stitching->inputs["input1"].getConnectedOutputs().front(), &c->bitstream);
}

TEST(StitchingNode, RangeInUnits) {
    auto stitching = createdStitching();
    // The property is kept in centimetres, so the default of 1000 is 10 metres.
    EXPECT_FLOAT_EQ(stitching->getMaxRange(zel::LengthUnit::CENTIMETER), 1000.0f);
    // Two inches are 2 x 2.54 = 5.08 cm in the property, which reads back as 0.0508 m or 50.8 mm.
    // The near comparisons allow for float rounding in both conversions.
    stitching->setMaxRange(2.0f, zel::LengthUnit::INCH);
    EXPECT_NEAR(stitching->properties.maxRange, 5.08f, 1e-5);
    EXPECT_NEAR(stitching->getMaxRange(zel::LengthUnit::METER), 0.0508f, 1e-6);
    // With nothing else configured, CUSTOM reads the same as METER.
    EXPECT_NEAR(stitching->getMaxRange(zel::LengthUnit::CUSTOM), 0.0508f, 1e-6);
    EXPECT_NEAR(stitching->getMaxRange(zel::LengthUnit::MILLIMETER), 50.8f, 1e-4);
    stitching->setMaxRange(3.0f, zel::LengthUnit::METER);
    EXPECT_FLOAT_EQ(stitching->properties.maxRange, 300.0f);
    EXPECT_EQ(errorOf([&] { stitching->setMaxRange(0.0f, zel::LengthUnit::METER); }), "The maximum range must be positive, got 0");
    // NaN compares false with everything, so a plain "value <= 0" test would let it through. Just
    // a part of the message is matched, because the printed form of NaN is not fixed.
    EXPECT_NE(errorOf([&] { stitching->setMaxRange(std::nanf(""), zel::LengthUnit::METER); }).find("must be positive"), std::string::npos);
    EXPECT_FLOAT_EQ(stitching->properties.maxRange, 300.0f) << "a refused value changes nothing";
}

TEST(StitchingNode, SettingChecks) {
    auto stitching = createdStitching();
    // The lower bound belongs to the range and the upper one does not: 0 is accepted, 90 is
    // refused.
    EXPECT_NO_THROW(stitching->setMinIncidenceAngle(0.0f));
    EXPECT_EQ(errorOf([&] { stitching->setMinIncidenceAngle(90.0f); }), "The minimum incidence angle must be within [0, 90) degrees, got 90");
    EXPECT_NE(errorOf([&] { stitching->setMinIncidenceAngle(std::nanf("")); }), "<no error>");

    struct ModelCase {
        int value;
        const char* error;
    };
    const std::string prefix = "Stitching supports Equirectangular, Cylindrical and Perspective camera models, not ";
    // The models are given as numbers, so that the test also covers 7, which the message reports
    // as "Unknown".
    for(const auto& c : {ModelCase{1, "Fisheye"}, ModelCase{3, "RadialDivision"}, ModelCase{7, "Unknown"}}) {
        EXPECT_EQ(errorOf([&] { stitching->setCameraModel(static_cast<zel::CameraModel>(c.value)); }), prefix + c.error);
    }
    // errorOf keeps the text and loses the type, so the exception type is checked here on its own.
    EXPECT_THROW(stitching->setCameraModel(zel::CameraModel::FISHEYE), std::invalid_argument);
    for(const int value : {0, 2, 4}) {
        EXPECT_NO_THROW(stitching->setCameraModel(static_cast<zel::CameraModel>(value)));
        EXPECT_EQ(static_cast<int>(stitching->getCameraModel()), value);
    }

    EXPECT_EQ(errorOf([&] { stitching->setPlane({0, 0, 1}, {0, 0, 0}, zel::LengthUnit::METER); }), "The plane normal must not be a zero vector");
    // Only an exact zero vector is refused. The tiny normal is stored as given, without being
    // scaled to unit length, which is why 1e-9 can be read back below.
    stitching->setPlane({0, 0, 1}, {0, 0, 1e-9f}, zel::LengthUnit::METER);
    ASSERT_TRUE(stitching->getPlane());
    EXPECT_FLOAT_EQ(stitching->getPlane()->normal.z, 1e-9f);

    Stitching::VirtualCamera view;  // all zero: the empty size is reported first
    view.width = 0;
    EXPECT_EQ(errorOf([&] { stitching->setView(view); }), "The view must not be empty, got 0x0 pixels");
    // With a size in place the check moves on to the focal length, so the order of the two checks
    // is fixed by this sequence.
    view.width = 640;
    view.height = 480;
    EXPECT_EQ(errorOf([&] { stitching->setView(view); }), "The view needs a positive focal length");
    // The focal lengths are the first two diagonal entries of the intrinsic matrix, both still
    // zero in the refused attempt above.
    view.intrinsics[0][0] = 500;
    view.intrinsics[1][1] = 500;
    stitching->setView(view);
    ASSERT_TRUE(stitching->getView());
    // Going back to automatic removes the stored view, and the device sees null and not a view
    // full of zeros.
    stitching->setViewAuto();
    EXPECT_FALSE(stitching->getView());
    EXPECT_TRUE(nlohmann::json::parse(zel::test::propertiesJson(*stitching))["view"].is_null());

    // One zero dimension is enough to refuse a size: here the width, in the next check the height.
    EXPECT_EQ(errorOf([&] { stitching->setMaxViewSize(0, 10); }), "The maximum view size must not be empty, got 0x10 pixels");
    EXPECT_EQ(errorOf([&] { stitching->setMaxPanoramaSize(10, 0); }), "The maximum panorama size must not be empty, got 10x0 pixels");
    EXPECT_EQ(errorOf([&] { stitching->setEstimationFrames(0); }), "Stitching needs at least one estimation frame");
    // The refused 0 leaves the default of 10 in place.
    EXPECT_EQ(stitching->getEstimationFrames(), 10u);
}

TEST(StitchingNode, MaskOutputsNeedCalibratedPanoramaOnTheHost) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto stitching = createdStitching();
    pipeline->add(stitching);
    stitching->build(2);

    // An unused mask output is never checked.
    stitching->outSourceMasks["left"];
    // PLANAR would be refused if a mask were in use, so passing here shows that creating the map
    // entry alone does not count as use.
    stitching->setMode(Stitching::Mode::PLANAR);
    EXPECT_NO_THROW(stitching->buildStage1());

    // A queue makes the output used, and from here on the conditions apply.
    stitching->outSourceMasks["input0"].createOutputQueue();
    EXPECT_EQ(errorOf([&] { stitching->buildStage1(); }), "Stitching source masks require calibrated PANORAMA mode on the host");
    // The three conditions are broken one at a time, each restored before the next: first the mode
    // above, then the calibration, then running on the host. Each refusal therefore has a single
    // cause.
    stitching->setMode(Stitching::Mode::PANORAMA);
    stitching->setUseInputCalibration(false);
    EXPECT_THROW(stitching->buildStage1(), std::invalid_argument);
    stitching->setUseInputCalibration(true);
    stitching->setRunOnHost(false);
    EXPECT_THROW(stitching->buildStage1(), std::invalid_argument);
    stitching->setRunOnHost(true);
    EXPECT_NO_THROW(stitching->buildStage1());

    // Gives the entry "left" a queue as well. The other conditions now hold, so what fails is the
    // key: build(2) made input0 and input1, and "left" is neither.
    stitching->outSourceMasks["left"].createOutputQueue();
    EXPECT_EQ(errorOf([&] { stitching->buildStage1(); }), "Stitching source mask key must match a stitched input");
}

TEST(StitchingNode, FromReadySettings) {
    auto settings = std::make_unique<zel::StitchingProperties>();
    // The count in the settings is enough for the constructor to make input0 and input1; build()
    // is not called.
    settings->numInputs = 2;
    Stitching stitching(std::move(settings));
    EXPECT_FALSE(stitching.sync.get()) << "no child for a node made from ready settings";
    EXPECT_EQ(stitching.getNumInputs(), 2u);
    EXPECT_TRUE(stitching.inputs.has("input1"));
    stitching.setRunOnHost(false);  // reaches no child
    EXPECT_FALSE(stitching.runOnHost());
}

TEST(StitchingNode, DefaultSettingsAsSent) {
    auto stitching = createdStitching();
    const auto json = nlohmann::json::parse(zel::test::propertiesJson(*stitching));
    // The largest 32-bit value stands as the default width, so it must survive the trip through
    // JSON as an unsigned number.
    EXPECT_EQ(json["maxPanoramaWidth"], std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(json["cameraModel"], 2);
    EXPECT_EQ(json["seamFinder"], 4);
}
