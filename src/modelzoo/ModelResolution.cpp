// From a model description to a model file on disk: the cache, the hub's hash and the download,
// one resolution per model at a time; and the batch download of a folder of descriptions.
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/modelzoo/HubClient.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Telemetry.hpp"
#include "zelvio/utility/YamlHelpers.hpp"

namespace zel {
namespace {

spdlog::logger& log() {
    return Logging::getInstance().logger;
}

// One step per row of the decision: use the cache, or remove it and download afresh.
std::filesystem::path useCache(const ZooManager& manager, const std::optional<nlohmann::json>& properties, bool emitEvent) {
    const auto path = manager.loadModelFromCache();
    log().info("Using cached model located at {}", path.string());
    if(emitEvent) emitZooModelLoadedTelemetry(properties, true);
    return path;
}

void removeCache(const ZooManager& manager) {
    log().info("Removing cached model folder");
    manager.removeModelCacheFolder();
}

std::filesystem::path download(ZooManager& manager,
                               const NNModelDescription& description,
                               const nlohmann::json& response,
                               const std::string& progressFormat,
                               const std::optional<nlohmann::json>& properties) {
    manager.createFolder(manager.getModelCacheFolderName());
    const auto reporter = getCprCallback(progressFormat, description.metadataEntryName.empty() ? description.model : description.metadataEntryName);
    log().info("Downloading model from model zoo");
    manager.downloadModel(response, reporter->getCprProgressCallback());
    description.saveToYamlFile(manager.getModelCacheFolderPath(manager.getCacheDirectory()) / "model.yaml");
    const auto path = manager.loadModelFromCache();
    emitZooModelLoadedTelemetry(properties, false);
    return path;
}

[[noreturn]] void failUnavailable(bool performInternetCheck) {
    if(!performInternetCheck) {
        throw std::runtime_error("Model no available. Please set ZELVIO_ZOO_INTERNET_CHECK to 1 to download models from the model zoo.");
    }
    throw std::runtime_error("Model not available. No internet connection available. Could not connect to host: " + modelzoo::getHealthEndpoint());
}

}  // namespace

std::optional<nlohmann::json> ZooManager::getModelLoadedTelemetryProperties(const nlohmann::json& responseJson) const {
    // A response that is no object fails here with the JSON library's type error.
    if(!responseJson.is_object()) responseJson.at("model_id");
    const std::string modelId = responseJson.contains("model_id") ? responseJson.at("model_id").get<std::string>() : std::string();
    if(modelId.empty()) {
        log().debug("Skipping zoo model loaded telemetry: download response does not contain model_id");
        return std::nullopt;
    }
    try {
        const auto details = fetchModelDetails(modelId);
        const bool isOfficial = details.contains("is_official") ? details.at("is_official").get<bool>() : false;
        // Slugs of models that are not official never leave the host.
        const auto text = [&](const char* key) { return details.contains(key) ? details.at(key).get<std::string>() : std::string(); };
        const std::string modelSlug = isOfficial ? text("slug") : "REDACTED";
        const std::string teamSlug = isOfficial ? text("team_slug") : "REDACTED";
        return nlohmann::json{{"is_official", isOfficial}, {"model_slug", modelSlug}, {"team_slug", teamSlug}};
    } catch(const std::exception& e) {
        log().debug("Failed to fetch zoo model details for telemetry: {}", e.what());
        return std::nullopt;
    }
}

std::filesystem::path getModelFromZoo(const NNModelDescription& modelDescription,
                                      bool useCached,
                                      const std::filesystem::path& cacheDirectory,
                                      const std::string& apiKey,
                                      const std::string& progressFormat) {
    if(!modelDescription.check()) throw std::runtime_error("Invalid model description:\n" + modelDescription.toString());
    ZooManager manager(modelDescription, cacheDirectory, apiKey);
    const bool cached = manager.isModelCached();

    if(!manager.hasFolderLock()) {
        if(!cached) throw std::runtime_error("Model is not cached and no lock is held. Please check the cache directory permissions.");
        const auto path = manager.loadModelFromCache();
        log().info("Model is cached but model lock could not be acquired (likely due to insufficient write permissions). Using cached model located at {}",
                   path.string());
        return path;
    }

    const bool metadataPresent = std::filesystem::exists(manager.getMetadataFilePath());
    const bool useCachedModel = metadataPresent && useCached && cached;
    const bool performInternetCheck = utility::getEnvAs<bool>("ZELVIO_ZOO_INTERNET_CHECK", true, log(), true);
    const bool internetAvailable = performInternetCheck && ZooManager::connectionToZooAvailable();
    log().info(
        "Model is cached: {} | Metadata present: {} | Use cached model: {} | Perform internet check: {} | Internet is available: {} | useCached: {} | has "
        "folder lock: {}",
        cached,
        metadataPresent,
        useCachedModel,
        performInternetCheck,
        internetAvailable,
        useCached,
        true);

    if(!internetAvailable) {
        if(useCachedModel) return useCache(manager, std::nullopt, false);
        if(cached) removeCache(manager);
        failUnavailable(performInternetCheck);
    }

    const nlohmann::json response = manager.fetchModelDownloadLinks();
    std::optional<nlohmann::json> properties;
    if(utility::Telemetry::isTelemetryEnabled()) properties = manager.getModelLoadedTelemetryProperties(response);

    if(useCachedModel) {
        const std::string hubHash = response.at("hash").get<std::string>();
        const std::string cachedHash = utility::yamlGet<std::string>(utility::loadYaml(manager.getMetadataFilePath()), "hash");
        if(hubHash == cachedHash) return useCache(manager, properties, true);
        log().warn("Cached model hash does not match response hash, downloading anew ...");
        removeCache(manager);
    } else if(cached) {
        removeCache(manager);
    }
    return download(manager, modelDescription, response, progressFormat, properties);
}

void emitZooModelLoadedTelemetry(std::optional<nlohmann::json> properties, bool fromCache) {
    if(!properties) return;
    try {
        (*properties)["from_cache"] = fromCache;
        utility::Telemetry::getInstance().event("zelvio_zoo_model_loaded", std::move(*properties));
    } catch(const std::exception& e) {
        log().debug("Failed to emit zoo model loaded telemetry: {}", e.what());
    }
}

bool downloadModelsFromZoo(const std::filesystem::path& path, const std::filesystem::path& cacheDirectory, const std::string& apiKey, const std::string& progressFormat) {
    log().info("Downloading models from zoo");
    if(!std::filesystem::exists(path)) throw std::runtime_error(fmt::format("Path does not exist: {}", path.string()));
    std::vector<std::filesystem::path> descriptions;
    for(const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        const auto relative = entry.path().lexically_relative(path).lexically_normal();
        if(!utility::isYamlFile(relative)) continue;
        log().debug("Found model in folder {}: {}", path.string(), relative.string());
        descriptions.push_back(relative);
    }
    const std::size_t count = descriptions.size();
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    for(std::size_t i = 0; i < count; ++i) {
        const auto& relative = descriptions[i];
        log().info("Downloading model [{} / {}]: {}", i + 1, count, relative.string());
        try {
            // A name that does not start with a letter or digit would be taken as the caller's own
            // path; prefixing "./" keeps it read from its place in the folder.
            const auto& text = relative.string();
            const char first = text.empty() ? '\0' : text.front();
            const bool plainName = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
            auto description = NNModelDescription::fromYamlFile(plainName ? relative : std::filesystem::absolute(path / relative), path);
            description.metadataEntryName = text;
            getModelFromZoo(description, true, cacheDirectory, apiKey, progressFormat);
            log().info("Downloaded model [{} / {}]: {}", i + 1, count, text);
            ++succeeded;
        } catch(const std::exception& e) {
            const auto detail = fmt::format("Failed to download model [{} / {}]: {} in folder {}\n{}", i + 1, count, relative.string(), path.string(), e.what());
            if(progressFormat == "json") {
                const nlohmann::json line = {{"detail", detail}, {"log_type", "error"}, {"model_name", relative.string()}};
                std::cout << line.dump() << std::endl;
            } else {
                log().error("{}", detail);
            }
            ++failed;
        }
    }
    log().info("Downloaded {} models from folder {} | {} failed.", succeeded, path.string(), failed);
    return failed == 0;
}

}  // namespace zel
