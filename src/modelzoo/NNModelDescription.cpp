// Model descriptions: text form, YAML file form, the lookup of description files, and slugs.
#include "zelvio/modelzoo/NNModelDescription.hpp"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/SlugComponents.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/YamlHelpers.hpp"

namespace zel {
namespace {

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool NNModelDescription::check() const {
    return !model.empty() && !platform.empty();
}

std::string NNModelDescription::toString() const {
    return "NNModelDescription [\n  model: " + model + "\n  platform: " + platform + "\n  optimization_level: " + optimizationLevel
           + "\n  compression_level: " + compressionLevel + "\n  snpe_version: " + snpeVersion + "\n  model_precision_type: " + modelPrecisionType + "\n]";
}

std::ostream& operator<<(std::ostream& out, const NNModelDescription& description) {
    return out << description.toString();
}

void NNModelDescription::saveToYamlFile(const std::filesystem::path& yamlPath) const {
    YAML::Node node;
    node["model"] = model;
    const std::pair<const char*, const std::string*> optional[] = {
        {"platform", &platform},
        {"optimization_level", &optimizationLevel},
        {"compression_level", &compressionLevel},
        {"snpe_version", &snpeVersion},
        {"model_precision_type", &modelPrecisionType},
    };
    for(const auto& [key, value] : optional) {
        if(!value->empty()) node[key] = *value;
    }
    utility::saveYaml(node, yamlPath);
}

NNModelDescription NNModelDescription::fromYamlFile(const std::filesystem::path& modelName, const std::filesystem::path& modelsPath) {
    const auto file = getYamlFilePath(modelName, modelsPath);
    if(!std::filesystem::exists(file)) {
        throw std::runtime_error(
            fmt::format("Model file not found: `{}` | If you meant to use a relative path, prefix with ./ (e.g. `./{}`) | Also, make sure the file exists. "
                        "Read the documentation for more information.",
                        file.string(),
                        modelName.string()));
    }
    const YAML::Node node = utility::loadYaml(file);
    NNModelDescription description;
    description.model = utility::yamlGet<std::string>(node, "model");
    description.platform = utility::yamlGet<std::string>(node, "platform", "");
    description.optimizationLevel = utility::yamlGet<std::string>(node, "optimization_level", "");
    description.compressionLevel = utility::yamlGet<std::string>(node, "compression_level", "");
    description.snpeVersion = utility::yamlGet<std::string>(node, "snpe_version", "");
    description.modelPrecisionType = utility::yamlGet<std::string>(node, "model_precision_type", "");
    description.metadataEntryName = modelName.string();
    return description;
}

std::filesystem::path getYamlFilePath(const std::filesystem::path& name, const std::filesystem::path& modelsPath) {
    const std::string text = name.string();
    if(text.empty()) throw std::runtime_error("name cannot be empty!");
    if(!isAsciiAlnum(text.front())) return name;
    std::filesystem::path folder = modelsPath;
    if(folder.empty()) {
        folder = utility::getEnvAs<std::filesystem::path>("ZELVIO_ZOO_MODELS_PATH", modelzoo::getDefaultModelsPath(), Logging::getInstance().logger, false);
    }
    const auto candidate = folder / name;
    if(candidate.has_extension()) return candidate;
    const auto yaml = std::filesystem::path(candidate).replace_extension(".yaml");
    if(std::filesystem::exists(yaml)) return yaml;
    const auto yml = std::filesystem::path(candidate).replace_extension(".yml");
    if(std::filesystem::exists(yml)) return yml;
    throw std::runtime_error(
        fmt::format("Model file not found: (neither `{}` nor `{}` exists) | If you meant to use a relative path, prefix it with ./ (e.g. `./{}`) | Also, make "
                    "sure the file exists. Read the documentation for more information.",
                    yaml.string(),
                    yml.string(),
                    text));
}

SlugComponents SlugComponents::split(const std::string& slug) {
    SlugComponents components;
    std::istringstream in(slug);
    std::string segment;
    for(int index = 0; std::getline(in, segment, ':'); ++index) {
        if(index == 0) {
            const auto slash = segment.find('/');
            if(slash == std::string::npos) {
                components.model = segment;
            } else {
                components.team = segment.substr(0, slash);
                components.model = segment.substr(slash + 1);
            }
        } else if(index == 1) {
            components.variant = segment;
        } else if(index == 2) {
            components.ref = segment;
        }
    }
    return components;
}

std::string SlugComponents::merge() const {
    std::string slug = team.empty() ? "" : team + "/";
    slug += model;
    if(!variant.empty()) slug += ":" + variant;
    if(!ref.empty()) slug += ":" + ref;
    return slug;
}

}  // namespace zel
