// The per-message work of the two alignment nodes with the state they keep between messages: the
// library's host nodes and the device emulator run the same sessions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>

#include <spdlog/logger.h>

#include "pipeline/node/host/align/Rectification.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace align {

/// ImageAlign: frames of one camera re-projected into the view of the latest target frame.
class ImageAlignSession {
   public:
    /// The aligned frame, or null when the frame is dropped (logged: same camera as the target, or a
    /// type without a path). An output size of 0 in either dimension takes the target's size. Throws
    /// std::runtime_error when the maps cannot be built (for example co-located cameras).
    std::shared_ptr<ImgFrame> process(ImgFrame& frame, const ImgFrame& target, std::uint16_t staticDepthPlane, int alignWidth, int alignHeight, spdlog::logger& logger);
    const ImageAlignMaps& maps() const {
        return maps_;
    }
    int rebuilds() const {
        return rebuilds_;
    }

   private:
    ImageAlignMaps maps_;
    DepthShifter shifter_;
    bool recorded_ = false;
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, ImgFrame::Type> geometry_;
    ImgTransformation lastInput_;
    ImgTransformation lastTarget_;
    ImgTransformation output_;
    int outputWidth_ = 0;
    int outputHeight_ = 0;
    int rebuilds_ = 0;
};

/// Align: frames and masks re-sampled through rectification maps, other results re-mapped by their
/// own transformTo.
class AlignSession {
   public:
    /// The datatype of a message Align accepts; throws std::runtime_error for null messages, point
    /// clouds and datatypes that carry no image transformation.
    static DatatypeEnum checkInput(const std::shared_ptr<ADatatype>& message);

    /// Aligns `message` to the transformation of `alignTo`, or to the last one when `alignTo` is null.
    /// Throws std::runtime_error for messages it cannot align (see checkInput) and map failures.
    std::shared_ptr<ADatatype> process(const std::shared_ptr<ADatatype>& message,
                                       const std::shared_ptr<ADatatype>& alignTo,
                                       std::uint16_t staticDepthPlane,
                                       Interpolation interpolation,
                                       spdlog::logger& logger);
    const RectificationMaps& maps() const {
        return maps_;
    }

   private:
    RectificationMaps maps_;
    DepthShifter shifter_;
    ImgTransformation cachedTarget_;
    ImgTransformation cachedInput_;
    bool mapsBuilt_ = false;
    bool first_ = true;
    bool warned_ = false;
};

}  // namespace align
}  // namespace zel
