// Reading and writing YAML files and looking up keys, for model descriptions and the model cache.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace zel {
namespace utility {

/// Throws std::runtime_error "Failed to open yaml file: {path}"; the YAML parser's errors pass on.
YAML::Node loadYaml(const std::filesystem::path& path);
/// Saves the file whole or not at all (a temporary file beside it, renamed over it once written);
/// a failure leaves the previous file as it was and throws std::system_error naming the path.
void saveYaml(const YAML::Node& node, const std::filesystem::path& path);

/// The value under `key` as T (std::string or a vector of them); std::runtime_error
/// "Key not found in yaml: {key}" when missing, the YAML library's conversion error otherwise.
template <typename T>
T yamlGet(const YAML::Node& node, const std::string& key);
/// The same with `defaultValue` for a missing key.
template <typename T>
T yamlGet(const YAML::Node& node, const std::string& key, const T& defaultValue);

extern template std::string yamlGet<std::string>(const YAML::Node&, const std::string&);
extern template std::vector<std::string> yamlGet<std::vector<std::string>>(const YAML::Node&, const std::string&);
extern template std::string yamlGet<std::string>(const YAML::Node&, const std::string&, const std::string&);

/// The extension is exactly ".yaml" or ".yml".
bool isYamlFile(const std::filesystem::path& path);

}  // namespace utility
}  // namespace zel
