// The Rectification node on the host. Oracles: python3-opencv (the same library) running
// stereoRectify, initUndistortRectifyMap and remap on the same float32 matrices, pixel for pixel
// (tests/rectify/rectify_reference.py); points projected through the two distorted cameras with
// cv2.projectPoints, which must land on the same rectified row. Then the loop's behaviour as tables:
// forwarding when no re-sampling is needed, map reuse, output types, and the faults that end the
// loop and stop the pipeline without ending the process.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rectify/RectifyReference.hpp"
#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/rectify/StereoRectification.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;
using Matrix3x3 = ImgTransformation::Matrix3x3;

// Brace-initialised by the tests; a rig that leaves out the model gets a perspective camera, and
// empty coefficients mean a camera without distortion.
struct Camera {
    Matrix3x3 intrinsics;
    std::vector<float> coefficients;
    CameraModel model = CameraModel::PERSPECTIVE;
};

// Two cameras; `rotation` and `translation` (cm) carry points of the first into the second.
struct Rig {
    Camera first;
    Camera second;
    std::vector<std::vector<float>> rotation;
    Point3f translation;
};

// The vector's direction is the rotation axis and its length the angle in radians: (0, 0.05, 0)
// turns by 0.05 rad, about 2.9 degrees, about y. The result has the nested-vector form that the
// extrinsics take.
std::vector<std::vector<float>> rodrigues(double x, double y, double z) {
    cv::Mat r;
    cv::Rodrigues(cv::Vec3d(x, y, z), r);
    std::vector<std::vector<float>> rows(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i) {
        // OpenCV gives the matrix the depth of its input, and cv::Vec3d makes that double. Reading
        // it with at<float> would misread the elements, so the narrowing to float comes after the
        // read.
        for(int j = 0; j < 3; ++j) rows[i][j] = static_cast<float>(r.at<double>(i, j));
    }
    return rows;
}

const std::vector<std::vector<float>> Identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// A rig as calibration gives it: different intrinsics, distortion of different lengths, a small
// relative rotation and a baseline that is not along x alone.
Rig distortedRig() {
    // The principal point (31.5, 23.5) is the centre of a 64 x 48 image. The translation carries
    // camera 1's origin to x = -7.5 in camera 2, so the second camera sits about 7.5 cm to the
    // right of the first. Five coefficients against four exercise both lengths.
    return {{{{{80.0f, 0.0f, 31.5f}, {0.0f, 80.0f, 23.5f}, {0.0f, 0.0f, 1.0f}}}, {-0.12f, 0.03f, 0.001f, -0.0015f, 0.0f}},
            {{{{83.0f, 0.0f, 33.0f}, {0.0f, 82.5f, 22.0f}, {0.0f, 0.0f, 1.0f}}}, {-0.09f, 0.01f, -0.0008f, 0.001f}},
            rodrigues(0.01, -0.03, 0.008),
            {-7.5f, 0.3f, -0.2f}};
}

// Both views are given towards the second camera, so the pose between them is the first's extrinsics.
ImgTransformation transformationOf(const Camera& camera, const std::vector<std::vector<float>>& rotation, const Point3f& translation, unsigned w, unsigned h) {
    ImgTransformation t;
    // Source size and size are equal, so the transformation describes a frame that was neither
    // cropped nor scaled, and the intrinsics apply to its pixels directly.
    t.setSourceSize(w, h).setSize(w, h).setIntrinsicMatrix(camera.intrinsics).setDistortionModel(camera.model).setDistortionCoefficients(camera.coefficients);
    t.setExtrinsics(Extrinsics(rotation, translation, CameraBoardSocket::CAM_C, LengthUnit::CENTIMETER));
    return t;
}

std::pair<ImgTransformation, ImgTransformation> transformationsOf(const Rig& rig, unsigned w, unsigned h) {
    // The second camera is the common target of both extrinsics, so its own are the identity and a
    // zero translation; the whole relative pose sits in the first.
    return {transformationOf(rig.first, rig.rotation, rig.translation, w, h), transformationOf(rig.second, Identity, {0.0f, 0.0f, 0.0f}, w, h)};
}

// A smooth texture with some noise, so that every re-sampled pixel depends on its neighbours.
std::vector<std::uint8_t> texture(unsigned w, unsigned h, int channels, unsigned seed) {
    // Callers give the two cameras different seeds, so that outputs swapped between the cameras do
    // not compare equal. The same arguments give the same picture again.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * channels);
    for(unsigned y = 0; y < h; ++y) {
        for(unsigned x = 0; x < w; ++x) {
            for(int c = 0; c < channels; ++c) {
                // The channel number shifts the sine's phase, so colour channels differ from each
                // other. The value stays within 128 - 70 - 20 = 38 and 128 + 70 + 20 = 218, which
                // leaves the clamp below nothing to cut.
                const double value = 128.0 + 70.0 * std::sin(0.37 * x + c) * std::cos(0.29 * y) + noise(random);
                pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return pixels;
}

// Takes the pixels by value and moves them into the frame, so the caller's copy stays usable as
// the expected result. The byte count has to suit type and size, as nothing here checks it, and no
// stride is set: a caller that needs one adds it.
std::shared_ptr<ImgFrame> frameOf(Type type, unsigned w, unsigned h, std::vector<std::uint8_t> pixels, const ImgTransformation& t, int sequence = 1) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setData(std::move(pixels));
    frame->setWidth(w);
    frame->setHeight(h);
    frame->setType(type);
    frame->setSequenceNum(sequence);
    frame->transformation = t;
    return frame;
}

// Lets image bytes travel inside the JSON request and be compared with the hex text that comes
// back. Two lowercase digits per byte, high half first: 175 gives 175 >> 4 = 10, 'a', then 175 &
// 15 = 15, 'f'.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for(const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies the bytes out, so the result stays valid after the frame is released, as with the
// temporaries that next() returns.
std::vector<std::uint8_t> payloadOf(const ImgFrame& frame) {
    const auto data = frame.getData();
    return {data.begin(), data.end()};
}

// Flattens row by row into nine numbers; the tests read matrices back the same way, element i
// being row i / 3, column i % 3.
nlohmann::json matrixJson(const Matrix3x3& m) {
    nlohmann::json out = nlohmann::json::array();
    for(const auto& row : m) {
        for(const float v : row) out.push_back(v);
    }
    return out;
}

// The base request for the oracle: geometry only, with rectification on. Tests add images, points,
// output size or alpha to it, or overwrite "rectify". Lengths are in centimetres, as in Rig.
nlohmann::json rigJson(const Rig& rig, unsigned w, unsigned h) {
    nlohmann::json r = nlohmann::json::array();
    for(const auto& row : rig.rotation) {
        for(const float v : row) r.push_back(v);
    }
    // A braced list of pairs that start with a string becomes a JSON object, while the three plain
    // numbers of "T" become an array.
    return {{"M1", matrixJson(rig.first.intrinsics)},
            {"M2", matrixJson(rig.second.intrinsics)},
            {"D1", rig.first.coefficients},
            {"D2", rig.second.coefficients},
            {"R", r},
            {"T", {rig.translation.x, rig.translation.y, rig.translation.z}},
            {"width", w},
            {"height", h},
            {"rectify", true}};
}

// A host-only pipeline around one Rectification node (or a subclass) with queues on every port.
template <typename Node = node::Rectification>
struct Running {
    // Declaration order matters here: members are initialised from top to bottom, so the pipeline
    // must exist before the node and the node before its queues. Destruction runs the other way,
    // and the pipeline goes last.
    Pipeline pipeline{false};
    std::shared_ptr<Node> rectification = pipeline.create<Node>();
    std::shared_ptr<InputQueue> in1 = rectification->input1.createInputQueue();
    std::shared_ptr<InputQueue> in2 = rectification->input2.createInputQueue();
    std::shared_ptr<MessageQueue> out1 = rectification->output1.createOutputQueue(8, false);
    std::shared_ptr<MessageQueue> out2 = rectification->output2.createOutputQueue(8, false);
    std::shared_ptr<MessageQueue> pass1 = rectification->passthrough1.createOutputQueue(8, false);
    std::shared_ptr<MessageQueue> pass2 = rectification->passthrough2.createOutputQueue(8, false);

    Running() {
        // The constructor does not start the pipeline. A test first sets the node's properties and
        // then calls start() itself.
        rectification->setRunOnHost(true);
    }
    ~Running() {
        // An ASSERT that leaves a test early still ends up here with the pipeline running. The
        // check skips pipelines that have ended already, through the test's own stop() or a fault
        // in the loop.
        if(pipeline.isRunning()) pipeline.stop();
    }
    void send(const std::shared_ptr<ImgFrame>& first, const std::shared_ptr<ImgFrame>& second) {
        in1->send(first);
        in2->send(second);
    }
    // Waits for a bounded time, so a node that sends nothing fails the test instead of hanging it.
    // EXPECT_FALSE does not end the test: a caller that must not go on with a null pointer has to
    // assert it.
    static std::shared_ptr<ImgFrame> next(const std::shared_ptr<MessageQueue>& queue) {
        bool timedOut = false;
        auto frame = queue->get<ImgFrame>(test::patience(), timedOut);
        EXPECT_FALSE(timedOut) << "no frame came out";
        return frame;
    }
};

TEST(Rectification, EqualsOpenCvPixelForPixel) {
    constexpr unsigned W = 64;
    constexpr unsigned H = 48;
    struct Case {
        const char* why;
        Type type;
        int channels;
        // An empty optional here or in alpha leaves the node's property untouched and the key out
        // of the request, so node and oracle both fall back to their defaults.
        std::optional<std::pair<unsigned, unsigned>> outputSize;
        std::optional<float> alpha;
        bool rectify;
    };
    const Case cases[] = {
        {"undistorted and rotated at the input size, camera 1's matrix as target", Type::GRAY8, 1, {}, {}, true},
        {"half the input size: camera 1's matrix scaled by one half", Type::GRAY8, 1, std::make_pair(32U, 24U), {}, true},
        {"free scaling 0 at another output size: the target from the new projection", Type::RAW8, 1, std::make_pair(48U, 40U), 0.0f, true},
        {"free scaling 1 keeps every source pixel", Type::GRAY8, 1, {}, 1.0f, true},
        {"rectification off: only re-sampled into camera 1's matrix; free scaling ignored", Type::GRAY8, 1, {}, 0.5f, false},
        {"colour frames are re-sampled per channel and keep their type", Type::BGR888i, 3, {}, {}, true},
    };
    const Rig rig = distortedRig();
    // The transformations hold the same matrices and coefficients as the request below; both are
    // derived from one rig, so the node and the oracle cannot drift apart in their input.
    const auto [t1, t2] = transformationsOf(rig, W, H);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto image1 = texture(W, H, c.channels, 1);
        const auto image2 = texture(W, H, c.channels, 2);
        auto request = rigJson(rig, W, H);
        request["image1"] = hexOf(image1);
        request["image2"] = hexOf(image2);
        request["channels"] = c.channels;
        // Replaces the value true that rigJson put there; the node gets the same switch through
        // its properties below.
        request["rectify"] = c.rectify;
        if(c.outputSize) {
            request["outWidth"] = c.outputSize->first;
            request["outHeight"] = c.outputSize->second;
        }
        if(c.alpha) request["alpha"] = *c.alpha;
        const auto expected = test::rectifyReference(request);

        Running r;
        r.rectification->properties.enableRectification = c.rectify;
        if(c.outputSize) r.rectification->setOutputSize(c.outputSize->first, c.outputSize->second);
        if(c.alpha) r.rectification->setAlphaScaling(*c.alpha);
        r.pipeline.start();
        r.send(frameOf(c.type, W, H, image1, t1), frameOf(c.type, W, H, image2, t2));
        const auto out1 = r.next(r.out1);
        const auto out2 = r.next(r.out2);
        ASSERT_TRUE(out1 && out2);
        // Both single-channel types used here, GRAY8 and RAW8, come out as RAW8; BGR888i stays
        // what it was.
        const Type expectedType = c.channels == 3 ? c.type : Type::RAW8;
        EXPECT_EQ(out1->getType(), expectedType);
        EXPECT_EQ(out2->getType(), expectedType);
        // Compared for equality with no tolerance, so one pixel that is rounded differently fails
        // the case.
        EXPECT_EQ(hexOf(payloadOf(*out1)), expected["out1"].get<std::string>());
        EXPECT_EQ(hexOf(payloadOf(*out2)), expected["out2"].get<std::string>());

        // Both rectified cameras share the target matrix, have the output size and no distortion.
        const unsigned ow = c.outputSize ? c.outputSize->first : W;
        const unsigned oh = c.outputSize ? c.outputSize->second : H;
        for(const auto& out : {out1, out2}) {
            EXPECT_EQ(out->getWidth(), ow);
            EXPECT_EQ(out->getHeight(), oh);
            const auto& t = out->transformation;
            EXPECT_EQ(t.getSize(), std::make_pair(std::size_t{ow}, std::size_t{oh}));
            EXPECT_EQ(t.getSourceSize(), std::make_pair(std::size_t{ow}, std::size_t{oh}));
            // Holds for the case with rectification off too: its outputs are expected to carry the
            // target matrix and no coefficients.
            EXPECT_TRUE(t.getDistortionCoefficients().empty());
            const auto k = t.getIntrinsicMatrix();
            // Element 5, for example, is row 1, column 2: the vertical principal point. The
            // comparison allows a few units in the last place of a float.
            for(int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(k[i / 3][i % 3], expected["K"][i].get<float>()) << "element " << i;
        }
        // The rectified extrinsics: the calibrated rotation times the inverse rectifying rotation.
        const cv::Matx33f r1(expected["R1"][0].get<float>(), expected["R1"][1].get<float>(), expected["R1"][2].get<float>(), expected["R1"][3].get<float>(),
                             expected["R1"][4].get<float>(), expected["R1"][5].get<float>(), expected["R1"][6].get<float>(), expected["R1"][7].get<float>(),
                             expected["R1"][8].get<float>());
        cv::Matx33f calibrated;
        for(int i = 0; i < 9; ++i) calibrated(i / 3, i % 3) = rig.rotation[i / 3][i % 3];
        // A rectified point p' is R1 * p, and camera 2 sees p at R * p + T, hence at R * R1^T * p'
        // + T. The transpose serves as the inverse because R1 is a rotation.
        const cv::Matx33f rotated = calibrated * r1.t();
        const auto got = out1->transformation.getExtrinsics().getRotationMatrix();
        for(int i = 0; i < 9; ++i) EXPECT_NEAR(got[i / 3][i % 3], rotated(i / 3, i % 3), 1e-5) << "rotation element " << i;

        // The inputs go on unchanged.
        EXPECT_EQ(payloadOf(*r.next(r.pass1)), image1);
        EXPECT_EQ(payloadOf(*r.next(r.pass2)), image2);
    }
}

// Where the maps send a rectified pixel: the inverse of the map at a distorted image point, found by
// the nearest map entry and refined by Newton steps on the bilinear map.
cv::Point2d rectifiedPosition(const cv::Mat& mapX, const cv::Mat& mapY, cv::Point2d target) {
    double best = std::numeric_limits<double>::max();
    cv::Point2d q;
    for(int y = 0; y < mapX.rows; ++y) {
        for(int x = 0; x < mapX.cols; ++x) {
            // The whole map is scanned for a starting point near the solution, since Newton steps
            // converge only from close by. On equal distances the first entry in row order wins.
            const double d = std::hypot(mapX.at<float>(y, x) - target.x, mapY.at<float>(y, x) - target.y);
            if(d < best) {
                best = d;
                q = {static_cast<double>(x), static_cast<double>(y)};
            }
        }
    }
    const auto sample = [](const cv::Mat& m, double x, double y) {
        // The cell stops at cols - 2 so that x0 + 1 stays inside the map. Beyond the edge the last
        // cell is extended linearly: in a map 65 wide, x = 64.25 gives x0 = 63 and fx = 1.25.
        const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, m.cols - 2);
        const int y0 = std::clamp(static_cast<int>(std::floor(y)), 0, m.rows - 2);
        const double fx = x - x0;
        const double fy = y - y0;
        return (1 - fx) * (1 - fy) * m.at<float>(y0, x0) + fx * (1 - fy) * m.at<float>(y0, x0 + 1) + (1 - fx) * fy * m.at<float>(y0 + 1, x0)
               + fx * fy * m.at<float>(y0 + 1, x0 + 1);
    };
    // A fixed number of steps without a convergence test; a search that fails shows up as a row
    // difference in the test that calls this.
    for(int step = 0; step < 10; ++step) {
        // Half the width of the central difference. At an integer position the two samples fall
        // into neighbouring cells, so the slope is the mean of both cells' slopes.
        constexpr double e = 0.25;
        // u and v are how far the map's value at q misses the target; a, b, c and d are the
        // partial derivatives of that value, in rows (a, b) for x and (c, d) for y.
        const double u = sample(mapX, q.x, q.y) - target.x;
        const double v = sample(mapY, q.x, q.y) - target.y;
        const double a = (sample(mapX, q.x + e, q.y) - sample(mapX, q.x - e, q.y)) / (2 * e);
        const double b = (sample(mapX, q.x, q.y + e) - sample(mapX, q.x, q.y - e)) / (2 * e);
        const double c = (sample(mapY, q.x + e, q.y) - sample(mapY, q.x - e, q.y)) / (2 * e);
        const double d = (sample(mapY, q.x, q.y + e) - sample(mapY, q.x, q.y - e)) / (2 * e);
        const double det = a * d - b * c;
        // Subtracts the inverse of the 2 x 2 derivative matrix times (u, v), written out by
        // Cramer's rule. It needs det to be non-zero, so the map must not fold or be flat at q.
        // Both updates use the values sampled before either coordinate moved.
        q.x -= (d * u - b * v) / det;
        q.y -= (a * v - c * u) / det;
    }
    return q;
}

TEST(Rectification, ProjectedPointsShareTheirRectifiedRow) {
    constexpr unsigned W = 64;
    constexpr unsigned H = 48;
    const Rig rig = distortedRig();
    const auto [t1, t2] = transformationsOf(rig, W, H);
    // Points 40 to 120 cm in front of camera 1, inside both views.
    std::mt19937 random(11);
    // A ratio of sideways offset to depth, not a length, so the points spread with distance: at z
    // = 100 a draw of 0.1 gives x = 0.1 * 100 - 3 = 7 cm.
    std::uniform_real_distribution<double> lateral(-0.25, 0.25);
    std::uniform_real_distribution<double> range(40.0, 120.0);
    nlohmann::json points = nlohmann::json::array();
    for(int i = 0; i < 12; ++i) {
        // The depth is drawn first because x and y are scaled by it. The points are stored flat as
        // x, y, z triples, which is why the loop below runs to size() / 3.
        const double z = range(random);
        points.push_back(lateral(random) * z - 3.0);
        points.push_back(lateral(random) * z);
        points.push_back(z);
    }
    auto request = rigJson(rig, W, H);
    request["points"] = points;
    const auto projected = test::rectifyReference(request);

    rectify::StereoRectifier rectifier;
    // The rectifier is used directly, without node or pipeline, because the test reads its maps.
    // The first update must return true and the geometry must not count as identity before those
    // maps are used.
    ASSERT_TRUE(rectifier.update({}, {t1, W, H}, {t2, W, H}, nullptr));
    ASSERT_FALSE(rectifier.identity());
    for(std::size_t i = 0; i < points.size() / 3; ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const cv::Point2d p1(projected["first"][2 * i].get<double>(), projected["first"][2 * i + 1].get<double>());
        const cv::Point2d p2(projected["second"][2 * i].get<double>(), projected["second"][2 * i + 1].get<double>());
        const auto q1 = rectifiedPosition(rectifier.mapX(0), rectifier.mapY(0), p1);
        const auto q2 = rectifiedPosition(rectifier.mapX(1), rectifier.mapY(1), p2);
        // Half a pixel leaves room for interpolating and inverting the sampled maps, while views
        // left unrectified would differ with their rotation and vertical offset.
        EXPECT_NEAR(q1.y, q2.y, 0.5) << "rectified rows differ";
        // Disparity is roughly focal length times baseline over depth: 80 * 7.5 / 40 = 15 pixels
        // for the nearest points and 80 * 7.5 / 120 = 5 for the farthest, far above the error of
        // the inversion.
        EXPECT_GT(q1.x, q2.x) << "the second camera sits to the right, so disparity is positive";
    }
}

TEST(Rectification, ForwardsTheInputsWhenNoResamplingIsNeeded) {
    constexpr unsigned W = 16;
    constexpr unsigned H = 12;
    const Camera plain{{{{40.0f, 0.0f, 8.0f}, {0.0f, 40.0f, 6.0f}, {0.0f, 0.0f, 1.0f}}}, {}};
    Camera zeros = plain;
    zeros.coefficients = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    Camera distorted = plain;
    distorted.coefficients = {-0.2f, 0.05f, 0.0f, 0.0f, 0.0f};
    Camera other = plain;
    other.intrinsics[0][0] = 44.0f;
    struct Case {
        const char* why;
        Camera first;
        Camera second;
        std::vector<std::vector<float>> rotation;
        bool rectify;
        // Whether both outputs are expected to be the input messages themselves.
        bool identity;
    };
    const Case cases[] = {
        {"identical cameras, baseline along x: rotations within 1e-6 of identity", plain, plain, Identity, true, true},
        {"coefficients that are all zero count as none", zeros, plain, Identity, true, true},
        {"a distortion to undo needs re-sampling", distorted, plain, Identity, true, false},
        {"a relative rotation needs re-sampling", plain, plain, rodrigues(0.0, 0.05, 0.0), true, false},
        {"rectification off: distortion and rotation are not undone", distorted, distorted, rodrigues(0.0, 0.05, 0.0), false, true},
        {"rectification off with different matrices: camera 2 re-sampled into camera 1's", plain, other, Identity, false, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Running r;
        r.rectification->properties.enableRectification = c.rectify;
        r.pipeline.start();
        // The baseline has only an x component. Components along y or z would call for a
        // rectifying rotation even between identical, parallel cameras, and no case with
        // rectification on could then be forwarded.
        const auto t1 = transformationOf(c.first, c.rotation, {-5.0f, 0.0f, 0.0f}, W, H);
        const auto t2 = transformationOf(c.second, Identity, {0.0f, 0.0f, 0.0f}, W, H);
        const auto pixels = texture(W, H, 1, 3);
        const auto f1 = frameOf(Type::GRAY8, W, H, pixels, t1);
        const auto f2 = frameOf(Type::GRAY8, W, H, pixels, t2);
        r.send(f1, f2);
        const auto out1 = r.next(r.out1);
        const auto out2 = r.next(r.out2);
        ASSERT_TRUE(out1 && out2);
        // Compares pointers, not contents: the passthrough has to hand on the same message object.
        EXPECT_EQ(r.next(r.pass1), f1);
        EXPECT_EQ(r.next(r.pass2), f2);
        // One expression covers both directions. An identity case needs both outputs forwarded; in
        // the others it is enough that at least one of them is a new message.
        EXPECT_EQ(out1 == f1 && out2 == f2, c.identity) << "the very input messages on the outputs";
        // Applies to the last case alone. The second camera's focal length goes from 44 to camera
        // 1's 40, while the first camera's map leads each pixel to itself.
        if(!c.identity && !c.rectify) {
            EXPECT_EQ(payloadOf(*out1), pixels) << "camera 1 into its own matrix is pixel for pixel";
            EXPECT_EQ(out2->transformation.getIntrinsicMatrix(), t1.getIntrinsicMatrix());
        }
    }
}

// Records what the loop hands to remapPair.
class RecordingRectification : public node::Rectification {
   public:
    // Notes its arguments and then calls the base version, which still has to run so that the
    // outputs are produced and next() does not time out.
    void remapPair(const RemapFrame& first, const RemapFrame& second, bool mapsChanged) override {
        changes.push_back(mapsChanged);
        mapSizes.emplace_back(first.mapX->cols, first.mapX->rows);
        node::Rectification::remapPair(first, second, mapsChanged);
    }
    // Filled while the loop runs and without a lock; the test reads both vectors after it has
    // stopped the pipeline.
    std::vector<bool> changes;
    std::vector<std::pair<int, int>> mapSizes;
};

TEST(Rectification, RebuildsMapsOnlyWhenATransformationChanges) {
    constexpr unsigned W = 40;
    constexpr unsigned H = 30;
    Running<RecordingRectification> r;
    r.rectification->setOutputSize(20, 15);
    r.pipeline.start();
    const Rig rig = distortedRig();
    auto [t1, t2] = transformationsOf(rig, W, H);
    const auto pixels = texture(W, H, 1, 4);
    // Waits for all four outputs of a pair before the next one is sent, so the recorded calls
    // match the passes one to one. A failing ASSERT here returns from the lambda, not from the
    // test.
    const auto pass = [&](const ImgTransformation& a, const ImgTransformation& b, int sequence) {
        r.send(frameOf(Type::GRAY8, W, H, pixels, a, sequence), frameOf(Type::GRAY8, W, H, pixels, b, sequence));
        for(const auto& q : {r.out1, r.out2, r.pass1, r.pass2}) ASSERT_TRUE(r.next(q));
    };
    pass(t1, t2, 1);
    pass(t1, t2, 2);
    auto moved = t2;
    // Changes a single number, camera 2's horizontal focal length, from 83 to 84; that has to be
    // enough to rebuild the maps.
    moved.setIntrinsicMatrix({{{84.0f, 0.0f, 33.0f}, {0.0f, 82.5f, 22.0f}, {0.0f, 0.0f, 1.0f}}});
    pass(t1, moved, 3);
    pass(t1, moved, 4);
    r.pipeline.stop();
    // Pass 1 builds the maps, pass 2 reuses them, pass 3 sees the new focal length and pass 4
    // reuses again. Each pass makes new frames with copied transformations and another sequence
    // number, so reuse has to depend on the geometry's values and not on the message.
    EXPECT_EQ(r.rectification->changes, (std::vector<bool>{true, false, true, false}));
    for(const auto& size : r.rectification->mapSizes) EXPECT_EQ(size, std::make_pair(21, 16)) << "maps are one pixel larger than the output";
}

// Hands remapFrame maps of its own (identity maps of the loop's size) when asked, instead of the loop's.
class OwnMapsRectification : public node::Rectification {
   public:
    void remapPair(const RemapFrame& first, const RemapFrame& second, bool mapsChanged) override {
        if(!useOwnMaps) {
            node::Rectification::remapPair(first, second, mapsChanged);
            return;
        }
        // Both maps are locals and the frames refer to them by address, so they are valid only
        // until this method returns.
        cv::Mat x(first.mapX->size(), CV_32FC1);
        cv::Mat y(first.mapX->size(), CV_32FC1);
        for(int row = 0; row < x.rows; ++row) {
            for(int col = 0; col < x.cols; ++col) {
                // Entry (row, col) names source point x = col, y = row, so each output pixel reads
                // the input pixel at its own position and the result equals the input.
                x.at<float>(row, col) = static_cast<float>(col);
                y.at<float>(row, col) = static_cast<float>(row);
            }
        }
        remapFrame({first.input, first.output, &x, &y});
        remapFrame({second.input, second.output, &x, &y});
    }
    // Atomic because the test changes it while the pipeline is running and the loop reads it.
    std::atomic<bool> useOwnMaps{false};
};

// The loop re-samples its own maps through a fixed-point copy made when they were built. Oracle:
// OpenCV's remap through the float maps of a rectifier of the same geometry, pixel for pixel; a
// geometry that changes mid-run must re-sample through the new maps, and maps a subclass hands in
// are the ones used.
TEST(Rectification, ResamplesThroughTheMapsItIsGiven) {
    constexpr unsigned W = 40;
    constexpr unsigned H = 30;
    const Rig rig = distortedRig();
    const auto [t1, t2] = transformationsOf(rig, W, H);
    auto moved = t2;
    moved.setIntrinsicMatrix({{{84.0f, 0.0f, 33.0f}, {0.0f, 82.5f, 22.0f}, {0.0f, 0.0f, 1.0f}}});
    const auto image1 = texture(W, H, 1, 5);
    const auto image2 = texture(W, H, 1, 6);
    // Builds a new rectifier on each call, so the expected pixels cannot depend on an earlier
    // geometry.
    const auto throughFloatMaps = [&](const ImgTransformation& a, const ImgTransformation& b) {
        rectify::StereoRectifier rectifier;
        rectifier.update({}, {a, W, H}, {b, W, H}, nullptr);
        std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> out;
        for(int camera = 0; camera < 2; ++camera) {
            // The header wraps the vector's bytes without copying them. cv::Mat takes a non-const
            // pointer, hence the cast; remap only reads its source.
            const cv::Mat source(H, W, CV_8UC1, const_cast<std::uint8_t*>((camera == 0 ? image1 : image2).data()));
            // The maps are one column and one row larger than the output; the region cuts them
            // back to 40 x 30 so that the result has the frame's size.
            const cv::Rect region(0, 0, W, H);
            // remap allocates this itself, so it is one continuous block, and with one byte per
            // pixel total() = 40 * 30 = 1200 is also the byte count copied below.
            cv::Mat result;
            cv::remap(source, result, rectifier.mapX(camera)(region), rectifier.mapY(camera)(region), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
            (camera == 0 ? out.first : out.second).assign(result.data, result.data + result.total());
        }
        return out;
    };
    struct Step {
        const char* why;
        // References, so t1, t2 and moved have to outlive the table.
        const ImgTransformation& first;
        const ImgTransformation& second;
        bool ownMaps;
        std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> expected;
    };
    // The order is part of the test. The second step fails if the fixed-point copy of the first
    // geometry is still in use; the last one repeats the second's geometry to show that maps
    // handed in between did not replace the loop's own.
    const Step steps[] = {
        {"the loop's maps", t1, t2, false, throughFloatMaps(t1, t2)},
        {"a changed geometry: its new maps, not the first ones", t1, moved, false, throughFloatMaps(t1, moved)},
        {"identity maps handed in by a subclass: the input itself", t1, moved, true, {image1, image2}},
        {"the loop's maps again", t1, moved, false, throughFloatMaps(t1, moved)},
    };
    Running<OwnMapsRectification> r;
    r.pipeline.start();
    int sequence = 0;
    for(const auto& step : steps) {
        SCOPED_TRACE(step.why);
        // Set before the pair is sent and after the previous pair's outputs were read, so the
        // switch takes effect for exactly this step.
        r.rectification->useOwnMaps = step.ownMaps;
        ++sequence;
        r.send(frameOf(Type::GRAY8, W, H, image1, step.first, sequence), frameOf(Type::GRAY8, W, H, image2, step.second, sequence));
        const auto out1 = r.next(r.out1);
        const auto out2 = r.next(r.out2);
        ASSERT_TRUE(out1 && out2);
        EXPECT_EQ(payloadOf(*out1), step.expected.first);
        EXPECT_EQ(payloadOf(*out2), step.expected.second);
        // The passthrough queues are emptied at each step too, so frames do not pile up in them.
        ASSERT_TRUE(r.next(r.pass1) && r.next(r.pass2));
    }
    // Compares the second image because moved changes only camera 2's matrix.
    EXPECT_NE(steps[0].expected.second, steps[1].expected.second) << "the changed geometry must re-sample differently for the check to mean anything";
}

TEST(Rectification, OutputSizeNeedsBothFields) {
    constexpr unsigned W = 32;
    constexpr unsigned H = 24;
    Running r;
    r.rectification->properties.outputWidth = 16;  // height unset: both are ignored
    r.pipeline.start();
    const auto [t1, t2] = transformationsOf(distortedRig(), W, H);
    r.send(frameOf(Type::GRAY8, W, H, texture(W, H, 1, 5), t1), frameOf(Type::GRAY8, W, H, texture(W, H, 1, 6), t2));
    const auto out = r.next(r.out1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getWidth(), W);
    EXPECT_EQ(out->getHeight(), H);
    // One byte per pixel at the input size: 32 * 24 = 768.
    EXPECT_EQ(out->getData().size(), std::size_t{W} * H);
}

TEST(Rectification, NV12FramesStayNV12) {
    constexpr unsigned W = 32;
    constexpr unsigned H = 24;
    Running r;
    r.pipeline.start();
    const auto [t1, t2] = transformationsOf(distortedRig(), W, H);
    const auto make = [&](const ImgTransformation& t, unsigned seed) {
        auto frame = std::make_shared<ImgFrame>();
        cv::Mat bgr(static_cast<int>(H), static_cast<int>(W), CV_8UC3);
        const auto pixels = texture(W, H, 3, seed);
        // The texture is interleaved in three channels like the matrix, and a newly allocated
        // matrix has no gaps between rows, so one copy of 32 * 24 * 3 = 2304 bytes fills it.
        std::memcpy(bgr.data, pixels.data(), pixels.size());
        frame->setCvFrame(bgr, Type::NV12);
        frame->transformation = t;
        return frame;
    };
    r.send(make(t1, 7), make(t2, 8));
    const auto out = r.next(r.out1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getType(), Type::NV12);
    // A full plane of 32 * 24 = 768 brightness bytes plus colour at half resolution in both
    // directions, 384 bytes, makes 1152.
    EXPECT_EQ(out->getData().size(), std::size_t{W} * H * 3 / 2);
}

// A 16-bit RGB frame keeps its channels where they were: red stays red. Its picture comes out of
// the frame in RGB order while a picture stored into one is taken as BGR, so a remap between the
// two swapped red and blue.
TEST(Rectification, Rgb161616FramesKeepTheirChannels) {
    constexpr unsigned W = 32;
    constexpr unsigned H = 24;
    Running r;
    r.pipeline.start();
    const auto [t1, t2] = transformationsOf(distortedRig(), W, H);
    const auto red = texture(W, H, 1, 9);
    // The red-only picture's grey twin, rectified by the same maps, is the oracle of its red channel.
    r.send(frameOf(Type::GRAY8, W, H, red, t1), frameOf(Type::GRAY8, W, H, red, t2));
    const auto grey = r.next(r.out1);
    r.next(r.out2);
    ASSERT_TRUE(grey);
    std::vector<std::uint16_t> samples(std::size_t{W} * H * 3, 0);
    // Red is the first of three samples per pixel; green and blue stay 0. The factor 257 stretches
    // 8 bits over 16, as 255 * 257 = 65535, so the red samples are an exact multiple of the grey
    // twin's pixels.
    for(std::size_t i = 0; i < red.size(); ++i) samples[3 * i] = static_cast<std::uint16_t>(red[i] * 257);
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const auto make = [&](const ImgTransformation& t) {
        auto frame = frameOf(Type::RGB161616, W, H, bytes, t, 2);
        // Three samples of two bytes make 6 bytes per pixel, 192 per row. frameOf sets no stride,
        // so it is given here.
        frame->setStride(6 * W);
        return frame;
    };
    r.send(make(t1), make(t2));
    const auto out = r.next(r.out1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getType(), Type::RGB161616);
    ASSERT_EQ(out->getData().size(), bytes.size());
    const cv::Mat rgb = out->getFrame();
    const cv::Mat reference = grey->getFrame();
    int worst = 0, others = 0;
    for(int y = 0; y < static_cast<int>(H); ++y) {
        for(int x = 0; x < static_cast<int>(W); ++x) {
            const auto& px = rgb.at<cv::Vec3w>(y, x);
            // The grey twin was rounded to 8 bits and the 16-bit frame was not, so they may differ
            // by up to one grey level, 257. An interpolated 100.4 becomes 100 in grey, hence
            // 25700, against about 25803 in red: 103 apart.
            worst = std::max(worst, std::abs(static_cast<int>(px[0]) - 257 * reference.at<std::uint8_t>(y, x)));
            // Takes the largest green or blue value of the picture. Interpolating between zeros
            // gives zero, so here no tolerance is needed.
            others = std::max({others, static_cast<int>(px[1]), static_cast<int>(px[2])});
        }
    }
    EXPECT_LE(worst, 257) << "the red channel is not the red picture rectified";
    EXPECT_EQ(others, 0) << "green or blue where the picture has only red";
}

TEST(Rectification, StartChecks) {
    struct Case {
        const char* why;
        std::function<void(node::Rectification&)> set;
        std::string error;
    };
    // The last two cases write to the properties directly and so pass by the check in
    // setAlphaScaling; run() has to find the value itself.
    const Case cases[] = {
        {"the HW backend needs the device", [](node::Rectification& n) { n.setBackend(ImageManipBackend::HW); }, "Rectification GPU/HW backends require device execution"},
        {"the GPU backend needs the device", [](node::Rectification& n) { n.setBackend(ImageManipBackend::GPU); }, "Rectification GPU/HW backends require device execution"},
        {"a NaN written into the properties", [](node::Rectification& n) { n.properties.alphaScaling = std::nanf(""); }, "Rectification alphaScaling must be finite"},
        {"an infinity written into the properties",
         [](node::Rectification& n) { n.properties.alphaScaling = std::numeric_limits<float>::infinity(); },
         "Rectification alphaScaling must be finite"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(false);
        auto n = pipeline.create<node::Rectification>();
        n->setRunOnHost(true);
        c.set(*n);
        // Calls run() on the test's own thread instead of starting the pipeline, so the error
        // arrives here as an exception whose text can be compared.
        EXPECT_EQ(test::errorOf([&] { n->run(); }), c.error);
    }
    // The setter is tested on a node that belongs to no pipeline.
    node::Rectification n;
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { n.setAlphaScaling(std::nanf("")); }), "Rectification alphaScaling must be finite");
    EXPECT_FALSE(n.properties.alphaScaling) << "a refused value changes nothing";
    // A negative value is finite and therefore accepted; the setter refuses NaN with
    // std::invalid_argument.
    EXPECT_EQ(test::errorOf([&] { n.setAlphaScaling(-1.0f); }), test::NoError) << "no range check";
}

TEST(Rectification, LoopFaultsStopThePipelineCleanly) {
    constexpr unsigned W = 16;
    constexpr unsigned H = 12;
    const Rig rig = distortedRig();
    const auto [t1, t2] = transformationsOf(rig, W, H);
    // Differs from t1 in the model alone, so the error of that case comes from the camera model
    // and not from the matrix or the coefficients.
    auto fisheye = t1;
    fisheye.setDistortionModel(CameraModel::FISHEYE);
    struct Case {
        const char* why;
        Type type;
        ImgTransformation first;
        std::optional<float> alpha;
    };
    const Case cases[] = {
        {"a RAW16 frame: OpenCV refuses to re-sample it into 8 bits", Type::RAW16, t1, {}},
        {"free scaling with a fisheye camera: the perspective error", Type::GRAY8, fisheye, 0.0f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Running r;
        if(c.alpha) r.rectification->setAlphaScaling(*c.alpha);
        r.pipeline.start();
        // RAW16 needs two bytes per pixel, 16 * 12 * 2 = 384 against 192. With a payload of the
        // right size the fault comes from the type and not from missing data.
        const std::size_t bytes = std::size_t{W} * H * (c.type == Type::RAW16 ? 2 : 1);
        r.send(frameOf(c.type, W, H, std::vector<std::uint8_t>(bytes, 7), c.first), frameOf(c.type, W, H, std::vector<std::uint8_t>(bytes, 7), t2));
        // The fault arises in the running loop some time after send() has returned, so the state
        // is polled instead of being read once.
        EXPECT_TRUE(test::waitUntil([&] { return !r.pipeline.isRunning(); })) << "the pipeline keeps running";
        EXPECT_FALSE(r.rectification->isRunning());
    }
}

}  // namespace
}  // namespace zel
