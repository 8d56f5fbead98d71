// The image manipulation engine: from a configuration and the specs of an incoming frame it builds
// a chain of colour conversion, warp (with undistortion), colour map and output conversion, and
// runs it on raw frame bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/node/host/manip/ColorChange.hpp"
#include "pipeline/node/host/manip/FrameSpecs.hpp"
#include "pipeline/node/host/manip/OffsetMemory.hpp"
#include "pipeline/node/host/manip/Transform.hpp"
#include "pipeline/node/host/manip/Warp.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/ImageManipProperties.hpp"

namespace spdlog {
class async_logger;
}

namespace zel {
namespace impl {

template <typename ImageManipBuffer, typename ColorChangeStage, typename WarpStage>
class ImageManipOperations {
   public:
    /// Steps of the chain.
    static constexpr std::uint8_t kConvert = 1;
    static constexpr std::uint8_t kColormap = 2;
    static constexpr std::uint8_t kWarp = 4;

    ImageManipOperations(ImageManipProperties properties, std::shared_ptr<spdlog::async_logger> logger);

    /// Rebuilds the chain when the configuration, the output type or the input's size or type
    /// changed, refreshes the undistortion, and answers the output frame's byte size (0: the chain
    /// is empty and the input goes on unchanged). Throws std::runtime_error on failure.
    std::uint64_t build(const ImageManipConfig& config, const ImgFrame& frame);
    /// Runs the chain on one frame; throws on failure.
    bool apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst);
    /// Specs, capture metadata and image transformation of the output frame.
    void setOutputMetadata(const ImgFrame& input, ImgFrame& output) const;
    std::uint64_t getOutputSize() const;
    std::uint64_t getOutputPlaneSize(std::uint8_t plane) const;
    /// One rotated rectangle in source pixels per source region of the chain.
    std::vector<RotatedRect> getSrcCrops() const;

    std::uint8_t getMode() const {
        return mode_;
    }
    const ManipMatrix& getMatrix() const {
        return matrix_;
    }
    const ImageManipOps& getBase() const {
        return base_;
    }
    ImgFrame::Type getOutputFrameType() const {
        return outputFrameType_;
    }

   private:
    void rebuild(const ImageManipConfig& config, const FrameSpecs& srcSpecs, ImgFrame::Type inputType, ImgFrame::Type outputType, const std::string& configText);
    void traceTransform(const Quad& corners) const;
    void checkConversion(ImgFrame::Type from, ImgFrame::Type to) const;
    void ensureBuffer(std::shared_ptr<ImageManipBuffer>& buffer, std::uint64_t size);
    void applyColormap(const std::shared_ptr<OffsetMemory>& src, const std::shared_ptr<OffsetMemory>& dst);

    ImageManipProperties properties_;
    std::uint8_t mode_ = 0;
    std::string previousConfig_;
    std::vector<ManipOp> outputOps_;
    ManipMatrix matrix_{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    ManipMatrix matrixInv_{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::vector<Quad> srcCorners_;
    ImageManipOps base_;
    ImgFrame::Type outputFrameType_ = ImgFrame::Type::NONE;
    ImgFrame::Type inputFrameType_ = ImgFrame::Type::NONE;
    std::shared_ptr<ImageManipBuffer> warpBuffer_;
    std::shared_ptr<ImageManipBuffer> intermediateBuffer_;
    std::shared_ptr<spdlog::async_logger> logger_;
    FrameSpecs srcSpecs_;
    ColorChangeStage inputConversion_;
    WarpStage warp_;
    ColorChangeStage outputConversion_;
};

using ImageManipEngine = ImageManipOperations<_ImageManipMemory, ColorChangeH, WarpH>;

/// Bytes a frame of this layout reaches, counted in 64 bits (outside specs may be anything).
std::uint64_t requiredFrameBytes(ImgFrame::Type type, const FrameSpecs& specs);

}  // namespace impl
}  // namespace zel
