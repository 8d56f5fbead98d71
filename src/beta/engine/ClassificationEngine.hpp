// Decoding step of the ClassificationParser: scores of one tensor into ranked classes.
#pragma once

#include "beta/engine/BetaEngine.hpp"
#include "zelvio/beta/properties/ClassificationParserProperties.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"

namespace zel {
namespace beta {
namespace engine {

struct ClassificationEngine {
    using Properties = ClassificationParserProperties;
    using Config = NoConfig;
    using Result = Classifications;
    static constexpr const char* NAME = "ClassificationParser";
    static constexpr bool NamedOutput = true;

    static Config initialConfig(const Properties&) {
        return {};
    }
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext& context);
    static std::string created(const Result& result);
};

}  // namespace engine
}  // namespace beta
}  // namespace zel
