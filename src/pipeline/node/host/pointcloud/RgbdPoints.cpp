// The RGBD node's pinhole back-projection, on one thread or on row workers.
#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"

#include <exception>
#include <future>

#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "zelvio/common/LengthUnit.hpp"

namespace zel {
namespace engine {
namespace {

void appendRows(const RgbdGeometry& g, const std::uint8_t* depth, const std::uint8_t* colour, std::uint32_t firstRow, std::uint32_t endRow, std::vector<Point3fRGBA>& out) {
    const float unit = g.depthUnitFactor;
    for(std::uint32_t v = firstRow; v < endRow; ++v) {
        const float fv = static_cast<float>(v);
        std::size_t i = static_cast<std::size_t>(v) * g.width;
        for(std::uint32_t u = 0; u < g.width; ++u, ++i) {
            // Bytewise: the payload is little-endian and is never read through a 16-bit pointer.
            const auto d = static_cast<std::uint16_t>(depth[2 * i] | (depth[2 * i + 1] << 8));
            const float z = static_cast<float>(d) * unit;
            Point3fRGBA p;
            p.x = (static_cast<float>(u) - g.cx) * z / g.fx;
            p.y = (fv - g.cy) * z / g.fy;
            p.z = z;
            p.r = colour[3 * i];
            p.g = colour[3 * i + 1];
            p.b = colour[3 * i + 2];
            p.a = 255;
            out.push_back(p);
        }
    }
}

}  // namespace

float rgbdDepthUnitFactor(LengthUnit unit) {
    return 1.0f / getLengthUnitFactor(unit);
}

void computeRgbdPoints(const RgbdGeometry& geometry, span<const std::uint8_t> depth, span<const std::uint8_t> colour, std::vector<Point3fRGBA>& points) {
    points.clear();
    points.reserve(static_cast<std::size_t>(geometry.width) * geometry.height);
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
