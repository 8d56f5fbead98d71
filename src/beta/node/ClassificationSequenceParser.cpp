// The ClassificationSequenceParser node: settings and head configuration.
#include "zelvio/beta/node/ClassificationSequenceParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

template class BetaParser<node::ClassificationSequenceParser, ClassificationSequenceParserProperties, engine::ClassificationSequenceEngine>;

namespace node {

ClassificationSequenceParser::ClassificationSequenceParser() : ClassificationSequenceParser(std::make_unique<ClassificationSequenceParserProperties>()) {}
ClassificationSequenceParser::ClassificationSequenceParser(std::unique_ptr<ClassificationSequenceParserProperties> props) : BetaConfigParser(std::move(props)) {}
ClassificationSequenceParser::~ClassificationSequenceParser() = default;

void ClassificationSequenceParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for ClassificationSequenceParser, got {} layers."));
    if(head.metadata.classes) setClasses(*head.metadata.classes);
    if(head.metadata.nClasses) properties.nClasses = *head.metadata.nClasses;
    if(head.metadata.isSoftmax) setSoftmax(*head.metadata.isSoftmax);
    std::vector<int> ignored;
    if(const auto* value = detail::metadataValue(head, "ignored_indexes")) {
        if(!value->is_array()) throw std::runtime_error("Ignored indexes must be a list.");
        for(const auto& element : *value) {
            // An index beyond the int range can name no class; it is refused like a fraction.
            const bool integer = element.is_number_unsigned() ? element.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                                                              : element.is_number_integer() && element.get<std::int64_t>() >= INT32_MIN
                                                                    && element.get<std::int64_t>() <= INT32_MAX;
            if(!integer) throw std::runtime_error("All ignored indexes must be integers.");
            ignored.push_back(element.get<int>());
        }
    }
    setIgnoredIndexes(ignored);
    if(const auto remove = detail::metadataBool(head, "remove_duplicates", "remove_duplicates must be a boolean.")) setRemoveDuplicates(*remove);
    if(const auto concatenate = detail::metadataBool(head, "concatenate_classes", "concatenate_classes must be a boolean.")) setConcatenateClasses(*concatenate);
}

void ClassificationSequenceParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string ClassificationSequenceParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void ClassificationSequenceParser::setClasses(const std::vector<std::string>& classes) {
    properties.classes = classes;
    properties.nClasses = static_cast<std::int64_t>(classes.size());
}
std::vector<std::string> ClassificationSequenceParser::getClasses() const {
    return properties.classes;
}
void ClassificationSequenceParser::setSoftmax(bool isSoftmax) {
    properties.isSoftmax = isSoftmax;
}
bool ClassificationSequenceParser::getSoftmax() const {
    return properties.isSoftmax;
}
void ClassificationSequenceParser::setIgnoredIndexes(const std::vector<int>& indexes) {
    currentConfig->setIgnoredIndexes(indexes);
}
std::vector<int> ClassificationSequenceParser::getIgnoredIndexes() const {
    return currentConfig->getIgnoredIndexes();
}
void ClassificationSequenceParser::setRemoveDuplicates(bool remove) {
    currentConfig->setRemoveDuplicates(remove);
}
bool ClassificationSequenceParser::getRemoveDuplicates() const {
    return currentConfig->getRemoveDuplicates();
}
void ClassificationSequenceParser::setConcatenateClasses(bool concatenate) {
    currentConfig->setConcatenateClasses(concatenate);
}
bool ClassificationSequenceParser::getConcatenateClasses() const {
    return currentConfig->getConcatenateClasses();
}

}  // namespace node
}  // namespace beta
}  // namespace zel
