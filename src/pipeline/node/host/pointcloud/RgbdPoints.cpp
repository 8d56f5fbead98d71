// The RGBD node's pinhole back-projection, on one thread or on row workers.
#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"

#include <algorithm>
#include <exception>
#include <future>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "zelvio/common/LengthUnit.hpp"

namespace zel {
namespace engine {
namespace {

// Points leave in blocks through one insert each: a push_back per point kept the loop scalar.
constexpr std::uint32_t BlockPoints = 256;

Point3fRGBA plainPoint(const RgbdGeometry& g, const std::uint8_t* depth, const std::uint8_t* colour, std::size_t i, std::uint32_t u, float rowOffset) {
    // Bytewise: the payload is little-endian and is never read through a 16-bit pointer.
    const auto d = static_cast<std::uint16_t>(depth[2 * i] | (depth[2 * i + 1] << 8));
    const float z = static_cast<float>(d) * g.depthUnitFactor;
    Point3fRGBA p;
    p.x = (static_cast<float>(u) - g.cx) * z / g.fx;
    p.y = rowOffset * z / g.fy;
    p.z = z;
    p.r = colour[3 * i];
    p.g = colour[3 * i + 1];
    p.b = colour[3 * i + 2];
    p.a = 255;
    return p;
}

// Points u .. u + count - 1 of the row whose first pixel is `rowStart` into `block`. Four at a time
// the same subtraction, products and quotients as plainPoint, in the same order, so every point is
// bit for bit the plain one.
// With `streaming`, `block` is the cloud itself, written once and read later: its lines leave
// through streaming stores that skip the cache and the read of each line an ordinary store costs
// (the caller fences them).
void projectBlock(const RgbdGeometry& g,
                  const std::uint8_t* depth,
                  const std::uint8_t* colour,
                  std::size_t rowStart,
                  std::uint32_t u,
                  std::uint32_t count,
                  float rowOffset,
                  Point3fRGBA* block,
                  bool streaming = false) {
    std::uint32_t k = 0;
#if defined(__SSE2__)
    // Columns convert to floats as the plain cast does only while they fit a 32-bit signed number.
    if(g.width <= (1u << 24)) {
        const __m128 unit = _mm_set1_ps(g.depthUnitFactor), cx = _mm_set1_ps(g.cx), fx = _mm_set1_ps(g.fx);
        const __m128 row = _mm_set1_ps(rowOffset), fy = _mm_set1_ps(g.fy);
        for(; k + 4 <= count; k += 4) {
            const std::size_t i = rowStart + u + k;
            // Four little-endian 16-bit depths, widened to 32 bits and converted exactly.
            const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(depth + 2 * i));
            const __m128 z = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, _mm_setzero_si128())), unit);
            const auto column = static_cast<int>(u + k);
            const __m128 columns = _mm_cvtepi32_ps(_mm_setr_epi32(column, column + 1, column + 2, column + 3));
            __m128 x = _mm_div_ps(_mm_mul_ps(_mm_sub_ps(columns, cx), z), fx);
            __m128 y = _mm_div_ps(_mm_mul_ps(row, z), fy);
            __m128 zs = z;
            // The colour word of each point: r, g, b and an opaque alpha in the point's last four bytes.
            const std::uint8_t* c = colour + 3 * i;
            const auto word = [c](int n) {
                return static_cast<int>(static_cast<std::uint32_t>(c[3 * n]) | static_cast<std::uint32_t>(c[3 * n + 1]) << 8 |
                                        static_cast<std::uint32_t>(c[3 * n + 2]) << 16 | 0xFF000000u);
            };
            __m128 rgba = _mm_castsi128_ps(_mm_setr_epi32(word(0), word(1), word(2), word(3)));
            _MM_TRANSPOSE4_PS(x, y, zs, rgba);
            if(streaming) {
                _mm_stream_ps(&block[k].x, x);
                _mm_stream_ps(&block[k + 1].x, y);
                _mm_stream_ps(&block[k + 2].x, zs);
                _mm_stream_ps(&block[k + 3].x, rgba);
            } else {
                _mm_storeu_ps(&block[k].x, x);
                _mm_storeu_ps(&block[k + 1].x, y);
                _mm_storeu_ps(&block[k + 2].x, zs);
                _mm_storeu_ps(&block[k + 3].x, rgba);
            }
        }
    }
#endif
    for(; k < count; ++k) block[k] = plainPoint(g, depth, colour, rowStart + u + k, u + k, rowOffset);
}

void appendRows(const RgbdGeometry& g, const std::uint8_t* depth, const std::uint8_t* colour, std::uint32_t firstRow, std::uint32_t endRow, std::vector<Point3fRGBA>& out) {
    Point3fRGBA block[BlockPoints];
    for(std::uint32_t v = firstRow; v < endRow; ++v) {
        const float rowOffset = static_cast<float>(v) - g.cy;
        const std::size_t rowStart = static_cast<std::size_t>(v) * g.width;
        for(std::uint32_t u = 0; u < g.width; u += BlockPoints) {
            const std::uint32_t count = std::min(BlockPoints, g.width - u);
            projectBlock(g, depth, colour, rowStart, u, count, rowOffset, block);
            out.insert(out.end(), block, block + count);
        }
    }
}

// Every point straight into a list that already holds one per pixel (a caller's list kept from the
// previous frame): the same blocks, written in place.
void projectInPlace(const RgbdGeometry& g, const std::uint8_t* depth, const std::uint8_t* colour, Point3fRGBA* out) {
#if defined(__SSE2__)
    const bool streaming = reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
#else
    const bool streaming = false;
#endif
    for(std::uint32_t v = 0; v < g.height; ++v) {
        const float rowOffset = static_cast<float>(v) - g.cy;
        const std::size_t rowStart = static_cast<std::size_t>(v) * g.width;
        projectBlock(g, depth, colour, rowStart, 0, g.width, rowOffset, out + rowStart, streaming);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

float rgbdDepthUnitFactor(LengthUnit unit) {
    return 1.0f / getLengthUnitFactor(unit);
}

void computeRgbdPoints(const RgbdGeometry& geometry, span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) {
    const std::size_t count = static_cast<std::size_t>(geometry.width) * geometry.height;
    if(points.size() == count) {
        projectInPlace(geometry, depth.data(), colour.data(), points.data());
        return;
    }
    // A list of another size is filled by appending: growing it to its size first would write every
    // point twice.
    points.clear();
    points.reserve(count);
    appendRows(geometry, depth.data(), colour.data(), 0, geometry.height, points);
}

void computeRgbdPointsMT(const RgbdGeometry& geometry,
                         span<const std::uint8_t> depth,
                         span<const std::uint8_t> colour,
                         std::uint32_t workers,
                         std::vector<Point3fRGBA>& points) {
    points.clear();
    // A count that is not positive as a signed 32-bit value starts nobody and leaves no points.
    if(static_cast<std::int32_t>(workers) <= 0) return;
    points.reserve(static_cast<std::size_t>(geometry.width) * geometry.height);
    const auto bands = PointCloudEngine::rowChunks(geometry.height, workers);
    std::vector<std::future<std::vector<Point3fRGBA>>> running;
    running.reserve(bands.size());
    std::exception_ptr firstError;
    try {
        for(const auto& [first, end] : bands) {
            running.push_back(std::async(std::launch::async, [&geometry, depth, colour, firstRow = first, endRow = end] {
                std::vector<Point3fRGBA> rows;
                rows.reserve(static_cast<std::size_t>(endRow - firstRow) * geometry.width);
                appendRows(geometry, depth.data(), colour.data(), firstRow, endRow, rows);
                return rows;
            }));
        }
    } catch(...) {
        firstError = std::current_exception();
    }
    // Every worker is joined before an error leaves, so none outlives the frames it reads.
    for(auto& worker : running) {
        try {
            const std::vector<Point3fRGBA> rows = worker.get();
            if(!firstError) points.insert(points.end(), rows.begin(), rows.end());
        } catch(...) {
            if(!firstError) firstError = std::current_exception();
        }
    }
    if(firstError) {
        points.clear();
        std::rethrow_exception(firstError);
    }
}

}  // namespace engine
}  // namespace zel
