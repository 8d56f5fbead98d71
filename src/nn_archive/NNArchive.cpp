// Opening an NN archive: configuration first, then the model in a second pass over the archive.
#include "zelvio/nn_archive/NNArchive.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/utility/ArchiveUtil.hpp"

namespace zel {
namespace model {
namespace {

// Loads a model archive and answers questions about it. The constructor reads the configuration,
// derives the model type from the ending of the path named there, then reopens the archive to
// extract that entry into the one holder matching the type. The getters afterwards only read this
// stored state: model getters return an empty optional for the other types, and input and head
// getters look into the configuration and throw on a bad index.
bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

// Only the name decides, case-sensitively; the content is not looked at. "net.superblob" does not
// match ".blob", because the character before "blob" is 'r' and not a dot, so the order of the
// first two tests is free. "net.onnx" gives OTHER.
ModelType readModelType(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if(endsWith(text, ".blob")) return ModelType::BLOB;
    if(endsWith(text, ".superblob")) return ModelType::SUPERBLOB;
    if(endsWith(text, ".dlc")) return ModelType::DLC;
    if(endsWith(text, ".tar") || endsWith(text, ".tar.gz") || endsWith(text, ".tar.xz")) return ModelType::NNARCHIVE;
    return ModelType::OTHER;
}

}  // namespace model

namespace {

// A model travels to the device in its asset storage, which takes at most 2 GiB: a larger entry
// is refused while it inflates rather than held whole.
constexpr std::uint64_t MaxModelSize = std::uint64_t(2) << 30;

}  // namespace

// Once the constructor has succeeded, config is set and exactly one of blob, superBlob and
// otherModel is non-null, chosen by modelType. Copying an Impl copies the shared pointers, so the
// copies share the same configuration and model.
struct NNArchive::Impl {
    model::ModelType modelType = model::ModelType::OTHER;
    NNArchiveOptions options;
    std::shared_ptr<NNArchiveVersionedConfig> config;
    std::shared_ptr<OpenVINO::Blob> blob;
    std::shared_ptr<OpenVINO::SuperBlob> superBlob;
    std::shared_ptr<std::vector<std::uint8_t>> otherModel;

    // Dereferences config, so it may be called only after the constructor has assigned it.
    const nn_archive::v1::Config& v1() const {
        return config->getConfig<nn_archive::v1::Config>();
    }
    // Indexes count from zero; with no inputs even index 0 throws. The reference points into the
    // configuration and lives as long as it does.
    const nn_archive::v1::Input& input(std::uint32_t index) const {
        const auto& inputs = v1().model.inputs;
        if(index >= inputs.size()) throw std::runtime_error("Input index in NNArchive is out of bounds");
        return inputs[index];
    }
};

NNArchive::NNArchive(const std::filesystem::path& archivePath, NNArchiveOptions options) : pimpl(Pimpl<Impl>::make()) {
    // Must come before any model is read, since readModelFromArchive takes the compression from
    // here.
    pimpl->options = options;
    if(!std::filesystem::exists(archivePath)) {
        throw std::runtime_error(fmt::format("Archive file does not exist: {}", archivePath.string()));
    }
    pimpl->config = std::make_shared<NNArchiveVersionedConfig>(archivePath, options.compression);
    const std::string modelPath = pimpl->v1().model.metadata.path;
    pimpl->modelType = model::readModelType(modelPath);
    switch(pimpl->modelType) {
        // Refused before the archive is opened a second time, so the inner archive is never
        // extracted.
        case model::ModelType::NNARCHIVE:
            throw std::runtime_error("NNArchive inside NNArchive is not supported. Please unpack the inner archive first.");
        case model::ModelType::BLOB:
            pimpl->blob = std::make_shared<OpenVINO::Blob>(readModelFromArchive(archivePath, modelPath));
            break;
        case model::ModelType::SUPERBLOB:
            pimpl->superBlob = std::make_shared<OpenVINO::SuperBlob>(readModelFromArchive(archivePath, modelPath));
            break;
        // Both kinds are kept as plain bytes in otherModel; modelType is what tells them apart
        // later.
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            pimpl->otherModel = std::make_shared<std::vector<std::uint8_t>>(readModelFromArchive(archivePath, modelPath));
            break;
    }
}

// The special members are defaulted here because Impl is a complete type only in this source file.
NNArchive::~NNArchive() = default;
NNArchive::NNArchive(const NNArchive&) = default;
NNArchive& NNArchive::operator=(const NNArchive&) = default;
NNArchive::NNArchive(NNArchive&&) noexcept = default;
NNArchive& NNArchive::operator=(NNArchive&&) noexcept = default;

std::vector<std::uint8_t> NNArchive::readModelFromArchive(const std::filesystem::path& archivePath, const std::string& modelPath) const {
    // Opens a new reader instead of continuing the one that found the configuration: the model
    // entry may lie before config.json, and a forward scan would already have passed it.
    utility::ArchiveUtil archive(archivePath, pimpl->options.compression);
    std::vector<std::uint8_t> bytes;
    // A false result means that no entry has this name.
    if(!archive.readEntry(modelPath, bytes, MaxModelSize)) {
        throw std::runtime_error(fmt::format("No model {} found in NNArchive {} | Please check your NNArchive.", modelPath, archivePath.string()));
    }
    return bytes;
}

// The reference is into shared state, so it must not outlive the last owner of the configuration.
const NNArchiveVersionedConfig& NNArchive::getVersionedConfig() const {
    return *pimpl->config;
}

model::ModelType NNArchive::getModelType() const {
    return pimpl->modelType;
}

// Returns a copy, so changes the caller makes do not reach the archive's own blob object.
std::optional<OpenVINO::Blob> NNArchive::getBlob() const {
    if(!pimpl->blob) return std::nullopt;
    return *pimpl->blob;
}

std::optional<OpenVINO::SuperBlob> NNArchive::getSuperBlob() const {
    if(!pimpl->superBlob) return std::nullopt;
    return *pimpl->superBlob;
}

std::optional<std::vector<std::uint8_t>> NNArchive::getOtherModelFormat() const {
    if(!pimpl->otherModel) return std::nullopt;
    return *pimpl->otherModel;
}

std::vector<Platform> NNArchive::getSupportedPlatforms() const {
    switch(pimpl->modelType) {
        case model::ModelType::BLOB:
            // The dereference relies on the constructor having filled blob for this type. A blob
            // compiled for any other device gives an empty list.
            if(pimpl->blob->device == Platform::QEL2) return {Platform::QEL2};
            if(pimpl->blob->device == Platform::QEL3) return {Platform::QEL3};
            return {};
        case model::ModelType::SUPERBLOB:
            return {Platform::QEL2};
        case model::ModelType::DLC:
            return {Platform::QEL4};
        case model::ModelType::NNARCHIVE:
        case model::ModelType::OTHER:
            break;
    }
    return {};
}

std::optional<std::pair<int, int>> NNArchive::getInputSize(std::uint32_t index) const {
    const auto& input = pimpl->input(index);
    if(!input.layout) return std::nullopt;
    const std::string& layout = *input.layout;
    // A size is derived only for four-dimensional shapes in these two layouts. Others return empty
    // before the check for negative dimensions, so they do not throw.
    if((layout != "NCHW" && layout != "NHWC") || input.shape.size() != 4) return std::nullopt;
    for(const auto dimension : input.shape) {
        if(dimension < 0) throw std::runtime_error("Input shape must be positive in NNArchive");
    }
    // Keeps the low 32 bits, as the size fields of the nodes take them.
    const auto low32 = [](std::int64_t value) { return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value))); };
    // The pair is width first, then height. NCHW {1, 3, 480, 640} and NHWC {1, 480, 640, 3} both
    // give (640, 480).
    if(layout == "NCHW") return std::make_pair(low32(input.shape[3]), low32(input.shape[2]));
    return std::make_pair(low32(input.shape[2]), low32(input.shape[1]));
}

// Empty when the size cannot be derived; a bad index or a negative dimension still throws from
// getInputSize.
std::optional<int> NNArchive::getInputWidth(std::uint32_t index) const {
    const auto size = getInputSize(index);
    if(!size) return std::nullopt;
    return size->first;
}

std::optional<int> NNArchive::getInputHeight(std::uint32_t index) const {
    const auto size = getInputSize(index);
    if(!size) return std::nullopt;
    return size->second;
}

std::optional<ImgResizeMode> NNArchive::getInputResizeMode(std::uint32_t index) const {
    const auto& mode = pimpl->input(index).preprocessing.resizeMode;
    if(!mode) return std::nullopt;
    if(*mode == "STRETCH") return ImgResizeMode::STRETCH;
    if(*mode == "LETTERBOX") return ImgResizeMode::LETTERBOX;
    // No other text can arrive here, because reading the preprocessing block rejects unknown
    // modes.
    return ImgResizeMode::CROP;
}

nn_archive::v1::Head NNArchive::getHeadConfig(std::uint32_t index) const {
    const auto& heads = pimpl->v1().model.heads;
    // Separates a configuration without a head list from an index past its end; an empty list
    // fails the second test.
    if(!heads) throw std::runtime_error("No heads defined in NNArchive config.");
    if(index >= heads->size()) throw std::runtime_error("Head index out of bounds in NNArchive config.");
    return (*heads)[index];
}

}  // namespace zel
