// JSON form of camera extrinsics, shared by the calibration record, the boot configuration and the
// multi-device calibration.
#pragma once

#include <nlohmann/json.hpp>

#include "zelvio/common/Extrinsics.hpp"

namespace zel {

/// Keys "rotationMatrix", "translation" and "specTranslation" (objects x, y, z), "toCameraSocket",
/// "lengthUnit" (numbers) and "toDeviceId".
void to_json(nlohmann::json& j, const Extrinsics& extrinsics);
/// Anything but an object is refused (json::type_error 302); each key is optional and read when
/// present, but a translation object must hold x, y and z. Numbers must fit their fields
/// (json::out_of_range 406 names the key and the value).
void from_json(const nlohmann::json& j, Extrinsics& extrinsics);

}  // namespace zel
