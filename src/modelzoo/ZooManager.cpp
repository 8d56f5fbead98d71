// The model cache of one description: folder naming, the model lock, downloads and metadata.
#include "zelvio/modelzoo/ZooManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/modelzoo/HubClient.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/FileLock.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/YamlHelpers.hpp"

namespace zel {
namespace {

constexpr const char* MetadataFileName = "metadata.yaml";
constexpr const char* LocksFolderName = ".locks";
// Writers of the cache-wide metadata hold different model locks; this one lock orders them.
constexpr const char* GlobalMetadataLockName = "metadata.yaml.lock";
// The download-link query and the downloads have no overall time-out (a large model on a slow line
// takes what it takes), but a hub that sends nothing for this long has stalled: without a limit the
// resolution, and the network's build with it, would wait for ever.
constexpr std::chrono::seconds HubStallTimeout{30};

spdlog::logger& log() {
    return Logging::getInstance().logger;
}

std::string sha1Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 digest failed");
    std::string hex;
    hex.reserve(2 * length);
    for(unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A JSON string member, empty when the key is missing; another kind fails with the JSON library's error.
std::string optionalString(const nlohmann::json& object, const char* key) {
    if(!object.contains(key)) return {};
    return object.at(key).get<std::string>();
}

// One downloaded file, written as it arrives into a side file that is renamed into place once
// complete, so a cut-off or failed write never leaves a file under the model's name. Every step is
// checked: open, each write in full, close, rename.
class DownloadFile {
   public:
    explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)), partial_(path_.string() + ".part") {
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if(fd_ < 0) fail("open", errno);
    }
    ~DownloadFile() {
        if(fd_ >= 0) ::close(fd_);
        if(!committed_) ::unlink(partial_.c_str());
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    /// False after the first failed write; the error is kept for `commit`.
    bool write(const char* data, std::size_t size) {
        while(size > 0 && error_ == 0) {
            const ssize_t n = ::write(fd_, data, size);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) {
                error_ = n == 0 ? ENOSPC : errno;
                break;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return error_ == 0;
    }
    void commit() {
        if(error_ != 0) fail("write", error_);
        const int fd = fd_;
        fd_ = -1;
        if(::close(fd) != 0) fail("close", errno);
        if(::rename(partial_.c_str(), path_.c_str()) != 0) fail("rename", errno);
        committed_ = true;
    }

   private:
    [[noreturn]] void fail(const char* step, int error) const {
        throw std::runtime_error(fmt::format("Failed to write the downloaded file {}: {} failed ({})", path_.string(), step, std::strerror(error)));
    }

    std::filesystem::path path_;
    std::filesystem::path partial_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

// Refusal of a link before anything is fetched.
std::optional<std::string> linkRefusal(const std::string& link) {
    if(!http::isAllowedUrl(link, modelzoo::getDownloadEndpoint())) return "only https links (or http to the loopback hub itself) are downloaded";
    const auto name = getFilenameFromUrl(link);
    if(name.empty() || name == "." || name == "..") return "the link names no file";
    return std::nullopt;
}

// Plain http is spoken only to the configured hub itself, and only when it is on this machine.
void allowLoopbackHub(http::Session& session, const std::string& endpoint) {
    const auto [scheme, host] = http::schemeAndHost(endpoint);
    if(scheme == "http" && http::isLoopbackHost(host)) session.allowHttpHost(host);
}

bool namesHost(const std::string& endpoint) {
    return !http::schemeAndHost(endpoint).second.empty();
}

std::chrono::milliseconds hubTimeout() {
    return std::chrono::milliseconds(utility::getEnvAs<std::int32_t>("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", 1000, log(), true));
}

}  // namespace

struct ZooManager::Impl {
    NNModelDescription modelDescription;
    std::string apiKey;
    std::filesystem::path cacheDirectory;
    std::unique_ptr<platform::FileLock> folderLock;
};

ZooManager::ZooManager(NNModelDescription modelDescription, std::filesystem::path cacheDirectory, const std::string& apiKey)
    : impl(std::make_unique<Impl>(Impl{std::move(modelDescription), apiKey, std::move(cacheDirectory), nullptr})) {
    if(!impl->apiKey.empty()) {
        log().info("API key provided");
    } else {
        log().info("Trying to get API key from environment variable ZELVIO_HUB_API_KEY");
        impl->apiKey = utility::getEnvAs<std::string>("ZELVIO_HUB_API_KEY", "", log(), true);
        log().info(impl->apiKey.empty() ? "API key not provided" : "API key found in environment variable ZELVIO_HUB_API_KEY");
    }

    if(impl->cacheDirectory.empty()) {
        log().info("Trying to get cache directory from environment variable ZELVIO_ZOO_CACHE_PATH");
        impl->cacheDirectory = utility::getEnvAs<std::filesystem::path>("ZELVIO_ZOO_CACHE_PATH", modelzoo::getDefaultCachePath(), log(), false);
        if(impl->cacheDirectory.empty()) throw std::runtime_error("Cache directory is not set");
    }
    const auto& directory = impl->cacheDirectory;

    if(!platform::checkPathExists(directory, false)) {
        log().debug("Cache directory does not exist, creating it: {}", directory.string());
        try {
            std::filesystem::create_directories(directory);
        } catch(const std::exception& e) {
            throw std::runtime_error(fmt::format("Failed to create cache directory: {} | {}", directory.string(), e.what()));
        }
    }

    const bool canRead = platform::checkReadPermissions(directory);
    const bool canWrite = platform::checkWritePermissions(directory);
    log().debug("Cache directory has read permissions: {}, has write permissions: {}", canRead, canWrite);
    if(!canRead) throw std::runtime_error(fmt::format("Cache directory {} is not readable", directory.string()));

    if(!canWrite) {
        log().info("Cache directory does not have write permissions, skipping lock creation");
        return;
    }
    log().info("Cache directory has write permissions, creating a .locks folder");
    createFolder(LocksFolderName);
    const auto lockPath = platform::joinPaths(platform::joinPaths(directory, LocksFolderName), getModelCacheFolderName() + ".lock");
    log().info("Locking model cache directory: {}", lockPath.string());
    impl->folderLock = platform::FileLock::lock(lockPath, true);
    log().info("Model cache directory locked: {}", lockPath.string());
}

ZooManager::~ZooManager() {
    // The lock goes first, then the rest.
    if(impl) impl->folderLock.reset();
}

std::string ZooManager::computeModelHash() const {
    return sha1Hex(impl->modelDescription.toString());
}

std::string ZooManager::getModelCacheFolderName() const {
    return computeModelHash();
}

std::filesystem::path ZooManager::getModelCacheFolderPath(const std::filesystem::path& cacheDirectory) const {
    return platform::joinPaths(cacheDirectory, getModelCacheFolderName());
}

std::filesystem::path ZooManager::getMetadataFilePath() const {
    return platform::joinPaths(getModelCacheFolderPath(impl->cacheDirectory), MetadataFileName);
}

std::filesystem::path ZooManager::getGlobalMetadataFilePath() const {
    return platform::joinPaths(impl->cacheDirectory, MetadataFileName);
}

const std::filesystem::path& ZooManager::getCacheDirectory() const {
    return impl->cacheDirectory;
}

bool ZooManager::hasFolderLock() const {
    return impl->folderLock != nullptr;
}

void ZooManager::createFolder(const std::string& name) const {
    std::filesystem::create_directories(platform::joinPaths(impl->cacheDirectory, name));
}

bool ZooManager::isModelCached() const {
    std::error_code ignored;
    return std::filesystem::exists(getModelCacheFolderPath(impl->cacheDirectory), ignored);
}

std::vector<std::filesystem::path> ZooManager::getFilesInFolder(const std::filesystem::path& folder) const {
    const YAML::Node metadata = utility::loadYaml(getMetadataFilePath());
    const auto names = utility::yamlGet<std::vector<std::string>>(metadata, "downloaded_files");
    std::vector<std::filesystem::path> files;
    for(const auto& name : names) {
        // The metadata file lies in the cache, where anyone who can write there may change it: only
        // plain file names of this folder are taken, never a path that leads out of it.
        const std::filesystem::path element(name);
        if(name.empty() || element.has_parent_path() || element.has_root_path() || name == "." || name == "..") {
            log().warn("Model cache metadata {} names a file outside its folder: {}", getMetadataFilePath().string(), name);
            continue;
        }
        auto path = platform::joinPaths(folder, name);
        if(std::filesystem::exists(path)) files.push_back(std::move(path));
    }
    return files;
}

std::filesystem::path ZooManager::loadModelFromCache() const {
    const auto folder = getModelCacheFolderPath(impl->cacheDirectory);
    if(!std::filesystem::exists(folder)) throw std::runtime_error(fmt::format("Cache folder {} not found.", folder.string()));
    const auto files = getFilesInFolder(folder);
    if(files.empty()) throw std::runtime_error(fmt::format("No files found in cache folder {}", folder.string()));
    return std::filesystem::absolute(files.front());
}

void ZooManager::removeModelCacheFolder() const {
    std::filesystem::remove_all(getModelCacheFolderPath(impl->cacheDirectory));
    const auto& entry = impl->modelDescription.metadataEntryName;
    const auto globalPath = getGlobalMetadataFilePath();
    if(entry.empty() || !std::filesystem::exists(globalPath)) return;
    std::unique_ptr<platform::FileLock> lock;
    if(impl->folderLock) lock = platform::FileLock::lock(platform::joinPaths(platform::joinPaths(impl->cacheDirectory, LocksFolderName), GlobalMetadataLockName), true);
    YAML::Node global = utility::loadYaml(globalPath);
    if(global.IsMap()) global.remove(entry);
    utility::saveYaml(global, globalPath);
}

void ZooManager::downloadModel(const nlohmann::json& responseJson, std::unique_ptr<http::ProgressCallback> progressCallback) {
    // Everything is read and checked before the first request.
    if(!responseJson.is_object() || !responseJson.contains("download_links") || !responseJson.contains("hash")) {
        throw std::runtime_error("The hub's answer holds no \"download_links\" or no \"hash\"");
    }
    const auto links = responseJson.at("download_links").get<std::vector<std::string>>();
    const auto hash = responseJson.at("hash").get<std::string>();
    const auto modelId = optionalString(responseJson, "model_id");
    const auto modelVersionId = optionalString(responseJson, "model_version_id");
    const auto modelInstanceId = optionalString(responseJson, "model_instance_id");
    for(const auto& link : links) {
        if(const auto refusal = linkRefusal(link)) {
            removeModelCacheFolder();
            throw std::runtime_error(fmt::format("Refused download link {}: {}", link, *refusal));
        }
    }

    YAML::Node metadata;
    metadata["hash"] = hash;
    metadata["model_id"] = modelId;
    metadata["model_version_id"] = modelVersionId;
    metadata["model_instance_id"] = modelInstanceId;
    metadata["downloaded_files"] = YAML::Node(YAML::NodeType::Sequence);

    const auto folder = getModelCacheFolderPath(impl->cacheDirectory);
    const std::string endpoint = modelzoo::getDownloadEndpoint();
    for(const auto& link : links) {
        const auto name = getFilenameFromUrl(link);
        try {
            // The body streams to disk while it arrives; a failed answer leaves no file.
            DownloadFile file(platform::joinPaths(folder, name));
            http::Session session;
            session.setUrl(link);
            allowLoopbackHub(session, endpoint);
            session.setStallTimeout(HubStallTimeout);
            session.setProgressCallback(progressCallback.get());
            session.setOutput([&file](const char* data, std::size_t size) { return file.write(data, size); });
            const http::Response response = session.Get();
            if(response.error.code == http::ErrorCode::WRITE_FAILURE) file.commit();  // throws the write's error
            if(checkIsErrorModelDownload(response)) throw std::runtime_error(generateErrorMessageModelDownload(response));
            file.commit();
        } catch(const std::exception&) {
            removeModelCacheFolder();
            throw;
        }
        metadata["downloaded_files"].push_back(name);
    }
    utility::saveYaml(metadata, getMetadataFilePath());

    const auto& entry = impl->modelDescription.metadataEntryName;
    if(entry.empty()) return;
    const auto globalPath = getGlobalMetadataFilePath();
    std::unique_ptr<platform::FileLock> lock;
    if(impl->folderLock) lock = platform::FileLock::lock(platform::joinPaths(platform::joinPaths(impl->cacheDirectory, LocksFolderName), GlobalMetadataLockName), true);
    YAML::Node global = std::filesystem::exists(globalPath) ? utility::loadYaml(globalPath) : YAML::Node();
    metadata["folder_name"] = getModelCacheFolderName();
    global[entry] = metadata;
    utility::saveYaml(global, globalPath);
}

nlohmann::json ZooManager::fetchModelDownloadLinks() {
    const auto& d = impl->modelDescription;
    http::Parameters parameters{{"slug", d.model}, {"platform", d.platform}};
    const std::pair<const char*, const std::string*> qualifiers[] = {
        {"optimizationLevel", &d.optimizationLevel},
        {"compressionLevel", &d.compressionLevel},
        {"snpeVersion", &d.snpeVersion},
        {"modelPrecisionType", &d.modelPrecisionType},
    };
    for(const auto& [name, value] : qualifiers) {
        if(!value->empty()) parameters.emplace_back(name, *value);
    }
    const std::string endpoint = modelzoo::getDownloadEndpoint();
    http::Session session;
    session.setUrl(endpoint);
    allowLoopbackHub(session, endpoint);
    session.setParameters(parameters);
    session.setHeader(makeHubHeaders(impl->apiKey));
    session.setStallTimeout(HubStallTimeout);
    const http::Response response = session.Get();
    if(checkIsErrorHub(response)) {
        removeModelCacheFolder();
        throw std::runtime_error(generateErrorMessageHub(response));
    }
    return nlohmann::json::parse(response.text);
}

nlohmann::json ZooManager::fetchModelDetails(const std::string& modelId) const {
    http::Session session;
    session.setUrl(getModelDetailsEndpoint(modelId));
    allowLoopbackHub(session, modelzoo::getDownloadEndpoint());
    session.setHeader(makeHubHeaders(impl->apiKey));
    session.setTimeout(hubTimeout());
    const http::Response response = session.Get();
    if(response.status_code != 200) throw std::runtime_error(generateErrorMessageHub(response));
    auto details = nlohmann::json::parse(response.text);
    if(!details.is_object()) throw std::runtime_error("Model details response is not a JSON object");
    return details;
}

bool ZooManager::connectionToZooAvailable() {
    const auto timeout = hubTimeout();
    const std::string endpoint = modelzoo::getHealthEndpoint();
    // A bare path (no hub built in) names no host: there is nobody to ask.
    if(!namesHost(endpoint)) return false;
    try {
        http::Session session;
        session.setUrl(endpoint);
        allowLoopbackHub(session, endpoint);
        session.setTimeout(timeout);
        return session.Get().status_code == 200;
    } catch(const std::exception&) {
        return false;
    }
}

}  // namespace zel
