// Spatial tracking as a user builds it on the emulated room: a SpatialDetectionNetwork of the room's
// three objects (the card 1 m, the box 1.6 m, the poster 2.3 m away) into an ObjectTracker with
// spatial association, on the device or on the host, held to fewer objects than the room shows or
// to a label list. The oracles are the scene's geometry (each tracklet's 3D position at its object's
// depth) and the spatial detections of the same frame (a tracklet matched on a frame carries the
// position of its object's detection there, and the tracklets of a frame are those of its own
// detections, which come captures behind the frame), with the tracker's limit of live tracklets
// and its label list.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"
#include "zelvio/pipeline/node/SpatialDetectionNetwork.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

// Of the sensor's aspect, so that the stretch to the network's input scales both axes alike.
constexpr int NetWidth = 320, NetHeight = 180;
constexpr float Fps = 10.0f;

struct Case {
    const char* name;
    bool onHost;
    int maxObjects;
    std::vector<std::uint32_t> labels;  // labels to track; empty: all
    bool perClass;
    std::set<std::int32_t> allowed;  // the labels that may be tracked
    std::set<std::int32_t> placed;   // the labels that must be placed at their depth at least once
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

class SpatialTrackingJourney : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::SyntheticBlob detector;
        detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
        detector.outputs = {{"detection_out", {1, 1, 10, 7}}};
        detector.body = {9, 2, 9};
        blob = detector.build();
        const nlohmann::json entry = {
            {"sha256", test::sha256Hex(blob)},
            {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "sceneBoxes"}, {"confidence", 0.9}}}}};
        test::EmulatorOptions options;
        options.description = {{"nnModels", nlohmann::json::array({entry})}, {"scene", "room"}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    test::TempDir dir;
    std::vector<std::uint8_t> blob;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Each tracklet is reported on the frame its detections were made on and stays on its own object in
// 3D: matched there, it holds the position its object's spatial detection has, which lies at the
// object's depth; the limit and the label list decide which objects have tracklets at all.
TEST_P(SpatialTrackingJourney, TrackletsHoldTheirObjectsPositions) {
    const auto& c = GetParam();
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereo->right);
    auto network = pipeline.create<node::SpatialDetectionNetwork>(device);
    network->setBoundingBoxScaleFactor(0.5f);
    network->build(colour, stereo, NNArchive(test::ssdDetectorArchive(dir.path() / "room", blob, NetWidth, NetHeight, "STRETCH")), Fps);

    auto tracker = pipeline.create<node::ObjectTracker>();
    tracker->setRunOnHost(c.onHost);
    tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
    tracker->setTrackerIdAssignmentPolicy(TrackerIdAssignmentPolicy::UNIQUE_ID);
    tracker->setTrackingPerClass(c.perClass);
    tracker->setMaxObjectsToTrack(c.maxObjects);
    tracker->setDetectionLabelsToTrack(c.labels);
    tracker->setTrackletBirthThreshold(2);
    tracker->setSpatialAssociation(true);
    tracker->setSpatialAssociationWeight(0.5f);
    tracker->setSpatialDistanceThreshold(0.3f);
    network->passthrough.link(tracker->inputTrackerFrame);
    network->out.link(tracker->inputDetections);
    auto detections = tracker->passthroughDetections.createOutputQueue(8, true);
    auto tracklets = tracker->out.createOutputQueue(8, true);
    pipeline.start();

    const std::map<std::int32_t, double> depthOfLabel = [] {
        std::map<std::int32_t, double> depths;
        for(const auto& object : emulator::Scene::objects(emulator::SceneLayout::Room, 0.0)) depths[object.label] = object.depth * 1000.0;
        return depths;
    }();
    std::map<std::int32_t, int> placed;
    try {
        for(int round = 0; round < 12; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto found = test::expectMessage<SpatialImgDetections>(*detections, "spatial detections");
            // Frames whose detections never came (the calculator lets go of detections without a
            // depth of their capture) are let go by the tracker too: their tracklets never come.
            auto tracked = test::expectMessage<Tracklets>(*tracklets, "tracklets");
            while(tracked->getSequenceNum() < found->getSequenceNum()) {
                const auto before = tracked->getSequenceNum();
                tracked = test::expectMessage<Tracklets>(*tracklets, "tracklets");
                ASSERT_GT(tracked->getSequenceNum(), before) << "tracklets in the order of their frames";
            }
            ASSERT_EQ(tracked->getSequenceNum(), found->getSequenceNum()) << "the tracklets of the frame the detections were made on";
            std::map<std::int32_t, const SpatialImgDetection*> detectionOfLabel;
            for(const auto& d : found->detections) detectionOfLabel[static_cast<std::int32_t>(d.label)] = &d;
            std::size_t live = 0;
            for(const auto& t : tracked->tracklets) {
                SCOPED_TRACE("tracklet of label " + std::to_string(t.label));
                EXPECT_EQ(c.allowed.count(t.label), 1u) << "an object the label list leaves out";
                if(t.status == Tracklet::TrackingStatus::REMOVED) continue;
                ++live;
                // Rounds come only for the frames whose detections came, so a box may have moved far
                // between two of them and miss its match: such a tracklet is lost, at its last place.
                if(t.status == Tracklet::TrackingStatus::LOST) continue;
                // New or tracked after a round with detections: matched on this frame, its position
                // is that of its object's detection here.
                ASSERT_EQ(detectionOfLabel.count(t.label), 1u);
                const auto& d = *detectionOfLabel.at(t.label);
                EXPECT_EQ(t.spatialCoordinates.x, d.spatialCoordinates.x);
                EXPECT_EQ(t.spatialCoordinates.y, d.spatialCoordinates.y);
                EXPECT_EQ(t.spatialCoordinates.z, d.spatialCoordinates.z);
                const auto box = d.getOuterBoundingBox();
                if(box[0] <= 0.02 || box[2] >= 0.98 || box[2] - box[0] < 0.08) continue;  // cut by the frame's edge
                EXPECT_NEAR(t.spatialCoordinates.z, depthOfLabel.at(t.label), depthOfLabel.at(t.label) * 0.03) << "millimetres";
                EXPECT_TRUE(t.velocity.has_value()) << "a tracklet started at a known depth has a velocity";
                ++placed[t.label];
            }
            EXPECT_LE(live, static_cast<std::size_t>(c.maxObjects)) << "more objects than the limit";
        }
    } catch(const std::exception& e) {
        FAIL() << e.what() << "; the emulator's log:\n" << emulator->log();
    }
    pipeline.stop();
    int placedAtAll = 0;
    for(const auto& [label, times] : placed) placedAtAll += times;
    EXPECT_GT(placedAtAll, 0) << "no tracklet placed at its object's depth";
    for(const auto label : c.placed) EXPECT_GT(placed[label], 0) << "label " << label << " never placed at its depth";
}

// The detector reports the card (1), the box (2) and the poster (3). Which objects hold the places of
// a limit depends on which tracklets the rounds left lost or removed, so only the limit itself is
// checked then.
const Case Cases[] = {
    {"DeviceTwoOfThree", false, 2, {}, false, {1, 2, 3}, {}},
    {"HostTwoOfThree", true, 2, {}, false, {1, 2, 3}, {}},
    {"DeviceOneOfTheBoxAndThePoster", false, 1, {2, 3}, false, {2, 3}, {}},
    {"HostAllPerClass", true, 10, {}, true, {1, 2, 3}, {1, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Journeys, SpatialTrackingJourney, ::testing::ValuesIn(Cases), [](const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
