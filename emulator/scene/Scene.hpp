// The synthetic world the emulated cameras look at: a textured wall, a card sliding in front of it and
// a rig that sways sideways, all a pure function of scene time so any frame can be rendered again.
// The room layout adds two still objects at other distances and a floor, for a picture whose depth
// shows shapes and whose objects a detector can name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "core/SceneLayout.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"

namespace zel {
namespace emulator {

/// An ideal pinhole camera on the rig: intrinsics in pixels of the rendered size, centre in metres in
/// the rig frame (x right, y down, z forward) and the camera's turn in it. A camera with the identity
/// turn looks straight ahead, so two such cameras that differ only in x form a rectified stereo pair.
struct PinholeCamera {
    int width = 0;
    int height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double positionX = 0.0;
    double positionY = 0.0;
    /// Carries a ray in the camera's frame into the rig frame (the rotation of the camera's extrinsics).
    cv::Matx33d rotation = cv::Matx33d::eye();
};

/// One flat object of a layout, facing the rig: its class as a detector reports it and its
/// rectangle in the world (metres; x right, y down, depth along z from the rig) at one scene time.
struct SceneObject {
    int label = 0;
    std::string name;
    double depth = 0.0;
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

/// The kind of surface a pixel's ray meets first.
enum class SceneSurface { Object, Floor, Wall };

/// What a pixel's ray meets first: the surface, the object's label (0 for the floor and the wall)
/// and the distance along the camera's optical axis.
struct SceneHit {
    SceneSurface surface = SceneSurface::Wall;
    int label = 0;
    double depth = 0.0;
};

/// A surface's texture as a picture for renderers that sample one: `colours` (CV_8UC3, BGR) holds one
/// pixel per texture cell, each `cell` metres wide and high.
struct SceneTexture {
    double cell = 0.0;
    cv::Mat colours;
};

class Scene {
   public:
    /// Depths of the two layers, in metres from the rig.
    static constexpr double WallDepth = 3.0;
    static constexpr double CardDepth = 1.0;
    static constexpr double CardWidth = 0.5;
    static constexpr double CardHeight = 0.35;
    /// The room's floor: the plane this far below the rig's centre (metres), up to the wall.
    static constexpr double FloorHeight = 0.6;

    /// The objects of `layout` at scene time `t`, the card first (label 1); the wall and the floor
    /// are not objects.
    static std::vector<SceneObject> objects(SceneLayout layout, double t);

    /// Scene time of a frame: frame n of a camera running at `fps` is taken at n / fps seconds.
    static double frameTime(std::int64_t sequenceNum, double fps);

    /// Sideways position of the rig, its velocity and acceleration (metres, seconds).
    static double rigX(double t);
    static double rigVelocityX(double t);
    static double rigAccelerationX(double t);
    /// Horizontal centre of the card in world coordinates.
    static double cardX(double t);

    /// Renders what `camera` sees at scene time `t` into `bgr` (CV_8UC3 of the camera's size).
    static void render(const PinholeCamera& camera, double t, cv::Mat& bgr, SceneLayout layout = SceneLayout::Card);
    static cv::Mat render(const PinholeCamera& camera, double t, SceneLayout layout = SceneLayout::Card);

    /// Distance along the camera's optical axis of the surface seen at pixel (u, v) (pixel centres at
    /// whole coordinates): CardDepth or WallDepth for a camera that looks straight ahead, that over
    /// the rig z of the pixel's ray (of unit camera z) for a turned one.
    /// In the room the nearest of the objects, the floor and the wall.
    static double depthAt(const PinholeCamera& camera, double t, int u, int v, SceneLayout layout = SceneLayout::Card);
    /// The surface seen at pixel (u, v), with its depth as depthAt gives it.
    static SceneHit surfaceAt(const PinholeCamera& camera, double t, int u, int v, SceneLayout layout = SceneLayout::Card);
    /// The texture of `surface` (for an object, the object of that `label`) over the cells of `cells`:
    /// pixel (i, j) is cell (cells.x + i, cells.y + j). Cells count from the world's origin on the
    /// wall (x right, y down), from the top-left corner on an object, and across (x) and along
    /// (depth from the rig) on the floor. The colours are the ones render() takes its means of.
    static SceneTexture texture(SceneSurface surface, int label, const cv::Rect& cells);
    /// surfaceAt for every pixel of the camera, row by row into `hits`.
    static void surfaces(const PinholeCamera& camera, double t, SceneLayout layout, std::vector<SceneHit>& hits);
};

/// Camera `socket` of `calibration` as an ideal pinhole of `width` x `height`: intrinsics scaled from
/// the stored ones (distortion left out), centre and turn from the extrinsics relative to the camera
/// with the lowest socket, so the picture shows the small tilts the calibration states. A socket without calibration gets a 72-degree lens and the default
/// board layout (CAM_B 3.75 cm left of CAM_A, CAM_C 3.75 cm right).
PinholeCamera cameraFromCalibration(const CalibrationHandler& calibration, CameraBoardSocket socket, int width, int height);

}  // namespace emulator
}  // namespace zel
