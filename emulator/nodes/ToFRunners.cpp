// The time-of-flight nodes on the emulated device: the ToF block measuring the scene, and the fusion
// of its depth with a stereo pair's on the library's block matcher and ImageAlign engines.
#include <algorithm>
#include <chrono>
#include <deque>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/align/AlignSessions.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "pipeline/node/host/stereo/BlockMatcher.hpp"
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
        const ToFPictures pictures = measureToF(camera_, Scene::frameTime(n, fps_), n, settings_, context_.sceneLayout);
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

// The fusion of the ToF depth with the stereo pair's, in the rectified left view. The device's
// fusion network is the firmware's; in its place the emulated device runs the library's engines on
// the two sources of one capture: the block matcher on the rectified pair, and ImageAlign's
// re-projection of the ToF depth into the rectified left camera. Where both measured, the two
// depths are averaged by the inverse of their variances (stereo: one quarter of a pixel of
// disparity, z^2 / (f B) per pixel; ToF: its phase noise, growing with the distance); where they
// disagree by more than three standard deviations of the difference, or only one measured, the more
// precise of those that did is kept. Confidence is 1 / (1 + sigma / (1% of the depth)), 0.5 when the
// fused depth's standard deviation is 1% of it, sent as 0 to 65535; depth whose confidence is below
// the threshold is sent as 0.
class ToFStereoFusionRunner final : public ThreadedRunner {
   public:
    ToFStereoFusionRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<beta::ToFStereoFusionProperties>(spec);
        synced_ = declareInput("", "syncedInputs", false, 8);
        networkData_ = declareInput("", "nnDataInput", false, 2);
        for(const char* name : {"depth", "confidence", "nnInput"}) declareOutput("", name);
        engine::StereoSettings settings;
        settings.maxDisparity = 96;
        settings.subpixelBits = SubpixelBits;
        settings.leftRightCheck = true;
        matcher_ = std::make_unique<engine::BlockMatcher>(settings);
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
    using Moment = std::chrono::steady_clock::time_point;
    static constexpr int SubpixelBits = 3;
    static constexpr double StereoDisparitySigma = 0.15;  // pixels, of the sub-pixel matcher on area-sampled pictures
    static constexpr std::size_t Held = 8;

    struct StereoPair {
        std::shared_ptr<ImgFrame> left;
        std::shared_ptr<ImgFrame> right;
    };

    // The ToF sensor's standard deviation at `millimetres`, for a surface as dark as the scene's wall.
    static double tofSigma(double millimetres) {
        const double metres = millimetres / 1000.0;
        const double signal = ToFSensor::AmplitudeAtOneMetre * ToFSensor::WallReflectivity / (metres * metres);
        const double snr = signal / std::sqrt(signal + ToFSensor::Ambient * ToFSensor::WallReflectivity);
        return ToFSensor::unambiguousRange() / (2.0 * 3.14159265358979323846) / (snr * std::sqrt(ToFSensor::Samples)) * 1000.0;
    }

    // The rectified pair's depth in millimetres along the left camera's axis (0: none).
    cv::Mat stereoDepth(const StereoPair& pair) {
        cv::Mat left = pair.left->getCvFrame(), right = pair.right->getCvFrame();
        matcher_->compute(left, right, stereo_);
        const auto between = pair.left->transformation.getExtrinsicsTransformationMatrixTo(pair.right->transformation, false, LengthUnit::MILLIMETER);
        const double baseline = std::hypot(between[0][3], between[1][3], between[2][3]);
        cv::Mat depth;
        engine::disparityToDepth(stereo_.disparity, SubpixelBits, pair.left->transformation.getIntrinsicMatrix()[0][0], baseline, depth);
        focalBaseline_ = pair.left->transformation.getIntrinsicMatrix()[0][0] * baseline;
        return depth;
    }

    void fuse(const StereoPair& pair, const std::shared_ptr<ImgFrame>& tofDepth) {
        const cv::Mat stereo = stereoDepth(pair);
        const auto aligned = alignment_.process(*tofDepth, *pair.left, 0, static_cast<int>(pair.left->getWidth()), static_cast<int>(pair.left->getHeight()),
                                                *spdlog::default_logger());
        if(!aligned) return;
        const cv::Mat tof = aligned->getCvFrame();
        if(tof.size() != stereo.size() || tof.type() != CV_16UC1) throw std::runtime_error("the aligned ToF depth is not of the rectified view's size");
        cv::Mat depth(stereo.size(), CV_16UC1, cv::Scalar(0)), confidence(stereo.size(), CV_16UC1, cv::Scalar(0));
        const double threshold = properties_.initialConfig.confidenceThreshold;
        for(int v = 0; v < stereo.rows; ++v) {
            const auto* s = stereo.ptr<std::uint16_t>(v);
            const auto* t = tof.ptr<std::uint16_t>(v);
            auto* out = depth.ptr<std::uint16_t>(v);
            auto* level = confidence.ptr<std::uint16_t>(v);
            for(int u = 0; u < stereo.cols; ++u) {
                const double zs = s[u], zt = t[u];
                const double ss = zs > 0 ? zs * zs * StereoDisparitySigma / focalBaseline_ : 0.0;
                const double st = zt > 0 ? tofSigma(zt) : 0.0;
                double z = 0.0, sigma = 0.0;
                if(zs > 0 && zt > 0 && std::abs(zs - zt) <= 3.0 * std::hypot(ss, st)) {
                    const double ws = 1.0 / (ss * ss), wt = 1.0 / (st * st);
                    z = (ws * zs + wt * zt) / (ws + wt);
                    sigma = 1.0 / std::sqrt(ws + wt);
                } else if(zt > 0 && (zs <= 0 || st <= ss)) {
                    z = zt;
                    sigma = st;
                } else if(zs > 0) {
                    z = zs;
                    sigma = ss;
                }
                if(z <= 0) continue;
                const double c = 1.0 / (1.0 + sigma / (0.01 * z));
                level[u] = static_cast<std::uint16_t>(std::lround(c * 65535.0));
                if(c >= threshold) out[u] = static_cast<std::uint16_t>(std::min(65535.0, std::round(z)));
            }
        }
        send({"", "depth"}, raw16Like(*pair.left, depth));
        send({"", "confidence"}, raw16Like(*pair.left, confidence));
    }

    static bool sameMoment(const ImgFrame& one, const ImgFrame& two) {
        const auto apart = one.getTimestampDevice() - two.getTimestampDevice();
        return apart < std::chrono::milliseconds(1) && apart > -std::chrono::milliseconds(1);
    }

    // Fuses every held pair whose ToF frame of the same capture came; a pair older than a ToF
    // frame that came later will find none and is let go.
    void matchHeld() {
        while(!pairs_.empty()) {
            const auto& pair = pairs_.front();
            const auto found = std::find_if(tofs_.begin(), tofs_.end(), [&](const auto& tof) { return sameMoment(*tof, *pair.left); });
            if(found != tofs_.end()) {
                try {
                    fuse(pair, *found);
                } catch(const std::exception& e) {
                    spdlog::warn("ToFStereoFusion (id {}): pair {} skipped: {}", spec_.id, pair.left->getSequenceNum(), e.what());
                }
                tofs_.erase(tofs_.begin(), found + 1);
                pairs_.pop_front();
                continue;
            }
            const bool passed = !tofs_.empty() && tofs_.back()->getTimestampDevice() > pair.left->getTimestampDevice();
            if(!passed) break;
            pairs_.pop_front();
        }
        while(tofs_.size() > Held) tofs_.pop_front();
        while(pairs_.size() > Held) pairs_.pop_front();
    }

    void loop() override {
        while(running()) {
            const auto group = synced_->get<MessageGroup>();
            networkData_->tryGetAll<ADatatype>();
            if(!group) continue;
            if(auto left = groupMember<ImgFrame>(*group, "left")) {
                auto right = groupMember<ImgFrame>(*group, "right");
                if(!right) continue;
                pairs_.push_back({left, right});
            } else if(auto tof = groupMember<ImgFrame>(*group, "tofDepth")) {
                tofs_.push_back(tof);
            } else {
                continue;
            }
            matchHeld();
        }
    }

    beta::ToFStereoFusionProperties properties_;
    std::shared_ptr<MessageQueue> synced_;
    std::shared_ptr<MessageQueue> networkData_;
    std::unique_ptr<engine::BlockMatcher> matcher_;
    engine::StereoResult stereo_;
    double focalBaseline_ = 1.0;
    align::ImageAlignSession alignment_;
    std::deque<StereoPair> pairs_;
    std::deque<std::shared_ptr<ImgFrame>> tofs_;
};

}  // namespace

void addToFRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["ToF"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFRunner>(spec, context); };
    factories["ToFStereoFusion"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFStereoFusionRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
