// The Rectification node: its settings and the host loop that rectifies frame pairs with the stereo
// rectification engine.
#include "zelvio/pipeline/node/Rectification.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <spdlog/async_logger.h>

#include "pipeline/node/host/rectify/StereoRectification.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace node {

// The loop's rectifier, kept beside the node so that re-sampling the loop's own maps can use the
// fixed-point form the rectifier converted once per geometry.
struct Rectification::Impl {
    // Shared by run(), which resets it and updates it for each pair, and by remapFrame(), which
    // reads its maps. The addresses of those maps also serve as their identity in remapFrame().
    rectify::StereoRectifier rectifier;
};

// Impl is created with the node in both constructors, since remapFrame() and run() dereference
// impl_ without a null check.
Rectification::Rectification() : impl_(std::make_unique<Impl>()) {}

Rectification::Rectification(std::unique_ptr<RectificationProperties> props) : DeviceNodeCRTP(std::move(props)), impl_(std::make_unique<Impl>()) {}

// Defaulted here and not where the class is declared, because destroying a unique_ptr<Impl> needs
// the complete Impl type.
Rectification::~Rectification() = default;

// run() copies the size into its settings once, before the loop, so a call made while the loop
// runs takes effect only with the next run.
Rectification& Rectification::setOutputSize(unsigned width, unsigned height) {
    properties.outputWidth = width;
    properties.outputHeight = height;
    return *this;
}

Rectification& Rectification::setBackend(RectificationProperties::Backend backend) {
    properties.backend = backend;
    return *this;
}

Rectification& Rectification::setAlphaScaling(float alpha) {
    // The test is written as a negated "<=" so that NaN fails too: every comparison with NaN is
    // false, and infinity is above the largest float. Zero and negative values pass.
    if(!(std::fabs(alpha) <= std::numeric_limits<float>::max())) throw std::invalid_argument("Rectification alphaScaling must be finite");
    properties.alphaScaling = alpha;
    return *this;
}

// The flag has no effect here, because each RemapFrame carries pointers to the maps to use for
// this very pair.
void Rectification::remapPair(const RemapFrame& first, const RemapFrame& second, bool /*mapsChanged*/) {
    remapFrame(first);
    remapFrame(second);
}

void Rectification::remapFrame(const RemapFrame& frame) {
    // The loop's own maps have a fixed-point twin built with them; any other maps are used as given.
    const auto& rectifier = impl_->rectifier;
    for(int camera = 0; camera < 2; ++camera) {
        // Compares addresses, not contents: both maps must be the rectifier's own for the same
        // camera. A copy with equal values, or mapX of camera 0 with mapY of camera 1, takes the
        // general path below.
        if(frame.mapX == &rectifier.mapX(camera) && frame.mapY == &rectifier.mapY(camera)) {
            rectifier.remap(camera, *frame.input, *frame.output);
            return;
        }
    }
    rectify::remapFrame(*frame.input, *frame.output, *frame.mapX, *frame.mapY);
}

namespace {

// The node's own device, else its pipeline's default one; none for a host-only pipeline.
std::shared_ptr<Device> deviceToCheck(const Rectification& node) {
    if(auto device = node.getDevice()) return device;
    try {
        return node.getParentPipeline().getDefaultDevice();
    } catch(const std::exception&) {
        // A failed lookup counts as "no device" and not as an error; run() then skips its platform
        // check.
        return nullptr;
    }
}

rectify::RectifySettings settingsOf(const RectificationProperties& properties) {
    // Positional initialisation: the order must follow the fields of RectifySettings, and two
    // neighbouring values of the same type would swap without a compile error.
    return {properties.outputWidth, properties.outputHeight, properties.enableRectification, properties.alphaScaling};
}

}  // namespace

void Rectification::run() {
    // Values stored directly in the properties go through the same check as the setter.
    if(properties.alphaScaling) setAlphaScaling(*properties.alphaScaling);
    // Refused before any frame is read, so a host run never falls back silently from a requested
    // HW or GPU backend.
    if(runOnHost_ && (properties.backend == RectificationProperties::Backend::HW || properties.backend == RectificationProperties::Backend::GPU)) {
        throw std::runtime_error("Rectification GPU/HW backends require device execution");
    }
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    if(runOnHost()) {
        const auto device = deviceToCheck(*this);
        if(device && device->getPlatform() != Platform::QEL4) throw std::runtime_error("Rectification node is only supported on QEL4 platform");
    }

    const auto settings = settingsOf(properties);
    // Each run starts from no geometry, so its first pair builds the maps.
    impl_->rectifier = rectify::StereoRectifier{};
    auto& rectifier = impl_->rectifier;
    while(mainLoop()) {
        const auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> frame1;
        std::shared_ptr<ImgFrame> frame2;
        {
            // The block event covers both reads and ends with this scope. What the two inputs
            // deliver is taken as a pair as it comes; sequence numbers and timestamps are not
            // compared here.
            auto blocked = inputBlockEvent(true);
            frame1 = input1.get<ImgFrame>();
            frame2 = input2.get<ImgFrame>();
        }
        const auto t1 = std::chrono::steady_clock::now();
        if(!frame1 || !frame2) {
            logger->error("Rectification: Input frame is nullptr");
            break;
        }
        const rectify::PairInput first{frame1->transformation, frame1->getWidth(), frame1->getHeight()};
        const rectify::PairInput second{frame2->transformation, frame2->getWidth(), frame2->getHeight()};
        // Has to come before identity(), the maps and rectifiedTransformation(), which are all
        // read for the geometry of this pair. The order of the arguments fixes the camera index:
        // first is 0, second is 1.
        const bool mapsChanged = rectifier.update(settings, first, second, logger.get());

        // Nothing to remap: the input frames themselves go out, so an output and its passthrough
        // carry the same frame object, with its transformation unchanged.
        if(rectifier.identity()) {
            auto blocked = outputBlockEvent(true);
            output1.send(frame1);
            output2.send(frame2);
            passthrough1.send(frame1);
            passthrough2.send(frame2);
            continue;
        }
        auto out1 = rectify::makeOutputFrame(frame1, rectify::StereoRectifier::outputSize(settings, first));
        auto out2 = rectify::makeOutputFrame(frame2, rectify::StereoRectifier::outputSize(settings, second));
        const auto t2 = std::chrono::steady_clock::now();
        // Passing the rectifier's own map addresses is what lets remapFrame() pick the fixed-point
        // form.
        remapPair(RemapFrame{frame1, out1, &rectifier.mapX(0), &rectifier.mapY(0)}, RemapFrame{frame2, out2, &rectifier.mapX(1), &rectifier.mapY(1)}, mapsChanged);
        logger->trace("Rectification pair remap took {}us sequence={}",
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t2).count() / 1000, frame1->getSequenceNum());
        // Set before the sends, since receivers get the same frame object and must not see it
        // without its rectified transformation.
        out1->setTransformation(rectifier.rectifiedTransformation(0));
        out2->setTransformation(rectifier.rectifiedTransformation(1));
        const auto t3 = std::chrono::steady_clock::now();
        {
            auto blocked = outputBlockEvent(true);
            output1.send(out1);
            output2.send(out2);
            passthrough1.send(frame1);
            passthrough2.send(frame2);
        }
        // The marks split the turn into waiting for input (t0 to t1), processing (t1 to t3) and
        // sending (t3 to now). Identity pairs leave the loop turn earlier and log no timing.
        logTiming(logger, t0, t1, t3, std::chrono::steady_clock::now());
    }
}

// This function and the next only forward to the engine's functions of the same names, so a change
// of their results belongs there.
ImgTransformation createRectifiedImgTransformation(const Extrinsics& extrinsics, const cv::Mat& cameraMatrix, unsigned width, unsigned height) {
    return rectify::createRectifiedImgTransformation(extrinsics, cameraMatrix, width, height);
}

std::vector<std::vector<float>> applyRectificationMatrix(const Extrinsics& extrinsics, const cv::Mat& rectification) {
    return rectify::applyRectificationMatrix(extrinsics, rectification);
}

}  // namespace node
}  // namespace zel
