// The Kalman filter against cv::KalmanFilter (in double entry by entry, CV_32F in norm) with the same
// model matrices; freeze and re-update replayed on the OpenCV filter with the virtual measurements worked
// out by hand; the box tracker and its box helpers on hand-worked values.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include "pipeline/node/host/tracker/KalmanBoxTracker.hpp"
#include "pipeline/node/host/tracker/KalmanFilterNew.hpp"

using zel::Point3f;
using zel::impl::DetectionBox;
using KalmanFilterNew = zel::impl::OCSTracker::State::KalmanFilterNew;
using KalmanBoxTracker = zel::impl::OCSTracker::State::KalmanBoxTracker;
using FilterType = KalmanFilterNew::FilterType;

namespace {

cv::Mat toMat(const Eigen::MatrixXf& m, int type = CV_32F) {
    cv::Mat out(static_cast<int>(m.rows()), static_cast<int>(m.cols()), CV_32F);
    for(int i = 0; i < out.rows; ++i) {
        for(int j = 0; j < out.cols; ++j) out.at<float>(i, j) = m(i, j);
    }
    if(type != CV_32F) out.convertTo(out, type);
    return out;
}

// Each entry within 1e-4 of max(1, |entry|, scale). Covariances use scale 1; a state vector uses its largest
// entry, since a single-precision position of thousands of millimetres carries that much error into the
// velocity derived from it.
void expectClose(const Eigen::MatrixXf& ours, const cv::Mat& theirs, const std::string& what, double scale = 1.0) {
    ASSERT_EQ(ours.rows(), theirs.rows);
    ASSERT_EQ(ours.cols(), theirs.cols);
    cv::Mat expected;
    theirs.convertTo(expected, CV_64F);
    for(int i = 0; i < expected.rows; ++i) {
        for(int j = 0; j < expected.cols; ++j) {
            const double e = expected.at<double>(i, j);
            EXPECT_NEAR(ours(i, j), e, 1e-4 * std::max({1.0, std::abs(e), scale})) << what << " (" << i << ", " << j << ")";
        }
    }
}

double largest(const cv::Mat& m) {
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(m, &low, &high);
    return std::max(std::abs(low), std::abs(high));
}

// Against OpenCV in single precision only the whole matrix within 1e-3 of its norm: its shortened
// covariance update (P - K H P) loses about that much to cancellation, where ours keeps the Joseph form.
void expectCloseInNorm(const Eigen::MatrixXf& ours, const cv::Mat& theirs, const std::string& what) {
    cv::Mat expected;
    theirs.convertTo(expected, CV_64F);
    const double difference = cv::norm(toMat(ours, CV_64F) - expected);
    EXPECT_LE(difference, 1e-3 * cv::norm(expected)) << what;
}

// The OpenCV filter with our filter's model and current state.
cv::KalmanFilter mirror(const KalmanFilterNew& filter, int type = CV_64F) {
    cv::KalmanFilter kf(filter.state_size, filter.measurement_size, 0, type);
    kf.transitionMatrix = toMat(filter.F, type);
    kf.measurementMatrix = toMat(filter.H, type);
    kf.processNoiseCov = toMat(filter.Q, type);
    kf.measurementNoiseCov = toMat(filter.R, type);
    kf.errorCovPost = toMat(filter.P, type);
    kf.statePost = toMat(filter.x, type);
    return kf;
}

// One correction from the current posterior, so corrections can follow each other without a prediction.
void correct(cv::KalmanFilter& kf, const Eigen::VectorXf& z) {
    kf.statePre = kf.statePost.clone();
    kf.errorCovPre = kf.errorCovPost.clone();
    kf.correct(toMat(z, kf.statePost.type()));
}

Eigen::VectorXf vec(std::initializer_list<float> values) {
    Eigen::VectorXf v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for(const float value : values) v(i++) = value;
    return v;
}

// The box model of the tracker: constant velocity on cx, cy and the area.
KalmanFilterNew boxFilter() {
    const DetectionBox box = (DetectionBox() << 90.0f, 40.0f, 110.0f, 60.0f, 1.0f).finished();
    const KalmanBoxTracker tracker(box, 0, Point3f(), 1);
    return *tracker.box_filter;
}

DetectionBox detectionBox(float x1, float y1, float x2, float y2, float score = 0.9f) {
    return (DetectionBox() << x1, y1, x2, y2, score).finished();
}

}  // namespace

TEST(KalmanFilter, MatchesOpenCvOverRandomSequences) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for(int sequence = 0; sequence < 20; ++sequence) {
        // Alternate the box model and a spatial model with its own time step; every round measured, since
        // the OpenCV filter knows no re-update.
        KalmanFilterNew ours = sequence % 2 == 0 ? boxFilter() : KalmanFilterNew(6, 3, FilterType::Spatial);
        if(sequence % 2 == 1) {
            KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 0, Point3f(10, 20, 3000), 1);
            tracker.update_spatial_model_dt(0.02f + 0.01f * static_cast<float>(sequence));
            ours = *tracker.spatial_filter;
        }
        cv::KalmanFilter theirs = mirror(ours);
        cv::KalmanFilter theirsSingle = mirror(ours, CV_32F);
        Eigen::VectorXf truth = ours.H * ours.x;
        for(int step = 0; step < 40; ++step) {
            for(Eigen::Index k = 0; k < truth.size(); ++k) truth(k) += 1.0f + noise(rng);
            Eigen::VectorXf z = truth;
            for(Eigen::Index k = 0; k < z.size(); ++k) z(k) += noise(rng);
            if(ours.filter_type == FilterType::Box) z(3) = 1.0f + 0.01f * noise(rng);
            ours.predict();
            theirs.predict();
            theirsSingle.predict();
            // Now and then a round without a measurement, which the spatial filter only records.
            if(ours.filter_type == FilterType::Spatial && step % 7 == 3) {
                ours.update(Eigen::VectorXf());
                EXPECT_FALSE(ours.measured);
                continue;
            }
            ours.update(z);
            correct(theirs, z);
            correct(theirsSingle, z);
            SCOPED_TRACE("sequence " + std::to_string(sequence) + " step " + std::to_string(step));
            expectClose(ours.x, theirs.statePost, "x", largest(theirs.statePost));
            expectClose(ours.P, theirs.errorCovPost, "P");
            expectCloseInNorm(ours.x, theirsSingle.statePost, "x against single precision");
            expectCloseInNorm(ours.P, theirsSingle.errorCovPost, "P against single precision");
        }
        EXPECT_TRUE(ours.measurement_history.empty() || ours.filter_type == FilterType::Box);
    }
}

TEST(KalmanFilter, FirstUpdateIsOnePlainCorrectionAndAnEmptyOneTakesNoSnapshot) {
    KalmanFilterNew measuredFirst = boxFilter();
    cv::KalmanFilter theirs = mirror(measuredFirst);
    measuredFirst.update(vec({101, 52, 410, 1}));
    correct(theirs, vec({101, 52, 410, 1}));
    expectClose(measuredFirst.x, theirs.statePost, "x");
    EXPECT_TRUE(measuredFirst.measured);

    KalmanFilterNew emptyFirst = boxFilter();
    emptyFirst.update(Eigen::VectorXf());
    EXPECT_FALSE(emptyFirst.measured);
    EXPECT_FALSE(emptyFirst.has_saved);
    ASSERT_EQ(emptyFirst.measurement_history.size(), 1u);
    EXPECT_EQ(emptyFirst.measurement_history[0].size(), 0);

    KalmanFilterNew spatial(6, 3, FilterType::Spatial);
    spatial.update(Eigen::VectorXf());
    spatial.update(vec({1, 2, 3}));
    spatial.update(Eigen::VectorXf());
    EXPECT_FALSE(spatial.has_saved);
    EXPECT_TRUE(spatial.measurement_history.empty());

    // Predictions alone touch neither the flag nor the history.
    measuredFirst.predict();
    measuredFirst.predict();
    EXPECT_TRUE(measuredFirst.measured);
    EXPECT_EQ(measuredFirst.measurement_history.size(), 1u);
}

TEST(KalmanFilter, ReupdateReplaysTheGapAlongAStraightLine) {
    // m1, miss, m2: the snapshot is the state predicted for the missed round; at m2 the filter corrects
    // with (105, 65, 625, 1) (centre and sides halfway, not the area), predicts, corrects with
    // (110, 80, 900, 1), then applies m2 once more for real.
    const Eigen::VectorXf m1 = vec({100, 50, 400, 1});
    const Eigen::VectorXf m2 = vec({110, 80, 900, 1});
    KalmanFilterNew ours = boxFilter();
    cv::KalmanFilter theirs = mirror(ours);

    ours.predict();
    ours.update(m1);
    theirs.predict();
    correct(theirs, m1);

    ours.predict();
    ours.update(Eigen::VectorXf());
    theirs.predict();
    EXPECT_TRUE(ours.has_saved);
    EXPECT_FALSE(ours.measured);
    expectClose(ours.saved.x, theirs.statePost, "snapshot x");
    ASSERT_FALSE(ours.saved.measurement_history.empty());
    EXPECT_EQ(ours.saved.measurement_history.back().size(), 0);

    ours.predict();
    ours.update(m2);
    correct(theirs, vec({105, 65, 625, 1}));
    theirs.predict();
    correct(theirs, vec({110, 80, 900, 1}));
    correct(theirs, m2);
    expectClose(ours.x, theirs.statePost, "x after re-update");
    expectClose(ours.P, theirs.errorCovPost, "P after re-update");
    EXPECT_TRUE(ours.measured);
    // The history now ends with the measurement before the loss.
    ASSERT_FALSE(ours.measurement_history.empty());
    EXPECT_EQ(ours.measurement_history.back(), m1);
}

TEST(KalmanFilter, GapCountsFromTheLastMeasurementInTheHistory) {
    // m1, miss, m2, miss, m3: m2's round was a re-update and is not in the history, so at m3 the line runs
    // from m1 over a gap of 2: (105, 65, 625, 1), then (110, 80, 900, 1).
    const Eigen::VectorXf m1 = vec({100, 50, 400, 1});
    const Eigen::VectorXf m2 = vec({104, 58, 484, 1});
    const Eigen::VectorXf m3 = vec({110, 80, 900, 1});
    KalmanFilterNew ours = boxFilter();
    cv::KalmanFilter theirs = mirror(ours);

    ours.predict();
    ours.update(m1);
    theirs.predict();
    correct(theirs, m1);

    ours.predict();
    ours.update(Eigen::VectorXf());
    theirs.predict();

    ours.predict();
    ours.update(m2);
    // From m1 (sides 20) to m2 (sides 22) over 2 rounds: halfway is (102, 54, 21 * 21, 1).
    correct(theirs, vec({102, 54, 441, 1}));
    theirs.predict();
    correct(theirs, m2);
    correct(theirs, m2);
    expectClose(ours.x, theirs.statePost, "x after the first re-update");

    ours.predict();
    ours.update(Eigen::VectorXf());
    theirs.predict();

    ours.predict();
    ours.update(m3);
    correct(theirs, vec({105, 65, 625, 1}));
    theirs.predict();
    correct(theirs, vec({110, 80, 900, 1}));
    correct(theirs, m3);
    expectClose(ours.x, theirs.statePost, "x after the second re-update");
    expectClose(ours.P, theirs.errorCovPost, "P after the second re-update");
}

TEST(KalmanFilter, LongGapGivesOneCorrectionPerRound) {
    // measured, missed, missed, measured: three virtual corrections with two predictions between them.
    const Eigen::VectorXf m1 = vec({100, 50, 400, 1});
    const Eigen::VectorXf m2 = vec({130, 80, 1600, 1});
    KalmanFilterNew ours = boxFilter();
    cv::KalmanFilter theirs = mirror(ours);
    ours.predict();
    ours.update(m1);
    theirs.predict();
    correct(theirs, m1);
    for(int miss = 0; miss < 2; ++miss) {
        ours.predict();
        ours.update(Eigen::VectorXf());
    }
    // The replay starts from the state predicted for the first missed round.
    theirs.predict();
    ours.predict();
    ours.update(m2);
    // From sides 20 to 40 over 3 rounds.
    correct(theirs, vec({110, 60, 26.666666f * 26.666666f, 1}));
    theirs.predict();
    correct(theirs, vec({120, 70, 33.333332f * 33.333332f, 1}));
    theirs.predict();
    correct(theirs, vec({130, 80, 1600, 1}));
    correct(theirs, m2);
    expectClose(ours.x, theirs.statePost, "x");
    ASSERT_FALSE(ours.measurement_history.empty());
    EXPECT_EQ(ours.measurement_history.back(), m1);
}

TEST(KalmanFilter, HistoryStaysShortOverALongLife) {
    KalmanFilterNew filter = boxFilter();
    for(int round = 0; round < 1000; ++round) {
        filter.predict();
        if(round % 5 == 4) {
            filter.update(Eigen::VectorXf());
        } else {
            filter.update(vec({100.0f + static_cast<float>(round), 50, 400, 1}));
        }
    }
    EXPECT_LE(filter.measurement_history.size(), 3u);
    EXPECT_LE(filter.saved.measurement_history.size(), 3u);
}

TEST(BoxHelpers, HandWorkedValues) {
    const Eigen::Vector4f z = zel::impl::convert_bbox_to_z(detectionBox(10, 20, 50, 100));
    EXPECT_FLOAT_EQ(z(0), 30.0f);
    EXPECT_FLOAT_EQ(z(1), 60.0f);
    EXPECT_FLOAT_EQ(z(2), 3200.0f);
    EXPECT_NEAR(z(3), 0.5f, 1e-7f);
    Eigen::VectorXf state(7);
    state << 30, 60, 3200, 0.5f, 0, 0, 0;
    const Eigen::Vector4f box = zel::impl::convert_x_to_bbox(state);
    EXPECT_FLOAT_EQ(box(0), 10.0f);
    EXPECT_FLOAT_EQ(box(1), 20.0f);
    EXPECT_FLOAT_EQ(box(2), 50.0f);
    EXPECT_FLOAT_EQ(box(3), 100.0f);

    // Vertical part first.
    const Eigen::Vector2f direction = zel::impl::speed_direction(detectionBox(-1, -1, 1, 1), detectionBox(2, 3, 4, 5));
    EXPECT_NEAR(direction(0), 0.8f, 1e-6f);
    EXPECT_NEAR(direction(1), 0.6f, 1e-6f);
}

TEST(BoxHelpers, PreviousObservationLooksBackFromTheFarthestAge) {
    using zel::impl::k_previous_obs;
    EXPECT_EQ(k_previous_obs({}, 6, 3), DetectionBox::Constant(-1.0f));
    const std::map<std::int32_t, DetectionBox> observations = {{2, detectionBox(2, 2, 3, 3)}, {5, detectionBox(5, 5, 6, 6)}};
    struct Case {
        const char* reason;
        std::int32_t curAge;
        std::int32_t k;
        float expectedX1;
    };
    const std::vector<Case> cases = {
        {"ages 3 and 4 are absent, 5 is in the window", 6, 3, 5},
        {"the oldest within the window wins", 6, 4, 2},
        {"k 0 gives the newest", 6, 0, 5},
        {"nothing within the window gives the newest", 20, 3, 5},
    };
    for(const auto& c : cases) EXPECT_EQ(k_previous_obs(observations, c.curAge, c.k)(0), c.expectedX1) << c.reason;
}

TEST(BoxTracker, DirectionComesFromTheBoxOfTheRoundBefore) {
    KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 1, Point3f(), 1);
    tracker.predict();
    tracker.update(detectionBox(0, 0, 10, 10), 1, std::nullopt);
    EXPECT_EQ(tracker.direction, Eigen::Vector2f::Zero()) << "the first update has nothing to measure from";
    tracker.predict();
    tracker.update(detectionBox(3, 4, 13, 14), 1, std::nullopt);
    EXPECT_NEAR(tracker.direction(0), 0.8f, 1e-6f);
    EXPECT_NEAR(tracker.direction(1), 0.6f, 1e-6f);
    // A missed round: the direction is then taken from the last box.
    tracker.predict();
    tracker.update(std::nullopt, 1, std::nullopt);
    EXPECT_EQ(tracker.rounds_since_update, 1);
    tracker.predict();
    EXPECT_EQ(tracker.consecutive_hits, 0);
    tracker.update(detectionBox(3, 14, 13, 24), 2, std::nullopt);
    EXPECT_NEAR(tracker.direction(0), 1.0f, 1e-6f);
    EXPECT_NEAR(tracker.direction(1), 0.0f, 1e-6f);
    EXPECT_EQ(tracker.label, 2);
    EXPECT_EQ(tracker.consecutive_hits, 1);
    EXPECT_EQ(tracker.age, 4);
}

TEST(BoxTracker, ObservationsAreCappedAtThreeHundredAndOne) {
    KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 0, Point3f(), 1);
    for(int round = 0; round < 400; ++round) {
        tracker.predict();
        tracker.update(detectionBox(0, 0, 10, 10), 0, std::nullopt);
    }
    EXPECT_EQ(tracker.observed_boxes.size(), 301u);
    EXPECT_EQ(tracker.observed_boxes.rbegin()->first, 400);
}

TEST(BoxTracker, SpatialFilterStartsOnTheFirstUsablePoint) {
    KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 0, Point3f(1, 2, 0.99f), 1);
    EXPECT_FALSE(tracker.spatial_active) << "0.99 mm is not usable";
    EXPECT_FALSE(tracker.measured_position_valid);
    tracker.predict();
    tracker.update(detectionBox(0, 0, 10, 10), 0, Point3f(100, 200, 4000));
    ASSERT_TRUE(tracker.spatial_active);
    // Started without a correction, noise for 4 m: sigma xy 90, z 160.
    EXPECT_FLOAT_EQ(tracker.spatial_filter->x(2), 4000.0f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->P(0, 0), 0.25f * 8100.0f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->P(2, 2), 0.25f * 25600.0f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->P(5, 5), 100.0f * 25600.0f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->R(1, 1), 8100.0f);
    EXPECT_TRUE(tracker.spatial_position_valid);

    const KalmanBoxTracker onePoint(detectionBox(0, 0, 10, 10), 0, Point3f(0, 0, 1.0f), 1);
    EXPECT_TRUE(onePoint.spatial_active) << "1.0 mm is usable";
}

TEST(BoxTracker, SpatialTimeStepModel) {
    KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 0, Point3f(), 1);
    const Eigen::MatrixXf atDefault = tracker.spatial_filter->Q;
    EXPECT_NEAR(atDefault(0, 0), 1.9290f, 1e-3f);
    EXPECT_NEAR(atDefault(0, 3), 115.741f, 1e-2f);
    EXPECT_NEAR(atDefault(3, 3), 6944.445f, 1e-1f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->F(1, 4), 1.0f / 30.0f);
    for(const float dt : {0.0f, -1.0f}) {
        tracker.update_spatial_model_dt(dt);
        EXPECT_EQ(tracker.spatial_filter->Q, atDefault) << dt;
    }
    // The floors: a tiny step keeps 0.001 on the position and 0.01 on the velocity.
    tracker.update_spatial_model_dt(1e-6f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->Q(0, 0), 0.001f);
    EXPECT_FLOAT_EQ(tracker.spatial_filter->Q(4, 4), 0.01f);
}

TEST(BoxTracker, AreaVelocityThatWouldEmptyTheBoxIsDropped) {
    KalmanBoxTracker tracker(detectionBox(0, 0, 10, 10), 0, Point3f(), 1);
    tracker.box_filter->x(6) = -150.0f;
    tracker.predict();
    EXPECT_EQ(tracker.box_filter->x(6), 0.0f);
    EXPECT_FLOAT_EQ(tracker.box_filter->x(2), 100.0f);
}
