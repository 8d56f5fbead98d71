// Depth of the emulated device against the scene's own geometry, one table of configurations: the
// StereoDepth options a user sets (sub-pixel, extended disparity, left-right check, alignment to
// either camera of the pair and to the colour camera outside it) and the Depth group's algorithms
// (AUTO, which takes the neural network on QEL4, STEREO, NEURAL, NEURAL_ASSISTED_STEREO and
// GPU_STEREO), on the platforms that run them. The oracle is the scene (a card 1 m and a wall 3 m
// away): per plane, the median depth lies within one disparity step of the plane's distance, with
// sub-pixel disparity four in five of the plane's valid pixels lie within 2 % of the scene's depth
// there, and the card lies where the scene puts it in the view the frame says it is seen from.
// OpenCV's cv::StereoSGBM on the same rectified pair checks that the pictures themselves carry the
// planes. The room the demo shows (the card, a box, a poster, the wall and a floor) is checked the
// same way through StereoDepth's defaults.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "FrameCamera.hpp"
#include "scene/Scene.hpp"
#include "support/Median.hpp"
#include "support/Emulator.hpp"
#include "support/SceneView.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using test::cameraOf;

using Algorithm = node::Depth::Algorithm;
using Align = StereoDepthConfig::AlgorithmControl::DepthAlign;

constexpr int Width = 640;
constexpr int Height = 400;
constexpr float Fps = 10.0f;

enum class Path { Stereo, DepthGroup };

struct Case {
    const char* name = "";
    const char* platform = "QEL2";
    Path path = Path::Stereo;
    // StereoDepth options.
    bool rectification = true;
    bool subpixel = true;
    bool extended = false;
    bool leftRightCheck = true;
    Align align = Align::RECTIFIED_LEFT;
    std::optional<CameraBoardSocket> alignSocket;
    // A preset applied before the options (the platform's own, by the device).
    std::optional<node::StereoDepth::PresetMode> preset;
    // The Depth group's algorithm.
    Algorithm algorithm = Algorithm::AUTO;
    // How far the card may lie sideways from where the scene puts it, in pixels at 640 columns. The
    // matching window widens the card by up to its half on either side, not always evenly (the
    // measured shift is 0 to 3 pixels, depending on the texture at the card's edges); depth left
    // in another camera's view lies 15 pixels or more off. Which frame the test reads depends on
    // how busy the machine is, so each bound holds the largest shift measured over the card's whole
    // path (the scene repeats every 20 s), not at one position.
    double outlineBound = 3.5;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

Case stereo(const char* name, const char* platform) {
    Case c;
    c.name = name;
    c.platform = platform;
    return c;
}

Case group(const char* name, const char* platform, Algorithm algorithm) {
    Case c = stereo(name, platform);
    c.path = Path::DepthGroup;
    c.algorithm = algorithm;
    return c;
}

Case neuralGroup(const char* name, Algorithm algorithm) {
    Case c = group(name, "QEL4", algorithm);
    c.outlineBound = 5.0;
    return c;
}

using test::median;

// What one plane of the scene measured in one depth frame: per valid pixel, how far its depth lies
// from the scene's depth at that pixel, as a share of it.
struct Plane {
    std::vector<double> depthsMm;
    std::vector<double> relativeErrors;
    // Measured over the scene's depth, for a surface whose depth changes across the picture.
    std::vector<double> ratios;
    int considered = 0;
    double medianMm() const {
        return median(depthsMm);
    }
    double shareWithin(double fraction) const {
        const auto near = std::count_if(relativeErrors.begin(), relativeErrors.end(), [&](double e) { return e <= fraction; });
        return relativeErrors.empty() ? 0.0 : static_cast<double>(near) / static_cast<double>(relativeErrors.size());
    }
};

struct Planes {
    Plane card;
    Plane wall;
};

double sceneTime(const ImgFrame& frame) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : Fps);
}

// Sorts the frame's pixels by the layer the scene puts there (the card in front, the wall behind;
// a turned camera sees each at a depth that changes a little across the picture), leaving out a
// band around the card's outline (where a pixel may see either layer, or a layer only one camera
// sees) and the columns at the side the matched camera cannot see with the whole search range.
Planes measure(const ImgFrame& depth, const cv::Mat& mm, const CalibrationHandler& calibration, bool rightReference) {
    const auto camera = cameraOf(calibration, depth);
    const double t = sceneTime(depth);
    const int width = mm.cols, height = mm.rows;
    const int margin = std::max(4, width / 40);
    const int blind = width / 5;
    const auto onCard = [&](int u, int v) { return emulator::Scene::depthAt(camera, t, std::clamp(u, 0, width - 1), std::clamp(v, 0, height - 1)) < 2.0; };
    Planes planes;
    for(int v = margin; v < height - margin; v += 2) {
        for(int u = rightReference ? margin : blind; u < (rightReference ? width - blind : width - margin); u += 2) {
            const bool card = onCard(u, v);
            if(onCard(u - 2 * margin, v) != card || onCard(u + 2 * margin, v) != card || onCard(u, v - margin) != card || onCard(u, v + margin) != card) continue;
            Plane& plane = card ? planes.card : planes.wall;
            ++plane.considered;
            const std::uint16_t value = mm.at<std::uint16_t>(v, u);
            if(value == 0) continue;
            const double truthMm = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            plane.depthsMm.push_back(value);
            plane.relativeErrors.push_back(std::abs(value - truthMm) / truthMm);
        }
    }
    return planes;
}

// How far, in pixels, the card in the depth frame lies sideways from where the scene puts it (the
// median over the rows through the card): the depth is registered to the camera it says it is
// seen from. Inside the card's cells the texture is flat and the matcher leaves holes, so per row
// the card's outlines are the outermost pixels that measure the card within 20 pixels of where the
// scene puts them; the shift is the mean of the two outlines' offsets, which leaves out the few
// pixels by which a matching window widens a near surface on both sides. NAN when the card shows
// no outline in view.
double outlineOffset(ImgFrame& depth, const CalibrationHandler& calibration) {
    const auto camera = cameraOf(calibration, depth);
    const double t = sceneTime(depth);
    const cv::Mat mm = depth.getFrame();
    constexpr int Reach = 20;
    const auto onCard = [&](int u, int v) { return emulator::Scene::depthAt(camera, t, u, v) < 2.0; };
    const auto measuresCard = [&](int u, int v) { return mm.at<std::uint16_t>(v, u) != 0 && mm.at<std::uint16_t>(v, u) < 2000; };
    std::vector<double> offsets;
    for(int v = mm.rows / 4; v < 3 * mm.rows / 4; v += 4) {
        int first = -1, last = -1;
        for(int u = 0; u < mm.cols; ++u) {
            if(!onCard(u, v)) continue;
            if(first < 0) first = u;
            last = u;
        }
        // Rows past the card's top or bottom, or an outline near the frame's border.
        if(first < Reach || last >= mm.cols - Reach || last - first < 4 * Reach || !onCard((first + last) / 2, v - 8) || !onCard((first + last) / 2, v + 8)) continue;
        int left = -1, right = -1;
        for(int u = first - Reach; u <= first + Reach; ++u) {
            if(measuresCard(u, v)) {
                left = u;
                break;
            }
        }
        for(int u = last + Reach; u >= last - Reach; --u) {
            if(measuresCard(u, v)) {
                right = u;
                break;
            }
        }
        if(left >= 0 && right >= 0) offsets.push_back(std::abs((left - first) + (right - last)) / 2.0);
    }
    return median(offsets);
}

std::shared_ptr<ImgFrame> next(const std::shared_ptr<MessageQueue>& queue) {
    bool timedOut = false;
    auto frame = queue->get<ImgFrame>(2 * test::patience(), timedOut);
    if(!frame) throw std::runtime_error(timedOut ? "no depth frame before the deadline" : "a message of another type arrived");
    return frame;
}

void quietDevice() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
}

class DeviceDepthAccuracy : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        quietDevice();
    }
};

// The independent matcher's depth of a rectified pair, in mm at the left pixels: OpenCV's
// semi-global matcher (disparity of 4 fractional bits) over the rig's 75 mm baseline.
cv::Mat semiGlobalDepthMm(const CalibrationHandler& calibration, ImgFrame& left, ImgFrame& right) {
    cv::Mat disparity;
    cv::StereoSGBM::create(0, 96, 5)->compute(left.getCvFrame(), right.getCvFrame(), disparity);
    cv::Mat mm(disparity.size(), CV_16UC1, cv::Scalar(0));
    const auto camera = cameraOf(calibration, left);
    for(int v = 0; v < disparity.rows; ++v) {
        for(int u = 0; u < disparity.cols; ++u) {
            const short d = disparity.at<short>(v, u);
            if(d > 0) mm.at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(std::min(65535.0, camera.fx * 75.0 * 16.0 / d));
        }
    }
    return mm;
}

TEST_P(DeviceDepthAccuracy, EachPlaneLiesAtTheScenesDistance) {
    const Case& c = GetParam();
    test::EmulatorOptions options;
    options.description = {{"platform", c.platform}};
    if(std::string(c.platform) == "QEL4") {
        options.description.update({{"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
    }
    test::Emulator emu(options);
    auto device = std::make_shared<Device>(emu.deviceInfo());
    Pipeline pipeline(device);
    std::shared_ptr<MessageQueue> depthQueue, leftQueue, rightQueue;
    bool subpixel = true;
    bool rightReference = false;
    if(c.path == Path::Stereo) {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto stereoDepth = pipeline.create<node::StereoDepth>();
        left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereoDepth->left);
        right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereoDepth->right);
        if(c.preset) {
            stereoDepth->setDefaultProfilePreset(*c.preset);
            // As for the Depth group below: the outline is checked without the temporal filter.
            stereoDepth->initialConfig->postProcessing.temporalFilter.enable = false;
        }
        stereoDepth->setRectification(c.rectification);
        stereoDepth->setSubpixel(c.subpixel);
        stereoDepth->setExtendedDisparity(c.extended);
        stereoDepth->setLeftRightCheck(c.leftRightCheck);
        if(c.alignSocket) {
            stereoDepth->setDepthAlign(*c.alignSocket);
            rightReference = *c.alignSocket == CameraBoardSocket::CAM_C;
        } else {
            stereoDepth->setDepthAlign(c.align);
            rightReference = c.align == Align::RECTIFIED_RIGHT;
        }
        subpixel = c.subpixel;
        depthQueue = stereoDepth->depth.createOutputQueue(4, false);
        leftQueue = stereoDepth->rectifiedLeft.createOutputQueue(4, false);
        rightQueue = stereoDepth->rectifiedRight.createOutputQueue(4, false);
    } else {
        auto depth = pipeline.create<node::Depth>();
        depth->build(c.algorithm, Fps, node::Depth::Size{Width, Height});
        depthQueue = depth->depth().createOutputQueue(4, false);
        if(depth->stereoDepth) {
            // The stereo preset's temporal filter fills the holes beside the moving card with
            // where it was frames before, as it would on a camera: the outline is checked without it.
            (*depth->stereoDepth)->initialConfig->postProcessing.temporalFilter.enable = false;
        }
    }
    pipeline.start();
    const auto calibration = device->readCalibration();
    // A few frames in, past the start.
    std::shared_ptr<ImgFrame> depth;
    for(int i = 0; i < 3; ++i) depth = next(depthQueue);
    std::shared_ptr<ImgFrame> rectifiedLeft, rectifiedRight;
    if(leftQueue) {
        // The pair of one capture, for the independent matcher.
        rectifiedLeft = next(leftQueue);
        rectifiedRight = next(rightQueue);
        while(rectifiedLeft->getSequenceNum() != rectifiedRight->getSequenceNum()) {
            (rectifiedLeft->getSequenceNum() < rectifiedRight->getSequenceNum() ? rectifiedLeft : rectifiedRight) =
                next(rectifiedLeft->getSequenceNum() < rectifiedRight->getSequenceNum() ? leftQueue : rightQueue);
        }
    }
    pipeline.stop();
    ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);

    const Planes planes = measure(*depth, depth->getFrame(), calibration, rightReference);
    for(const auto& [name, plane, distance, step] : {std::tuple{"card", &planes.card, 1000.0, 0.02}, std::tuple{"wall", &planes.wall, 3000.0, 0.05}}) {
        SCOPED_TRACE(name);
        ASSERT_GT(plane->considered, 500) << "the plane is in view";
        EXPECT_GT(static_cast<double>(plane->depthsMm.size()), 0.5 * plane->considered) << "valid share";
        EXPECT_NEAR(plane->medianMm(), distance, step * distance) << "median depth, mm";
        if(subpixel) {
            EXPECT_GE(plane->shareWithin(0.02), 0.8) << "share of valid pixels within 2 %";
        }
        std::cout << c.name << ", " << name << ": median " << plane->medianMm() << " mm, " << plane->shareWithin(0.02) * 100 << " % within 2 %, "
                  << 100.0 * static_cast<double>(plane->depthsMm.size()) / plane->considered << " % valid" << std::endl;
    }

    // Registered to its camera: the card's outline where the scene puts it (the matcher's window
    // may round a corner of a cell, not move an edge).
    const double offset = outlineOffset(*depth, calibration);
    if(!std::isnan(offset)) {
        EXPECT_LE(offset, c.outlineBound * depth->getWidth() / Width) << "card outline offset, pixels";
    }
    if(c.alignSocket) {
        EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(*c.alignSocket)) << "seen from the camera it is aligned to";
    }

    if(rectifiedLeft && c.rectification) {
        // The independent matcher on the same pair: the pictures carry the scene's sub-pixel
        // shifts, so it finds the same planes (its disparity at the left pixels, 4 fractional bits).
        const cv::Mat mm = semiGlobalDepthMm(calibration, *rectifiedLeft, *rectifiedRight);
        const Planes reference = measure(*rectifiedLeft, mm, calibration, false);
        EXPECT_NEAR(reference.card.medianMm(), 1000.0, 20.0) << "cv::StereoSGBM, card";
        EXPECT_NEAR(reference.wall.medianMm(), 3000.0, 150.0) << "cv::StereoSGBM, wall";
        // Its sub-pixel fit is coarser than the product's: it is a check of the pictures, not a
        // bound for the product.
        EXPECT_GE(reference.card.shareWithin(0.02), 0.6) << "cv::StereoSGBM, card within 2 %";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations,
    DeviceDepthAccuracy,
    ::testing::Values(
        // StereoDepth's defaults on each platform.
        stereo("StereoQel2", "QEL2"),
        stereo("StereoQel3", "QEL3"),
        stereo("StereoQel4", "QEL4"),
        // One option changed at a time.
        [] {
            Case c = stereo("WholePixels", "QEL2");
            c.subpixel = false;
            return c;
        }(),
        [] {
            Case c = stereo("ExtendedDisparity", "QEL2");
            c.extended = true;
            return c;
        }(),
        [] {
            Case c = stereo("NoLeftRightCheck", "QEL2");
            c.leftRightCheck = false;
            // Without the check the strip beside the card that only one camera sees takes the
            // card's depth, which widens the card on one side: by up to 4.5 pixels over its path.
            c.outlineBound = 5.5;
            return c;
        }(),
        [] {
            Case c = stereo("RightAligned", "QEL2");
            c.align = Align::RECTIFIED_RIGHT;
            return c;
        }(),
        [] {
            Case c = stereo("AlignedToTheLeftSocket", "QEL3");
            c.alignSocket = CameraBoardSocket::CAM_B;
            return c;
        }(),
        [] {
            Case c = stereo("AlignedToTheRightSocket", "QEL4");
            c.alignSocket = CameraBoardSocket::CAM_C;
            return c;
        }(),
        // Presets: their confidence thresholds and the noise their census and flatness settings
        // state (QEL4's accuracy preset states the most).
        [] {
            Case c = stereo("DefaultPresetQel2", "QEL2");
            c.preset = node::StereoDepth::PresetMode::DEFAULT;
            // It decimates to 320 columns, where its 7 x 7 median and the spatial filter's hole
            // filling widen the card by up to 2 pixels (4 at 640 columns) at some of its positions.
            c.outlineBound = 5.0;
            return c;
        }(),
        [] {
            Case c = stereo("AccuracyPresetQel4", "QEL4");
            c.preset = node::StereoDepth::PresetMode::ACCURACY;
            // Its noise allowance, the largest, lets ambiguous matches beside the card count: over
            // the card's path the outline lies 1.5 to 3.5 pixels off, against 1 to 2 for DEFAULT.
            c.outlineBound = 4.0;
            return c;
        }(),
        // A camera outside the pair: the depth is re-projected into its view through the calibration.
        [] {
            Case c = stereo("AlignedToTheColourCamera", "QEL2");
            c.alignSocket = CameraBoardSocket::CAM_A;
            return c;
        }(),
        [] {
            Case c = stereo("AlignedToTheColourCameraQel4", "QEL4");
            c.alignSocket = CameraBoardSocket::CAM_A;
            return c;
        }(),
        // The Depth group: its own choice and every algorithm a stereo device offers.
        group("GroupAutoQel2", "QEL2", Algorithm::AUTO),
        group("GroupStereoQel2", "QEL2", Algorithm::STEREO),
        // AUTO on QEL4 takes the neural depth at 864x540. It leaves a wider rim of the card empty
        // beside the strip of wall only the left camera sees (4 to 11 pixels, against at most 6
        // on the right), which the outline check reads as a shift of up to 6 pixels at 864
        // columns (4.4 at 640).
        neuralGroup("GroupAutoQel4", Algorithm::AUTO),
        neuralGroup("GroupNeuralQel4", Algorithm::NEURAL),
        group("GroupStereoQel4", "QEL4", Algorithm::STEREO),
        group("GroupNeuralAssistedQel4", "QEL4", Algorithm::NEURAL_ASSISTED_STEREO),
        group("GroupGpuStereoQel4", "QEL4", Algorithm::GPU_STEREO)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The room's surfaces by name: its objects, the wall, and the floor in bands of 40 rows (its depth
// changes along the columns of the picture).
std::string surfaceName(const emulator::SceneHit& hit, int v) {
    switch(hit.surface) {
        case emulator::SceneSurface::Wall:
            return "wall";
        case emulator::SceneSurface::Floor:
            return "floor, rows " + std::to_string(v / 40 * 40) + "+";
        case emulator::SceneSurface::Object:
            break;
    }
    return hit.label == 1 ? "card" : hit.label == 2 ? "box" : "poster";
}

// Per surface of the room, the pixels of `mm` that see it clear of its outline (the surface the
// scene puts at the pixel is the one it puts at the neighbours a margin away), as in measure().
std::map<std::string, Plane> measureRoom(const ImgFrame& view, const cv::Mat& mm) {
    const auto camera = test::sceneViewOf(view);
    const double t = sceneTime(view);
    const int width = mm.cols, height = mm.rows;
    const int margin = std::max(4, width / 40);
    const auto hitAt = [&](int u, int v) {
        return emulator::Scene::surfaceAt(camera, t, std::clamp(u, 0, width - 1), std::clamp(v, 0, height - 1), emulator::SceneLayout::Room);
    };
    const auto same = [](const emulator::SceneHit& a, const emulator::SceneHit& b) { return a.surface == b.surface && a.label == b.label; };
    std::map<std::string, Plane> planes;
    for(int v = margin; v < height - margin; v += 2) {
        for(int u = width / 5; u < width - margin; u += 2) {
            const auto hit = hitAt(u, v);
            if(!same(hitAt(u - 2 * margin, v), hit) || !same(hitAt(u + 2 * margin, v), hit) || !same(hitAt(u, v - margin), hit) || !same(hitAt(u, v + margin), hit)) continue;
            Plane& plane = planes[surfaceName(hit, v)];
            ++plane.considered;
            const std::uint16_t value = mm.at<std::uint16_t>(v, u);
            if(value == 0) continue;
            const double truthMm = hit.depth * 1000.0;
            plane.ratios.push_back(value / truthMm);
            plane.relativeErrors.push_back(std::abs(value - truthMm) / truthMm);
        }
    }
    return planes;
}

// The room the demo shows, at 640 x 400 through StereoDepth's defaults (sub-pixel disparity, the
// left-right check): every surface in view measures the distance the scene defines for it, its
// median within one step of disparity (2 % a metre away, growing with the distance up to 5 % at the
// wall's 3 m, as for the card scene), four in five of its valid pixels within 2 %; the floor, a
// plane seen at a slant whose depth changes from row to row, band by band. cv::StereoSGBM on the
// same rectified pair finds the same surfaces.
TEST(DeviceDepthAccuracyRoom, EachSurfaceLiesAtTheScenesDistance) {
    quietDevice();
    test::EmulatorOptions options;
    options.description = {{"scene", "room"}};
    test::Emulator emu(options);
    auto device = std::make_shared<Device>(emu.deviceInfo());
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereoDepth = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereoDepth->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->link(stereoDepth->right);
    stereoDepth->setSubpixel(true);
    stereoDepth->setLeftRightCheck(true);
    auto depthQueue = stereoDepth->depth.createOutputQueue(4, false);
    auto leftQueue = stereoDepth->rectifiedLeft.createOutputQueue(4, false);
    auto rightQueue = stereoDepth->rectifiedRight.createOutputQueue(4, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    std::shared_ptr<ImgFrame> depth;
    for(int i = 0; i < 3; ++i) depth = next(depthQueue);
    auto rectifiedLeft = next(leftQueue);
    auto rectifiedRight = next(rightQueue);
    while(rectifiedLeft->getSequenceNum() != rectifiedRight->getSequenceNum()) {
        const bool leftOlder = rectifiedLeft->getSequenceNum() < rectifiedRight->getSequenceNum();
        (leftOlder ? rectifiedLeft : rectifiedRight) = next(leftOlder ? leftQueue : rightQueue);
    }
    pipeline.stop();

    // One disparity step as a share of the depth, as the card scene states it at 1 m and 3 m.
    const auto bound = [](double metres) { return std::min(0.02 * metres, 0.05); };
    const auto truthOf = [](const std::string& name) {
        if(name == "card") return emulator::Scene::CardDepth;
        if(name == "wall") return emulator::Scene::WallDepth;
        for(const auto& object : emulator::Scene::objects(emulator::SceneLayout::Room, 0.0)) {
            if(object.name == name) return object.depth;
        }
        return 0.0;  // a floor band: its ratios are checked against 1
    };
    const auto planes = measureRoom(*depth, depth->getFrame());
    int floorBands = 0;
    for(const auto& [name, plane] : planes) {
        SCOPED_TRACE(name);
        if(plane.considered < 100) continue;  // a band or a corner of a surface barely in view
        const double metres = truthOf(name) > 0.0 ? truthOf(name) : 2.0;
        floorBands += truthOf(name) == 0.0;
        EXPECT_GT(static_cast<double>(plane.ratios.size()), 0.5 * plane.considered) << "valid share";
        EXPECT_NEAR(median(plane.ratios), 1.0, bound(metres)) << "median of measured over the scene's depth";
        EXPECT_GE(plane.shareWithin(0.02), 0.8) << "share of valid pixels within 2 %";
        std::cout << name << ": median " << median(plane.ratios) << " of the scene's depth, " << plane.shareWithin(0.02) * 100 << " % within 2 %, "
                  << 100.0 * static_cast<double>(plane.ratios.size()) / plane.considered << " % valid" << std::endl;
    }
    for(const char* name : {"card", "box", "poster", "wall"}) {
        EXPECT_TRUE(planes.count(name) && planes.at(name).considered >= 100) << name << " is in view";
    }
    EXPECT_GE(floorBands, 2) << "the floor is in view";

    // The independent matcher on the same pair (disparity of 4 fractional bits at the left pixels).
    const cv::Mat mm = semiGlobalDepthMm(calibration, *rectifiedLeft, *rectifiedRight);
    for(const auto& [name, plane] : measureRoom(*rectifiedLeft, mm)) {
        if(plane.considered < 100 || truthOf(name) == 0.0) continue;
        EXPECT_NEAR(median(plane.ratios), 1.0, 0.05) << "cv::StereoSGBM, " << name;
    }
}

}  // namespace
}  // namespace zel
