#include "modelzoo/ZooArchive.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/nn_archive/ModelType.hpp"

namespace zel {
namespace detail {

NNArchive archiveForModel(const ModelForm& model, const char* node, const std::function<NNArchive(NNModelDescription&)>& fromZoo) {
    if(const auto* archive = std::get_if<NNArchive>(&model)) return *archive;
    if(const auto* given = std::get_if<NNModelDescription>(&model)) {
        NNModelDescription description = *given;
        return fromZoo(description);
    }
    if(const auto* name = std::get_if<std::string>(&model)) {
        NNModelDescription description;
        description.model = *name;
        return fromZoo(description);
    }
    throw std::runtime_error(fmt::format("Unsupported model type passed to {}::build", node));
}

NNArchive zooArchive(NNModelDescription& description, const std::shared_ptr<Device>& device, const char* noDevice, const char* notArchive) {
    if(description.platform.empty()) {
        if(!device) throw std::runtime_error(noDevice);
        description.platform = device->getPlatformAsString();
    }
    const auto path = getModelFromZoo(description, true, "", "", "none");
    if(model::readModelType(path) != model::ModelType::NNARCHIVE) throw std::runtime_error(notArchive);
    return NNArchive(path);
}

}  // namespace detail
}  // namespace zel
