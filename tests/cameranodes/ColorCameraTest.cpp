// Colour camera: the size arithmetic of each sensor mode, the preview-type edits, the crop, the
// camera-id rule and what reaches the device through getProperties.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"

namespace zel {
namespace node {
namespace {

using Res = ColorCameraProperties::SensorResolution;
using Type = ImgFrame::Type;
using Order = ColorCameraProperties::ColorOrder;
using Size = std::tuple<int, int>;

// Checks ColorCamera on its own, with no pipeline or device. The sensor mode sets the base sizes,
// the ISP scale shrinks them by a fraction rounded up, explicit video and still sizes override the
// result, and the default crop centres the video size on the sensor. Other tests follow the
// preview type through edits of its layout, precision and colour order, and check which settings
// are refused. The last one follows the initial control from the given properties into the node
// and back out through getProperties.
TEST(ColorCameraScaling, ScaledSizeRoundsUp) {
    struct Case {
        int input, numerator, denominator, expected;
        const char* why;
    };
    // In the last row 2000000000 * 3 = 6000000000 does not fit a 32-bit int, so the product has to
    // be formed in a wider type before the division. 1081 / 3 = 360.33 shows that a remainder
    // rounds up, not to nearest.
    const Case cases[] = {
        {1920, 1, 3, 640, "exact third"},
        {3040, 2, 3, 2027, "6080 / 3 = 2026.67 rounds up"},
        {4056, 1, 2, 2028, "exact half"},
        {1080, 1, 3, 360, "exact"},
        {1081, 1, 3, 361, "a remainder rounds up"},
        {4056, 7, 8, 3549, "3549 exactly"},
        {2000000000, 3, 4, 1500000000, "product above 32 bits still gives the fraction"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ColorCamera::getScaledSize(c.input, c.numerator, c.denominator), c.expected);
    }
    // A zero denominator is refused instead of dividing by zero.
    EXPECT_THROW(ColorCamera::getScaledSize(100, 1, 0), std::invalid_argument);
}

TEST(ColorCameraSizes, SensorVideoStillAndIspPerResolution) {
    struct Case {
        // An int, not the enum, so that the -1 row can pass a value outside the enum. It gives the
        // 1080p sizes.
        int resolution;
        Size sensor, video, still;
    };
    // The maxima of the device's video and still paths, as they stand, also where they exceed or
    // stop short of the sensor.
    const Case cases[] = {
        {0, {1920, 1080}, {1920, 1080}, {1920, 1080}},   {1, {3840, 2160}, {3840, 2160}, {3840, 2160}},
        {2, {4056, 3040}, {3840, 2160}, {4032, 3040}},   {3, {4208, 3120}, {3840, 2160}, {4192, 3120}},
        {4, {1280, 720}, {1280, 720}, {1920, 1080}},     {5, {1280, 800}, {1280, 800}, {1920, 1080}},
        {6, {1920, 1200}, {1920, 1200}, {1920, 1200}},   {7, {2592, 1944}, {2592, 1944}, {2592, 1944}},
        {8, {4000, 3000}, {3840, 2160}, {4000, 3000}},   {9, {5312, 6000}, {3840, 2160}, {5312, 6000}},
        {10, {8000, 6000}, {3840, 2160}, {8000, 6000}},  {11, {240, 180}, {1920, 1080}, {1920, 1080}},
        {12, {1280, 962}, {1920, 1080}, {1920, 1080}},   {13, {2000, 1500}, {1920, 1080}, {1920, 1080}},
        {14, {2028, 1520}, {1920, 1080}, {1920, 1080}},  {15, {2104, 1560}, {1920, 1080}, {1920, 1080}},
        {16, {1440, 1080}, {1440, 1080}, {1440, 1080}},  {17, {1352, 1012}, {1352, 1080}, {1352, 1012}},
        {18, {2024, 1520}, {2024, 1080}, {2024, 1520}},  {19, {1920, 1080}, {1920, 1080}, {1920, 1080}},
        {-1, {1920, 1080}, {1920, 1080}, {1920, 1080}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        // A new camera has no explicit sizes and no ISP scale, so the ISP size must equal the
        // sensor size.
        ColorCamera camera;
        camera.setResolution(static_cast<Res>(c.resolution));
        EXPECT_EQ(camera.getResolutionSize(), c.sensor);
        EXPECT_EQ(camera.getIspSize(), c.sensor);
        EXPECT_EQ(camera.getVideoSize(), c.video);
        EXPECT_EQ(camera.getStillSize(), c.still);
    }
}

TEST(ColorCameraSizes, IspScaleAndExplicitSizes) {
    ColorCamera camera;
    camera.setResolution(Res::RES_4056X3040);
    // Two arguments apply one fraction to both directions: 4056 / 2 = 2028 and 3040 / 2 = 1520.
    // Video and still shrink with it, from 3840x2160 to 1920x1080 and from 4032x3040 to 2016x1520.
    camera.setIspScale(1, 2);
    EXPECT_EQ(camera.getIspSize(), Size(2028, 1520));
    EXPECT_EQ(camera.getVideoSize(), Size(1920, 1080));
    EXPECT_EQ(camera.getStillSize(), Size(2016, 1520));

    // Each tuple is a numerator and a denominator, horizontal first: 4056 * 2 / 3 = 2704, and 3040
    // / 3 = 1013.33 rounds up to 1014.
    camera.setIspScale(std::make_tuple(2, 3), std::make_tuple(1, 3));
    EXPECT_EQ(camera.getIspSize(), Size(2704, 1014));
    // A direction with a non-positive part stays unscaled.
    camera.setIspScale(1, 0, 2, 3);
    EXPECT_EQ(camera.getIspSize(), Size(4056, 2027));
    camera.setIspScale(-1, 2, 0, 0);
    EXPECT_EQ(camera.getIspSize(), Size(4056, 3040));

    // Both parts of an explicit size must be set for it to count; then the ISP scale is not applied.
    camera.setIspScale(1, 2);
    // With the height at -1 the width of 1280 is ignored too, and the scaled 1920x1080 is
    // returned.
    camera.setVideoSize(1280, -1);
    EXPECT_EQ(camera.getVideoSize(), Size(1920, 1080));
    camera.setVideoSize(std::make_tuple(1280, 720));
    EXPECT_EQ(camera.getVideoSize(), Size(1280, 720));
    camera.setStillSize(-1, 100);
    EXPECT_EQ(camera.getStillSize(), Size(2016, 1520));
    camera.setStillSize(640, 480);
    EXPECT_EQ(camera.getStillSize(), Size(640, 480));
}

TEST(ColorCameraCrop, CentredCropExplicitCropAndRefusals) {
    ColorCamera camera;
    camera.setResolution(Res::RES_4056X3040);
    // The 3840x2160 video window is centred: (4056 - 3840) / 2 = 108 and (3040 - 2160) / 2 = 440,
    // each divided by the sensor side to normalize it.
    EXPECT_FLOAT_EQ(camera.getSensorCropX(), 108.0f / 4056.0f);
    EXPECT_FLOAT_EQ(camera.getSensorCropY(), 440.0f / 3040.0f);

    camera.setSensorCrop(0.1f, 0.2f);
    EXPECT_EQ(camera.getSensorCrop(), std::make_tuple(0.1f, 0.2f));
    // Drops the explicit crop, after which the getters compute the centred one again. The stored
    // values return to -1, which the refusal checks below rely on.
    camera.sensorCenterCrop();
    EXPECT_FLOAT_EQ(camera.getSensorCropX(), 108.0f / 4056.0f);

    struct Refusal {
        float x, y;
        const char* message;
    };
    // x is checked before y, so the second row, wrong in both, names x. The upper bound 1.0 is
    // excluded, and NaN is refused as well.
    const Refusal refusals[] = {
        {1.0f, 0.5f, "Sensor crop x must be specified as normalized value [0:1)"},
        {-0.1f, 1.5f, "Sensor crop x must be specified as normalized value [0:1)"},
        {0.5f, 1.0f, "Sensor crop y must be specified as normalized value [0:1)"},
        {std::numeric_limits<float>::quiet_NaN(), 0.5f, "Sensor crop x must be specified as normalized value [0:1)"},
    };
    for(const auto& r : refusals) {
        try {
            camera.setSensorCrop(r.x, r.y);
            ADD_FAILURE() << "accepted " << r.x << ", " << r.y;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
        // Both values must still be -1. In the third row x = 0.5 is valid by itself, so storing it
        // before y is checked would show up here.
        EXPECT_EQ(camera.properties.sensorCropX, -1.0f);
        EXPECT_EQ(camera.properties.sensorCropY, -1.0f);
    }

    // A video size above the sensor gives a negative crop rather than an error.
    camera.setResolution(Res::RES_1352X1012);
    // The video is 1080 high on a sensor of 1012: (1012 - 1080) / 2 = -34, about -0.034 once
    // normalized. Callers cannot assume a result in [0:1).
    EXPECT_LT(camera.getSensorCropY(), 0.0f);
}

TEST(ColorCameraPreviewType, EditsOfInterleavingHalfFloatAndOrder) {
    ColorCamera camera;
    // NV12 has no interleaved or planar counterpart, so setInterleaved leaves it alone both ways.
    camera.setPreviewType(Type::NV12);
    camera.setInterleaved(true);
    EXPECT_EQ(camera.getPreviewType(), Type::NV12);
    camera.setInterleaved(false);
    EXPECT_EQ(camera.getPreviewType(), Type::NV12);
    EXPECT_FALSE(camera.getInterleaved());
    EXPECT_FALSE(camera.getFp16());
    // A type that is neither RGB nor BGR has no colour order to report. setFp16 throws for it too
    // and leaves the type as it was.
    EXPECT_THROW(camera.getColorOrder(), std::runtime_error);
    EXPECT_THROW(camera.setFp16(true), std::runtime_error);
    EXPECT_EQ(camera.getPreviewType(), Type::NV12);
    // Unlike setFp16, this setter accepts any of the types tried here: it replaces NV12 with an
    // 8-bit RGB type, planar because NV12 does not count as interleaved.
    camera.setColorOrder(Order::RGB);
    EXPECT_EQ(camera.getPreviewType(), Type::RGB888p);

    struct Step {
        std::function<void(ColorCamera&)> edit;
        Type before, after;
    };
    // Each edit changes one property and keeps the others where the type has them: RGBF16F16F16i
    // set to BGR stays half float and interleaved. YUV422i set to BGR becomes BGR888i, keeping the
    // interleaving. An order value outside the enum and a type without a counterpart, such as
    // GRAY8, change nothing.
    const std::vector<Step> steps = {
        {[](ColorCamera& c) { c.setColorOrder(Order::BGR); }, Type::YUV422i, Type::BGR888i},
        {[](ColorCamera& c) { c.setInterleaved(true); }, Type::YUV422p, Type::YUV422i},
        {[](ColorCamera& c) { c.setInterleaved(false); }, Type::YUV444i, Type::YUV444p},
        {[](ColorCamera& c) { c.setFp16(true); }, Type::RGB888p, Type::RGBF16F16F16p},
        {[](ColorCamera& c) { c.setInterleaved(true); }, Type::RGBF16F16F16p, Type::RGBF16F16F16i},
        {[](ColorCamera& c) { c.setColorOrder(Order::BGR); }, Type::RGBF16F16F16i, Type::BGRF16F16F16i},
        {[](ColorCamera& c) { c.setFp16(false); }, Type::BGRF16F16F16i, Type::BGR888i},
        {[](ColorCamera& c) { c.setColorOrder(Order::RGB); }, Type::RAW10, Type::RGB888p},
        {[](ColorCamera& c) { c.setColorOrder(static_cast<Order>(2)); }, Type::RGB888i, Type::RGB888i},
        {[](ColorCamera& c) { c.setInterleaved(true); }, Type::GRAY8, Type::GRAY8},
    };
    for(const auto& s : steps) {
        SCOPED_TRACE(static_cast<int>(s.before));
        // Set afresh for each row, so no row depends on the result of the one before.
        camera.setPreviewType(s.before);
        s.edit(camera);
        EXPECT_EQ(camera.getPreviewType(), s.after);
    }
    camera.setPreviewType(Type::BGRF16F16F16p);
    EXPECT_EQ(camera.getColorOrder(), Order::BGR);
    EXPECT_TRUE(camera.getFp16());
    EXPECT_FALSE(camera.getInterleaved());
}

TEST(ColorCameraSettings, CamIdFpsPoolsAndRecordParams) {
    ColorCamera camera;
    camera.setCamId(2);
    EXPECT_EQ(camera.getBoardSocket(), CameraBoardSocket::CAM_C);
    try {
        camera.setCamId(4);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CamId value: 4 is invalid.");
    }
    // The refused id leaves the earlier socket in place.
    EXPECT_EQ(camera.getBoardSocket(), CameraBoardSocket::CAM_C);
    camera.setBoardSocket(CameraBoardSocket::AUTO);
    // AUTO has no camera id and reads back as -1.
    EXPECT_EQ(camera.getCamId(), -1);

    // 0 and -1 both read as the default of 30, but -2 comes back as it is: the default does not
    // stand in for every negative rate.
    for(auto [stored, read] : {std::pair{0.0f, 30.0f}, {-1.0f, 30.0f}, {60.0f, 60.0f}, {-2.0f, -2.0f}}) {
        camera.setFps(stored);
        EXPECT_EQ(camera.getFps(), read);
    }

    // The arguments run raw, ISP, preview, video, still. Five different numbers make a swapped
    // pair visible.
    camera.setNumFramesPool(1, 2, 3, 4, 5);
    EXPECT_EQ(camera.getRawNumFramesPool(), 1);
    EXPECT_EQ(camera.getIspNumFramesPool(), 2);
    EXPECT_EQ(camera.getPreviewNumFramesPool(), 3);
    EXPECT_EQ(camera.getVideoNumFramesPool(), 4);
    EXPECT_EQ(camera.getStillNumFramesPool(), 5);

    // The socket is still AUTO from above, and a record name cannot be formed from it.
    EXPECT_THROW(camera.getNodeRecordParams(), std::runtime_error);
    camera.setBoardSocket(CameraBoardSocket::CAM_A);
    EXPECT_EQ(camera.getNodeRecordParams().name, "CameraCAM_A");
    EXPECT_TRUE(camera.getNodeRecordParams().video);
    camera.setBoardSocket(CameraBoardSocket::CBA);
    EXPECT_EQ(camera.getNodeRecordParams().name, "CameraCBA");
    // Addresses are compared, since the getters must return the node's own ports and not equal
    // ones.
    EXPECT_EQ(&camera.getRecordOutput(), &camera.isp);
    EXPECT_EQ(&camera.getReplayInput(), &camera.mockIsp);
    EXPECT_STREQ(camera.getName(), "ColorCamera");
    EXPECT_TRUE(camera.isSourceNode());
    EXPECT_TRUE(camera.isBuiltInNode());
    // Outputs on request are not supported by this node, which has fixed ones.
    EXPECT_THROW(camera.requestOutput(ImgFrameCapability{}, false), std::runtime_error);
}

TEST(ColorCameraProperties, ConstructionKeepsGivenPropertiesAndGetPropertiesCopiesTheControl) {
    auto props = std::make_unique<ColorCameraProperties>();
    props->initialControl.setMisc("k", "v");
    props->previewWidth = 416;
    ColorCamera camera(std::move(props));
    EXPECT_TRUE(camera.isCreatedFromProperties());
    EXPECT_EQ(camera.initialControl.miscControls.size(), 1u);
    EXPECT_EQ(camera.getPreviewWidth(), 416);

    // Changes the node's public member; the copy inside the properties catches up when
    // getProperties() runs.
    camera.initialControl.setBrightness(5);
    camera.setRawOutputPacked(false);
    camera.setFrameEventFilter({FrameEvent::READOUT_END});
    auto& sent = camera.getProperties();
    EXPECT_EQ(sent.initialControl.brightness, 5);
    EXPECT_EQ(sent.rawPacked, std::optional<bool>(false));
    EXPECT_EQ(camera.getFrameEventFilter(), std::vector<FrameEvent>{FrameEvent::READOUT_END});

    ColorCamera plain;
    EXPECT_FALSE(plain.isCreatedFromProperties());
    const std::vector<std::string> inputs = {"inputControl", "mockIsp"};
    ASSERT_EQ(plain.getInputRefs().size(), 2u);
    EXPECT_EQ(plain.getInputRefs()[0]->getName(), inputs[0]);
    EXPECT_EQ(plain.getInputRefs()[0]->getMaxSize(), 3u);
    EXPECT_EQ(plain.getInputRefs()[1]->getMaxSize(), 8u);
    // After the node base's own event output, the six image outputs in their fixed order.
    const std::vector<std::string> outputs = {"pipelineEventOutput", "video", "preview", "still", "isp", "raw", "frameEvent"};
    // Stops the test on a length mismatch, because the loop indexes both lists by position.
    ASSERT_EQ(plain.getOutputRefs().size(), outputs.size());
    for(std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(plain.getOutputRefs()[i]->getName(), outputs[i]);
}

}  // namespace
}  // namespace node
}  // namespace zel
