// Camera frames of the emulated device, rendered through the same geometry their metadata states.
#include "scene/CameraFrames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/camera/LensFocus.hpp"
#include "pipeline/node/host/camera/WhiteBalance.hpp"
#include "pipeline/node/host/manip/OffsetMemory.hpp"
#include "pipeline/node/host/manip/Warp.hpp"
#include "zelvio/pipeline/datatype/CameraModels.hpp"

namespace zel {
namespace emulator {
namespace {

// The placement of the picture inside a letterboxed output.
struct Bars {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

Bars letterboxBars(const CameraOutput& output) {
    const double s = std::min(static_cast<double>(output.width) / output.sensorWidth, static_cast<double>(output.height) / output.sensorHeight);
    Bars bars;
    bars.width = std::min(output.width, static_cast<int>(std::lround(output.sensorWidth * s)));
    bars.height = std::min(output.height, static_cast<int>(std::lround(output.sensorHeight * s)));
    bars.left = (output.width - bars.width) / 2;
    bars.top = (output.height - bars.height) / 2;
    return bars;
}

// The centred part of the sensor that a cropped output shows: the output's aspect ratio, as large
// as the sensor allows.
cv::Rect cropOf(const CameraOutput& output) {
    const double s = std::max(static_cast<double>(output.width) / output.sensorWidth, static_cast<double>(output.height) / output.sensorHeight);
    const int cropWidth = std::min(output.sensorWidth, static_cast<int>(std::lround(output.width / s)));
    const int cropHeight = std::min(output.sensorHeight, static_cast<int>(std::lround(output.height / s)));
    return {(output.sensorWidth - cropWidth) / 2, (output.sensorHeight - cropHeight) / 2, cropWidth, cropHeight};
}

void checkSizes(const CameraOutput& output) {
    if(output.sensorWidth <= 0 || output.sensorHeight <= 0 || output.width <= 0 || output.height <= 0) {
        throw std::invalid_argument("camera output and sensor sizes must be positive");
    }
}

// The lens of a camera as a calibration states it. Only the perspective model bends the pictures
// (the model the undistortion removes); without coefficients, with all of them zero or under
// another model the camera stays an ideal pinhole.
struct Lens {
    CameraModel model = CameraModel::PERSPECTIVE;
    std::vector<float> coefficients;
    bool bends() const {
        return model == CameraModel::PERSPECTIVE && hasNonZeroDistortion(coefficients);
    }
};

Lens lensOf(const CalibrationHandler& calibration, const CameraOutput& output) {
    Lens lens;
    if(!output.lensDistortion || !calibration.hasCameraCalibration(output.socket)) return lens;
    lens.model = calibration.getDistortionModel(output.socket);
    lens.coefficients = calibration.getDistortionCoefficients(output.socket);
    return lens;
}

cv::Matx33d matrixOf(const ImgTransformation::Matrix3x3& k) {
    return cv::Matx33d(k[0][0], k[0][1], k[0][2], k[1][0], k[1][1], k[1][2], k[2][0], k[2][1], k[2][2]);
}

cv::Matx33d matrixOf(const PinholeCamera& camera) {
    return cv::Matx33d(camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0);
}

std::array<float, 9> floatsOf(const cv::Matx33d& m) {
    std::array<float, 9> out{};
    for(int i = 0; i < 9; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(m.val[i]);
    return out;
}

// The intrinsics an undistorted output shows: the bent picture's own, or with an alpha scaling
// OpenCV's free scaling of them (0: only pixels the sensor saw, 1: every pixel it saw).
cv::Matx33d straightIntrinsics(const cv::Matx33d& bent, const Lens& lens, const CameraOutput& output) {
    if(!output.alphaScaling) return bent;
    return cv::getOptimalNewCameraMatrix(bent, lens.coefficients, cv::Size(output.width, output.height), *output.alphaScaling);
}

// Sensor-to-output geometry without the lens.
ImgTransformation pinholeTransformation(const CalibrationHandler& calibration, const CameraOutput& output);

}  // namespace

ImgTransformation outputTransformation(const CalibrationHandler& calibration, const CameraOutput& output) {
    ImgTransformation transformation = pinholeTransformation(calibration, output);
    const Lens lens = lensOf(calibration, output);
    if(!lens.bends()) return transformation;
    if(!output.undistorted) {
        transformation.setDistortionModel(lens.model);
        transformation.setDistortionCoefficients(lens.coefficients);
        return transformation;
    }
    // The undistortion re-samples into its own intrinsics: a scale and shift after the output's.
    const cv::Matx33d bent = matrixOf(transformation.getIntrinsicMatrix());
    const cv::Matx33d step = straightIntrinsics(bent, lens, output) * bent.inv();
    ImgTransformation::Matrix3x3 m{};
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = static_cast<float>(step(i, j));
    }
    transformation.addTransformation(m);
    transformation.setSize(output.width, output.height);
    return transformation;
}

namespace {

ImgTransformation pinholeTransformation(const CalibrationHandler& calibration, const CameraOutput& output) {
    checkSizes(output);
    const PinholeCamera sensor = cameraFromCalibration(calibration, output.socket, output.sensorWidth, output.sensorHeight);
    ImgTransformation transformation;
    transformation.setSourceSize(output.sensorWidth, output.sensorHeight);
    transformation.setSize(output.sensorWidth, output.sensorHeight);
    transformation.setIntrinsicMatrix({{{static_cast<float>(sensor.fx), 0.0f, static_cast<float>(sensor.cx)},
                                        {0.0f, static_cast<float>(sensor.fy), static_cast<float>(sensor.cy)},
                                        {0.0f, 0.0f, 1.0f}}});
    // The picture is rendered as an ideal pinhole, so the frame states no lens distortion.
    try {
        if(calibration.hasCameraCalibration(output.socket)) {
            // Every frame states its pose in one frame of reference, the origin of the calibration's
            // chain (which states itself as the identity), so frames of any two cameras can be related.
            CameraBoardSocket origin = CameraBoardSocket::AUTO;
            const auto toOrigin = calibration.getExtrinsicsToOrigin(output.socket, false, origin);
            Extrinsics extrinsics(toOrigin, origin, LengthUnit::CENTIMETER);
            CameraBoardSocket specOrigin = CameraBoardSocket::AUTO;
            const auto specToOrigin = calibration.getExtrinsicsToOrigin(output.socket, true, specOrigin);
            extrinsics.specTranslation = Point3f(specToOrigin.at(0).at(3), specToOrigin.at(1).at(3), specToOrigin.at(2).at(3));
            extrinsics.toDeviceId = output.deviceId;
            transformation.setExtrinsics(extrinsics);
        }
    } catch(const std::exception&) {
        // A calibration without usable extrinsics leaves the frame's extrinsics at their default.
    }

    const double sx = static_cast<double>(output.width) / output.sensorWidth;
    const double sy = static_cast<double>(output.height) / output.sensorHeight;
    switch(output.fit) {
        case Fit::Stretch:
            transformation.addScale(static_cast<float>(sx), static_cast<float>(sy));
            break;
        case Fit::Letterbox: {
            const Bars bars = letterboxBars(output);
            transformation.addScale(static_cast<float>(bars.width) / output.sensorWidth, static_cast<float>(bars.height) / output.sensorHeight);
            transformation.setSize(bars.width, bars.height);
            transformation.addPadding(bars.top, output.height - bars.height - bars.top, bars.left, output.width - bars.width - bars.left);
            break;
        }
        case Fit::Crop: {
            const cv::Rect crop = cropOf(output);
            transformation.addCrop(crop.x, crop.y, crop.width, crop.height);
            transformation.addScale(static_cast<float>(output.width) / crop.width, static_cast<float>(output.height) / crop.height);
            break;
        }
    }
    transformation.setSize(output.width, output.height);
    return transformation;
}

}  // namespace

PinholeCamera outputCamera(const CalibrationHandler& calibration, const CameraOutput& output, const ImgTransformation& transformation) {
    const PinholeCamera sensor = cameraFromCalibration(calibration, output.socket, output.sensorWidth, output.sensorHeight);
    const auto k = transformation.getIntrinsicMatrix();
    PinholeCamera camera = sensor;
    camera.width = output.width;
    camera.height = output.height;
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    return camera;
}

namespace {
// Rodrigues' formula: the rotation by |v| radians about v.
cv::Matx33d rotationFromVector(const std::array<double, 3>& v) {
    const double angle = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if(angle < 1e-15) return cv::Matx33d::eye();
    const cv::Vec3d k(v[0] / angle, v[1] / angle, v[2] / angle);
    const cv::Matx33d cross(0, -k[2], k[1], k[2], 0, -k[0], -k[1], k[0], 0);
    return cv::Matx33d::eye() + std::sin(angle) * cross + (1.0 - std::cos(angle)) * (cross * cross);
}

// The distance along the optical axis of what each pixel of `camera` sees of the moving scene.
cv::Mat sceneDepth(const PinholeCamera& camera, double t, SceneLayout layout) {
    std::vector<SceneHit> hits;
    Scene::surfaces(camera, t, layout, hits);
    cv::Mat depth(camera.height, camera.width, CV_32FC1);
    for(int y = 0; y < camera.height; ++y) {
        auto* row = depth.ptr<float>(y);
        const SceneHit* hit = hits.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(camera.width);
        for(int x = 0; x < camera.width; ++x) row[x] = static_cast<float>(hit[x].depth);
    }
    return depth;
}

// The straight picture `camera` sees, turned as the camera truly stands and blurred by the focus.
cv::Mat pinholePicture(const CalibrationHandler& calibration, const CameraOutput& output, const PinholeCamera& camera, double t, std::optional<double> focus) {
    cv::Mat bgr = output.board ? output.board->render(calibration, output.socket, camera) : Scene::render(camera, t, output.scene);
    // The board scene knows no distance per pixel, so only the moving scene goes through the focus.
    const bool throughFocus = focus.has_value() && !output.board;
    cv::Mat depth = throughFocus ? sceneDepth(camera, t, output.scene) : cv::Mat();
    if(output.rotation != std::array<double, 3>{}) {
        // A camera turned about its centre sees the straight-ahead picture through K R K^-1.
        const cv::Matx33d intrinsics = matrixOf(camera);
        const cv::Matx33d turn = rotationFromVector(output.rotation);
        const cv::Mat homography(intrinsics * turn * intrinsics.inv());
        cv::Mat turned;
        cv::warpPerspective(bgr, turned, homography, bgr.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        bgr = turned;
        if(throughFocus) {
            // Distances are not blended across an edge; what lies outside the view counts as far.
            cv::Mat turnedDepth;
            cv::warpPerspective(depth, turnedDepth, homography, depth.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
            depth = turnedDepth;
        }
    }
    // The lens blurs the light before the bars frame it.
    if(throughFocus) bgr = engine::defocused(bgr, depth, std::sqrt(camera.fx * camera.fy), engine::FocusLens::ApertureMetres, *focus);
    return bgr;
}

// Where the light of each pixel of a bent picture comes from in the straight picture of the same
// intrinsics, on a canvas that reaches as far as the lens pulls: the canvas's origin lies at
// (left, top) of the straight picture.
struct LensMap {
    cv::Mat x, y;
    int left = 0, top = 0, width = 0, height = 0;
};

// A lens never pulls from further than this many picture sizes beyond the picture; coefficients
// that would (a calibration set by the host can hold any) see black there, instead of a canvas
// too large to render.
constexpr double LensReach = 1.0;

LensMap lensMapOf(const PinholeCamera& camera, const Lens& lens) {
    LensMap map;
    map.x.create(camera.height, camera.width, CV_32FC1);
    map.y.create(camera.height, camera.width, CV_32FC1);
    const double lowX = -LensReach * camera.width, highX = (1.0 + LensReach) * camera.width;
    const double lowY = -LensReach * camera.height, highY = (1.0 + LensReach) * camera.height;
    double minX = 0, maxX = camera.width - 1.0, minY = 0, maxY = camera.height - 1.0;
    for(int v = 0; v < camera.height; ++v) {
        auto* mx = map.x.ptr<float>(v);
        auto* my = map.y.ptr<float>(v);
        for(int u = 0; u < camera.width; ++u) {
            // The library's own inverse of the lens model, from the bent pixel's normalised point.
            const Vec3f bent{static_cast<float>((u - camera.cx) / camera.fx), static_cast<float>((v - camera.cy) / camera.fy), 1.0f};
            const Vec3f ray = undistortPoint(bent, lens.model, lens.coefficients);
            double x = camera.fx * ray[0] / ray[2] + camera.cx;
            double y = camera.fy * ray[1] / ray[2] + camera.cy;
            if(!std::isfinite(x) || !std::isfinite(y) || x < lowX || x > highX || y < lowY || y > highY) {
                x = y = -std::numeric_limits<float>::max();
            } else {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
            mx[u] = static_cast<float>(x);
            my[u] = static_cast<float>(y);
        }
    }
    // One pixel more on each side for the bilinear samples.
    map.left = static_cast<int>(std::floor(minX)) - 1;
    map.top = static_cast<int>(std::floor(minY)) - 1;
    map.width = static_cast<int>(std::ceil(maxX)) + 2 - map.left;
    map.height = static_cast<int>(std::ceil(maxY)) + 2 - map.top;
    map.x -= static_cast<float>(map.left);
    map.y -= static_cast<float>(map.top);
    return map;
}

// The lens maps and undistortions a camera's thread made, kept while the geometry stays: building
// them takes longer than a frame.
struct LensKey {
    std::vector<double> values;
    bool operator<(const LensKey& other) const {
        return values < other.values;
    }
};

LensKey keyOf(const PinholeCamera& camera, const Lens& lens, const cv::Matx33d& straight = cv::Matx33d::zeros()) {
    LensKey key;
    key.values = {static_cast<double>(camera.width), static_cast<double>(camera.height), camera.fx, camera.fy, camera.cx, camera.cy, static_cast<double>(lens.model)};
    key.values.insert(key.values.end(), lens.coefficients.begin(), lens.coefficients.end());
    key.values.insert(key.values.end(), straight.val, straight.val + 9);
    return key;
}

// Each camera renders on a thread of its own, so each thread keeps its own few entries.
constexpr std::size_t LensCacheEntries = 16;

template <typename Value, typename Make>
Value& cached(std::map<LensKey, Value>& cache, const LensKey& key, Make&& make) {
    auto found = cache.find(key);
    if(found != cache.end()) return found->second;
    if(cache.size() >= LensCacheEntries) cache.clear();
    return cache.emplace(key, make()).first->second;
}

// The bent picture the lens makes of the scene `camera` would see as a pinhole.
cv::Mat bentPicture(const CalibrationHandler& calibration, const CameraOutput& output, const PinholeCamera& camera, const Lens& lens, double t, std::optional<double> focus) {
    thread_local std::map<LensKey, LensMap> maps;
    const LensMap& map = cached(maps, keyOf(camera, lens), [&] { return lensMapOf(camera, lens); });
    PinholeCamera canvas = camera;
    canvas.width = map.width;
    canvas.height = map.height;
    canvas.cx = camera.cx - map.left;
    canvas.cy = camera.cy - map.top;
    cv::Mat bent;
    cv::remap(pinholePicture(calibration, output, canvas, t, focus), bent, map.x, map.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return bent;
}

// `bent` (BGR) through the library's undistortion from intrinsics `from` into `to`.
cv::Mat straightenedPicture(const cv::Mat& bent, const cv::Matx33d& from, const cv::Matx33d& to, const PinholeCamera& camera, const Lens& lens) {
    thread_local std::map<LensKey, std::unique_ptr<impl::UndistortOpenCvImpl>> undistortions;
    auto& undistortion = cached(undistortions, keyOf(camera, lens, to), [] { return std::make_unique<impl::UndistortOpenCvImpl>(nullptr); });
    const auto w = static_cast<std::uint32_t>(bent.cols), h = static_cast<std::uint32_t>(bent.rows);
    const int status = undistortion->build(floatsOf(from), floatsOf(to), lens.coefficients, ImgFrame::Type::BGR888i, w, h, w, h);
    if(status != impl::UndistortOpenCvImpl::kFinal && status != impl::UndistortOpenCvImpl::kCached) {
        throw std::runtime_error("the undistortion of a camera output refused its intrinsics (status " + std::to_string(status) + ")");
    }
    const std::size_t bytes = bent.total() * bent.elemSize();
    auto source = std::make_shared<impl::_ImageManipMemory>(bytes);
    auto target = std::make_shared<impl::_ImageManipMemory>(bytes);
    const cv::Mat packed = bent.isContinuous() ? bent : bent.clone();
    std::memcpy(source->getOffsetData().data(), packed.data, bytes);
    const auto plane = [&](std::shared_ptr<OffsetMemory> data) {
        impl::UndistortInput input;
        input.width = w;
        input.height = h;
        input.stride = static_cast<std::uint64_t>(w) * 3;
        input.bpp = 1;
        input.channels = 3;
        input.data = std::move(data);
        return input;
    };
    undistortion->undistort(plane(source), plane(target), 0);
    cv::Mat straight(bent.rows, bent.cols, CV_8UC3);
    std::memcpy(straight.data, target->getOffsetData().data(), bytes);
    return straight;
}

}  // namespace

cv::Mat renderOutput(const CalibrationHandler& calibration, const CameraOutput& output, double t, bool grey, std::optional<double> focus) {
    const ImgTransformation pinhole = pinholeTransformation(calibration, output);
    const PinholeCamera camera = outputCamera(calibration, output, pinhole);
    const Lens lens = lensOf(calibration, output);
    cv::Mat bgr;
    if(!lens.bends()) {
        bgr = pinholePicture(calibration, output, camera, t, focus);
    } else if(!output.undistorted) {
        bgr = bentPicture(calibration, output, camera, lens, t, focus);
    } else {
        // As the device does it: the sensor's bent picture, undistorted.
        const cv::Matx33d bent = matrixOf(camera);
        bgr = straightenedPicture(bentPicture(calibration, output, camera, lens, t, focus), bent, straightIntrinsics(bent, lens, output), camera, lens);
    }
    if(output.fit == Fit::Letterbox) {
        const Bars bars = letterboxBars(output);
        cv::Mat framed(bgr.size(), bgr.type(), cv::Scalar::all(0));
        bgr(cv::Rect(bars.left, bars.top, bars.width, bars.height)).copyTo(framed(cv::Rect(bars.left, bars.top, bars.width, bars.height)));
        bgr = framed;
    }
    return grey ? greyPicture(bgr) : bgr;
}

cv::Mat greyPicture(const cv::Mat& bgr) {
    // A mono sensor sees the same light as one channel: the BT.601 weights of OpenCV's grey.
    cv::Mat mono(bgr.rows, bgr.cols, CV_8UC1);
    for(int y = 0; y < bgr.rows; ++y) {
        const auto* p = bgr.ptr<std::uint8_t>(y);
        auto* q = mono.ptr<std::uint8_t>(y);
        for(int x = 0; x < bgr.cols; ++x, p += 3) q[x] = static_cast<std::uint8_t>((p[2] * 4899 + p[1] * 9617 + p[0] * 1868 + 8192) >> 14);
    }
    return mono;
}

cv::Mat fitToOutput(const cv::Mat& picture, const CameraOutput& output) {
    checkSizes(output);
    if(picture.cols != output.sensorWidth || picture.rows != output.sensorHeight) {
        throw std::invalid_argument("the picture is not of the output's sensor size");
    }
    const cv::Size size(output.width, output.height);
    // Shrinking averages the pixels it merges, as a scaler does; growing interpolates.
    const auto scaled = [](const cv::Mat& from, cv::Size to) {
        if(from.size() == to) return from.clone();
        cv::Mat result;
        cv::resize(from, result, to, 0, 0, to.width < from.cols || to.height < from.rows ? cv::INTER_AREA : cv::INTER_LINEAR);
        return result;
    };
    switch(output.fit) {
        case Fit::Stretch:
            return scaled(picture, size);
        case Fit::Letterbox: {
            const Bars bars = letterboxBars(output);
            cv::Mat framed(size, picture.type(), cv::Scalar::all(0));
            scaled(picture, cv::Size(bars.width, bars.height)).copyTo(framed(cv::Rect(bars.left, bars.top, bars.width, bars.height)));
            return framed;
        }
        case Fit::Crop:
            break;
    }
    return scaled(picture(cropOf(output)), size);
}

std::shared_ptr<ImgFrame> makeFrame(const CalibrationHandler& calibration,
                                    const CameraOutput& output,
                                    std::int64_t sequenceNum,
                                    std::chrono::steady_clock::time_point deviceTime,
                                    const ImgFrame::CameraSettings& settings,
                                    bool grey,
                                    const SensorResponse& response) {
    return makeFrame(calibration, calibration, output, sequenceNum, deviceTime, settings, grey, response);
}

cv::Mat exposed(cv::Mat picture, double gain) {
    if(gain == 1.0) return picture;
    // convertTo rounds and saturates each value, so a bright region stops at white.
    cv::Mat scaled;
    picture.convertTo(scaled, -1, gain);
    return scaled;
}

std::shared_ptr<ImgFrame> makeFrame(const CalibrationHandler& rig,
                                    const CalibrationHandler& stated,
                                    const CameraOutput& output,
                                    std::int64_t sequenceNum,
                                    std::chrono::steady_clock::time_point deviceTime,
                                    const ImgFrame::CameraSettings& settings,
                                    bool grey,
                                    const SensorResponse& response) {
    const double fps = settings.fps > 0.0f ? settings.fps : 30.0;
    auto frame = std::make_shared<ImgFrame>();
    frame->setSequenceNum(sequenceNum);
    const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(deviceTime);
    frame->setTimestamp(stamp);
    frame->setTimestampDevice(stamp);
    frame->cam = settings;
    frame->setInstanceNum(static_cast<std::uint32_t>(output.socket));
    frame->sourceFb.width = static_cast<std::uint32_t>(output.sensorWidth);
    frame->sourceFb.height = static_cast<std::uint32_t>(output.sensorHeight);
    frame->sourceFb.stride = static_cast<std::uint32_t>(output.sensorWidth);
    frame->setTransformation(outputTransformation(stated, output));
    // The exposure acts on the light the sensor gathers, before the pixel format: a clipped region
    // is white in every type, grey, YUV, BGR or RAW alike. The white balance then scales the
    // colour channels of what the sensor took; a mono sensor has none.
    cv::Mat picture = exposed(renderOutput(rig, output, Scene::frameTime(sequenceNum, fps), grey, response.focus), response.exposureGain);
    if(!grey) picture = engine::whiteBalanced(picture, {response.whiteBalance[0], response.whiteBalance[1], response.whiteBalance[2]});
    PixelData pixels = convertImage(picture, output.type);
    if(output.metadataOnly) pixels.bytes.clear();
    setPixels(*frame, std::move(pixels));
    return frame;
}

}  // namespace emulator
}  // namespace zel
