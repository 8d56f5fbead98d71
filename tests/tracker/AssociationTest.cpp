// Association scores: IoU against cv::Rect2f intersection over union, the generalised score on its
// hand-worked values, and the first matching and the spatial tie-break on small hand-made scenes.
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "pipeline/node/host/tracker/Association.hpp"
#include "pipeline/node/host/tracker/ClassState.hpp"

using zel::impl::associate;
using zel::impl::MatchPair;
using Eigen::MatrixXf;

namespace {

// At a straight angle, half of this weight is taken off the score: 0.5 * 0.3941737 = 0.197, the
// cost quoted in the first-matching cases.
constexpr float DirectionWeight = 0.3941737f;

// The width comes from the first row, so the other rows must have the same length; Eigen leaves an
// entry that is not written uninitialised.
MatrixXf rows(std::initializer_list<std::initializer_list<float>> values) {
    // An empty list has no first row to measure, so begin() must not be dereferenced then; the
    // result is 0 x 0.
    const auto cols = values.size() == 0 ? 0 : static_cast<Eigen::Index>(values.begin()->size());
    MatrixXf m(static_cast<Eigen::Index>(values.size()), cols);
    Eigen::Index i = 0;
    for(const auto& row : values) {
        Eigen::Index j = 0;
        for(const float v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

// A detection row: box, confidence 1, label 0, index.
MatrixXf detections(std::initializer_list<std::array<float, 4>> boxes) {
    // Seven columns to match the seven values streamed per row below, since Eigen's comma
    // initialiser needs exactly as many values as the row has entries.
    MatrixXf m(static_cast<Eigen::Index>(boxes.size()), 7);
    Eigen::Index i = 0;
    for(const auto& b : boxes) {
        m.row(i) << b[0], b[1], b[2], b[3], 1.0f, 0.0f, static_cast<float>(i);
        ++i;
    }
    return m;
}

// A tracker row is a box and a fifth value, fixed at 0 here. The position in the list is the
// tracker index that the expected results refer to.
MatrixXf trackers(std::initializer_list<std::array<float, 4>> boxes) {
    MatrixXf m(static_cast<Eigen::Index>(boxes.size()), 5);
    Eigen::Index i = 0;
    for(const auto& b : boxes) m.row(i++) << b[0], b[1], b[2], b[3], 0.0f;
    return m;
}

// Trackers without an earlier observation: no direction term.
MatrixXf noPrevious(Eigen::Index count) {
    // The last column is -1 too. Rows that do carry an earlier observation end in 1 in the cases
    // below.
    return MatrixXf::Constant(count, 5, -1.0f);
}

// Order matters in all three lists, because they are compared element by element. A match is
// {detection, tracker}.
struct Expected {
    std::vector<std::array<std::int32_t, 2>> matches;
    std::vector<std::int32_t> unmatchedDetections;
    std::vector<std::int32_t> unmatchedTrackers;
};

void expectResult(const zel::impl::AssociationResult& result, const Expected& expected) {
    // The binding goes by position: matches first, then detections, then trackers. The two index
    // lists look alike, so swapping the names would still compile.
    const auto& [matches, unmatchedDetections, unmatchedTrackers] = result;
    std::vector<std::array<std::int32_t, 2>> pairs;
    // Copied into std::array so that the pairs compare as a plain vector against the expected
    // ones, in the order the association returned them.
    for(const MatchPair& m : matches) pairs.push_back({m(0), m(1)});
    EXPECT_EQ(pairs, expected.matches);
    EXPECT_EQ(unmatchedDetections, expected.unmatchedDetections);
    EXPECT_EQ(unmatchedTrackers, expected.unmatchedTrackers);
}

// The first matching without any 3D term.
zel::impl::AssociationResult associatePlain(const MatrixXf& dets, const MatrixXf& trks, const MatrixXf& velocities, const MatrixXf& previous) {
    // The two empty matrices stand where the detection and tracker points go, and false switches
    // the spatial term off. 0.3 is the IoU threshold that a pair chosen by the solver must still
    // pass.
    return associate(dets, trks, 0.3f, velocities, previous, DirectionWeight, MatrixXf(), MatrixXf(), false, 0.0f, 1.0f, 0.0f);
}

}  // namespace

TEST(BoxScores, IouMatchesOpenCvRectangles) {
    // A fixed seed gives the same boxes on each run, so a reported index pair can be reproduced.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> corner(0.0f, 200.0f);
    // Sides of at least 1 keep the union above zero, so no entry becomes 0 / 0 here; degenerate
    // boxes are checked separately.
    std::uniform_real_distribution<float> side(1.0f, 80.0f);
    // Different row counts let the shape assertions catch a transposed result.
    MatrixXf a(40, 4), b(30, 4);
    for(MatrixXf* m : {&a, &b}) {
        for(Eigen::Index i = 0; i < m->rows(); ++i) {
            const float x = corner(rng), y = corner(rng);
            m->row(i) << x, y, x + side(rng), y + side(rng);
        }
    }
    const MatrixXf ours = zel::impl::iou_batch(a, b);
    ASSERT_EQ(ours.rows(), 40);
    ASSERT_EQ(ours.cols(), 30);
    for(Eigen::Index i = 0; i < a.rows(); ++i) {
        // cv::Rect2f takes a corner with width and height, while our rows hold two corners, hence
        // the subtractions.
        const cv::Rect2f ra(a(i, 0), a(i, 1), a(i, 2) - a(i, 0), a(i, 3) - a(i, 1));
        for(Eigen::Index j = 0; j < b.rows(); ++j) {
            const cv::Rect2f rb(b(j, 0), b(j, 1), b(j, 2) - b(j, 0), b(j, 3) - b(j, 1));
            // For rectangles that do not overlap, OpenCV returns an empty one with area 0, so the
            // expected IoU is 0 without a special case.
            const float intersection = (ra & rb).area();
            const float expected = intersection / (ra.area() + rb.area() - intersection);
            EXPECT_NEAR(ours(i, j), expected, 1e-5f) << i << ", " << j;
        }
    }
}

TEST(BoxScores, GeneralisedScoreHandWorkedValues) {
    struct Case {
        const char* reason;
        std::array<float, 4> a;
        std::array<float, 4> b;
        float iou;
        float giou;
    };
    const std::vector<Case> cases = {
        {"partial overlap: the enclosing box outside the intersection is subtracted", {0, 0, 10, 10}, {5, 5, 15, 15}, 0.14285715f, 0.12698412f},
        {"apart: always 0", {0, 0, 10, 10}, {20, 0, 30, 10}, 0.0f, 0.0f},
        {"identical: 1", {3, 4, 13, 24}, {3, 4, 13, 24}, 1.0f, 1.0f},
        {"nested: the enclosing box is the outer one, so the score is the IoU", {0, 0, 10, 10}, {2, 2, 8, 8}, 0.36f, 0.36f},
    };
    for(const auto& c : cases) {
        const MatrixXf a = rows({{c.a[0], c.a[1], c.a[2], c.a[3]}});
        const MatrixXf b = rows({{c.b[0], c.b[1], c.b[2], c.b[3]}});
        EXPECT_FLOAT_EQ(zel::impl::iou_batch(a, b)(0, 0), c.iou) << c.reason;
        EXPECT_FLOAT_EQ(zel::impl::giou_batch(a, b)(0, 0), c.giou) << c.reason;
    }
    // Degenerate boxes give NaN, which no threshold passes.
    const MatrixXf point = rows({{5, 5, 5, 5}});
    // Area and union are both 0, so the quotient is 0 / 0. NaN is unequal even to itself, which is
    // why isnan is asked instead of comparing values.
    EXPECT_TRUE(std::isnan(zel::impl::iou_batch(point, point)(0, 0)));
    EXPECT_TRUE(std::isnan(zel::impl::giou_batch(point, point)(0, 0)));
}

TEST(BoxScores, DirectionsAreTrackByDetectionHorizontalFirst) {
    // Boxes shrunk to points put their centres at the given coordinates. From the origin, (3, 4)
    // has length 5 and gives 0.6 and 0.8; (-2, 0) gives -1 and 0. Two detections against one
    // origin make the result 1 x 2, so rows are tracks.
    const auto [horizontal, vertical] = zel::impl::speed_direction_batch(rows({{3, 4, 3, 4}, {-2, 0, -2, 0}}), rows({{0, 0, 0, 0}}));
    ASSERT_EQ(horizontal.rows(), 1);
    ASSERT_EQ(horizontal.cols(), 2);
    EXPECT_NEAR(horizontal(0, 0), 0.6f, 1e-6f);
    EXPECT_NEAR(vertical(0, 0), 0.8f, 1e-6f);
    EXPECT_NEAR(horizontal(0, 1), -1.0f, 1e-6f);
    EXPECT_NEAR(vertical(0, 1), 0.0f, 1e-6f);
}

TEST(Associate, FirstMatchingCases) {
    // A tracker moving right whose earlier observation lies far to the right of everything: every
    // detection lies behind it, which costs about 0.197 of score.
    const MatrixXf movingRight = rows({{0, 1}});
    // IoU 0.15 with [0, 0, 10, 10]: shifted left by 85 / 11.5.
    const float shift15 = 85.0f / 11.5f;
    // IoU 0.2 with [100, 0, 110, 10]: shifted right by 8 / 1.2.
    const float shift20 = 8.0f / 1.2f;

    // Velocities and previous observations have one row per tracker, in tracker order. A velocity
    // row is vertical first, so {0, 1} means moving right, unlike the horizontal-first pair from
    // speed_direction_batch.
    struct Case {
        const char* reason;
        MatrixXf dets;
        MatrixXf trks;
        MatrixXf velocities;
        MatrixXf previous;
        Expected expected;
    };
    // With a shift s the IoU of two 10 x 10 boxes is (10 - s) / (10 + s), which gives the two
    // shifts above. In the last case detection 2 and tracker 2 score about -0.197 and stay
    // unassigned. Detection 0 is paired with tracker 1 at IoU 0.2, below 0.3, and rejected
    // afterwards. Hence {2, 0} and {2, 1}, not sorted order.
    const std::vector<Case> cases = {
        {"no detections: every tracker unmatched", MatrixXf(0, 7), trackers({{0, 0, 1, 1}, {2, 2, 3, 3}, {4, 4, 5, 5}}), MatrixXf::Zero(3, 2), noPrevious(3),
         {{}, {}, {0, 1, 2}}},
        {"no trackers: every detection unmatched", detections({{0, 0, 1, 1}, {2, 2, 3, 3}}), MatrixXf(0, 5), MatrixXf(0, 2), MatrixXf(0, 5), {{}, {0, 1}, {}}},
        {"one identical pair", detections({{0, 0, 10, 10}}), trackers({{0, 0, 10, 10}}), MatrixXf::Zero(1, 2), noPrevious(1), {{{0, 0}}, {}, {}}},
        {"score 0 is paired by the solver, then fails the IoU threshold", detections({{0, 0, 10, 10}}), trackers({{20, 0, 30, 10}}), MatrixXf::Zero(1, 2), noPrevious(1),
         {{}, {0}, {0}}},
        {"behind the motion: score about -0.047, left unassigned by the solver", detections({{-shift15, 0, 10 - shift15, 10}}), trackers({{0, 0, 10, 10}}), movingRight,
         rows({{10, 0, 20, 10, 1}}), {{}, {0}, {0}}},
        {"solver leftovers first, then rejected pairs in candidate order",
         detections({{100 + shift20, 0, 110 + shift20, 10}, {0, 0, 10, 10}, {500, 500, 510, 510}}),
         trackers({{0, 0, 10, 10}, {100, 0, 110, 10}, {300, 300, 310, 310}}),
         rows({{0, 0}, {0, 0}, {0, 1}}),
         rows({{-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1}, {2000, 300, 2010, 310, 1}}),
         {{{1, 0}}, {2, 0}, {2, 1}}},
    };
    for(const auto& c : cases) {
        // The checks fail inside the shared helper, so the trace is what tells which case was
        // running.
        SCOPED_TRACE(c.reason);
        expectResult(associatePlain(c.dets, c.trks, c.velocities, c.previous), c.expected);
    }
}

TEST(Associate, SpatialTermBlendsAndGates) {
    // One detection with IoU 0.5 against both trackers; no direction term.
    const MatrixXf dets = detections({{0, 0, 10, 10}});
    // Each tracker covers one half of the detection, 50 / 100, so the plain scores tie and the 3D
    // points alone decide the winner.
    const MatrixXf trks = trackers({{0, 0, 10, 5}, {0, 5, 10, 10}});
    // A point row is x, y, z in millimetres and a validity flag, 1 for usable and 0 for invalid.
    const auto points = [](std::initializer_list<std::array<float, 4>> list) {
        MatrixXf m(static_cast<Eigen::Index>(list.size()), 4);
        Eigen::Index i = 0;
        for(const auto& p : list) m.row(i++) << p[0], p[1], p[2], p[3];
        return m;
    };
    struct Case {
        const char* reason;
        MatrixXf detectionPoints;
        MatrixXf trackerPoints;
        float weight;
        float threshold;
        float scale;
        Expected expected;
    };
    // Similarity falls linearly with distance: 500 mm of a 1000 mm gate gives 0.5, 100 mm gives
    // 0.9. With scale 0 the gate stays at the threshold whatever the depth. In the widened case
    // both 2500 and 2900 mm lie within 3000 mm, so the smaller distance wins.
    const std::vector<Case> cases = {
        {"the nearer tracker wins: 0.5 * 0.5 + 0.5 * 0.5 = 0.5 against 0.5 * 0.5 + 0.5 * 0.9 = 0.7", points({{0, 0, 2000, 1}}),
         points({{500, 0, 2000, 1}, {100, 0, 2000, 1}}), 0.5f, 1000.0f, 0.0f, {{{0, 1}}, {}, {0}}},
        {"swapped distances swap the winner", points({{0, 0, 2000, 1}}), points({{100, 0, 2000, 1}, {500, 0, 2000, 1}}), 0.5f, 1000.0f, 0.0f, {{{0, 0}}, {}, {1}}},
        {"beyond the gate no pair is ever matched", points({{0, 0, 2000, 1}}), points({{3000, 0, 2000, 1}, {0, 3000, 2000, 1}}), 0.5f, 1000.0f, 0.0f, {{}, {0}, {0, 1}}},
        {"the gate widens with mean depth: (2 m * 1 + 1) * 1000 mm covers 2500 mm", points({{0, 0, 2000, 1}}),
         points({{2500, 0, 2000, 1}, {0, 2900, 2000, 1}}), 0.5f, 1000.0f, 1.0f, {{{0, 0}}, {}, {1}}},
        {"an invalid tracker point keeps the plain score and escapes the gate", points({{0, 0, 2000, 1}}), points({{9000, 0, 2000, 0}, {9000, 0, 2000, 1}}), 0.5f, 1000.0f,
         0.0f, {{{0, 0}}, {}, {1}}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Zero velocities and absent earlier observations, two rows for the two trackers, keep the
        // direction term out of the blend.
        expectResult(associate(dets, trks, 0.3f, MatrixXf::Zero(2, 2), noPrevious(2), DirectionWeight, c.detectionPoints, c.trackerPoints, true, c.weight, c.threshold,
                               c.scale),
                     c.expected);
    }
}

TEST(Associate, SpatialTieBreakRefinesOnlyNearTies) {
    using State = zel::impl::OCSTracker::State;
    State state(10, 3, 0.3f, true, 0.5f, 1000.0f, 0.0f, zel::TrackerIdAssignmentPolicy::UNIQUE_ID, true, 60);
    // The class state reads its settings through the state passed in, so that state must outlive
    // it, and the later change to spatialAssociation takes effect without building a new one.
    const State::ClassState classState(state, 0.3f, 10, 3, 1, "giou", DirectionWeight);
    // Tracker 0 at the detection's place (similarity 1), tracker 1 500 mm away (similarity 0.5).
    const MatrixXf detectionPoints = rows({{0, 0, 1000, 1}, {0, 0, 1000, 1}});
    const MatrixXf trackerPoints = rows({{0, 0, 1000, 1}, {500, 0, 1000, 1}});
    // Rows are detections and columns trackers. The first row's best two are 0.01 apart and count
    // as a near tie; the second row's are 0.03 apart and do not. The scores are changed in place.
    MatrixXf scores = rows({{0.50f, 0.49f}, {0.50f, 0.47f}});
    zel::impl::spatial_tie_break(classState, scores, detectionPoints, trackerPoints);
    // The weight 0.5 is capped at 0.25.
    EXPECT_FLOAT_EQ(scores(0, 0), 0.25f * 1.0f + 0.75f * 0.50f);
    // This gives 0.4925 against 0.625 for tracker 0, so the lead grows from 0.01 to 0.1325.
    EXPECT_FLOAT_EQ(scores(0, 1), 0.25f * 0.5f + 0.75f * 0.49f);
    EXPECT_FLOAT_EQ(scores(1, 0), 0.50f) << "a clear winner (0.03 ahead) is left alone";
    EXPECT_FLOAT_EQ(scores(1, 1), 0.47f);

    // With a single tracker there is no runner-up to be tied with, so the scores must come back
    // unchanged even though its point is valid.
    MatrixXf oneColumn = rows({{0.5f}, {0.4f}});
    zel::impl::spatial_tie_break(classState, oneColumn, detectionPoints, trackerPoints.topRows(1));
    EXPECT_EQ(oneColumn, rows({{0.5f}, {0.4f}}));

    state.spatialAssociation = false;
    MatrixXf off = rows({{0.50f, 0.49f}, {0.50f, 0.47f}});
    zel::impl::spatial_tie_break(classState, off, detectionPoints, trackerPoints);
    // Exact equality is fitting here because the matrix must not be touched at all, near tie in
    // the first row included.
    EXPECT_EQ(off, rows({{0.50f, 0.49f}, {0.50f, 0.47f}})) << "spatial association off";
}
