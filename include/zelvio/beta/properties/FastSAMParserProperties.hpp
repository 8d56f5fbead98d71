// Settings of the FastSAMParser node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/beta/properties/BetaConfigJson.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct FastSAMParserProperties : PropertiesSerializable<Properties, FastSAMParserProperties> {
    FastSAMParserConfig initialConfig;
    /// Classes the YOLO outputs score.
    std::int32_t numClasses = 1;
    /// The YOLO detection tensors.
    std::vector<std::string> yoloOutputs;
    /// The mask-coefficient tensors; empty: the message's tensors whose names hold "mask".
    std::vector<std::string> maskOutputs;
    /// The prototype tensor; empty: "protos_output".
    std::string protosOutput;

    ZEL_PROPERTIES_MEMBERS(FastSAMParserProperties, initialConfig, numClasses, yoloOutputs, maskOutputs, protosOutput);
};

}  // namespace beta
}  // namespace zel
