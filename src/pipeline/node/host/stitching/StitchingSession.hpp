// The host engine of the Stitching node, one synchronised group at a time: panorama estimation (best
// of N or continuous), calibrated panoramas with their source masks and the planar projection, with
// the state it keeps between groups. The host node and the emulated device run the same session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {
namespace stitching {

class StitchingSession {
   public:
    /// Sends the source mask of the input at `index` of the input names.
    using MaskSender = std::function<void(std::size_t index, const std::shared_ptr<ImgFrame>& mask)>;

    StitchingSession();
    ~StitchingSession();
    StitchingSession(const StitchingSession&) = delete;
    StitchingSession& operator=(const StitchingSession&) = delete;

    /// Forgets the estimated or prepared panorama: the next group starts over.
    void reset();

    /// The panorama of `group` (BGR888i, the reference input's metadata), or null when this group
    /// gives none (still estimating, rejected, or failed: logged on `logger`, which may be null).
    /// `inputNames` are the stitched inputs in order; `maskInputs` the positions whose source masks
    /// are wanted (calibrated panoramas only), sent through `sendMask` when the panorama is prepared.
    /// Throws std::runtime_error for a group that lacks an input or holds something else than a
    /// frame there, and what the panorama set-up throws for a refused camera model.
    std::shared_ptr<ImgFrame> process(MessageGroup& group,
                                      const std::vector<std::string>& inputNames,
                                      const StitchingProperties& snapshot,
                                      const std::vector<std::size_t>& maskInputs,
                                      const MaskSender& sendMask,
                                      spdlog::logger* logger);

    struct Impl;

   private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
