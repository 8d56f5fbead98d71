// A requested camera image output: size, frame rate, frame type, fit and undistortion.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvio/common/ImgResizeMode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/Capability.hpp"

namespace zel {

class ImgFrameCapability : public CapabilityCRTP<Capability, ImgFrameCapability> {
   public:
    static constexpr const char* NAME = "zel/img-frame";

    /// (width, height) in pixels.
    CapabilityRange<std::pair<std::uint32_t, std::uint32_t>> size;
    CapabilityRange<float> fps;
    std::optional<ImgFrame::Type> type;
    ImgResizeMode resizeMode = ImgResizeMode::CROP;
    std::optional<bool> enableUndistortion;
    /// 0 keeps only valid pixels after undistortion, 1 keeps every source pixel.
    std::optional<float> alphaScaling;
    /// The ISP stream itself rather than a scaled or cropped image.
    bool ispOutput = false;

    bool operator==(const ImgFrameCapability& other) const;
    bool operator!=(const ImgFrameCapability& other) const {
        return !(*this == other);
    }
    /// Throws std::bad_variant_access when a size or frame-rate value holds no alternative.
    void checkValues() const;

    NOP_STRUCTURE(ImgFrameCapability, size, fps, type, resizeMode, enableUndistortion, alphaScaling, ispOutput);
};

void to_json(nlohmann::json& j, const ImgFrameCapability& capability);

}  // namespace zel
