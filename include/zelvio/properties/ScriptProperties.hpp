// Settings of the Script node: where its script lies among the node's assets, and where it runs.
#pragma once

#include <string>

#include "zelvio/common/ProcessorType.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ScriptProperties : PropertiesSerializable<Properties, ScriptProperties> {
    /// Relative URI of the node asset that holds the script text.
    std::string scriptUri;
    std::string scriptName = "<script>";
    ProcessorType processor = ProcessorType::AUX_CPU_0;
    ZEL_PROPERTIES_MEMBERS(ScriptProperties, scriptUri, scriptName, processor);
};

}  // namespace zel
