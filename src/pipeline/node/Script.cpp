// The Script node: its script as a node asset, named in the settings by its relative URI.
#include "zelvio/pipeline/node/Script.hpp"

#include <stdexcept>

namespace zel {
namespace node {

namespace {
constexpr const char* kScriptAsset = "__script";
constexpr int kScriptAlignment = 64;
}  // namespace

Script::~Script() = default;

void Script::setScript(const std::string& script, const std::string& name) {
    setScript(std::vector<std::uint8_t>(script.begin(), script.end()), name);
}

void Script::setScript(const std::vector<std::uint8_t>& data, const std::string& name) {
    const auto asset = getAssetManager().set(kScriptAsset, data, kScriptAlignment);
    properties.scriptUri = asset->getRelativeUri();
    scriptPath_.clear();
    properties.scriptName = name.empty() ? "<script>" : name;
}

void Script::setScriptPath(const std::filesystem::path& path, const std::string& name) {
    // The asset manager reads the file first, so a missing file leaves every setting as it was.
    const auto asset = getAssetManager().set(kScriptAsset, path, kScriptAlignment);
    properties.scriptUri = asset->getRelativeUri();
    scriptPath_ = path;
    properties.scriptName = name.empty() ? path.native() : name;
}

std::filesystem::path Script::getScriptPath() const {
    return scriptPath_;
}
std::string Script::getScriptName() const {
    return properties.scriptName;
}
void Script::setProcessor(ProcessorType processor) {
    properties.processor = processor;
}
ProcessorType Script::getProcessor() const {
    return properties.processor;
}

void Script::buildStage1() {
    if(properties.scriptUri.empty()) throw std::runtime_error("No script set. Please set a script using setScriptPath or setScript.");
}

}  // namespace node
}  // namespace zel
