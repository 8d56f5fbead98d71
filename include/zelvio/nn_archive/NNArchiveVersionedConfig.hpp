// The configuration of an NN archive with the version of its format, read from an archive or a
// plain "config.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/NNArchiveEntry.hpp"
#include "zelvio/nn_archive/v1/Config.hpp"

namespace zel {

enum class NNArchiveConfigVersion : std::int32_t { V1 = 0 };

/// A plain value: keeps nothing of the archive it was read from.
class NNArchiveVersionedConfig {
   public:
    using OpenCallback = std::function<int()>;
    using ReadCallback = std::function<std::shared_ptr<std::vector<std::uint8_t>>()>;
    using SeekCallback = std::function<std::int64_t(std::int64_t, NNArchiveEntry::Seek)>;
    using SkipCallback = std::function<std::int64_t(std::int64_t)>;
    using CloseCallback = std::function<int()>;

    /// The archive held by `data`, or with RAW_FS the JSON text itself.
    NNArchiveVersionedConfig(const std::vector<std::uint8_t>& data, NNArchiveEntry::Compression compression);
    /// The archive file at `path`; with RAW_FS, or AUTO and the extension ".json", the JSON file.
    NNArchiveVersionedConfig(const std::filesystem::path& path, NNArchiveEntry::Compression compression);
    /// The archive read through callbacks, all called on this thread while the constructor runs.
    NNArchiveVersionedConfig(const OpenCallback& openCallback,
                             const ReadCallback& readCallback,
                             const SeekCallback& seekCallback,
                             const SkipCallback& skipCallback,
                             const CloseCallback& closeCallback,
                             NNArchiveEntry::Compression compression);

    NNArchiveConfigVersion getVersion() const {
        return version_;
    }

    /// The configuration as alternative T; std::bad_variant_access for another alternative.
    template <typename T>
    const T& getConfig() const {
        return std::get<T>(config_);
    }

   private:
    void initConfig(const std::optional<nlohmann::json>& json);

    NNArchiveConfigVersion version_ = NNArchiveConfigVersion::V1;
    std::variant<nn_archive::v1::Config> config_;
};

}  // namespace zel
