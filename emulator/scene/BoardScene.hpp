// A still world with one calibration board (a ChArUco board of OpenCV's aruco module) that every
// emulated device of a test sees from its own pose: the description gives the board, its pose in the
// world and the device's origin camera in the world, and each camera sits where the device's
// calibration puts it relative to that origin camera.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "scene/Scene.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"

namespace zel {
namespace emulator {

/// p_to = rotation * p_from + translation, metres.
struct RigidPose {
    cv::Matx33d rotation = cv::Matx33d::eye();
    cv::Vec3d translation{0, 0, 0};
};

class BoardScene {
   public:
    /// Grey level around the board.
    static constexpr int Background = 128;

    /// Reads {"board": {"squaresX", "squaresY", "squareLength", "markerLength", "dictionary"},
    /// "boardPose": {"rotation", "translation"}, "devicePose": {"rotation", "translation"}}: rotation
    /// vectors in radians, translations in metres. The board's frame has its origin at the top-left
    /// corner of the squares, x along the squares' rows, y down the columns, z into the board; the
    /// board pose carries it into the world, the device pose carries the device's origin camera
    /// (x right, y down, z forward) into the world. Throws std::invalid_argument naming what is wrong.
    static std::shared_ptr<const BoardScene> fromJson(const nlohmann::json& scene);

    /// What `camera` (pinhole of the output) of `socket` sees, BGR. The picture is rendered once per
    /// camera and size: the world stands still.
    cv::Mat render(const CalibrationHandler& calibration, CameraBoardSocket socket, const PinholeCamera& camera) const;

   private:
    cv::Mat board_;  // grey, margin included
    int squarePixels_ = 0;
    int marginPixels_ = 0;
    double squareLength_ = 0.0;
    RigidPose boardToWorld_;
    RigidPose deviceToWorld_;
    mutable std::mutex mutex_;
    mutable std::map<std::tuple<int, int, int, double, double, double, double>, cv::Mat> rendered_;
};

}  // namespace emulator
}  // namespace zel
