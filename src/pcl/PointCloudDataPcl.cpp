// PointCloudData to and from the point-cloud library's clouds of bare and coloured points; the only
// source that includes that library's headers.
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cstring>
#include <stdexcept>

#include "zelvio/pipeline/datatype/PointCloudData.hpp"

namespace zel {
namespace {

constexpr std::size_t kBareSize = sizeof(Point3f);
constexpr std::size_t kColourSize = sizeof(Point3fRGBA);
static_assert(kBareSize == 12 && kColourSize == 16, "the payload layouts the conversions write");

void putFloat(std::uint8_t* at, float value) {
    std::memcpy(at, &value, sizeof value);
}

float getFloat(const std::uint8_t* at) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename PointT>
void writeBare(PointCloudData& message, const pcl::PointCloud<PointT>& cloud) {
    std::vector<std::uint8_t> bytes(cloud.size() * kBareSize, 0);
    for(std::size_t i = 0; i < cloud.size(); ++i) {
        std::uint8_t* at = bytes.data() + i * kBareSize;
        putFloat(at, cloud[i].x);
        putFloat(at + 4, cloud[i].y);
        putFloat(at + 8, cloud[i].z);
    }
    message.setSize(cloud.width, cloud.height);
    message.setData(std::move(bytes));
    message.setColor(false);
}

// The shape of a new cloud of `points` points taken from `message`. The message's own width and
// height are kept when they count those points; a message whose shape says otherwise (filled by
// hand, or cut short) becomes one row, so that the cloud's organized accessors (at(column, row))
// never index past its points.
template <typename PointT>
void shapeCloud(pcl::PointCloud<PointT>& cloud, const PointCloudData& message, std::size_t points) {
    cloud.resize(points);
    const std::uint64_t cells = static_cast<std::uint64_t>(message.getWidth()) * message.getHeight();
    if(cells == points) {
        cloud.width = message.getWidth();
        cloud.height = message.getHeight();
        cloud.is_dense = !message.isOrganized();
    } else {
        cloud.width = static_cast<std::uint32_t>(points);
        cloud.height = 1;
        cloud.is_dense = true;
    }
}

}  // namespace

void PointCloudData::setPclData(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud) {
    if(!cloud) throw std::invalid_argument("Input cloud is null");
    writeBare(*this, *cloud);
}

void PointCloudData::setPclData(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud) {
    if(!cloud) throw std::invalid_argument("Input cloud is null");
    writeBare(*this, *cloud);
}

void PointCloudData::setPclDataRGB(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud) {
    if(!cloud) throw std::invalid_argument("Input cloud is null");
    std::vector<std::uint8_t> bytes(cloud->size() * kColourSize, 0);
    for(std::size_t i = 0; i < cloud->size(); ++i) {
        const pcl::PointXYZRGB& p = (*cloud)[i];
        std::uint8_t* at = bytes.data() + i * kColourSize;
        putFloat(at, p.x);
        putFloat(at + 4, p.y);
        putFloat(at + 8, p.z);
        at[12] = p.r;
        at[13] = p.g;
        at[14] = p.b;
        at[15] = 255;
    }
    setSize(cloud->width, cloud->height);
    setColor(true);
    setData(std::move(bytes));
}

std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> PointCloudData::getPclData() const {
    auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    const auto data = getData();
    const std::size_t stride = isColor() ? kColourSize : kBareSize;
    const std::size_t points = data.size() / stride;  // trailing bytes are no point
    shapeCloud(*cloud, *this, points);
    for(std::size_t i = 0; i < points; ++i) {
        const std::uint8_t* at = data.data() + i * stride;
        pcl::PointXYZ& p = (*cloud)[i];
        p.x = getFloat(at);
        p.y = getFloat(at + 4);
        p.z = getFloat(at + 8);
    }
    return cloud;
}

std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> PointCloudData::getPclDataRGB() const {
    if(!isColor()) throw std::runtime_error("PointCloudData does not contain color data");
    auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    const auto data = getData();
    const std::size_t points = data.size() / kColourSize;
    shapeCloud(*cloud, *this, points);
    for(std::size_t i = 0; i < points; ++i) {
        const std::uint8_t* at = data.data() + i * kColourSize;
        pcl::PointXYZRGB& p = (*cloud)[i];
        p.x = getFloat(at);
        p.y = getFloat(at + 4);
        p.z = getFloat(at + 8);
        p.r = at[12];
        p.g = at[13];
        p.b = at[14];
        p.a = 255;
    }
    return cloud;
}

}  // namespace zel
