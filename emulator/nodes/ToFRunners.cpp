// The time-of-flight nodes on the emulated device: the ToF block measuring the scene, and the fusion
// of its depth with a stereo pair's on the library's block matcher and ImageAlign engines.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "nodes/BehindStride.hpp"
#include "nodes/ImageLike.hpp"
#include "nodes/Runners.hpp"
#include "nodes/SkipWarning.hpp"
#include "pipeline/node/host/align/AlignSessions.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "pipeline/node/host/pairing/PairingByCapture.hpp"
#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/Scene.hpp"
#include "scene/ToFScene.hpp"
#include "utility/ParallelFor.hpp"
#include "zelvio/beta/properties/ToFStereoFusionProperties.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/properties/ToFProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// The time-of-flight block: each frame measures the scene at its capture time on the scene's clock
// (as the cameras do, so a ToF frame and a camera frame of one moment carry the same timestamp),
// with the camera faults of its socket (silent, empty, slow). A block that falls behind its rate goes
// on from the slots a camera as far behind takes, so a stereo pair and the ToF frame of its capture
// still meet. The configuration's median filter runs the library's depth filter (up to 7 x 7);
// switching phase unwrapping off wraps distances to the first modulation frequency's range, and with
// it on the phase-unwrap error threshold (millimetres) removes the depth of every pixel whose two
// frequencies' distances disagree by more (the profile's preset sets that threshold). A
// configuration the filter refuses is refused: at start in the start's error, at run time in a log
// record, the configuration in use kept. Every picture carries its socket's geometry as a camera
// frame does.
class ToFRunner final : public ThreadedRunner {
   public:
    ToFRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        const auto properties = decodeProperties<ToFProperties>(spec);
        socket_ = timeOfFlightSocket(context, properties.boardSocket, spec);
        // 0 is the build's "no rate given"; a rate below it, or no number, no sensor runs at.
        if(properties.fps < 0.0f || std::isnan(properties.fps)) {
            std::ostringstream text;
            text << "ToF (id " << spec.id << "): sensor asks for " << properties.fps << " fps; a frame rate must be above 0";
            throw std::runtime_error(text.str());
        }
        fps_ = properties.fps > 0.0f ? properties.fps : DefaultFps;
        confidenceIsAmplitude_ = context.platform == X_LINK_MYRIAD_X;
        silent_ = socketFault(context, "silentSockets", socket_);
        emptyFrames_ = socketFault(context, "emptyFrameSockets", socket_);
        measureDelay_ = scriptedRenderDelay(context, socket_);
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
        try {
            apply(properties.initialConfig);
        } catch(const std::exception& e) {
            throw std::runtime_error("ToF (id " + std::to_string(spec.id) + "): initial configuration refused: " + e.what());
        }
    }

   private:
    using Clock = std::chrono::steady_clock;
    static constexpr float DefaultFps = 30.0f;
    static constexpr int Width = 640;
    static constexpr int Height = 480;
    // The block's median kernels are those of the depth engine's post-processing, up to 7 x 7.
    static constexpr int LargestMedian = 7;

    static CameraBoardSocket timeOfFlightSocket(const RunnerContext& context, CameraBoardSocket asked, const NodeSpec& spec) {
        for(const auto& camera : context.cameras) {
            const auto& types = camera.supportedTypes;
            const bool tof = std::find(types.begin(), types.end(), CameraSensorType::TOF) != types.end();
            if(tof && (asked == CameraBoardSocket::AUTO || asked == camera.socket)) return camera.socket;
        }
        throw std::runtime_error("ToF (id " + std::to_string(spec.id) + "): the device has no time-of-flight sensor on socket " + toString(asked));
    }

    // Takes a configuration whole or not at all: a median kernel the filter refuses throws and
    // leaves the configuration in use.
    void apply(const ToFConfig& config) {
        if(const auto why = impl::medianRefusalOf(static_cast<std::int32_t>(config.median), LargestMedian)) throw std::runtime_error(*why);
        median_.reset();
        if(config.median != filters::params::MedianFilter::OFF) median_ = impl::makeDepthFilter(filters::FilterParams{config.median}, LargestMedian);
        settings_.phaseUnwrapping = config.enablePhaseUnwrapping.value_or(true);
        settings_.unwrapErrorThreshold = config.phaseUnwrapErrorThreshold;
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
        return imageLike(head, pixels, ImgFrame::Type::RAW16);
    }

    void sendFrame(std::int64_t n, Clock::time_point due) {
        const auto started = Clock::now();
        const auto head = header(n, due);
        const ToFPictures pictures = measureToF(camera_, Scene::frameTime(n, fps_), n, settings_, context_.sceneLayout);
        if(measureDelay_.count() > 0) sleepUntil(started + measureDelay_);
        auto depth = picture(*head, pictures.depth);
        if(median_ && !emptyFrames_) {
            try {
                median_->process(depth);
            } catch(const std::exception& e) {
                spdlog::warn("ToF (id {}): the median filter skipped frame {}: {}", spec_.id, n, e.what());
            }
        }
        send({"", "depth"}, depth);
        // A QEL2 block has no confidence: it streams the amplitude there, as the host warns.
        const cv::Mat* confidence = confidenceIsAmplitude_ ? &pictures.amplitude : &pictures.confidence;
        const std::pair<const char*, const cv::Mat*> others[] = {
            {"amplitude", &pictures.amplitude}, {"intensity", &pictures.intensity}, {"confidence", confidence}, {"phase", &pictures.phase}};
        for(const auto& [name, pixels] : others) {
            if(hasConsumers({"", name})) send({"", name}, picture(*head, *pixels));
        }
    }

    void loop() override {
        SensorSlots slots(context_.sceneStart, 1.0 / fps_);
        while(running()) {
            // The slot of the scene's clock that is due; a block that fell behind drops frames, as
            // a camera does, on the slots a camera as far behind takes.
            const auto [n, due] = slots.next();
            if(!sleepUntil(due)) return;
            const auto started = Clock::now();
            while(const auto config = config_->tryGet<ToFConfig>()) {
                try {
                    apply(*config);
                } catch(const std::exception& e) {
                    spdlog::error("ToF (id {}): configuration refused, the previous one stays: {}", spec_.id, e.what());
                }
            }
            if(!silent_) {
                sendFrame(n, due);
                slots.measured(started);
            }
        }
    }

    RunnerContext& context_;
    CameraBoardSocket socket_ = CameraBoardSocket::AUTO;
    float fps_ = DefaultFps;
    bool confidenceIsAmplitude_ = false;
    bool silent_ = false;
    bool emptyFrames_ = false;
    std::chrono::milliseconds measureDelay_{0};
    ImgTransformation transformation_;
    PinholeCamera camera_;
    ToFSettings settings_;
    std::unique_ptr<impl::DepthFilter> median_;
    std::shared_ptr<MessageQueue> config_;
};

// The fusion of the ToF depth with the stereo pair's, in the rectified left view. The device's
// fusion network is the firmware's; in its place the emulated device runs the library's engines on
// the two sources of one capture: the block matcher on the rectified pair, and ImageAlign's
// re-projection of the ToF depth into the rectified left camera. Each source's depth comes with a
// standard deviation per pixel: the ToF's from the signal-to-noise ratio its confidence picture
// states at the pixel it was measured from (the phase noise of the averaged samples), the stereo's
// from its disparity step, the matcher's confidence in the match and the slant of the surface
// across the matching window (beside an edge, the jump of the disparity). Where both measured and agree
// within three standard deviations of their difference, the depths are averaged by the inverse of
// their variances; where they disagree, or only one measured, the more precise of those that did is
// kept. Confidence is 1 / (1 + sigma / (1% of the depth)), 0.5 when the fused depth's standard
// deviation is 1% of it, sent as 0 to 65535; depth whose confidence is below the threshold is sent
// as 0, so a stereo guess in a hole of the re-projected ToF depth goes only where it is precise.
class ToFStereoFusionRunner final : public ThreadedRunner {
   public:
    ToFStereoFusionRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec), skips_("ToFStereoFusion", spec.id) {
        properties_ = decodeProperties<beta::ToFStereoFusionProperties>(spec);
        synced_ = declareInput("", "syncedInputs", false, 8);
        arrivals_ = synced_->addCallback([this](std::shared_ptr<ADatatype> message) { arrived(message); });
        networkData_ = declareInput("", "nnDataInput", false, 2);
        for(const char* name : {"depth", "confidence", "nnInput"}) declareOutput("", name);
        engine::StereoSettings settings;
        settings.maxDisparity = 96;
        settings.subpixelBits = SubpixelBits;
        settings.leftRightCheck = true;
        matcher_ = std::make_unique<engine::BlockMatcher>(settings);
    }

    ~ToFStereoFusionRunner() override {
        synced_->removeCallback(arrivals_);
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
    static constexpr std::size_t Held = 8;
    static constexpr std::size_t HeldToF = 32;

    struct StereoPair {
        std::shared_ptr<ImgFrame> left;
        std::shared_ptr<ImgFrame> right;
    };

    // What the ToF block measured at one moment: its depth and the confidence picture of the same
    // frame (null when the group carried none).
    struct ToFCapture {
        std::shared_ptr<ImgFrame> depth;
        std::shared_ptr<ImgFrame> confidence;
    };

    // The fusion works with variances (squared standard deviations), which add, so that a pixel
    // costs one square root.

    // The ToF sensor's depth variance in square millimetres at `millimetres` for a pixel whose
    // confidence is not known: a surface as dark as the scene's wall, seen head-on.
    static double tofVarianceByDistance(double millimetres) {
        const double metres = millimetres / 1000.0;
        const double signal = ToFSensor::AmplitudeAtOneMetre * ToFSensor::WallReflectivity / (metres * metres);
        const double snr = signal / std::sqrt(signal + ToFSensor::Ambient * ToFSensor::WallReflectivity);
        return tofVarianceBySignalToNoise(snr * snr, 1.0);
    }

    // The depth variance in square millimetres of a ToF pixel whose returned light has the squared
    // signal-to-noise ratio `snrSquared` and whose ray is sqrt(`rayLengthSquared`) long per unit of
    // depth: the sensor's noise along the ray (the group's block unwraps; its deviation is inversely
    // proportional to the ratio), and the millimetre the depth is rounded to.
    static double tofVarianceBySignalToNoise(double snrSquared, double rayLengthSquared) {
        static const double radialAtUnitRatio = ToFSensor::distanceSigma(1.0) * 1000.0;
        return radialAtUnitRatio * radialAtUnitRatio / (snrSquared * rayLengthSquared) + 1.0 / 12.0;
    }

    // The matcher's disparity variance in square pixels: the rounding to its step; the matching
    // error of a unique match on a surface facing the cameras, growing as the best match gets less
    // unique (confidence 0 is the most unique, 255 the least); and the spread of the disparities
    // one matching window covers on a slanted surface (`slope` pixels of disparity per pixel).
    static double disparityVariance(std::uint8_t matchConfidence, double slope, int blockSize) {
        constexpr double Step = 1.0 / (1 << SubpixelBits);
        const double matching = MatchSigmaUnique * (1.0 + matchConfidence / MatchLevelsPerSigma);
        const double spread = slope * blockSize;
        return Step * Step / 12.0 + matching * matching + spread * spread / 12.0;
    }
    // Measured on the emulated scenes: unique matches on the planes facing the cameras err by 0.12
    // to 0.18 pixels (root mean square), and the share of gross errors grows with the level (5 to
    // 12 % at 16 to 31, above half from 64 on).
    static constexpr double MatchSigmaUnique = 0.12;
    static constexpr double MatchLevelsPerSigma = 8.0;

    // How steeply the disparity changes around (u, v), in pixels per pixel: the larger of the
    // differences across the matching window along the row and along the column, where both ends
    // measured.
    static double disparitySlope(const cv::Mat& disparity, int u, int v, int reach) {
        const auto at = [&](int x, int y) -> double {
            if(x < 0 || y < 0 || x >= disparity.cols || y >= disparity.rows) return 0.0;
            return disparity.at<std::uint16_t>(y, x);
        };
        double slope = 0.0;
        const double across[2][2] = {{at(u - reach, v), at(u + reach, v)}, {at(u, v - reach), at(u, v + reach)}};
        for(const auto& ends : across) {
            if(ends[0] > 0 && ends[1] > 0) slope = std::max(slope, std::abs(ends[1] - ends[0]));
        }
        return slope / (1 << SubpixelBits) / (2.0 * reach);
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

    // Per pixel of the rectified left view, the variance of the re-projected ToF depth `aligned`
    // (0 where it has none). Each pixel is taken back to the ToF sensor's view along its depth,
    // where the confidence picture states the signal-to-noise ratio it was measured with; both
    // views are ideal pinholes (the ToF depth comes undistorted). A pixel's ray in the view, and so
    // its direction in the ToF sensor's frame, is affine along a row: a row starts from its first
    // pixel's and steps by one column's.
    cv::Mat tofVariances(const cv::Mat& aligned, const ImgFrame& view, const ToFCapture& tof) const {
        cv::Mat variances(aligned.size(), CV_64FC1, cv::Scalar(0.0));
        cv::Mat levels;
        if(tof.confidence) levels = tof.confidence->getCvFrame();
        const bool known = !levels.empty() && levels.type() == CV_16UC1 && levels.cols == static_cast<int>(tof.depth->getWidth())
                           && levels.rows == static_cast<int>(tof.depth->getHeight());
        const auto toToF = view.transformation.getExtrinsicsTransformationMatrixTo(tof.depth->transformation, false, LengthUnit::MILLIMETER);
        const auto inverse = view.transformation.getIntrinsicMatrixInv();
        const auto k = tof.depth->transformation.getIntrinsicMatrix();
        // The ray of (u, v) turned into the ToF sensor's frame, and the ray's own z.
        const auto turned = [&](double u, double v, double q[3], double& rz) {
            const double r[3] = {inverse[0][0] * u + inverse[0][1] * v + inverse[0][2], inverse[1][0] * u + inverse[1][1] * v + inverse[1][2],
                                 inverse[2][0] * u + inverse[2][1] * v + inverse[2][2]};
            for(int i = 0; i < 3; ++i) q[i] = toToF[i][0] * r[0] + toToF[i][1] * r[1] + toToF[i][2] * r[2];
            rz = r[2];
        };
        const double scale2 = ToFSensor::ConfidenceScale * ToFSensor::ConfidenceScale;
        zel::utility::parallelFor(cv::Range(0, aligned.rows), [&](const cv::Range& rows) {
            for(int v = rows.start; v < rows.end; ++v) {
                const auto* z = aligned.ptr<std::uint16_t>(v);
                auto* variance = variances.ptr<double>(v);
                double q0[3], q1[3], rz0 = 0.0, rz1 = 0.0;
                turned(0.0, v, q0, rz0);
                turned(1.0, v, q1, rz1);
                const double dq[3] = {q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]}, drz = rz1 - rz0;
                for(int u = 0; u < aligned.cols; ++u) {
                    if(z[u] == 0) continue;
                    if(known) {
                        // The point at the pixel's depth, in the ToF sensor's frame.
                        const double along = z[u] / (rz0 + u * drz);
                        const double p[3] = {along * (q0[0] + u * dq[0]) + toToF[0][3], along * (q0[1] + u * dq[1]) + toToF[1][3], along * (q0[2] + u * dq[2]) + toToF[2][3]};
                        if(p[2] > 0.0) {
                            const double x = p[0] / p[2], y = p[1] / p[2];
                            // The nearest pixel of the ToF picture (rounding half up), if inside it.
                            const double pu = std::floor(k[0][0] * x + k[0][1] * y + k[0][2] + 0.5), pv = std::floor(k[1][1] * y + k[1][2] + 0.5);
                            if(pu >= 0.0 && pv >= 0.0 && pu < levels.cols && pv < levels.rows) {
                                const double level = levels.at<std::uint16_t>(static_cast<int>(pv), static_cast<int>(pu));
                                if(level > 0.0) {
                                    variance[u] = tofVarianceBySignalToNoise(level * level / scale2, x * x + y * y + 1.0);
                                    continue;
                                }
                            }
                        }
                    }
                    variance[u] = tofVarianceByDistance(z[u]);
                }
            }
        });
        return variances;
    }

    void fuse(const StereoPair& pair, const ToFCapture& capture) {
        const cv::Mat stereo = stereoDepth(pair);
        const auto aligned = alignment_.process(*capture.depth, *pair.left, 0, static_cast<int>(pair.left->getWidth()), static_cast<int>(pair.left->getHeight()),
                                                *spdlog::default_logger());
        if(!aligned) return;
        const cv::Mat tof = aligned->getCvFrame();
        if(tof.size() != stereo.size() || tof.type() != CV_16UC1) throw std::runtime_error("the aligned ToF depth is not of the rectified view's size");
        const cv::Mat tofVariance = tofVariances(tof, *pair.left, capture);
        cv::Mat depth(stereo.size(), CV_16UC1, cv::Scalar(0)), confidence(stereo.size(), CV_16UC1, cv::Scalar(0));
        const double threshold = properties_.initialConfig.confidenceThreshold;
        const int block = matcher_->settings().blockSize;
        // Rows are independent; the loop runs once per pixel of the rectified view, as often as
        // the matcher, so it keeps to plain arithmetic (no hypot, no library rounding).
        zel::utility::parallelFor(cv::Range(0, stereo.rows), [&](const cv::Range& rows) {
            for(int v = rows.start; v < rows.end; ++v) {
                const auto* s = stereo.ptr<std::uint16_t>(v);
                const auto* match = stereo_.confidence.ptr<std::uint8_t>(v);
                const auto* t = tof.ptr<std::uint16_t>(v);
                const auto* tVariance = tofVariance.ptr<double>(v);
                auto* out = depth.ptr<std::uint16_t>(v);
                auto* level = confidence.ptr<std::uint16_t>(v);
                for(int u = 0; u < stereo.cols; ++u) {
                    const double zs = s[u], zt = t[u];
                    if(zs <= 0 && zt <= 0) continue;
                    // A disparity deviation of d pixels is one of z^2 d / (f b) in depth.
                    const double depthPerDisparity = zs * zs / focalBaseline_;
                    const double vs = zs > 0 ? depthPerDisparity * depthPerDisparity * disparityVariance(match[u], disparitySlope(stereo_.disparity, u, v, block / 2), block) : 0.0;
                    const double vt = zt > 0 ? tVariance[u] : 0.0;
                    double z = 0.0, variance = 0.0;
                    const double apart = zs - zt;
                    if(zs > 0 && zt > 0 && apart * apart <= 9.0 * (vs + vt)) {
                        const double ws = 1.0 / vs, wt = 1.0 / vt;
                        z = (ws * zs + wt * zt) / (ws + wt);
                        variance = 1.0 / (ws + wt);
                    } else if(zt > 0 && (zs <= 0 || vt <= vs)) {
                        z = zt;
                        variance = vt;
                    } else {
                        z = zs;
                        variance = vs;
                    }
                    // Confidence in (0, 1], so the level is within the 16 bits; z is at most 65535.
                    const double c = 1.0 / (1.0 + std::sqrt(variance) / (0.01 * z));
                    level[u] = static_cast<std::uint16_t>(c * 65535.0 + 0.5);
                    if(c >= threshold) out[u] = static_cast<std::uint16_t>(z + 0.5);
                }
            }
        });
        send({"", "depth"}, imageLike(*pair.left, depth, ImgFrame::Type::RAW16));
        send({"", "confidence"}, imageLike(*pair.left, confidence, ImgFrame::Type::RAW16));
    }

    static bool sameMoment(const ImgFrame& one, const ImgFrame& two) {
        return impl::sameMoment(one.getTimestampDevice().time_since_epoch(), two.getTimestampDevice().time_since_epoch());
    }

    // Files one synchronised group as it arrives, on the sender's thread: a busy device fuses more
    // slowly than the ToF block and the cameras capture, and their groups share one small queue,
    // so a group left in it while a pair is fused would be pushed out by the next ones (the pair's
    // path is the longer, so a pair would find the ToF frames of its moment gone, time after time).
    void arrived(const std::shared_ptr<ADatatype>& message) {
        const auto group = std::dynamic_pointer_cast<MessageGroup>(message);
        if(!group) return;
        std::lock_guard<std::mutex> lock(heldMutex_);
        if(auto left = groupMember<ImgFrame>(*group, "left")) {
            auto right = groupMember<ImgFrame>(*group, "right");
            if(!right) return;
            pairs_.push_back({left, right});
            newestPair_ = std::max(newestPair_, left->getTimestampDevice());
        } else if(auto tof = groupMember<ImgFrame>(*group, "tofDepth")) {
            tofs_.push_back({tof, groupMember<ImgFrame>(*group, "tofConfidence")});
            newestToF_ = std::max(newestToF_, tof->getTimestampDevice());
        } else {
            return;
        }
        while(tofs_.size() > HeldToF) tofs_.pop_front();
        while(pairs_.size() > Held) pairs_.pop_front();
    }

    // The newest held pair whose ToF frame of the same capture came, with that frame; older pairs
    // are let go (the fused depth should be of the latest moment it can be), and so are the ToF
    // frames older than the newest pair, which no pair still to come can match (pairs come in
    // capture order). Empty when no pair has its ToF frame yet.
    std::optional<std::pair<StereoPair, ToFCapture>> takeMatch() {
        std::lock_guard<std::mutex> lock(heldMutex_);
        std::optional<std::pair<StereoPair, ToFCapture>> match;
        for(std::size_t i = pairs_.size(); i-- > 0;) {
            const StereoPair& pair = pairs_[i];
            const auto found = std::find_if(tofs_.begin(), tofs_.end(), [&](const ToFCapture& tof) { return sameMoment(*tof.depth, *pair.left); });
            if(found == tofs_.end()) continue;
            match.emplace(pair, *found);
            pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
        while(!tofs_.empty() && tofs_.front().depth->getTimestampDevice() < newestPair_ - impl::SameMoment) tofs_.pop_front();
        // Likewise a pair older than the newest ToF frame will find none (the block skipped its
        // moment); it is let go at once, so that it holds no camera frame the camera could reuse.
        while(!pairs_.empty() && pairs_.front().left->getTimestampDevice() < newestToF_ - impl::SameMoment) pairs_.pop_front();
        return match;
    }

    void loop() override {
        while(running()) {
            // The queue only wakes the loop: its groups were filed as they came.
            if(!synced_->get<ADatatype>()) continue;
            synced_->tryGetAll<ADatatype>();
            networkData_->tryGetAll<ADatatype>();
            while(const auto match = takeMatch()) {
                try {
                    fuse(match->first, match->second);
                    skips_.clear();
                } catch(const std::exception& e) {
                    skips_.skipped("pair", match->first.left->getSequenceNum(), e.what());
                }
            }
        }
    }

    beta::ToFStereoFusionProperties properties_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> synced_;
    std::shared_ptr<MessageQueue> networkData_;
    std::unique_ptr<engine::BlockMatcher> matcher_;
    engine::StereoResult stereo_;
    double focalBaseline_ = 1.0;
    align::ImageAlignSession alignment_;
    // Filed by `arrived` on the senders' threads, taken by the loop.
    std::mutex heldMutex_;
    std::deque<StereoPair> pairs_;
    std::deque<ToFCapture> tofs_;
    Buffer::SteadyTimePoint newestPair_{};
    Buffer::SteadyTimePoint newestToF_{};
    MessageQueue::CallbackId arrivals_ = -1;
};

}  // namespace

void addToFRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["ToF"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFRunner>(spec, context); };
    factories["ToFStereoFusion"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ToFStereoFusionRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
