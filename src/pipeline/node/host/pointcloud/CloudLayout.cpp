// The buffer metadata and transformation of an assembled point cloud.
#include "pipeline/node/host/pointcloud/CloudLayout.hpp"

#include "pipeline/node/host/pointcloud/PointCloudTransform.hpp"

namespace zel {
namespace engine {

void setCloudTransformation(PointCloudData& cloud, const ImgFrame& firstDepth, const Buffer& group, std::size_t streamCount, const std::optional<Extrinsics>& targetExtrinsics,
                            LengthUnit unit) {
    if(streamCount == 1) {
        cloud.setBufferMetadataFrom(&firstDepth);
        ImgTransformation transformation = firstDepth.transformation;
        if(targetExtrinsics) transformation.setExtrinsics(*targetExtrinsics);
        cloud.setTransformation(transformation);
        return;
    }
    cloud.setBufferMetadataFrom(&group);
    // Identity matrices and no distortion: the merged cloud has no single source camera.
    ImgTransformation transformation;
    transformation.setSourceSize(cloud.getWidth(), cloud.getHeight());
    transformation.setSize(cloud.getWidth(), cloud.getHeight());
    if(targetExtrinsics) {
        transformation.setExtrinsics(*targetExtrinsics);
    } else {
        Extrinsics extrinsics(identityMatrix(), firstDepth.transformation.getExtrinsics().toCameraSocket, unit);
        extrinsics.toDeviceId = firstDepth.transformation.getExtrinsics().toDeviceId;
        transformation.setExtrinsics(extrinsics);
    }
    cloud.setTransformation(transformation);
}

}  // namespace engine
}  // namespace zel
