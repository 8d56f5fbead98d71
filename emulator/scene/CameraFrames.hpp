// Image frames of an emulated camera: the geometry from sensor to output, the rendering of the scene
// through it, and the metadata a real camera attaches (device-clock timestamps, settings, socket).
#pragma once

#include <array>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scene/BoardScene.hpp"
#include "scene/PixelFormats.hpp"
#include "scene/Scene.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace emulator {

/// How an output of another aspect ratio than the sensor is made: centre crop, stretch, or scale
/// to fit with black bars.
enum class Fit { Crop, Stretch, Letterbox };

/// One camera output: its sensor, the output size and pixel format.
struct CameraOutput {
    CameraBoardSocket socket = CameraBoardSocket::CAM_A;
    int sensorWidth = 1920;
    int sensorHeight = 1080;
    int width = 1920;
    int height = 1080;
    ImgFrame::Type type = ImgFrame::Type::NV12;
    Fit fit = Fit::Crop;
    /// Send only the metadata (frame specs included), no pixels.
    bool metadataOnly = false;
    /// The camera's true turn from straight ahead about its centre (rotation vector, radians),
    /// which the calibration does not know.
    std::array<double, 3> rotation{};
    /// When set, the camera sees this still board scene instead of the moving default scene.
    std::shared_ptr<const BoardScene> board{};
    /// What the moving scene holds when there is no board scene.
    SceneLayout scene = SceneLayout::Card;
    /// The device the frame's extrinsics are relative to (their `toDeviceId`).
    std::string deviceId{};
    /// The lens bends the picture as the calibration's distortion model and coefficients say, and
    /// the frame states that lens; otherwise the camera is an ideal pinhole and states none.
    bool lensDistortion = false;
    /// The output asked for its lens distortion removed: the bent picture goes through the
    /// library's undistortion into the output's intrinsics (kept, or those `alphaScaling` gives
    /// as OpenCV's free scaling), and the frame states no lens.
    bool undistorted = false;
    std::optional<float> alphaScaling{};
};

/// What the sensor and its lens make of the scene's light, beside the geometry.
struct SensorResponse {
    /// The light gathered against what the automatic exposure gathers.
    double exposureGain = 1.0;
    /// Gains of the blue, green and red channels of a colour sensor: all 1 under the automatic
    /// white balance.
    std::array<double, 3> whiteBalance{1.0, 1.0, 1.0};
    /// The distance in metres the lens is focused at; empty for a picture sharp throughout.
    std::optional<double> focus{};

    bool operator==(const SensorResponse& other) const {
        return exposureGain == other.exposureGain && whiteBalance == other.whiteBalance && focus == other.focus;
    }
    bool operator!=(const SensorResponse& other) const {
        return !(*this == other);
    }
};

/// Sensor-to-output geometry: source size and intrinsics of the sensor from the calibration, then
/// the crop and scale (or scale and padding) that `output.fit` asks for, and the camera's extrinsics.
ImgTransformation outputTransformation(const CalibrationHandler& calibration, const CameraOutput& output);

/// The pinhole that sees exactly what the output shows: intrinsics of `transformation`, centre of the
/// sensor on the rig. For Letterbox the picture area is the part inside the bars.
PinholeCamera outputCamera(const CalibrationHandler& calibration, const CameraOutput& output, const ImgTransformation& transformation);

/// The picture of `output` at scene time `t`, BGR, or grey for a mono sensor (`grey`). With a
/// `focus` distance the moving scene is seen through the camera's focusing lens focused there, each
/// point blurred by its distance from it (a board scene stays sharp); without, sharp throughout.
cv::Mat renderOutput(const CalibrationHandler& calibration, const CameraOutput& output, double t, bool grey, std::optional<double> focus = std::nullopt);

/// The picture a mono sensor takes of the light in `bgr` (BT.601 weights).
cv::Mat greyPicture(const cv::Mat& bgr);

/// What output `output` shows of `picture`, a picture of the whole sensor (output.sensorWidth x
/// output.sensorHeight): the crop, scale or bars that `outputTransformation` states. Throws
/// std::invalid_argument for a picture of another size.
cv::Mat fitToOutput(const cv::Mat& picture, const CameraOutput& output);

/// A complete frame: pixels of frame `sequenceNum` (scene time sequenceNum / settings.fps), device and
/// host timestamps both `deviceTime` (emulator and host share the machine's steady clock), the
/// camera settings, the socket as instance number and the transformation. The picture is seen
/// through the lens focused as `response` says, its light scaled by the exposure gain (each channel
/// clipped at white), then a colour picture's channels scaled by the white balance's gains, all
/// before the pixel format. The default response leaves the pixels as rendered.
std::shared_ptr<ImgFrame> makeFrame(const CalibrationHandler& calibration,
                                    const CameraOutput& output,
                                    std::int64_t sequenceNum,
                                    std::chrono::steady_clock::time_point deviceTime,
                                    const ImgFrame::CameraSettings& settings,
                                    bool grey,
                                    const SensorResponse& response = {});

/// The same frame rendered through the cameras of `rig` (where they truly stand), stating the
/// geometry of `stated` (what the device believes of them).
std::shared_ptr<ImgFrame> makeFrame(const CalibrationHandler& rig,
                                    const CalibrationHandler& stated,
                                    const CameraOutput& output,
                                    std::int64_t sequenceNum,
                                    std::chrono::steady_clock::time_point deviceTime,
                                    const ImgFrame::CameraSettings& settings,
                                    bool grey,
                                    const SensorResponse& response = {});

/// `picture` (8-bit, any channels) as a sensor exposed `gain` times as long sees it: each value
/// scaled and clipped at 255. A gain of 1 returns it untouched.
cv::Mat exposed(cv::Mat picture, double gain);

}  // namespace emulator
}  // namespace zel
