// Edge detector configuration: kernels, link form and JSON form.
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

EdgeDetectorConfig::~EdgeDetectorConfig() = default;

void EdgeDetectorConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum EdgeDetectorConfig::getDatatype() const {
    return DatatypeEnum::EdgeDetectorConfig;
}

void EdgeDetectorConfig::setSobelFilterKernels(const std::vector<std::vector<int>>& horizontalKernel, const std::vector<std::vector<int>>& verticalKernel) {
    // Both copies are made before either is stored, so a failed copy leaves the kernels as they were.
    EdgeDetectorConfigData data{horizontalKernel, verticalKernel};
    config = std::move(data);
}

EdgeDetectorConfig::EdgeDetectorConfigData EdgeDetectorConfig::getConfigData() const {
    return config;
}

void to_json(nlohmann::json& j, const EdgeDetectorConfig::EdgeDetectorConfigData& data) {
    j = nlohmann::json{{"sobelFilterHorizontalKernel", data.sobelFilterHorizontalKernel}, {"sobelFilterVerticalKernel", data.sobelFilterVerticalKernel}};
}

void to_json(nlohmann::json& j, const EdgeDetectorConfig& config) {
    j = nlohmann::json::object();
    detail::writeBufferHeaderJson(j, config);
    j["config"] = config.config;
}

}  // namespace zel
