// The point-cloud engine: back-projects a 16-bit millimetre depth image through a cached table of
// undistorted rays into a dense grid of points, optionally coloured, scaled to a length unit and moved
// by a 4x4 transform; on one thread, on row chunks in parallel tasks, or through a GPU back end.
// Shared by the PointCloud node and the device emulator; it knows nothing of nodes or queues.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Point3fRGBA.hpp"
#include "zelvio/pipeline/node/PointCloudGpuBackend.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace engine {

class PointCloudEngine {
   public:
    /// The values of the node properties' compute method.
    enum ComputeMode : std::int32_t { CPU = 0, CPU_MT = 1, GPU = 2 };
    using Matrix4 = std::array<std::array<float, 4>, 4>;

    /// Millimetres, single-threaded CPU, no intrinsics, no distortion, no transform.
    PointCloudEngine() = default;

    /// Output units per metre: 100, 1000, 39.3701, 3.28084; METER, CUSTOM and any other value 1.
    void setLengthUnit(LengthUnit unit);
    /// Throws std::runtime_error when fx or fy is 0 (state unchanged); rebuilds the ray table.
    void setIntrinsics(float fx, float fy, float cx, float cy, std::uint32_t width, std::uint32_t height);
    /// Only Perspective and Fisheye may carry non-zero coefficients (std::invalid_argument otherwise,
    /// state unchanged); rebuilds the ray table, whose service may still refuse the model.
    void setDistortion(CameraModel model, std::vector<float> coefficients);
    /// One normalised ray per pixel at integer pixel positions (no half-pixel offset).
    void cacheUndistortedRays();
    /// Exactly 4 rows of 4 (std::runtime_error otherwise, previous transform kept).
    void setExtrinsics(const std::vector<std::vector<float>>& matrix);
    /// The stored matrix stays but is no longer applied.
    void clearExtrinsics();
    void setLogger(std::shared_ptr<spdlog::logger> logger);

    void useCPU();
    /// 0 threads counts as 1.
    void useCPUMT(std::uint32_t threads);
    /// An empty backend fails (the built-in GPU path does not exist) and keeps the mode.
    void useGPU(std::uint32_t deviceIndex, std::shared_ptr<node::PointCloudGpuBackend> backend);
    bool usesGPU() const;
    /// Releases the backend and computes on one CPU thread until the settings are applied again.
    void dropGpuBackend(const std::string& reason);
    node::PointCloudGpuGeometry gpuGeometry() const;

    /// One stream's points: the GPU back end's result when it has one (gathered as it is, the back
    /// end having transformed it), else the dense grid by mode, compacted to the valid points unless
    /// organized, then transformed (valid points only).
    void computeDepthOnly(span<const std::uint8_t> depth, const std::shared_ptr<Memory>& depthMemory, bool organized, std::vector<Point3f>& points);
    void computeColorized(span<const std::uint8_t> depth,
                          const std::shared_ptr<Memory>& depthMemory,
                          span<const std::uint8_t> colour,
                          const std::shared_ptr<Memory>& colourMemory,
                          bool organized,
                          std::vector<Point3fRGBA>& points);

    /// The dense grid (resized to width x height) by the selected mode. `depth` holds width x height
    /// little-endian 16-bit values, `colour` width x height RGB triplets; neither is checked here.
    void computePointCloudDense(span<const std::uint8_t> depth, std::vector<Point3f>& points);
    void computePointCloudDenseColored(span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points);
    void computePointCloudDenseCPU(span<const std::uint8_t> depth, std::vector<Point3f>& points) const;
    void computePointCloudDenseColoredCPU(span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) const;
    void computePointCloudDenseCPUMT(span<const std::uint8_t> depth, std::vector<Point3f>& points) const;
    void computePointCloudDenseColoredCPUMT(span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) const;
    /// Rows [firstRow, endRow) into the pre-sized `points`.
    void calcPointsChunkDense(span<const std::uint8_t> depth, std::vector<Point3f>& points, std::uint32_t firstRow, std::uint32_t endRow) const;
    void calcPointsChunkDenseColored(
        span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points, std::uint32_t firstRow, std::uint32_t endRow) const;

    /// The backend's result, or null without a backend or after a failure (which drops it).
    const Point3f* computeDenseOnGpu(span<const std::uint8_t> depth, const std::shared_ptr<Memory>& depthMemory);
    const Point3fRGBA* computeDenseColoredOnGpu(span<const std::uint8_t> depth,
                                                const std::shared_ptr<Memory>& depthMemory,
                                                span<const std::uint8_t> colour,
                                                const std::shared_ptr<Memory>& colourMemory);
    /// The built-in GPU routines: this build has none, both always throw.
    [[noreturn]] void initializeGPU(std::uint32_t deviceIndex);
    [[noreturn]] void computePointCloudDenseGPU(span<const std::uint8_t> depth, std::vector<Point3f>& points);

    /// Moves every valid point (z > 0) by the transform; invalid points stay as they are.
    template <typename PointT>
    void applyTransformation(std::vector<PointT>& points) const;
    template <typename PointT>
    void transformPointsCPU(std::vector<PointT>& points) const;
    /// Valid points to the front in order; the vector shrinks to their number.
    template <typename PointT>
    static void compactValidPoints(std::vector<PointT>& points);
    /// `count` points of `source`: all of them when organized, else only the valid ones.
    template <typename PointT>
    static void gatherPoints(const PointT* source, std::size_t count, bool organized, std::vector<PointT>& points);
    template <typename PointT>
    static std::vector<PointT> filterValidPoints(const std::vector<PointT>& points);

    /// The rows [first, end) of each of `tasks` tasks over `height` rows: height / tasks each, the
    /// last task also the remainder (so with more tasks than rows only the last one has rows).
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> rowChunks(std::uint32_t height, std::uint32_t tasks);

    LengthUnit getLengthUnit() const {
        return lengthUnit_;
    }
    float getScaleFactor() const {
        return scaleFactor_;
    }
    float getMultiplier() const {
        return multiplier_;
    }
    ComputeMode getComputeMode() const {
        return computeMode_;
    }
    std::uint32_t getThreadNum() const {
        return threadNum_;
    }
    bool isIntrinsicsSet() const {
        return intrinsicsSet_;
    }
    bool hasDistortion() const {
        return hasDistortion_;
    }
    bool hasTransform() const {
        return hasTransform_;
    }
    const Matrix4& getTransform() const {
        return transform_;
    }
    const std::vector<Point2f>& getUndistortedRays() const {
        return undistortedRays_;
    }
    std::uint64_t getRaysVersion() const {
        return raysVersion_;
    }
    std::uint32_t getWidth() const {
        return width_;
    }
    std::uint32_t getHeight() const {
        return height_;
    }
    std::uint64_t getPixelCount() const {
        return pixelCount_;
    }

   private:
    void requireIntrinsics() const;
    /// Fills the column and row lists when the table is exactly separable (see separableRays_).
    void cacheSeparableRays();
    template <typename Log>
    void log(Log&& write) const {
        if(logger_) write(*logger_);
    }

    LengthUnit lengthUnit_ = LengthUnit::MILLIMETER;
    ComputeMode computeMode_ = CPU;
    float scaleFactor_ = 1.0f;
    float multiplier_ = 1000.0f;
    float fx_ = 0.0f;
    float fy_ = 0.0f;
    float cx_ = 0.0f;
    float cy_ = 0.0f;
    CameraModel distortionModel_ = CameraModel::PERSPECTIVE;
    std::vector<float> distortionCoeffs_;
    std::vector<Point2f> undistortedRays_;
    /// Without distortion the table is one ray coordinate per column times one per row: the rows
    /// then read these two short lists instead of the whole table (same values, far fewer bytes).
    std::vector<float> columnRays_;
    std::vector<float> rowRays_;
    bool separableRays_ = false;
    bool hasDistortion_ = false;
    bool gpuUndistortionWarned_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t pixelCount_ = 0;
    bool intrinsicsSet_ = false;
    std::uint32_t threadNum_ = 2;
    Matrix4 transform_{};
    bool hasTransform_ = false;
    std::shared_ptr<node::PointCloudGpuBackend> gpuBackend_;
    std::uint64_t raysVersion_ = 0;
    std::shared_ptr<spdlog::logger> logger_;
};

/// Valid means z strictly above 0, for both point kinds.
template <typename PointT>
inline bool isValidPoint(const PointT& p) {
    return p.z > 0.0f;
}

template <typename PointT>
void PointCloudEngine::applyTransformation(std::vector<PointT>& points) const {
    if(!hasTransform_) {
        log([](spdlog::logger& l) { l.debug("No extrinsics set, skipping transformation"); });
        return;
    }
    log([&](spdlog::logger& l) {
        l.debug("Applying coordinate system transformation");
        l.debug("Applying transformation to {} points", points.size());
    });
    transformPointsCPU(points);
}

template <typename PointT>
void PointCloudEngine::transformPointsCPU(std::vector<PointT>& points) const {
    const Matrix4& m = transform_;
    std::size_t transformed = 0;
    for(PointT& p : points) {
        if(!isValidPoint(p)) continue;
        const float x = p.x, y = p.y, z = p.z;
        p.x = m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3];
        p.y = m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3];
        p.z = m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3];
        ++transformed;
    }
    log([&](spdlog::logger& l) { l.debug("Transformed {} valid points (z > 0)", transformed); });
}

template <typename PointT>
void PointCloudEngine::compactValidPoints(std::vector<PointT>& points) {
    std::size_t kept = 0;
    for(std::size_t i = 0; i < points.size(); ++i) {
        if(isValidPoint(points[i])) points[kept++] = points[i];
    }
    points.resize(kept);
}

template <typename PointT>
void PointCloudEngine::gatherPoints(const PointT* source, std::size_t count, bool organized, std::vector<PointT>& points) {
    points.resize(count);
    if(organized) {
        std::copy(source, source + count, points.begin());
        return;
    }
    std::size_t kept = 0;
    for(std::size_t i = 0; i < count; ++i) {
        if(isValidPoint(source[i])) points[kept++] = source[i];
    }
    points.resize(kept);
}

template <typename PointT>
std::vector<PointT> PointCloudEngine::filterValidPoints(const std::vector<PointT>& points) {
    std::vector<PointT> valid;
    valid.reserve(points.size() / 2);
    for(const PointT& p : points) {
        if(isValidPoint(p)) valid.push_back(p);
    }
    return valid;
}

}  // namespace engine
}  // namespace zel
