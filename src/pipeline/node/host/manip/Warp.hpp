// The warp stage of image manipulation: every plane of a frame mapped through one perspective
// transform with bilinear sampling and a constant background, with optional lens undistortion
// before or instead of the warp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "pipeline/node/host/manip/FrameSpecs.hpp"
#include "pipeline/node/host/manip/OffsetMemory.hpp"
#include "pipeline/node/host/manip/Transform.hpp"

namespace spdlog {
class async_logger;
}

namespace zel {
struct ImageManipProperties;

namespace impl {

/// One plane handed to the undistortion: size, row stride in bytes, bytes per channel, channels and
/// a view starting at the plane's first byte.
struct UndistortInput {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t stride = 0;
    std::uint32_t bpp = 1;
    std::uint32_t channels = 1;
    std::shared_ptr<OffsetMemory> data;
};

class Undistort {
   public:
    explicit Undistort(std::shared_ptr<spdlog::async_logger> logger) : logger(std::move(logger)) {}
    virtual ~Undistort() = default;
    virtual int build(std::array<float, 9> cameraMatrix,
                      std::array<float, 9> newCameraMatrix,
                      std::vector<float> distCoeffs,
                      ImgFrame::Type type,
                      std::uint32_t srcWidth,
                      std::uint32_t srcHeight,
                      std::uint32_t dstWidth,
                      std::uint32_t dstHeight) = 0;
    virtual void undistort(const UndistortInput& src, const UndistortInput& dst, std::uint32_t plane) = 0;
    virtual void finish() {}

   protected:
    std::shared_ptr<spdlog::async_logger> logger;
    std::vector<float> distCoeffs;
    ImgFrame::Type type = ImgFrame::Type::NONE;
    std::uint32_t srcWidth = 0;
    std::uint32_t srcHeight = 0;
    std::uint32_t dstWidth = 0;
    std::uint32_t dstHeight = 0;
    std::array<float, 9> cameraMatrix{};
    std::array<float, 9> newCameraMatrix{};
};

/// Remap tables from cv::initUndistortRectifyMap, kept while the parameters stay the same.
class UndistortOpenCvImpl final : public Undistort {
   public:
    /// build's answers.
    static constexpr int kFinal = 0;
    static constexpr int kWarpFollows = 1;
    static constexpr int kNoCoefficients = 2;
    static constexpr int kCached = 3;
    static constexpr int kInvalidCamera = 4;

    using Undistort::Undistort;
    ~UndistortOpenCvImpl() override = default;
    int build(std::array<float, 9> cameraMatrix,
              std::array<float, 9> newCameraMatrix,
              std::vector<float> distCoeffs,
              ImgFrame::Type type,
              std::uint32_t srcWidth,
              std::uint32_t srcHeight,
              std::uint32_t dstWidth,
              std::uint32_t dstHeight) override;
    /// Remaps one plane with the full-size or (NV12, YUV420p chroma) half-size tables; throws
    /// std::runtime_error for a destination of another size.
    void undistort(const UndistortInput& src, const UndistortInput& dst, std::uint32_t plane) override;
    bool validMatrix(const std::array<float, 9>& matrix) const;

   private:
    void initMaps(std::array<float, 9> cameraMatrix,
                  std::array<float, 9> newCameraMatrix,
                  std::vector<float>&& distCoeffs,
                  ImgFrame::Type type,
                  std::uint32_t srcWidth,
                  std::uint32_t srcHeight,
                  std::uint32_t dstWidth,
                  std::uint32_t dstHeight);

    cv::Mat map1_;
    cv::Mat map2_;
    cv::Mat map1Half_;
    cv::Mat map2Half_;
};

class Warp {
   public:
    explicit Warp(std::shared_ptr<spdlog::async_logger> logger) : logger(std::move(logger)) {}
    virtual ~Warp() = default;
    virtual void init(ImageManipProperties& properties);
    virtual void build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type type, ManipMatrix matrix, std::vector<Quad> srcCorners) = 0;
    virtual void buildUndistort(bool enable,
                                const std::array<float, 9>& cameraMatrix,
                                const std::array<float, 9>& newCameraMatrix,
                                const std::vector<float>& distCoeffs,
                                std::optional<float> alpha,
                                ImgFrame::Type type,
                                std::uint32_t srcWidth,
                                std::uint32_t srcHeight,
                                std::uint32_t dstWidth,
                                std::uint32_t dstHeight) = 0;
    virtual void apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) = 0;

    /// The fill colour in the components of the built type (Y, U, V for the YUV types); call after build.
    Warp& setBackgroundColor(std::uint32_t r, std::uint32_t g, std::uint32_t b);
    /// Identity matrix and equal source and destination sizes.
    bool isIdentityWarp() const;
    bool isUndistortEnabled() const {
        return undistortEnabled;
    }
    const std::array<std::uint32_t, 3>& getBackgroundColor() const {
        return backgroundColor;
    }

   protected:
    std::shared_ptr<spdlog::async_logger> logger;
    ManipMatrix matrix{};
    std::array<std::uint32_t, 3> backgroundColor{};
    bool undistortEnabled = false;
    bool undistortOnly = false;
    std::optional<float> alpha;
    ImgFrame::Type type = ImgFrame::Type::NONE;
    FrameSpecs srcSpecs;
    FrameSpecs dstSpecs;
    /// minX, minY, maxX, maxY of the source pixels read; the maxima exclusive.
    std::array<std::uint64_t, 4> srcCrop{};
};

class WarpH final : public Warp {
   public:
    using Warp::Warp;
    ~WarpH() override = default;
    /// Throws std::runtime_error "Initial crop is outside the source image" when the crop is empty.
    void build(FrameSpecs srcSpecs, FrameSpecs dstSpecs, ImgFrame::Type type, ManipMatrix matrix, std::vector<Quad> srcCorners) override;
    void buildUndistort(bool enable,
                        const std::array<float, 9>& cameraMatrix,
                        const std::array<float, 9>& newCameraMatrix,
                        const std::vector<float>& distCoeffs,
                        std::optional<float> alpha,
                        ImgFrame::Type type,
                        std::uint32_t srcWidth,
                        std::uint32_t srcHeight,
                        std::uint32_t dstWidth,
                        std::uint32_t dstHeight) override;
    void apply(const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) override;
    /// Warps one plane; both views start at the plane's first byte.
    void transform(const std::shared_ptr<OffsetMemory>& src,
                   const std::shared_ptr<OffsetMemory>& dst,
                   std::uint64_t srcWidth,
                   std::uint64_t srcHeight,
                   std::uint64_t srcStride,
                   std::uint64_t dstWidth,
                   std::uint64_t dstHeight,
                   std::uint64_t dstStride,
                   std::uint16_t numChannels,
                   std::uint16_t bpp,
                   const ManipMatrix& matrix,
                   const std::vector<std::uint32_t>& background);

   private:
    std::shared_ptr<_ImageManipBuffer<std::uint32_t>> rowBuffer_;
    std::shared_ptr<OffsetMemory> undistortBuffer_;
    std::unique_ptr<Undistort> undistortImpl_;
};

/// Warps one plane with OpenCV. `matrix` maps continuous source coordinates (pixel edges at
/// integers) to destination ones in full-size pixels; the plane ratio scales it to the plane's grid,
/// and sampling happens at pixel centres. Reads only the source crop. Throws std::invalid_argument
/// for an unsupported bpp/channels combination or a plane of width 0.
void transformOpenCV(const std::uint8_t* src,
                     std::uint8_t* dst,
                     std::uint64_t srcWidth,
                     std::uint64_t srcHeight,
                     std::uint64_t srcStride,
                     std::uint64_t dstWidth,
                     std::uint64_t dstHeight,
                     std::uint64_t dstStride,
                     std::uint16_t numChannels,
                     std::uint16_t bpp,
                     const ManipMatrix& matrix,
                     const std::vector<std::uint32_t>& background,
                     const FrameSpecs& srcImgSpecs,
                     std::uint64_t srcMinX,
                     std::uint64_t srcMinY,
                     std::uint64_t srcMaxX,
                     std::uint64_t srcMaxY);

/// The counterpart of transformOpenCV for a vector-processor library this host does not have: it
/// does no work and returns at once. Nothing calls it; `transform` always uses transformOpenCV.
inline void transformFastCV(const std::uint8_t* /*src*/,
                            std::uint8_t* /*dst*/,
                            std::uint64_t /*srcWidth*/,
                            std::uint64_t /*srcHeight*/,
                            std::uint64_t /*srcStride*/,
                            std::uint64_t /*dstWidth*/,
                            std::uint64_t /*dstHeight*/,
                            std::uint64_t /*dstStride*/,
                            std::uint16_t /*numChannels*/,
                            std::uint16_t /*bpp*/,
                            const ManipMatrix& /*matrix*/,
                            const std::vector<std::uint32_t>& /*background*/,
                            const FrameSpecs& /*srcImgSpecs*/,
                            std::uint64_t /*srcMinX*/,
                            std::uint64_t /*srcMinY*/,
                            std::uint64_t /*srcMaxX*/,
                            std::uint64_t /*srcMaxY*/,
                            std::uint32_t* /*rows*/) {}

}  // namespace impl
}  // namespace zel
