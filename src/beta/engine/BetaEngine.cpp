// The steps every beta parser's loop shares.
#include "beta/engine/BetaEngine.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace zel {
namespace beta {
namespace engine {

void resolveLayerName(std::string& layerName, const NNData& data, const char* parserName) {
    if(!layerName.empty()) return;
    const auto layers = data.getAllLayerNames();
    if(layers.size() != 1) {
        throw std::runtime_error(fmt::format("{}: expected 1 output layer, got {} layers. Please provide the output layer name.", parserName, layers.size()));
    }
    layerName = layers.front();
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
