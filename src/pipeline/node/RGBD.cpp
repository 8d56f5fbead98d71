// The RGBD node: wiring of its Sync subnode, the per-group checks and the coloured cloud.
#include "zelvio/pipeline/node/RGBD.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pipeline/node/host/pointcloud/RgbdPoints.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"

namespace zel {
namespace node {

// Turns synchronised colour and depth frames into a coloured point cloud and a combined
// colour-depth message. The build overloads and alignDepth wire a camera and a depth source to
// inColor and inDepth, choosing the alignment path by source type and platform; the sync subnode
// groups the two streams and feeds inSync. run takes one group at a time and hands it to
// processGroup, which first has initialize check the pair and store the geometry that later groups
// are read with. Impl holds the state these steps share: compute mode, geometry and warning flags.
class RGBD::Impl {
   public:
    std::int32_t computeMode = 0;  // 0 one thread, 1 workers, 2 GPU (never set: useGPU throws)
    // Filled from two sides: setDepthUnit writes only the unit factor, initialize only the size
    // and intrinsics, so neither undoes the other whichever runs first.
    engine::RgbdGeometry geometry;
    bool intrinsicsSet = false;
    // Read only in compute mode 1; useCPU leaves it as it is.
    std::uint32_t threadNum = 2;
    // Warned-once flags of the per-group geometry checks.
    bool depthWarned = false;
    bool colorWarned = false;
};

namespace {

// An output counts as used when either a host queue or another node's input is attached to it.
bool hasConsumer(const Node::Output& output) {
    return !output.getQueueConnections().empty() || !output.getConnections().empty();
}

// The group's colour member as RGB888i, converted in place when it is in another format.
std::shared_ptr<ImgFrame> colourFrameOf(const MessageGroup& group, const std::string& name) {
    // A missing member makes at() throw std::out_of_range; a member of another type gives null and
    // reaches the clearer error below.
    auto colour = std::dynamic_pointer_cast<ImgFrame>(group.group.at(name));
    if(!colour) throw std::runtime_error("RGBD: group member '" + name + "' is not an image frame");
    if(colour->getType() != ImgFrame::Type::RGB888i) {
        try {
            // The conversion changes the message in the group itself, so a second call on the same
            // group finds RGB888i and does nothing, and the frame sent on rgbd is the converted
            // one.
            colour->setCvFrame(colour->getCvFrame(), ImgFrame::Type::RGB888i);
        } catch(const std::exception& e) {
            throw std::runtime_error(std::string("Color space conversion to RGB888i failed: ") + e.what());
        }
    }
    return colour;
}

// Checks only that the member is an image. Its pixel format and payload size are tested in
// processGroup, where a bad depth frame skips the group instead of throwing.
std::shared_ptr<ImgFrame> depthFrameOf(const MessageGroup& group, const std::string& name) {
    auto depth = std::dynamic_pointer_cast<ImgFrame>(group.group.at(name));
    if(!depth) throw std::runtime_error("RGBD: group member '" + name + "' is not an image frame");
    return depth;
}

}  // namespace

RGBD::RGBD() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and Impl is complete only
// in this source file.
RGBD::~RGBD() = default;

std::shared_ptr<RGBD> RGBD::build() {
    // shared_from_this needs a shared_ptr that already owns the node, so build cannot be called
    // from a constructor or on a stack object.
    return std::static_pointer_cast<RGBD>(shared_from_this());
}

std::shared_ptr<RGBD> RGBD::build(const std::shared_ptr<Camera>& camera, const DepthSource& depthSource, std::pair<int, int> size, std::optional<float> fps) {
    alignDepth(depthSource, camera, size, fps);
    return build();
}

namespace {

bool hasSensorType(const CameraFeatures& features, CameraSensorType type) {
    return std::find(features.supportedTypes.begin(), features.supportedTypes.end(), type) != features.supportedTypes.end();
}

// The colour output every wiring asks of the camera: cropped to `size`, undistorted.
Node::Output& colourOutput(Camera& camera, std::pair<int, int> size, std::optional<float> fps) {
    // Tested while the values are still signed: a width of -1 cast to uint32_t would become
    // 4294967295 and be requested as a real size.
    if(size.first <= 0 || size.second <= 0) throw std::invalid_argument("RGBD: the colour size must be positive");
    Node::Output* out = camera.requestOutput(
        {static_cast<std::uint32_t>(size.first), static_cast<std::uint32_t>(size.second)}, std::nullopt, ImgResizeMode::CROP, fps, true, std::nullopt);
    if(!out) throw std::runtime_error("RGBD: the camera gave no colour output");
    return *out;
}

}  // namespace

// Creates the camera and the depth source itself when autocreate is true; otherwise it wires
// nothing and leaves that to the caller. A ToF sensor takes precedence, and stereo is used only
// when no connected camera reports one.
std::shared_ptr<RGBD> RGBD::build(bool autocreate, StereoDepth::PresetMode mode, std::pair<int, int> size, std::optional<float> fps) {
    if(!autocreate) return build();
    Pipeline pipeline = getParentPipeline();
    auto device = pipeline.getDefaultDevice();
    if(!device) throw std::runtime_error("Pipeline is host only, cannot create device node");

    const auto features = device->getConnectedCameraFeatures();
    // The first camera that supports colour wins; CAM_A stays as the choice when none reports it.
    CameraBoardSocket colourSocket = CameraBoardSocket::CAM_A;
    for(const auto& f : features) {
        if(hasSensorType(f, CameraSensorType::COLOR)) {
            colourSocket = f.socket;
            break;
        }
    }
    auto camera = pipeline.create<Camera>(device);
    camera->build(colourSocket, std::nullopt, std::nullopt);

    const auto tofCamera =
        std::find_if(features.begin(), features.end(), [](const CameraFeatures& f) { return hasSensorType(f, CameraSensorType::TOF); });
    if(tofCamera != features.end()) {
        // One rate serves the ToF source, the colour output and the sync window. With no fps
        // given, 30 is passed to all three, so that they cannot settle on different defaults.
        const float rate = fps ? *fps : 30.0f;
        auto tof = pipeline.create<ToF>(device);
        tof->build(tofCamera->socket, ToFConfig::Profile::PROFILE_1, rate);
        auto align = pipeline.create<ImageAlign>();
        Output& colour = colourOutput(*camera, size, rate);
        colour.link(align->inputAlignTo);
        tof->depth.link(align->input);
        colour.link(inColor);
        align->outputAligned.link(inDepth);
        align->setRunOnHost(true);
        syncOnHostForRate(rate);
        return build();
    }

    const Platform platform = device->getPlatform();
    auto stereo = pipeline.create<StereoDepth>(device);
    stereo->build(true, mode, size, fps);
    std::shared_ptr<ImageAlign> align;
    // On QEL4 a separate ImageAlign warps depth to colour; on other platforms align stays null and
    // StereoDepth receives the colour frames on its own inputAlignTo.
    if(platform == Platform::QEL4) align = pipeline.create<ImageAlign>();
    Output& colour = colourOutput(*camera, size, fps);
    if(align) {
        colour.link(inColor);
        stereo->depth.link(align->input);
        colour.link(align->inputAlignTo);
        align->outputAligned.link(inDepth);
    } else {
        colour.link(inColor);
        colour.link(stereo->inputAlignTo);
        stereo->depth.link(inDepth);
    }
    return build();
}

void RGBD::alignDepth(const DepthSource& depthSource, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps) {
    if(!camera) throw std::invalid_argument("RGBD: no camera given");
    // Picks the alignDepthImpl overload by the type held in the variant. The null tests for camera
    // and source happen here, because the overloads dereference both without looking.
    std::visit(
        [&](const auto& source) {
            if(!source) throw std::invalid_argument("RGBD: no depth source given");
            alignDepthImpl(source, camera, size, fps);
        },
        depthSource);
}

std::shared_ptr<Device> RGBD::pipelineDevice() const {
    return getParentPipeline().getDefaultDevice();
}

// Half a frame period keeps a depth frame from being paired with the neighbouring colour frame. At
// 30 fps, 500 / 30 = 16.67 becomes 16 ms, the same as the value used without a rate; at 60 fps it
// is 8 ms. buildInternal sets the run-on-host flag to false, so this has to come after it.
void RGBD::syncOnHostForRate(std::optional<float> fps) {
    // Half a frame, in whole milliseconds (truncated).
    const auto ms = fps ? static_cast<std::int64_t>(500.0f / *fps) : std::int64_t{16};
    sync->setSyncThreshold(std::chrono::milliseconds(ms));
    sync->setRunOnHost(true);
}

// Creates no ImageAlign of its own: the Depth group is given the colour output as its alignment
// target. Only when it settles on ToF does the sync move to the host.
void RGBD::alignDepthImpl(const std::shared_ptr<Depth>& depth, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps) {
    Output& colour = colourOutput(*camera, size, fps);
    colour.link(inColor);
    depth->setAlignTo(colour);
    depth->depth().link(inDepth);
    // The algorithm is known once the group has wired its depth output.
    if(depth->resolvedAlgorithm == Depth::Algorithm::TOF) syncOnHostForRate(fps);
}

void RGBD::alignDepthImpl(const std::shared_ptr<StereoDepth>& stereo, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps) {
    Output& colour = colourOutput(*camera, size, fps);
    const auto device = pipelineDevice();
    // Without a device there is no platform to choose a wiring by, so stereo is told the colour
    // camera's socket and its depth is linked directly.
    if(!device) {
        colour.link(inColor);
        stereo->depth.link(inDepth);
        stereo->setDepthAlign(camera->getBoardSocket());
        return;
    }
    switch(device->getPlatform()) {
        case Platform::QEL4: {
            auto align = getParentPipeline().create<ImageAlign>();
            colour.link(inColor);
            stereo->depth.link(align->input);
            colour.link(align->inputAlignTo);
            align->outputAligned.link(inDepth);
            return;
        }
        case Platform::QEL2:
            colour.link(inColor);
            colour.link(stereo->inputAlignTo);
            stereo->depth.link(inDepth);
            return;
        default:
            throw std::runtime_error("Unsupported platform for RGBD with StereoDepth");
    }
}

void RGBD::alignDepthImpl(const std::shared_ptr<NeuralDepth>& neural, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps) {
    const auto device = pipelineDevice();
    // Both tests come before any output is requested or node created, so a refused setup leaves
    // the pipeline as it was.
    if(!device) throw std::runtime_error("RGBD with NeuralDepth requires device to be set");
    if(device->getPlatform() != Platform::QEL4) throw std::runtime_error("NeuralDepth with RGBD currently only supported on QEL4 platform");
    Output& colour = colourOutput(*camera, size, fps);
    auto align = getParentPipeline().create<ImageAlign>();
    colour.link(inColor);
    neural->depth.link(align->input);
    colour.link(align->inputAlignTo);
    align->outputAligned.link(inDepth);
}

void RGBD::alignDepthImpl(const std::shared_ptr<ToF>& tof, const std::shared_ptr<Camera>& camera, std::pair<int, int> size, std::optional<float> fps) {
    if(!pipelineDevice()) throw std::runtime_error("RGBD with ToF requires device to be set");
    Output& colour = colourOutput(*camera, size, fps);
    auto align = getParentPipeline().create<ImageAlign>();
    colour.link(inColor);
    tof->depth.link(align->input);
    colour.link(align->inputAlignTo);
    align->outputAligned.link(inDepth);
    // For ToF both the alignment and the sync run on the host, as in the autocreated ToF wiring.
    align->setRunOnHost(true);
    syncOnHostForRate(fps);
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
    // Throws before touching computeMode, so the mode chosen earlier stays in force.
    throw std::runtime_error("Kompute not enabled in this build");
}

void RGBD::printDevices() {}

void RGBD::buildInternal() {
    sync->out.link(inSync);
    sync->setRunOnHost(false);
    // Queues are short and non-blocking, so that slow cloud computation does not hold up the nodes
    // that send to them.
    inColor.setBlocking(false);
    inColor.setMaxSize(4);
    inDepth.setBlocking(false);
    inDepth.setMaxSize(4);
    inSync.setBlocking(false);
    inSync.setMaxSize(4);
}

// Checks the first pair and stores its geometry. The flags are set last, so a pair that throws
// here leaves the node uninitialised.
void RGBD::initialize(const std::shared_ptr<MessageGroup>& group) {
    const auto colour = colourFrameOf(*group, colorInputName);
    const auto depth = depthFrameOf(*group, depthInputName);
    if(colour->getWidth() != depth->getWidth() || colour->getHeight() != depth->getHeight()) {
        throw std::runtime_error("Color and depth frame sizes do not match");
    }
    // Equal sizes do not prove alignment; the instance number does the telling, since depth
    // aligned to colour is expected to carry the colour camera's number.
    if(colour->getInstanceNum() != depth->getInstanceNum()) throw std::runtime_error("Depth is not aligned to color");
    engine::RgbdGeometry& g = impl_->geometry;
    g.width = colour->getWidth();
    g.height = colour->getHeight();
    // The colour intrinsics serve for depth too, because aligned depth shares the colour image's
    // pixel grid. Focal lengths lie on the matrix diagonal, the principal point in its third
    // column.
    const auto k = colour->transformation.getIntrinsicMatrix();
    g.fx = k[0][0];
    g.fy = k[1][1];
    g.cx = k[0][2];
    g.cy = k[1][2];
    impl_->intrinsicsSet = true;
    initialized_ = true;
}

// Returns false when the group is skipped for its payload and true once the outputs were served;
// mismatched first frames and wrong message types throw instead.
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
    // RAW16 takes two bytes a pixel: a 1280x720 geometry has 921600 pixels and needs 1843200 bytes
    // of depth. The product is formed in 64 bits so that it cannot wrap and let a short frame
    // pass.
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
    // Only the size is tested, as colourFrameOf has already made the format RGB888i. At three
    // bytes a pixel, 1280x720 needs 2764800 bytes.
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
    // Points with z from 500 to 2000 give minZ 0 and maxZ 2000, and an empty cloud gives an
    // all-zero box. The running bound must stay the first argument: std::min and std::max then
    // keep it when a coordinate is NaN.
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
    // The pair is built only when someone reads it. The cloud is computed either way, so a group
    // that fails a payload check reaches neither output.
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
        // Tested on every pass, so a consumer attached while the node runs is noticed within about
        // 10 ms.
        if(!hasConsumer(pcl) && !hasConsumer(rgbd)) {
            // Nothing consumes: take no message; yield so the loop does not spin a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto group = std::dynamic_pointer_cast<MessageGroup>(inSync.get<ADatatype>());
        if(!group) continue;
        // The result is not needed, since a skipped group has already been logged once; an
        // exception leaves run and ends the loop.
        processGroup(group);
    }
}

}  // namespace node
}  // namespace zel
