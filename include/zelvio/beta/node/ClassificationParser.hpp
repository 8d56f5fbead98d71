// Turns the score tensor of an image classifier into class names ranked by probability.
#pragma once

#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/ClassificationParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct ClassificationEngine;
}
namespace node {

class ClassificationParser : public BetaParser<ClassificationParser, ClassificationParserProperties, engine::ClassificationEngine> {
   public:
    static constexpr const char* NAME = "ClassificationParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    ClassificationParser();
    explicit ClassificationParser(std::unique_ptr<ClassificationParserProperties> props);
    ~ClassificationParser() override;

    /// Network output tensors.
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    /// Ranked classes.
    Output out{*this, {"out", "", {{DatatypeEnum::Classifications, false}}}};

    using BetaParser::setConfig;
    /// The head's one output, "classes", "n_classes" and "is_softmax".
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    /// Sets the class count to the number of names too.
    void setClasses(const std::vector<std::string>& classes);
    std::vector<std::string> getClasses() const;
    void setSoftmax(bool isSoftmax);
    bool getSoftmax() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
