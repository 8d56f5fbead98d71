// A model-hub query: a model slug, a platform and four build qualifiers, with its text and YAML forms.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace zel {

struct NNModelDescription {
    /// The model's slug on the hub.
    std::string model;
    /// The device platform the model is built for, as the hub names it.
    std::string platform;
    std::string optimizationLevel;
    std::string compressionLevel;
    std::string snpeVersion;
    std::string modelPrecisionType;
    /// The name or path `fromYamlFile` was given; names the model in the cache-wide metadata. Not part
    /// of the text form, the YAML form, the cache folder name or the hub query.
    std::string metadataEntryName;

    /// `model` and `platform` are both set.
    bool check() const;
    /// "NNModelDescription [\n", one "  key: value\n" line per hub member, "]". Names the cache folder,
    /// so every character counts.
    std::string toString() const;
    /// "model" always, the other members only when set; a file that cannot be written is left as
    /// it is, silently.
    void saveToYamlFile(const std::filesystem::path& yamlPath) const;
    /// Reads the file `getYamlFilePath` finds; "model" is required.
    static NNModelDescription fromYamlFile(const std::filesystem::path& modelName, const std::filesystem::path& modelsPath = "");
};

std::ostream& operator<<(std::ostream& out, const NNModelDescription& description);

/// A name starting with an ASCII letter or digit is looked up in `modelsPath` (or
/// ZELVIO_ZOO_MODELS_PATH, or the default models folder), trying ".yaml" then ".yml" when it has no
/// extension; any other name is a path of the caller's and is returned as it is.
std::filesystem::path getYamlFilePath(const std::filesystem::path& name, const std::filesystem::path& modelsPath = "");

}  // namespace zel
