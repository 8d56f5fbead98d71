// Rectification on the emulated QEL4 device, fed by its two mono cameras, whose pictures show the
// small tilts their calibration states. Oracles: python3-opencv's stereoRectify,
// initUndistortRectifyMap and remap on the passthrough frames and the geometry they state, pixel for
// pixel (tests/rectify/rectify_reference.py); OpenCV's phase correlation, which knows nothing of the
// calibration, finding the wall's disparity f * baseline / 3 m and no vertical shift between the
// rectified views, while the unrectified views are off by the tilt; python3-opencv's projectPoints of
// random points through both cameras, which must share a row by the rectified frames' geometry.
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "rectify/RectifyReference.hpp"
#include "betautil/NumpyOracle.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"

namespace zel {
namespace {

constexpr int Width = 640;
constexpr int Height = 400;
constexpr double WallMetres = 3.0;

std::string hexOf(const ImgFrame& frame) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for(const auto b : frame.getData()) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

nlohmann::json flat(const ImgTransformation::Matrix3x3& m) {
    nlohmann::json out = nlohmann::json::array();
    for(const auto& row : m) {
        for(const float v : row) out.push_back(v);
    }
    return out;
}

std::vector<float> coefficientsOf(const ImgTransformation& t) {
    auto values = t.getDistortionCoefficients();
    // No coefficients and zeros are the same lens to OpenCV; numpy wants at least one column.
    if(values.empty()) values.assign(5, 0.0f);
    return values;
}

// The oracle's case: the two frames' intrinsics and coefficients, and the pose of the second camera
// seen from the first in centimetres, as the frames state them.
nlohmann::json caseOf(const ImgFrame& first, const ImgFrame& second) {
    const auto pose = first.transformation.getExtrinsicsTransformationMatrixTo(second.transformation, false, LengthUnit::CENTIMETER);
    nlohmann::json r = nlohmann::json::array();
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) r.push_back(pose[i][j]);
    }
    return {{"M1", flat(first.transformation.getIntrinsicMatrix())},
            {"M2", flat(second.transformation.getIntrinsicMatrix())},
            {"D1", coefficientsOf(first.transformation)},
            {"D2", coefficientsOf(second.transformation)},
            {"R", r},
            {"T", {pose[0][3], pose[1][3], pose[2][3]}},
            {"width", first.getWidth()},
            {"height", first.getHeight()},
            {"rectify", true},
            {"image1", hexOf(first)},
            {"image2", hexOf(second)}};
}

// The shift that carries the first view into the second, by phase correlation under a Hann window.
cv::Point2d shiftBetween(ImgFrame& first, ImgFrame& second) {
    cv::Mat a, b, window;
    first.getCvFrame().convertTo(a, CV_64F);
    second.getCvFrame().convertTo(b, CV_64F);
    cv::createHanningWindow(window, a.size(), CV_64F);
    return cv::phaseCorrelate(a, b, window);
}

struct Pair {
    std::shared_ptr<ImgFrame> out1, out2, pass1, pass2;
};

class RectificationOnDevice : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    }
    // A fresh device: a stopped pipeline closes its device.
    void open() {
        device.reset();
        emulator.reset();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    // A fresh device's two mono cameras through its Rectification: outputs and passthroughs of one
    // scene time.
    Pair rectifiedPair(std::optional<std::pair<unsigned, unsigned>> outputSize, std::optional<float> alpha) {
        open();
        Pipeline pipeline(device);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto rectification = pipeline.create<node::Rectification>();
        rectification->setRunOnHost(false);
        if(outputSize) rectification->setOutputSize(outputSize->first, outputSize->second);
        if(alpha) rectification->setAlphaScaling(*alpha);
        left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(rectification->input1);
        right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(rectification->input2);
        auto out1 = rectification->output1.createOutputQueue(8, true);
        auto out2 = rectification->output2.createOutputQueue(8, true);
        auto pass1 = rectification->passthrough1.createOutputQueue(8, true);
        auto pass2 = rectification->passthrough2.createOutputQueue(8, true);
        pipeline.start();

        // The node pairs whatever frames it reads; a pair taken at one scene time is looked for.
        Pair pair;
        for(int attempt = 0; attempt < 20; ++attempt) {
            bool timedOut = false;
            pair = {out1->get<ImgFrame>(test::patience(), timedOut), out2->get<ImgFrame>(test::patience(), timedOut),
                    pass1->get<ImgFrame>(test::patience(), timedOut), pass2->get<ImgFrame>(test::patience(), timedOut)};
            if(timedOut) {
                ADD_FAILURE() << "no rectified pair came\n" << emulator->log();
                return {};
            }
            if(pair.pass1->getSequenceNum() == pair.pass2->getSequenceNum()) break;
        }
        pipeline.stop();
        EXPECT_EQ(pair.pass1->getSequenceNum(), pair.pass2->getSequenceNum()) << "no pair of one scene time";
        EXPECT_EQ(pair.out1->getSequenceNum(), pair.pass1->getSequenceNum());
        EXPECT_EQ(pair.out2->getSequenceNum(), pair.pass2->getSequenceNum());
        return pair;
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_F(RectificationOnDevice, RectifiesTheCamerasAsOpenCvDoes) {
    struct Case {
        const char* why;
        std::optional<std::pair<unsigned, unsigned>> outputSize;
        std::optional<float> alpha;
    };
    const Case cases[] = {
        {"at the cameras' size, camera 1's matrix as target", {}, {}},
        {"half the size with free scaling 0, as the fusion group sets it", std::make_pair(320U, 200U), 0.0f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Pair pair = rectifiedPair(c.outputSize, c.alpha);
        ASSERT_TRUE(pair.out1 && pair.out2 && pair.pass1 && pair.pass2);

        auto request = caseOf(*pair.pass1, *pair.pass2);
        if(c.outputSize) {
            request["outWidth"] = c.outputSize->first;
            request["outHeight"] = c.outputSize->second;
        }
        if(c.alpha) request["alpha"] = *c.alpha;
        const auto expected = test::rectifyReference(request);
        for(const auto& [out, key] : {std::make_pair(pair.out1, "out1"), std::make_pair(pair.out2, "out2")}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(out->getType(), ImgFrame::Type::RAW8);
            EXPECT_EQ(out->getWidth(), c.outputSize ? c.outputSize->first : unsigned{Width});
            EXPECT_EQ(hexOf(*out), expected[key].get<std::string>()) << "pixels differ from OpenCV's";
            const auto k = out->transformation.getIntrinsicMatrix();
            for(int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(k[i / 3][i % 3], expected["K"][i].get<float>()) << "element " << i;
            EXPECT_TRUE(out->transformation.getDistortionCoefficients().empty());
        }

        // The geometry, at the cameras' size: the wall at 3 m shows the disparity of the baseline, on
        // the same rows. (Halved by bilinear re-sampling, the point-sampled texture aliases, and
        // phase correlation is then off by a few tenths of a pixel whatever the geometry.)
        if(c.outputSize) continue;
        const double baselineMetres = std::hypot(request["T"][0].get<double>(), request["T"][1].get<double>(), request["T"][2].get<double>()) / 100.0;
        const double disparity = expected["K"][0].get<double>() * baselineMetres / WallMetres;
        const cv::Point2d rectified = shiftBetween(*pair.out1, *pair.out2);
        EXPECT_NEAR(-rectified.x, disparity, 0.15) << "rectified horizontal shift";
        EXPECT_NEAR(rectified.y, 0.0, 0.1) << "rectified vertical shift";
        // The cameras' own pictures carry the tilt (0.22 degrees about y, 1.5 pixels here): the
        // rectification really changed them.
        const cv::Point2d raw = shiftBetween(*pair.pass1, *pair.pass2);
        EXPECT_GT(std::abs(-raw.x - disparity), 1.0) << "raw horizontal shift " << raw.x;
    }
}

cv::Matx33d matrixOf(const ImgTransformation::Matrix3x3& m) {
    cv::Matx33d out;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) out(i, j) = m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }
    return out;
}

// The turn that carries coordinates of the camera of `from` into those of the camera of `to`.
cv::Matx33d turnBetween(const ImgFrame& from, const ImgFrame& to) {
    const auto pose = from.transformation.getExtrinsicsTransformationMatrixTo(to.transformation, false, LengthUnit::CENTIMETER);
    cv::Matx33d out;
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) out(i, j) = pose[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }
    return out;
}

// Where a raw pixel lands in the rectified view, by the geometry the two frames state: undistorted
// by the raw camera, turned into the rectified camera and projected by its matrix.
cv::Point2d rectifiedPoint(const ImgFrame& raw, const ImgFrame& rectified, const cv::Point2d& pixel) {
    std::vector<cv::Point2d> in{pixel}, out;
    cv::undistortPoints(in, out, matrixOf(raw.transformation.getIntrinsicMatrix()), coefficientsOf(raw.transformation), turnBetween(raw, rectified),
                        matrixOf(rectified.transformation.getIntrinsicMatrix()));
    return out.front();
}

double bilinear(const cv::Mat& image, double x, double y) {
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    const auto at = [&](int dx, int dy) { return static_cast<double>(image.at<std::uint8_t>(y0 + dy, x0 + dx)); };
    return (1 - fx) * (1 - fy) * at(0, 0) + fx * (1 - fy) * at(1, 0) + (1 - fx) * fy * at(0, 1) + fx * fy * at(1, 1);
}

// Random points in front of the rig, projected through both cameras by python3-opencv's
// projectPoints with the intrinsics, distortion and pose the raw frames state, land on one row of
// the rectified views by the geometry the rectified frames state, the second camera's to the left.
// And the rectified pixels are the raw pictures at the positions that geometry gives: the stated
// geometry is the one the pixels follow (a wrong turn of a tenth of a degree moves them 0.7 px).
TEST_F(RectificationOnDevice, ProjectedPointsShareTheirRectifiedRow) {
    const Pair pair = rectifiedPair({}, {});
    ASSERT_TRUE(pair.out1 && pair.out2 && pair.pass1 && pair.pass2);
    std::mt19937 random(44);
    std::uniform_real_distribution<double> lateral(-0.35, 0.35);
    std::uniform_real_distribution<double> upright(-0.25, 0.25);
    std::uniform_real_distribution<double> range(50.0, 400.0);
    nlohmann::json points = nlohmann::json::array();
    constexpr int Points = 40;
    for(int i = 0; i < Points; ++i) {
        const double z = range(random);
        points.push_back(lateral(random) * z);
        points.push_back(upright(random) * z);
        points.push_back(z);
    }
    auto request = caseOf(*pair.pass1, *pair.pass2);
    request.erase("image1");
    request.erase("image2");
    request["points"] = points;
    const auto projected = test::rectifyReference(request);
    double rawRows = 0.0, rectifiedRows = 0.0;
    for(int i = 0; i < Points; ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const cv::Point2d p1(projected["first"][2 * i].get<double>(), projected["first"][2 * i + 1].get<double>());
        const cv::Point2d p2(projected["second"][2 * i].get<double>(), projected["second"][2 * i + 1].get<double>());
        const cv::Point2d q1 = rectifiedPoint(*pair.pass1, *pair.out1, p1);
        const cv::Point2d q2 = rectifiedPoint(*pair.pass2, *pair.out2, p2);
        EXPECT_NEAR(q1.y, q2.y, 0.5) << "rectified rows differ";
        EXPECT_GT(q1.x, q2.x) << "the second camera sits to the right, so disparity is positive";
        rawRows = std::max(rawRows, std::abs(p1.y - p2.y));
        rectifiedRows = std::max(rectifiedRows, std::abs(q1.y - q2.y));
    }
    // The emulated rig's tilts are small, so its raw rows already agree within a quarter pixel; the
    // rectified rows agree to float precision, which unrectified frames would not.
    EXPECT_GT(rawRows, 0.1) << "largest raw row difference";
    EXPECT_LT(rectifiedRows, 0.001) << "largest rectified row difference";

    // Inside each rectified view, the raw picture at the stated geometry's position, against the
    // same with the position half a pixel off (a geometry that is wrong by that much).
    for(const auto& [raw, rectified] : {std::make_pair(pair.pass1, pair.out1), std::make_pair(pair.pass2, pair.out2)}) {
        const cv::Mat rawPicture = raw->getCvFrame();
        const cv::Mat rectifiedPicture = rectified->getCvFrame();
        const cv::Matx33d k = matrixOf(rectified->transformation.getIntrinsicMatrix());
        const cv::Matx33d back = matrixOf(raw->transformation.getIntrinsicMatrix()) * turnBetween(*raw, *rectified).t() * k.inv();
        ASSERT_TRUE(raw->transformation.getDistortionCoefficients().empty()) << "the emulated cameras are ideal pinholes";
        double error = 0.0, offError = 0.0;
        int count = 0;
        for(int v = 20; v < Height - 20; v += 7) {
            for(int u = 20; u < Width - 20; u += 7) {
                const cv::Vec3d ray = back * cv::Vec3d(u, v, 1.0);
                const double x = ray[0] / ray[2], y = ray[1] / ray[2];
                const double value = rectifiedPicture.at<std::uint8_t>(v, u);
                error += std::abs(value - bilinear(rawPicture, x, y));
                offError += std::abs(value - bilinear(rawPicture, x + 0.5, y));
                ++count;
            }
        }
        // OpenCV's remap places samples on a 1/32 pixel grid with 15-bit weights: about 0.2 grey
        // levels on average here, against about 5 half a pixel off.
        EXPECT_LT(error / count, 0.5) << "mean grey difference at the stated position";
        EXPECT_GT(offError / count, 2.5) << "mean grey difference half a pixel off";
    }
}

}  // namespace
}  // namespace zel
