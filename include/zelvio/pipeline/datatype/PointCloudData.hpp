// A 3D point cloud: packed points in the payload, shape, bounding box, colour flag and transformation.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Point3fRGBA.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

// The point-cloud library's types, declared only: the conversions below are the one place that
// includes its headers, so users who do not convert never compile them.
namespace pcl {
struct PointXYZ;
struct PointXYZRGB;
template <typename PointT>
class PointCloud;
}  // namespace pcl

namespace zel {

/// Points are 12 bytes (x, y, z floats) or, with `color`, 16 bytes (x, y, z, r, g, b, a); the point
/// count is the payload length divided by the point size, and trailing bytes are never read.
class PointCloudData : public Buffer, public ProtoSerializable, public TransformableCRTP<PointCloudData> {
   public:
    /// Starts with a default transformation present.
    PointCloudData();
    ~PointCloudData() override;

    unsigned int getWidth() const;
    unsigned int getHeight() const;
    unsigned int getInstanceNum() const;
    PointCloudData& setWidth(unsigned int width);
    PointCloudData& setHeight(unsigned int height);
    PointCloudData& setInstanceNum(unsigned int instanceNum);
    PointCloudData& setSize(unsigned int width, unsigned int height);
    PointCloudData& setSize(std::tuple<unsigned int, unsigned int> size);
    float getMinX() const;
    float getMinY() const;
    float getMinZ() const;
    float getMaxX() const;
    float getMaxY() const;
    float getMaxZ() const;
    PointCloudData& setMinX(float value);
    PointCloudData& setMinY(float value);
    PointCloudData& setMinZ(float value);
    PointCloudData& setMaxX(float value);
    PointCloudData& setMaxY(float value);
    PointCloudData& setMaxZ(float value);
    bool isOrganized() const;
    bool isSparse() const;
    bool isColor() const;
    PointCloudData& setColor(bool color);
    /// Removed: organisation follows from the height. Always throws std::logic_error.
    [[noreturn]] void setSparse(bool sparse);

    void setPoints(const std::vector<Point3f>& points);
    void setPointsRGB(const std::vector<Point3fRGBA>& points);
    std::vector<Point3f> getPoints() const;
    /// Throws std::runtime_error for a cloud without colour.
    std::vector<Point3fRGBA> getPointsRGB() const;
    /// Recomputes the six bounds from the points (all 0 for an empty cloud).
    PointCloudData& updateBoundingBox();

    /// The cloud's points (colour dropped) with its width and height; std::invalid_argument "Input
    /// cloud is null" for an empty pointer. Sequence number, timestamps and bounds are left alone.
    void setPclData(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud);
    void setPclData(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud);
    /// The cloud's coloured points (alpha 255) with its width and height.
    void setPclDataRGB(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud);
    /// A new cloud of the points (whole points only), dense exactly when the message is not
    /// organized. Its width and height are the message's when they count the points; otherwise
    /// the cloud is one row of all the points, so its organized accessors stay within them.
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> getPclData() const;
    /// The same with colour (alpha 255); std::runtime_error "PointCloudData does not contain color
    /// data" for a message without colour.
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> getPclDataRGB() const;

    /// Throws std::runtime_error "Transformation is not set" when absent.
    const ImgTransformation& getTransformation() const;
    PointCloudData& setTransformation(const ImgTransformation& transformation);
    void transformToInternal(const ImgTransformation& target) override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t instanceNum = 0;
    float minx = 0.0f;
    float miny = 0.0f;
    float minz = 0.0f;
    float maxx = 0.0f;
    float maxy = 0.0f;
    float maxz = 0.0f;
    bool color = false;

    NOP_STRUCTURE(
        PointCloudData, width, height, minx, miny, minz, maxx, maxy, maxz, instanceNum, color, transformation, ts, tsDevice, tsSystem, sequenceNum);
};

}  // namespace zel
