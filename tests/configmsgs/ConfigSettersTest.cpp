// Setters, checks and presets of the configuration messages, and the refusal of sampling steps
// that the consumers would divide by.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "ConfigTestSupport.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/ConfigMetadata.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace {

using test::metadataOf;
using namespace filters::params;

// ---- Spatial location calculator: global setters refuse values, the region list does not. ----

struct SpatialSetterCase {
    // One setter call with its expected outcome. The name doubles as the test name suffix, so it
    // has to be unique and alphanumeric.
    std::string name;
    std::function<void(SpatialLocationCalculatorConfig&)> call;
    /// Empty when the call succeeds.
    std::string error;
};

// Lets GoogleTest print the row's name, since it has no way of its own to show the stored
// function.
void PrintTo(const SpatialSetterCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows sit on both sides of each limit: step -1 and 1 pass while 0 and -2 fail, radius 1
// passes while 0 fails, and bounds 0 and 1 pass while 100 and 100 fail because the lower one must
// be strictly smaller.
std::vector<SpatialSetterCase> spatialSetterCases() {
    // The texts are compared character for character with what(), so rewording a message in the
    // setter means changing it here too.
    const std::string step = "Step size must be -1 (AUTO) or a positive integer.";
    const std::string thresholds = "Lower threshold must be less than upper threshold";
    return {
        {"StepAuto", [](auto& c) { c.setStepSize(-1); }, ""},
        {"StepOne", [](auto& c) { c.setStepSize(1); }, ""},
        {"StepZero", [](auto& c) { c.setStepSize(0); }, step},
        {"StepMinusTwo", [](auto& c) { c.setStepSize(-2); }, step},
        {"ThresholdsEqual", [](auto& c) { c.setDepthThresholds(100, 100); }, thresholds},
        {"ThresholdsReversed", [](auto& c) { c.setDepthThresholds(5, 4); }, thresholds},
        {"ThresholdsZeroOne", [](auto& c) { c.setDepthThresholds(0, 1); }, ""},
        // Compared as unsigned numbers: 2^32-1 is the largest lower bound, not -1.
        {"ThresholdsUnsigned", [](auto& c) { c.setDepthThresholds(0xFFFFFFFFu, 5); }, thresholds},
        {"RadiusZero", [](auto& c) { c.setKeypointRadius(0); }, "Keypoint radius must be positive"},
        {"RadiusNegative", [](auto& c) { c.setKeypointRadius(-3); }, "Keypoint radius must be positive"},
        {"RadiusOne", [](auto& c) { c.setKeypointRadius(1); }, ""},
        {"ScaleZero", [](auto& c) { c.setBoundingBoxScaleFactor(0.0f); }, "Scale factor must be larger than 0."},
        {"ScaleNegative", [](auto& c) { c.setBoundingBoxScaleFactor(-1.0f); }, "Scale factor must be larger than 0."},
        {"ScaleSmall", [](auto& c) { c.setBoundingBoxScaleFactor(0.01f); }, ""},
    };
}

// Binds the test body to the rows; it has no set-up because the test creates its own message.
class SpatialSetters : public ::testing::TestWithParam<SpatialSetterCase> {};

TEST_P(SpatialSetters, RefuseWithTheirTextAndLeaveTheMessageUnchanged) {
    SpatialLocationCalculatorConfig config;
    // The serialized form serves as a snapshot of the message, so one comparison covers the fields
    // that are serialized.
    const auto before = metadataOf(config);
    // For accepted values only the absence of an exception is checked here. That setters store
    // what they are given is covered by the defaults test below.
    if(GetParam().error.empty()) {
        EXPECT_NO_THROW(GetParam().call(config));
        return;
    }
    // Written as try and catch because the text matters too. An exception of another type is not
    // caught here, and GoogleTest reports it as a failure.
    try {
        GetParam().call(config);
        // FAIL returns from the test body, so the comparison after the catch runs only when the
        // expected exception type was thrown.
        FAIL() << "no exception";
    } catch(const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
    // Catches a setter that writes before it checks: with bounds 5 and 4, a lower bound stored
    // ahead of the refusal would change the bytes.
    EXPECT_EQ(metadataOf(config), before);
}

// Runs the body once per row, under names such as
// Checks/SpatialSetters.RefuseWithTheirTextAndLeaveTheMessageUnchanged/StepZero.
INSTANTIATE_TEST_SUITE_P(Checks, SpatialSetters, ::testing::ValuesIn(spatialSetterCases()), [](const auto& info) { return info.param.name; });

TEST(SpatialLocationConfig, NewMessageHasTheDefaultsAndSettersStore) {
    SpatialLocationCalculatorConfig config;
    EXPECT_EQ(config.getStepSize(), -1);
    // The extra parentheses keep the macro from splitting its argument at the commas of the pair
    // type.
    EXPECT_EQ(config.getDepthThresholds(), (std::pair<std::uint32_t, std::uint32_t>{100, 65535}));
    EXPECT_EQ(config.getCalculationAlgorithm(), SpatialLocationCalculatorAlgorithm::MEDIAN);
    EXPECT_EQ(config.getKeypointRadius(), 10);
    EXPECT_TRUE(config.getCalculateSpatialKeypoints());
    EXPECT_TRUE(config.getUseSegmentation());
    EXPECT_TRUE(config.getSegmentationPassthrough());
    EXPECT_FLOAT_EQ(config.getBoundingBoxScaleFactor(), 1.0f);
    EXPECT_TRUE(config.getConfigData().empty());
    // 0 and 1 are the lowest pair the setter accepts, and both differ from the defaults 100 and
    // 65535.
    config.setDepthThresholds(0, 1);
    config.setCalculationAlgorithm(SpatialLocationCalculatorAlgorithm::MEAN);
    config.setUseSegmentation(false);
    EXPECT_EQ(config.getDepthThresholds(), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
    // MEAN was set and AVERAGE is expected back, so callers may use either name for this
    // algorithm.
    EXPECT_EQ(config.getCalculationAlgorithm(), SpatialLocationCalculatorAlgorithm::AVERAGE);
    EXPECT_FALSE(config.getUseSegmentation());
}

TEST(SpatialLocationConfig, RegionListIsCopiedInAndOut) {
    SpatialLocationCalculatorConfig config;
    SpatialLocationCalculatorConfigData roi;
    roi.stepSize = 4;
    config.addROI(roi);
    // The same region is added twice on purpose: the list keeps duplicates and does not merge
    // them.
    config.addROI(roi);
    auto list = config.getConfigData();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].stepSize, 4);
    EXPECT_EQ(list[1].stepSize, 4);
    // The edits below touch only the returned list. The message must still report two regions with
    // step 4 afterwards.
    list[0].stepSize = 9;
    list.clear();
    EXPECT_EQ(config.getConfigData().size(), 2u);
    EXPECT_EQ(config.getConfigData()[0].stepSize, 4);
    // The argument is the message's own list. A setter that emptied its member before reading the
    // argument would end up with no regions, so the count must still be 2.
    config.setROIs(config.config);
    EXPECT_EQ(config.getConfigData().size(), 2u);
}

// ---- Sampling steps the consumer would divide by: stored by the setters and read from the link as
// sent, refused when a node validates the message before use. ----

struct StepCase {
    // One message sent through serialization, reading and validation. The metadata function
    // produces the bytes, the read function decodes and validates them, and refused tells whether
    // validation has to throw.
    std::string name;
    std::function<std::vector<std::uint8_t>()> metadata;
    std::function<void(const std::vector<std::uint8_t>&)> read;
    bool refused;
};

// Shows the row's name in test output, as for the other parameter types.
void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

// The step goes into the second entry, behind a default one that is valid. Validation that looked
// at the first entry only would miss it.
std::vector<std::uint8_t> spatialWithEntryStep(std::int32_t step) {
    SpatialLocationCalculatorConfig config;
    SpatialLocationCalculatorConfigData roi;
    roi.stepSize = step;
    config.setROIs({SpatialLocationCalculatorConfigData(), roi});
    return metadataOf(config);
}

// Writes the member directly because setStepSize refuses 0 and -5, the very values that are needed
// on the wire.
std::vector<std::uint8_t> spatialWithGlobalStep(std::int32_t step) {
    SpatialLocationCalculatorConfig config;
    config.globalStepSize = step;  // the public member takes any value
    return metadataOf(config);
}

// This setter stores any unsigned step, 0 included, so the public member need not be bypassed as
// it is for the spatial message.
std::vector<std::uint8_t> segmentationWithStep(unsigned step) {
    SegmentationParserConfig config;
    config.setStepSize(step);
    return metadataOf(config);
}

// Reads the message as the link's reader does, then validates it as its node does.
void readSpatial(const std::vector<std::uint8_t>& bytes) {
    // Declared outside the macro so that the pointer is still in scope for validate().
    std::shared_ptr<SpatialLocationCalculatorConfig> config;
    // An exception from the reader is recorded as a failure here and cannot be mistaken for the
    // refusal that the caller expects. ASSERT_NO_THROW then leaves the helper before the null
    // pointer is used, and that is why the helper must return void.
    ASSERT_NO_THROW(config = readConfigMetadata<SpatialLocationCalculatorConfig>(bytes.data(), bytes.size()));
    // Left unwrapped so that its exception reaches the test body, which decides whether the
    // refusal was expected.
    config->validate();
}

// The segmentation counterpart of readSpatial, with the same split: reading must succeed, and only
// validate() may throw to the caller.
void readSegmentation(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<SegmentationParserConfig> config;
    ASSERT_NO_THROW(config = readConfigMetadata<SegmentationParserConfig>(bytes.data(), bytes.size()));
    config->validate();
}

// For the spatial message -1 is the one negative step accepted, so -2 and INT32_MIN are both
// refused. The segmentation step is unsigned and has no automatic value: 0 is refused, and 70000,
// which does not fit in 16 bits, is accepted.
std::vector<StepCase> stepCases() {
    return {
        {"SpatialEntryAuto", [] { return spatialWithEntryStep(-1); }, readSpatial, false},
        {"SpatialEntryOne", [] { return spatialWithEntryStep(1); }, readSpatial, false},
        {"SpatialEntryZero", [] { return spatialWithEntryStep(0); }, readSpatial, true},
        {"SpatialEntryMinusTwo", [] { return spatialWithEntryStep(-2); }, readSpatial, true},
        {"SpatialEntryMinimum", [] { return spatialWithEntryStep(INT32_MIN); }, readSpatial, true},
        {"SpatialGlobalZero", [] { return spatialWithGlobalStep(0); }, readSpatial, true},
        {"SpatialGlobalMinusFive", [] { return spatialWithGlobalStep(-5); }, readSpatial, true},
        {"SegmentationOne", [] { return segmentationWithStep(1); }, readSegmentation, false},
        {"SegmentationLarge", [] { return segmentationWithStep(70000); }, readSegmentation, false},
        {"SegmentationZero", [] { return segmentationWithStep(0); }, readSegmentation, true},
    };
}

// Runs as Steps/StepRefusal, so the plain TEST of the same suite name further down stays a
// separate suite.
class StepRefusal : public ::testing::TestWithParam<StepCase> {};

// The reader of the link takes every step as sent, so that the message reaches its node (one that
// vanished on the way would hold a node waiting for its configuration); what the node is told by
// validate() decides.
TEST_P(StepRefusal, TheReaderKeepsEveryStepAndValidateRefusesTheUnusableOnes) {
    // The bytes are made outside the try block, so an exception while building the message is not
    // taken for a refusal.
    const auto bytes = GetParam().metadata();
    if(!GetParam().refused) {
        EXPECT_NO_THROW(GetParam().read(bytes));
        return;
    }
    try {
        GetParam().read(bytes);
        FAIL() << "an unusable step was accepted";
    } catch(const std::invalid_argument& e) {
        // The search leaves out the first letter so that it matches both "Step size" and "step
        // size". The exact text is pinned for one spatial case in the next test.
        EXPECT_NE(std::string(e.what()).find("tep size"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepRefusal, ::testing::ValuesIn(stepCases()), [](const auto& info) { return info.param.name; });

TEST(StepRefusal, SettersThatStoreUnchangedStillDoAndValidateNamesTheEntry) {
    SpatialLocationCalculatorConfig spatial;
    SpatialLocationCalculatorConfigData roi;
    roi.stepSize = 0;
    spatial.addROI(roi);
    // setROIs replaces the region added just before. Had it appended, entry 1 would be the default
    // region with step -1 and the next check would fail.
    spatial.setROIs({SpatialLocationCalculatorConfigData(), roi});
    EXPECT_EQ(spatial.getConfigData()[1].stepSize, 0);
    try {
        spatial.validate();
        FAIL() << "no exception";
    } catch(const std::invalid_argument& e) {
        // The number after ROI is the zero-based position in the list, so the second entry is
        // called ROI 1. The refused value follows it, then the same sentence that the global
        // setter uses.
        EXPECT_EQ(std::string(e.what()), "ROI 1 step size 0: Step size must be -1 (AUTO) or a positive integer.");
    }

    SegmentationParserConfig segmentation;
    segmentation.setStepSize(0);
    EXPECT_EQ(segmentation.getStepSize(), 0u);
    EXPECT_THROW(segmentation.validate(), std::invalid_argument);
    // The same object passes once its step is 2, so validate() judges the current contents and
    // does not remember the earlier refusal.
    segmentation.setStepSize(2);
    EXPECT_NO_THROW(segmentation.validate());
}

// ---- Image filters: the two message forms and the presets. ----

TEST(ImageFiltersConfig, TheFirstEditFixesTheForm) {
    const std::string mixed = "ImageFiltersConfig can either be used to create a new filter pipeline or update an existing one, not both";
    // Runs a call that must be refused and checks its text and that the message is unchanged. The
    // config argument has to be the object that the call edits, or the byte comparison proves
    // nothing. A FAIL inside leaves only the lambda, so the remaining forms are still tried.
    auto expectMixed = [&](const std::function<void()>& call, const ImageFiltersConfig& config) {
        const auto before = metadataOf(config);
        try {
            call();
            // The mixed forms are reported as std::runtime_error, unlike the std::invalid_argument
            // of the spatial setters.
            FAIL() << "no exception";
        } catch(const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), mixed);
        }
        EXPECT_EQ(metadataOf(config), before);
    };

    ImageFiltersConfig update;
    // Updates may name positions in any order and mix filter kinds; the form is fixed by the first
    // call and the second one agrees with it.
    update.updateFilterAtIndex(1, MedianFilter::KERNEL_5X5).updateFilterAtIndex(0, SpeckleFilter());
    expectMixed([&] { update.insertFilter(SpatialFilter()); }, update);

    ImageFiltersConfig chain;
    chain.insertFilter(TemporalFilter());
    // Refused although position 0 holds a filter of the same kind: what counts is how the message
    // was begun, not whether the position exists.
    expectMixed([&] { chain.updateFilterAtIndex(0, TemporalFilter()); }, chain);

    ImageFiltersConfig preset;
    // A preset fills the message with a new chain, so it shuts out later updates just as
    // insertFilter does.
    preset.setProfilePreset(ImageFiltersPresetMode::PRESET_0);
    expectMixed([&] { preset.updateFilterAtIndex(0, TemporalFilter()); }, preset);
}

TEST(ImageFiltersConfig, PresetTurnsAnUpdateIntoANewChainAndUnknownPresetsChangeNothing) {
    ImageFiltersConfig config;
    config.updateFilterAtIndex(3, MedianFilter::KERNEL_3X3);
    const auto before = metadataOf(config);
    // The value 3 stands for no known preset. The pending update must survive, so an
    // implementation may not clear the message before it has recognized the preset.
    config.setProfilePreset(static_cast<ImageFiltersPresetMode>(3));
    EXPECT_EQ(metadataOf(config), before);

    config.setProfilePreset(ImageFiltersPresetMode::PRESET_1);
    // Emptying the indices is what turns the update into a chain. Indices left behind would make
    // the insertFilter call below count as mixing the two forms.
    EXPECT_TRUE(config.filterIndices.empty());
    // Four and not five: the median update made earlier is dropped along with its index.
    ASSERT_EQ(config.filterParams.size(), 4u);
    // A chain made by a preset can still grow, and the new filter lands behind the preset's four,
    // at position 4.
    config.insertFilter(MedianFilter::KERNEL_7X7);
    EXPECT_EQ(config.filterParams.size(), 5u);
    EXPECT_EQ(std::get<MedianFilter>(config.filterParams[4]), MedianFilter::KERNEL_7X7);
}

// Expected outcome of one preset. The filters and the confidence share a row because the same
// preset type configures both ImageFiltersConfig and ToFDepthConfidenceFilterConfig.
struct PresetCase {
    ImageFiltersPresetMode mode;
    TemporalFilter temporal;
    SpeckleFilter speckle;
    SpatialFilter spatial;
    MedianFilter median;
    float tofConfidence;
};

TEST(Presets, ImageFilterChainsAndToFConfidenceFollowTheTable) {
    using P = TemporalFilter::PersistencyMode;
    // The inner braces fill the filter fields by position. For PRESET_0 the speckle values {true,
    // 14, 11} mean enable, speckleRange 14 and differenceThreshold 11, and the spatial values
    // {true, 0, 0.5f, 20, 2} mean enable, holeFillingRadius, alpha, delta and numIterations.
    const std::vector<PresetCase> cases = {
        {ImageFiltersPresetMode::PRESET_0, {true, P::VALID_1_OF_LAST_8, 0.2f, 60}, {true, 14, 11}, {true, 0, 0.5f, 20, 2}, MedianFilter::OFF, 0.1f},
        {ImageFiltersPresetMode::PRESET_1, {true, P::VALID_1_OF_LAST_5, 0.1f, 40}, {true, 6, 130}, {true, 2, 0.5f, 20, 1}, MedianFilter::OFF, 0.2f},
        {ImageFiltersPresetMode::PRESET_2, {true, P::ALWAYS, 0.2f, 60}, {true, 4, 130}, {true, 0, 0.5f, 50, 2}, MedianFilter::KERNEL_5X5, 0.3f},
    };
    for(const auto& expected : cases) {
        ImageFiltersConfig config;
        config.setProfilePreset(expected.mode);
        // Must be fatal, since the code below reads positions 0 to 3.
        ASSERT_EQ(config.filterParams.size(), 4u);
        // std::get throws when the variant holds another type, so these reads also pin the chain's
        // order: temporal, speckle, spatial, then median.
        const auto& temporal = std::get<TemporalFilter>(config.filterParams[0]);
        const auto& speckle = std::get<SpeckleFilter>(config.filterParams[1]);
        const auto& spatial = std::get<SpatialFilter>(config.filterParams[2]);
        // The fields are compared one at a time so that a failure names the field that differs.
        EXPECT_EQ(temporal.enable, expected.temporal.enable);
        EXPECT_EQ(temporal.persistencyMode, expected.temporal.persistencyMode);
        EXPECT_EQ(temporal.alpha, expected.temporal.alpha);
        EXPECT_EQ(temporal.delta, expected.temporal.delta);
        EXPECT_EQ(speckle.enable, expected.speckle.enable);
        EXPECT_EQ(speckle.speckleRange, expected.speckle.speckleRange);
        EXPECT_EQ(speckle.differenceThreshold, expected.speckle.differenceThreshold);
        EXPECT_EQ(spatial.enable, expected.spatial.enable);
        EXPECT_EQ(spatial.holeFillingRadius, expected.spatial.holeFillingRadius);
        EXPECT_EQ(spatial.alpha, expected.spatial.alpha);
        EXPECT_EQ(spatial.delta, expected.spatial.delta);
        EXPECT_EQ(spatial.numIterations, expected.spatial.numIterations);
        // The median filter keeps its place in the chain even when it is OFF, as in the first two
        // presets.
        EXPECT_EQ(std::get<MedianFilter>(config.filterParams[3]), expected.median);

        ToFDepthConfidenceFilterConfig tof;
        // 0.9 appears in no row, so a preset that stored nothing would be noticed.
        tof.confidenceThreshold = 0.9f;
        tof.setProfilePreset(expected.mode);
        EXPECT_EQ(tof.confidenceThreshold, expected.tofConfidence);
    }
    ToFDepthConfidenceFilterConfig tof;
    tof.confidenceThreshold = 0.9f;
    // The value 5 names no preset, and the threshold must stay as it was set by hand.
    tof.setProfilePreset(static_cast<ImageFiltersPresetMode>(5));
    EXPECT_EQ(tof.confidenceThreshold, 0.9f);
}

TEST(Presets, ToFProfileSetsOnlyProfileAndThreshold) {
    // Profile 7 is unknown, yet it is stored as given and comes with the threshold 100. This
    // differs from the image filter presets, where an unknown value leaves the message unchanged.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases = {{0, 50}, {1, 75}, {2, 130}, {7, 100}};
    for(const auto& [profile, threshold] : cases) {
        ToFConfig config;
        // KERNEL_3X3 is not the default, so its survival shows that the preset leaves the median
        // alone. The level 4 checked below is the default.
        config.setMedianFilter(MedianFilter::KERNEL_3X3);
        config.setProfilePreset(static_cast<ToFConfig::Profile>(profile));
        EXPECT_EQ(static_cast<std::uint32_t>(config.profile), profile);
        EXPECT_EQ(config.phaseUnwrapErrorThreshold, threshold) << "profile " << profile;
        EXPECT_EQ(config.median, MedianFilter::KERNEL_3X3);
        EXPECT_EQ(config.phaseUnwrappingLevel, 4);
    }
}

// ---- The smaller messages. ----

TEST(SmallConfigs, GateAprilTagAndGpuStereoDefaultsAndSetters) {
    GateControl open;
    EXPECT_TRUE(open.open);
    EXPECT_EQ(open.numMessages, -1);
    EXPECT_EQ(open.fps, -1);
    // The factory hands back a complete message whose count and rate keep the default -1; only the
    // open flag differs from a new GateControl.
    const auto closed = GateControl::closeGate();
    EXPECT_FALSE(closed->open);
    EXPECT_EQ(closed->numMessages, -1);
    EXPECT_EQ(closed->fps, -1);

    AprilTagConfig tags;
    EXPECT_EQ(tags.family, AprilTagConfig::Family::TAG_36H11);
    EXPECT_EQ(tags.quadDecimate, 4);
    EXPECT_EQ(tags.decodeSharpening, 0.25f);
    EXPECT_EQ(tags.quadThresholds.maxNmaxima, 10);
    // The setter returns the message itself, so the field can be read in the same expression. The
    // number is checked because it is the form that serialized messages carry.
    EXPECT_EQ(static_cast<int>(tags.setFamily(AprilTagConfig::Family::TAG_16H5).family), 3);

    // Out-of-range values are clamped to 0 and 255 and not refused: -5 becomes 0 and 300 becomes
    // 255, while 128 passes through.
    const std::vector<std::pair<int, int>> clamps = {{-5, 0}, {0, 0}, {128, 128}, {255, 255}, {300, 255}};
    for(const auto& [given, stored] : clamps) {
        // A new message for each pair, so a stored value cannot be left over from the previous
        // round.
        GPUStereoConfig gpu;
        EXPECT_EQ(gpu.setConfidenceThreshold(given).getConfidenceThreshold(), stored) << given;
    }
}

TEST(SmallConfigs, FeatureTrackerSwitchesKeepTheirParameters) {
    FeatureTrackerConfig config;
    // Switched off first, so the enable check below proves that choosing a hardware estimator
    // turns it on again.
    config.setMotionEstimator(false);
    // Set to something other than the default 9 before the type changes, so a switch that reset
    // the optical flow parameters would show.
    config.motionEstimator.opticalFlow.maxIterations = 20;
    config.setHwMotionEstimation();
    EXPECT_TRUE(config.motionEstimator.enable);
    EXPECT_EQ(config.motionEstimator.type, FeatureTrackerConfig::MotionEstimator::Type::HW_MOTION_ESTIMATION);
    EXPECT_EQ(config.motionEstimator.opticalFlow.maxIterations, 20);
    config.setOpticalFlow();
    EXPECT_EQ(config.motionEstimator.type, FeatureTrackerConfig::MotionEstimator::Type::OPTICAL_FLOW);
    EXPECT_EQ(config.motionEstimator.opticalFlow.maxIterations, 20);

    FeatureTrackerConfig::FeatureMaintainer maintainer;
    maintainer.minimumDistanceBetweenFeatures = 5.0f;
    // The first call stores the whole structure and the second flips only its enable flag, so the
    // distance 5 remains. The target count of -7 is stored as given, without a range check.
    config.setFeatureMaintainer(maintainer).setFeatureMaintainer(false).setNumTargetFeatures(-7);
    EXPECT_FALSE(config.featureMaintainer.enable);
    EXPECT_EQ(config.featureMaintainer.minimumDistanceBetweenFeatures, 5.0f);
    EXPECT_EQ(config.cornerDetector.numTargetFeatures, -7);
}

TEST(SmallConfigs, PointCloudTargetsKeepTheOtherKindAndClearTheDevice) {
    PointCloudConfig config;
    // A 3x3 matrix becomes the upper left block of the 4x4 one. The added column is zero, which
    // means no translation, and the added row is 0, 0, 0, 1.
    config.setTransformationMatrix(PointCloudConfig::Matrix3x3{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
    const PointCloudConfig::Matrix4x4 expected = {{{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(config.getTransformationMatrix(), expected);

    config.setTargetCoordinateSystem(HousingCoordinateSystem::VESA_A);
    config.setTargetCoordinateSystem("device-7", CameraBoardSocket::CAM_B);
    EXPECT_EQ(config.getTargetDeviceId(), "device-7");
    // The overload without a device name clears the one stored before, so a target never keeps
    // pointing at device-7 by accident of an earlier call.
    config.setTargetCoordinateSystem(CameraBoardSocket::CAM_C);
    EXPECT_EQ(config.getTargetDeviceId(), "");
    EXPECT_EQ(config.getTargetCameraSocket(), CameraBoardSocket::CAM_C);
    // The housing target from the first call is still stored. The coordinate system type tells
    // which of the two targets applies, so a reader has to look at that first.
    EXPECT_EQ(config.getTargetHousingCS(), HousingCoordinateSystem::VESA_A);
    EXPECT_EQ(config.getCoordinateSystemType(), PointCloudConfig::CoordinateSystemType::CAMERA_SOCKET);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    config.setTargetCoordinateSystem(HousingCoordinateSystem::IMU, true);
#pragma GCC diagnostic pop
    EXPECT_TRUE(config.getUseSpecTranslation());
    config.setTargetCoordinateSystem(CameraBoardSocket::CAM_A);
    // The overload without the bool leaves useSpecTranslation as it was, so the true from the
    // housing call carries over to the camera target.
    EXPECT_TRUE(config.getUseSpecTranslation());
    EXPECT_EQ(config.getTargetHousingCS(), HousingCoordinateSystem::IMU);
}

TEST(SmallConfigs, DeprecatedPointCloudTargetsWarnOnEveryCall) {
    std::ostringstream out;
    // The sink writes into the local stream by reference, so it must be off the logger before the
    // stream goes out of scope.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Only level and text are printed. A time stamp in the pattern would make the exact comparison
    // below impossible.
    sink->set_pattern("%l %v");
    auto& logger = Logging::getInstance().logger;
    // A reference to the logger shared by the whole process. The added sink and the changed level
    // would affect later tests, which is why both are undone below.
    logger.sinks().push_back(sink);
    const auto level = logger.level();
    // Lets warnings through whatever level was configured before, and holds back anything below a
    // warning that would add lines.
    logger.set_level(spdlog::level::warn);
    PointCloudConfig config;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    config.setTargetCoordinateSystem(CameraBoardSocket::CAM_A, true);
    config.setTargetCoordinateSystem(CameraBoardSocket::CAM_A, false);
    config.setTargetCoordinateSystem(HousingCoordinateSystem::IMU, true);
#pragma GCC diagnostic pop
    // The current overload adds no line to the expected output.
    config.setTargetCoordinateSystem(CameraBoardSocket::CAM_B);
    // pop_back removes the sink added above because it was pushed last. The clean-up comes before
    // the checks, so it does not depend on their outcome.
    logger.sinks().pop_back();
    logger.set_level(level);
    // Three deprecated calls give three lines. The first two come from the same overload, which
    // shows that the warning is not limited to its first use.
    EXPECT_EQ(out.str(),
              "warning PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket, bool) is deprecated. Use "
              "PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket) instead.\n"
              "warning PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket, bool) is deprecated. Use "
              "PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket) instead.\n"
              "warning PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem, bool) is deprecated. Use "
              "PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem) instead.\n");
    // The last deprecated call passed true, after an earlier false, and the plain camera call that
    // followed did not reset it.
    EXPECT_TRUE(config.getUseSpecTranslation());
}

TEST(SmallConfigs, ObjectTrackerKeepsRemovalsInOrderWithRepeats) {
    ObjectTrackerConfig config;
    // Both calls append to one list. The second 5 is kept, giving 5, 7, 5.
    config.forceRemoveID(5).forceRemoveIDs({7, 5});
    EXPECT_EQ(config.trackletIdsToRemove, (std::vector<std::int32_t>{5, 7, 5}));
}

TEST(SmallConfigs, ObjectTrackerListLengthMustBeAMultipleOfFour) {
    ObjectTrackerConfig config;
    // With exactly one id the message ends in its 4 bytes, and the byte in front of them belongs
    // to the length. The offset of 5 from the end used below depends on this; two ids would move
    // it to 9.
    config.forceRemoveID(1);
    auto bytes = metadataOf(config);
    // Claim 5 bytes of ids where 4 follow, and 3 bytes of ids followed by one spare byte.
    auto longer = bytes;
    longer[longer.size() - 5] = 0x05;
    EXPECT_THROW(readConfigMetadata<ObjectTrackerConfig>(longer.data(), longer.size()), std::runtime_error);
    auto odd = bytes;
    // A length of 3 fits within the 4 bytes that follow, so the refusal cannot come from running
    // out of data as it can for 5.
    odd[odd.size() - 5] = 0x03;
    EXPECT_THROW(readConfigMetadata<ObjectTrackerConfig>(odd.data(), odd.size()), std::runtime_error);
}

}  // namespace
}  // namespace zel
