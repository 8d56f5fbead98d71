// Runs a user script on the device; its inputs and outputs are made on demand by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ScriptProperties.hpp"

namespace zel {
namespace node {

class Script : public DeviceNodeCRTP<DeviceNode, Script, ScriptProperties, true> {
   public:
    static constexpr const char* NAME = "Script";

    Script() = default;
    explicit Script(std::unique_ptr<ScriptProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~Script() override;

    InputMap inputs{*this, "io", {"", "", false, 8, {{DatatypeEnum::Buffer, true}}, true}};
    OutputMap outputs{*this, "io", {"", "", {{DatatypeEnum::Buffer, true}}}};

    /// Stores the script as the node asset "__script"; an empty name becomes "<script>".
    void setScript(const std::string& script, const std::string& name = "");
    void setScript(const std::vector<std::uint8_t>& data, const std::string& name = "");
    /// Reads the script file now; an empty name becomes the path as given.
    void setScriptPath(const std::filesystem::path& path, const std::string& name = "");
    std::filesystem::path getScriptPath() const;
    std::string getScriptName() const;
    void setProcessor(ProcessorType processor);
    ProcessorType getProcessor() const;

    /// Refuses a pipeline whose script was never set.
    void buildStage1() override;

   private:
    std::filesystem::path scriptPath_;
};

}  // namespace node
}  // namespace zel
