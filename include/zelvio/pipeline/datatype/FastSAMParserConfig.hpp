// Run-time settings of the FastSAM segmentation parser, with its prompt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class FastSAMParserConfig : public Buffer {
   public:
    /// Which objects the decoding keeps, and the data each prompt needs.
    enum class Prompt : std::int32_t {
        EVERYTHING = 0,
        /// Needs the point and its label.
        POINT = 1,
        /// Needs the bounding box.
        BBOX = 2,
    };

    FastSAMParserConfig() = default;
    ~FastSAMParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Thresholds in [0, 1], a point label of 0 or 1, an ordered box with positive x2 and y2, and the
    /// data the prompt needs.
    bool validate() const;

    // The three threshold setters throw std::runtime_error "Invalid FastSAM parser configuration."
    // when the configuration would not validate; a refused setter changes nothing.
    float getConfidenceThreshold() const;
    void setConfidenceThreshold(float value);
    float getIouThreshold() const;
    void setIouThreshold(float value);
    float getMaskConfidence() const;
    void setMaskConfidence(float value);
    Prompt getPrompt() const;
    /// Throws "The selected FastSAM prompt is missing its required data." when refused.
    void setPrompt(Prompt prompt);
    /// The prompt point (x, y) in pixels of the model input; stored without a check.
    std::optional<std::pair<int, int>> getPoints() const;
    void setPoints(int x, int y);
    /// Throws "FastSAM point label must be 0 or 1." when refused.
    std::optional<int> getPointLabel() const;
    void setPointLabel(int label);
    /// The prompt box (x1, y1, x2, y2) in pixels of the model input. Throws "FastSAM bounding box must
    /// have ordered coordinates and positive x2/y2 values." when refused.
    std::optional<std::array<int, 4>> getBoundingBox() const;
    void setBoundingBox(const std::array<int, 4>& box);

   private:
    float confidenceThreshold = 0.5f;
    float iouThreshold = 0.5f;
    float maskConfidence = 0.5f;
    Prompt prompt = Prompt::EVERYTHING;
    std::optional<std::pair<int, int>> points;
    std::optional<int> pointLabel;
    std::optional<std::array<int, 4>> boundingBox;

    NOP_STRUCTURE(FastSAMParserConfig, confidenceThreshold, iouThreshold, maskConfidence, prompt, points, pointLabel, boundingBox);
};

}  // namespace beta
}  // namespace zel
