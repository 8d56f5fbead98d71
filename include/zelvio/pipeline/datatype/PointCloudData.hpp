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

/// A point cloud: 3D points (x, y, z, in the unit the producing node was set to, millimetres by default),
/// optionally coloured, with their bounds and the transformation of the depth frame they came from;
/// getPclData() hands them to the point-cloud library. Points are 12 bytes (x, y, z floats) or, with `color`,
/// 16 bytes (x, y, z, r, g, b, a); the point count is the payload length divided by the point size, and
/// trailing bytes are never read.
class PointCloudData : public Buffer, public ProtoSerializable, public TransformableCRTP<PointCloudData> {
   public:
    /// Starts with a default transformation present.
    PointCloudData();
    ~PointCloudData() override;

    /// Points per row of an organised cloud (one per depth pixel), or the point count of an unorganised one.
    unsigned int getWidth() const;
    /// Rows of an organised cloud; 1 for an unorganised one.
    unsigned int getHeight() const;
    /// The board socket number of the depth camera the points come from.
    unsigned int getInstanceNum() const;
    /// Sets the points per row.
    PointCloudData& setWidth(unsigned int width);
    /// Sets the number of rows.
    PointCloudData& setHeight(unsigned int height);
    /// Sets the board socket number the points are said to come from.
    PointCloudData& setInstanceNum(unsigned int instanceNum);
    /// Sets points per row and rows.
    PointCloudData& setSize(unsigned int width, unsigned int height);
    /// Sets points per row and rows.
    PointCloudData& setSize(std::tuple<unsigned int, unsigned int> size);
    /// The smallest x of the points (as last computed or set).
    float getMinX() const;
    /// The smallest y of the points.
    float getMinY() const;
    /// The smallest z of the points.
    float getMinZ() const;
    /// The largest x of the points.
    float getMaxX() const;
    /// The largest y of the points.
    float getMaxY() const;
    /// The largest z of the points.
    float getMaxZ() const;
    /// Sets the smallest x of the bounds.
    PointCloudData& setMinX(float value);
    /// Sets the smallest y of the bounds.
    PointCloudData& setMinY(float value);
    /// Sets the smallest z of the bounds.
    PointCloudData& setMinZ(float value);
    /// Sets the largest x of the bounds.
    PointCloudData& setMaxX(float value);
    /// Sets the largest y of the bounds.
    PointCloudData& setMaxY(float value);
    /// Sets the largest z of the bounds.
    PointCloudData& setMaxZ(float value);
    /// Whether the points keep the depth image's grid (height above 1), invalid pixels included as zero
    /// points.
    bool isOrganized() const;
    /// Whether the cloud leaves out invalid points (the opposite of organised).
    bool isSparse() const;
    /// Whether the points carry colour.
    bool isColor() const;
    /// Marks the points as carrying colour (16-byte points) or not (12-byte points).
    PointCloudData& setColor(bool color);
    /// Removed: organisation follows from the height. Always throws std::logic_error.
    [[noreturn]] void setSparse(bool sparse);

    /// Replaces the payload with `points`, without colour.
    void setPoints(const std::vector<Point3f>& points);
    /// Replaces the payload with coloured points.
    void setPointsRGB(const std::vector<Point3fRGBA>& points);
    /// The points (colour dropped when present), in the cloud's unit.
    std::vector<Point3f> getPoints() const;
    /// Throws std::runtime_error for a cloud without colour.
    std::vector<Point3fRGBA> getPointsRGB() const;
    /// Recomputes the six bounds from the points (all 0 for an empty cloud).
    PointCloudData& updateBoundingBox();

    /// The cloud's points (colour dropped) with its width and height; std::invalid_argument "Input
    /// cloud is null" for an empty pointer. Sequence number, timestamps and bounds are left alone.
    void setPclData(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud);
    /// The cloud's points (colour dropped) with its width and height.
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
    /// Replaces the transformation of the depth frame the points were made from.
    PointCloudData& setTransformation(const ImgTransformation& transformation);
    /// Moves every point from the cloud's transformation into `target`'s camera, then stores `target`.
    void transformToInternal(const ImgTransformation& target) override;

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (PointCloudData).
    DatatypeEnum getDatatype() const override;
    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    ProtoSerializable::SchemaPair serializeSchema() const override;

    /// Points per row.
    std::uint32_t width = 0;
    /// Rows.
    std::uint32_t height = 0;
    /// The board socket number of the depth camera.
    std::uint32_t instanceNum = 0;
    /// Smallest x of the points.
    float minx = 0.0f;
    /// Smallest y of the points.
    float miny = 0.0f;
    /// Smallest z of the points.
    float minz = 0.0f;
    /// Largest x of the points.
    float maxx = 0.0f;
    /// Largest y of the points.
    float maxy = 0.0f;
    /// Largest z of the points.
    float maxz = 0.0f;
    /// Whether the points carry colour.
    bool color = false;

    NOP_STRUCTURE(
        PointCloudData, width, height, minx, miny, minz, maxx, maxy, maxz, instanceNum, color, transformation, ts, tsDevice, tsSystem, sequenceNum);
};

}  // namespace zel
