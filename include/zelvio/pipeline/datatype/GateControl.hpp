// Opens and closes a Gate node, optionally for a limited number of messages at a paced rate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class GateControl : public Buffer {
   public:
    GateControl() = default;
    ~GateControl() override;

    /// A closed gate with no message limit and no pacing.
    static std::shared_ptr<GateControl> closeGate();

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    bool open = true;
    /// Messages to pass while open; negative means no limit.
    std::int32_t numMessages = -1;
    /// Messages per second while open; 0 or less means no pacing.
    std::int32_t fps = -1;

    NOP_STRUCTURE(GateControl, open, numMessages, fps);
};

void to_json(nlohmann::json& j, const GateControl& control);

}  // namespace zel
