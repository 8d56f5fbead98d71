// Link form of a calibration inside a message's metadata: a structure of one member, the calibration
// record in its own libnop form.
#pragma once

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/CalibrationLimits.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace detail {

/// The one-member structure a calibration travels as.
struct CalibrationRecordWire {
    EepromData eepromData;
    NOP_STRUCTURE(CalibrationRecordWire, eepromData);
};

}  // namespace detail
}  // namespace zel

namespace nop {

// The handler keeps its record private; it is copied into the wire structure on the way out and
// back into a new handler on the way in. The way in checks only what every reader of a record
// refuses (a camera with more distortion coefficients than any lens model reads, which the JSON
// form and the setter refuse as well); the extrinsic graph is not validated.
template <>
struct Encoding<zel::CalibrationHandler> : EncodingIO<zel::CalibrationHandler> {
    using Type = zel::CalibrationHandler;
    using Wire = zel::detail::CalibrationRecordWire;

    static constexpr EncodingByte Prefix(const Type&) {
        return EncodingByte::Structure;
    }
    static std::size_t Size(const Type& value) {
        return Encoding<Wire>::Size(Wire{value.getEepromData()});
    }
    static constexpr bool Match(EncodingByte prefix) {
        return prefix == EncodingByte::Structure;
    }
    template <typename Writer>
    static Status<void> WritePayload(EncodingByte prefix, const Type& value, Writer* writer) {
        return Encoding<Wire>::WritePayload(prefix, Wire{value.getEepromData()}, writer);
    }
    template <typename Reader>
    static Status<void> ReadPayload(EncodingByte prefix, Type* value, Reader* reader) {
        Wire wire;
        auto status = Encoding<Wire>::ReadPayload(prefix, &wire, reader);
        if(!status) return status;
        for(const auto& entry : wire.eepromData.cameraData) {
            if(entry.second.distortionCoeff.size() > zel::MaxDistortionCoefficients) return ErrorStatus::InvalidContainerLength;
        }
        *value = zel::CalibrationHandler(wire.eepromData);
        return {};
    }
};

}  // namespace nop
