// A calibration with round numbers for the scene tests: 800-pixel focal length at 1280 x 800 on
// CAM_A, CAM_B and CAM_C, CAM_B 7.5 cm left of CAM_C and CAM_C 3.75 cm right of CAM_A, so that
// the wall (3 m) shows a disparity of exactly 20 pixels and the card (1 m) one of 60.
#pragma once

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/EepromData.hpp"

namespace emutest {

inline zel::CameraInfo pinholeInfo(zel::CameraBoardSocket to, float tx) {
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{800, 0, 640}, {0, 800, 400}, {0, 0, 1}};
    info.specHfovDeg = 77.3f;
    if(to != zel::CameraBoardSocket::AUTO) {
        info.extrinsics.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        info.extrinsics.translation = {tx, 0.0f, 0.0f};
        info.extrinsics.specTranslation = {tx, 0.0f, 0.0f};
    }
    info.extrinsics.toCameraSocket = to;
    return info;
}

inline zel::CalibrationHandler roundCalibration() {
    zel::EepromData data;
    data.cameraData[zel::CameraBoardSocket::CAM_A] = pinholeInfo(zel::CameraBoardSocket::AUTO, 0.0f);
    data.cameraData[zel::CameraBoardSocket::CAM_B] = pinholeInfo(zel::CameraBoardSocket::CAM_C, -7.5f);
    data.cameraData[zel::CameraBoardSocket::CAM_C] = pinholeInfo(zel::CameraBoardSocket::CAM_A, 3.75f);
    return zel::CalibrationHandler(data);
}

}  // namespace emutest
