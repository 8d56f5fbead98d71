// A still world with a calibration board (a ChArUco board of OpenCV's aruco module), AprilTags (drawn
// by the AprilTag library), or both, that every emulated device of a test
// sees from its own pose: the description gives the board and the markers with their poses in the
// world and the device's origin camera in the world, and each camera sits where the device's
// calibration puts it relative to that origin camera.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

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
    /// "boardPose": {"rotation", "translation"}, "tags": [{"family", "id", "size", "pose":
    /// {"rotation", "translation"}}, ...], "devicePose": {"rotation", "translation"}}: rotation
    /// vectors in radians, translations and sizes in metres; the board (with its pose) or the tags
    /// or both. The board's frame has its origin at the top-left corner of the squares, x along the
    /// squares' rows, y down the columns, z into the board; the board pose carries it into the world.
    /// A tag is code `id` of an AprilTag family ("tag36h11", "tag36h10", "tag25h9", "tag16h5",
    /// "tagCircle21h7", "tagStandard41h12") as the AprilTag library draws it, `size` the edge of the
    /// square at its border (the library's tag size), on a white card one module wider on every side;
    /// its frame has its origin at the tag's centre, x along its rows, y down its columns (the
    /// family's own top-left first), z into it, and its pose carries it into the world. The device
    /// pose carries the device's origin camera (x right, y down, z forward) into the world. Throws
    /// std::invalid_argument naming what is wrong.
    static std::shared_ptr<const BoardScene> fromJson(const nlohmann::json& scene);

    /// What `camera` (pinhole of the output) of `socket` sees, BGR: the board, then the tags over it,
    /// the farther ones first. The picture is rendered once per camera and size: the world stands still.
    cv::Mat render(const CalibrationHandler& calibration, CameraBoardSocket socket, const PinholeCamera& camera) const;

   private:
    // A marker as drawn (grey, white border included) and where it stands.
    struct Tag {
        cv::Mat image;
        double metresPerPixel = 0.0;  // of the drawing, on the tag's plane
        double halfExtent = 0.0;    // metres from the centre to the drawing's edge
        RigidPose tagToWorld;
    };

    cv::Mat board_;  // grey, margin included; empty without a board
    int squarePixels_ = 0;
    int marginPixels_ = 0;
    double squareLength_ = 0.0;
    RigidPose boardToWorld_;
    RigidPose deviceToWorld_;
    std::vector<Tag> tags_;
    mutable std::mutex mutex_;
    mutable std::map<std::tuple<int, int, int, double, double, double, double>, cv::Mat> rendered_;
};

}  // namespace emulator
}  // namespace zel
