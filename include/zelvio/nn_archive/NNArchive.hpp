// An opened NN archive: its configuration and its model, read whole when the archive is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/common/ImgResizeMode.hpp"
#include "zelvio/common/NNArchiveEntry.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/nn_archive/ModelType.hpp"
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"
#include "zelvio/utility/Pimpl.hpp"

namespace zel {

struct NNArchiveOptions {
    /// Used for both reads of the archive, the configuration's and the model's.
    NNArchiveEntry::Compression compression = NNArchiveEntry::Compression::AUTO;
};

/// Read-only after construction; copies share the configuration and the model.
class NNArchive {
   public:
    /// Throws std::runtime_error for a missing file, a nested archive, a missing model entry, and
    /// passes on the errors of the configuration, archive and blob readers.
    explicit NNArchive(const std::filesystem::path& archivePath, NNArchiveOptions options = {});
    ~NNArchive();
    NNArchive(const NNArchive&);
    NNArchive& operator=(const NNArchive&);
    NNArchive(NNArchive&&) noexcept;
    NNArchive& operator=(NNArchive&&) noexcept;

    const NNArchiveVersionedConfig& getVersionedConfig() const;
    model::ModelType getModelType() const;

    // Each getter returns a fresh copy; nothing for a model of another kind.
    std::optional<OpenVINO::Blob> getBlob() const;
    std::optional<OpenVINO::SuperBlob> getSuperBlob() const;
    /// The model bytes of DLC and OTHER models.
    std::optional<std::vector<std::uint8_t>> getOtherModelFormat() const;

    /// At most one platform: by the blob's target, QEL2 for super blobs, QEL4 for DLC, none else.
    std::vector<Platform> getSupportedPlatforms() const;

    /// Width and height of input `index` from an "NCHW" or "NHWC" four-entry shape, else nothing.
    std::optional<std::pair<int, int>> getInputSize(std::uint32_t index = 0) const;
    std::optional<int> getInputWidth(std::uint32_t index = 0) const;
    std::optional<int> getInputHeight(std::uint32_t index = 0) const;
    std::optional<ImgResizeMode> getInputResizeMode(std::uint32_t index = 0) const;
    nn_archive::v1::Head getHeadConfig(std::uint32_t index) const;

    /// The bytes of entry `modelPath`, read in a fresh pass over the archive.
    std::vector<std::uint8_t> readModelFromArchive(const std::filesystem::path& archivePath, const std::string& modelPath) const;

   private:
    struct Impl;
    Pimpl<Impl> pimpl;
};

}  // namespace zel
