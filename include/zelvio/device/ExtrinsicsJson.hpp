// JSON form of camera extrinsics, shared by the calibration record, the boot configuration and the
// multi-device calibration.
#pragma once

#include <nlohmann/json.hpp>

#include "zelvio/common/Extrinsics.hpp"

namespace zel {

/// Keys "rotationMatrix", "translation" and "specTranslation" (objects x, y, z), "toCameraSocket",
/// "lengthUnit" (numbers) and "toDeviceId".
void to_json(nlohmann::json& j, const Extrinsics& extrinsics);
/// A non-object is ignored; each key is optional and read when present, but a translation object
/// must hold x, y and z.
void from_json(const nlohmann::json& j, Extrinsics& extrinsics);

}  // namespace zel
