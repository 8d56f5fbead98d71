// Where the model hub and the local model folders are: process-wide settings under one mutex.
#pragma once

#include <filesystem>
#include <string>

namespace zel {
namespace modelzoo {

/// The hub's health and download addresses. Both are empty unless the library was built with a hub
/// address (ZELVIO_MODEL_HUB_ADDRESS); empty addresses keep the zoo offline.
void setHealthEndpoint(const std::string& endpoint);
void setDownloadEndpoint(const std::string& endpoint);
/// Initially the library cache directory at load time joined with "models".
void setDefaultCachePath(const std::filesystem::path& path);
/// Initially "zelvio_models", relative to the working directory.
void setDefaultModelsPath(const std::filesystem::path& path);

std::string getHealthEndpoint();
std::string getDownloadEndpoint();
std::filesystem::path getDefaultCachePath();
std::filesystem::path getDefaultModelsPath();

}  // namespace modelzoo
}  // namespace zel
