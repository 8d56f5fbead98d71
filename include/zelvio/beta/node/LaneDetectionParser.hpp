// Turns the output of an Ultra-Fast-Lane-Detection network into one cluster of points per lane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/LaneDetectionParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct LaneDetectionEngine;
}
namespace node {

class LaneDetectionParser : public BetaParser<LaneDetectionParser, LaneDetectionParserProperties, engine::LaneDetectionEngine> {
   public:
    static constexpr const char* NAME = "LaneDetectionParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    LaneDetectionParser();
    explicit LaneDetectionParser(std::unique_ptr<LaneDetectionParserProperties> props);
    ~LaneDetectionParser() override;

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Clusters, false}}}};

    /// The head, then the input size from the archive's one model input.
    void setConfig(const NNArchiveVersionedConfig& config);
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    void setRowAnchors(const std::vector<std::int64_t>& rowAnchors);
    std::vector<std::int64_t> getRowAnchors() const;
    void setGridingNum(std::int64_t gridingNum);
    std::optional<std::int64_t> getGridingNum() const;
    void setClsNumPerLane(std::int64_t clsNumPerLane);
    std::optional<std::int64_t> getClsNumPerLane() const;
    void setInputSize(std::uint32_t width, std::uint32_t height);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> getInputSize() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
