// Rendering of the synthetic world. Every pixel is a function of (camera, time, u, v) alone; the
// per-column and per-row world coordinates are computed once per frame, so a 1080p frame costs one
// table lookup and one integer hash per pixel.
#include "scene/Scene.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "utility/ParallelFor.hpp"

namespace zel {
namespace emulator {
namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double RigAmplitude = 0.05;  // metres
constexpr double RigPeriod = 5.0;      // seconds
constexpr double CardAmplitude = 0.3;
constexpr double CardPeriod = 4.0;
constexpr double WallCell = 0.04;  // texture cell edges, metres
constexpr double CardCell = 0.025;
constexpr double DefaultHfovDeg = 72.0;

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t cellHash(std::int64_t cx, std::int64_t cy, std::uint32_t seed) {
    return mix(static_cast<std::uint32_t>(cx) * 0x9E3779B1U ^ mix(static_cast<std::uint32_t>(cy) + seed));
}

std::int64_t cellIndex(double coordinate, double cell) {
    return static_cast<std::int64_t>(std::floor(coordinate / cell));
}

// The two surfaces' colours: the card a warm two-tone checker with a little noise, easy to tell
// from the wall.
void paintCard(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    const std::uint32_t h = cellHash(column, row, 0xC0FFEEU);
    const bool dark = ((column + row) & 1) != 0;
    out[0] = static_cast<std::uint8_t>((dark ? 20 : 60) + (h & 31));
    out[1] = static_cast<std::uint8_t>((dark ? 60 : 150) + ((h >> 5) & 31));
    out[2] = static_cast<std::uint8_t>((dark ? 140 : 220) + ((h >> 10) & 31));
}

void paintWall(std::int64_t column, std::int64_t row, std::uint8_t* out) {
    const std::uint32_t h = cellHash(column, row, 0x5EED5U);
    out[0] = static_cast<std::uint8_t>(h);
    out[1] = static_cast<std::uint8_t>(h >> 8);
    out[2] = static_cast<std::uint8_t>(h >> 16);
}

// The ray of pixel (u, v) in the rig frame: the camera's ray (z = 1) turned by its rotation.
cv::Vec3d rigRay(const PinholeCamera& camera, double u, double v) {
    return camera.rotation * cv::Vec3d((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0);
}

// A turned camera: every pixel's ray meets the card's and the wall's planes at its own scale. The
// ray is the sum of a per-column and a per-row part.
void renderTurned(const PinholeCamera& camera, double t, cv::Mat& bgr) {
    const double originX = Scene::rigX(t) + camera.positionX;
    const double originY = camera.positionY;
    const double cardLeft = Scene::cardX(t) - Scene::CardWidth / 2;
    const double cardTop = -Scene::CardHeight / 2;
    const cv::Vec3d xAxis(camera.rotation(0, 0), camera.rotation(1, 0), camera.rotation(2, 0));
    const cv::Vec3d yAxis(camera.rotation(0, 1), camera.rotation(1, 1), camera.rotation(2, 1));
    const cv::Vec3d zAxis(camera.rotation(0, 2), camera.rotation(1, 2), camera.rotation(2, 2));
    std::vector<cv::Vec3d> columnPart(camera.width);
    for(int u = 0; u < camera.width; ++u) columnPart[u] = xAxis * ((u - camera.cx) / camera.fx);
    zel::utility::parallelFor(cv::Range(0, camera.height), [&](const cv::Range& rows) {
        for(int v = rows.start; v < rows.end; ++v) {
            const cv::Vec3d rowPart = yAxis * ((v - camera.cy) / camera.fy) + zAxis;
            auto* out = bgr.ptr<std::uint8_t>(v);
            for(int u = 0; u < camera.width; ++u, out += 3) {
                const cv::Vec3d ray = columnPart[u] + rowPart;
                const double cardScale = Scene::CardDepth / ray[2];
                const double x = originX + ray[0] * cardScale - cardLeft;
                const double y = originY + ray[1] * cardScale - cardTop;
                if(x >= 0.0 && x < Scene::CardWidth && y >= 0.0 && y < Scene::CardHeight) {
                    paintCard(cellIndex(x, CardCell), cellIndex(y, CardCell), out);
                } else {
                    const double wallScale = Scene::WallDepth / ray[2];
                    paintWall(cellIndex(originX + ray[0] * wallScale, WallCell), cellIndex(originY + ray[1] * wallScale, WallCell), out);
                }
            }
        }
    });
}

}  // namespace

double Scene::frameTime(std::int64_t sequenceNum, double fps) {
    if(!(fps > 0.0)) throw std::invalid_argument("frame rate must be positive");
    return static_cast<double>(sequenceNum) / fps;
}

double Scene::rigX(double t) {
    return RigAmplitude * std::sin(2.0 * Pi * t / RigPeriod);
}

double Scene::rigVelocityX(double t) {
    const double w = 2.0 * Pi / RigPeriod;
    return RigAmplitude * w * std::cos(w * t);
}

double Scene::rigAccelerationX(double t) {
    const double w = 2.0 * Pi / RigPeriod;
    return -RigAmplitude * w * w * std::sin(w * t);
}

double Scene::cardX(double t) {
    return CardAmplitude * std::sin(2.0 * Pi * t / CardPeriod);
}

void Scene::render(const PinholeCamera& camera, double t, cv::Mat& bgr) {
    if(camera.width <= 0 || camera.height <= 0 || !(camera.fx > 0.0) || !(camera.fy > 0.0)) {
        throw std::invalid_argument("camera needs a positive size and focal length");
    }
    bgr.create(camera.height, camera.width, CV_8UC3);
    if(camera.rotation != cv::Matx33d::eye()) {
        renderTurned(camera, t, bgr);
        return;
    }
    // Straight ahead, world coordinates depend on the column alone (x) or on the row alone (y).
    const double originX = rigX(t) + camera.positionX;
    const double originY = camera.positionY;
    const double cardLeft = cardX(t) - CardWidth / 2;
    const double cardTop = -CardHeight / 2;

    std::vector<std::int64_t> wallColumn(camera.width), cardColumn(camera.width);
    std::vector<std::uint8_t> onCardColumn(camera.width);
    for(int u = 0; u < camera.width; ++u) {
        const double ray = (u - camera.cx) / camera.fx;
        wallColumn[u] = cellIndex(originX + ray * WallDepth, WallCell);
        const double x = originX + ray * CardDepth - cardLeft;
        onCardColumn[u] = x >= 0.0 && x < CardWidth;
        cardColumn[u] = cellIndex(x, CardCell);
    }
    // Rows are independent: large frames render on OpenCV's worker threads.
    zel::utility::parallelFor(cv::Range(0, camera.height), [&](const cv::Range& rows) {
        for(int v = rows.start; v < rows.end; ++v) {
            const double ray = (v - camera.cy) / camera.fy;
            const std::int64_t wallRow = cellIndex(originY + ray * WallDepth, WallCell);
            const double y = originY + ray * CardDepth - cardTop;
            const bool onCardRow = y >= 0.0 && y < CardHeight;
            const std::int64_t cardRow = cellIndex(y, CardCell);
            auto* out = bgr.ptr<std::uint8_t>(v);
            for(int u = 0; u < camera.width; ++u, out += 3) {
                if(onCardRow && onCardColumn[u]) {
                    paintCard(cardColumn[u], cardRow, out);
                } else {
                    paintWall(wallColumn[u], wallRow, out);
                }
            }
        }
    });
}

cv::Mat Scene::render(const PinholeCamera& camera, double t) {
    cv::Mat bgr;
    render(camera, t, bgr);
    return bgr;
}

double Scene::depthAt(const PinholeCamera& camera, double t, int u, int v) {
    // The camera's depth of a point on a plane z = Z of the rig is Z over the ray's z (1 straight ahead).
    const cv::Vec3d ray = rigRay(camera, u, v);
    const double x = rigX(t) + camera.positionX + ray[0] * (CardDepth / ray[2]) - (cardX(t) - CardWidth / 2);
    const double y = camera.positionY + ray[1] * (CardDepth / ray[2]) + CardHeight / 2;
    const bool onCard = x >= 0.0 && x < CardWidth && y >= 0.0 && y < CardHeight;
    return (onCard ? CardDepth : WallDepth) / ray[2];
}

PinholeCamera cameraFromCalibration(const CalibrationHandler& calibration, CameraBoardSocket socket, int width, int height) {
    if(width <= 0 || height <= 0) throw std::invalid_argument("camera size must be positive");
    PinholeCamera camera;
    camera.width = width;
    camera.height = height;
    bool calibrated = false;
    try {
        if(calibration.hasCameraCalibration(socket)) {
            const CalibrationHandler::Matrix k = calibration.getCameraIntrinsics(socket, width, height);
            camera.fx = k.at(0).at(0);
            camera.fy = k.at(1).at(1);
            camera.cx = k.at(0).at(2);
            camera.cy = k.at(1).at(2);
            const CameraBoardSocket reference = calibration.getCameraWithLowestId();
            if(reference != socket) {
                // The extrinsics map this camera's frame into the reference camera's: the rotation
                // turns its rays, the last column is its centre there, in centimetres.
                const CalibrationHandler::Matrix e = calibration.getCameraExtrinsics(socket, reference, false, LengthUnit::CENTIMETER);
                for(int i = 0; i < 3; ++i) {
                    for(int j = 0; j < 3; ++j) camera.rotation(i, j) = e.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j));
                }
                camera.positionX = e.at(0).at(3) / 100.0;
                camera.positionY = e.at(1).at(3) / 100.0;
            }
            calibrated = camera.fx > 0.0 && camera.fy > 0.0;
        }
    } catch(const std::exception&) {
        calibrated = false;
    }
    if(!calibrated) {
        camera.fx = camera.fy = width / 2.0 / std::tan(DefaultHfovDeg / 2.0 * Pi / 180.0);
        camera.cx = (width - 1) / 2.0;
        camera.cy = (height - 1) / 2.0;
        camera.positionY = 0.0;
        camera.rotation = cv::Matx33d::eye();
        camera.positionX = socket == CameraBoardSocket::CAM_B ? -0.0375 : socket == CameraBoardSocket::CAM_C ? 0.0375 : 0.0;
    }
    return camera;
}

}  // namespace emulator
}  // namespace zel
