// The model-zoo settings. The endpoints' paths are fixed; the hub's scheme and host in front of them
// are a build setting, empty unless configured, so out of the box an endpoint is a bare path that
// names no host and the zoo makes no request.
#include "zelvio/modelzoo/ModelZooSettings.hpp"

#include <mutex>

#include "zelvio/utility/Platform.hpp"

#ifndef ZELVIO_MODEL_HUB_ADDRESS
#define ZELVIO_MODEL_HUB_ADDRESS ""
#endif

namespace zel {
namespace modelzoo {
namespace {

std::string hubAddress(const char* path) {
    return std::string(ZELVIO_MODEL_HUB_ADDRESS) + path;
}

struct Settings {
    std::mutex mutex;
    std::string healthEndpoint = hubAddress("/models/api/v1/health/");
    std::string downloadEndpoint = hubAddress("/models/api/v1/models/download");
    std::filesystem::path defaultCachePath = platform::getZelCacheDir() / "models";
    std::filesystem::path defaultModelsPath = "zelvio_models";
};

Settings& settings() {
    static Settings instance;
    return instance;
}

// The cache path is taken from the library cache directory once, when the library is loaded.
[[maybe_unused]] const bool loadedAtStart = (settings(), true);

template <typename T>
void set(T Settings::*member, const T& value) {
    auto& s = settings();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.*member = value;
}

template <typename T>
T get(T Settings::*member) {
    auto& s = settings();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.*member;
}

}  // namespace

void setHealthEndpoint(const std::string& endpoint) {
    set(&Settings::healthEndpoint, endpoint);
}
void setDownloadEndpoint(const std::string& endpoint) {
    set(&Settings::downloadEndpoint, endpoint);
}
void setDefaultCachePath(const std::filesystem::path& path) {
    set(&Settings::defaultCachePath, path);
}
void setDefaultModelsPath(const std::filesystem::path& path) {
    set(&Settings::defaultModelsPath, path);
}
std::string getHealthEndpoint() {
    return get(&Settings::healthEndpoint);
}
std::string getDownloadEndpoint() {
    return get(&Settings::downloadEndpoint);
}
std::filesystem::path getDefaultCachePath() {
    return get(&Settings::defaultCachePath);
}
std::filesystem::path getDefaultModelsPath() {
    return get(&Settings::defaultModelsPath);
}

}  // namespace modelzoo
}  // namespace zel
