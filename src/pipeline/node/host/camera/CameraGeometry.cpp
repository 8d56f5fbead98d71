// The camera nodes' size tables and ISP scaling.
#include "pipeline/node/host/camera/CameraGeometry.hpp"

#include <cstdint>
#include <stdexcept>

namespace zel {
namespace engine {

namespace {

using ColorResolution = ColorCameraProperties::SensorResolution;
using MonoResolution = MonoCameraProperties::SensorResolution;

struct ColorSizes {
    FrameSize sensor;
    FrameSize maxVideo;
    FrameSize maxStill;
};

// The device's video path is limited to 4K UHD and its still path to a few fixed widths, so the
// maxima do not always follow the sensor size.
ColorSizes colorSizesOf(ColorResolution resolution) {
    switch(resolution) {
        case ColorResolution::RES_1920X1080: return {{1920, 1080}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_3840X2160: return {{3840, 2160}, {3840, 2160}, {3840, 2160}};
        case ColorResolution::RES_4056X3040: return {{4056, 3040}, {3840, 2160}, {4032, 3040}};
        case ColorResolution::RES_4208X3120: return {{4208, 3120}, {3840, 2160}, {4192, 3120}};
        case ColorResolution::RES_1280X720: return {{1280, 720}, {1280, 720}, {1920, 1080}};
        case ColorResolution::RES_1280X800: return {{1280, 800}, {1280, 800}, {1920, 1080}};
        case ColorResolution::RES_1920X1200: return {{1920, 1200}, {1920, 1200}, {1920, 1200}};
        case ColorResolution::RES_2592X1944: return {{2592, 1944}, {2592, 1944}, {2592, 1944}};
        case ColorResolution::RES_4000X3000: return {{4000, 3000}, {3840, 2160}, {4000, 3000}};
        case ColorResolution::RES_5312X6000: return {{5312, 6000}, {3840, 2160}, {5312, 6000}};
        case ColorResolution::RES_8000X6000: return {{8000, 6000}, {3840, 2160}, {8000, 6000}};
        case ColorResolution::RES_240X180: return {{240, 180}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_1280X962: return {{1280, 962}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_2000X1500: return {{2000, 1500}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_2028X1520: return {{2028, 1520}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_2104X1560: return {{2104, 1560}, {1920, 1080}, {1920, 1080}};
        case ColorResolution::RES_1440X1080: return {{1440, 1080}, {1440, 1080}, {1440, 1080}};
        case ColorResolution::RES_1352X1012: return {{1352, 1012}, {1352, 1080}, {1352, 1012}};
        case ColorResolution::RES_2024X1520: return {{2024, 1520}, {2024, 1080}, {2024, 1520}};
    }
    return {{1920, 1080}, {1920, 1080}, {1920, 1080}};
}

// A direction is scaled only when both parts of its fraction are positive.
int scaledIfSet(int input, int numerator, int denominator) {
    if(numerator > 0 && denominator > 0) return scaledSize(input, numerator, denominator);
    return input;
}

FrameSize scaledByIsp(FrameSize size, const ColorCameraProperties::IspScale& scale) {
    return {scaledIfSet(size.first, scale.horizNumerator, scale.horizDenominator), scaledIfSet(size.second, scale.vertNumerator, scale.vertDenominator)};
}

// An explicit size is used as given, without the ISP scale; both parts must be set.
bool isDerived(std::int32_t width, std::int32_t height) {
    return width == -1 || height == -1;
}

}  // namespace

FrameSize monoSensorSize(MonoResolution resolution) {
    switch(resolution) {
        case MonoResolution::RES_1280X720: return {1280, 720};
        case MonoResolution::RES_1280X800: return {1280, 800};
        case MonoResolution::RES_640X400: return {640, 400};
        case MonoResolution::RES_640X480: return {640, 480};
        case MonoResolution::RES_1920X1200: return {1920, 1200};
        case MonoResolution::RES_4000X3000: return {4000, 3000};
        case MonoResolution::RES_4224X3136: return {4224, 3136};
    }
    return {1280, 720};
}

FrameSize colorSensorSize(ColorResolution resolution) {
    return colorSizesOf(resolution).sensor;
}

int scaledSize(int input, int numerator, int denominator) {
    if(denominator == 0) throw std::invalid_argument("Scale denominator must not be 0");
    // Widened so that a large length times a large numerator cannot overflow; the result is the
    // 32-bit value whenever the 32-bit product fits.
    const std::int64_t product = static_cast<std::int64_t>(input) * numerator;
    return static_cast<int>((product - 1) / denominator + 1);
}

FrameSize colorIspSize(const ColorCameraProperties& properties) {
    return scaledByIsp(colorSensorSize(properties.resolution), properties.ispScale);
}

FrameSize colorVideoSize(const ColorCameraProperties& properties) {
    if(!isDerived(properties.videoWidth, properties.videoHeight)) return {properties.videoWidth, properties.videoHeight};
    return scaledByIsp(colorSizesOf(properties.resolution).maxVideo, properties.ispScale);
}

FrameSize colorStillSize(const ColorCameraProperties& properties) {
    if(!isDerived(properties.stillWidth, properties.stillHeight)) return {properties.stillWidth, properties.stillHeight};
    return scaledByIsp(colorSizesOf(properties.resolution).maxStill, properties.ispScale);
}

}  // namespace engine
}  // namespace zel
