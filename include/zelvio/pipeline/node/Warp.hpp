// Remaps frames on the device through a warp mesh: a grid of source positions the device's warp
// hardware interpolates between. The mesh travels as the node's asset "mesh".
#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvio/common/Interpolation.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/WarpProperties.hpp"

namespace zel {
namespace node {

class Warp : public DeviceNodeCRTP<DeviceNode, Warp, WarpProperties, true> {
   public:
    static constexpr const char* NAME = "Warp";

    Warp() = default;
    explicit Warp(std::unique_ptr<WarpProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~Warp() override;

    Input inputImage{*this, {"inputImage", "", true, 8, {{DatatypeEnum::ImgFrame, true}}, true}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};

    void setOutputSize(std::tuple<int, int> size);
    void setOutputSize(int width, int height);
    void setNumFramesPool(int numFramesPool);
    void setMaxOutputFrameSize(int maxFrameSize);
    void setHwIds(const std::vector<int>& ids);
    std::vector<int> getHwIds() const;
    void setInterpolation(Interpolation interpolation);
    Interpolation getInterpolation() const;

    /// `points`: `numPoints` (x, y) pairs, row by row; the first width x height make a mesh of
    /// `height` rows of `width` points. Throws std::invalid_argument when there are fewer.
    /// Each point is the source position of one output position: the mesh spans the output, its
    /// first and last points on the output's first and last pixels of a row or column, and the
    /// device blends the four points around each output pixel bilinearly.
    void setWarpMesh(const float* points, int numPoints, int width, int height);
    void setWarpMesh(const std::vector<std::pair<float, float>>& points, int width, int height);
    void setWarpMesh(const std::vector<Point2f>& points, int width, int height);
};

}  // namespace node
}  // namespace zel
