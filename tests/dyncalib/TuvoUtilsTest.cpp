// The glue between the library's calibrations and the engine's. Oracles: cv::Rodrigues for the
// engine's rotation vectors, hand-built records whose chains and transforms are known, and byte
// comparison of copied images.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"

namespace {

using zel::CameraBoardSocket;
using Matrix = std::vector<std::vector<float>>;
namespace TuvoUtils = zel::node::TuvoUtils;

Matrix rotationRows(double degrees, cv::Vec3d axis) {
    cv::Matx33d r;
    cv::Rodrigues(axis / cv::norm(axis) * (degrees * CV_PI / 180.0), r);
    Matrix rows(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = static_cast<float>(r(i, j));
    }
    return rows;
}

zel::CameraInfo cameraTo(CameraBoardSocket to, const Matrix& rotation, zel::Point3f translationCm) {
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{800, 0, 640}, {0, 810, 400}, {0, 0, 1}};
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    info.extrinsics.rotationMatrix = rotation;
    info.extrinsics.translation = translationCm;
    info.extrinsics.toCameraSocket = to;
    return info;
}

// CAM_C -> CAM_B -> CAM_A (origin), optionally with a housing transform against CAM_A.
zel::CalibrationHandler threeCameras(bool housing) {
    zel::EepromData record;
    record.cameraData[CameraBoardSocket::CAM_C] = cameraTo(CameraBoardSocket::CAM_B, rotationRows(0.7, {0.3, 1, 0.1}), {-7.5f, 0.1f, 0.2f});
    record.cameraData[CameraBoardSocket::CAM_B] = cameraTo(CameraBoardSocket::CAM_A, rotationRows(1.1, {1, 0.2, -0.5}), {3.75f, -0.05f, 0.0f});
    record.cameraData[CameraBoardSocket::CAM_A] = cameraTo(CameraBoardSocket::AUTO, {}, {0, 0, 0});
    record.cameraData[CameraBoardSocket::CAM_A].extrinsics.rotationMatrix = {};
    if(housing) {
        record.housingExtrinsics.rotationMatrix = rotationRows(2.0, {0, 0, 1});
        record.housingExtrinsics.translation = {1.0f, 2.0f, 3.0f};
        record.housingExtrinsics.toCameraSocket = CameraBoardSocket::CAM_A;
    }
    return zel::CalibrationHandler(record);
}

double largestDifference(const Matrix& a, const Matrix& b) {
    double worst = 0.0;
    for(std::size_t r = 0; r < a.size(); ++r) {
        for(std::size_t c = 0; c < a[r].size(); ++c) worst = std::max(worst, std::abs(static_cast<double>(a[r][c]) - b.at(r).at(c)));
    }
    return worst;
}

TEST(TuvoUtils, PerformanceModesAndImagesConvertOrRefuse) {
    using Mode = zel::DynamicCalibrationControl::PerformanceMode;
    EXPECT_EQ(TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(static_cast<Mode>(5)), tuvo::PerformanceMode::RELAXED_COVERAGE);
    EXPECT_THROW(TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(static_cast<Mode>(6)), std::invalid_argument);
    EXPECT_THROW(TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(static_cast<Mode>(-1)), std::invalid_argument);

    struct Case {
        const char* reason;
        cv::Mat image;
        std::uint32_t format;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"grey", cv::Mat(400, 640, CV_8UC1, cv::Scalar(7)), 1, 256000},
        {"colour", cv::Mat(400, 640, CV_8UC3, cv::Scalar(1, 2, 3)), 3, 768000},
    };
    for(const auto& c : cases) {
        const auto data = TuvoUtils::cvMatToImageData(c.image);
        EXPECT_EQ(data.width, 640u) << c.reason;
        EXPECT_EQ(data.height, 400u) << c.reason;
        EXPECT_EQ(data.format, c.format) << c.reason;
        EXPECT_EQ(data.data.size(), c.bytes) << c.reason;
    }
    try {
        TuvoUtils::cvMatToImageData(cv::Mat(4, 4, CV_16UC1));
        ADD_FAILURE() << "16-bit image accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported cv::Mat type: 2");
    }
    EXPECT_THROW(TuvoUtils::cvMatToImageData(cv::Mat()), std::runtime_error);

    // A view into a wider image is copied row by row, never past its rows' ends.
    cv::Mat wide(10, 20, CV_8UC1);
    for(int r = 0; r < wide.rows; ++r) {
        for(int c = 0; c < wide.cols; ++c) wide.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(r * 20 + c);
    }
    const cv::Mat view = wide(cv::Rect(5, 2, 6, 4));
    ASSERT_FALSE(view.isContinuous());
    const auto copied = TuvoUtils::cvMatToImageData(view);
    ASSERT_EQ(copied.data.size(), 24u);
    for(int r = 0; r < 4; ++r) {
        for(int c = 0; c < 6; ++c) EXPECT_EQ(copied.data[static_cast<std::size_t>(r * 6 + c)], view.at<std::uint8_t>(r, c));
    }
}

TEST(TuvoUtils, DistortionListsAreCutOrPaddedToTheModel) {
    const std::array<std::array<float, 3>, 3> k{{{800, 0, 640}, {0, 800, 400}, {0, 0, 1}}};
    const Matrix identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<float> sixteen;
    for(int i = 1; i <= 16; ++i) sixteen.push_back(static_cast<float>(i));
    struct Case {
        const char* reason;
        std::vector<float> coefficients;
        zel::CameraModel model;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"perspective takes the first 14", sixteen, zel::CameraModel::PERSPECTIVE, std::vector<float>(sixteen.begin(), sixteen.begin() + 14)},
        {"fisheye takes the first 4", sixteen, zel::CameraModel::FISHEYE, {1, 2, 3, 4}},
        {"a short perspective list is padded", {0.5f, 0.25f}, zel::CameraModel::PERSPECTIVE, {0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"an empty fisheye list is padded", {}, zel::CameraModel::FISHEYE, {0, 0, 0, 0}},
    };
    for(const auto& c : cases) {
        const auto handle = TuvoUtils::createTuvoCalibration(k, c.coefficients, identity, {0.1f, 0, 0}, c.model);
        EXPECT_EQ(zel::node::distortionToVector(handle->getDistortion()), c.expected) << c.reason;
    }
    EXPECT_THROW(TuvoUtils::createTuvoCalibration(k, sixteen, identity, {0, 0, 0}, zel::CameraModel::EQUIRECTANGULAR), std::runtime_error);
}

TEST(TuvoUtils, SocketChainsAndTheirFaults) {
    const auto A = CameraBoardSocket::CAM_A, B = CameraBoardSocket::CAM_B, C = CameraBoardSocket::CAM_C, AUTO = CameraBoardSocket::AUTO;
    struct Case {
        const char* reason;
        std::vector<std::pair<CameraBoardSocket, CameraBoardSocket>> links;
        std::vector<CameraBoardSocket> chain;
        const char* error;
    };
    const Case cases[] = {
        {"a straight chain", {{A, B}, {B, C}, {C, AUTO}}, {A, B, C}, nullptr},
        {"two origins", {{A, AUTO}, {B, AUTO}}, {}, "Calibration must contain a single socketConnection head."},
        {"no cameras", {}, {}, "Calibration must contain a single socketConnection head."},
        {"a cycle behind the head", {{A, B}, {B, C}, {C, B}}, {}, "Cyclic socketConnection detected in calibration."},
        {"a link to a missing camera", {{A, B}}, {}, "socketConnection references a socket missing from calibration."},
        {"a camera outside the chain (linked to itself)", {{A, B}, {B, AUTO}, {C, C}}, {}, "Calibration socketConnection does not cover all calibrated sockets."},
    };
    for(const auto& c : cases) {
        zel::EepromData record;
        for(const auto& [from, to] : c.links) record.cameraData[from] = cameraTo(to, rotationRows(0, {1, 0, 0}), {1, 0, 0});
        if(c.error == nullptr) {
            EXPECT_EQ(TuvoUtils::buildSocketConnection(record), c.chain) << c.reason;
            continue;
        }
        try {
            TuvoUtils::buildSocketConnection(record);
            ADD_FAILURE() << c.reason;
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.reason;
        }
    }
}

// A record through convertZelCalibrationToTuvo, the pose back through calibrationHandleToTransform,
// and assembleDynamicCalibration from those poses gives the record's own extrinsics back.
TEST(TuvoUtils, RecordRoundTripsThroughTheEngineForms) {
    for(bool housing : {false, true}) {
        const auto calibration = threeCameras(housing);
        const auto chain = TuvoUtils::buildSocketConnection(calibration.getEepromData());
        const zel::node::BaseCoordinateSystem base =
            housing ? zel::node::BaseCoordinateSystem(zel::HousingCoordinateSystem::AUTO) : zel::node::BaseCoordinateSystem(chain.back());
        zel::node::CameraPoses poses;
        for(const auto socket : chain) {
            const auto handle = TuvoUtils::convertZelCalibrationToTuvo(
                calibration, base, socket, calibration.getCameraIntrinsics(socket, 1280, 800), calibration.getDistortionCoefficients(socket), zel::CameraModel::PERSPECTIVE);
            const auto expected = TuvoUtils::computeBaseToSocketTransform(calibration, base, socket);
            // Peer: the rotation vector is the Rodrigues vector of the transform's rotation.
            double rvec[3];
            handle->getRvec(rvec);
            cv::Matx33d peer;
            cv::Rodrigues(cv::Vec3d(rvec[0], rvec[1], rvec[2]), peer);
            for(int r = 0; r < 3; ++r) {
                for(int c = 0; c < 3; ++c) EXPECT_NEAR(peer(r, c), expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], 1e-5);
            }
            poses[socket] = TuvoUtils::calibrationHandleToTransform(handle);
            EXPECT_LT(largestDifference(poses[socket], expected), 1e-5) << zel::toString(socket);
        }
        const auto assembled = zel::node::detail::assembleDynamicCalibration(calibration, zel::CalibrationHandler(), chain, poses, housing, {}, zel::Platform::QEL2);
        for(std::size_t i = 1; i < chain.size(); ++i) {
            const auto before = calibration.getCameraExtrinsics(chain[i - 1], chain[i], false, zel::LengthUnit::CENTIMETER);
            const auto after = assembled.getCameraExtrinsics(chain[i - 1], chain[i], false, zel::LengthUnit::CENTIMETER);
            EXPECT_LT(largestDifference(after, before), 2e-4) << "housing " << housing;  // centimetres from float metres
        }
        if(housing) {
            const auto record = assembled.getEepromData();
            EXPECT_LT(largestDifference(record.housingExtrinsics.rotationMatrix, calibration.getEepromData().housingExtrinsics.rotationMatrix), 1e-5);
        }
        EXPECT_EQ(TuvoUtils::computeBaseToSocketTransform(calibration, CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_B),
                  (Matrix{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}));
    }
}

// Unobserved cameras take the reference's extrinsics from an anchor camera; the chain errors.
TEST(TuvoUtils, AssemblyAnchorsUnobservedCameras) {
    const auto calibration = threeCameras(false);
    const auto chain = TuvoUtils::buildSocketConnection(calibration.getEepromData());
    zel::node::CameraPoses poses;
    for(const auto socket : {CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B}) {
        poses[socket] = TuvoUtils::computeBaseToSocketTransform(calibration, CameraBoardSocket::CAM_A, socket);
    }
    const std::vector<zel::StereoPair> pairs = {{CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, 7.5f, false}};
    const auto assembled = zel::node::detail::assembleDynamicCalibration(calibration, calibration, chain, poses, false, pairs, zel::Platform::QEL2);
    EXPECT_LT(largestDifference(assembled.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_A, false),
                                calibration.getCameraExtrinsics(CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_A, false)),
              2e-4);

    struct Case {
        const char* reason;
        zel::node::CameraPoses poses;
        std::vector<zel::StereoPair> pairs;
        bool housing;
        const char* error;
    };
    zel::node::CameraPoses onlyB{{CameraBoardSocket::CAM_B, poses.at(CameraBoardSocket::CAM_B)}};
    const Case cases[] = {
        {"no poses", {}, pairs, false, "DynamicCalibration has no calibrated camera poses."},
        {"no pair to anchor with", poses, {}, false, "DynamicCalibration requires a stereo pair to anchor unobserved cameras to factory extrinsics."},
        {"no pair camera with a pose", onlyB, {{CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_A, 1, false}}, false,
         "DynamicCalibration requires a stereo pair whose default depth reference camera is a calibration input to anchor unobserved cameras to factory extrinsics."},
    };
    for(const auto& c : cases) {
        try {
            zel::node::detail::assembleDynamicCalibration(calibration, calibration, chain, c.poses, c.housing, c.pairs, zel::Platform::QEL2);
            ADD_FAILURE() << c.reason;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.reason;
        }
    }
    // A housing base whose camera has no pose.
    EXPECT_THROW(zel::node::detail::assembleDynamicCalibration(threeCameras(true), calibration, {CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B}, poses, true, {},
                                                               zel::Platform::QEL2),
                 std::out_of_range);
}

// On QEL4 devices the pair's second camera anchors when it sits less than 0.8 times as far from
// CAM_A as the first: 1.0 against 2.0 chooses it, 1.7 against 2.0 does not.
TEST(TuvoUtils, Qel4AnchorCandidateByDistanceToCamA) {
    struct Case {
        float firstCm, secondCm;
        zel::Platform platform;
        CameraBoardSocket anchor;
    };
    const Case cases[] = {
        {2.0f, 1.0f, zel::Platform::QEL4, CameraBoardSocket::CAM_C},
        {2.0f, 1.7f, zel::Platform::QEL4, CameraBoardSocket::CAM_B},
        {2.0f, 1.0f, zel::Platform::QEL2, CameraBoardSocket::CAM_B},
    };
    for(const auto& c : cases) {
        // B (first of the pair) and C (second) both lead to A; D leads to C and is unobserved.
        zel::EepromData record;
        const Matrix identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        record.cameraData[CameraBoardSocket::CAM_D] = cameraTo(CameraBoardSocket::CAM_B, identity, {0, 5, 0});
        record.cameraData[CameraBoardSocket::CAM_B] = cameraTo(CameraBoardSocket::CAM_C, identity, {c.firstCm - c.secondCm, 0, 0});
        record.cameraData[CameraBoardSocket::CAM_C] = cameraTo(CameraBoardSocket::CAM_A, identity, {c.secondCm, 0, 0});
        record.cameraData[CameraBoardSocket::CAM_A] = cameraTo(CameraBoardSocket::AUTO, {}, {0, 0, 0});
        const zel::CalibrationHandler calibration(record);
        const auto chain = TuvoUtils::buildSocketConnection(record);
        // Poses of B and C, with C's pose moved so that the anchor choice shows in D's extrinsics.
        zel::node::CameraPoses poses;
        for(const auto s : {CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_A}) {
            poses[s] = TuvoUtils::computeBaseToSocketTransform(calibration, CameraBoardSocket::CAM_A, s);
        }
        poses[CameraBoardSocket::CAM_C][1][3] += 0.01f;
        const std::vector<zel::StereoPair> pairs = {{CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, 1, false}};
        const auto assembled = zel::node::detail::assembleDynamicCalibration(calibration, calibration, chain, poses, false, pairs, c.platform);
        // D hangs off the anchor with the reference offset: compare D's position with the anchor's.
        const auto dToA = assembled.getCameraExtrinsics(CameraBoardSocket::CAM_D, c.anchor, false, zel::LengthUnit::CENTIMETER);
        const auto reference = calibration.getCameraExtrinsics(CameraBoardSocket::CAM_D, c.anchor, false, zel::LengthUnit::CENTIMETER);
        EXPECT_LT(largestDifference(dToA, reference), 1e-3) << c.firstCm << "/" << c.secondCm;
    }
}

}  // namespace
