// Turns the per-step class scores of a sequence classifier into the best class of each step.
#pragma once

#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/ClassificationSequenceParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct ClassificationSequenceEngine;
}
namespace node {

class ClassificationSequenceParser
    : public BetaConfigParser<ClassificationSequenceParser, ClassificationSequenceParserProperties, engine::ClassificationSequenceEngine, ClassificationSequenceParserConfig> {
   public:
    static constexpr const char* NAME = "ClassificationSequenceParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    ClassificationSequenceParser();
    explicit ClassificationSequenceParser(std::unique_ptr<ClassificationSequenceParserProperties> props);
    ~ClassificationSequenceParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::ClassificationSequenceParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Classifications, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    /// Sets the class count to the number of names too.
    void setClasses(const std::vector<std::string>& classes);
    std::vector<std::string> getClasses() const;
    void setSoftmax(bool isSoftmax);
    bool getSoftmax() const;
    /// Throws "Ignored indexes must be nonnegative." and keeps the old list for a negative index.
    void setIgnoredIndexes(const std::vector<int>& indexes);
    std::vector<int> getIgnoredIndexes() const;
    void setRemoveDuplicates(bool remove);
    bool getRemoveDuplicates() const;
    void setConcatenateClasses(bool concatenate);
    bool getConcatenateClasses() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
