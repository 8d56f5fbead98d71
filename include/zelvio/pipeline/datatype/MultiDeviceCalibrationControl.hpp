// One command for the MultiDeviceCalibration node. The command itself never travels: on the link the
// message carries only its Buffer fields.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

class MultiDeviceCalibrationControl : public Buffer {
   public:
    struct NoCommand {};
    /// Starts a calibration cycle when the node is idle.
    struct Start {};
    /// Ends a collecting cycle with the result "stopped".
    struct Stop {};
    /// Discards the cycle in any state; no result.
    struct Reset {};

    /// The alternative order is fixed: NoCommand 0, Start 1, Stop 2, Reset 3.
    using Command = std::variant<NoCommand, Start, Stop, Reset>;

    MultiDeviceCalibrationControl() = default;
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, MultiDeviceCalibrationControl>>>
    explicit MultiDeviceCalibrationControl(T&& command) : command(std::forward<T>(command)) {}
    ~MultiDeviceCalibrationControl() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Command command;

    NOP_STRUCTURE(MultiDeviceCalibrationControl, sequenceNum, ts, tsDevice, tsSystem);
};

}  // namespace beta
}  // namespace zel
