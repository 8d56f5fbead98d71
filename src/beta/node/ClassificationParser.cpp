// The ClassificationParser node: settings and head configuration; the loop is the beta parsers' own.
#include "zelvio/beta/node/ClassificationParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ClassificationEngine.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

template class BetaParser<node::ClassificationParser, ClassificationParserProperties, engine::ClassificationEngine>;

namespace node {

ClassificationParser::ClassificationParser() : ClassificationParser(std::make_unique<ClassificationParserProperties>()) {}
ClassificationParser::ClassificationParser(std::unique_ptr<ClassificationParserProperties> props) : BetaParser(std::move(props)) {}
ClassificationParser::~ClassificationParser() = default;

void ClassificationParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for ClassificationParser, got {} layers."));
    if(head.metadata.classes) setClasses(*head.metadata.classes);
    if(head.metadata.nClasses) properties.nClasses = *head.metadata.nClasses;
    if(head.metadata.isSoftmax) setSoftmax(*head.metadata.isSoftmax);
}

void ClassificationParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string ClassificationParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void ClassificationParser::setClasses(const std::vector<std::string>& classes) {
    properties.classes = classes;
    properties.nClasses = static_cast<std::int64_t>(classes.size());
}
std::vector<std::string> ClassificationParser::getClasses() const {
    return properties.classes;
}
void ClassificationParser::setSoftmax(bool isSoftmax) {
    properties.isSoftmax = isSoftmax;
}
bool ClassificationParser::getSoftmax() const {
    return properties.isSoftmax;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
