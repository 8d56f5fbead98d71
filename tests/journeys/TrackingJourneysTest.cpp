// Detections of the emulated room's objects (the card, the box and the poster, each with its own
// label) followed by an ObjectTracker on the host and on the device with each id policy, label list
// and threshold, and the detections of two networks merged by an ImgDetectionsFilter. The oracles are
// the scene's geometry seen through the device's calibration (each detection on its object), the
// detector's own output on the same frame (a tracklet's box must stay on its object's box, one id
// per object for the whole run) and the filter's rules applied to the two inputs by the test. A
// detector of the application's own on the host that misses objects on the frames a schedule names:
// the tracker's statuses and ids against the counts and id policies of its rules, worked out by the
// test for the schedule. A host tracker slower than the device behind inputs the application made
// small and non-blocking: every round of one capture, as the frames' numbers and the scene say.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"

namespace zel {
namespace {

// Of the sensor's aspect, so that the stretch to the network's input scales both axes alike.
constexpr int NetWidth = 320, NetHeight = 180;
constexpr float Fps = 10.0f;

double iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const double both = w * h;
    const double either = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - both;
    return either > 0.0 ? both / either : 0.0;
}

std::array<double, 4> boxOf(const ImgDetection& d) {
    return {d.xmin, d.ymin, d.xmax, d.ymax};
}

// Where the room's objects lie in the network's input at a frame's scene time, normalised, by label:
// the colour camera of the calibration as a pinhole at the input's size.
std::map<std::uint32_t, std::array<double, 4>> roomInNetworkInput(const CalibrationHandler& calibration, std::int64_t sequenceNum) {
    const auto camera = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, NetWidth, NetHeight);
    const double t = emulator::Scene::frameTime(sequenceNum, Fps);
    const double originX = emulator::Scene::rigX(t) + camera.positionX;
    const auto clampX = [](double x) { return std::clamp(x / NetWidth, 0.0, 1.0); };
    const auto clampY = [](double y) { return std::clamp(y / NetHeight, 0.0, 1.0); };
    std::map<std::uint32_t, std::array<double, 4>> boxes;
    for(const auto& object : emulator::Scene::objects(emulator::SceneLayout::Room, t)) {
        boxes[static_cast<std::uint32_t>(object.label)] = {clampX(camera.cx + camera.fx * (object.left - originX) / object.depth),
                                                           clampY(camera.cy + camera.fy * (object.top - camera.positionY) / object.depth),
                                                           clampX(camera.cx + camera.fx * (object.right - originX) / object.depth),
                                                           clampY(camera.cy + camera.fy * (object.bottom - camera.positionY) / object.depth)};
    }
    return boxes;
}

// SSD detectors of the room: each blob's body makes its digest, `content` and `confidence` what it reports.
struct Detector {
    std::vector<std::uint8_t> blob;
    nlohmann::json entry;
};

Detector detector(std::uint8_t tag, const std::string& content, float confidence, int label = 1) {
    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
    blob.outputs = {{"detection_out", {1, 1, 10, 7}}};
    blob.body = {tag, 4, 4};
    Detector d{blob.build(), {}};
    d.entry = {{"sha256", test::sha256Hex(d.blob)},
               {"outputs", {{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", content}, {"confidence", confidence}, {"label", label}}}}};
    return d;
}

class RoomDetections : public ::testing::Test {
   protected:
    void start(const std::vector<Detector>& detectors, const std::string& platform = "QEL2") {
        test::quietDevice();
        nlohmann::json models = nlohmann::json::array();
        for(const auto& d : detectors) models.push_back(d.entry);
        test::EmulatorOptions options;
        options.description = {{"nnModels", models}, {"scene", "room"}, {"platform", platform}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    NNArchive archiveOf(const Detector& d, const std::string& name) {
        return NNArchive(test::ssdDetectorArchive(dir.path() / name, d.blob, NetWidth, NetHeight, "STRETCH"));
    }
    /// The colour camera and the detector `d` on it, on the device.
    std::shared_ptr<node::DetectionNetwork> roomNetwork(Pipeline& pipeline, const Detector& d, const std::string& name) {
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto network = pipeline.create<node::DetectionNetwork>(device);
        network->build(camera, archiveOf(d, name), Fps);
        return network;
    }

    test::TempDir dir;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

struct TrackerCase {
    const char* why;
    bool onHost;
    TrackerIdAssignmentPolicy policy;
    bool perClass;
    std::vector<std::uint32_t> labels;  // labels to track; empty: all
    float threshold;
    std::set<std::int32_t> trackedLabels;  // what must be tracked
};

std::ostream& operator<<(std::ostream& out, const TrackerCase& c) {
    return out << c.why << (c.onHost ? " (host)" : " (device)");
}

class TrackerJourney : public RoomDetections, public ::testing::WithParamInterface<TrackerCase> {};

// Each object the detector reports gets one tracklet whose id never changes, which is NEW until it
// was seen often enough to be born and TRACKED from then on (the detector never misses), and whose
// box stays on the detection it was matched with on the same frame.
TEST_P(TrackerJourney, EveryObjectKeepsOneIdAndItsBox) {
    const auto& c = GetParam();
    // 0.875 is exact in half precision, so a threshold equal to it meets the detections' own.
    const auto room = detector(1, "sceneBoxes", 0.875f);
    start({room});
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto network = roomNetwork(pipeline, room, "room");
    auto tracker = pipeline.create<node::ObjectTracker>();
    tracker->setRunOnHost(c.onHost);
    tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
    tracker->setTrackerIdAssignmentPolicy(c.policy);
    tracker->setTrackingPerClass(c.perClass);
    tracker->setDetectionLabelsToTrack(c.labels);
    tracker->setTrackerThreshold(c.threshold);
    tracker->setTrackletBirthThreshold(3);
    network->passthrough.link(tracker->inputTrackerFrame);
    network->passthrough.link(tracker->inputDetectionFrame);
    network->out.link(tracker->inputDetections);
    auto detections = tracker->passthroughDetections.createOutputQueue(8, true);
    auto tracklets = tracker->out.createOutputQueue(8, true);
    pipeline.start();

    std::map<std::int32_t, std::int32_t> idOfLabel;
    std::map<std::int32_t, int> roundsSeen;
    for(int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto found = test::expectMessage<ImgDetections>(*detections, "detections");
        const auto tracked = test::expectMessage<Tracklets>(*tracklets, "tracklets");
        ASSERT_EQ(tracked->getSequenceNum(), found->getSequenceNum()) << "the tracklets of the frame the detections were made on";
        // Every object of the room is detected where the camera sees it on that frame.
        const auto scene = roomInNetworkInput(calibration, found->getSequenceNum());
        std::set<std::uint32_t> labels;
        for(const auto& d : found->detections) {
            labels.insert(d.label);
            ASSERT_EQ(scene.count(d.label), 1U) << "label " << d.label;
            EXPECT_GT(iou(boxOf(d), scene.at(d.label)), 0.9) << "label " << d.label << " is not where the scene has it";
        }
        ASSERT_EQ(labels, (std::set<std::uint32_t>{1, 2, 3})) << "the room shows its three objects";
        std::set<std::int32_t> labelsNow;
        std::set<std::int32_t> ids;
        for(const auto& t : tracked->tracklets) {
            ASSERT_NE(t.status, Tracklet::TrackingStatus::LOST) << "label " << t.label << ": the detector misses nothing";
            ASSERT_NE(t.status, Tracklet::TrackingStatus::REMOVED) << "label " << t.label;
            EXPECT_TRUE(labelsNow.insert(t.label).second) << "one tracklet per object, label " << t.label;
            EXPECT_TRUE(ids.insert(t.id).second) << "ids are distinct, id " << t.id;
            EXPECT_GE(t.id, 0);
            EXPECT_LT(t.id, 3) << "three objects draw the ids 0 to 2";
            const auto [where, first] = idOfLabel.emplace(t.label, t.id);
            EXPECT_EQ(where->second, t.id) << "label " << t.label << " changed its id";
            const int seen = ++roundsSeen[t.label];
            EXPECT_EQ(t.status, seen < 3 ? Tracklet::TrackingStatus::NEW : Tracklet::TrackingStatus::TRACKED) << "label " << t.label << ", round " << seen;
            EXPECT_EQ(static_cast<std::int32_t>(t.srcImgDetection.label), t.label);
            // The box on the detection of that object on this frame.
            const auto object = std::find_if(found->detections.begin(), found->detections.end(), [&](const ImgDetection& d) { return static_cast<std::int32_t>(d.label) == t.label; });
            ASSERT_NE(object, found->detections.end());
            const std::array<double, 4> roi = {t.roi.x, t.roi.y, t.roi.x + t.roi.width, t.roi.y + t.roi.height};
            EXPECT_GT(iou(roi, boxOf(*object)), 0.8) << "label " << t.label << ": the tracklet's box left its object";
        }
        EXPECT_EQ(labelsNow, c.trackedLabels);
    }
}

const std::vector<TrackerCase> TrackerCases = [] {
    const std::vector<TrackerCase> base = {
        {"every object, unique ids", false, TrackerIdAssignmentPolicy::UNIQUE_ID, false, {}, 0.5f, {1, 2, 3}},
        {"every object per class, smallest ids", false, TrackerIdAssignmentPolicy::SMALLEST_ID, true, {}, 0.5f, {1, 2, 3}},
        {"the card and the poster only", false, TrackerIdAssignmentPolicy::SMALLEST_ID, false, {1, 3}, 0.0f, {1, 3}},
        {"a threshold at the detections' confidence keeps them", false, TrackerIdAssignmentPolicy::UNIQUE_ID, true, {}, 0.875f, {1, 2, 3}},
        {"a threshold just above it tracks nothing", false, TrackerIdAssignmentPolicy::UNIQUE_ID, false, {}, 0.876f, {}},
    };
    std::vector<TrackerCase> cases;
    for(auto c : base) {
        cases.push_back(c);
        c.onHost = true;
        cases.push_back(c);
    }
    return cases;
}();

INSTANTIATE_TEST_SUITE_P(Journeys, TrackerJourney, ::testing::ValuesIn(TrackerCases));

struct FilterCase {
    const char* why;
    std::function<void(ImgDetectionsFilterConfig&)> configure;
    // The detections expected of a round as (label, confidence), from those of the sure network (0.9)
    // and the unsure one (0.6) of the same frame.
    std::vector<std::pair<std::uint32_t, float>> expected;
};

std::ostream& operator<<(std::ostream& out, const FilterCase& c) {
    return out << c.why;
}

class FilterJourney : public RoomDetections, public ::testing::WithParamInterface<FilterCase> {};

// Two networks see the room, one sure (0.9) and one unsure (0.6) of the same three objects; the
// filter merges their detections by label and confidence into one message per frame.
TEST_P(FilterJourney, TwoNetworksMergedByLabelAndConfidence) {
    const auto sure = detector(2, "sceneBoxes", 0.9f);
    const auto unsure = detector(3, "sceneBoxes", 0.6f);
    start({sure, unsure});
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto first = pipeline.create<node::DetectionNetwork>(device);
    first->build(camera, archiveOf(sure, "sure"), Fps);
    auto second = pipeline.create<node::DetectionNetwork>(device);
    second->build(camera, archiveOf(unsure, "unsure"), Fps);
    auto filter = pipeline.create<node::ImgDetectionsFilter>();
    GetParam().configure(*filter->initialConfig);
    first->out.link(filter->inputs["a"]);
    second->out.link(filter->inputs["b"]);
    // Detections of two inputs are put into the space of one frame, the sure network's.
    first->passthrough.link(filter->inputReference);
    // Non-blocking, so that a slow test never holds back the filter's own input of the same stream.
    auto sureOut = first->out.createOutputQueue(16, false);
    auto merged = filter->out.createOutputQueue(8, true);
    pipeline.start();

    // A merged round whose sure detections the queue let go is passed over for the next one.
    std::map<std::int64_t, std::shared_ptr<ImgDetections>> sureBySequence;
    int checked = 0;
    for(int round = 0; round < 20 && checked < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto out = test::expectMessage<ImgDetections>(*merged, "merged detections");
        while(sureBySequence.empty() || sureBySequence.rbegin()->first < out->getSequenceNum()) {
            const auto d = test::expectMessage<ImgDetections>(*sureOut, "the sure network's detections");
            sureBySequence[d->getSequenceNum()] = d;
        }
        if(sureBySequence.count(out->getSequenceNum()) == 0) continue;
        ++checked;
        const auto& reference = sureBySequence.at(out->getSequenceNum());
        ASSERT_EQ(reference->detections.size(), 3U);
        std::vector<std::pair<std::uint32_t, float>> got;
        for(const auto& d : out->detections) {
            got.emplace_back(d.label, d.confidence);
            // Each kept detection lies on its object as the sure network saw it.
            const auto object = std::find_if(reference->detections.begin(), reference->detections.end(), [&](const ImgDetection& r) { return r.label == d.label; });
            ASSERT_NE(object, reference->detections.end());
            EXPECT_GT(iou(boxOf(d), boxOf(*object)), 0.99) << "label " << d.label;
        }
        auto expected = GetParam().expected;
        const auto byLabel = [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; };
        std::sort(got.begin(), got.end(), byLabel);
        std::sort(expected.begin(), expected.end(), byLabel);
        ASSERT_EQ(got.size(), expected.size());
        for(std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, expected[i].first) << "detection " << i;
            EXPECT_NEAR(got[i].second, expected[i].second, 1e-3) << "detection " << i;
        }
    }
    EXPECT_EQ(checked, 4) << "merged rounds held against the sure network's detections of their frame";
}

const std::vector<FilterCase> FilterCases = {
    {"the same object of both inputs merges into the surer one", [](ImgDetectionsFilterConfig&) {}, {{1, 0.9f}, {2, 0.9f}, {3, 0.9f}}},
    {"with merging off both inputs' detections stay",
     [](ImgDetectionsFilterConfig& c) { c.overlapMode = 0; },
     {{1, 0.9f}, {2, 0.9f}, {3, 0.9f}, {1, 0.6f}, {2, 0.6f}, {3, 0.6f}}},
    {"unmerged, a confidence floor above the unsure input drops it",
     [](ImgDetectionsFilterConfig& c) {
         c.overlapMode = 0;
         c.setConfidenceRange(0.7f, 1.0f);
     },
     {{1, 0.9f}, {2, 0.9f}, {3, 0.9f}}},
    {"unmerged, a confidence ceiling below the sure input keeps the unsure",
     [](ImgDetectionsFilterConfig& c) {
         c.overlapMode = 0;
         c.setConfidenceRange(0.0f, 0.7f);
     },
     {{1, 0.6f}, {2, 0.6f}, {3, 0.6f}}},
    {"merged, the poster rejected and the card kept alone",
     [](ImgDetectionsFilterConfig& c) {
         c.labelsToKeep = std::vector<std::uint32_t>{1, 3};
         c.labelsToReject = std::vector<std::uint32_t>{3};
     },
     {{1, 0.9f}}},
    {"merged with the boxes fused (of one object, so the box stays)", [](ImgDetectionsFilterConfig& c) { c.overlapMode = 2; }, {{1, 0.9f}, {2, 0.9f}, {3, 0.9f}}},
    {"unmerged, sorted by confidence and held to three",
     [](ImgDetectionsFilterConfig& c) {
         c.overlapMode = 0;
         c.maxDetections = 3;
         c.sortByConfidence = true;
     },
     {{1, 0.9f}, {2, 0.9f}, {3, 0.9f}}},
};

INSTANTIATE_TEST_SUITE_P(Journeys, FilterJourney, ::testing::ValuesIn(FilterCases));

// The room as an application's own detector on the host reports it, frame by frame, to an
// ObjectTracker on the device or on the host: the detector misses objects on frames a schedule
// names. Statuses and ids follow the tracker's rules, which the test works out for the schedule
// (`expectedRounds`) and which the checkpoints below state for the moments that matter.
constexpr std::uint32_t Lifespan = 4;  // rounds a lost tracklet is kept
constexpr std::uint32_t Birth = 3;     // rounds a new tracklet needs to be tracked
constexpr int Rounds = 16;
// On these rounds the application removes an object's tracklet by its id, in the configuration it
// sends beside the frame and the detections (every round has one, and the tracker waits for it).
const std::map<int, std::uint32_t> Removals = {{13, 2}, {15, 3}};  // round, label

// The frames each object is reported on; the detector lists them in this order.
struct Sighting {
    std::uint32_t label;
    std::vector<std::pair<int, int>> rounds;  // [first, last] ranges
};
const std::vector<Sighting> Schedule = {
    // The box, missed for exactly the lifespan: lost all that time, tracked again with its id on its return.
    {2, {{0, 5}, {10, 15}}},
    // The card, missed for longer: lost for the lifespan, removed on the round after, a new object on its return.
    {1, {{0, 5}, {12, 15}}},
    // The poster, missed on the round after it was first seen: removed at once while still new; back as new later.
    {3, {{2, 2}, {10, 15}}},
};

bool seenOn(const Sighting& sighting, int round) {
    return std::any_of(sighting.rounds.begin(), sighting.rounds.end(), [&](const auto& r) { return round >= r.first && round <= r.second; });
}

struct Expected {
    Tracklet::TrackingStatus status;
    std::int32_t id;
};

// The tracklets every round reports, by label, under the tracker's rules for objects that are
// either seen where their tracklet is or not seen at all: a round first purges what the round
// before removed; a seen object's tracklet ages, a lost one is tracked again and a new one is
// tracked once its age reaches the birth threshold; an unseen one is lost when tracked and removed
// when new; objects without a tracklet start new ones (age 1) in the detector's order, with the
// next id of the counter or the smallest id no listed tracklet holds (removed ones included until
// purged); last, a tracklet missed on more rounds in a row than the lifespan is removed. A removed
// tracklet is reported on the round that removed it. A removal the application asks for comes first
// in its round, so the round's purge takes the tracklet before it is ever reported.
std::vector<std::map<std::uint32_t, Expected>> expectedRounds(TrackerIdAssignmentPolicy policy) {
    using S = Tracklet::TrackingStatus;
    struct Track {
        std::uint32_t label;
        std::int32_t id;
        S status;
        std::uint32_t age;
        std::uint32_t missed;
    };
    std::vector<Track> tracks;
    std::int32_t nextId = 0;
    std::vector<std::map<std::uint32_t, Expected>> rounds;
    for(int round = 0; round < Rounds; ++round) {
        for(auto& t : tracks) {
            if(Removals.count(round) != 0 && t.label == Removals.at(round) && t.status != S::REMOVED) t.status = S::REMOVED;
        }
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.status == S::REMOVED; }), tracks.end());
        for(auto& t : tracks) {
            const auto& sighting = *std::find_if(Schedule.begin(), Schedule.end(), [&](const Sighting& s) { return s.label == t.label; });
            if(seenOn(sighting, round)) {
                ++t.age;
                t.missed = 0;
                if(t.status == S::LOST || (t.status == S::NEW && t.age >= Birth)) t.status = S::TRACKED;
            } else {
                ++t.missed;
                t.status = t.status == S::NEW ? S::REMOVED : t.status == S::TRACKED ? S::LOST : t.status;
            }
        }
        for(const auto& sighting : Schedule) {
            const bool tracked = std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.label == sighting.label; });
            if(!seenOn(sighting, round) || tracked) continue;
            std::int32_t id = 0;
            if(policy == TrackerIdAssignmentPolicy::UNIQUE_ID) {
                id = nextId++;
            } else {
                while(std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == id; })) ++id;
            }
            tracks.push_back({sighting.label, id, S::NEW, 1, 0});
        }
        for(auto& t : tracks) {
            if(t.status != S::REMOVED && t.missed > Lifespan) t.status = S::REMOVED;
        }
        std::map<std::uint32_t, Expected> reported;
        for(const auto& t : tracks) reported[t.label] = {t.status, t.id};
        rounds.push_back(reported);
    }
    return rounds;
}

struct Checkpoint {
    const char* why;
    int round;
    std::uint32_t label;
    Tracklet::TrackingStatus status;
    std::int32_t uniqueId;   // under UNIQUE_ID
    std::int32_t smallestId;  // under SMALLEST_ID
};

using Status = Tracklet::TrackingStatus;
const Checkpoint Checkpoints[] = {
    {"the box is new until its third round", 1, 2, Status::NEW, 0, 0},
    {"the box is tracked on its third round", 2, 2, Status::TRACKED, 0, 0},
    {"the poster, seen once, draws the next id", 2, 3, Status::NEW, 2, 2},
    {"the poster, new and missed once, is removed at once", 3, 3, Status::REMOVED, 2, 2},
    {"the box, missed, is lost", 6, 2, Status::LOST, 0, 0},
    {"the box is still lost after as many misses as the lifespan", 9, 2, Status::LOST, 0, 0},
    {"the box comes back tracked with its id", 10, 2, Status::TRACKED, 0, 0},
    {"the card is still lost after as many misses as the lifespan", 9, 1, Status::LOST, 1, 1},
    {"the card is removed on the next miss", 10, 1, Status::REMOVED, 1, 1},
    {"the poster back: a new object; the card's id is still listed", 10, 3, Status::NEW, 3, 2},
    {"the card back: a new object, with the id its removal freed", 12, 1, Status::NEW, 4, 1},
    {"the card is tracked again two rounds later", 14, 1, Status::TRACKED, 4, 1},
    {"the box, removed by the application while seen, is a new object at once", 13, 2, Status::NEW, 5, 0},
    {"the box is tracked again two rounds later", 15, 2, Status::TRACKED, 5, 0},
    {"the poster, removed by the application while seen, is a new object at once", 15, 3, Status::NEW, 6, 2},
};

struct LostCase {
    const char* why;
    bool onHost;
    TrackerIdAssignmentPolicy policy;
};

std::ostream& operator<<(std::ostream& out, const LostCase& c) {
    return out << c.why;
}

class LostAndRemovedJourney : public RoomDetections, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostAndRemovedJourney, StatusesAndIdsFollowTheMisses) {
    const auto& c = GetParam();
    const auto expected = expectedRounds(c.policy);
    for(const auto& point : Checkpoints) {
        SCOPED_TRACE(point.why);
        const auto& round = expected.at(static_cast<std::size_t>(point.round));
        ASSERT_EQ(round.count(point.label), 1u);
        EXPECT_EQ(round.at(point.label).status, point.status);
        EXPECT_EQ(round.at(point.label).id, c.policy == TrackerIdAssignmentPolicy::UNIQUE_ID ? point.uniqueId : point.smallestId);
    }

    start({});
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({NetWidth, NetHeight}, ImgFrame::Type::NV12, ImgResizeMode::CROP, Fps)->createOutputQueue(4, false);
    auto tracker = pipeline.create<node::ObjectTracker>();
    tracker->setRunOnHost(c.onHost);
    tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
    tracker->setTrackerIdAssignmentPolicy(c.policy);
    tracker->setTrackingPerClass(false);
    tracker->setTrackerThreshold(0.5f);
    tracker->setTrackletBirthThreshold(Birth);
    tracker->setTrackletMaxLifespan(Lifespan);
    auto trackerFrames = tracker->inputTrackerFrame.createInputQueue();
    auto detections = tracker->inputDetections.createInputQueue();
    tracker->inputConfig.setWaitForMessage(true);
    auto configs = tracker->inputConfig.createInputQueue();
    auto tracklets = tracker->out.createOutputQueue(8, true);
    pipeline.start();

    std::map<std::uint32_t, std::int32_t> idOf;  // by label, as the latest tracklets give them
    std::map<std::uint32_t, std::array<double, 4>> lastSeen;  // the box each object was last reported with
    for(int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The application's detector: the room's objects where the camera sees them on this frame.
        const auto frame = test::expectMessage<ImgFrame>(*frames, "camera frame");
        const auto scene = roomInNetworkInput(calibration, frame->getSequenceNum());
        auto found = std::make_shared<ImgDetections>();
        for(const auto& sighting : Schedule) {
            if(!seenOn(sighting, round)) continue;
            const auto& b = scene.at(sighting.label);
            const RotatedRect box(Point2f(static_cast<float>((b[0] + b[2]) / 2), static_cast<float>((b[1] + b[3]) / 2), true),
                                  Size2f(static_cast<float>(b[2] - b[0]), static_cast<float>(b[3] - b[1]), true), 0.0f);
            found->detections.emplace_back(box, 0.9f, sighting.label);
            lastSeen[sighting.label] = b;
        }
        found->transformation = frame->transformation;
        found->setSequenceNum(frame->getSequenceNum());
        trackerFrames->send(frame);
        detections->send(found);
        // Sent last, so that a tracker which did not wait for it would run the round without it.
        auto config = std::make_shared<ObjectTrackerConfig>();
        if(Removals.count(round) != 0) config->forceRemoveID(idOf.at(Removals.at(round)));
        configs->send(config);
        const auto tracked = test::expectMessage<Tracklets>(*tracklets, "tracklets");
        ASSERT_EQ(tracked->getSequenceNum(), frame->getSequenceNum()) << "the tracklets of the frame sent";

        const auto& want = expected[static_cast<std::size_t>(round)];
        std::map<std::uint32_t, Expected> got;
        for(const auto& t : tracked->tracklets) {
            const auto label = static_cast<std::uint32_t>(t.label);
            EXPECT_TRUE(got.emplace(label, Expected{t.status, t.id}).second) << "two tracklets of label " << label;
            idOf[label] = t.id;
            // A matched tracklet has this frame's box, a missed one keeps the box it was last matched with.
            ASSERT_EQ(lastSeen.count(label), 1u) << "label " << label;
            const auto& b = lastSeen.at(label);
            EXPECT_NEAR(t.roi.x, b[0], 2e-3) << "label " << label;
            EXPECT_NEAR(t.roi.y, b[1], 2e-3) << "label " << label;
            EXPECT_NEAR(t.roi.x + t.roi.width, b[2], 2e-3) << "label " << label;
            EXPECT_NEAR(t.roi.y + t.roi.height, b[3], 2e-3) << "label " << label;
        }
        ASSERT_EQ(got.size(), want.size()) << "tracklets reported";
        for(const auto& [label, w] : want) {
            SCOPED_TRACE("label " + std::to_string(label));
            ASSERT_EQ(got.count(label), 1u);
            EXPECT_EQ(got.at(label).status, w.status);
            EXPECT_EQ(got.at(label).id, w.id);
        }
    }
    pipeline.stop();
}

const LostCase LostCases[] = {
    {"on the device, ids from the counter", false, TrackerIdAssignmentPolicy::UNIQUE_ID},
    {"on the device, the smallest free id", false, TrackerIdAssignmentPolicy::SMALLEST_ID},
    {"on the host, ids from the counter", true, TrackerIdAssignmentPolicy::UNIQUE_ID},
    {"on the host, the smallest free id", true, TrackerIdAssignmentPolicy::SMALLEST_ID},
};

std::string lostCaseName(const ::testing::TestParamInfo<LostCase>& info) {
    const char* names[] = {"DeviceUniqueId", "DeviceSmallestId", "HostUniqueId", "HostSmallestId"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Journeys, LostAndRemovedJourney, ::testing::ValuesIn(LostCases), lostCaseName);


// The application's relay of the detector's results as a tool of its own hands them on: the same
// detections and stamps, without the network input's transformation, so the tracker reads the
// detection frame to place them.
class WithoutTransformation : public NodeCRTP<node::ThreadedHostNode, WithoutTransformation> {
   public:
    static constexpr const char* NAME = "WithoutTransformation";
    void run() override {
        while(mainLoop()) {
            const auto detections = in.get<ImgDetections>();
            if(!detections) continue;
            auto relayed = std::make_shared<ImgDetections>(*detections);
            relayed->transformation.reset();
            out.send(relayed);
        }
    }
    Input in{*this, {"in", "", true, 8, {{DatatypeEnum::ImgDetections, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, true}}}};
};

// The device's camera and detector run ahead of an ObjectTracker on the host that waits for a
// configuration each round, which the test sends only once the detector is several frames past
// the last round; the application made the tracker's inputs non-blocking queues of a few messages,
// so each input lets go of captures of its own while the tracker waits. Every round reported is
// still of one capture: the tracklets, the tracker frame and the detections passed on carry one
// sequence number and device time, the detections lie where the scene has the room's objects on
// that frame, each matched tracklet holds its object's detection of that frame, and a detection
// frame passed on is the frame of its round's capture.
struct SlowTrackerCase {
    const char* name;
    unsigned trackerFrames, detectionFrames, detections;  // the inputs' sizes
    bool withoutTransformation;  // detections placed through their detection frame
};

std::ostream& operator<<(std::ostream& out, const SlowTrackerCase& c) {
    return out << c.name;
}

class SlowHostTrackerJourney : public RoomDetections, public ::testing::WithParamInterface<SlowTrackerCase> {};

TEST_P(SlowHostTrackerJourney, EveryRoundIsOfOneCapture) {
    const auto& c = GetParam();
    const auto room = detector(5, "sceneBoxes", 0.875f);
    start({room});
    const auto calibration = device->readCalibration();
    Pipeline pipeline(device);
    auto network = roomNetwork(pipeline, room, "room");
    auto tracker = pipeline.create<node::ObjectTracker>();
    tracker->setRunOnHost(true);
    tracker->setTrackerType(TrackerType::SHORT_TERM_IMAGELESS);
    tracker->setTrackletBirthThreshold(1);
    tracker->inputConfig.setWaitForMessage(true);
    for(auto [input, size] : {std::make_pair(&tracker->inputTrackerFrame, c.trackerFrames), std::make_pair(&tracker->inputDetectionFrame, c.detectionFrames),
                              std::make_pair(&tracker->inputDetections, c.detections)}) {
        input->setBlocking(false);
        input->setMaxSize(size);
    }
    network->passthrough.link(tracker->inputTrackerFrame);
    network->passthrough.link(tracker->inputDetectionFrame);
    if(c.withoutTransformation) {
        auto relay = pipeline.create<WithoutTransformation>();
        network->out.link(relay->in);
        relay->out.link(tracker->inputDetections);
    } else {
        network->out.link(tracker->inputDetections);
    }
    // What the detector has reached, to let the tracker fall behind it.
    auto lookout = network->out.createOutputQueue(1, false);
    auto configs = tracker->inputConfig.createInputQueue();
    auto tracklets = tracker->out.createOutputQueue(64, true);
    auto trackerFrames = tracker->passthroughTrackerFrame.createOutputQueue(64, true);
    auto detections = tracker->passthroughDetections.createOutputQueue(64, true);
    auto detectionFrames = tracker->passthroughDetectionFrame.createOutputQueue(64, true);
    pipeline.start();

    constexpr int Rounds = 8;
    // Frames behind the detector a round is let run: more than any input holds.
    constexpr std::int64_t Behind = 6;
    std::map<std::int64_t, Buffer::SteadyTimePoint> roundTimes;
    std::int64_t last = -1;
    bool skipped = false;
    for(int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const auto reached = lookout->tryGet<ImgDetections>();
                return reached && reached->getSequenceNum() >= last + Behind;
            },
            2 * test::patience()))
            << "the detector did not get ahead of the tracker";
        configs->send(std::make_shared<ObjectTrackerConfig>());
        const auto tracked = test::expectMessage<Tracklets>(*tracklets, "tracklets");
        const auto frame = test::expectMessage<ImgFrame>(*trackerFrames, "tracker frame");
        const auto found = test::expectMessage<ImgDetections>(*detections, "detections");
        const auto capture = tracked->getSequenceNum();
        SCOPED_TRACE("capture " + std::to_string(capture));
        ASSERT_GT(capture, last) << "rounds in the order of their captures";
        skipped = skipped || (last >= 0 && capture > last + 1);
        last = capture;
        ASSERT_EQ(frame->getSequenceNum(), capture) << "the tracker frame passed on is the tracklets' frame";
        ASSERT_EQ(found->getSequenceNum(), capture) << "the detections passed on are of the tracklets' capture";
        EXPECT_EQ(frame->getTimestampDevice(), tracked->getTimestampDevice());
        EXPECT_EQ(found->getTimestampDevice(), tracked->getTimestampDevice());
        EXPECT_EQ(found->transformation.has_value(), !c.withoutTransformation);
        roundTimes[capture] = found->getTimestampDevice();

        const auto scene = roomInNetworkInput(calibration, capture);
        std::map<std::uint32_t, const ImgDetection*> ofLabel;
        for(const auto& d : found->detections) {
            ASSERT_EQ(scene.count(d.label), 1U) << "label " << d.label;
            EXPECT_GT(iou(boxOf(d), scene.at(d.label)), 0.9) << "label " << d.label << " is not where the scene has it on this frame";
            ofLabel[d.label] = &d;
        }
        ASSERT_EQ(ofLabel.size(), 3u) << "the room shows its three objects";
        for(const auto& t : tracked->tracklets) {
            if(t.status != Tracklet::TrackingStatus::NEW && t.status != Tracklet::TrackingStatus::TRACKED) continue;
            const auto label = static_cast<std::uint32_t>(t.label);
            ASSERT_EQ(ofLabel.count(label), 1u) << "label " << t.label;
            EXPECT_GT(iou(boxOf(t.srcImgDetection), boxOf(*ofLabel.at(label))), 0.99) << "label " << t.label << ": matched with a detection of another frame";
        }
    }
    EXPECT_TRUE(skipped) << "the tracker never fell behind the device: every capture had its round";

    // Detection frames are passed on only with detections that needed them, each of its round; a
    // round sends its detection frame after the detections, so all but the last round's are here.
    std::int64_t previous = -1;
    int passed = 0;
    while(const auto detectionFrame = detectionFrames->tryGet<ImgFrame>()) {
        const auto capture = detectionFrame->getSequenceNum();
        SCOPED_TRACE("detection frame of capture " + std::to_string(capture));
        ASSERT_EQ(roundTimes.count(capture), 1u) << "a detection frame passed on with detections of another capture";
        EXPECT_EQ(detectionFrame->getTimestampDevice(), roundTimes.at(capture));
        EXPECT_GT(capture, previous);
        previous = capture;
        ++passed;
    }
    if(c.withoutTransformation) {
        EXPECT_GT(passed, 0) << "no round passed its detection frame on";
    } else {
        EXPECT_EQ(passed, 0) << "detections that carry their transformation need no detection frame";
    }
    pipeline.stop();
}

const SlowTrackerCase SlowTrackerCases[] = {
    {"QueuesOfOne", 1, 1, 1, false},
    {"QueuesOfOneWithoutTransformation", 1, 1, 1, true},
    {"FramesHeldLongerThanDetections", 4, 4, 1, true},
    {"DetectionsHeldLongerThanFrames", 1, 2, 4, true},
    {"DetectionFramesHeldLongest", 2, 4, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Journeys, SlowHostTrackerJourney, ::testing::ValuesIn(SlowTrackerCases), [](const ::testing::TestParamInfo<SlowTrackerCase>& info) {
    return std::string(info.param.name);
});


// A detector whose parser the application gives a confidence threshold for every frame: the parser,
// told to wait for its configuration, takes one per network result, so results come one for each
// configuration sent, in order, each with the objects its own threshold keeps (the detector is
// 0.875 sure of each of the room's three objects).
class ParserThresholdJourney : public RoomDetections, public ::testing::WithParamInterface<bool> {};

TEST_P(ParserThresholdJourney, EachResultParsedWithItsOwnThreshold) {
    const auto room = detector(4, "sceneBoxes", 0.875f);
    start({room});
    Pipeline pipeline(device);
    auto network = roomNetwork(pipeline, room, "room");
    network->detectionParser->setRunOnHost(GetParam());
    network->detectionParser->inputConfig.setWaitForMessage(true);
    auto configs = network->detectionParser->inputConfig.createInputQueue();
    auto found = network->out.createOutputQueue(8, false);
    pipeline.start();

    // Sent at once, as many as the configuration input holds.
    const std::vector<float> thresholds = {0.9f, 0.5f, 0.876f, 0.875f};
    for(const float threshold : thresholds) {
        auto config = std::make_shared<DetectionParserConfig>();
        config->confidenceThreshold = threshold;
        config->iouThreshold = 0.5f;
        configs->send(config);
    }
    for(std::size_t i = 0; i < thresholds.size(); ++i) {
        SCOPED_TRACE("threshold " + std::to_string(thresholds[i]));
        const auto result = test::expectMessage<ImgDetections>(*found, "detections");
        EXPECT_EQ(result->detections.size(), thresholds[i] > 0.875f ? 0u : 3u);
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Journeys, ParserThresholdJourney, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "ParserOnHost" : "ParserOnDevice";
});

}  // namespace
}  // namespace zel
