// The display order of H.264 pictures that come in decoding order, read from their parameter sets
// and slice headers: what a container needs to present a stream with B-frames in the order it was
// captured.
#pragma once

#include <cstdint>
#include <optional>

#include "zelvio/pipeline/datatype/H26xParsers.hpp"

namespace zel {
namespace utility {

class H264PictureOrder {
   public:
    /// Takes a sequence parameter set unit (its bytes from the unit's header byte on); a unit that
    /// does not read whole leaves what was known before.
    void sequenceParameterSet(ByteView unit);
    /// True when the stream's slice headers count its pictures in display order, which may differ from
    /// their decoding order; false for streams decoded in display order (and before a parameter set).
    bool reorders() const;
    /// The picture order count of the picture whose first slice unit this is (from its header byte
    /// on), counted from the last IDR picture (0 there, 2 a frame in display order for frame
    /// pictures); empty where `reorders()` is false or the header does not read.
    std::optional<std::int64_t> pictureOrder(ByteView slice);

   private:
    bool known_ = false;
    bool separateColourPlanes_ = false;
    bool frameMbsOnly_ = true;
    unsigned log2MaxFrameNum_ = 4;
    unsigned pocType_ = 2;
    unsigned log2MaxPocLsb_ = 4;
    // The counter's upper part and last lower part of the previous reference picture.
    std::int64_t previousMsb_ = 0;
    std::int64_t previousLsb_ = 0;
};

}  // namespace utility
}  // namespace zel
