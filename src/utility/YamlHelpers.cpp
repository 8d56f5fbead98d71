// YAML files through yaml-cpp; lookups never insert the key they look for.
#include "zelvio/utility/YamlHelpers.hpp"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "utility/AtomicFile.hpp"

namespace zel {
namespace utility {

// Loads and saves whole YAML documents and reads single keys from a node. Loading parses straight
// from the file stream, while saving builds the full text in memory first. The two lookups differ
// only in what an absent key does: one throws, the other returns the caller's default.
YAML::Node loadYaml(const std::filesystem::path& path) {
    std::ifstream file(path);
    if(!file.is_open() || !file.good()) throw std::runtime_error(fmt::format("Failed to open yaml file: {}", path.string()));
    return YAML::Load(file);
}

void saveYaml(const YAML::Node& node, const std::filesystem::path& path) {
    YAML::Emitter out;
    out << node;
    // Checked before saveFile, so a node the emitter rejects throws without the target being
    // touched.
    if(!out.good()) throw std::runtime_error(fmt::format("Failed to write yaml file {}: {}", path.string(), out.GetLastError()));
    saveFile(path, std::string_view(out.c_str(), out.size()));
}

template <typename T>
T yamlGet(const YAML::Node& node, const std::string& key) {
    // A const node so the subscript looks up without adding the key.
    const YAML::Node& lookup = node;
    const YAML::Node entry = lookup[key];
    if(!entry.IsDefined()) throw std::runtime_error("Key not found in yaml: " + key);
    return entry.as<T>();
}

template <typename T>
T yamlGet(const YAML::Node& node, const std::string& key, const T& defaultValue) {
    const YAML::Node& lookup = node;
    const YAML::Node entry = lookup[key];
    // The default covers an absent key only; a present value that does not convert to T still
    // throws.
    if(!entry.IsDefined()) return defaultValue;
    return entry.as<T>();
}

// The templates are defined in this source file, so another T links only once it is instantiated
// here.
template std::string yamlGet<std::string>(const YAML::Node&, const std::string&);
template std::vector<std::string> yamlGet<std::vector<std::string>>(const YAML::Node&, const std::string&);
template std::string yamlGet<std::string>(const YAML::Node&, const std::string&, const std::string&);

bool isYamlFile(const std::filesystem::path& path) {
    const auto extension = path.extension();
    // The match is case-sensitive: "a.YAML" gives false.
    return extension == ".yaml" || extension == ".yml";
}

}  // namespace utility
}  // namespace zel
