// The point-cloud engine: ray table, back-projection by rows, row-chunk tasks and the GPU hand-off.
#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/CameraModels.hpp"

namespace zel {
namespace engine {
namespace {

// Depth payloads are little-endian 16-bit values; read bytewise so no object is read through a
// pointer of another type (the compiler turns this into one load).
inline float depthAt(const std::uint8_t* depth, std::size_t i) {
    // The index counts pixels, not bytes: pixel i sits in bytes 2i and 2i + 1, low byte first, so
    // 0xE8 0x03 reads as 0x03E8 = 1000. A float holds each 16-bit value exactly, so the conversion
    // loses nothing.
    return static_cast<float>(static_cast<std::uint16_t>(depth[2 * i] | (depth[2 * i + 1] << 8)));
}

// Starts one task per row chunk at once, each on a thread of its own; the last task takes the
// remainder. The caller waits for all of them in creation order, so none outlives the call, and
// raises the first task's error only after that.
template <typename Chunk>
void runRowChunks(std::uint32_t height, std::uint32_t tasks, const Chunk& chunk) {
    const auto chunks = PointCloudEngine::rowChunks(height, tasks);
    std::vector<std::future<void>> running;
    // With the room reserved up front, storing a future cannot fail for want of memory once its
    // task has started.
    running.reserve(chunks.size());
    std::exception_ptr firstError;
    try {
        for(const auto& [firstRow, endRow] : chunks) {
            // The async policy forces a real thread; the default policy could put the work off
            // until get() and run the chunks one after another. The chunk is captured by
            // reference, which holds only because the futures are waited for below. The row bounds
            // are copied, since they belong to the vector's entries.
            running.push_back(std::async(std::launch::async, [&chunk, first = firstRow, end = endRow] { chunk(first, end); }));
        }
    } catch(...) {
        // Starting a thread can throw. The error is kept instead of leaving at once, so that the
        // tasks already running are waited for while the chunk they refer to still exists.
        firstError = std::current_exception();
    }
    for(auto& task : running) {
        try {
            // get() both waits and raises the task's own exception. Catching it per task lets the
            // loop go on to wait for the rest; a later error is dropped in favour of the first.
            task.get();
        } catch(...) {
            if(!firstError) firstError = std::current_exception();
        }
    }
    if(firstError) std::rethrow_exception(firstError);
}

// One row of separable rays: x = column ray · z, y = row ray · z, with + 0 so that a zero depth
// gives (+0, +0, 0). A cloud is written once and read later, mostly by another thread, so four
// points at a time leave through streaming stores that skip the cache and the read of each line
// an ordinary store costs; the products are the same ones, so the points are bit for bit those of
// the plain loop. The caller fences the stores before the points are handed over.
void denseRow(const std::uint8_t* depth, const float* columns, float rowRay, float scale, Point3f* out, std::uint32_t width) {
    // One column counter runs through three loops: single points up to an aligned address, then
    // groups of four, then the one to three points left over. Without SSE2 the last loop does the
    // whole row.
    std::uint32_t u = 0;
    const auto plain = [&](std::uint32_t column) {
        const float z = depthAt(depth, column) * scale;
        out[column].x = columns[column] * z + 0.0f;
        out[column].y = rowRay * z + 0.0f;
        out[column].z = z;
    };
#if defined(__SSE2__)
    // A streaming store faults on an address that is not a multiple of 16. Points are 12 bytes
    // apart, so an output starting 4 bytes past a boundary is aligned after one point (4 + 12 =
    // 16), 8 past after two and 12 past after three. From there four points take 48 bytes, which
    // keeps the alignment for the following groups.
    for(; u < width && reinterpret_cast<std::uintptr_t>(out + u) % 16 != 0; ++u) plain(u);
    const __m128 scales = _mm_set1_ps(scale), rows = _mm_set1_ps(rowRay), zero = _mm_setzero_ps();
    for(; u + 4 <= width; u += 4) {
        // Four little-endian 16-bit depths, widened to 32 bits and converted exactly.
        const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(depth + 2 * static_cast<std::size_t>(u)));
        // Interleaving with zeros widens without a sign, so a depth of 40000 stays 40000 and does
        // not turn negative in the signed 32-bit conversion.
        const __m128 z = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, _mm_setzero_si128())), scales);
        // Adding zero matters for pixels without depth: a ray of -0.5 times 0 is -0, and -0 + 0 is
        // +0. The row coordinate below is treated alike.
        const __m128 x = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(columns + u), z), zero);
        const __m128 y = _mm_add_ps(_mm_mul_ps(rows, z), zero);
        // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
        const __m128 xyLow = _mm_unpacklo_ps(x, y), xyHigh = _mm_unpackhi_ps(x, y);
        // The inner shuffle gives z0 z0 x1 x1; the outer one takes x0 y0 from the low pair and
        // then elements 0 and 2 of the inner result, giving x0 y0 z0 x1. The next two vectors are
        // put together in the same manner, in the order shown above.
        const __m128 first = _mm_shuffle_ps(xyLow, _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
        const __m128 second = _mm_shuffle_ps(_mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1)), xyHigh, _MM_SHUFFLE(1, 0, 2, 0));
        const __m128 third =
            _mm_shuffle_ps(_mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2)), _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
        // Four points are written as twelve consecutive floats, which relies on Point3f being
        // exactly x, y, z without padding. A change to that type has to be matched here.
        float* target = &out[u].x;
        _mm_stream_ps(target, first);
        _mm_stream_ps(target + 4, second);
        _mm_stream_ps(target + 8, third);
    }
#endif
    for(; u < width; ++u) plain(u);
}

// Makes the streaming stores of this thread visible before anything it does next.
inline void fenceStreamingStores() {
#if defined(__SSE2__)
    // The fence orders only the stores of the thread that runs it, so each worker has to call it
    // itself; one call by the waiting thread would not do.
    _mm_sfence();
#endif
}

}  // namespace

// Splits the rows into consecutive half-open ranges, one per task. Height 10 with 4 tasks gives 2
// rows each, with the remainder on the last: (0, 2), (2, 4), (4, 6), (6, 10). Zero tasks give no
// ranges, which also avoids the division by zero.
std::vector<std::pair<std::uint32_t, std::uint32_t>> PointCloudEngine::rowChunks(std::uint32_t height, std::uint32_t tasks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
    if(tasks == 0) return chunks;
    // With fewer rows than tasks this is 0: height 3 and 8 tasks give seven empty ranges (0, 0)
    // and a last one of (0, 3). The chunk functions return at once for the empty ones.
    const std::uint32_t rowsPerTask = height / tasks;
    chunks.reserve(tasks);
    for(std::uint32_t i = 0; i < tasks; ++i) {
        const std::uint32_t firstRow = i * rowsPerTask;
        chunks.emplace_back(firstRow, i + 1 == tasks ? height : firstRow + rowsPerTask);
    }
    return chunks;
}

void PointCloudEngine::setLengthUnit(LengthUnit unit) {
    const bool changed = unit != lengthUnit_;
    lengthUnit_ = unit;
    multiplier_ = getLengthUnitFactor(unit);
    // Raw depth is in millimetres, so the factor is divided by 1000: a factor of 1 gives 0.001,
    // and a raw depth of 1500 becomes z = 1.5. The rays are ratios without a unit, so the table
    // need not be rebuilt when the unit changes.
    scaleFactor_ = multiplier_ / 1000.0f;
    log([&](spdlog::logger& l) {
        l.info("Set length unit: multiplier={}, scaleFactor={} (mm->target), unit changed: {}", multiplier_, scaleFactor_, changed);
    });
}

void PointCloudEngine::setIntrinsics(float fx, float fy, float cx, float cy, std::uint32_t width, std::uint32_t height) {
    // Checked before anything is stored, so a refused call leaves the earlier intrinsics and ray
    // table in force. Both values are divisors in the ray computation.
    if(fx == 0.0f || fy == 0.0f) throw std::runtime_error("Focal lengths fx and fy must be non-zero");
    fx_ = fx;
    fy_ = fy;
    cx_ = cx;
    cy_ = cy;
    width_ = width;
    height_ = height;
    // In 64 bits: a 32-bit product would wrap for frames above 4 Gi pixels and size every buffer wrong.
    pixelCount_ = static_cast<std::uint64_t>(width) * height;
    // Has to be set before the table is built, as cacheUndistortedRays returns early without it.
    intrinsicsSet_ = true;
    cacheUndistortedRays();
}

// May be called before or after setIntrinsics, since both rebuild the table from whatever is
// stored. A model other than perspective or fisheye is refused only when a coefficient is
// non-zero; with zero coefficients it is accepted. The check comes before the members change, so a
// throw leaves the previous distortion in place.
void PointCloudEngine::setDistortion(CameraModel model, std::vector<float> coefficients) {
    const bool nonZero = hasNonZeroDistortion(coefficients);
    if(nonZero && model != CameraModel::PERSPECTIVE && model != CameraModel::FISHEYE) {
        const auto value = static_cast<int>(model);
        const char* name = value == 2 ? "Equirectangular" : value == 3 ? "RadialDivision" : value == 4 ? "Cylindrical" : "Unknown";
        throw std::invalid_argument(std::string("PointCloud does not support distortion model: ") + name);
    }
    distortionModel_ = model;
    distortionCoeffs_ = std::move(coefficients);
    // The fallback warning is armed again only when distortion is switched on or off, not when one
    // set of non-zero coefficients replaces another.
    if(nonZero != hasDistortion_) gpuUndistortionWarned_ = false;
    // Set before the rebuild because cacheSeparableRays reads it to decide whether the row and
    // column shortcut may be tried.
    hasDistortion_ = nonZero;
    cacheUndistortedRays();
}

// Works out once, for each pixel, the x and y of its viewing ray at depth 1, so that a frame later
// needs just two multiplications per point. The derived tables are cleared first, so a call made
// before the intrinsics are known leaves no stale rays behind.
void PointCloudEngine::cacheUndistortedRays() {
    undistortedRays_.clear();
    columnRays_.clear();
    rowRays_.clear();
    separableRays_ = false;
    // Raised on each rebuild and handed out by gpuGeometry next to the table's pointer. The
    // pointer alone would not show a change, because resizing can reuse the same storage.
    ++raysVersion_;
    if(!intrinsicsSet_) return;
    undistortedRays_.resize(pixelCount_);
    for(std::uint32_t v = 0; v < height_; ++v) {
        for(std::uint32_t u = 0; u < width_; ++u) {
            // For example, with fx = 500 and cx = 320, column 420 gives (420 - 320) / 500 = 0.2,
            // so at a depth of 2 the point lies at x = 0.4.
            const Vec3f n{(static_cast<float>(u) - cx_) / fx_, (static_cast<float>(v) - cy_) / fy_, 1.0f};
            const Vec3f r = undistortPoint(n, distortionModel_, distortionCoeffs_);
            // Dividing by the third component brings the ray back to depth 1, which the later
            // multiplication by z relies on.
            undistortedRays_[static_cast<std::size_t>(v) * width_ + u] = Point2f(r[0] / r[2], r[1] / r[2]);
        }
    }
    cacheSeparableRays();
}

namespace {

// A ray coordinate the row loop may multiply by a zero depth and add 0 to and still give the
// table's (0, 0, z) point, and whose product with any positive depth the engine makes (at least a
// thousandth: one millimetre in metres) is no denormal or negative zero, so adding 0 changes
// nothing: finite, not negative zero, and zero or at least 1e-30 in magnitude.
bool plainRay(float value) {
    // An infinite ray times a zero depth would be NaN, hence the finite test. The lower limit
    // leaves room for the smallest scaled depth: 1e-30 times 0.001 is 1e-33, still well above the
    // smallest normal float of about 1.2e-38.
    return std::isfinite(value) && !(value == 0.0f && std::signbit(value)) && (value == 0.0f || std::fabs(value) >= 1e-30f);
}

}  // namespace

// Looks for a shorter form of the table: one x per column and one y per row in place of a pair per
// pixel. This is what allows the row loops without a branch. Empty frames leave early, since the
// code below reads the first row and first column.
void PointCloudEngine::cacheSeparableRays() {
    if(hasDistortion_ || width_ == 0 || height_ == 0) return;
    columnRays_.resize(width_);
    rowRays_.resize(height_);
    // The first row supplies the candidate x values and the first column the candidate y values;
    // the loop below then checks the other pixels against them.
    for(std::uint32_t u = 0; u < width_; ++u) columnRays_[u] = undistortedRays_[u].x;
    for(std::uint32_t v = 0; v < height_; ++v) rowRays_[v] = undistortedRays_[static_cast<std::size_t>(v) * width_].y;
    // Taken only when every table entry is exactly its column's x and its row's y.
    bool separable = std::all_of(columnRays_.begin(), columnRays_.end(), plainRay) && std::all_of(rowRays_.begin(), rowRays_.end(), plainRay);
    for(std::uint32_t v = 0; v < height_ && separable; ++v) {
        const Point2f* row = undistortedRays_.data() + static_cast<std::size_t>(v) * width_;
        for(std::uint32_t u = 0; u < width_; ++u) {
            // The comparison is exact on purpose, with no tolerance: both forms must give
            // identical points. A NaN entry compares unequal and so also rules the short form out.
            if(row[u].x != columnRays_[u] || row[u].y != rowRays_[v]) {
                separable = false;
                break;
            }
        }
    }
    separableRays_ = separable;
    if(!separable) {
        columnRays_.clear();
        rowRays_.clear();
    }
}

void PointCloudEngine::setExtrinsics(const std::vector<std::vector<float>>& matrix) {
    // The shape is checked in full before the first element is copied, so a malformed matrix
    // leaves the earlier transformation as it was.
    if(matrix.size() != 4) throw std::runtime_error("Transformation matrix must be 4x4");
    for(const auto& row : matrix) {
        if(row.size() != 4) throw std::runtime_error("Transformation matrix must be 4x4");
    }
    for(std::size_t r = 0; r < 4; ++r) {
        for(std::size_t c = 0; c < 4; ++c) transform_[r][c] = matrix[r][c];
    }
    hasTransform_ = true;
    log([&](spdlog::logger& l) {
        l.info("Extrinsics transformation matrix set:");
        for(const auto& row : transform_) l.info("  [{:8.4f}, {:8.4f}, {:8.4f}, {:8.4f}]", row[0], row[1], row[2], row[3]);
    });
}

void PointCloudEngine::clearExtrinsics() {
    // The matrix values stay behind, but gpuGeometry copies them only while this flag is set.
    hasTransform_ = false;
}

void PointCloudEngine::setLogger(std::shared_ptr<spdlog::logger> logger) {
    logger_ = std::move(logger);
}

void PointCloudEngine::useCPU() {
    computeMode_ = CPU;
}

void PointCloudEngine::useCPUMT(std::uint32_t threads) {
    computeMode_ = CPU_MT;
    // Zero threads are taken as one, so that rowChunks still yields a range covering the whole
    // frame.
    threadNum_ = threads == 0 ? 1 : threads;
}

// A supplied backend is used as it is, and the device index matters only when there is none. The
// mode is changed last, so if initializeGPU throws the previous mode remains.
void PointCloudEngine::useGPU(std::uint32_t deviceIndex, std::shared_ptr<node::PointCloudGpuBackend> backend) {
    gpuUndistortionWarned_ = false;
    gpuBackend_ = std::move(backend);
    if(!gpuBackend_) initializeGPU(deviceIndex);
    computeMode_ = GPU;
}

bool PointCloudEngine::usesGPU() const {
    return computeMode_ == GPU;
}

// Gives up the GPU for later frames too, not just the failing one; it takes another useGPU call to
// return to it.
void PointCloudEngine::dropGpuBackend(const std::string& reason) {
    log([&](spdlog::logger& l) { l.error("GPU point cloud computation failed ({}) -- computing on the CPU from now on", reason); });
    gpuBackend_.reset();
    computeMode_ = CPU;
}

node::PointCloudGpuGeometry PointCloudEngine::gpuGeometry() const {
    node::PointCloudGpuGeometry geometry{};
    geometry.width = width_;
    geometry.height = height_;
    geometry.depthScale = scaleFactor_;
    // Only a pointer is passed, not a copy. It stays valid until setIntrinsics or setDistortion
    // rebuilds the table, so a backend must not rely on it beyond that.
    geometry.rays = undistortedRays_.data();
    geometry.raysVersion = raysVersion_;
    geometry.hasTransform = hasTransform_;
    if(hasTransform_) geometry.transform = transform_;
    return geometry;
}

void PointCloudEngine::requireIntrinsics() const {
    if(!intrinsicsSet_) throw std::runtime_error("Intrinsics not set");
}

// Tries the GPU backend first; a null result means there is none or it has just failed, and the
// same frame is then computed by the dense path. Depth must hold two bytes for each pixel of the
// frame set by setIntrinsics.
void PointCloudEngine::computeDepthOnly(span<const std::uint8_t> depth, const std::shared_ptr<Memory>& depthMemory, bool organized, std::vector<Point3f>& points) {
    if(const Point3f* gpuPoints = computeDenseOnGpu(depth, depthMemory)) {
        // No applyTransformation follows here, because the matrix already went to the backend as
        // part of the geometry.
        gatherPoints(gpuPoints, static_cast<std::size_t>(width_) * height_, organized, points);
        return;
    }
    computePointCloudDense(depth, points);
    // Compaction comes before the transformation, while pixels without depth still lie at (0, 0,
    // 0); a matrix with a translation would move the origin elsewhere. It also leaves fewer points
    // to transform.
    if(!organized) compactValidPoints(points);
    applyTransformation(points);
}

// Follows the same steps as computeDepthOnly, with three colour bytes per pixel in the order red,
// green, blue. The colour image must match the depth image pixel for pixel, as one index serves
// both.
void PointCloudEngine::computeColorized(span<const std::uint8_t> depth,
                                        const std::shared_ptr<Memory>& depthMemory,
                                        span<const std::uint8_t> colour,
                                        const std::shared_ptr<Memory>& colourMemory,
                                        bool organized,
                                        std::vector<Point3fRGBA>& points) {
    if(const Point3fRGBA* gpuPoints = computeDenseColoredOnGpu(depth, depthMemory, colour, colourMemory)) {
        gatherPoints(gpuPoints, static_cast<std::size_t>(width_) * height_, organized, points);
        return;
    }
    computePointCloudDenseColored(depth, colour, points);
    if(!organized) compactValidPoints(points);
    applyTransformation(points);
}

void PointCloudEngine::computePointCloudDense(span<const std::uint8_t> depth, std::vector<Point3f>& points) {
    requireIntrinsics();
    // The chunk functions write by index and never grow the vector, so it must have its full size
    // before they start. Old contents need no clearing, since each point is overwritten.
    points.resize(pixelCount_);
    switch(computeMode_) {
        case CPU_MT:
            computePointCloudDenseCPUMT(depth, points);
            return;
        case GPU:
            if(!hasDistortion_) {
                try {
                    computePointCloudDenseGPU(depth, points);
                } catch(const std::exception& e) {
                    // A GPU failure does not reach the caller: the mode drops to CPU and this
                    // frame is computed again from the start over the same output.
                    dropGpuBackend(e.what());
                    computePointCloudDenseCPU(depth, points);
                }
                return;
            }
            if(!gpuUndistortionWarned_) {
                log([](spdlog::logger& l) { l.warn("GPU compute does not support depth undistortion yet, falling back to CPU"); });
                // Keeps the warning to one instead of one per frame; setDistortion and useGPU can
                // arm it again.
                gpuUndistortionWarned_ = true;
            }
            computePointCloudDenseCPU(depth, points);
            return;
        case CPU:
        default:
            computePointCloudDenseCPU(depth, points);
    }
}

void PointCloudEngine::computePointCloudDenseColored(span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) {
    requireIntrinsics();
    points.resize(pixelCount_);
    switch(computeMode_) {
        case CPU_MT:
            computePointCloudDenseColoredCPUMT(depth, colour, points);
            return;
        case GPU:
            log([](spdlog::logger& l) { l.warn("GPU compute does not support colorization yet, falling back to CPU"); });
            computePointCloudDenseColoredCPU(depth, colour, points);
            return;
        case CPU:
        default:
            computePointCloudDenseColoredCPU(depth, colour, points);
    }
}

void PointCloudEngine::computePointCloudDenseCPU(span<const std::uint8_t> depth, std::vector<Point3f>& points) const {
    calcPointsChunkDense(depth, points, 0, height_);
}

void PointCloudEngine::computePointCloudDenseColoredCPU(span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) const {
    calcPointsChunkDenseColored(depth, colour, points, 0, height_);
}

void PointCloudEngine::computePointCloudDenseCPUMT(span<const std::uint8_t> depth, std::vector<Point3f>& points) const {
    if(threadNum_ == 0) {
        log([](spdlog::logger& l) { l.warn("threadNum is 0, falling back to single-threaded computation"); });
        computePointCloudDenseCPU(depth, points);
        return;
    }
    // The ranges do not overlap, so the threads write separate points and need no lock. The vector
    // must not be resized while they run. Capturing by reference is enough, as runRowChunks
    // returns only after its tasks have ended.
    runRowChunks(height_, threadNum_, [&](std::uint32_t firstRow, std::uint32_t endRow) { calcPointsChunkDense(depth, points, firstRow, endRow); });
}

void PointCloudEngine::computePointCloudDenseColoredCPUMT(span<const std::uint8_t> depth,
                                                          span<const std::uint8_t> colour,
                                                          std::vector<Point3fRGBA>& points) const {
    if(threadNum_ == 0) {
        log([](spdlog::logger& l) { l.warn("threadNum is 0, falling back to single-threaded computation"); });
        computePointCloudDenseColoredCPU(depth, colour, points);
        return;
    }
    runRowChunks(height_, threadNum_, [&](std::uint32_t firstRow, std::uint32_t endRow) {
        calcPointsChunkDenseColored(depth, colour, points, firstRow, endRow);
    });
}

// Computes the points of rows firstRow up to but not including endRow, writing each at its pixel's
// place in the full frame. That makes the result independent of how the rows were split.
void PointCloudEngine::calcPointsChunkDense(span<const std::uint8_t> depth, std::vector<Point3f>& points, std::uint32_t firstRow, std::uint32_t endRow) const {
    if(firstRow >= endRow || width_ == 0) return;
    const std::uint8_t* d = depth.data();
    Point3f* out = points.data();
    const float scale = scaleFactor_;
    if(separableRays_) {
        // A zero depth gives x·0 + 0 = +0, the (0, 0, 0) of the table's loop, without a branch;
        // plainRay keeps every other product exactly the table's.
        const float* columns = columnRays_.data();
        for(std::uint32_t v = firstRow; v < endRow; ++v) {
            const std::size_t base = static_cast<std::size_t>(v) * width_;
            // The base counts pixels, so the depth pointer moves twice as far in bytes: row 2 of a
            // 640-wide frame starts at point 1280 and depth byte 2560.
            denseRow(d + 2 * base, columns, rowRays_[v], scale, out + base, width_);
        }
        // Runs once per chunk, on the thread that wrote it, before its future becomes ready; the
        // caller can then read the points after waiting.
        fenceStreamingStores();
        return;
    }
    const Point2f* rays = undistortedRays_.data();
    const std::size_t begin = static_cast<std::size_t>(firstRow) * width_;
    const std::size_t end = static_cast<std::size_t>(endRow) * width_;
    for(std::size_t i = begin; i < end; ++i) {
        const float z = depthAt(d, i) * scale;
        // The general table may hold values that plainRay would refuse, such as an infinite ray,
        // whose product with zero is NaN. Pixels without depth are therefore set to zero
        // explicitly instead of multiplied.
        if(z > 0.0f) {
            out[i].x = rays[i].x * z;
            out[i].y = rays[i].y * z;
        } else {
            out[i].x = 0.0f;
            out[i].y = 0.0f;
        }
        out[i].z = z;
    }
}

// Gives the same positions as calcPointsChunkDense and adds the colour. It writes through ordinary
// stores, so no fence is needed at the end. A pixel without depth keeps its colour even though its
// position is (0, 0, 0).
void PointCloudEngine::calcPointsChunkDenseColored(
    span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points, std::uint32_t firstRow, std::uint32_t endRow) const {
    if(firstRow >= endRow || width_ == 0) return;
    const std::uint8_t* d = depth.data();
    const std::uint8_t* c = colour.data();
    const Point2f* rays = undistortedRays_.data();
    Point3fRGBA* out = points.data();
    const float scale = scaleFactor_;
    if(separableRays_) {
        // As in calcPointsChunkDense: the same points without a branch.
        const float* columns = columnRays_.data();
        for(std::uint32_t v = firstRow; v < endRow; ++v) {
            const float rowRay = rowRays_[v];
            const std::size_t base = static_cast<std::size_t>(v) * width_;
            for(std::uint32_t u = 0; u < width_; ++u) {
                const std::size_t i = base + u;
                const float z = depthAt(d, i) * scale;
                Point3fRGBA& p = out[i];
                p.x = columns[u] * z + 0.0f;
                p.y = rowRay * z + 0.0f;
                p.z = z;
                // Colour is packed at three bytes per pixel: pixel 10 takes bytes 30, 31 and 32.
                // There is no alpha in the input, so each point is made fully opaque.
                p.r = c[3 * i];
                p.g = c[3 * i + 1];
                p.b = c[3 * i + 2];
                p.a = 255;
            }
        }
        return;
    }
    const std::size_t begin = static_cast<std::size_t>(firstRow) * width_;
    const std::size_t end = static_cast<std::size_t>(endRow) * width_;
    for(std::size_t i = begin; i < end; ++i) {
        const float z = depthAt(d, i) * scale;
        Point3fRGBA& p = out[i];
        if(z > 0.0f) {
            p.x = rays[i].x * z;
            p.y = rays[i].y * z;
        } else {
            p.x = 0.0f;
            p.y = 0.0f;
        }
        p.z = z;
        p.r = c[3 * i];
        p.g = c[3 * i + 1];
        p.b = c[3 * i + 2];
        p.a = 255;
    }
}

const Point3f* PointCloudEngine::computeDenseOnGpu(span<const std::uint8_t> depth, const std::shared_ptr<Memory>& depthMemory) {
    if(!gpuBackend_) return nullptr;
    // Stands outside the try block on purpose: missing intrinsics are the caller's error and must
    // reach it, not be taken for a backend failure that drops the GPU.
    requireIntrinsics();
    try {
        const Point3f* result = gpuBackend_->computeDense(gpuGeometry(), depth, depthMemory);
        // Thrown only to reach the handler below, so that a null result is logged and drops the
        // backend just as an exception from it does.
        if(result == nullptr) throw std::runtime_error("backend returned no points");
        return result;
    } catch(const std::exception& e) {
        dropGpuBackend(e.what());
        return nullptr;
    }
}

const Point3fRGBA* PointCloudEngine::computeDenseColoredOnGpu(span<const std::uint8_t> depth,
                                                              const std::shared_ptr<Memory>& depthMemory,
                                                              span<const std::uint8_t> colour,
                                                              const std::shared_ptr<Memory>& colourMemory) {
    if(!gpuBackend_) return nullptr;
    requireIntrinsics();
    try {
        // As in computeDenseOnGpu, the returned points are not freed by the engine;
        // computeColorized passes them straight on to gatherPoints.
        const Point3fRGBA* result = gpuBackend_->computeDenseColored(gpuGeometry(), depth, depthMemory, colour, colourMemory);
        if(result == nullptr) throw std::runtime_error("backend returned no points");
        return result;
    } catch(const std::exception& e) {
        dropGpuBackend(e.what());
        return nullptr;
    }
}

// Reached from useGPU when no backend was supplied. The exception goes through to that caller,
// which learns at setup, not at the first frame, that there is no GPU.
void PointCloudEngine::initializeGPU(std::uint32_t) {
    throw std::runtime_error("GPU point cloud computation is not available in this build (no Kompute support and no platform GPU backend)");
}

void PointCloudEngine::computePointCloudDenseGPU(span<const std::uint8_t>, std::vector<Point3f>&) {
    // Unlike the error from initializeGPU, this one is caught in computePointCloudDense, which
    // goes over to the CPU.
    throw std::runtime_error("Kompute not enabled in this build");
}

}  // namespace engine
}  // namespace zel
