// The time-of-flight nodes on the emulated device: the ToF block measuring the scene, and the fusion
// of its depth with a stereo pair's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/Scene.hpp"
#include "scene/ToFScene.hpp"
#include "zelvio/beta/properties/ToFStereoFusionProperties.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/properties/ToFProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// A RAW16 frame of `pixels` (CV_16UC1) with `reference`'s sequence number, timestamps, socket and
// transformation.
std::shared_ptr<ImgFrame> raw16Like(const ImgFrame& reference, const cv::Mat& pixels) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(pixels, ImgFrame::Type::RAW16);
    frame->setSequenceNum(reference.getSequenceNum());
    frame->setTimestamp(reference.getTimestamp());
    frame->setTimestampDevice(reference.getTimestampDevice());
    frame->setInstanceNum(reference.getInstanceNum());
    frame->cam = reference.cam;
    frame->sourceFb = reference.sourceFb;
    frame->transformation = reference.transformation;
    return frame;
}

// The time-of-flight block: each frame measures the scene at its capture time on the scene's clock
// (as the cameras do, so a ToF frame and a camera frame of one moment carry the same timestamp),
// with the camera faults of its socket (silent, empty). The configuration's median filter runs the
// library's depth filter; switching phase unwrapping off wraps distances to the first modulation
// frequency's range. Every picture carries its socket's geometry as a camera frame does.
class ToFRunner final : public ThreadedRunner {
   public:
    ToFRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        const auto properties = decodeProperties<ToFProperties>(spec);
        socket_ = timeOfFlightSocket(context, properties.boardSocket, spec);
        fps_ = properties.fps > 0.0f ? properties.fps : DefaultFps;
        silent_ = socketFault(context, "silentSockets", socket_);
        emptyFrames_ = socketFault(context, "emptyFrameSockets", socket_);
        CameraOutput output;
        output.socket = socket_;
        output.deviceId = context.deviceId;
        output.sensorWidth = output.width = Width;
        output.sensorHeight = output.height = Height;
        output.type = ImgFrame::Type::RAW16;
        transformation_ = outputTransformation(context.calibration, output);
        camera_ = outputCamera(context.calibration, output, transformation_);
        declareInput("", "rawInput", true, 8);
        config_ = declareInput("", "inputConfig", true, 3);
        for(const char* name : {"depth", "amplitude", "intensity", "confidence", "phase", "raw"}) declareOutput("", name);
        apply(properties.initialConfig);
    }

   private:
    using Clock = std::chrono::steady_clock;
    static constexpr float DefaultFps = 30.0f;
    static constexpr int Width = 640;
    static constexpr int Height = 480;

    static CameraBoardSocket timeOfFlightSocket(const RunnerContext& context, CameraBoardSocket asked, const NodeSpec& spec) {
        for(const auto& camera : context.cameras) {
            const auto& types = camera.supportedTypes;
            const bool tof = std::find(types.begin(), types.end(), CameraSensorType::TOF) != types.end();
            if(tof && (asked == CameraBoardSocket::AUTO || asked == camera.socket)) return camera.socket;
        }
        throw std::runtime_error("ToF (id " + std::to_string(spec.id) + "): the device has no time-of-flight sensor on socket " + toString(asked));
    }

    void apply(const ToFConfig& config) {
        settings_.phaseUnwrapping = config.enablePhaseUnwrapping.value_or(true);
        median_.reset();
        if(config.median != filters::params::MedianFilter::OFF) median_ = impl::makeDepthFilter(filters::FilterParams{config.median});
    }

    std::shared_ptr<ImgFrame> header(std::int64_t n, Clock::time_point due) const {
        auto frame = std::make_shared<ImgFrame>();
        frame->setType(ImgFrame::Type::RAW16);
        frame->setWidth(Width);
        frame->setHeight(Height);
        frame->setInstanceNum(static_cast<unsigned>(socket_));
        frame->setSequenceNum(n);
        const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(due);
        frame->setTimestamp(stamp);
        frame->setTimestampDevice(stamp);
        frame->transformation = transformation_;
        return frame;
    }

    std::shared_ptr<ImgFrame> picture(const ImgFrame& head, const cv::Mat& pixels) const {
        if(emptyFrames_) {
            auto empty = std::make_shared<ImgFrame>();
            empty->setMetadata(head);
            return empty;
        }
        return raw16Like(head, pixels);
    }

    void sendFrame(std::int64_t n, Clock::time_point due) {
        const auto head = header(n, due);
        const ToFPictures pictures = measureToF(camera_, Scene::frameTime(n, fps_), n, settings_);
        auto depth = picture(*head, pictures.depth);
        if(median_ && !emptyFrames_) {
            try {
                median_->process(depth);
            } catch(const std::exception& e) {
                spdlog::warn("ToF (id {}): the median filter skipped frame {}: {}", spec_.id, n, e.what());
            }
        }
        send({"", "depth"}, depth);
        const std::pair<const char*, const cv::Mat*> others[] = {
            {"amplitude", &pictures.amplitude}, {"intensity", &pictures.intensity}, {"confidence", &pictures.confidence}, {"phase", &pictures.phase}};
        for(const auto& [name, pixels] : others) {
            if(hasConsumers({"", name})) send({"", name}, picture(*head, *pixels));
        }
    }

    void loop() override {
        const double period = 1.0 / fps_;
        std::int64_t n = 0;
        while(running()) {
            // The next slot of the scene's clock; a block that fell behind drops frames.
            const double now = std::chrono::duration<double>(Clock::now() - context_.sceneStart).count();
            n = std::max(n, static_cast<std::int64_t>(std::ceil(now / period)));
            const auto due = context_.sceneStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * period));
            if(!sleepUntil(due)) return;
            while(const auto config = config_->tryGet<ToFConfig>()) apply(*config);
            if(!silent_) sendFrame(n, due);
            ++n;
        }
    }

    RunnerContext& context_;
    CameraBoardSocket socket_ = CameraBoardSocket::AUTO;
    float fps_ = DefaultFps;
    bool silent_ = false;
    bool emptyFrames_ = false;
    ImgTransformation transformation_;
    PinholeCamera camera_;
    ToFSettings settings_;
    std::unique_ptr<impl::DepthFilter> median_;
    std::shared_ptr<MessageQueue> config_;
};

// The ToF and stereo fusion network is the device firmware's and cannot run here: the runner checks
// the settings and its ports, takes the synchronised groups and sends placeholder frames, a depth of
// 0 and a confidence of 0 the size of the rectified left view, for every rectified pair.
class ToFStereoFusionRunner final : public ThreadedRunner {
   public:
    ToFStereoFusionRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<beta::ToFStereoFusionProperties>(spec);
        synced_ = declareInput("", "syncedInputs", false, 8);
        networkData_ = declareInput("", "nnDataInput", false, 2);
        for(const char* name : {"depth", "confidence", "nnInput"}) declareOutput("", name);
    }

    void prepare() override {
        const float threshold = properties_.initialConfig.confidenceThreshold;
        if(!std::isfinite(threshold)) throw std::runtime_error("ToFStereoFusion (id " + std::to_string(spec_.id) + "): the confidence threshold is not finite");
        for(const char* name : {"syncedInputs", "nnDataInput", "nnInput", "depth", "confidence"}) {
            const bool declared = std::any_of(spec_.ports.begin(), spec_.ports.end(), [&](const PortSpec& port) { return port.group.empty() && port.name == name; });
            if(!declared) throw std::runtime_error("ToFStereoFusion (id " + std::to_string(spec_.id) + "): the schema lacks the port " + name);
        }
    }

   private:
    void loop() override {
        while(running()) {
            const auto group = synced_->get<MessageGroup>();
            networkData_->tryGetAll<ADatatype>();
            if(!group) continue;
            const auto names = group->getMessageNames();
            if(std::find(names.begin(), names.end(), "left") == names.end()) continue;  // a group of the ToF frames
            const auto left = groupMember<ImgFrame>(*group, "left");
            if(!left) continue;
            cv::Mat zeros(static_cast<int>(left->getHeight()), static_cast<int>(left->getWidth()), CV_16UC1, cv::Scalar(0));
            send({"", "depth"}, raw16Like(*left, zeros));
            send({"", "confidence"}, raw16Like(*left, zeros));
        }
    }

    beta::ToFStereoFusionProperties properties_;
    std::shared_ptr<MessageQueue> synced_;
    std::shared_ptr<MessageQueue> networkData_;
};

}  // namespace

void addToFRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["ToF"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFRunner>(spec, context); };
    factories["ToFStereoFusion"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFStereoFusionRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
