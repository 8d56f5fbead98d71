// Turns the output tensor of an image-to-image network into a grey or colour frame.
#pragma once

#include <string>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/ImageOutputParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct ImageOutputEngine;
}
namespace node {

class ImageOutputParser : public BetaParser<ImageOutputParser, ImageOutputParserProperties, engine::ImageOutputEngine> {
   public:
    static constexpr const char* NAME = "ImageOutputParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    ImageOutputParser();
    explicit ImageOutputParser(std::unique_ptr<ImageOutputParserProperties> props);
    ~ImageOutputParser() override;

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    void setBGROutput(bool outputIsBGR);
    bool getBGROutput() const;

    /// Colour results are planar when the pipeline's default device is a QEL2 device.
    bool planarColourResults();
};

}  // namespace node
}  // namespace beta
}  // namespace zel
