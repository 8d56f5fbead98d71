// The FastSAMParser node: settings (thresholds and prompt on the current configuration) and head
// configuration.
#include "zelvio/beta/node/FastSAMParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

template class BetaParser<node::FastSAMParser, FastSAMParserProperties, engine::FastSAMEngine>;

namespace node {

namespace {

/// An array of exactly `n` integer numbers that fit an int; nothing otherwise.
std::optional<std::vector<int>> integers(const nlohmann::json& value, std::size_t n) {
    if(!value.is_array() || value.size() != n) return std::nullopt;
    std::vector<int> out;
    for(const auto& element : value) {
        const bool fits = element.is_number_unsigned() ? element.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                                                       : element.is_number_integer() && element.get<std::int64_t>() >= INT32_MIN && element.get<std::int64_t>() <= INT32_MAX;
        if(!fits) return std::nullopt;
        out.push_back(element.get<int>());
    }
    return out;
}

}  // namespace

FastSAMParser::FastSAMParser() : FastSAMParser(std::make_unique<FastSAMParserProperties>()) {}
FastSAMParser::FastSAMParser(std::unique_ptr<FastSAMParserProperties> props) : BetaConfigParser(std::move(props)) {}
FastSAMParser::~FastSAMParser() = default;

void FastSAMParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    if(head.outputs) {
        std::vector<std::string> yolo;
        std::vector<std::string> masks;
        for(const auto& name : *head.outputs) {
            if(name.find("_yolo") != std::string::npos) yolo.push_back(name);
            if(name.find("_masks") != std::string::npos) masks.push_back(name);
        }
        if(!yolo.empty()) setYoloOutputs(yolo);
        if(!masks.empty()) setMaskOutputs(masks);
    }
    if(head.metadata.confThreshold) setConfidenceThreshold(detail::toFloat(*head.metadata.confThreshold));
    if(head.metadata.nClasses) {
        const auto n = *head.metadata.nClasses;
        setNumClasses(n > INT32_MAX ? INT32_MAX : (n < 0 ? 0 : static_cast<int>(n)));
    }
    if(head.metadata.iouThreshold) setIouThreshold(detail::toFloat(*head.metadata.iouThreshold));
    if(!head.metadata.extraParams.is_object()) return;
    if(const auto protos = detail::metadataString(head, "protos_output", "protos_output must be a string.")) setProtosOutput(*protos);
    if(const auto confidence = detail::metadataFloat(head, "mask_conf", "mask_conf must be a number.")) setMaskConfidence(*confidence);
    if(const auto* value = detail::metadataValue(head, "points")) {
        const auto point = integers(*value, 2);
        if(!point) throw std::runtime_error("Points must be a list of 2 integers.");
        setPoints((*point)[0], (*point)[1]);
    }
    if(const auto* value = detail::metadataValue(head, "point_label")) {
        const auto label = integers(nlohmann::json::array({*value}), 1);
        if(!label) throw std::runtime_error("Point label must be an integer.");
        setPointLabel(label->front());
    }
    if(const auto* value = detail::metadataValue(head, "bbox")) {
        const auto box = integers(*value, 4);
        if(!box) throw std::runtime_error("Bounding box must be a list of 4 integers.");
        setBoundingBox({(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
    }
    if(const auto prompt = detail::metadataString(head, "prompt", "Prompt must be a string.")) setPrompt(*prompt);
}

void FastSAMParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float FastSAMParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void FastSAMParser::setIouThreshold(float threshold) {
    currentConfig->setIouThreshold(threshold);
}
float FastSAMParser::getIouThreshold() const {
    return currentConfig->getIouThreshold();
}
void FastSAMParser::setMaskConfidence(float confidence) {
    currentConfig->setMaskConfidence(confidence);
}
float FastSAMParser::getMaskConfidence() const {
    return currentConfig->getMaskConfidence();
}
void FastSAMParser::setPrompt(const std::string& prompt) {
    FastSAMParserConfig::Prompt value = FastSAMParserConfig::Prompt::EVERYTHING;
    if(prompt == "point") {
        value = FastSAMParserConfig::Prompt::POINT;
    } else if(prompt == "bbox") {
        value = FastSAMParserConfig::Prompt::BBOX;
    } else if(prompt != "everything") {
        throw std::runtime_error("Prompt must be one of 'everything', 'bbox', or 'point'");
    }
    currentConfig->setPrompt(value);
}
std::string FastSAMParser::getPrompt() const {
    switch(currentConfig->getPrompt()) {
        case FastSAMParserConfig::Prompt::POINT:
            return "point";
        case FastSAMParserConfig::Prompt::BBOX:
            return "bbox";
        case FastSAMParserConfig::Prompt::EVERYTHING:
            break;
    }
    return "everything";
}
void FastSAMParser::setPoints(int x, int y) {
    currentConfig->setPoints(x, y);
}
std::optional<std::pair<int, int>> FastSAMParser::getPoints() const {
    return currentConfig->getPoints();
}
void FastSAMParser::setPointLabel(int label) {
    currentConfig->setPointLabel(label);
}
std::optional<int> FastSAMParser::getPointLabel() const {
    return currentConfig->getPointLabel();
}
void FastSAMParser::setBoundingBox(const std::array<int, 4>& box) {
    currentConfig->setBoundingBox(box);
}
std::optional<std::array<int, 4>> FastSAMParser::getBoundingBox() const {
    return currentConfig->getBoundingBox();
}
void FastSAMParser::setNumClasses(int numClasses) {
    if(numClasses <= 0) throw std::runtime_error("Number of classes must be greater than 0.");
    properties.numClasses = numClasses;
}
int FastSAMParser::getNumClasses() const {
    return properties.numClasses;
}
void FastSAMParser::setYoloOutputs(const std::vector<std::string>& names) {
    properties.yoloOutputs = names;
}
std::vector<std::string> FastSAMParser::getYoloOutputs() const {
    return properties.yoloOutputs;
}
void FastSAMParser::setMaskOutputs(const std::vector<std::string>& names) {
    properties.maskOutputs = names;
}
std::vector<std::string> FastSAMParser::getMaskOutputs() const {
    return properties.maskOutputs;
}
void FastSAMParser::setProtosOutput(const std::string& name) {
    properties.protosOutput = name;
}
std::string FastSAMParser::getProtosOutput() const {
    return properties.protosOutput;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
