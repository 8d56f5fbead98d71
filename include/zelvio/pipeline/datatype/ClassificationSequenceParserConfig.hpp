// Run-time settings of the sequence classification parser (text read class by class).
#pragma once

#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class ClassificationSequenceParserConfig : public Buffer {
   public:
    ClassificationSequenceParserConfig() = default;
    ~ClassificationSequenceParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Every ignored index is nonnegative.
    bool validate() const;

    /// Class indexes left out of the decoded sequence, as given.
    std::vector<int> getIgnoredIndexes() const;
    /// Stores the list as given; throws std::runtime_error "Ignored indexes must be nonnegative."
    /// and keeps the old list when an entry is negative.
    void setIgnoredIndexes(const std::vector<int>& indexes);
    /// Whether repeated neighbouring classes collapse into one.
    bool getRemoveDuplicates() const;
    void setRemoveDuplicates(bool value);
    /// Whether the class names are joined into one text.
    bool getConcatenateClasses() const;
    void setConcatenateClasses(bool value);

   private:
    std::vector<int> ignoredIndexes;
    bool removeDuplicates = false;
    bool concatenateClasses = false;

    NOP_STRUCTURE(ClassificationSequenceParserConfig, ignoredIndexes, removeDuplicates, concatenateClasses);
};

}  // namespace beta
}  // namespace zel
