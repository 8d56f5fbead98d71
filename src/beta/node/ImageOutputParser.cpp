// The ImageOutputParser node: settings, head configuration and the frame layout of its device.
#include "zelvio/beta/node/ImageOutputParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace beta {

// Takes the output layer name and the colour order from an archive head or from direct setter
// calls, and keeps both in properties. It also tells from the pipeline's default device whether
// colour results are planar.
template class BetaParser<node::ImageOutputParser, ImageOutputParserProperties, engine::ImageOutputEngine>;

namespace node {

ImageOutputParser::ImageOutputParser() : ImageOutputParser(std::make_unique<ImageOutputParserProperties>()) {}
ImageOutputParser::ImageOutputParser(std::unique_ptr<ImageOutputParserProperties> props) : BetaParser(std::move(props)) {}
ImageOutputParser::~ImageOutputParser() = default;

void ImageOutputParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "ImageOutputParser expects exactly 1 output layer, got {} layers."));
    // The condition tests whether the key is present, not its value, so an explicit false is
    // applied too and overrides an earlier true.
    if(const auto bgr = detail::metadataBool(head, "output_is_bgr", "output_is_bgr must be a boolean.")) setBGROutput(*bgr);
}

void ImageOutputParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string ImageOutputParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void ImageOutputParser::setBGROutput(bool outputIsBGR) {
    properties.outputIsBGR = outputIsBGR;
}
bool ImageOutputParser::getBGROutput() const {
    return properties.outputIsBGR;
}

// The answer depends on the pipeline's default device when the call is made. With no default
// device the short-circuit gives false, and so does a platform string other than exactly "QEL2".
bool ImageOutputParser::planarColourResults() {
    const auto device = getParentPipeline().getDefaultDevice();
    return device && device->getPlatformAsString() == "QEL2";
}

}  // namespace node
}  // namespace beta
}  // namespace zel
