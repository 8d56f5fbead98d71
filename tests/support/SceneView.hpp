// The emulator scene's camera that sees what a frame shows, for tests that check a frame's pixels
// against the scene's geometry. Needs the emulator's scene headers on the include path.
#pragma once

#include "scene/Scene.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel::test {

/// The frame's intrinsics and its pose to the calibration's origin (the rig's centre, which the
/// scene places at the origin socket), the rectification's turn included. A slanted surface's depth
/// changes from row to row, so a view turned by a tenth of a degree more than the frame says would
/// see it a few per cent off.
inline emulator::PinholeCamera sceneViewOf(const ImgFrame& frame) {
    emulator::PinholeCamera camera;
    const auto k = frame.transformation.getIntrinsicMatrix();
    camera.width = static_cast<int>(frame.getWidth());
    camera.height = static_cast<int>(frame.getHeight());
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    const auto pose = frame.transformation.getExtrinsics().getTransformationMatrix(false, LengthUnit::CENTIMETER);
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) camera.rotation(i, j) = pose[i][j];
    }
    camera.positionX = pose[0][3] / 100.0;
    camera.positionY = pose[1][3] / 100.0;
    return camera;
}

/// The calibration's camera at `socket`'s place on the rig, seeing through the intrinsics `frame`
/// states of its crop: the view of a camera output, whose frames state no pose of their own.
inline emulator::PinholeCamera sceneViewThrough(const CalibrationHandler& calibration, CameraBoardSocket socket, const ImgFrame& frame) {
    auto camera = emulator::cameraFromCalibration(calibration, socket, static_cast<int>(frame.getSourceWidth()), static_cast<int>(frame.getSourceHeight()));
    const auto k = frame.transformation.getIntrinsicMatrix();
    camera.width = static_cast<int>(frame.getWidth());
    camera.height = static_cast<int>(frame.getHeight());
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    return camera;
}

}  // namespace zel::test
