// The colour-conversion stage of image manipulation: one frame buffer from one engine frame type
// into another, of the same size.
#pragma once

#include <memory>

#include "pipeline/node/host/manip/FrameSpecs.hpp"
#include "pipeline/node/host/manip/OffsetMemory.hpp"

namespace spdlog {
class async_logger;
}

namespace zel {
namespace impl {

class ColorChange {
   public:
    explicit ColorChange(std::shared_ptr<spdlog::async_logger> logger) : logger(std::move(logger)) {}
    virtual ~ColorChange() = default;
    virtual void build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type from, ImgFrame::Type to) = 0;
    virtual void apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) = 0;

   protected:
    std::shared_ptr<spdlog::async_logger> logger;
};

/// What a conversion function works with for one frame.
struct ColorChangeArgs {
    const std::shared_ptr<OffsetMemory>& src;
    std::shared_ptr<OffsetMemory> dst;
    FrameSpecs srcSpecs;
    FrameSpecs dstSpecs;
    ImgFrame::Type from;
    std::shared_ptr<OffsetMemory> ccBuffer;
};

class ColorChangeH final : public ColorChange {
   public:
    using ColorChange::ColorChange;
    ~ColorChangeH() override = default;

    /// Stores the layouts and types; keeps the scratch frame while it is large enough.
    void build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type from, ImgFrame::Type to) override;
    /// Converts one frame. An unsupported pair is logged and replaced by a byte copy; OpenCV errors propagate.
    void apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) override;

   private:
    ImgFrame::Type from_ = ImgFrame::Type::NONE;
    ImgFrame::Type to_ = ImgFrame::Type::NONE;
    FrameSpecs srcSpecs_;
    FrameSpecs dstSpecs_;
    std::shared_ptr<OffsetMemory> ccBuffer_;
};

/// Whether one of the functions below converts `from` into `to`: every colour type of the engine into
/// every type it writes, and grey only into grey and NV12. The stage's own fallback for any other
/// pair (a byte copy under the new type) is no picture, so the engine refuses such a chain.
bool isColorConversionSupported(ImgFrame::Type from, ImgFrame::Type to);

// One function per destination type; false (nothing written) for a source type it does not handle.
bool colorConvertToRGB888p(const ColorChangeArgs& args);
bool colorConvertToBGR888p(const ColorChangeArgs& args);
bool colorConvertToRGB888i(const ColorChangeArgs& args);
bool colorConvertToBGR888i(const ColorChangeArgs& args);
bool colorConvertToGRAY8(const ColorChangeArgs& args);
bool colorConvertToNV12(const ColorChangeArgs& args);
bool colorConvertToYUV420p(const ColorChangeArgs& args);

}  // namespace impl
}  // namespace zel
