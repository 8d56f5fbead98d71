// The rigid transformation from a camera of one device to a camera of another device.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/device/ExtrinsicsJson.hpp"

namespace zel {

struct MultiDeviceExtrinsics {
    std::string fromDeviceId;
    CameraBoardSocket fromSocket = CameraBoardSocket::AUTO;
    /// Its `toDeviceId` and `toCameraSocket` name the target device and camera.
    Extrinsics extrinsics;

    NOP_STRUCTURE(MultiDeviceExtrinsics, fromDeviceId, fromSocket, extrinsics);
};

/// Keys "fromDeviceId", "fromSocket" (number) and "extrinsics".
void to_json(nlohmann::json& j, const MultiDeviceExtrinsics& value);
/// All three keys are required; the extrinsics follow their own reading rules.
void from_json(const nlohmann::json& j, MultiDeviceExtrinsics& value);

}  // namespace zel
