// Making a device report the cameras of a recording instead of its own, for replay.
#pragma once

#include <filesystem>

namespace zel {

class DeviceBase;

namespace utility {

/// Reads "camera_info.json" of the recording (a folder, or a tar file holding it) and hands its
/// "camera_features" and "imu" to the device; false with a warning when they cannot be applied.
bool mockCameraFeatures(DeviceBase& device, const std::filesystem::path& replayPath);

}  // namespace utility
}  // namespace zel
