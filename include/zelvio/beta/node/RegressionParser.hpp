// Turns one output tensor of a regression network into one prediction per value.
#pragma once

#include <string>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/RegressionParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct RegressionEngine;
}
namespace node {

class RegressionParser : public BetaParser<RegressionParser, RegressionParserProperties, engine::RegressionEngine> {
   public:
    static constexpr const char* NAME = "RegressionParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    RegressionParser();
    explicit RegressionParser(std::unique_ptr<RegressionParserProperties> props);
    ~RegressionParser() override;

    /// Network output tensors.
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    /// One prediction per tensor value.
    Output out{*this, {"out", "", {{DatatypeEnum::Predictions, false}}}};

    using BetaParser::setConfig;
    /// The head's one output; its metadata is not read.
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
