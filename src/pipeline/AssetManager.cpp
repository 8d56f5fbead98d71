// Assets: lazy and in-memory blobs, the managers, and the aligned packing into a device's storage.
#include "zelvio/pipeline/AssetManager.hpp"

#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace zel {

namespace {
// Upper bound for a single read, used by both loadData and serialize. A file of 2.5 MiB is read as
// 1 MiB, 1 MiB and 0.5 MiB.
constexpr std::size_t kChunk = 1048576;
// The largest end position, 4294967295 bytes, because serialize stores offsets and sizes as 32-bit
// numbers. A storage of exactly 4 GiB is already refused.
constexpr std::uint64_t kMaxStorage = std::numeric_limits<std::uint32_t>::max();

std::ifstream openOrThrow(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if(!file.is_open()) throw std::runtime_error(fmt::format("Cannot load asset, file at path {} doesn't exist.", path.string()));
    return file;
}

/// The offset and end of an asset appended at `end`, checked against alignment 0 and the 32-bit bound.
std::pair<std::uint64_t, std::uint64_t> place(std::uint64_t end, std::uint64_t size, std::uint32_t alignment) {
    if(alignment == 0) throw std::runtime_error("Asset alignment cannot be zero");
    const auto tooLarge = [] { return std::runtime_error("Asset storage cannot exceed 4 GiB"); };
    // Bounding both inputs first keeps the 64-bit sum of end and padding below from wrapping.
    if(end > kMaxStorage || size > kMaxStorage) throw tooLarge();
    // With end 10 and alignment 8 the padding is (8 - 2) % 8 = 6, so the asset starts at 16. With
    // end 16 the outer modulo turns 8 into 0; without it an aligned end would gain a whole block
    // of padding.
    const std::uint64_t padding = (alignment - end % alignment) % alignment;
    const std::uint64_t offset = end + padding;
    // The offset is compared first, so the subtraction on the right cannot go below zero.
    if(offset > kMaxStorage || size > kMaxStorage - offset) throw tooLarge();
    return {offset, offset + size};
}
}  // namespace

std::string Asset::getRelativeUri() const {
    return fmt::format("{}:{}", "asset", key);
}

// Turns the asset into an in-memory one. The empty path is what marks that state for the other
// methods, so the path has to be cleared together with the file size and the loaded bytes.
void Asset::setData(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(*lock_);
    data = std::move(bytes);
    filePath_.clear();
    fileSize_ = 0;
    loaded_.clear();
    isLoaded_ = true;
}

// Turns the asset into a lazy one without touching the disk. The given size is a promise about the
// file: getSize reports it until the load, and loadData and serialize throw if the file turns out
// shorter or longer.
void Asset::setFile(const std::filesystem::path& path, std::uint64_t size) {
    std::lock_guard<std::mutex> lock(*lock_);
    filePath_ = path;
    fileSize_ = size;
    data.clear();
    loaded_.clear();
    isLoaded_ = false;
}

std::size_t Asset::getSize() const {
    std::lock_guard<std::mutex> lock(*lock_);
    if(filePath_.empty()) return data.size();
    return isLoaded_ ? loaded_.size() : static_cast<std::size_t>(fileSize_);
}

std::filesystem::path Asset::getFilePath() const {
    std::lock_guard<std::mutex> lock(*lock_);
    return filePath_;
}

bool Asset::isLazy() const {
    std::lock_guard<std::mutex> lock(*lock_);
    return !filePath_.empty();
}

// Does nothing for in-memory assets and for files already read, so repeated calls cost only the
// lock. Bytes are collected in a local buffer and moved in at the end; a throw therefore leaves
// the asset unloaded and a later call tries again.
void Asset::loadData() const {
    std::lock_guard<std::mutex> lock(*lock_);
    if(filePath_.empty() || isLoaded_) return;
    auto file = openOrThrow(filePath_);
    const auto changed = [this] { return std::runtime_error(fmt::format("Cannot load asset, file at path {} has changed size.", filePath_.string())); };
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(fileSize_));
    std::size_t done = 0;
    while(done < buffer.size()) {
        const std::size_t n = std::min(kChunk, buffer.size() - done);
        file.read(reinterpret_cast<char*>(buffer.data() + done), static_cast<std::streamsize>(n));
        if(static_cast<std::size_t>(file.gcount()) != n) throw changed();
        done += n;
    }
    // The loop stops at the recorded size, so a file that has grown shows up only here, as one
    // more readable byte. An empty file skips the loop and still passes this check.
    if(file.peek() != std::ifstream::traits_type::eof()) throw changed();
    loaded_ = std::move(buffer);
    isLoaded_ = true;
}

// The first call on a lazy asset reads the file and can therefore throw. The reference points at
// the asset's own bytes, so a later setData or setFile changes what it shows.
std::vector<std::uint8_t>& Asset::getData() {
    loadData();
    return filePath_.empty() ? data : loaded_;
}

const std::vector<std::uint8_t>& Asset::getData() const {
    loadData();
    return filePath_.empty() ? data : loaded_;
}

void AssetsMutable::set(const std::string& key, std::uint32_t offset, std::uint32_t size, std::uint32_t alignment) {
    map_[key] = AssetInternal{offset, size, alignment};
}

// With a root of "/r/", the key "/r/a" becomes "a", while "/x/a" lies outside the root and becomes
// empty. Keys without a leading slash pass unchanged.
std::string AssetManager::getRelativeKey(const std::string& key) const {
    if(key.empty()) return "";
    if(key.front() != '/') return key;
    if(key.compare(0, rootPath_.size(), rootPath_) == 0) return key.substr(rootPath_.size());
    return "";
}

std::shared_ptr<const Asset> AssetManager::get(const std::string& key) const {
    auto it = assets_.find(getRelativeKey(key));
    return it == assets_.end() ? nullptr : it->second;
}

std::shared_ptr<Asset> AssetManager::get(const std::string& key) {
    auto it = assets_.find(getRelativeKey(key));
    return it == assets_.end() ? nullptr : it->second;
}

// An asset already stored under the same key is replaced in the map, but holders of the old
// pointer keep the old asset. The returned pointer is shared with the manager, so changes made
// through it reach later serialize calls.
std::shared_ptr<Asset> AssetManager::set(Asset asset) {
    auto stored = std::make_shared<Asset>(std::move(asset));
    assets_[stored->key] = stored;
    return stored;
}

std::shared_ptr<Asset> AssetManager::set(const std::string& key, std::vector<std::uint8_t>&& bytes, int alignment) {
    Asset asset(key);
    asset.data = std::move(bytes);
    // The alignment is not checked here; a zero is stored and makes place throw once sizes are
    // computed.
    asset.alignment = static_cast<std::uint32_t>(alignment);
    return set(std::move(asset));
}

std::shared_ptr<Asset> AssetManager::set(const std::string& key, const std::vector<std::uint8_t>& bytes, int alignment) {
    return set(key, std::vector<std::uint8_t>(bytes), alignment);
}

// Stores the asset under a new key. The path, recorded size, loaded bytes and loaded flag move as
// one set, since getSize and loadData read them together; a lazy asset stays lazy.
std::shared_ptr<Asset> AssetManager::set(const std::string& key, Asset asset) {
    Asset fresh(key);
    {
        std::lock_guard<std::mutex> lock(*asset.lock_);
        fresh.data = std::move(asset.data);
        fresh.alignment = asset.alignment;
        fresh.filePath_ = std::move(asset.filePath_);
        fresh.fileSize_ = asset.fileSize_;
        fresh.loaded_ = std::move(asset.loaded_);
        fresh.isLoaded_ = asset.isLoaded_;
    }
    return set(std::move(fresh));
}

// Reads the whole file at once and keeps no path, so the result is an in-memory asset that later
// changes to the file don't affect.
std::shared_ptr<Asset> AssetManager::set(const std::string& key, const std::filesystem::path& file, int alignment) {
    const auto path = std::filesystem::absolute(file);
    auto stream = openOrThrow(path);
    // The extra parentheses around the first iterator matter: without them C++ parses this line as
    // a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return set(key, std::move(bytes), alignment);
}

std::shared_ptr<Asset> AssetManager::setLazy(const std::string& key, const std::filesystem::path& file, int alignment) {
    // The file is opened again at load time, so the path is made absolute to survive a change of
    // working directory.
    const auto path = std::filesystem::absolute(file);
    auto stream = openOrThrow(path);
    stream.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(stream.tellg());
    Asset asset(key);
    asset.alignment = static_cast<std::uint32_t>(alignment);
    asset.setFile(path, size);
    return set(std::move(asset));
}

// Shares the given assets instead of copying them; the pointers must not be null. For the keys a,
// b, a the third entry throws, and a and b stay added.
void AssetManager::addExisting(const std::vector<std::shared_ptr<Asset>>& list) {
    for(const auto& asset : list) {
        if(assets_.count(asset->key)) throw std::logic_error("An Asset with the key: " + asset->key + " already exists.");
        assets_[asset->key] = asset;
    }
}

void AssetManager::remove(const std::string& key) {
    assets_.erase(key);
}

std::vector<std::shared_ptr<const Asset>> AssetManager::getAll() const {
    std::vector<std::shared_ptr<const Asset>> all;
    for(const auto& entry : assets_) all.push_back(entry.second);
    return all;
}

std::vector<std::shared_ptr<Asset>> AssetManager::getAll() {
    std::vector<std::shared_ptr<Asset>> all;
    for(const auto& entry : assets_) all.push_back(entry.second);
    return all;
}

// Returns the end position in the storage, start offset included, not the number of bytes added.
// From 10, two assets of 5 and 3 bytes aligned to 8 occupy 16 to 21 and 24 to 27, giving 27.
std::size_t AssetManager::getSerializedSize(std::size_t startOffset) const {
    std::uint64_t end = startOffset;
    for(const auto& entry : assets_) {
        const Asset& asset = *entry.second;
        // getSize takes the asset's mutex itself and must run before the guard below; std::mutex
        // cannot be locked twice by one thread.
        const auto size = asset.getSize();
        std::lock_guard<std::mutex> lock(*asset.lock_);
        end = place(end, size, asset.alignment).second;
    }
    return static_cast<std::size_t>(end);
}

void AssetManager::serialize(AssetsMutable& assets, std::vector<std::uint8_t>& storage, std::string prefix) const {
    if(prefix.empty()) prefix = rootPath_;
    // Snapshot for the catch block: if any asset fails, the caller gets back the old map and the
    // old storage length.
    const auto savedMap = assets.getMap();
    const auto savedLength = storage.size();
    try {
        // Besides avoiding regrowth, this pass makes a zero alignment or an oversized total throw
        // before any byte is appended.
        storage.reserve(getSerializedSize(storage.size()));
        for(const auto& entry : assets_) {
            const Asset& asset = *entry.second;
            std::lock_guard<std::mutex> lock(*asset.lock_);
            // Worked out by hand because the mutex is already held and getSize would lock it
            // again.
            const std::uint64_t size = asset.filePath_.empty() ? asset.data.size() : (asset.isLoaded_ ? asset.loaded_.size() : asset.fileSize_);
            const auto [offset, end] = place(storage.size(), size, asset.alignment);
            // Fills the alignment gap with zeros, so the inserts below begin exactly at the
            // offset.
            storage.resize(static_cast<std::size_t>(offset), 0);
            if(asset.filePath_.empty()) {
                storage.insert(storage.end(), asset.data.begin(), asset.data.end());
            } else if(asset.isLoaded_) {
                storage.insert(storage.end(), asset.loaded_.begin(), asset.loaded_.end());
            } else {
                // Streamed through one buffer so a large lazy file never sits in memory twice.
                auto file = openOrThrow(asset.filePath_);
                const auto changed = [&] { return std::runtime_error(fmt::format("Asset at path {} changed while serializing.", asset.filePath_.string())); };
                std::vector<char> chunk(kChunk);
                std::uint64_t left = size;
                while(left > 0) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
                    file.read(chunk.data(), static_cast<std::streamsize>(n));
                    if(static_cast<std::size_t>(file.gcount()) != n) throw changed();
                    storage.insert(storage.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
                    left -= n;
                }
                if(file.peek() != std::ifstream::traits_type::eof()) throw changed();
            }
            (void)end;
            // The casts lose nothing, as place has bounded offset and size. Offsets count from the
            // start of the storage, including bytes it held before this call.
            assets.set(prefix + asset.key, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size), asset.alignment);
        }
    } catch(...) {
        storage.resize(savedLength);
        assets.setMap(savedMap);
        throw;
    }
}

}  // namespace zel
