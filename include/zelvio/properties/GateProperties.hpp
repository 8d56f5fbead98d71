// Settings of the Gate node: the command in force when it starts.
#pragma once

#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct GateProperties : PropertiesSerializable<Properties, GateProperties> {
    GateControl initialConfig;
    NOP_STRUCTURE(GateProperties, initialConfig);
};

inline void to_json(nlohmann::json& j, const GateProperties& p) {
    j = nlohmann::json{{"initialConfig", {{"open", p.initialConfig.open}, {"numMessages", p.initialConfig.numMessages}, {"fps", p.initialConfig.fps}}}};
}

}  // namespace zel
