// The model cache of one model description: its folder (named by a SHA-1 of the description's
// text), its lock held for the manager's life, its downloads and metadata, and the hub requests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {

/// Used by one thread for one resolution. Two managers of one description, in threads or in
/// processes, exist one after the other: the second construction waits for the first destruction.
class ZooManager {
   public:
    /// Resolves the key (ZELVIO_HUB_API_KEY) and the directory (ZELVIO_ZOO_CACHE_PATH, then the default
    /// cache path), creates the directory, and on a writable cache takes the model's lock.
    ZooManager(NNModelDescription modelDescription, std::filesystem::path cacheDirectory, const std::string& apiKey);
    ~ZooManager();
    ZooManager(const ZooManager&) = delete;
    ZooManager& operator=(const ZooManager&) = delete;

    /// Lower-case hexadecimal SHA-1 of `modelDescription.toString()`.
    std::string computeModelHash() const;
    std::string getModelCacheFolderName() const;
    std::filesystem::path getModelCacheFolderPath(const std::filesystem::path& cacheDirectory) const;
    std::filesystem::path getMetadataFilePath() const;
    std::filesystem::path getGlobalMetadataFilePath() const;
    /// The resolved cache directory.
    const std::filesystem::path& getCacheDirectory() const;
    /// False on a read-only cache, where no lock is taken.
    bool hasFolderLock() const;

    void createFolder(const std::string& name) const;
    bool isModelCached() const;
    /// The recorded files of the model that exist in `folder`, in download order.
    std::vector<std::filesystem::path> getFilesInFolder(const std::filesystem::path& folder) const;
    /// The absolute path of the first recorded file that exists.
    std::filesystem::path loadModelFromCache() const;
    /// Removes the model's folder and its entry in the cache-wide metadata.
    void removeModelCacheFolder() const;
    /// Downloads every link of a download-links answer into the model's folder (which must exist) and
    /// records them. Links that are not https (http only to the loopback hub), or whose file name is
    /// empty, "." or "..", are refused before any request; any failed request or write removes the
    /// folder and throws.
    void downloadModel(const nlohmann::json& responseJson, std::unique_ptr<http::ProgressCallback> progressCallback);

    /// The download links of the description; a failed answer removes the model's folder and throws.
    nlohmann::json fetchModelDownloadLinks();
    nlohmann::json fetchModelDetails(const std::string& modelId) const;
    /// The health endpoint answers 200 within ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT ms; false without a
    /// request when no endpoint is set.
    static bool connectionToZooAvailable();

    /// "is_official", "model_slug" and "team_slug" of the answer's model, or nothing.
    std::optional<nlohmann::json> getModelLoadedTelemetryProperties(const nlohmann::json& responseJson) const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

void emitZooModelLoadedTelemetry(std::optional<nlohmann::json> properties, bool fromCache);

/// The path of the model's first file on local disk: the cached copy while the hub's hash still
/// matches (or the hub is out of reach), else a fresh download. `progressFormat` is "pretty",
/// "json" or "none".
std::filesystem::path getModelFromZoo(const NNModelDescription& modelDescription,
                                      bool useCached = true,
                                      const std::filesystem::path& cacheDirectory = "",
                                      const std::string& apiKey = "",
                                      const std::string& progressFormat = "none");

/// Resolves every ".yaml" or ".yml" description under `path`; true when none failed.
bool downloadModelsFromZoo(const std::filesystem::path& path,
                           const std::filesystem::path& cacheDirectory = "",
                           const std::string& apiKey = "",
                           const std::string& progressFormat = "none");

}  // namespace zel
