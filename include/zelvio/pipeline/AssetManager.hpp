// Named byte blobs that nodes and the pipeline hand to a device, and their packing into one storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel {

/// One blob, in memory or read lazily from a file. Copies share one lock.
class Asset {
   public:
    Asset() = default;
    explicit Asset(std::string key) : key(std::move(key)) {}

    std::string getRelativeUri() const;
    /// Makes the asset in-memory with these bytes.
    void setData(std::vector<std::uint8_t> data);
    /// Makes the asset lazy: the file is read on first use or streamed when serialized.
    void setFile(const std::filesystem::path& path, std::uint64_t size);
    std::size_t getSize() const;
    /// Reads a lazy asset's file once; throws when it is missing or changed size.
    void loadData() const;
    std::vector<std::uint8_t>& getData();
    const std::vector<std::uint8_t>& getData() const;
    std::filesystem::path getFilePath() const;
    bool isLazy() const;

    std::string key;
    std::vector<std::uint8_t> data;
    std::uint32_t alignment = 1;

   private:
    friend class AssetManager;
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    std::filesystem::path filePath_;
    std::uint64_t fileSize_ = 0;
    mutable std::vector<std::uint8_t> loaded_;
    mutable bool isLoaded_ = false;
};

/// Where each storage key lies in one device's asset storage.
class Assets {
   public:
    struct AssetInternal {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint32_t alignment = 1;
        bool operator==(const AssetInternal& o) const {
            return offset == o.offset && size == o.size && alignment == o.alignment;
        }
    };
    const std::unordered_map<std::string, AssetInternal>& getMap() const {
        return map_;
    }

   protected:
    std::unordered_map<std::string, AssetInternal> map_;
};

class AssetsMutable : public Assets {
   public:
    void set(const std::string& key, std::uint32_t offset, std::uint32_t size, std::uint32_t alignment);
    void setMap(std::unordered_map<std::string, AssetInternal> map) {
        map_ = std::move(map);
    }
};

class AssetManager {
   public:
    AssetManager() = default;
    explicit AssetManager(const std::string& rootPath) : rootPath_(rootPath) {}

    std::string getRootPath() const {
        return rootPath_;
    }
    void setRootPath(const std::string& rootPath) {
        rootPath_ = rootPath;
    }
    std::string getRelativeKey(const std::string& key) const;

    std::shared_ptr<const Asset> get(const std::string& key) const;
    std::shared_ptr<Asset> get(const std::string& key);
    std::shared_ptr<Asset> set(Asset asset);
    std::shared_ptr<Asset> set(const std::string& key, std::vector<std::uint8_t>&& data, int alignment = 64);
    std::shared_ptr<Asset> set(const std::string& key, const std::vector<std::uint8_t>& data, int alignment = 64);
    std::shared_ptr<Asset> set(const std::string& key, Asset asset);
    std::shared_ptr<Asset> set(const std::string& key, const std::filesystem::path& file, int alignment = 64);
    std::shared_ptr<Asset> setLazy(const std::string& key, const std::filesystem::path& file, int alignment = 64);
    void addExisting(const std::vector<std::shared_ptr<Asset>>& assets);
    void remove(const std::string& key);
    std::size_t size() const {
        return assets_.size();
    }
    std::vector<std::shared_ptr<const Asset>> getAll() const;
    std::vector<std::shared_ptr<Asset>> getAll();

    /// The storage end if this manager's assets were appended to `startOffset` bytes.
    std::size_t getSerializedSize(std::size_t startOffset = 0) const;
    /// Appends the assets (aligned, zero padded) to `storage` and their entries under `prefix`
    /// (the root path when empty). On failure both are left as they were.
    void serialize(AssetsMutable& assets, std::vector<std::uint8_t>& storage, std::string prefix = "") const;

   private:
    std::map<std::string, std::shared_ptr<Asset>> assets_;
    std::string rootPath_;
};

}  // namespace zel
