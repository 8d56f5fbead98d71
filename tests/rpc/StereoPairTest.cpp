// Stereo pairs from camera features and a calibration: candidates, the angle and offset limits,
// the first-guess order, the refinement over a common origin, and the baseline order.
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/StereoPairCalculator.hpp"

namespace {
using zel::CameraBoardSocket;
using Matrix = std::vector<std::vector<float>>;
// Feeds the stereo pair search with camera lists and a calibration made of tables, then checks
// which pairs come back, which socket is left, and the baseline. The usual start is two linked
// mono cameras, A and B, of which a test changes one table so that a single rule decides the
// outcome. Without origin entries the order rests on the direct translation; with them, the
// refinement may overrule it.
constexpr auto A = CameraBoardSocket::CAM_A;
constexpr auto B = CameraBoardSocket::CAM_B;
constexpr auto C = CameraBoardSocket::CAM_C;
constexpr auto D = CameraBoardSocket::CAM_D;

// Answers the calibration questions from tables; a socket without an origin entry fails that query
// the way a broken extrinsics chain does.
struct FakeCalibration {
    // In degrees, while the angles below are in radians.
    std::map<CameraBoardSocket, float> fov;  // the calibrated sockets
    // Directed entries, from first to second. twoMono holds just {B, A} although the list names A
    // first, so the search has to try both directions.
    std::set<std::pair<CameraBoardSocket, CameraBoardSocket>> links;
    // A missing entry reads as 0, meaning parallel cameras, so tests that are not about the angle
    // can leave this empty.
    std::map<std::pair<CameraBoardSocket, CameraBoardSocket>, float> zAngle;
    // Keyed by the ordered pair, with no reversed lookup: a query for {B, A} fails if just {A, B}
    // was entered.
    std::map<std::pair<CameraBoardSocket, CameraBoardSocket>, std::vector<float>> translation;
    std::map<CameraBoardSocket, std::pair<Matrix, CameraBoardSocket>> origin;
    // Records the sockets asked about. It is mutable because the query that fills it is const.
    mutable std::vector<CameraBoardSocket> asked;

    bool hasCameraCalibration(CameraBoardSocket s) const {
        asked.push_back(s);
        return fov.count(s) != 0;
    }
    bool checkExtrinsicsLink(CameraBoardSocket from, CameraBoardSocket to) const {
        return links.count({from, to}) != 0;
    }
    float getFov(CameraBoardSocket s, bool) const {
        // Throws std::out_of_range for a socket that is not calibrated, so the search has to ask
        // hasCameraCalibration first.
        return fov.at(s);
    }
    float getCameraZAxisAngle(CameraBoardSocket a, CameraBoardSocket b) const {
        const auto it = zAngle.find({a, b});
        return it == zAngle.end() ? 0.0f : it->second;
    }
    std::vector<float> getCameraTranslationVector(CameraBoardSocket a, CameraBoardSocket b, bool, zel::LengthUnit) const {
        return translation.at({a, b});
    }
    Matrix getExtrinsicsToOrigin(CameraBoardSocket s, bool, CameraBoardSocket& o) const {
        const auto it = origin.find(s);
        // Thrown before `o` is written. Tests without origin entries still expect their pairs, so
        // this failure must leave the first guess standing and not end the search.
        if(it == origin.end()) throw std::runtime_error("Camera ID does not exist in the calibration data.");
        o = it->second.second;
        return it->second.first;
    }
};

// The default sensor name makes two cameras match unless a test gives them different names.
zel::CameraFeatures camera(CameraBoardSocket socket, std::vector<zel::CameraSensorType> types, std::string sensor = "S") {
    zel::CameraFeatures f;
    f.socket = socket;
    f.supportedTypes = std::move(types);
    f.sensorName = std::move(sensor);
    return f;
}

// `translation` is stored for the direction from A to B. A has the smaller field of view, 72
// degrees, and so sets the angle limit.
FakeCalibration twoMono(std::vector<float> translation) {
    FakeCalibration c;
    c.fov = {{A, 72.0f}, {B, 80.0f}};
    c.links = {{B, A}};
    c.translation[{A, B}] = std::move(translation);
    return c;
}

// Row by row, with the translation in the last column.
Matrix identityWithTranslation(float x, float y, float z) {
    return {{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}};
}

// The order matters: the search asks for {A, B}, the one translation that twoMono provides.
const std::vector<zel::CameraFeatures> kMonoPair{camera(A, {zel::CameraSensorType::MONO}), camera(B, {zel::CameraSensorType::MONO})};
}  // namespace

TEST(StereoPairs, OrderAndBaselineFromTranslation) {
    struct Case {
        const char* why;
        std::vector<float> translation;
        bool paired;
        CameraBoardSocket left;
        float baseline;
        bool vertical;
    };
    // The component with the largest magnitude decides: x gives a horizontal pair, y a vertical
    // one, z none. Its sign gives the order, negative for A first. Its magnitude alone is the
    // baseline, so {-7.5, 0.1, 0.2} yields 7.5 and not the slightly larger vector length.
    const Case cases[] = {
        {"B to the right: A first", {-7.5f, 0.1f, 0.2f}, true, A, 7.5f, false},
        {"B to the left: B first", {7.5f, 0.0f, 0.0f}, true, B, 7.5f, false},
        {"vertical", {0.2f, -4.0f, 0.1f}, true, A, 4.0f, true},
        {"a tie is horizontal", {3.0f, 3.0f, 1.0f}, true, B, 3.0f, false},
        {"mostly along the optical axis", {1.0f, 1.0f, 2.0f}, false, A, 0.0f, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto pairs = zel::detail::StereoPairCalculator::find(twoMono(c.translation), kMonoPair);
        // An assertion that stops the test, since pairs[0] is read below.
        ASSERT_EQ(pairs.size(), c.paired ? 1u : 0u);
        if(!c.paired) continue;
        EXPECT_EQ(pairs[0].left, c.left);
        EXPECT_EQ(pairs[0].right, c.left == A ? B : A);
        EXPECT_FLOAT_EQ(pairs[0].baseline, c.baseline);
        EXPECT_EQ(pairs[0].isVertical, c.vertical);
    }
}

TEST(StereoPairs, AngleLimitIsHalfTheSmallerFieldOfView) {
    struct Case {
        float fovA;
        float angle;
        bool paired;
    };
    // Half of 72 degrees is 36, or 0.6283185 radians, and the limit itself still passes. The
    // fallback of 90 degrees gives 0.7854, between 0.78 and 0.79. It stands in for the smaller
    // field of view as a whole: B's 80 degrees would give 0.698 and refuse 0.78.
    const Case cases[] = {
        {72.0f, 10.0f * 3.1415927f / 180.0f, true},
        {72.0f, 0.6283185f, true},  // exactly the limit passes
        {72.0f, 40.0f * 3.1415927f / 180.0f, false},
        {0.0f, 0.78f, true},  // a zero field of view falls back to a quarter turn
        {0.0f, 0.79f, false},
    };
    for(const auto& c : cases) {
        auto calibration = twoMono({-7.5f, 0.0f, 0.0f});
        calibration.fov[A] = c.fovA;
        calibration.zAngle[{A, B}] = c.angle;
        EXPECT_EQ(zel::detail::StereoPairCalculator::find(calibration, kMonoPair).size(), c.paired ? 1u : 0u) << c.fovA << " " << c.angle;
    }
}

TEST(StereoPairs, RefinementOverCommonOrigin) {
    // Both cameras lead to one origin, B 7.5 cm along A's x axis: A comes first whatever the sign
    // of the direct translation.
    for(float sign : {1.0f, -1.0f}) {
        // The positive sign makes B the first guess, which the refinement has to turn round; the
        // negative one already gives A.
        auto calibration = twoMono({sign * 7.5f, 0.0f, 0.0f});
        calibration.origin[A] = {identityWithTranslation(0, 0, 0), C};
        calibration.origin[B] = {identityWithTranslation(7.5f, 0, 0), C};
        const auto pairs = zel::detail::StereoPairCalculator::find(calibration, kMonoPair);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].left, A) << sign;
    }
    // Different origins, or a matrix that is not 4x4: the first guess stands.
    auto differentOrigins = twoMono({7.5f, 0.0f, 0.0f});
    differentOrigins.origin[A] = {identityWithTranslation(0, 0, 0), C};
    differentOrigins.origin[B] = {identityWithTranslation(7.5f, 0, 0), D};
    // B is the first guess for +7.5. Had the refinement been applied to these origins, A would
    // come first.
    EXPECT_EQ(zel::detail::StereoPairCalculator::find(differentOrigins, kMonoPair)[0].left, B);
    auto notRigid = twoMono({7.5f, 0.0f, 0.0f});
    // A single row of three numbers, which must be rejected before its translation column is read.
    notRigid.origin[A] = {{{1, 0, 0}}, C};
    notRigid.origin[B] = {identityWithTranslation(7.5f, 0, 0), C};
    EXPECT_EQ(zel::detail::StereoPairCalculator::find(notRigid, kMonoPair)[0].left, B);
}

TEST(StereoPairs, CandidatesAndSensorNames) {
    // Time-of-flight and thermal cameras never pair, and the calibration is not asked about them.
    FakeCalibration calibration = twoMono({-7.5f, 0.0f, 0.0f});
    const std::vector<zel::CameraFeatures> noStereo{camera(A, {zel::CameraSensorType::TOF}), camera(B, {zel::CameraSensorType::THERMAL})};
    EXPECT_TRUE(zel::detail::StereoPairCalculator::find(calibration, noStereo).empty());
    // Proves that the sensor type is tested before the first calibration query.
    EXPECT_TRUE(calibration.asked.empty());

    // An empty name does not act as a wildcard: it differs from "S" like another name would.
    const std::vector<zel::CameraFeatures> differentSensors{camera(A, {zel::CameraSensorType::MONO}, ""), camera(B, {zel::CameraSensorType::MONO}, "S")};
    EXPECT_TRUE(zel::detail::StereoPairCalculator::find(calibration, differentSensors).empty());

    // Not linked either way, or not calibrated: no pair.
    auto unlinked = calibration;
    unlinked.links.clear();
    EXPECT_TRUE(zel::detail::StereoPairCalculator::find(unlinked, kMonoPair).empty());
    auto uncalibrated = calibration;
    // The link and the translation stay in place, so the missing calibration alone refuses the
    // pair.
    uncalibrated.fov.erase(B);
    EXPECT_TRUE(zel::detail::StereoPairCalculator::find(uncalibrated, kMonoPair).empty());

    // A socket listed twice takes two positions, both described by its first entry.
    auto twice = calibration;
    // The list A, B, A gives the position pairs {A, B}, {A, A} and {B, A}, and each needs its own
    // translation. The zero vector still makes a pair, with baseline 0.
    twice.translation[{A, A}] = {0.0f, 0.0f, 0.0f};
    twice.translation[{B, A}] = {7.5f, 0.0f, 0.0f};
    twice.links.insert({A, A});
    const std::vector<zel::CameraFeatures> repeated{camera(A, {zel::CameraSensorType::COLOR}), camera(B, {zel::CameraSensorType::MONO}),
                                                    camera(A, {zel::CameraSensorType::MONO}, "other")};
    // The third camera is named "other" but pairs with B all the same, because its socket is
    // described by the first entry, named "S".
    EXPECT_EQ(zel::detail::StereoPairCalculator::find(twice, repeated).size(), 3u);

    // Errors of the other queries end the search.
    auto failing = calibration;
    // A missing translation, unlike a missing origin, is passed on to the caller.
    failing.translation.clear();
    EXPECT_THROW(zel::detail::StereoPairCalculator::find(failing, kMonoPair), std::out_of_range);
}

TEST(StereoPairs, SortedByBaselineLargestFirst) {
    FakeCalibration calibration;
    calibration.fov = {{A, 80.0f}, {B, 80.0f}, {D, 80.0f}};
    calibration.links = {{A, B}, {A, D}, {B, D}};
    calibration.translation[{A, B}] = {-7.5f, 0, 0};
    // {A, B} is the first pair in list order, so this larger baseline has to be sorted ahead of
    // it.
    calibration.translation[{A, D}] = {-15.0f, 0, 0};
    calibration.translation[{B, D}] = {-7.5f, 0, 0};
    const std::vector<zel::CameraFeatures> three{camera(A, {zel::CameraSensorType::MONO}), camera(B, {zel::CameraSensorType::MONO}),
                                                 camera(D, {zel::CameraSensorType::MONO})};
    const auto pairs = zel::detail::StereoPairCalculator::find(calibration, three);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(std::make_pair(pairs[0].left, pairs[0].right), std::make_pair(A, D));
    EXPECT_FLOAT_EQ(pairs[0].baseline, 15.0f);
    // The two pairs of 7.5 tie, and their order is left unchecked.
    EXPECT_FLOAT_EQ(pairs[1].baseline, 7.5f);
    EXPECT_FLOAT_EQ(pairs[2].baseline, 7.5f);
}
