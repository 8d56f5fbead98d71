// The MLSDParser node: settings, head configuration and the model input size.
#include "zelvio/beta/node/MLSDParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Sets up line segment decoding from two named model outputs, a candidate limit, two thresholds
// and the input size. Layer names and input size are kept in properties, while the limit and
// thresholds go through currentConfig. Configuring from a versioned archive covers the head and
// the input size; configuring from a head alone leaves the size as it was.
template class BetaParser<node::MLSDParser, MLSDParserProperties, engine::MLSDEngine>;

namespace node {

MLSDParser::MLSDParser() : MLSDParser(std::make_unique<MLSDParserProperties>()) {}
MLSDParser::MLSDParser(std::unique_ptr<MLSDParserProperties> props) : BetaConfigParser(std::move(props)) {}
MLSDParser::~MLSDParser() = default;

// The helper calls the head overload below first and setInputSize second, so both must stay
// callable under these names.
void MLSDParser::setConfig(const NNArchiveVersionedConfig& config) {
    detail::setConfigWithOnlyInput(*this, config);
}

void MLSDParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    const auto count = detail::outputCount(head);
    // This also guards the dereference in the loop: a head without an output list counts as 0 and
    // throws here.
    if(count != 2) throw std::runtime_error(fmt::format("Only two output layers are supported for MLSDParser, got {} layers.", count));
    for(const auto& name : *head.outputs) {
        // Outputs are told apart by a case-sensitive part of their name, not by position, so
        // {"heat_out", "tpMap_out"} and the reverse order give the same result. A name containing
        // both parts counts as the tpMap one.
        if(name.find("tpMap") != std::string::npos) {
            setOutputLayerTPMap(name);
        } else if(name.find("heat") != std::string::npos) {
            setOutputLayerHeat(name);
        }
    }
    if(const auto topK = detail::metadataInteger(head, "topk_n", "topk_n must be an integer.")) {
        // Beyond the int range the value is no count the decoder can take: refused as not positive.
        setTopK(*topK > INT32_MAX ? INT32_MAX : (*topK < INT32_MIN ? 0 : static_cast<int>(*topK)));
    }
    // Despite the wording of the message, an integer such as 0 is accepted too, since the reader
    // takes any JSON number.
    if(const auto score = detail::metadataFloat(head, "score_thr", "score_thr must be a float.")) setScoreThreshold(*score);
    if(const auto distance = detail::metadataFloat(head, "dist_thr", "dist_thr must be a float.")) setDistanceThreshold(*distance);
}

void MLSDParser::setOutputLayerTPMap(const std::string& name) {
    properties.outputLayerTPMap = name;
}
std::string MLSDParser::getOutputLayerTPMap() const {
    return properties.outputLayerTPMap;
}
void MLSDParser::setOutputLayerHeat(const std::string& name) {
    properties.outputLayerHeat = name;
}
std::string MLSDParser::getOutputLayerHeat() const {
    return properties.outputLayerHeat;
}
void MLSDParser::setTopK(int topK) {
    currentConfig->setTopK(topK);
}
int MLSDParser::getTopK() const {
    return currentConfig->getTopK();
}
void MLSDParser::setScoreThreshold(float threshold) {
    currentConfig->setScoreThreshold(threshold);
}
float MLSDParser::getScoreThreshold() const {
    return currentConfig->getScoreThreshold();
}
void MLSDParser::setDistanceThreshold(float threshold) {
    currentConfig->setDistanceThreshold(threshold);
}
float MLSDParser::getDistanceThreshold() const {
    return currentConfig->getDistanceThreshold();
}
// A zero width or height throws before anything is stored, so a failed call keeps the previous
// pair.
void MLSDParser::setInputSize(unsigned int width, unsigned int height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input size must be greater than 0.");
    properties.inputSize = {width, height};
}
std::pair<unsigned int, unsigned int> MLSDParser::getInputSize() const {
    return properties.inputSize;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
