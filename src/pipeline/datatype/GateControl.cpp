// Gate control message: link form and JSON form.
#include "zelvio/pipeline/datatype/GateControl.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Carries a gate's open flag, message count and frame rate, and writes them in link and JSON form.
GateControl::~GateControl() = default;

// Changes only the open flag; numMessages and fps keep the defaults of a new GateControl. Each
// call returns a separate message.
std::shared_ptr<GateControl> GateControl::closeGate() {
    auto control = std::make_shared<GateControl>();
    control->open = false;
    return control;
}

void GateControl::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum GateControl::getDatatype() const {
    return DatatypeEnum::GateControl;
}

void to_json(nlohmann::json& j, const GateControl& control) {
    j = nlohmann::json{{"open", control.open}, {"numMessages", control.numMessages}, {"fps", control.fps}};
}

}  // namespace zel
