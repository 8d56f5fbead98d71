// Colour camera settings and the frame sizes, crop and preview type that follow from them.
#include "zelvio/pipeline/node/ColorCamera.hpp"

#include <cmath>
#include <stdexcept>

#include "pipeline/node/CameraCommon.hpp"
#include "pipeline/node/host/camera/CameraGeometry.hpp"

namespace zel {
namespace node {

namespace {

using Type = ImgFrame::Type;
using ColorOrder = ColorCameraProperties::ColorOrder;

// Formats not listed, raw and NV12-like ones included, count as not interleaved. getInterleaved
// relies on this, and through it setFp16 and setColorOrder, so a type added here also changes
// which RGB or BGR type those two pick.
bool isInterleaved(Type type) {
    switch(type) {
        case Type::YUV422i:
        case Type::RGB888i:
        case Type::BGR888i:
        case Type::YUV444i:
        case Type::RGBF16F16F16i:
        case Type::BGRF16F16F16i: return true;
        default: return false;
    }
}

bool isFp16(Type type) {
    return type == Type::RGBF16F16F16p || type == Type::BGRF16F16F16p || type == Type::RGBF16F16F16i || type == Type::BGRF16F16F16i;
}

// Types without a partner, and types that are interleaved already, come back unchanged, so asking
// twice has no further effect. The pairs must mirror planarPartner, or switching the layout there
// and back would end on another format.
Type interleavedPartner(Type type) {
    switch(type) {
        case Type::YUV422p: return Type::YUV422i;
        case Type::RGB888p: return Type::RGB888i;
        case Type::BGR888p: return Type::BGR888i;
        case Type::YUV444p: return Type::YUV444i;
        case Type::RGBF16F16F16p: return Type::RGBF16F16F16i;
        case Type::BGRF16F16F16p: return Type::BGRF16F16F16i;
        default: return type;
    }
}

// Reverse of interleavedPartner, with the same rule that a type without a partner is returned as
// it is.
Type planarPartner(Type type) {
    switch(type) {
        case Type::YUV422i: return Type::YUV422p;
        case Type::RGB888i: return Type::RGB888p;
        case Type::BGR888i: return Type::BGR888p;
        case Type::YUV444i: return Type::YUV444p;
        case Type::RGBF16F16F16i: return Type::RGBF16F16F16p;
        case Type::BGRF16F16F16i: return Type::BGRF16F16F16p;
        default: return type;
    }
}

// Any order other than RGB yields a BGR type. Both callers pass nothing but RGB or BGR:
// setColorOrder filters its argument, and setFp16 takes the order from getColorOrder, which throws
// for other types.
Type rgbType(ColorOrder order, bool interleaved, bool fp16) {
    if(order == ColorOrder::RGB) {
        if(fp16) return interleaved ? Type::RGBF16F16F16i : Type::RGBF16F16F16p;
        return interleaved ? Type::RGB888i : Type::RGB888p;
    }
    if(fp16) return interleaved ? Type::BGRF16F16F16i : Type::BGRF16F16F16p;
    return interleaved ? Type::BGR888i : Type::BGR888p;
}

}  // namespace

ColorCamera::ColorCamera() : initialControl(properties.initialControl) {}

// The base class is constructed first and takes over `props`, so initialControl has to be read
// from `properties`; `props` has already been moved from at this point.
ColorCamera::ColorCamera(std::unique_ptr<ColorCameraProperties> props) : DeviceNodeCRTP(std::move(props)), initialControl(properties.initialControl) {}

ColorCamera::~ColorCamera() = default;

void ColorCamera::setBoardSocket(CameraBoardSocket boardSocket) {
    properties.boardSocket = boardSocket;
}

CameraBoardSocket ColorCamera::getBoardSocket() const {
    return properties.boardSocket;
}

void ColorCamera::setCamera(std::string name) {
    properties.cameraName = std::move(name);
}

std::string ColorCamera::getCamera() const {
    return properties.cameraName;
}

// Accepts 0 to 3 and throws std::invalid_argument otherwise. The check runs before the assignment,
// so a refused id leaves the previous socket in place.
void ColorCamera::setCamId(std::int64_t id) {
    properties.boardSocket = detail::socketFromCamId(id);
}

// Plain number of the stored socket. setBoardSocket stores its argument unchecked, so the result
// is not bound to the 0 to 3 that setCamId accepts.
std::int64_t ColorCamera::getCamId() const {
    return static_cast<std::int64_t>(properties.boardSocket);
}

void ColorCamera::setImageOrientation(CameraImageOrientation orientation) {
    properties.imageOrientation = orientation;
}

CameraImageOrientation ColorCamera::getImageOrientation() const {
    return properties.imageOrientation;
}

void ColorCamera::setPreviewType(ImgFrame::Type type) {
    properties.previewType = type;
}

ImgFrame::Type ColorCamera::getPreviewType() const {
    return properties.previewType;
}

// Swaps the layout and keeps colour order and sample type, for example BGR888p to BGR888i. YUV422
// and YUV444 have partners too; a type without one stays as it is, and getInterleaved then still
// returns false.
void ColorCamera::setInterleaved(bool interleaved) {
    properties.previewType = interleaved ? interleavedPartner(properties.previewType) : planarPartner(properties.previewType);
}

bool ColorCamera::getInterleaved() const {
    return isInterleaved(properties.previewType);
}

void ColorCamera::setFp16(bool fp16) {
    // Throws when the preview type is neither RGB nor BGR, before anything is changed. A YUV
    // preview therefore needs setColorOrder or setPreviewType first. RGB888i with `fp16` true
    // becomes RGBF16F16F16i.
    const auto order = getColorOrder();
    properties.previewType = rgbType(order, getInterleaved(), fp16);
}

bool ColorCamera::getFp16() const {
    return isFp16(properties.previewType);
}

void ColorCamera::setColorOrder(ColorCameraProperties::ColorOrder order) {
    // Other orders are ignored without an error, and the preview type stays. Unlike setFp16 this
    // method does not ask for the current order, so it also works from a YUV type: YUV422i with
    // BGR becomes BGR888i.
    if(order != ColorOrder::RGB && order != ColorOrder::BGR) return;
    // Any non-interleaved type, YUV and raw included, becomes a planar RGB or BGR type.
    properties.previewType = rgbType(order, getInterleaved(), getFp16());
}

// Answers for the eight RGB and BGR types, whatever their layout or sample type, and throws
// std::runtime_error for the rest.
ColorCameraProperties::ColorOrder ColorCamera::getColorOrder() const {
    switch(properties.previewType) {
        case Type::RGB888p:
        case Type::RGB888i:
        case Type::RGBF16F16F16p:
        case Type::RGBF16F16F16i: return ColorOrder::RGB;
        case Type::BGR888p:
        case Type::BGR888i:
        case Type::BGRF16F16F16p:
        case Type::BGRF16F16F16i: return ColorOrder::BGR;
        default: throw std::runtime_error("Don't call getColorOrder() for wrong previewType");
    }
}

void ColorCamera::setPreviewSize(int width, int height) {
    properties.previewWidth = static_cast<std::uint32_t>(width);
    properties.previewHeight = static_cast<std::uint32_t>(height);
}

void ColorCamera::setPreviewSize(std::tuple<int, int> size) {
    setPreviewSize(std::get<0>(size), std::get<1>(size));
}

std::tuple<int, int> ColorCamera::getPreviewSize() const {
    return {getPreviewWidth(), getPreviewHeight()};
}

int ColorCamera::getPreviewWidth() const {
    return static_cast<int>(properties.previewWidth);
}

int ColorCamera::getPreviewHeight() const {
    return static_cast<int>(properties.previewHeight);
}

// Stores the request as given. getVideoSize does not read it back directly but derives a size from
// all the properties, so the two can differ. The still size works the same way.
void ColorCamera::setVideoSize(int width, int height) {
    properties.videoWidth = width;
    properties.videoHeight = height;
}

void ColorCamera::setVideoSize(std::tuple<int, int> size) {
    setVideoSize(std::get<0>(size), std::get<1>(size));
}

void ColorCamera::setStillSize(int width, int height) {
    properties.stillWidth = width;
    properties.stillHeight = height;
}

void ColorCamera::setStillSize(std::tuple<int, int> size) {
    setStillSize(std::get<0>(size), std::get<1>(size));
}

void ColorCamera::setMockIspSize(int width, int height) {
    properties.mockIspWidth = width;
    properties.mockIspHeight = height;
}

// The other three overloads end here. The order is horizontal numerator and denominator, then
// vertical numerator and denominator, and no ratio is checked at this point.
void ColorCamera::setIspScale(int horizNumerator, int horizDenominator, int vertNumerator, int vertDenominator) {
    properties.ispScale = {horizNumerator, horizDenominator, vertNumerator, vertDenominator};
}

// One ratio for both axes: 2 and 3 are stored as {2, 3, 2, 3}.
void ColorCamera::setIspScale(int numerator, int denominator) {
    setIspScale(numerator, denominator, numerator, denominator);
}

void ColorCamera::setIspScale(std::tuple<int, int> scale) {
    setIspScale(std::get<0>(scale), std::get<1>(scale));
}

void ColorCamera::setIspScale(std::tuple<int, int> horizScale, std::tuple<int, int> vertScale) {
    setIspScale(std::get<0>(horizScale), std::get<1>(horizScale), std::get<0>(vertScale), std::get<1>(vertScale));
}

void ColorCamera::setResolution(ColorCameraProperties::SensorResolution resolution) {
    properties.resolution = resolution;
}

ColorCameraProperties::SensorResolution ColorCamera::getResolution() const {
    return properties.resolution;
}

void ColorCamera::setFps(float fps) {
    properties.fps = fps;
}

float ColorCamera::getFps() const {
    // 0 and -1 stand for "no rate set" and are reported as 30. The properties keep the marker, so
    // code reading `properties.fps` directly has to handle it too. Exact comparison works because
    // the markers are stored, not computed.
    if(properties.fps == 0.0f || properties.fps == -1.0f) return 30.0f;
    return properties.fps;
}

void ColorCamera::setIsp3aFps(int isp3aFps) {
    properties.isp3aFps = isp3aFps;
}

void ColorCamera::setFrameEventFilter(const std::vector<FrameEvent>& events) {
    properties.eventFilter = events;
}

std::vector<FrameEvent> ColorCamera::getFrameEventFilter() const {
    return properties.eventFilter;
}

void ColorCamera::sensorCenterCrop() {
    // -1 marks a centred crop. It lies outside the range setSensorCrop accepts, so an explicit
    // crop cannot be mistaken for it; getSensorCrop works out the position when asked.
    properties.sensorCropX = -1.0f;
    properties.sensorCropY = -1.0f;
}

void ColorCamera::setSensorCrop(float x, float y) {
    // Written as "not inside" so that NaN is refused too.
    if(!(x >= 0.0f && x < 1.0f)) throw std::invalid_argument("Sensor crop x must be specified as normalized value [0:1)");
    if(!(y >= 0.0f && y < 1.0f)) throw std::invalid_argument("Sensor crop y must be specified as normalized value [0:1)");
    // Both values are stored after both checks have passed, so a refused y does not leave a new x
    // beside the old y.
    properties.sensorCropX = x;
    properties.sensorCropY = y;
}

std::tuple<float, float> ColorCamera::getSensorCrop() const {
    // One marker on either axis is enough to have both axes recomputed as centred.
    if(properties.sensorCropX != -1.0f && properties.sensorCropY != -1.0f) return {properties.sensorCropX, properties.sensorCropY};
    const auto [sensorWidth, sensorHeight] = getResolutionSize();
    const auto [videoWidth, videoHeight] = getVideoSize();
    // Half the margin, floored to a whole pixel, then normalized by the sensor size. A 1920x1080
    // sensor with 1280x720 video gives floor(640 * 0.5) / 1920 = 320 / 1920, about 0.167, and for
    // y 180 / 1080, the same. A margin of 5 pixels would start at 2. Because it is computed per
    // call, the result follows later changes of resolution or video size.
    const float x = std::floor(static_cast<float>(sensorWidth - videoWidth) * 0.5f) / static_cast<float>(sensorWidth);
    const float y = std::floor(static_cast<float>(sensorHeight - videoHeight) * 0.5f) / static_cast<float>(sensorHeight);
    return {x, y};
}

float ColorCamera::getSensorCropX() const {
    return std::get<0>(getSensorCrop());
}

float ColorCamera::getSensorCropY() const {
    return std::get<1>(getSensorCrop());
}

void ColorCamera::setPreviewKeepAspectRatio(bool keep) {
    properties.previewKeepAspectRatio = keep;
}

bool ColorCamera::getPreviewKeepAspectRatio() const {
    return properties.previewKeepAspectRatio;
}

// The order is raw, ISP, preview, video, still. All five are plain ints, so swapped arguments
// compile without complaint.
void ColorCamera::setNumFramesPool(int raw, int isp, int preview, int video, int still) {
    properties.numFramesPoolRaw = raw;
    properties.numFramesPoolIsp = isp;
    properties.numFramesPoolPreview = preview;
    properties.numFramesPoolVideo = video;
    properties.numFramesPoolStill = still;
}

void ColorCamera::setRawNumFramesPool(int num) {
    properties.numFramesPoolRaw = num;
}

void ColorCamera::setIspNumFramesPool(int num) {
    properties.numFramesPoolIsp = num;
}

void ColorCamera::setPreviewNumFramesPool(int num) {
    properties.numFramesPoolPreview = num;
}

void ColorCamera::setVideoNumFramesPool(int num) {
    properties.numFramesPoolVideo = num;
}

void ColorCamera::setStillNumFramesPool(int num) {
    properties.numFramesPoolStill = num;
}

int ColorCamera::getRawNumFramesPool() const {
    return properties.numFramesPoolRaw;
}

int ColorCamera::getIspNumFramesPool() const {
    return properties.numFramesPoolIsp;
}

int ColorCamera::getPreviewNumFramesPool() const {
    return properties.numFramesPoolPreview;
}

int ColorCamera::getVideoNumFramesPool() const {
    return properties.numFramesPoolVideo;
}

int ColorCamera::getStillNumFramesPool() const {
    return properties.numFramesPoolStill;
}

void ColorCamera::setRawOutputPacked(bool packed) {
    properties.rawPacked = packed;
}

// Depends on the resolution setting alone; ISP scale, video size and crop do not enter.
std::tuple<int, int> ColorCamera::getResolutionSize() const {
    return engine::colorSensorSize(properties.resolution);
}

int ColorCamera::getResolutionWidth() const {
    return std::get<0>(getResolutionSize());
}

int ColorCamera::getResolutionHeight() const {
    return std::get<1>(getResolutionSize());
}

// Worked out from the current properties on each call and not cached here, so the getters reflect
// the latest settings. The width and height getters each compute the whole pair and take one half.
std::tuple<int, int> ColorCamera::getIspSize() const {
    return engine::colorIspSize(properties);
}

int ColorCamera::getIspWidth() const {
    return std::get<0>(getIspSize());
}

int ColorCamera::getIspHeight() const {
    return std::get<1>(getIspSize());
}

std::tuple<int, int> ColorCamera::getVideoSize() const {
    return engine::colorVideoSize(properties);
}

int ColorCamera::getVideoWidth() const {
    return std::get<0>(getVideoSize());
}

int ColorCamera::getVideoHeight() const {
    return std::get<1>(getVideoSize());
}

std::tuple<int, int> ColorCamera::getStillSize() const {
    return engine::colorStillSize(properties);
}

int ColorCamera::getStillWidth() const {
    return std::get<0>(getStillSize());
}

int ColorCamera::getStillHeight() const {
    return std::get<1>(getStillSize());
}

// Uses none of the camera's settings; the rounding is that of engine::scaledSize.
int ColorCamera::getScaledSize(int input, int numerator, int denominator) {
    return engine::scaledSize(input, numerator, denominator);
}

ColorCameraProperties& ColorCamera::getProperties() {
    // Settings made on initialControl are put into the properties here, so this has to come before
    // the properties are handed out.
    properties.initialControl = initialControl;
    return properties;
}

SourceNode::NodeRecordParams ColorCamera::getNodeRecordParams() const {
    // Throws while the socket is AUTO, so a concrete socket must be set before recording or replay
    // asks for these parameters.
    return detail::cameraRecordParams(properties.boardSocket);
}

}  // namespace node
}  // namespace zel
