// JSON forms of the configuration messages (keys sorted by name) and their MessagePack forms,
// checked against python3-msgpack as an independent reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ConfigTestSupport.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"

namespace zel {
namespace {

using nlohmann::json;

// One row of the parameter table. The name becomes the last part of the test's name, so it must be
// unique and hold letters, digits or underscores, as GoogleTest requires. The message is kept as a
// factory, not as finished JSON, so both parameterized tests build their own copy while they run.
struct JsonCase {
    std::string name;
    std::function<json()> make;
    /// Empty where the text is too long to state; the MessagePack check still runs.
    std::string expected;
};

// GoogleTest finds this overload through argument-dependent lookup when it prints a parameter.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a factory that default-constructs a T, applies the edit and converts the result to JSON.
// The default edit does nothing, so jsonOf<GateControl>() pins the message's defaults. T has to be
// named by the caller because it cannot be deduced from a lambda.
template <typename T>
std::function<json()> jsonOf(std::function<void(T&)> edit = [](T&) {}) {
    // The edit is captured by value because the parameter is gone by the time a test calls the
    // returned factory.
    return [edit] {
        T message;
        edit(message);
        return json(message);
    };
}

// The braces are left out so that a row can put "{" in front and further keys behind. These keys
// come first in the sorted text because an upper-case B sorts before the lower-case names that
// follow. The text holds for untouched timestamps only; the AprilTag row sets tsSystem and
// therefore spells its header out.
const std::string kHeader = R"("Buffer::sequenceNum":0,"Buffer::ts":{"nsec":0,"sec":0},"Buffer::tsDevice":{"nsec":0,"sec":0},"Buffer::tsSystem":null)";

// The expected text pins number kinds as well as values. A float is widened to double before
// printing, so 0.1f reads 0.10000000149011612 while 0.5f, which is exact in binary, reads 0.5. A
// whole float keeps its ".0", so 1000.0 and 10 tell a float field from an integer one.
std::vector<JsonCase> jsonCases() {
    // In the image filter rows filterIndices holds the position passed to updateFilterAtIndex,
    // while "index" inside filterParams tells the filter kind: 0 median, 1 spatial, 2 speckle, 3
    // temporal. The update row thus has position 1 with kind 0 and value 5.
    return {
        {"GateControl", jsonOf<GateControl>(), R"({"fps":-1,"numMessages":-1,"open":true})"},
        {"GPUStereo", jsonOf<GPUStereoConfig>(), R"({"confidenceThreshold":10})"},
        {"ImageAlign", jsonOf<ImageAlignConfig>([](auto& c) { c.staticDepthPlane = 300; }), R"({"staticDepthPlane":300})"},
        {"Align", jsonOf<AlignConfig>(), R"({"staticDepthPlane":0})"},
        {"ToFDepthConfidence", jsonOf<ToFDepthConfidenceFilterConfig>(), R"({"confidenceThreshold":0.10000000149011612})"},
        {"NeuralDepth", jsonOf<NeuralDepthConfig>(),
         R"({"algorithmControl":{"customDepthUnitMultiplier":1000.0,"depthUnit":2},"postProcessing":{"confidenceThreshold":125,"edgeThreshold":10,)"
         R"("temporalFilter":{"alpha":0.4000000059604645,"delta":3,"enable":false,"persistencyMode":3},"thresholdFilter":{"maxRange":65535,"minRange":0}}})"},
        {"Vpp", jsonOf<VppConfig>(),
         R"({"blending":0.5,"distanceGamma":0.30000001192092896,"injectionParameters":{"confidenceThreshold":0.5,"kernelSize":3,"morphologyIterations":5,)"
         R"("textureThreshold":0.5,"useInjection":true,"useMorphology":true},"maxFPS":0,"maxNumThreads":1,"maxPatchSize":3,"patchColoringType":0,"uniformPatch":true})"},
        {"ToF", jsonOf<ToFConfig>([](auto& c) { c.enableWiggleCorrection = false; }),
         R"({"enableBurstMode":false,"enableDistortionCorrection":true,"enableFPPNCorrection":null,"enableOpticalCorrection":null,)"
         R"("enablePhaseShuffleTemporalFilter":true,"enablePhaseUnwrapping":null,"enableTemperatureCorrection":null,"enableWiggleCorrection":false,)"
         R"("median":0,"phaseUnwrapErrorThreshold":100,"phaseUnwrappingLevel":4,"profile":1})"},
        {"ImageFiltersUpdate", jsonOf<ImageFiltersConfig>([](auto& c) { c.updateFilterAtIndex(1, filters::params::MedianFilter::KERNEL_5X5); }),
         R"({"filterIndices":[1],"filterParams":[{"index":0,"value":5}]})"},
        {"ImageFiltersPreset0", jsonOf<ImageFiltersConfig>([](auto& c) { c.setProfilePreset(ImageFiltersPresetMode::PRESET_0); }),
         R"({"filterIndices":[],"filterParams":[{"index":3,"value":{"alpha":0.20000000298023224,"delta":60,"enable":true,"persistencyMode":7}},)"
         R"({"index":2,"value":{"differenceThreshold":11,"enable":true,"speckleRange":14}},)"
         R"({"index":1,"value":{"alpha":0.5,"delta":20,"enable":true,"holeFillingRadius":0,"numIterations":2}},{"index":0,"value":0}]})"},
        {"EdgeDetector", jsonOf<EdgeDetectorConfig>([](auto& c) { c.setSobelFilterKernels({{1, -1}}, {}); }),
         "{" + kHeader + R"(,"config":{"sobelFilterHorizontalKernel":[[1,-1]],"sobelFilterVerticalKernel":[]}})"},
        {"AprilTag", jsonOf<AprilTagConfig>([](auto& c) { c.tsSystem = Timestamp{5, 6}; }),
         R"({"Buffer::sequenceNum":0,"Buffer::ts":{"nsec":0,"sec":0},"Buffer::tsDevice":{"nsec":0,"sec":0},"Buffer::tsSystem":{"nsec":6,"sec":5},)"
         R"("decodeSharpening":0.25,"family":0,"maxHammingDistance":1,"quadDecimate":4,"quadSigma":0.0,)"
         R"("quadThresholds":{"criticalDegree":10.0,"deglitch":false,"maxLineFitMse":10.0,"maxNmaxima":10,"minClusterPixels":5,"minWhiteBlackDiff":5},"refineEdges":true})"},
        {"Thermal", jsonOf<ThermalConfig>([](auto& c) { c.imageParams.contrastLevel = 7; }),
         R"({"ambientParams":{"atmosphericTemperature":null,"atmosphericTransmittance":null,"distance":null,"gainMode":null,"reflectionTemperature":null,"targetEmissivity":null},)"
         R"("ffcParams":{"antiFallProtectionThresholdHighGainMode":null,"antiFallProtectionThresholdLowGainMode":null,"autoFFC":null,"autoFFCTempThreshold":null,)"
         R"("closeManualShutter":null,"fallProtection":null,"maxFFCInterval":null,"minFFCInterval":null,"minShutterInterval":null},)"
         R"("imageParams":{"brightnessLevel":null,"contrastLevel":7,"digitalDetailEnhanceLevel":null,"orientation":null,"spatialNoiseFilterLevel":null,"timeNoiseFilterLevel":null}})"},
        {"SpatialLocation", jsonOf<SpatialLocationCalculatorConfig>([](auto& c) {
             // Only the rectangle and the step are set, so the algorithm and the depth thresholds
             // in the expected entry are the defaults of a new region.
             SpatialLocationCalculatorConfigData roi;
             // The four arguments come out as x 1.0, y 2.0, width 3.0 and height 4.0, which the
             // sorted keys list in another order.
             roi.roi = Rect(1.0f, 2.0f, 3.0f, 4.0f);
             // The entry's own step is written as 2 while globalStepSize stays -1, so the two
             // cannot be mixed up unnoticed.
             roi.stepSize = 2;
             c.addROI(roi);
         }),
         "{" + kHeader + R"(,"bBoxScaleFactor":1.0,"calculateSpatialKeypoints":true,)"
         R"("config":[{"calculationAlgorithm":4,"depthThresholds":{"lowerThreshold":100,"upperThreshold":65535},)"
         R"("roi":{"hasNormalized":false,"height":4.0,"normalized":false,"width":3.0,"x":1.0,"y":2.0},"stepSize":2}],)"
         R"("globalCalculationAlgorithm":4,"globalKeypointRadius":10,"globalLowerThreshold":100,"globalStepSize":-1,"globalUpperThreshold":65535,)"
         R"("segmentationPassthrough":true,"useSegmentation":true})"},
        {"PointCloud", jsonOf<PointCloudConfig>([](auto& c) { c.setTargetCoordinateSystem("dev", HousingCoordinateSystem::AUTO); }),
         "{" + kHeader + R"(,"coordSystemType":2,"lengthUnit":2,"organized":false,"targetCameraSocket":-1,"targetDeviceId":"dev","targetHousingCS":-1,)"
         R"("transformationMatrix":[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]],"useSpecTranslation":false})"},
        {"FeatureTracker", jsonOf<FeatureTrackerConfig>(),
         R"({"cornerDetector":{"cellGridDimension":4,"enableSobel":true,"enableSorting":true,"numMaxFeatures":0,"numTargetFeatures":320,)"
         R"("thresholds":{"decreaseFactor":0.8999999761581421,"increaseFactor":1.100000023841858,"initialValue":0.0,"max":0.0,"min":0.0},"type":0},)"
         R"("featureMaintainer":{"enable":true,"lostFeatureErrorThreshold":50000.0,"minimumDistanceBetweenFeatures":50.0,"trackedFeatureThreshold":200000.0},)"
         R"("motionEstimator":{"enable":true,"opticalFlow":{"epsilon":0.009999999776482582,"maxIterations":9,"pyramidLevels":0,"searchWindowHeight":5,)"
         R"("searchWindowWidth":5},"type":0}})"},
        {"StereoDepth", jsonOf<StereoDepthConfig>([](auto& c) { c.algorithmControl.centerAlignmentShiftFactor = 0.5f; }), ""},
        {"CameraControl", jsonOf<CameraControl>([](auto& c) { c.setMisc("a", 1).setMisc("b", 2).setBrightness(-4).setFrameSyncMode(CameraControl::FrameSyncMode::INPUT); }), ""},
    };
}

// Carries no state of its own; it ties the two TEST_P bodies to the JsonCase rows.
class ConfigJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ConfigJson, TextHasSortedKeysAndTheStatedValues) {
    // The default json type keeps object members in an ordered map, which is where the sorted keys
    // come from, whatever order the conversion writes them in.
    const json value = GetParam().make();
    // StereoDepth and CameraControl state no text. Their contents are checked piece by piece in
    // the ConfigJsonDetails tests below.
    if(!GetParam().expected.empty()) {
        // Comparing text is stricter than comparing json values: json treats 1 and 1.0 as equal,
        // so a field that changed from integer to float would slip through.
        EXPECT_EQ(value.dump(), GetParam().expected);
    }
}

TEST_P(ConfigJson, MessagePackFormDecodesToTheJsonForm) {
    const json value = GetParam().make();
    // Both arguments come from the same value, so a mismatch points at the binary encoding and not
    // at the message's contents. The helper reports agreement as an empty string, and on failure
    // its text appears in the test output.
    EXPECT_EQ(test::checkMsgpackAgainstJson(json::to_msgpack(value), value.dump()), "");
}

// The lambda turns the row name into the test name, giving for example
// JsonForms/ConfigJson.TextHasSortedKeysAndTheStatedValues/GateControl.
INSTANTIATE_TEST_SUITE_P(JsonForms, ConfigJson, ::testing::ValuesIn(jsonCases()), [](const auto& info) { return info.param.name; });

TEST(ConfigJsonDetails, CameraControlWritesAllThirtyFourKeysWithTheirIntegerKinds) {
    CameraControl control;
    control.setMisc("a", 1).setMisc("b", 2).setBrightness(-4);
    const json value = control;
    // The count is taken before the lookups because operator[] on a non-const json object inserts
    // a null member for a missing key and would change the size.
    EXPECT_EQ(value.size(), 34u);
    // The misc controls are written as a list of pairs, and the numbers given to setMisc arrive as
    // strings.
    EXPECT_EQ(value["miscControls"].dump(), R"([["a","1"],["b","2"]])");
    EXPECT_EQ(value["frameSyncMode"], -1);
    EXPECT_EQ(value["brightness"], -4);
    EXPECT_EQ(value["autoFocusMode"], 3);
    // Equality with 3 holds for signed and unsigned numbers alike, so the stored kind needs a
    // check of its own.
    EXPECT_TRUE(value["autoFocusMode"].is_number_unsigned());
    EXPECT_TRUE(value["cmdMask"].is_number_unsigned());
    // is_number_integer accepts signed and unsigned values; it rules out a float or a null here.
    EXPECT_TRUE(value["strobeConfig"]["gpioNumber"].is_number_integer());
    EXPECT_EQ(value["aeRegion"].dump(), R"({"height":0,"priority":0,"width":0,"x":0,"y":0})");
    // Without misc controls the key is still there, as an empty list and not as null.
    EXPECT_EQ(json(CameraControl())["miscControls"].dump(), "[]");
}

TEST(ConfigJsonDetails, StereoDepthCarriesEveryGroupAndTheOptionalShiftFactor) {
    StereoDepthConfig config;
    json value = config;
    EXPECT_EQ(value.size(), 7u);
    // An optional that holds no value is written as null.
    EXPECT_TRUE(value["algorithmControl"]["centerAlignmentShiftFactor"].is_null());
    EXPECT_EQ(value["algorithmControl"].size(), 12u);
    EXPECT_EQ(value["postProcessing"].size(), 11u);
    // The filter order is written as the enumerators' numbers, in the sequence in which they are
    // stored.
    EXPECT_EQ(value["postProcessing"]["filteringOrder"].dump(), "[3,1,2,4,5]");
    EXPECT_EQ(value["filtersBackend"], 2);
    EXPECT_EQ(value["costAggregation"]["p1Config"].size(), 6u);
    config.algorithmControl.centerAlignmentShiftFactor = 0.5f;
    // The json value is a snapshot, so the message has to be converted again after the edit. 0.5f
    // widens to double without loss, which lets it equal the literal 0.5 exactly.
    value = config;
    EXPECT_EQ(value["algorithmControl"]["centerAlignmentShiftFactor"], 0.5);
}

}  // namespace
}  // namespace zel
