// The stand-in engine's multi-device estimate on synthetic board views: corners of OpenCV's own
// ChArUco board projected with cv::projectPoints (pinhole with distortion) and
// cv::fisheye::projectPoints through known poses are the oracle; a board image drawn by aruco and
// warped into a camera checks the detection path; the request checks as a table of result codes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tuvo/BoardPoses.hpp"
#include "tuvo/CalibrationBoard.hpp"
#include "tuvo/StereoEngine.hpp"

namespace {

struct Pose {
    cv::Matx33d r = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 0};
    Pose operator*(const Pose& o) const {
        return {r * o.r, r * o.t + t};
    }
    Pose inverse() const {
        return {r.t(), -(r.t() * t)};
    }
};

Pose pose(cv::Vec3d rvec, cv::Vec3d t) {
    Pose p;
    cv::Rodrigues(rvec, p.r);
    p.t = t;
    return p;
}

double angleDeg(const cv::Matx33d& a, const cv::Matx33d& b) {
    cv::Vec3d v;
    cv::Rodrigues(a * b.t(), v);
    return cv::norm(v) * 180.0 / CV_PI;
}

const cv::Ptr<cv::aruco::CharucoBoard>& board() {
    static const auto b = cv::aruco::CharucoBoard::create(tuvo::board::SquaresX, tuvo::board::SquaresY, tuvo::board::SquareLength, tuvo::board::MarkerLength,
                                                          cv::aruco::getPredefinedDictionary(tuvo::board::Dictionary));
    return b;
}

// A camera: lens, its pose from its device's origin camera, and its device.
struct Camera {
    std::uint64_t id;
    std::shared_ptr<tuvo::Device> device;
    Pose originToCamera;
    bool fisheye = false;
    cv::Matx33d k{700, 0, 640, 0, 700, 400, 0, 0, 1};
    cv::Mat distortion{};

    tuvo::CameraModelView view() const {
        tuvo::CameraModelView v;
        v.rotation = originToCamera.r;
        v.translation = originToCamera.t;
        v.intrinsics = k;
        v.distortion = distortion.clone();
        v.fisheye = fisheye;
        return v;
    }
};

Camera pinhole(std::uint64_t id, std::shared_ptr<tuvo::Device> device, Pose originToCamera) {
    Camera c{id, std::move(device), originToCamera};
    c.distortion = cv::Mat::zeros(1, 14, CV_64F);
    c.distortion.at<double>(0) = -0.12;  // k1
    c.distortion.at<double>(1) = 0.03;   // k2
    c.distortion.at<double>(2) = 0.001;  // p1
    return c;
}

Camera fisheyeLens(std::uint64_t id, std::shared_ptr<tuvo::Device> device, Pose originToCamera) {
    Camera c{id, std::move(device), originToCamera, true};
    c.k = cv::Matx33d(420, 0, 640, 0, 420, 400, 0, 0, 1);
    c.distortion = (cv::Mat_<double>(1, 4) << 0.05, -0.01, 0.002, 0.0);
    return c;
}

// The corners camera `c` sees of a board at `boardToWorld`, the camera's device at `deviceToWorld`.
tuvo::BoardView viewOf(const Camera& c, const Pose& boardToWorld, const Pose& deviceToWorld, std::mt19937& random) {
    const Pose boardToCamera = c.originToCamera * deviceToWorld.inverse() * boardToWorld;
    cv::Vec3d rvec;
    cv::Rodrigues(boardToCamera.r, rvec);
    std::vector<cv::Point3d> object;
    for(const auto& p : board()->chessboardCorners) object.emplace_back(p.x, p.y, p.z);
    std::vector<cv::Point2d> pixels;
    if(c.fisheye) {
        cv::fisheye::projectPoints(object, pixels, rvec, boardToCamera.t, c.k, c.distortion);
    } else {
        cv::projectPoints(object, rvec, boardToCamera.t, c.k, c.distortion, pixels);
    }
    std::normal_distribution<double> noise(0.0, 0.05);
    tuvo::BoardView view;
    for(std::size_t i = 0; i < pixels.size(); ++i) {
        view.ids.push_back(static_cast<int>(i));
        view.corners.emplace_back(static_cast<float>(pixels[i].x + noise(random)), static_cast<float>(pixels[i].y + noise(random)));
    }
    return view;
}

struct World {
    std::shared_ptr<tuvo::Device> a = std::make_shared<tuvo::Device>(1), b = std::make_shared<tuvo::Device>(2), c = std::make_shared<tuvo::Device>(3);
    Pose aToWorld = pose({0, 0, 0}, {0, 0, 0});
    Pose bToWorld = pose({0.02, -0.2, 0.01}, {0.4, 0.02, 0.05});
    Pose cToWorld = pose({-0.03, -0.45, 0.02}, {0.85, -0.03, 0.2});
    std::vector<Camera> cameras{pinhole(11, a, Pose{}), pinhole(12, b, pose({0, 0.02, 0}, {-0.05, 0, 0})), fisheyeLens(13, c, pose({0.01, 0, 0}, {0.03, 0, 0}))};
    std::map<std::uint64_t, tuvo::BoardSensor> sensors() const {
        std::map<std::uint64_t, tuvo::BoardSensor> out;
        for(const auto& cam : cameras) out.emplace(cam.id, tuvo::BoardSensor{cam.view(), cam.device});
        return out;
    }
    tuvo::MultiDeviceCalibrationRequest request() const {
        tuvo::MultiDeviceCalibrationRequest r;
        for(const auto& cam : cameras) r.sensors.push_back(std::make_shared<const tuvo::CameraSensorHandle>(cam.id, cam.device));
        r.referenceDevice = a;
        return r;
    }
    const Pose& toWorld(const std::shared_ptr<tuvo::Device>& d) const {
        return d == a ? aToWorld : d == b ? bToWorld : cToWorld;
    }
};

Pose poseFrom(const tuvo::DevicePose& p) {
    return pose({p.rvec[0], p.rvec[1], p.rvec[2]}, {p.tvec[0], p.tvec[1], p.tvec[2]});
}

// Device C never sees the board together with the reference: it is reached through device B, whose
// samples with each of them chain the poses. Lens models: distorted pinhole and fisheye.
TEST(StandInBoardEstimate, ChainsDevicesThatNeverSawTheBoardWithTheReference) {
    World world;
    std::mt19937 random(3);
    std::vector<tuvo::BoardSample> samples;
    const Pose boardAB = pose({0.05, -0.1, 0.0}, {0.0, -0.15, 1.2});
    const Pose boardBC = pose({0.02, -0.5, 0.03}, {0.9, -0.15, 1.1});
    for(int i = 0; i < 10; ++i) {
        samples.push_back({{11, viewOf(world.cameras[0], boardAB, world.aToWorld, random)}, {12, viewOf(world.cameras[1], boardAB, world.bToWorld, random)}});
        samples.push_back({{12, viewOf(world.cameras[1], boardBC, world.bToWorld, random)}, {13, viewOf(world.cameras[2], boardBC, world.cToWorld, random)}});
    }
    samples.push_back({});  // a load without any board costs nothing
    const auto [code, result] = tuvo::estimateDevicePoses(world.request(), world.sensors(), samples);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(result.referenceDevice, world.a);
    ASSERT_EQ(result.devicePoses.size(), 2u);
    for(const auto& p : result.devicePoses) {
        // Reference origin camera into the device's origin camera.
        const Pose truth = world.toWorld(p.device).inverse() * world.aToWorld;
        const Pose found = poseFrom(p);
        // A planar board's tilt is the weakest part of each view's pose; at 1.2 m it moves the
        // translation by a millimetre or two, which ten samples average down.
        EXPECT_LT(angleDeg(found.r, truth.r), 0.1) << "device " << p.device->id();
        EXPECT_LT(cv::norm(found.t - truth.t), 0.002) << "device " << p.device->id();
    }
    EXPECT_GT(result.metric1, 0.0);
    EXPECT_LT(result.metric1, 0.2) << "reprojection error in pixels of corners with 0.05 px noise";
    EXPECT_GT(result.metric2, 0.0) << "noisy samples disagree a little";
    EXPECT_LT(result.metric2, 0.005);
}

// A request naming only some of the world's cameras, with the device of the first as reference.
tuvo::MultiDeviceCalibrationRequest requestFor(const World& world, const std::vector<std::size_t>& cameras) {
    tuvo::MultiDeviceCalibrationRequest r;
    for(const auto i : cameras) r.sensors.push_back(std::make_shared<const tuvo::CameraSensorHandle>(world.cameras[i].id, world.cameras[i].device));
    r.referenceDevice = world.cameras[cameras.front()].device;
    return r;
}

const tuvo::DevicePose* poseOfDevice(const tuvo::MultiDeviceCalibrationResult& result, const std::shared_ptr<tuvo::Device>& device) {
    for(const auto& p : result.devicePoses) {
        if(p.device == device) return &p;
    }
    return nullptr;
}

tuvo::DevicePose devicePose(const std::shared_ptr<tuvo::Device>& device, const Pose& p) {
    cv::Vec3d rvec;
    cv::Rodrigues(p.r, rvec);
    return {device, {rvec[0], rvec[1], rvec[2]}, {p.t[0], p.t[1], p.t[2]}};
}

// Ten samples of one board pose seen by the given cameras of the world.
void addSamples(const World& world, const Pose& board, const std::vector<std::size_t>& cameras, std::mt19937& random, std::vector<tuvo::BoardSample>& out) {
    for(int i = 0; i < 10; ++i) {
        tuvo::BoardSample sample;
        for(const auto c : cameras) sample.emplace(world.cameras[c].id, viewOf(world.cameras[c], board, world.toWorld(world.cameras[c].device), random));
        out.push_back(std::move(sample));
    }
}

const Pose BoardAB = pose({0.05, -0.1, 0.0}, {0.0, -0.15, 1.2});
const Pose BoardBC = pose({0.02, -0.5, 0.03}, {0.9, -0.15, 1.1});
const Pose BoardAC = pose({0.03, -0.3, 0.0}, {0.45, -0.1, 1.4});

// All devices in one adjustment: the poses it returns are one consistent set, and they agree with
// the three pairwise estimates made on each pair's samples alone, whose chain A -> B -> C meets the
// direct A -> C within the tolerance of the views.
TEST(StandInBoardEstimate, JointAdjustmentAgreesWithEveryPairAndClosesTheLoop) {
    World world;
    std::mt19937 random(11);
    std::vector<tuvo::BoardSample> ab, bc, ac;
    addSamples(world, BoardAB, {0, 1}, random, ab);
    addSamples(world, BoardBC, {1, 2}, random, bc);
    addSamples(world, BoardAC, {0, 2}, random, ac);
    std::vector<tuvo::BoardSample> all = ab;
    all.insert(all.end(), bc.begin(), bc.end());
    all.insert(all.end(), ac.begin(), ac.end());

    const auto joint = tuvo::estimateDevicePoses(world.request(), world.sensors(), all);
    ASSERT_EQ(joint.first, 0u);
    ASSERT_EQ(joint.second.devicePoses.size(), 2u);
    const Pose jointB = poseFrom(*poseOfDevice(joint.second, world.b));
    const Pose jointC = poseFrom(*poseOfDevice(joint.second, world.c));

    auto pairwise = [&](const std::vector<std::size_t>& cameras, const std::vector<tuvo::BoardSample>& samples) {
        const auto [code, result] = tuvo::estimateDevicePoses(requestFor(world, cameras), world.sensors(), samples);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(result.devicePoses.size(), 1u);
        return result.devicePoses.empty() ? Pose{} : poseFrom(result.devicePoses.front());
    };
    const Pose aToB = pairwise({0, 1}, ab), bToC = pairwise({1, 2}, bc), aToC = pairwise({0, 2}, ac);

    struct Check {
        const char* reason;
        Pose found, expected;
        double degrees, metres;
    };
    const Pose truthB = world.bToWorld.inverse() * world.aToWorld, truthC = world.cToWorld.inverse() * world.aToWorld;
    const std::vector<Check> checks = {
        {"joint B against the truth", jointB, truthB, 0.1, 0.002},
        {"joint C against the truth", jointC, truthC, 0.1, 0.002},
        {"joint B against the pair A-B alone", jointB, aToB, 0.1, 0.002},
        {"joint C against the pair A-C alone", jointC, aToC, 0.1, 0.002},
        {"joint B -> C against the pair B-C alone", jointC * jointB.inverse(), bToC, 0.1, 0.002},
        {"the chain A -> B -> C against the direct A -> C", bToC * aToB, aToC, 0.15, 0.003},
    };
    for(const auto& c : checks) {
        EXPECT_LT(angleDeg(c.found.r, c.expected.r), c.degrees) << c.reason;
        EXPECT_LT(cv::norm(c.found.t - c.expected.t), c.metres) << c.reason;
    }
    EXPECT_LT(joint.second.metric1, 0.2) << "one set of poses explains every view";
}

// Initial poses hold a device the board never shares with another at that pose and anchor a group
// the board never joins to the reference, unless they are framed on a device of their own group
// (which then carries the identity); inside the reference's group the board decides, however far
// the guess is off.
TEST(StandInBoardEstimate, InitialPosesSeedAndAnchorTheSolve) {
    World world;
    std::mt19937 random(13);
    std::vector<tuvo::BoardSample> ab, bc;
    addSamples(world, BoardAB, {0, 1}, random, ab);
    addSamples(world, BoardBC, {1, 2}, random, bc);
    std::vector<tuvo::BoardSample> abc = ab;
    abc.insert(abc.end(), bc.begin(), bc.end());
    const Pose truthB = world.bToWorld.inverse() * world.aToWorld, truthC = world.cToWorld.inverse() * world.aToWorld;
    const Pose somewhere = pose({0.1, 0.2, -0.3}, {1.5, 0.25, -0.4});
    const Pose poorB = pose({0.0, 0.05, 0.02}, {0.05, 0.0, -0.03}) * truthB;  // about 3 degrees and 6 cm off

    struct Expect {
        std::shared_ptr<tuvo::Device> device;
        Pose pose;
        bool exact;  // held at the given pose, or within the views' tolerance of it
    };
    struct Case {
        const char* reason;
        const std::vector<tuvo::BoardSample>* samples;
        std::vector<tuvo::DevicePose> guesses;
        std::vector<Expect> expected;
        std::size_t poses;
    };
    const std::vector<Case> cases = {
        {"no guess: C, never seen with another device, is left out", &ab, {}, {{world.b, truthB, false}}, 1},
        {"a guess places a device the board never shares", &ab, {devicePose(world.c, somewhere)}, {{world.b, truthB, false}, {world.c, somewhere, true}}, 2},
        {"a guess anchors a group the board never joins to the reference",
         &bc,
         {devicePose(world.b, truthB)},
         {{world.b, truthB, true}, {world.c, truthC, false}},
         2},
        {"guesses framed on their group's first device (the identity) hold nothing: left out",
         &bc,
         {devicePose(world.b, Pose{}), devicePose(world.c, truthC * truthB.inverse())},
         {},
         0},
        {"a poor guess inside the reference's group only seeds it",
         &abc,
         {devicePose(world.b, poorB)},
         {{world.b, truthB, false}, {world.c, truthC, false}},
         2},
    };
    for(const auto& c : cases) {
        auto request = world.request();
        request.initialPoses = c.guesses;
        const auto [code, result] = tuvo::estimateDevicePoses(request, world.sensors(), *c.samples);
        ASSERT_EQ(code, 0u) << c.reason;
        EXPECT_EQ(result.devicePoses.size(), c.poses) << c.reason;
        for(const auto& e : c.expected) {
            const auto* found = poseOfDevice(result, e.device);
            ASSERT_TRUE(found) << c.reason << ": device " << e.device->id();
            const Pose p = poseFrom(*found);
            EXPECT_LT(angleDeg(p.r, e.pose.r), e.exact ? 1e-9 : 0.1) << c.reason << ": device " << e.device->id();
            EXPECT_LT(cv::norm(p.t - e.pose.t), e.exact ? 1e-12 : 0.002) << c.reason << ": device " << e.device->id();
        }
    }
}

// A known distance between cameras of two devices is honoured to micrometres, even against the
// board's own scale; the true distance leaves the estimate where the board puts it.
TEST(StandInBoardEstimate, KnownDistancesAreHonoured) {
    World world;
    std::mt19937 random(17);
    std::vector<tuvo::BoardSample> ab;
    addSamples(world, BoardAB, {0, 1}, random, ab);
    // Camera centres in the world: the oracle's distance between cameras 11 and 12.
    auto centre = [&](const Camera& cam) {
        const Pose cameraToWorld = world.toWorld(cam.device) * cam.originToCamera.inverse();
        return cameraToWorld.t;
    };
    const double truth = cv::norm(centre(world.cameras[0]) - centre(world.cameras[1]));
    const Pose truthB = world.bToWorld.inverse() * world.aToWorld;
    auto estimatedDistance = [&](const tuvo::MultiDeviceCalibrationResult& result) {
        const Pose b = poseFrom(*poseOfDevice(result, world.b));
        // Camera 11 sits at device A's origin; camera 12's centre moved into the reference frame.
        const cv::Vec3d c12 = b.inverse().r * (-(world.cameras[1].originToCamera.r.t() * world.cameras[1].originToCamera.t)) + b.inverse().t;
        const cv::Vec3d c11 = -(world.cameras[0].originToCamera.r.t() * world.cameras[0].originToCamera.t);
        return cv::norm(c12 - c11);
    };
    struct Case {
        const char* reason;
        double distance;  // 0: none given
        double tolerance;
        bool nearTruth;
    };
    const std::vector<Case> cases = {
        {"no distance: the board's scale", 0.0, 0.002, true},
        {"the true distance", truth, 2e-5, true},
        {"a distance 1 cm longer than the board says", truth + 0.01, 2e-5, false},
        {"a distance 5 mm shorter", truth - 0.005, 2e-5, false},
    };
    for(const auto& c : cases) {
        auto request = world.request();
        if(c.distance > 0.0) request.distanceConstraints.push_back({request.sensors[0], request.sensors[1], c.distance});
        const auto [code, result] = tuvo::estimateDevicePoses(request, world.sensors(), ab);
        ASSERT_EQ(code, 0u) << c.reason;
        ASSERT_TRUE(poseOfDevice(result, world.b)) << c.reason;
        EXPECT_NEAR(estimatedDistance(result), c.distance > 0.0 ? c.distance : truth, c.tolerance) << c.reason;
        if(c.nearTruth) {
            const Pose b = poseFrom(*poseOfDevice(result, world.b));
            EXPECT_LT(angleDeg(b.r, truthB.r), 0.1) << c.reason;
            EXPECT_LT(cv::norm(b.t - truthB.t), 0.002) << c.reason;
        }
    }
}

// Device B carries a stereo pair whose second camera has turned 0.6 degrees since it was
// calibrated. Used as calibrated, that camera's views pull B's pose off; named as a stereo pair,
// its rotation is estimated with the poses and B's pose comes from the board alone.
TEST(StandInBoardEstimate, StereoPairKeepsADriftedCameraFromSkewingItsDevice) {
    World world;
    Camera second = pinhole(14, world.b, pose({0, 0.02, 0}, {-0.125, 0, 0}));
    world.cameras.push_back(second);
    std::mt19937 random(19);
    std::vector<tuvo::BoardSample> samples;
    addSamples(world, BoardAB, {0, 1, 3}, random, samples);
    // What the engine is told: camera 14 as calibrated, 0.6 degrees about the vertical from the truth.
    auto sensors = world.sensors();
    const Pose drifted = pose({0, 0.0104720, 0}, {0, 0, 0}) * second.originToCamera;
    sensors.at(14).camera.rotation = drifted.r;
    sensors.at(14).camera.translation = drifted.r * (second.originToCamera.r.t() * second.originToCamera.t);
    const Pose truthB = world.bToWorld.inverse() * world.aToWorld;

    auto errorOfB = [&](bool pairNamed) {
        auto request = requestFor(world, {0, 1, 3});
        if(pairNamed) request.sensorPairs.emplace_back(request.sensors[1], request.sensors[2]);
        const auto [code, result] = tuvo::estimateDevicePoses(request, sensors, samples);
        EXPECT_EQ(code, 0u);
        const auto* found = poseOfDevice(result, world.b);
        EXPECT_TRUE(found);
        const Pose b = found ? poseFrom(*found) : Pose{};
        return std::make_pair(angleDeg(b.r, truthB.r), result.metric1);
    };
    const auto [asCalibrated, residualAsCalibrated] = errorOfB(false);
    const auto [withPair, residualWithPair] = errorOfB(true);
    EXPECT_GT(asCalibrated, 0.15) << "the drifted camera pulls its device off";
    EXPECT_LT(withPair, 0.1) << "the pair's rotation is estimated, the device's pose is the board's";
    EXPECT_LT(residualWithPair, residualAsCalibrated / 2) << "the views agree once the pair may turn";
}

TEST(StandInBoardEstimate, RequestChecksAndNoBoard) {
    World world;
    std::mt19937 random(5);
    const Pose boardAB = pose({0.05, -0.1, 0.0}, {0.0, -0.15, 1.2});
    const std::vector<tuvo::BoardSample> withBoard{{{11, viewOf(world.cameras[0], boardAB, world.aToWorld, random)}, {12, viewOf(world.cameras[1], boardAB, world.bToWorld, random)}}};
    const std::vector<tuvo::BoardSample> boardAlone{{{11, viewOf(world.cameras[0], boardAB, world.aToWorld, random)}}};
    auto stranger = std::make_shared<const tuvo::CameraSensorHandle>(99, world.a);
    struct Case {
        const char* reason;
        std::function<void(tuvo::MultiDeviceCalibrationRequest&)> change;
        const std::vector<tuvo::BoardSample>* samples;
        tuvo::ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"good request", [](auto&) {}, &withBoard, 0},
        {"no samples", [](auto&) {}, nullptr, 0xEA000},
        {"the board seen by one device only", [](auto&) {}, &boardAlone, 0xEA000},
        {"no sensors", [](auto& r) { r.sensors.clear(); }, &withBoard, 0xED000},
        {"an unregistered sensor", [&](auto& r) { r.sensors.push_back(stranger); }, &withBoard, 0xED002},
        {"a reference device without sensors", [](auto& r) { r.referenceDevice = std::make_shared<tuvo::Device>(77); }, &withBoard, 0xED001},
        {"a distance of zero", [](auto& r) { r.distanceConstraints.push_back({r.sensors[0], r.sensors[1], 0.0}); }, &withBoard, 0xED004},
        {"a non-finite initial pose", [&](auto& r) { r.initialPoses.push_back({world.b, {0, 0, 0}, {NAN, 0, 0}}); }, &withBoard, 0xED003},
        {"a stereo pair with an unknown sensor", [&](auto& r) { r.sensorPairs.emplace_back(r.sensors[0], stranger); }, &withBoard, 0xED002},
    };
    for(const auto& c : cases) {
        auto request = world.request();
        c.change(request);
        const auto result = tuvo::estimateDevicePoses(request, world.sensors(), c.samples ? *c.samples : std::vector<tuvo::BoardSample>{});
        EXPECT_EQ(result.first, c.code) << c.reason;
        if(c.code != 0) {
            EXPECT_TRUE(result.second.devicePoses.empty()) << c.reason;
        }
    }
    EXPECT_EQ(tuvo::getStringFromErrCode(0xEA000), "Charuco board was not found.");
}

// Rotations a degree either side of the identity about one axis average to the identity, and a
// single rotation is its own mean.
TEST(StandInBoardEstimate, ChordalMean) {
    const Pose plus = pose({0, 0.0174533, 0}, {});
    const Pose minus = pose({0, -0.0174533, 0}, {});
    EXPECT_LT(angleDeg(tuvo::chordalMean({plus.r, minus.r}), cv::Matx33d::eye()), 1e-9);
    const Pose odd = pose({0.3, -0.2, 0.9}, {});
    EXPECT_LT(angleDeg(tuvo::chordalMean({odd.r}), odd.r), 1e-9);
}

// The detector finds the board aruco draws, warped into a camera at a slant, and the engine keeps
// a board sample only for loads that span several devices; a load without a board is accepted.
TEST(StandInBoardEstimate, DetectsADrawnBoardAndAcceptsLoadsWithoutOne) {
    cv::Mat drawn;
    board()->draw(cv::Size(tuvo::board::SquaresX * 100 + 100, tuvo::board::SquaresY * 100 + 100), drawn, 50, 1);
    const std::vector<cv::Point2f> from{{0, 0}, {static_cast<float>(drawn.cols), 0}, {static_cast<float>(drawn.cols), static_cast<float>(drawn.rows)}, {0, static_cast<float>(drawn.rows)}};
    const std::vector<cv::Point2f> to{{300, 150}, {980, 190}, {950, 660}, {330, 620}};
    cv::Mat image(800, 1280, CV_8UC1, cv::Scalar(128));
    cv::warpPerspective(drawn, image, cv::getPerspectiveTransform(from, to), image.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    World world;
    tuvo::CameraModelView lens;
    lens.intrinsics = world.cameras[0].k;
    lens.distortion = cv::Mat::zeros(1, 14, CV_64F);
    const auto found = tuvo::detectBoard(image, lens);
    EXPECT_GE(found.ids.size(), 50u) << "most of the 70 inner corners";
    const auto none = tuvo::detectBoard(cv::Mat(800, 1280, CV_8UC1, cv::Scalar(128)), lens);
    EXPECT_TRUE(none.ids.empty());

    tuvo::StereoEngine engine;
    std::vector<std::pair<tuvo::SensorPtr, tuvo::ImageData>> images;
    for(const auto& cam : std::vector<Camera>{world.cameras[0], world.cameras[1]}) {
        auto sensor = std::make_shared<const tuvo::CameraSensorHandle>(cam.id, cam.device);
        const auto k = cam.k;
        auto calibration = std::make_shared<const tuvo::CameraCalibrationHandle>(std::array<double, 3>{0, 0, 0}, std::array<double, 3>{0, 0, 0},
                                                                                 std::array<double, 9>{k(0, 0), 0, k(0, 2), 0, k(1, 1), k(1, 2), 0, 0, 1},
                                                                                 tuvo::PerspectiveDistortion{});
        engine.addSensor(sensor, calibration, {1280, 800});
        tuvo::ImageData data;
        data.width = 1280;
        data.height = 800;
        data.format = 1;
        data.data.assign(image.data, image.data + image.total());
        images.emplace_back(sensor, data);
    }
    EXPECT_EQ(engine.loadImages(images, 0), 0u);
    tuvo::MultiDeviceCalibrationRequest request;
    request.sensors = {images[0].first, images[1].first};
    request.referenceDevice = world.a;
    const auto [code, result] = engine.findMultiDeviceCalibration(request);
    EXPECT_EQ(code, 0u) << "both saw the board in the one sample";
    ASSERT_EQ(result.devicePoses.size(), 1u);
    EXPECT_LT(cv::norm(cv::Vec3d(result.devicePoses[0].tvec[0], result.devicePoses[0].tvec[1], result.devicePoses[0].tvec[2])), 1e-6) << "one picture, one place";

    tuvo::StereoEngine blind;
    for(auto& [sensor, data] : images) {
        blind.addSensor(sensor, std::make_shared<const tuvo::CameraCalibrationHandle>(std::array<double, 3>{}, std::array<double, 3>{},
                                                                                       std::array<double, 9>{700, 0, 640, 0, 700, 400, 0, 0, 1}, tuvo::PerspectiveDistortion{}),
                        {1280, 800});
        std::fill(data.data.begin(), data.data.end(), std::uint8_t{128});
    }
    EXPECT_EQ(blind.loadImages(images, 0), 0u) << "a load without a board is accepted";
    EXPECT_EQ(blind.findMultiDeviceCalibration(request).first, 0xEA000u);
}

}  // namespace
