// The RGBD node: wiring of its Sync subnode, the per-group checks and the coloured cloud.
#include "zelvio/pipeline/node/RGBD.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"

namespace zel {
namespace node {

class RGBD::Impl {
   public:
    std::int32_t computeMode = 0;  // 0 one thread, 1 workers, 2 GPU (never set: useGPU throws)
    engine::RgbdGeometry geometry;
    bool intrinsicsSet = false;
    std::uint32_t threadNum = 2;
    // Warned-once flags of the per-group geometry checks.
    bool depthWarned = false;
    bool colorWarned = false;
};

namespace {

bool hasConsumer(const Node::Output& output) {
    return !output.getQueueConnections().empty() || !output.getConnections().empty();
}

// The group's colour member as RGB888i, converted in place when it is in another format.
std::shared_ptr<ImgFrame> colourFrameOf(const MessageGroup& group, const std::string& name) {
    auto colour = std::dynamic_pointer_cast<ImgFrame>(group.group.at(name));
    if(!colour) throw std::runtime_error("RGBD: group member '" + name + "' is not an image frame");
    if(colour->getType() != ImgFrame::Type::RGB888i) {
        try {
            colour->setCvFrame(colour->getCvFrame(), ImgFrame::Type::RGB888i);
        } catch(const std::exception& e) {
            throw std::runtime_error(std::string("Color space conversion to RGB888i failed: ") + e.what());
        }
    }
    return colour;
}

std::shared_ptr<ImgFrame> depthFrameOf(const MessageGroup& group, const std::string& name) {
    auto depth = std::dynamic_pointer_cast<ImgFrame>(group.group.at(name));
    if(!depth) throw std::runtime_error("RGBD: group member '" + name + "' is not an image frame");
    return depth;
}

}  // namespace

RGBD::RGBD() : impl_(std::make_unique<Impl>()) {}

RGBD::~RGBD() = default;

std::shared_ptr<RGBD> RGBD::build() {
    return std::static_pointer_cast<RGBD>(shared_from_this());
}

void RGBD::setDepthUnit(LengthUnit unit) {
    impl_->geometry.depthUnitFactor = engine::rgbdDepthUnitFactor(unit);
}

void RGBD::useCPU() {
    impl_->computeMode = 0;
}

void RGBD::useCPUMT(std::uint32_t numThreads) {
    impl_->threadNum = numThreads;
    impl_->computeMode = 1;
}

void RGBD::useGPU(std::uint32_t) {
    throw std::runtime_error("Kompute not enabled in this build");
}

void RGBD::printDevices() {}

void RGBD::buildInternal() {
    sync->out.link(inSync);
    sync->setRunOnHost(false);
    inColor.setBlocking(false);
    inColor.setMaxSize(4);
    inDepth.setBlocking(false);
    inDepth.setMaxSize(4);
    inSync.setBlocking(false);
    inSync.setMaxSize(4);
}

void RGBD::initialize(const std::shared_ptr<MessageGroup>& group) {
    const auto colour = colourFrameOf(*group, colorInputName);
    const auto depth = depthFrameOf(*group, depthInputName);
    if(colour->getWidth() != depth->getWidth() || colour->getHeight() != depth->getHeight()) {
        throw std::runtime_error("Color and depth frame sizes do not match");
    }
    if(colour->getInstanceNum() != depth->getInstanceNum()) throw std::runtime_error("Depth is not aligned to color");
    engine::RgbdGeometry& g = impl_->geometry;
    g.width = colour->getWidth();
    g.height = colour->getHeight();
    const auto k = colour->transformation.getIntrinsicMatrix();
    g.fx = k[0][0];
    g.fy = k[1][1];
    g.cx = k[0][2];
    g.cy = k[1][2];
    impl_->intrinsicsSet = true;
    initialized_ = true;
}

bool RGBD::processGroup(const std::shared_ptr<MessageGroup>& group) {
    if(!initialized_) initialize(group);
    const auto colour = colourFrameOf(*group, colorInputName);
    const auto depth = depthFrameOf(*group, depthInputName);
    Impl& impl = *impl_;
    const engine::RgbdGeometry& g = impl.geometry;

    auto cloud = std::make_shared<PointCloudData>();
    cloud->setBufferMetadataFrom(colour.get());
    cloud->setInstanceNum(colour->getInstanceNum());
    cloud->setSize(colour->getWidth(), colour->getHeight());
    if(!impl.intrinsicsSet) throw std::runtime_error("Intrinsics not set");

    // The geometry is the first group's: a later frame that is smaller, or a depth frame that is
    // not 16-bit, would be read past its payload, so such a group is skipped.
    const std::uint64_t pixels = static_cast<std::uint64_t>(g.width) * g.height;
    if(depth->getType() != ImgFrame::Type::RAW16 || depth->getData().size() < pixels * 2) {
        if(!impl.depthWarned) {
            logger->warn("RGBD: depth frame (type {}, {} bytes) does not hold {}x{} RAW16 pixels -- skipping group",
                         static_cast<int>(depth->getType()),
                         depth->getData().size(),
                         g.width,
                         g.height);
            impl.depthWarned = true;
        }
        return false;
    }
    if(colour->getData().size() < pixels * 3) {
        if(!impl.colorWarned) {
            logger->warn("RGBD: color frame ({} bytes) does not hold {}x{} RGB888i pixels -- skipping group", colour->getData().size(), g.width, g.height);
            impl.colorWarned = true;
        }
        return false;
    }

    std::vector<Point3fRGBA> points;
    switch(impl.computeMode) {
        case 0:
            engine::computeRgbdPoints(g, depth->getData(), colour->getData(), points);
            break;
        case 1:
            engine::computeRgbdPointsMT(g, depth->getData(), colour->getData(), impl.threadNum, points);
            break;
        case 2:
            throw std::runtime_error("Kompute not enabled in this build");
        default:
            break;
    }
    // The box always contains the origin: every bound starts at 0.
    float minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
    for(const auto& p : points) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        minZ = std::min(minZ, p.z), maxZ = std::max(maxZ, p.z);
    }
    cloud->setMinX(minX).setMinY(minY).setMinZ(minZ).setMaxX(maxX).setMaxY(maxY).setMaxZ(maxZ);
    cloud->setPointsRGB(points);
    cloud->setBufferMetadataFrom(colour.get());
    cloud->setInstanceNum(colour->getInstanceNum());

    auto event = outputBlockEvent();
    if(hasConsumer(pcl)) pcl.send(cloud);
    if(hasConsumer(rgbd)) {
        auto pair = std::make_shared<RGBDData>();
        pair->setBufferMetadataFrom(colour.get());
        pair->setDepthFrame(depth);
        pair->setRGBFrame(colour);
        rgbd.send(pair);
    }
    return true;
}

void RGBD::run() {
    while(mainLoop()) {
        if(!hasConsumer(pcl) && !hasConsumer(rgbd)) {
            // Nothing consumes: take no message; yield so the loop does not spin a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto group = std::dynamic_pointer_cast<MessageGroup>(inSync.get<ADatatype>());
        if(!group) continue;
        processGroup(group);
    }
}

}  // namespace node
}  // namespace zel
