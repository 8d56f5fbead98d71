// The tracker front end and its per-class rounds, as the ObjectTracker node drives them: statuses, ids,
// limits, time steps, forced removals, 3D gating and a scripted scene of crossing objects.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pipeline/node/host/tracker/Association.hpp"
#include "pipeline/node/host/tracker/ClassState.hpp"
#include "pipeline/node/host/tracker/OCSTracker.hpp"
#include "pipeline/node/host/tracker/TrackerState.hpp"

using zel::ImgFrame;
using zel::ObjectTrackerProperties;
using zel::Point3f;
using zel::Tracklet;
using zel::impl::OCSTracker;
using zel::impl::TrackerDetection;
using Status = Tracklet::TrackingStatus;

namespace {

// The driver's frames are 33 ms apart, slightly less than the 1/30 s the tracker uses before it
// has two timestamps.
constexpr std::int64_t FrameNs = 33'000'000;

ImgFrame frameAt(std::int64_t nanoseconds) {
    ImgFrame frame;
    frame.setTimestamp(ImgFrame::SteadyTimePoint(std::chrono::nanoseconds(nanoseconds)));
    return frame;
}

// Takes pixels and fills both forms of the box: normalized as in a 1000x1000 image, and in pixels.
// With x = 100 and w = 60, xmin is 0.1, xmax 0.16, and `box` starts at 100 with width 60.
TrackerDetection detection(float x, float y, float w = 60.0f, float h = 60.0f, std::uint32_t label = 1, float confidence = 0.9f) {
    TrackerDetection d;
    d.detection.label = label;
    d.detection.confidence = confidence;
    d.detection.xmin = x / 1000.0f;
    d.detection.ymin = y / 1000.0f;
    d.detection.xmax = (x + w) / 1000.0f;
    d.detection.ymax = (y + h) / 1000.0f;
    d.box = zel::Rect(x, y, w, h, false);
    return d;
}

// With the default threshold of 3 a tracklet is still new in its second round and tracked in its
// third.
ObjectTrackerProperties properties(std::uint32_t birthThreshold = 3, std::uint32_t maxLifespan = 10) {
    ObjectTrackerProperties p;
    p.trackletBirthThreshold = birthThreshold;
    p.trackletMaxLifespan = maxLifespan;
    return p;
}

// Drives a tracker frame by frame like the node: `init` for the first non-empty list, `update` after.
class Driver {
   public:
    explicit Driver(const ObjectTrackerProperties& p) : tracker(p) {}

    // Calls `init` while the tracker has no state, even when the list is empty, and `update` from
    // then on. The clock moves before the frame is made, so the first frame is stamped 33 ms.
    std::vector<Tracklet> step(const std::vector<TrackerDetection>& detections, const std::vector<Point3f>& points = {}) {
        const ImgFrame frame = frameAt(time += FrameNs);
        if(!tracker.isInitialized()) {
            tracker.init(frame, detections, points);
        } else {
            tracker.update(frame, detections, points);
        }
        return tracker.getTracklets();
    }

    // A round without detection results, which differs from a step with an empty list: the latter
    // counts as a miss. It needs an earlier step, because `track` throws without a state.
    std::vector<Tracklet> trackOnly() {
        tracker.track(frameAt(time += FrameNs));
        return tracker.getTracklets();
    }

    // Reads the counter in the tracker's state, so a step must have come first. Lost tracklets
    // count as live; removed ones still in the list do not.
    std::int32_t liveObjects() const {
        return tracker.state()->liveObjects.load();
    }

    // Public, so that tests can call `configure` or a second `init` themselves; whoever does the
    // latter moves `time` on by hand.
    OCSTracker tracker;
    std::int64_t time = 0;
};

// Keeps the order of the tracklets, so a comparison also checks the order in which they are
// reported.
std::vector<Status> statuses(const std::vector<Tracklet>& tracklets) {
    std::vector<Status> out;
    for(const auto& t : tracklets) out.push_back(t.status);
    return out;
}

// As with the statuses, the order is kept: a new id stands where its tracklet stands in the list,
// not sorted by value.
std::vector<std::int32_t> ids(const std::vector<Tracklet>& tracklets) {
    std::vector<std::int32_t> out;
    for(const auto& t : tracklets) out.push_back(t.id);
    return out;
}

}  // namespace

TEST(TrackerFrontEnd, EveryCallButInitNeedsAState) {
    OCSTracker tracker(properties());
    EXPECT_FALSE(tracker.isInitialized());
    const ImgFrame frame = frameAt(0);
    // Each call is wrapped in a function so that one loop can check that all four throw the same
    // message.
    const std::vector<std::function<void()>> calls = {
        [&] { tracker.update(frame, {detection(0, 0)}, {}); },
        [&] { tracker.track(frame); },
        [&] { tracker.getTracklets(); },
        [&] { tracker.configure(zel::ObjectTrackerConfig()); },
    };
    for(const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "OCSTracker is not initialized. Call init() first.");
        }
    }
    // The failed calls must not have created a state on their way.
    EXPECT_FALSE(tracker.isInitialized());

    // An empty first list still creates the state, without any class state.
    tracker.init(frame, {}, {});
    EXPECT_TRUE(tracker.isInitialized());
    EXPECT_TRUE(tracker.state()->classStates.empty());
    EXPECT_TRUE(tracker.getTracklets().empty());
}

TEST(TrackerFrontEnd, SettingsAreClampedAndFixedValuesSet) {
    struct Case {
        const char* reason;
        float distanceMetres;
        float weight;
        float scale;
        float expectedDistanceMm;
        float expectedWeight;
        float expectedScale;
    };
    // The distance is turned from metres into millimetres and held at 1 or more. The weight is
    // clamped to 0 and 1 at both ends, while the scale is cut at 0 below and 2.0 passes unchanged.
    const std::vector<Case> cases = {
        {"0 m becomes 1 mm, not 0", 0.0f, 1.7f, -3.0f, 1.0f, 1.0f, 0.0f},
        {"0.25 m is 250 mm", 0.25f, -0.2f, 2.0f, 250.0f, 0.0f, 2.0f},
        {"values in range stay", 1.5f, 0.4f, 0.5f, 1500.0f, 0.4f, 0.5f},
    };
    for(const auto& c : cases) {
        ObjectTrackerProperties p = properties();
        p.spatialDistanceThreshold = c.distanceMetres;
        p.spatialAssociationWeight = c.weight;
        p.spatialDepthAwareScale = c.scale;
        OCSTracker tracker(p);
        // The settings are read from the state, which exists from `init` on; an empty list is
        // enough to create it.
        tracker.init(frameAt(0), {}, {});
        const OCSTracker::State& state = *tracker.state();
        EXPECT_FLOAT_EQ(state.spatialDistanceThreshold, c.expectedDistanceMm) << c.reason;
        EXPECT_FLOAT_EQ(state.spatialAssociationWeight, c.expectedWeight) << c.reason;
        EXPECT_FLOAT_EQ(state.spatialDepthAwareScale, c.expectedScale) << c.reason;
        EXPECT_EQ(state.lookbackFrames, 1);
        EXPECT_EQ(state.associationFunction, "giou");
        // Compared exactly and not within a tolerance, as the value is a fixed constant that no
        // calculation touches.
        EXPECT_EQ(state.velocityDirectionWeight, 0.3941737f);
    }
}

TEST(TrackerFrontEnd, TimeStepFollowsAdvancingTimestampsOnly) {
    OCSTracker tracker(properties());
    struct Step {
        const char* reason;
        std::int64_t timestamp;
        float dt;
    };
    // The last two steps show that a timestamp going back still becomes the reference: 4.02 s less
    // 4.00 s gives 0.02. Had 5.05 s stayed the reference, the difference would be negative and the
    // step would remain 0.05.
    const std::vector<Step> steps = {
        {"the first round after init uses 1/30 s", 5'000'000'000, 0.033333335f},
        {"50 ms later", 5'050'000'000, 0.05f},
        {"the same timestamp keeps the step", 5'050'000'000, 0.05f},
        {"a timestamp going back keeps the step", 4'000'000'000, 0.05f},
        {"20 ms after the one that went back", 4'020'000'000, 0.02f},
    };
    for(std::size_t i = 0; i < steps.size(); ++i) {
        const ImgFrame frame = frameAt(steps[i].timestamp);
        if(i == 0) {
            tracker.init(frame, {detection(0, 0)}, {});
        } else {
            tracker.update(frame, {detection(0, 0)}, {});
        }
        EXPECT_FLOAT_EQ(tracker.state()->dt, steps[i].dt) << steps[i].reason;
    }
    // The trackers see the step too.
    const auto& classState = *tracker.state()->classStates.at(1);
    // Entry (0, 3) of the transition matrix carries the time step that turns velocity into
    // movement along x. The detections have label 1, hence the class state under key 1, and the
    // filter gets the step although no points were given.
    EXPECT_FLOAT_EQ(classState.trackers.at(0).spatial_filter->F(0, 3), 0.02f);
}

TEST(TrackerRounds, StatusSequences) {
    // A single object in every round unless the pattern says "-" (missed) or "t" (a `track` round).
    struct Case {
        const char* reason;
        std::uint32_t birthThreshold;
        std::uint32_t maxLifespan;
        std::string pattern;
        std::vector<std::vector<Status>> expected;
        // The live count after each round. It drops in the round that reports a tracklet as
        // removed, one round before the tracklet leaves the list.
        std::vector<std::int32_t> live;
    };
    // With lifespan 2, the first and second misses leave a tracklet lost and the third exceeds the
    // limit and removes it. Track rounds count towards the lifespan too: with lifespan 3 the
    // fourth one removes it, though its status stayed tracked until then.
    const std::vector<Case> cases = {
        {"birth threshold 3: new, new, then tracked (the age counts the creation)", 3, 10, "ooo", {{Status::NEW}, {Status::NEW}, {Status::TRACKED}}, {1, 1, 1}},
        {"threshold 1: tracked at the first match, never in the creating round", 1, 10, "oo", {{Status::NEW}, {Status::TRACKED}}, {1, 1}},
        {"threshold 0 likewise", 0, 10, "oo", {{Status::NEW}, {Status::TRACKED}}, {1, 1}},
        {"a new tracklet that misses an update round is removed at once, then purged", 3, 100, "o--",
         {{Status::NEW}, {Status::REMOVED}, {}}, {1, 0, 0}},
        {"a tracked one goes lost and is removed once it exceeds the lifespan", 1, 2, "oo---",
         {{Status::NEW}, {Status::TRACKED}, {Status::LOST}, {Status::LOST}, {Status::REMOVED}}, {1, 1, 1, 1, 0}},
        {"lost becomes tracked again on a match", 1, 5, "oo-o", {{Status::NEW}, {Status::TRACKED}, {Status::LOST}, {Status::TRACKED}}, {1, 1, 1, 1}},
        {"lifespan 0: a missed tracked one goes lost and is removed in the same round", 1, 0, "oo-",
         {{Status::NEW}, {Status::TRACKED}, {Status::REMOVED}}, {1, 1, 0}},
        {"lifespan 0: a missed new one is removed once and counted once", 3, 0, "o-", {{Status::NEW}, {Status::REMOVED}}, {1, 0}},
        {"track rounds change no status until the lifespan runs out", 1, 3, "ootttt",
         {{Status::NEW}, {Status::TRACKED}, {Status::TRACKED}, {Status::TRACKED}, {Status::TRACKED}, {Status::REMOVED}}, {1, 1, 1, 1, 1, 0}},
        {"a new one survives track rounds too", 3, 10, "ott", {{Status::NEW}, {Status::NEW}, {Status::NEW}}, {1, 1, 1}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Driver driver(properties(c.birthThreshold, c.maxLifespan));
        for(std::size_t round = 0; round < c.pattern.size(); ++round) {
            std::vector<Tracklet> tracklets;
            // The object moves 5 px per round, also in rounds that miss it. After one missed round
            // its 60 px box is 10 px from the last match, so it still overlaps well enough to be
            // matched again.
            const float x = 100.0f + 5.0f * static_cast<float>(round);
            if(c.pattern[round] == 'o') {
                tracklets = driver.step({detection(x, 100)});
            } else if(c.pattern[round] == '-') {
                tracklets = driver.step({});
            } else {
                tracklets = driver.trackOnly();
            }
            EXPECT_EQ(statuses(tracklets), c.expected[round]) << "round " << round;
            EXPECT_EQ(driver.liveObjects(), c.live[round]) << "round " << round;
        }
    }
}

TEST(TrackerRounds, MatchedTrackletsFollowTheirDetection) {
    Driver driver(properties(1, 10));
    driver.step({detection(100, 100, 60, 60, 1, 0.8f)});
    // Box, confidence, name and keypoints all differ from the first detection, so a field that
    // stayed at its creation value would show in the checks below.
    TrackerDetection next = detection(104, 102, 60, 62, 1, 0.7f);
    next.detection.labelName = "cup";
    next.detection.setKeypoints(std::vector<zel::Point2f>{{0.1f, 0.2f}});
    auto tracklets = driver.step({next});
    ASSERT_EQ(tracklets.size(), 1u);
    const Tracklet& t = tracklets[0];
    EXPECT_FLOAT_EQ(t.roi.x, 104.0f);
    EXPECT_FLOAT_EQ(t.roi.height, 62.0f);
    EXPECT_FALSE(t.roi.isNormalized());
    // The creation counts as 1 and this match makes it 2.
    EXPECT_EQ(t.age, 2);
    EXPECT_EQ(t.srcImgDetection.labelName, "cup");
    EXPECT_FLOAT_EQ(t.srcImgDetection.confidence, 0.7f);
    ASSERT_TRUE(t.srcImgDetection.keypoints.has_value());

    // Lost: the last match's box and detection stay; the keypoints go with a match that has none.
    tracklets = driver.step({});
    ASSERT_EQ(tracklets.size(), 1u);
    EXPECT_EQ(tracklets[0].status, Status::LOST);
    EXPECT_FLOAT_EQ(tracklets[0].roi.x, 104.0f);
    tracklets = driver.step({detection(112, 104)});
    ASSERT_EQ(tracklets.size(), 1u);
    EXPECT_EQ(tracklets[0].status, Status::TRACKED);
    EXPECT_FALSE(tracklets[0].srcImgDetection.keypoints.has_value());
}

TEST(TrackerRounds, DetectionsWithoutConfidenceTakeNoPart) {
    Driver driver(properties(1, 10));
    // Zero as well as negative confidence keeps a detection out. The boxes lie far apart, so
    // overlap plays no part in the result.
    auto tracklets = driver.step({detection(100, 100, 60, 60, 1, 0.0f), detection(400, 100, 60, 60, 1, -1.0f)});
    EXPECT_TRUE(tracklets.empty());
    EXPECT_EQ(driver.liveObjects(), 0);
}

TEST(TrackerRounds, LimitOnLiveObjects) {
    // With lifespan 1 a tracklet is lost at its first miss and removed at its second, which frees
    // the places quickly.
    ObjectTrackerProperties p = properties(1, 1);
    p.maxObjectsToTrack = 2;
    Driver driver(p);
    // Three new objects: the first two in list order start, the third is dropped.
    auto tracklets = driver.step({detection(0, 0), detection(200, 0), detection(400, 0)});
    EXPECT_EQ(ids(tracklets), (std::vector<std::int32_t>{0, 1}));
    EXPECT_FLOAT_EQ(tracklets[1].roi.x, 200.0f);
    // Two matched, the third still has no place.
    tracklets = driver.step({detection(0, 0), detection(200, 0), detection(400, 0)});
    EXPECT_EQ(ids(tracklets), (std::vector<std::int32_t>{0, 1}));
    // Lost ones keep their places until removed.
    tracklets = driver.step({detection(400, 0)});
    EXPECT_EQ(statuses(tracklets), (std::vector<Status>{Status::LOST, Status::LOST}));
    tracklets = driver.step({detection(400, 0)});
    // Both are removed here, yet the waiting detection starts nothing in the same round: it gets
    // its place in the next one.
    EXPECT_EQ(statuses(tracklets), (std::vector<Status>{Status::REMOVED, Status::REMOVED}));
    tracklets = driver.step({detection(400, 0)});
    // The id is 2 although the third object was turned away in four rounds: a dropped detection
    // uses up no id.
    EXPECT_EQ(ids(tracklets), (std::vector<std::int32_t>{2}));
}

TEST(TrackerRounds, IdPolicies) {
    // R1: A, B, C, D start; then C's id (2) and an unknown id are removed by configure. R2: C gone, E and F
    // start after the purge. R3: A misses while new (removed at once) and G starts in the same round. R4: A
    // is purged first and H starts.
    const TrackerDetection A = detection(0, 0), B = detection(200, 0), C = detection(400, 0), D = detection(600, 0);
    const TrackerDetection E = detection(0, 300), F = detection(200, 300), G = detection(400, 300), H = detection(600, 300);
    // With birth threshold 3, A is still new at its second round's end, so its absence from the
    // third list removes it at once instead of making it lost.
    const std::vector<std::vector<TrackerDetection>> rounds = {{A, B, C, D}, {A, B, D, E, F}, {B, D, E, F, G}, {B, D, E, F, G, H}};
    struct Case {
        const char* reason;
        zel::TrackerIdAssignmentPolicy policy;
        std::vector<std::vector<std::int32_t>> ids;
    };
    // Tracklets are listed in order of creation, so with the smallest-id policy E's 2 stands after
    // 3. In R3 A still holds 0 as a removed tracklet and G gets 5; in R4 the purge has freed 0 and
    // H takes it.
    const std::vector<Case> cases = {
        {"unique ids only grow", zel::TrackerIdAssignmentPolicy::UNIQUE_ID, {{0, 1, 2, 3}, {0, 1, 3, 4, 5}, {0, 1, 3, 4, 5, 6}, {1, 3, 4, 5, 6, 7}}},
        {"smallest id: [0, 1, 3] gives 2, then 4; a removed id is held until its purge", zel::TrackerIdAssignmentPolicy::SMALLEST_ID,
         {{0, 1, 2, 3}, {0, 1, 3, 2, 4}, {0, 1, 3, 2, 4, 5}, {1, 3, 2, 4, 5, 0}}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ObjectTrackerProperties p = properties(3, 10);
        p.trackerIdAssignmentPolicy = c.policy;
        Driver driver(p);
        for(std::size_t round = 0; round < rounds.size(); ++round) {
            auto tracklets = driver.step(rounds[round]);
            if(round == 0) {
                zel::ObjectTrackerConfig config;
                // 99 belongs to no tracklet and is passed over without an error, and the 2 after
                // it is still handled.
                config.forceRemoveIDs({99, 2});
                driver.tracker.configure(config);
                // `configure` changes the status at once, without a round, so the list is read
                // again. The removed tracklet stays in it, which is why id 2 is still expected for
                // round 0.
                tracklets = driver.tracker.getTracklets();
                EXPECT_EQ(statuses(tracklets), (std::vector<Status>{Status::NEW, Status::NEW, Status::REMOVED, Status::NEW}));
                EXPECT_EQ(driver.liveObjects(), 3);
                // Naming it again changes nothing.
                driver.tracker.configure(config);
                // A tracklet that is already removed must not lower the counter a second time, or
                // the limit on live objects would let in one too many.
                EXPECT_EQ(driver.liveObjects(), 3);
            }
            EXPECT_EQ(ids(tracklets), c.ids[round]) << "round " << round;
        }
    }
}

TEST(TrackerRounds, UnknownIdPolicyFailsBeforeATrackerIsCounted) {
    ObjectTrackerProperties p = properties();
    // A value outside the enumerators, to reach the branch for unknown policies.
    p.trackerIdAssignmentPolicy = static_cast<zel::TrackerIdAssignmentPolicy>(7);
    OCSTracker tracker(p);
    try {
        tracker.init(frameAt(0), {detection(0, 0)}, {});
        ADD_FAILURE() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown TrackerIdAssignmentPolicy");
    }
    // The error comes from starting the first tracklet, after the state was created. The id is
    // therefore chosen before the counter goes up; in the other order a place would stay taken
    // with no tracklet to free it.
    ASSERT_TRUE(tracker.isInitialized());
    EXPECT_EQ(tracker.state()->liveObjects.load(), 0);
    EXPECT_TRUE(tracker.getTracklets().empty());
}

TEST(TrackerRounds, ForcedRemovalFreesThePlaceAtOnce) {
    ObjectTrackerProperties p = properties(1, 10);
    // With a single place, the second object can start only once the first one's place is free.
    p.maxObjectsToTrack = 1;
    Driver driver(p);
    driver.step({detection(0, 0)});
    auto tracklets = driver.step({detection(0, 0), detection(300, 0)});
    ASSERT_EQ(ids(tracklets), std::vector<std::int32_t>{0});
    EXPECT_EQ(tracklets[0].status, Status::TRACKED);
    // Forced removal lowers the live count inside `configure`, while a tracklet that ages out
    // loses its place in the round that removes it.
    zel::ObjectTrackerConfig config;
    config.forceRemoveID(0);
    driver.tracker.configure(config);
    EXPECT_EQ(driver.liveObjects(), 0);
    tracklets = driver.tracker.getTracklets();
    EXPECT_EQ(statuses(tracklets), std::vector<Status>{Status::REMOVED});
    // The next round purges it and starts the waiting object in its place.
    tracklets = driver.step({detection(0, 0), detection(300, 0)});
    EXPECT_EQ(ids(tracklets), (std::vector<std::int32_t>{1}));
    EXPECT_FLOAT_EQ(tracklets[0].roi.x, 0.0f) << "the first unmatched detection in list order";
}

TEST(TrackerRounds, PerClassAgainstAllInClassZero) {
    // One object, labelled 5 for three frames, then 7 for three frames.
    struct Case {
        const char* reason;
        bool perClass;
        std::vector<std::int32_t> ids;
        std::vector<std::int32_t> labels;
        std::vector<Status> statuses;
    };
    // Per class, the label-5 tracklet misses the last three rounds; that is within the lifespan of
    // 10, so it is still listed as lost. The label-7 one had three rounds of its own and is
    // tracked at threshold 1.
    const std::vector<Case> cases = {
        {"per class: the label-7 detections start their own tracklet; classes in ascending label order", true, {0, 1}, {5, 7}, {Status::LOST, Status::TRACKED}},
        {"all in class 0: one tracklet whose label stays that of its creation", false, {0}, {5}, {Status::TRACKED}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ObjectTrackerProperties p = properties(1, 10);
        p.trackingPerClass = c.perClass;
        Driver driver(p);
        std::vector<Tracklet> tracklets;
        for(int round = 0; round < 6; ++round) {
            // The box moves 3 px per round and overlaps strongly throughout, so the change of
            // label is the one thing that can split the object in two.
            tracklets = driver.step({detection(100.0f + 3.0f * static_cast<float>(round), 100, 60, 60, round < 3 ? 5 : 7)});
        }
        EXPECT_EQ(ids(tracklets), c.ids);
        std::vector<std::int32_t> labels;
        for(const auto& t : tracklets) labels.push_back(t.label);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(statuses(tracklets), c.statuses);
        // `back()` is the label-7 tracklet in the first case and the single tracklet in the
        // second, whose own label stays 5.
        EXPECT_EQ(tracklets.back().srcImgDetection.label, 7u) << "the source detection follows the latest match";
    }
}

TEST(TrackerRounds, PointsPadTheDetectionsAndDriveTheVelocity) {
    Driver driver(properties(1, 10));
    // Three detections, one point: the other two get (0, 0, 0); a longer list is cut.
    auto tracklets = driver.step({detection(0, 0), detection(200, 0), detection(400, 0)}, {Point3f(10, 20, 2000)});
    ASSERT_EQ(tracklets.size(), 3u);
    EXPECT_FLOAT_EQ(tracklets[0].spatialCoordinates.z, 2000.0f);
    ASSERT_TRUE(tracklets[0].velocity.has_value()) << "started from a usable point: velocity 0 from the first round";
    EXPECT_EQ(tracklets[0].velocity->x, 0.0f);
    EXPECT_EQ(tracklets[0].speed.value_or(-1.0f), 0.0f);
    // A padded point has depth 0 and does not count as usable: the coordinates are reported as 0,
    // but there is no velocity or speed, not even a zero one.
    EXPECT_FLOAT_EQ(tracklets[1].spatialCoordinates.z, 0.0f);
    EXPECT_FALSE(tracklets[1].velocity.has_value());
    EXPECT_FALSE(tracklets[1].speed.has_value());

    // Two detections with three points: the third point is cut. The third tracklet has no
    // detection in this round and is still listed, so the size stays 3.
    tracklets = driver.step({detection(0, 0), detection(200, 0)}, {Point3f(10, 20, 2000), Point3f(0, 0, 3000), Point3f(1, 1, 1)});
    ASSERT_EQ(tracklets.size(), 3u);
    EXPECT_FLOAT_EQ(tracklets[1].spatialCoordinates.z, 3000.0f);
    EXPECT_TRUE(tracklets[1].velocity.has_value()) << "its first usable point starts the 3D filter";

    // An object moving 1 m/s along x for a while reports about that velocity in metres per second.
    Driver moving(properties(1, 10));
    std::vector<Tracklet> last;
    for(int round = 0; round < 60; ++round) {
        // Positions are in millimetres: in round 10 the object has moved 1000 * 10 * 0.033 = 330
        // mm. The image box stands still, so the velocity can come from the points alone.
        const float x = 1000.0f * static_cast<float>(round) * static_cast<float>(FrameNs) * 1e-9f;
        last = moving.step({detection(300, 300)}, {Point3f(x, 0, 2000)});
    }
    ASSERT_EQ(last.size(), 1u);
    ASSERT_TRUE(last[0].velocity.has_value());
    // The filter starts from velocity 0 and needs many rounds to approach the true value, hence
    // the 60 rounds and the tolerance.
    EXPECT_NEAR(last[0].velocity->x, 1.0f, 0.05f);
    EXPECT_NEAR(last[0].speed.value_or(0.0f), 1.0f, 0.05f);
}

TEST(TrackerRounds, SpatialGateKeepsObjectsAtTheirDepth) {
    // A (2 m) and B (5 m) overlap in the image. Then each detection's box fits the other object better,
    // while its depth stays that of its own: the 3D gate keeps the objects apart, boxes alone swap them.
    struct Case {
        const char* reason;
        bool spatial;
        float roiA;
        float roiB;
    };
    // The expected boxes: in the last round A's depth comes with the box at 109, 1 px from B's old
    // place and 9 px from A's. The gate still gives A that box; without it A gets the box at 101.
    const std::vector<Case> cases = {
        {"with the 3D gate each object follows its depth", true, 109.0f, 101.0f},
        {"without it the boxes decide", false, 101.0f, 109.0f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ObjectTrackerProperties p = properties(1, 10);
        p.spatialAssociation = c.spatial;
        p.spatialAssociationWeight = 0.3f;
        // Half a metre, far less than the 3 m between the objects, so a pairing across the two
        // depths falls outside the gate.
        p.spatialDistanceThreshold = 0.5f;
        Driver driver(p);
        const std::vector<Point3f> depths = {Point3f(0, 0, 2000), Point3f(0, 0, 5000)};
        driver.step({detection(100, 100), detection(110, 100)}, depths);
        // A second round at the same places makes both tracked, with standing boxes, before the
        // boxes cross over.
        driver.step({detection(100, 100), detection(110, 100)}, depths);
        const auto tracklets = driver.step({detection(109, 100), detection(101, 100)}, depths);
        ASSERT_EQ(ids(tracklets), (std::vector<std::int32_t>{0, 1}));
        EXPECT_FLOAT_EQ(tracklets[0].roi.x, c.roiA);
        EXPECT_FLOAT_EQ(tracklets[1].roi.x, c.roiB);
        // Without the gate tracklet 0 takes over the depth of the other object together with its
        // box: the swap shows in the coordinates too.
        EXPECT_FLOAT_EQ(tracklets[0].spatialCoordinates.z, c.spatial ? 2000.0f : 5000.0f);
    }
}

TEST(TrackerRounds, ReassociationCatchesASuddenStop) {
    // Speeding up to 42 px per frame to the right, then a stop: the prediction runs on (IoU with the
    // detection below 0.4), so the first matching rejects the pair; the re-association against the last
    // matched box (giou 1) keeps the object. A detection far from the last box starts a new object.
    struct Case {
        const char* reason;
        float stopX;
        std::vector<std::int32_t> ids;
        std::vector<Status> statuses;
    };
    // At 256 the stop lies exactly on the last matched box. At 0 the box spans 0 to 60, with no
    // overlap with 256 to 316, so the re-association fails as well; the old tracklet is lost and
    // the detection starts id 1.
    const std::vector<Case> cases = {
        {"stopped where it was last seen: the same tracklet", 256.0f, {0}, {Status::TRACKED}},
        {"jumped back out of reach: lost, and a new object", 0.0f, {0, 1}, {Status::LOST, Status::NEW}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Driver driver(properties(1, 10));
        // The steps grow by 8 px, from 10 up to 42, and then stay at 42. A jump to full speed
        // could break the matching before the stop is tested.
        for(const float x : {0.0f, 10.0f, 28.0f, 54.0f, 88.0f, 130.0f, 172.0f, 214.0f, 256.0f}) {
            const auto tracklets = driver.step({detection(x, 100)});
            ASSERT_EQ(ids(tracklets), std::vector<std::int32_t>{0}) << "while speeding up, at " << x;
        }
        // The prediction alone would not do: the plain IoU of the stop with it is below the threshold.
        const auto& tracker = driver.tracker.state()->classStates.at(1)->trackers.at(0);
        Eigen::MatrixXf predicted(1, 4), stopped(1, 4);
        // The next prediction is worked out by hand from the filter's state, so the filter itself
        // is not advanced and the step below starts from the same state.
        predicted.row(0) = zel::impl::convert_x_to_bbox(tracker.box_filter->F * tracker.box_filter->x).transpose();
        stopped.row(0) << 256, 100, 316, 160;
        // A 60 px box shifted by a full 42 px keeps 18 px of overlap: 18 / 102, an IoU of about
        // 0.18. This check guards the case itself: with a higher IoU the first matching could take
        // the pair, and re-association would go untested.
        EXPECT_LT(zel::impl::iou_batch(stopped, predicted)(0, 0), 0.4f);
        const auto tracklets = driver.step({detection(c.stopX, 100)});
        EXPECT_EQ(ids(tracklets), c.ids);
        EXPECT_EQ(statuses(tracklets), c.statuses);
        EXPECT_FLOAT_EQ(tracklets.back().roi.x, c.stopX);
    }
}

TEST(TrackerRounds, SecondInitStartsOver) {
    Driver driver(properties(1, 10));
    driver.step({detection(0, 0), detection(200, 0)});
    // Called directly, because `step` would choose `update` for a tracker that has a state.
    driver.tracker.init(frameAt(driver.time += FrameNs), {detection(400, 0)}, {});
    const auto tracklets = driver.tracker.getTracklets();
    // Both old tracklets are gone, the ids begin at 0 again, the live count holds the new object
    // alone and the time step is back at 1/30 s.
    EXPECT_EQ(ids(tracklets), std::vector<std::int32_t>{0});
    EXPECT_EQ(driver.liveObjects(), 1);
    EXPECT_FLOAT_EQ(driver.tracker.state()->dt, 0.033333335f);
}

TEST(TrackerScene, CrossingObjectsWithMissedDetectionsKeepTheirIds) {
    // A moves right and B moves left through each other's path, one row apart; A is missed in frames 18 to
    // 20 and B in frames 30 and 31, around the crossing.
    Driver driver(properties(3, 10));
    // The objects close in by 24 px per frame from 600 px apart, so both are at x = 340 in frame
    // 25. There the 80 px high boxes share 50 px of height: 3000 / 6600, an IoU of about 0.45.
    const auto positionA = [](int frame) { return std::array<float, 2>{40.0f + 12.0f * static_cast<float>(frame), 200.0f}; };
    const auto positionB = [](int frame) { return std::array<float, 2>{640.0f - 12.0f * static_cast<float>(frame), 230.0f}; };
    std::int32_t idA = -1, idB = -1;
    for(int frame = 0; frame < 50; ++frame) {
        std::vector<TrackerDetection> detections;
        // The gaps of three and two frames stay below the lifespan of 10, and they do not
        // coincide, so the list passed to the tracker is not empty in any frame.
        const bool seeA = frame < 18 || frame > 20;
        const bool seeB = frame < 30 || frame > 31;
        if(seeA) detections.push_back(detection(positionA(frame)[0], positionA(frame)[1], 60, 80, 1));
        if(seeB) detections.push_back(detection(positionB(frame)[0], positionB(frame)[1], 60, 80, 1));
        const auto tracklets = driver.step(detections);
        if(frame == 0) {
            ASSERT_EQ(tracklets.size(), 2u);
            // Both are seen in frame 0 and A is put in the list first, so the first tracklet is
            // A's. From here on the ids alone tell the objects apart.
            idA = tracklets[0].id;
            idB = tracklets[1].id;
            continue;
        }
        // Every frame: exactly the two tracklets, each near its own object (or lost while missed).
        ASSERT_EQ(tracklets.size(), 2u) << "frame " << frame;
        for(const auto& t : tracklets) {
            ASSERT_TRUE(t.id == idA || t.id == idB) << "frame " << frame << " new id " << t.id;
            const bool isA = t.id == idA;
            const bool seen = isA ? seeA : seeB;
            if(!seen) {
                EXPECT_EQ(t.status, Status::LOST) << "frame " << frame;
                continue;
            }
            const auto expected = isA ? positionA(frame) : positionB(frame);
            // A matched tracklet reports the box of its detection, not a smoothed one, so the
            // comparison can be this tight. If the ids were swapped at the crossing, x would move
            // away from the expected position and y would be off by 30.
            EXPECT_FLOAT_EQ(t.roi.x, expected[0]) << "frame " << frame << (isA ? " A" : " B");
            EXPECT_FLOAT_EQ(t.roi.y, expected[1]) << "frame " << frame << (isA ? " A" : " B");
            // Birth threshold 3 is reached in frame 2, as frame 0 counts as the first; in frame 1
            // both are still new.
            if(frame >= 2) {
                EXPECT_EQ(t.status, Status::TRACKED) << "frame " << frame;
            }
        }
    }
}
