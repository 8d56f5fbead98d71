// Settings of the inference node, the spatial detection group, the segmentation parser and the object
// tracker: optionals, ordered string maps, binary integer lists and lists of strings.
#include <cstdint>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/NeuralNetworkProperties.hpp"
#include "zelvio/properties/ObjectTrackerProperties.hpp"
#include "zelvio/properties/SegmentationParserProperties.hpp"
#include "zelvio/properties/SpatialDetectionNetworkProperties.hpp"

using zel::test::propertiesCase;

TEST(NeuralProperties, Defaults) {
    zel::test::checkPropertiesTable({
        propertiesCase("SpatialDetectionNetwork: 15 bytes, unsigned algorithm",
                       zel::SpatialDetectionNetworkProperties{},
                       "B9 04 88 00 00 80 3F B9 02 64 81 FF FF 04 FF",
                       R"({"calculationAlgorithm":4,"depthThresholds":{"lowerThreshold":100,"upperThreshold":65535},"detectedBBScaleFactor":1.0,"stepSize":-1})"),
        propertiesCase("NeuralNetwork: 17 bytes, empty optionals and map",
                       zel::NeuralNetworkProperties{},
                       "B9 0B 00 BE BD 00 BD 00 08 00 00 00 BD 00 BB 00 BE",
                       R"({"backend":"","backendProperties":{},"blobSize":null,"blobUri":"","deviceModel":null,"modelSource":0,"modelUri":"",)"
                       R"("numFrames":8,"numNCEPerThread":0,"numShavesPerThread":0,"numThreads":0})"),
        propertiesCase("SegmentationParser", zel::SegmentationParserProperties{}, "B9 04 BA 00 BD 00 00 00", R"({"backgroundClass":false,"classesInOneLayer":false,"labels":[],"networkOutputName":""})"),
        propertiesCase("ObjectTracker", zel::ObjectTrackerProperties{}),
    });
}

TEST(NeuralProperties, SetValues) {
    zel::NeuralNetworkProperties blob;
    blob.blobSize = 300;
    blob.blobUri = "asset:__blob";
    blob.numThreads = 2;
    blob.numNCEPerThread = 1;
    blob.numShavesPerThread = 6;
    blob.backend = "b";
    blob.backendProperties["b"] = "2";  // inserted first, written second
    blob.backendProperties["a"] = "1";
    blob.deviceModel = zel::DeviceModelZoo::NEURAL_DEPTH_SMALL;

    zel::NeuralNetworkProperties otherFormat;
    otherFormat.modelSource = zel::NeuralNetworkProperties::ModelSource::CUSTOM_MODEL;
    otherFormat.modelUri = "asset:__model";

    zel::SegmentationParserProperties segmentation;
    segmentation.labels = {"bg", "cat"};
    segmentation.networkOutputName = "out";
    segmentation.classesInOneLayer = true;
    segmentation.backgroundClass = true;

    zel::ObjectTrackerProperties tracker;
    tracker.trackerThreshold = 0.5f;
    tracker.maxObjectsToTrack = 60;
    tracker.detectionLabelsToTrack = {1, 300};
    tracker.trackerType = zel::TrackerType::SHORT_TERM_IMAGELESS;
    tracker.trackerIdAssignmentPolicy = zel::TrackerIdAssignmentPolicy::SMALLEST_ID;
    tracker.trackingPerClass = false;
    tracker.occlusionRatioThreshold = 0.5f;
    tracker.trackletMaxLifespan = 120;
    tracker.trackletBirthThreshold = 3;
    tracker.spatialAssociation = true;
    tracker.spatialAssociationWeight = 1.5f;
    tracker.spatialDistanceThreshold = 2.0f;
    tracker.spatialDepthAwareScale = 0.5f;

    zel::SpatialDetectionNetworkProperties spatial;
    spatial.detectedBBScaleFactor = 0.5f;
    spatial.depthThresholds.lowerThreshold = 0;
    spatial.depthThresholds.upperThreshold = 10000;
    spatial.calculationAlgorithm = zel::SpatialLocationCalculatorAlgorithm::MODE;
    spatial.stepSize = 2;

    zel::test::checkPropertiesTable({
        propertiesCase("NeuralNetwork blob with a device model",
                       blob,
                       "B9 0B 00 81 2C 01 BD 0C 61 73 73 65 74 3A 5F 5F 62 6C 6F 62 BD 00 08 02 01 06 BD 01 62 BB 02 BD 01 61 BD 01 31 BD 01 62 BD 01 32 03",
                       R"({"backend":"b","backendProperties":{"a":"1","b":"2"},"blobSize":300,"blobUri":"asset:__blob","deviceModel":3,"modelSource":0,"modelUri":"",)"
                       R"("numFrames":8,"numNCEPerThread":1,"numShavesPerThread":6,"numThreads":2})"),
        propertiesCase("NeuralNetwork other format", otherFormat),
        propertiesCase("SegmentationParser labels",
                       segmentation,
                       "B9 04 BA 02 BD 02 62 67 BD 03 63 61 74 BD 03 6F 75 74 01 01",
                       R"({"backgroundClass":true,"classesInOneLayer":true,"labels":["bg","cat"],"networkOutputName":"out"})"),
        propertiesCase("ObjectTracker with labels",
                       tracker,
                       "B9 0D 88 00 00 00 3F 3C BC 08 01 00 00 00 2C 01 00 00 03 01 00 88 00 00 00 3F 78 03 01 88 00 00 C0 3F 88 00 00 00 40 88 00 00 00 3F",
                       R"({"detectionLabelsToTrack":[1,300],"maxObjectsToTrack":60,"occlusionRatioThreshold":0.5,"spatialAssociation":true,"spatialAssociationWeight":1.5,)"
                       R"("spatialDepthAwareScale":0.5,"spatialDistanceThreshold":2.0,"trackerIdAssignmentPolicy":1,"trackerThreshold":0.5,"trackerType":3,)"
                       R"("trackingPerClass":false,"trackletBirthThreshold":3,"trackletMaxLifespan":120})"),
        propertiesCase("SpatialDetectionNetwork set", spatial, "B9 04 88 00 00 00 3F B9 02 00 81 10 27 03 02"),
    });
}

TEST(NeuralProperties, EmptyLabelListIsAnEmptyBinaryBlock) {
    zel::ObjectTrackerProperties tracker;
    const auto bytes = zel::test::encode(tracker, zel::SerializationType::LIBNOP);
    // trackerThreshold 0.0 (5 bytes) and maxObjectsToTrack (1 byte) come first.
    EXPECT_EQ(zel::test::toHex({bytes.begin() + 8, bytes.begin() + 10}), "BC 00");
    EXPECT_EQ(nlohmann::json::parse(zel::test::jsonText(tracker))["detectionLabelsToTrack"], nlohmann::json::array());
}
