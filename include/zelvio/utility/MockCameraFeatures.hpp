// Making a device report the cameras of a recording instead of its own, for replay.
#pragma once

#include <filesystem>

namespace zel {

class DeviceBase;

namespace utility {

/// Reads "camera_info.json" (else "calibration.json") of the recording (a folder, or a tar file
/// whose first entry names its folder) and hands the calibration, camera features and IMU name to
/// the device. True only when the camera features were applied; a refused calibration or device
/// call is a warning and false; malformed JSON and a failing archive listing reach the caller.
bool mockCameraFeatures(DeviceBase& device, const std::filesystem::path& replayPath);

}  // namespace utility
}  // namespace zel
