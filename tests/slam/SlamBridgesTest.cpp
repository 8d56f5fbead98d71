// The SLAM and VIO bridges without their engines. Oracles: OpenCV's getOptimalNewCameraMatrix for the
// camera model, Eigen for rigid poses; the node tables come from the nodes' documented wiring.
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "pipeline/node/host/slam/SlamConversions.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/BasaltVIO.hpp"
#include "zelvio/pipeline/node/RTABMapSLAM.hpp"
#include "zelvio/pipeline/node/RTABMapVIO.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::test::errorOf;

constexpr auto Left = CameraBoardSocket::CAM_B;
constexpr auto Right = CameraBoardSocket::CAM_C;

// A stereo pair: the left camera at the origin, the right one 7.5 cm away by design (7.48 measured),
// 1280 x 800 with a focal length of 800.
zel::CalibrationHandler stereoPair(std::vector<float> distortion, zel::CameraModel model, std::string boardName = "board-x") {
    zel::EepromData data;
    data.boardName = std::move(boardName);
    for(const auto socket : {Left, Right}) {
        zel::CameraInfo info;
        info.width = 1280;
        info.height = 800;
        // The focal lengths differ (800 and 810), and so do the centres, so a model that mixes up
        // x and y does not pass.
        info.intrinsicMatrix = {{800, 0, 640}, {0, 810, 400}, {0, 0, 1}};
        info.specHfovDeg = 80.0f;
        info.cameraType = model;
        info.distortionCoeff = distortion;
        // Only the right camera gets extrinsics, and they point to the left one. The left camera
        // is the end of the chain and needs none.
        if(socket == Right) {
            info.extrinsics.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            info.extrinsics.translation = {-7.48f, 0.0f, 0.0f};
            // Deliberately not the measured -7.48, so that the baseline check can tell which of
            // the two translations was used. Both are in centimetres.
            info.extrinsics.specTranslation = {-7.5f, 0.0f, 0.0f};
            info.extrinsics.toCameraSocket = Left;
        }
        data.cameraData[socket] = info;
    }
    return zel::CalibrationHandler(data);
}

// The left camera's intrinsics at 640 x 400, computed here: half of every entry.
cv::Mat halfSizeK() {
    return (cv::Mat_<double>(3, 3) << 400, 0, 320, 0, 405, 200, 0, 0, 1);
}

// k has to be a matrix of doubles, because at<double> does not convert other element types. The
// tolerance leaves room for calibration values that passed through float.
void expectModelMatches(const zel::impl::StereoCameraModel& model, const cv::Mat& k) {
    EXPECT_NEAR(model.fx, k.at<double>(0, 0), 1e-3);
    EXPECT_NEAR(model.fy, k.at<double>(1, 1), 1e-3);
    EXPECT_NEAR(model.cx, k.at<double>(0, 2), 1e-3);
    EXPECT_NEAR(model.cy, k.at<double>(1, 2), 1e-3);
}

// Eight usable coefficients followed by six large ones. If the model used more than the first
// eight, the tail would move the result far from the expected matrix.
const std::vector<float> kEightAndMore{-0.2f, 0.05f, 0.001f, -0.002f, 0.01f, 0.003f, -0.004f, 0.002f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};

TEST(StereoCameraModel, FollowsOpenCvForEveryAlpha) {
    const auto calibration = stereoPair(kEightAndMore, zel::CameraModel::PERSPECTIVE);
    cv::Mat d(1, 8, CV_64F);
    // The oracle gets only the first eight coefficients, which is the rule the model is held to.
    for(int i = 0; i < 8; ++i) d.at<double>(0, i) = kEightAndMore[i];
    struct Case {
        float alpha;
        const char* why;
    };
    // The boundary is strict: -1 bypasses OpenCV, while -0.5 is passed on although it lies outside
    // the usual 0 to 1 range. Together the cases catch both a clamp and a test for any negative
    // value.
    const Case cases[] = {
        {-1.0f, "-1 keeps the scaled calibration intrinsics"},
        {-0.5f, "anything above -1 goes to OpenCV unchanged"},
        {0.0f, "only valid pixels"},
        {1.0f, "every source pixel"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto model = zel::impl::makeStereoCameraModel(Left, 640, 400, c.alpha, calibration, Left, Right);
        // The expected matrix is computed from the half-size intrinsics, so the model has to scale
        // the calibration to 640 x 400 before it applies alpha, not after.
        const cv::Mat expected = c.alpha > -1.0f ? cv::getOptimalNewCameraMatrix(halfSizeK(), d, cv::Size(640, 400), c.alpha) : halfSizeK();
        expectModelMatches(model, expected);
        // The size both scales the intrinsics and is the model's image size.
        EXPECT_EQ(model.width, 640);
        EXPECT_EQ(model.height, 400);
        // The baseline comes from the specified translation, turned from centimetres into metres
        // without its sign: 7.5 / 100 = 0.075. The measured one would give 0.0748.
        EXPECT_DOUBLE_EQ(model.baseline, static_cast<double>(7.5f) / 100.0);
        EXPECT_EQ(model.name, "board-x");
    }
}

TEST(StereoCameraModel, LensModelsAndShortCoefficientLists) {
    // A fisheye lens's coefficients are ignored: OpenCV sees a distortion-free lens.
    const auto fisheye = zel::impl::makeStereoCameraModel(Left, 640, 400, 0.0f, stereoPair({0.3f, -0.1f, 0.05f, 0.01f}, zel::CameraModel::FISHEYE), Left, Right);
    // The lens above has non-zero coefficients, so passing them on as perspective ones would give
    // a different matrix from this one with zeros.
    expectModelMatches(fisheye, cv::getOptimalNewCameraMatrix(halfSizeK(), cv::Mat::zeros(1, 4, CV_64F), cv::Size(640, 400), 0.0));

    // Five coefficients behave as eight with three zeros (OpenCV's own reading of a five-term row).
    const std::vector<float> five{-0.3f, 0.1f, 0.002f, -0.001f, 0.02f};
    // Alpha is 0.5 because the coefficients must matter here: at -1 they are not used, and the
    // comparison would pass whatever the list held.
    const auto shortList = zel::impl::makeStereoCameraModel(Left, 640, 400, 0.5f, stereoPair(five, zel::CameraModel::PERSPECTIVE), Left, Right);
    const cv::Mat d5 = (cv::Mat_<double>(1, 5) << five[0], five[1], five[2], five[3], five[4]);
    expectModelMatches(shortList, cv::getOptimalNewCameraMatrix(halfSizeK(), d5, cv::Size(640, 400), 0.5));

    // No coefficients at all is a distortion-free perspective lens, never a read past the list.
    const auto none = zel::impl::makeStereoCameraModel(Left, 640, 400, 1.0f, stereoPair({}, zel::CameraModel::PERSPECTIVE), Left, Right);
    expectModelMatches(none, cv::getOptimalNewCameraMatrix(halfSizeK(), cv::Mat::zeros(1, 4, CV_64F), cv::Size(640, 400), 1.0));

    EXPECT_EQ(zel::impl::makeStereoCameraModel(Left, 640, 400, -1.0f, stereoPair({}, zel::CameraModel::PERSPECTIVE, ""), Left, Right).name, "");
}

TEST(StereoCameraModel, CalibrationErrorsReachTheCaller) {
    const auto calibration = stereoPair({}, zel::CameraModel::PERSPECTIVE);
    // CAM_A is not in the calibration, which describes only the left and right cameras, so its
    // intrinsics cannot be looked up.
    EXPECT_THROW(zel::impl::makeStereoCameraModel(CameraBoardSocket::CAM_A, 640, 400, -1.0f, calibration, Left, Right), std::exception);
    // Here the intrinsics exist but the right socket does not, so the failure comes from the
    // baseline. An alpha of -1 keeps OpenCV out of both cases. Only std::exception is required,
    // not a particular type.
    EXPECT_THROW(zel::impl::makeStereoCameraModel(Left, 640, 400, -1.0f, calibration, Left, CameraBoardSocket::CAM_D), std::exception);
}

Eigen::Matrix4d rigidPose(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    // AngleAxisd expects a unit axis, so callers may pass one of any non-zero length, such as (1,
    // 2, 3).
    pose.rotate(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()));
    // pretranslate adds t in the outer frame, so it ends up unchanged in the last column.
    // translate would rotate it first.
    pose.pretranslate(t);
    return pose.matrix();
}

// Copies by row and column index and not as a block of memory, because Eigen stores matrices by
// column while the transform is indexed by row.
zel::Transform toTransform(const Eigen::Matrix4d& m) {
    zel::Transform t;
    for(int r = 0; r < 4; ++r)
        for(int c = 0; c < 4; ++c) t.matrix[r][c] = m(r, c);
    return t;
}

TEST(PoseConversions, TwelveFloatsRoundTripAndTheBottomRowIsRigid) {
    // Read as three rows of four: the first three columns form an orthonormal rotation, and the
    // last holds the translation (1.5, -2.25, 0.125).
    const zel::impl::Pose3x4 pose{0.36f, 0.48f, -0.8f, 1.5f, -0.8f, 0.6f, 0.0f, -2.25f, 0.48f, 0.64f, 0.6f, 0.125f};
    const auto message = zel::impl::poseToTransformData(pose);
    EXPECT_EQ(message->transform.matrix[3], (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
    // Exact equality is right here: a float widened to double and narrowed again is the same
    // float.
    EXPECT_EQ(zel::impl::transformToPose(message->transform), pose);
    EXPECT_EQ(message->sequenceNum, 0);

    const auto odometry = zel::impl::poseToOdometry(pose, zel::Point3d{1.0, -2.0, 3.5});
    EXPECT_EQ(zel::impl::transformToPose(odometry->transform), pose);
    EXPECT_EQ(odometry->velocity.x, 1.0);
    EXPECT_EQ(odometry->velocity.y, -2.0);
    EXPECT_EQ(odometry->velocity.z, 3.5);

    // A bottom row other than (0, 0, 0, 1) is dropped.
    zel::Transform skewed = toTransform(rigidPose(30, {0, 0, 1}, {1, 2, 3}));
    skewed.matrix[3] = {5.0, 6.0, 7.0, 8.0};
    // The twelve floats have no place for the bottom row, so 5, 6, 7, 8 are lost on the way in and
    // the fixed row is written on the way back.
    const auto back = zel::impl::poseToTransformData(zel::impl::transformToPose(skewed));
    EXPECT_EQ(back->transform.matrix[3], (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
}

TEST(PoseConversions, ChainedPosesAgreeWithEigen) {
    const Eigen::Matrix4d a = rigidPose(35, {1, 2, 3}, {0.5, -1.0, 2.0});
    const Eigen::Matrix4d b = rigidPose(-70, {0, 1, -1}, {-0.25, 3.0, 0.75});
    const Eigen::Matrix4d chained = a * b;
    // The pose narrows to float on this path, which is why the checks below use a tolerance of
    // 1e-6 and not equality.
    const auto message = zel::impl::poseToTransformData(zel::impl::transformToPose(toTransform(chained)));

    const auto t = message->getTranslation();
    EXPECT_NEAR(t.x, chained(0, 3), 1e-6);
    EXPECT_NEAR(t.y, chained(1, 3), 1e-6);
    EXPECT_NEAR(t.z, chained(2, 3), 1e-6);
    const Eigen::Quaterniond expected(Eigen::Matrix3d(chained.topLeftCorner<3, 3>()));
    const auto q = message->getQuaternion();
    // q and -q are one rotation.
    const double dot = q.x * expected.x() + q.y * expected.y() + q.z * expected.z() + q.w * expected.w();
    // For unit quaternions the dot product is 1 or -1 exactly when both describe the same
    // rotation, so the absolute value accepts either sign.
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-6);
}

TEST(BasaltVIO, ConfigurationDefaultsAndWhenASetConfigSticks) {
    auto node = std::make_shared<zel::node::BasaltVIO>();
    // The build is what writes the defaults, so it has to run before they are read.
    node->buildInternal();
    const auto& defaults = node->getConfig();
    EXPECT_EQ(defaults.optical_flow_type, "frame_to_frame");
    EXPECT_EQ(defaults.vio_max_states, 3);
    EXPECT_EQ(defaults.mapper_lm_lambda_min, 1e-32);
    // The f suffix matters: 0.04 as a double is not equal to 0.04f, so these comparisons need
    // literals of the field's own type.
    EXPECT_EQ(defaults.optical_flow_max_recovered_dist2, 0.04f);
    EXPECT_EQ(defaults.optical_flow_epipolar_error, 0.005f);
    EXPECT_EQ(defaults.vio_new_kf_keypoints_thresh, 0.7f);
    EXPECT_EQ(defaults.optical_flow_matching_guess_type, zel::node::BasaltVIO::VioConfig::MatchingGuessType::REPROJ_AVG_DEPTH);
    EXPECT_EQ(defaults.optical_flow_recall_max_patch_norms, (std::vector<float>{1.74f, 0.96f, 0.99f, 0.44f}));

    // A copy, so the edits below do not touch the node. Both new values differ from the defaults,
    // 3 and "frame_to_frame".
    zel::node::BasaltVIO::VioConfig custom = defaults;
    custom.vio_max_states = 9;
    custom.optical_flow_type = "patch";

    auto early = std::make_shared<zel::node::BasaltVIO>();
    // Set before the build, so the 9 is lost and 3 comes back. A configuration lasts only if it is
    // set after the build, as on the first node below.
    early->setConfig(custom);
    early->buildInternal();
    EXPECT_EQ(early->getConfig().vio_max_states, 3) << "the build writes the defaults over an earlier configuration";

    node->setConfig(custom);
    EXPECT_EQ(node->getConfig().vio_max_states, 9);
    EXPECT_EQ(node->getConfig().optical_flow_type, "patch");
}

TEST(BasaltVIO, SetterChecks) {
    auto node = std::make_shared<zel::node::BasaltVIO>();
    using Setter = void (zel::node::BasaltVIO::*)(const std::vector<double>&);
    struct Case {
        Setter setter;
        std::size_t size;
        const char* message;
    };
    // The bias vectors are longer than three axes (9 and 12 elements), the noise vectors are not.
    // The message is compared word for word.
    const Case cases[] = {
        {&zel::node::BasaltVIO::setAccelBias, 9, "Accelerometer bias vector must have 9 elements."},
        {&zel::node::BasaltVIO::setAccelNoiseStd, 3, "Accelerometer noise vector must have 3 elements."},
        {&zel::node::BasaltVIO::setGyroBias, 12, "Gyroscope bias vector must have 12 elements."},
        {&zel::node::BasaltVIO::setGyroNoiseStd, 3, "Gyroscope noise vector must have 3 elements."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_NO_THROW(((*node).*c.setter)(std::vector<double>(c.size, 0.5)));
        // An empty vector, one too short and one too long: for 9 elements that is 0, 8 and 10.
        // This rules out a check that only asks for enough elements.
        for(const std::size_t wrong : {std::size_t{0}, c.size - 1, c.size + 1}) {
            try {
                ((*node).*c.setter)(std::vector<double>(wrong, 0.5));
                // Reached only if the setter did not throw. An exception of another type is not
                // caught here and fails the test as well.
                ADD_FAILURE() << "size " << wrong << " accepted";
            } catch(const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(BasaltVIO, LocalTransformIsTheDefaultAfterBuildAndRigidWhenSet) {
    auto node = std::make_shared<zel::node::BasaltVIO>();
    node->buildInternal();
    // The inverse of a quarter turn about z: it takes the x axis to minus y.
    const std::array<std::array<double, 4>, 4> inverseZ90{{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(node->getLocalTransform().matrix, inverseZ90);

    // An unnormalised quaternion (0, 0, 2, 0): a half turn about z, kept with its translation.
    node->setLocalTransform(std::make_shared<zel::TransformData>(1.0, 2.0, 3.0, 0.0, 0.0, 2.0, 0.0));
    const auto m = node->getLocalTransform().matrix;
    // Normalised, the quaternion is (0, 0, 1, 0), and 1 - 2 * 1 gives -1. Used with its length of
    // 2, the same formula would give 1 - 2 * 4 = -7.
    EXPECT_NEAR(m[0][0], -1.0, 1e-12);
    EXPECT_NEAR(m[1][1], -1.0, 1e-12);
    EXPECT_NEAR(m[2][2], 1.0, 1e-12);
    EXPECT_EQ(m[0][3], 1.0);
    EXPECT_EQ(m[2][3], 3.0);
}

struct PortRow {
    std::string name;
    bool blocking;
    unsigned size;
};

// Checks only the inputs listed in the rows; further inputs on the node pass unnoticed. That lets
// a caller look at a single port after a change, as the SLAM case does.
void expectInputs(const std::vector<zel::Node::Input*>& inputs, const std::vector<PortRow>& rows) {
    std::map<std::string, const zel::Node::Input*> byName;
    for(const auto* in : inputs) byName[in->getName()] = in;
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Has to come before the lookups below: operator[] would insert a null pointer for a
        // missing name, and the next call would go through it. ASSERT leaves only this helper, not
        // the test that called it.
        ASSERT_EQ(byName.count(row.name), 1u);
        EXPECT_EQ(byName[row.name]->getBlocking(), row.blocking);
        EXPECT_EQ(byName[row.name]->getMaxSize(), row.size);
    }
}

// Keeps the order in which the node reports its outputs, and the callers compare whole lists, so
// reordering, adding or renaming an output fails them.
std::vector<std::string> outputNames(zel::Node& node) {
    std::vector<std::string> names;
    for(const auto* out : node.getOutputRefs()) names.push_back(out->getName());
    return names;
}

TEST(SlamNodes, PortsAndQueuesBeforeAndAfterBuild) {
    zel::Pipeline pipeline(false);

    auto basalt = pipeline.create<zel::node::BasaltVIO>();
    expectInputs(basalt->getInputRefs(), {{"inIMU", false, 1}, {"inSync", false, 1}});
    // The node's left port is the Sync's own input, not a copy: whatever is linked to it goes
    // straight into the grouping.
    EXPECT_EQ(&basalt->left, &basalt->sync->inputs["left"]);
    EXPECT_EQ(outputNames(*basalt), (std::vector<std::string>{"pipelineEventOutput", "transform", "imgPassthrough"}));

    auto vio = pipeline.create<zel::node::RTABMapVIO>();
    // Created by the pipeline, so already built: every input keeps only the newest message and the
    // features (on by default) are grouped by the Sync, which runs on the device.
    expectInputs(vio->getInputRefs(), {{"features", false, 1}, {"imu", false, 1}, {"inSync", false, 1}});
    expectInputs(vio->sync->getInputRefs(), {{"rect", false, 1}, {"depth", false, 1}, {"features", false, 1}});
    EXPECT_FALSE(vio->sync->runOnHost());
    EXPECT_EQ(outputNames(*vio),
              (std::vector<std::string>{"pipelineEventOutput", "transform", "passthroughRect", "passthroughDepth", "passthroughFeatures"}));
    const std::array<std::array<double, 4>, 4> inverseOptical{{{0, -1, 0, 0}, {0, 0, -1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}};
    // The transpose of the optical matrix used for the SLAM node below, and so its inverse, since
    // both are pure rotations.
    EXPECT_EQ(vio->getLocalTransform()->transform.matrix, inverseOptical);

    auto slam = pipeline.create<zel::node::RTABMapSLAM>();
    // Features are off by default: nothing routes them through the Sync, which runs on the host.
    expectInputs(slam->getInputRefs(), {{"features", true, 15}, {"odom", false, 1}, {"inSync", false, 1}});
    EXPECT_TRUE(slam->sync->runOnHost());
    EXPECT_FALSE(slam->sync->inputs.has("features"));
    // Switching features on after the build has two effects: the node's own queue goes from
    // blocking with 15 places to non-blocking with one, and the Sync gains a features input with
    // the same settings.
    slam->setUseFeatures(true);
    expectInputs(slam->getInputRefs(), {{"features", false, 1}});
    expectInputs(slam->sync->getInputRefs(), {{"features", false, 1}});
    slam->setUseFeatures(false);
    EXPECT_TRUE(slam->sync->inputs.has("features")) << "switching off leaves the Sync input";
    EXPECT_EQ(outputNames(*slam), (std::vector<std::string>{"pipelineEventOutput", "transform", "odomCorrection", "obstaclePCL", "groundPCL",
                                                            "occupancyGridMap", "passthroughRect", "passthroughDepth", "passthroughFeatures",
                                                            "passthroughOdom"}));
    // Takes the optical axes to the body axes: z (forward) becomes x, x (right) becomes minus y,
    // and y (down) becomes minus z.
    const std::array<std::array<double, 4>, 4> optical{{{0, 0, 1, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(slam->getLocalTransform()->transform.matrix, optical);
    // The default is the value at which the camera model keeps the scaled calibration intrinsics
    // and skips OpenCV.
    EXPECT_EQ(slam->getAlphaScaling(), -1.0f);
}

TEST(SlamNodes, APipelineHoldingOneFailsAtBuildNamingNodeAndEngine) {
    struct Case {
        // The node type is a template argument of create, so each case wraps its call in a
        // function to fit in one table.
        std::function<void(zel::Pipeline&)> add;
        std::string node;
        std::string engine;
    };
    const Case cases[] = {
        {[](zel::Pipeline& p) { p.create<zel::node::BasaltVIO>(); }, "BasaltVIO", "Basalt"},
        {[](zel::Pipeline& p) { p.create<zel::node::RTABMapVIO>(); }, "RTABMapVIO", "RTAB-Map"},
        {[](zel::Pipeline& p) { p.create<zel::node::RTABMapSLAM>(); }, "RTABMapSLAM", "RTAB-Map"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // A new pipeline for each case, so the error can only come from the node just added.
        zel::Pipeline pipeline(false);
        c.add(pipeline);
        // Only the build is expected to throw. Creating the node, done before this, has to succeed
        // without the engine.
        const std::string error = errorOf<std::runtime_error>([&] { pipeline.build(); });
        // The three parts are searched for separately, so the sentence around them may change as
        // long as it names the node, the engine and the reason.
        EXPECT_NE(error.find(c.node + " node"), std::string::npos) << error;
        EXPECT_NE(error.find(c.engine), std::string::npos) << error;
        EXPECT_NE(error.find("not part of this library"), std::string::npos) << error;
    }
}

}  // namespace
