// The Warp node: its settings and the mesh asset the device reads.
#include "zelvio/pipeline/node/Warp.hpp"

#include <cstring>
#include <stdexcept>

namespace zel {
namespace node {

Warp::~Warp() = default;

void Warp::setOutputSize(std::tuple<int, int> size) {
    properties.outputWidth = std::get<0>(size);
    properties.outputHeight = std::get<1>(size);
}

void Warp::setOutputSize(int width, int height) {
    setOutputSize(std::make_tuple(width, height));
}

void Warp::setNumFramesPool(int numFramesPool) {
    properties.numFramesPool = numFramesPool;
}

void Warp::setMaxOutputFrameSize(int maxFrameSize) {
    properties.outputFrameSize = maxFrameSize;
}

void Warp::setHwIds(const std::vector<int>& ids) {
    properties.warpHwIds = std::vector<std::int32_t>(ids.begin(), ids.end());
}

std::vector<int> Warp::getHwIds() const {
    return std::vector<int>(properties.warpHwIds.begin(), properties.warpHwIds.end());
}

void Warp::setInterpolation(Interpolation interpolation) {
    properties.interpolation = interpolation;
}

Interpolation Warp::getInterpolation() const {
    return properties.interpolation;
}

void Warp::setWarpMesh(const float* points, int numPoints, int width, int height) {
    if(static_cast<std::int64_t>(numPoints) < static_cast<std::int64_t>(width) * height) {
        throw std::invalid_argument("Not enough points provided for specified width and height");
    }
    // Rows of (y, x) float pairs, each row padded to a multiple of 16 bytes.
    const std::int64_t stride = (static_cast<std::int64_t>(width) * 8 + 15) / 16 * 16;
    const std::int64_t bytes = static_cast<std::int64_t>(height) * stride;
    if(width < 0 || height < 0 || bytes < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    Asset asset("mesh");
    asset.alignment = 64;
    std::vector<std::uint8_t> mesh(static_cast<std::size_t>(bytes), 0);
    for(int r = 0; r < height; ++r) {
        for(int c = 0; c < width; ++c) {
            const float* point = points + 2 * (static_cast<std::int64_t>(r) * width + c);
            std::uint8_t* entry = mesh.data() + r * stride + 8 * static_cast<std::int64_t>(c);
            std::memcpy(entry, point + 1, sizeof(float));
            std::memcpy(entry + 4, point, sizeof(float));
        }
    }
    asset.setData(std::move(mesh));
    const auto stored = getAssetManager().set(std::move(asset));
    properties.meshUri = stored->getRelativeUri();
    properties.meshWidth = width;
    properties.meshHeight = height;
}

void Warp::setWarpMesh(const std::vector<std::pair<float, float>>& points, int width, int height) {
    std::vector<float> flat;
    flat.reserve(points.size() * 2);
    for(const auto& p : points) {
        flat.push_back(p.first);
        flat.push_back(p.second);
    }
    setWarpMesh(flat.data(), static_cast<int>(points.size()), width, height);
}

void Warp::setWarpMesh(const std::vector<Point2f>& points, int width, int height) {
    std::vector<float> flat;
    flat.reserve(points.size() * 2);
    for(const auto& p : points) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    setWarpMesh(flat.data(), static_cast<int>(points.size()), width, height);
}

}  // namespace node
}  // namespace zel
