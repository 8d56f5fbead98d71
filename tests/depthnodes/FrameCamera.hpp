// The camera a depth test's frame is seen from, for comparing it with the emulated scene.
#pragma once

#include "scene/Scene.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace test {

/// The camera of `frame`: its socket's place on the rig, the frame's own intrinsics.
inline emulator::PinholeCamera cameraOf(const CalibrationHandler& calibration, const ImgFrame& frame) {
    auto camera = emulator::cameraFromCalibration(calibration, static_cast<CameraBoardSocket>(frame.getInstanceNum()), static_cast<int>(frame.getWidth()),
                                                  static_cast<int>(frame.getHeight()));
    const auto k = frame.transformation.getIntrinsicMatrix();
    camera.fx = k[0][0];
    camera.fy = k[1][1];
    camera.cx = k[0][2];
    camera.cy = k[1][2];
    return camera;
}

}  // namespace test
}  // namespace zel
