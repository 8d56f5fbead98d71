// Finding "config.json" in an archive (one forward scan, exact entry name) and reading it as
// version 1.
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/utility/ArchiveUtil.hpp"

namespace zel {
namespace {

constexpr const char* ConfigEntryName = "config.json";
// A configuration describes a model's inputs, outputs and heads in a few kilobytes; an entry past
// this is refused while it inflates instead of being held whole (a compressed archive can expand
// a small file into gigabytes).
constexpr std::uint64_t MaxConfigSize = std::uint64_t(16) << 20;

// The reader is closed when this returns, before the configuration is read.
std::optional<nlohmann::json> parseConfigEntry(utility::ArchiveUtil& archive) {
    std::vector<std::uint8_t> bytes;
    if(!archive.readEntry(ConfigEntryName, bytes, MaxConfigSize)) return std::nullopt;
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

nlohmann::json parseJsonFile(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty input, which the parser refuses.
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return nlohmann::json::parse(text);
}

}  // namespace

NNArchiveVersionedConfig::NNArchiveVersionedConfig(const std::vector<std::uint8_t>& data, NNArchiveEntry::Compression compression) {
    if(compression == NNArchiveEntry::Compression::RAW_FS) {
        initConfig(nlohmann::json::parse(data.begin(), data.end()));
        return;
    }
    std::optional<nlohmann::json> json;
    {
        utility::ArchiveUtil archive(data, compression);
        json = parseConfigEntry(archive);
    }
    if(!json) throw std::runtime_error("Didn't find the config.json file inside the NNArchive read from memory.");
    initConfig(json);
}

NNArchiveVersionedConfig::NNArchiveVersionedConfig(const std::filesystem::path& path, NNArchiveEntry::Compression compression) {
    if(compression == NNArchiveEntry::Compression::RAW_FS
       || (compression == NNArchiveEntry::Compression::AUTO && utility::ArchiveUtil::isJsonPath(path))) {
        initConfig(parseJsonFile(path));
        return;
    }
    std::optional<nlohmann::json> json;
    {
        utility::ArchiveUtil archive(path, compression);
        json = parseConfigEntry(archive);
    }
    if(!json) throw std::runtime_error(fmt::format("Didn't find the config.json file inside the {} archive.", path.string()));
    initConfig(json);
}

NNArchiveVersionedConfig::NNArchiveVersionedConfig(const OpenCallback& openCallback,
                                                   const ReadCallback& readCallback,
                                                   const SeekCallback& seekCallback,
                                                   const SkipCallback& skipCallback,
                                                   const CloseCallback& closeCallback,
                                                   NNArchiveEntry::Compression compression) {
    if(compression == NNArchiveEntry::Compression::RAW_FS) {
        throw std::runtime_error("RAW_FS with callbacks NOT IMPLEMENTED YET for NNArchiveVersionedConfig");
    }
    std::optional<nlohmann::json> json;
    {
        utility::ArchiveUtil archive(openCallback, readCallback, seekCallback, skipCallback, closeCallback, compression);
        json = parseConfigEntry(archive);
    }
    if(!json) throw std::runtime_error("Didn't find the config.json file inside the NNArchive.");
    initConfig(json);
}

void NNArchiveVersionedConfig::initConfig(const std::optional<nlohmann::json>& json) {
    // Every file reads as version 1; "config_version" is kept, not dispatched on.
    config_ = json.value().get<nn_archive::v1::Config>();
    version_ = NNArchiveConfigVersion::V1;
}

}  // namespace zel
