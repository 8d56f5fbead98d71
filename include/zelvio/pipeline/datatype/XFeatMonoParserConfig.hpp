// Run-time settings of the single-camera XFeat feature parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class XFeatMonoParserConfig : public Buffer {
   public:
    XFeatMonoParserConfig() = default;
    ~XFeatMonoParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Most keypoints kept.
    int getMaxKeypoints() const;
    /// Throws std::runtime_error "Maximum keypoints must be positive." and keeps the old value when the result would not validate.
    void setMaxKeypoints(int value);

   private:
    int maxKeypoints = 4096;

    NOP_STRUCTURE(XFeatMonoParserConfig, maxKeypoints);
};

}  // namespace beta
}  // namespace zel
