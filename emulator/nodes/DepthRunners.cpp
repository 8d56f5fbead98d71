// The depth nodes on the emulated device: rectification, stereo depth, neural depth, GPU stereo and
// the virtual pattern projector. The emulated cameras are ideal pinholes turned by the small tilts
// their calibration states; rectification undoes them with the library's own stereo rectification
// (src/pipeline/node/host/rectify/), every depth node matches the rectified pair with the library's
// own block matcher (src/pipeline/node/host/stereo/), and stereo depth post-processes its disparity
// with the library's depth filters (src/pipeline/node/host/filters/).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "nodes/ImageLike.hpp"
#include "nodes/Runners.hpp"
#include "nodes/SkipWarning.hpp"
#include "pipeline/node/host/align/AlignSessions.hpp"
#include "pipeline/node/host/pairing/PairingByCapture.hpp"
#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "pipeline/node/host/filters/StereoPostProcessing.hpp"
#include "pipeline/node/host/rectify/StereoRectification.hpp"
#include "pipeline/node/host/stereo/BlockMatcher.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/Scene.hpp"
#include "utility/WorkerPool.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/properties/GPUStereoProperties.hpp"
#include "zelvio/properties/ImageFiltersProperties.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/properties/ToFDepthConfidenceFilterProperties.hpp"
#include "zelvio/properties/NeuralDepthProperties.hpp"
#include "zelvio/properties/RectificationProperties.hpp"
#include "zelvio/properties/StereoDepthProperties.hpp"
#include "zelvio/properties/VppProperties.hpp"

namespace zel {
namespace emulator {
namespace {

cv::Mat greyImage(ImgFrame& frame) {
    cv::Mat picture = frame.getCvFrame();
    if(picture.channels() == 3) {
        cv::Mat grey;
        cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
        return grey;
    }
    if(picture.depth() != CV_8U) {
        cv::Mat grey;
        picture.convertTo(grey, CV_8U);
        return grey;
    }
    return picture;
}

// The next two frames of one capture from two inputs. Each input drops frames on its own when the
// node falls behind (and each camera when it does), so the heads of the two may be of different
// captures; matching those would see every moving surface at a wrong depth. The older head is let
// go and its input read again until both were taken at one moment (the device's capture time, on
// the grid the cameras of a device share). Null when an input yields no frame (the node is
// stopping, or a message of another kind came).
std::pair<std::shared_ptr<ImgFrame>, std::shared_ptr<ImgFrame>> nextPairOfOneCapture(MessageQueue& first, MessageQueue& second) {
    auto one = first.get<ImgFrame>();
    auto two = second.get<ImgFrame>();
    while(one && two) {
        const auto oneTaken = one->getTimestampDevice().time_since_epoch();
        const auto twoTaken = two->getTimestampDevice().time_since_epoch();
        if(impl::sameMoment(oneTaken, twoTaken)) break;
        // The frame let go is let go before the wait: held while its camera's next frame is awaited,
        // it would take a frame of that camera's pool, which may then have none for the next one.
        if(oneTaken < twoTaken) {
            one.reset();
            one = first.get<ImgFrame>();
        } else {
            two.reset();
            two = second.get<ImgFrame>();
        }
    }
    if(!one || !two) return {};
    return {one, two};
}

// The frame of the capture at `moment` from an input that keeps only its latest frame: older frames
// than the moment are let go; null when the capture's frame was already replaced by a newer one,
// which `held` keeps for a later moment, or when the input yields no frame (the node is stopping).
std::shared_ptr<ImgFrame> frameOfCapture(MessageQueue& queue, std::shared_ptr<ImgFrame>& held, Buffer::SteadyTimePoint moment) {
    const auto of = [&](const ImgFrame& frame) { return impl::sameMoment(frame.getTimestampDevice().time_since_epoch(), moment.time_since_epoch()); };
    while(!held || (!of(*held) && held->getTimestampDevice() < moment)) {
        held = queue.get<ImgFrame>();
        if(!held) return nullptr;
    }
    if(!of(*held)) return nullptr;
    return std::exchange(held, nullptr);
}

// The distance between the two cameras' centres as `calibration` states it, in metres.
double baselineMetres(const CalibrationHandler& calibration, const ImgFrame& left, const ImgFrame& right) {
    const auto place = [&](const ImgFrame& frame) {
        return cameraFromCalibration(calibration, static_cast<CameraBoardSocket>(frame.getInstanceNum()), static_cast<int>(frame.getWidth()),
                                     static_cast<int>(frame.getHeight()));
    };
    return std::abs(place(right).positionX - place(left).positionX);
}

double focalPixels(const ImgFrame& frame) {
    return frame.transformation.getIntrinsicMatrix()[0][0];
}

double unitsPerMetre(LengthUnit unit, float customMultiplier) {
    return unit == LengthUnit::CUSTOM ? customMultiplier : getLengthUnitFactor(unit);
}

// Threads of a depth node's own for its matcher. OpenCV's pool runs one parallel loop at a time in
// the process, and the cameras' renderers start theirs 30 times a second each: a matching step that
// started while a picture rendered ran on the node's thread alone. A few threads suffice: the
// matcher's steps are bound by memory, and with more threads a frame takes more processor time (on
// 15 threads half again what 4 take) for a few milliseconds less.
constexpr int DepthWorkerThreads = 5;

std::shared_ptr<utility::WorkerPool> depthWorkers() {
    const int available = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    return std::make_shared<utility::WorkerPool>(std::clamp(available, 0, DepthWorkerThreads));
}

// Results of one pair: disparity and confidence from the matcher, depth in the node's unit.
struct DepthMaps {
    engine::StereoResult stereo;
    cv::Mat depth;
};

void matchPair(engine::BlockMatcher& matcher,
               const CalibrationHandler& calibration,
               ImgFrame& left,
               ImgFrame& right,
               double unitsPerMetreValue,
               std::optional<std::pair<std::int32_t, std::int32_t>> range,
               DepthMaps& maps) {
    matcher.compute(greyImage(left), greyImage(right), maps.stereo);
    const ImgFrame& reference = matcher.settings().rightReference ? right : left;
    const double baseline = baselineMetres(calibration, left, right) * unitsPerMetreValue;
    engine::disparityToDepth(maps.stereo.disparity, matcher.settings().subpixelBits, focalPixels(reference), baseline, maps.depth);
    if(range) {
        cv::Mat outside = (maps.depth < range->first) | (maps.depth > range->second);
        maps.depth.setTo(0, outside);
    }
}

// Rectification runs the library's stereo rectification on the geometry the frames state, as the
// host node does: a pair that needs no re-sampling goes on with its pixels as they came, in frame
// objects of the node's own. The camera's own objects go on through the passthrough outputs alone:
// a pairing behind this node (a Sync matching within a window of several frames) may hold a
// rectified frame of one capture and a passthrough of another, which would take both frames of a
// camera's pool of two, and the camera would send nothing this node could rectify again.
class RectificationRunner final : public ThreadedRunner {
   public:
    RectificationRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec), skips_("Rectification", spec.id) {
        const auto properties = decodeProperties<RectificationProperties>(spec);
        settings_ = {properties.outputWidth, properties.outputHeight, properties.enableRectification, properties.alphaScaling};
        first_ = declareInput("", "input1", true, 4);
        second_ = declareInput("", "input2", true, 4);
        for(const char* name : {"output1", "output2", "passthrough1", "passthrough2"}) declareOutput("", name);
    }

   private:
    std::pair<std::shared_ptr<ImgFrame>, std::shared_ptr<ImgFrame>> rectified(const std::shared_ptr<ImgFrame>& first, const std::shared_ptr<ImgFrame>& second) {
        const rectify::PairInput one{first->transformation, first->getWidth(), first->getHeight()};
        const rectify::PairInput two{second->transformation, second->getWidth(), second->getHeight()};
        rectifier_.update(settings_, one, two, nullptr);
        if(rectifier_.identity()) return {sharingPixels(*first), sharingPixels(*second)};
        auto out1 = rectify::makeOutputFrame(first, rectify::StereoRectifier::outputSize(settings_, one));
        auto out2 = rectify::makeOutputFrame(second, rectify::StereoRectifier::outputSize(settings_, two));
        rectifier_.remap(0, *first, *out1);
        rectifier_.remap(1, *second, *out2);
        out1->setTransformation(rectifier_.rectifiedTransformation(0));
        out2->setTransformation(rectifier_.rectifiedTransformation(1));
        return {out1, out2};
    }

    void loop() override {
        while(running()) {
            const auto [first, second] = nextPairOfOneCapture(*first_, *second_);
            if(!first || !second) continue;
            send({"", "passthrough1"}, first);
            send({"", "passthrough2"}, second);
            try {
                const auto [out1, out2] = rectified(first, second);
                send({"", "output1"}, out1);
                send({"", "output2"}, out2);
                skips_.clear();
            } catch(const std::exception& e) {
                skips_.skipped("pair", first->getSequenceNum(), e.what());
            }
        }
    }

    rectify::RectifySettings settings_;
    rectify::StereoRectifier rectifier_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> first_;
    std::shared_ptr<MessageQueue> second_;
};

engine::StereoSettings stereoSettings(const StereoDepthConfig& config, bool rightReference) {
    engine::StereoSettings settings;
    const auto& control = config.algorithmControl;
    settings.maxDisparity = config.costMatching.disparityWidth == StereoDepthConfig::CostMatching::DisparityWidth::DISPARITY_64 ? 64 : 96;
    if(control.enableExtended) settings.maxDisparity *= 2;
    settings.subpixelBits = control.enableSubpixel ? control.subpixelFractionalBits : 0;
    settings.leftRightCheck = control.enableLeftRightCheck;
    settings.leftRightThreshold = std::max(1, control.leftRightCheckThreshold);
    settings.confidenceThreshold = config.costMatching.confidenceThreshold;
    // A camera's pictures carry noise, and its confidence allows for it: the census transform's
    // noise threshold (offset grey levels plus scale times the brightness, 0 to 1) is taken as the
    // pictures' noise per pixel, at most the change the flatness metric still calls flat (beyond
    // that a change is texture, not noise). Without the allowance a lossy recording's errors of a
    // grey level or two, which lift the true match's cost off 0 on flat texture, would make every
    // match there look ambiguous.
    settings.noise = {static_cast<double>(config.censusTransform.noiseThresholdOffset), static_cast<double>(config.censusTransform.noiseThresholdScale),
                      static_cast<double>(config.confidenceMetrics.flatnessConfidenceThreshold)};
    settings.rightReference = rightReference;
    // The matcher's window costs aggregated along the rows and columns with the penalties of the
    // configuration: P1 for a step of one disparity, P2 for a greater one, each adaptive (by the
    // grey-level change into a pixel against the edge and smooth thresholds) where it says so.
    const auto& aggregation = config.costAggregation;
    settings.aggregation.enable = true;
    settings.aggregation.small = {aggregation.p1Config.enableAdaptive, aggregation.p1Config.defaultValue, aggregation.p1Config.edgeValue, aggregation.p1Config.smoothValue};
    settings.aggregation.large = {aggregation.p2Config.enableAdaptive, aggregation.p2Config.defaultValue, aggregation.p2Config.edgeValue, aggregation.p2Config.smoothValue};
    settings.aggregation.edgeThreshold = aggregation.p1Config.edgeThreshold;
    settings.aggregation.smoothThreshold = aggregation.p1Config.smoothThreshold;
    return settings;
}

// The view of a camera outside the stereo pair that depth is aligned to, as a frame of that camera
// would state it, intrinsics and extrinsics from the calibration: its whole sensor at the depth's
// width, or at the output size the node was given (`size`), the sensor cropped to that size's
// aspect when `keepAspect`, else stretched to it. Null when the description has no such camera.
std::shared_ptr<ImgFrame> calibratedView(const RunnerContext& context, CameraBoardSocket socket, int width, std::optional<cv::Size> size, bool keepAspect) {
    const auto camera = std::find_if(context.cameras.begin(), context.cameras.end(), [&](const CameraFeatures& c) { return c.socket == socket; });
    if(camera == context.cameras.end() || camera->width <= 0 || camera->height <= 0 || width <= 0) return nullptr;
    CameraOutput output;
    output.socket = socket;
    output.sensorWidth = camera->width;
    output.sensorHeight = camera->height;
    if(size) {
        output.width = size->width;
        output.height = size->height;
        output.fit = keepAspect ? Fit::Crop : Fit::Stretch;
    } else {
        output.width = width;
        // Even, like the sizes a camera's outputs take.
        output.height = std::max(2, static_cast<int>(std::lround(static_cast<double>(width) * camera->height / camera->width / 2.0)) * 2);
        output.fit = Fit::Stretch;
    }
    output.type = ImgFrame::Type::RAW16;
    output.deviceId = context.deviceId;
    auto view = std::make_shared<ImgFrame>();
    view->setInstanceNum(static_cast<unsigned int>(socket));
    view->setType(ImgFrame::Type::RAW16);
    view->setWidth(static_cast<unsigned int>(output.width));
    view->setHeight(static_cast<unsigned int>(output.height));
    view->setTransformation(outputTransformation(context.calibration, output));
    return view;
}

// Refuses an output size (setOutputSize) of no picture or with a side beyond any picture the device
// makes: depth scaled to 100,000 pixels square (20 GB a frame) ended the device.
void checkOutputSize(const NodeSpec& spec, const StereoDepthProperties& properties) {
    if(!properties.outWidth && !properties.outHeight) return;
    const std::int64_t width = properties.outWidth.value_or(0), height = properties.outHeight.value_or(0);
    const std::string where = "StereoDepth (id " + std::to_string(spec.id) + "): output size " + std::to_string(width) + " x " + std::to_string(height);
    if(width <= 0 || height <= 0) throw std::runtime_error(where + " has no picture");
    if(width > MaxPictureSide || height > MaxPictureSide) {
        throw std::runtime_error(where + " is larger than the device makes (" + std::to_string(MaxPictureSide) + " x " + std::to_string(MaxPictureSide) + ")");
    }
}

class StereoDepthRunner final : public ThreadedRunner {
   public:
    StereoDepthRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context), inUse_(context), skips_("StereoDepth", spec.id) {
        properties_ = decodeProperties<StereoDepthProperties>(spec);
        checkOutputSize(spec, properties_);
        synced_ = declareInput("", "inputSynced", true, 3);
        config_ = declareInput("", "inputConfig", true, 3);
        // Depth is re-projected into the view of the latest frame linked here, as ImageAlign would.
        alignTo_ = declareInput("", "inputAlignTo", false, 1);
        for(const char* name : {"depth", "disparity", "syncedLeft", "syncedRight", "rectifiedLeft", "rectifiedRight", "outConfig", "debugDispLrCheckIt1",
                                "debugDispLrCheckIt2", "debugExtDispLrCheckIt1", "debugExtDispLrCheckIt2", "debugDispCostDump", "confidenceMap"}) {
            declareOutput("", name);
        }
        for(const char* name : PooledOutputs) pools_.try_emplace(name, context.observations, spec.id, name, properties_.numFramesPool, DefaultPoolFrames);
    }

   private:
    // The frame outputs, each with a pool of the node's setting; the default when it sets none.
    static constexpr const char* PooledOutputs[] = {"depth", "disparity", "confidenceMap", "rectifiedLeft", "rectifiedRight", "syncedLeft", "syncedRight"};
    static constexpr int DefaultPoolFrames = 3;

    // Which results of a pair some consumer takes now; a result no consumer would take is dropped
    // at its pool before it is made.
    struct Wanted {
        bool depth = false;
        bool disparity = false;
        bool confidence = false;
        bool any() const {
            return depth || disparity || confidence;
        }
    };

    FramePool& pool(const std::string& name) {
        return pools_.at(name);
    }

    // Whether output `name` has a consumer that takes a frame now; a frame it would not take is
    // counted as dropped at the output's pool.
    bool takes(const std::string& name) {
        const PortKey port{"", name};
        if(!hasConsumers(port)) return false;
        if(poolPasses(port, pool(name))) return true;
        pool(name).note(false);
        return false;
    }

    void sendFrame(const std::string& name, const std::shared_ptr<ImgFrame>& frame) {
        sendPooled({"", name}, pool(name), frame);
    }

    void apply(const StereoDepthConfig& config) {
        // Alignment to a socket names the camera the depth must be seen from; else the align mode.
        alignToSocket_ = properties_.depthAlignCamera != CameraBoardSocket::AUTO;
        // The settings are checked first: a configuration refused changes nothing else either, so
        // depth goes on as the configuration before made it, in its unit.
        if(const auto why = subpixelRefusal(config.algorithmControl)) {
            refused(*why);
            return;
        }
        // The spatial and temporal filters blend neighbours and round each blend half up: on
        // disparity of 1/8 pixel steps that carries a plane a step or two nearer, and on whole
        // pixels (sub-pixel off) a row's pass carries a neighbour one step nearer on to the whole
        // rest of the row. They run on the matcher's finest steps instead (their thresholds scaled
        // alike), and the result is rounded to the configured steps once at the end.
        const auto& post = config.postProcessing;
        const int bits = stereoSettings(config, false).subpixelBits;
        const int finerBits = bits < FinestBits && (post.spatialFilter.enable || post.temporalFilter.enable) ? FinestBits - bits : 0;
        auto finer = post;
        if(finerBits > 0) {
            const auto scaled = [&](std::int32_t delta) { return std::min<std::int32_t>((delta & 0xFF) << finerBits, 0xFF); };
            finer.spatialFilter.delta = scaled(post.spatialFilter.delta);
            finer.temporalFilter.delta = scaled(post.temporalFilter.delta);
            finer.speckleFilter.differenceThreshold = std::min<std::uint32_t>(post.speckleFilter.differenceThreshold, UINT32_MAX >> finerBits) << finerBits;
        }
        try {
            postProcessing_.configure(finer);
        } catch(const std::invalid_argument& e) {
            refused(e.what());
            return;
        }
        config_value_ = config;
        finerBits_ = finerBits;
        rightReference_ = config.algorithmControl.depthAlign == StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_RIGHT;
        matcher_.reset();
    }

    // The engine's sub-pixel disparity has 3, 4 or 5 fractional bits; any other count (with sub-pixel
    // on) would give disparity and depth in steps the user did not ask for.
    static std::optional<std::string> subpixelRefusal(const StereoDepthConfig::AlgorithmControl& control) {
        if(!control.enableSubpixel || (control.subpixelFractionalBits >= 3 && control.subpixelFractionalBits <= FinestBits)) return std::nullopt;
        return fmt::format("subpixelFractionalBits must be 3, 4 or 5, got {}", control.subpixelFractionalBits);
    }

    void refused(const std::string& why) const {
        spdlog::error("StereoDepth (id {}): configuration refused, the previous one stays: {}", spec_.id, why);
    }

    void process(ImgFrame& left, ImgFrame& right, const Wanted& wanted) {
        bool rightReference = rightReference_;
        if(alignToSocket_) rightReference = static_cast<CameraBoardSocket>(right.getInstanceNum()) == properties_.depthAlignCamera;
        // A socket outside the pair: depth is matched in the left view and then re-projected into
        // that camera's, through the calibration.
        alignedElsewhere_ = alignToSocket_ && static_cast<CameraBoardSocket>(right.getInstanceNum()) != properties_.depthAlignCamera
                            && static_cast<CameraBoardSocket>(left.getInstanceNum()) != properties_.depthAlignCamera;
        if(!matcher_ || matcher_->settings().rightReference != rightReference) {
            auto settings = stereoSettings(config_value_, rightReference);
            settings.subpixelBits += finerBits_;
            matcher_ = std::make_unique<engine::BlockMatcher>(settings);
            matcher_->useWorkers(workers_);
        }
        const ImgFrame& reference = rightReference ? right : left;
        const cv::Mat leftGrey = greyImage(left);
        const cv::Mat rightGrey = greyImage(right);
        matcher_->compute(leftGrey, rightGrey, maps_.stereo);
        limitBrightness(rightReference ? rightGrey : leftGrey, maps_.stereo.disparity);
        // The post-processing works on the disparity, as matched; depth is made from its result.
        auto disparity = imageLike(reference, maps_.stereo.disparity, ImgFrame::Type::RAW16);
        postProcessing_.run(disparity);
        if(finerBits_ > 0) toConfiguredSteps(disparity->getFrame());
        const auto& control = config_value_.algorithmControl;
        // Depth takes the baseline of the calibration in use now, as its rectification does.
        const double baseline = baselineMetres(inUse_.now(), left, right) * unitsPerMetre(control.depthUnit, control.customDepthUnitMultiplier);
        // Decimation keeps each disparity in pixels of the matched pair, so depth takes the pair's focal length.
        const int bits = matcher_->settings().subpixelBits - finerBits_;
        engine::disparityToDepth(disparity->getFrame(), bits, focalPixels(reference), baseline, maps_.depth);
        const auto& threshold = config_value_.postProcessing.thresholdFilter;
        maps_.depth.setTo(0, (maps_.depth < threshold.minRange) | (maps_.depth > threshold.maxRange));
        if(wanted.depth) sendDepth(imageLike(*disparity, maps_.depth, ImgFrame::Type::RAW16));
        if(wanted.disparity) {
            if(bits > 0 || matcher_->settings().maxDisparity > 256) {
                sendFrame("disparity", atOutputSize(disparity));
            } else {
                cv::Mat whole;
                disparity->getFrame().convertTo(whole, CV_8U);
                sendFrame("disparity", atOutputSize(imageLike(*disparity, whole, ImgFrame::Type::RAW8)));
            }
        }
        if(wanted.confidence) {
            // At the size of the depth it qualifies.
            auto confidence = imageLike(reference, maps_.stereo.confidence, ImgFrame::Type::RAW8);
            const auto factor = postProcessing_.decimationFactor();
            if(factor > 1) confidence = impl::decimate(*confidence, factor, impl::DecimationMode::PIXEL_SKIPPING);
            sendFrame("confidenceMap", atOutputSize(confidence));
        }
    }

    // Disparity of the finest steps rounded to the configured ones, half up; a measurement stays one
    // (at least one step).
    void toConfiguredSteps(cv::Mat disparity) const {
        const int half = 1 << (finerBits_ - 1);
        for(int y = 0; y < disparity.rows; ++y) {
            auto* row = disparity.ptr<std::uint16_t>(y);
            for(int x = 0; x < disparity.cols; ++x) {
                if(row[x] != 0) row[x] = static_cast<std::uint16_t>(std::max(1, (row[x] + half) >> finerBits_));
            }
        }
    }

    // Pixels of the reference picture darker than the brightness filter's minimum or brighter than
    // its maximum measure nothing (the default bounds, 0 to 256, keep every 8-bit pixel).
    void limitBrightness(const cv::Mat& grey, cv::Mat& disparity) const {
        const auto& bounds = config_value_.postProcessing.brightnessFilter;
        if(bounds.minBrightness <= 0 && bounds.maxBrightness >= 255) return;
        if(bounds.minBrightness > bounds.maxBrightness || bounds.minBrightness > 255 || bounds.maxBrightness < 0) {
            disparity.setTo(0);
            return;
        }
        cv::Mat kept;
        cv::inRange(grey, cv::Scalar(std::max(bounds.minBrightness, 0)), cv::Scalar(std::min(bounds.maxBrightness, 255)), kept);
        disparity.setTo(0, ~kept);
    }

    // The output size the node was given (setOutputSize), when both sides are set.
    std::optional<cv::Size> outputSize() const {
        if(!properties_.outWidth || !properties_.outHeight || *properties_.outWidth <= 0 || *properties_.outHeight <= 0) return std::nullopt;
        return cv::Size(*properties_.outWidth, *properties_.outHeight);
    }

    // A frame of the matched view at the output size: scaled, after a centred crop to the output's
    // aspect when the aspect is kept. Nearest samples, so that no depth or disparity is blended
    // across an edge into a distance that no surface has. Without an output size, as it came.
    std::shared_ptr<ImgFrame> atOutputSize(const std::shared_ptr<ImgFrame>& frame) const {
        const auto size = outputSize();
        if(!size || (static_cast<int>(frame->getWidth()) == size->width && static_cast<int>(frame->getHeight()) == size->height)) return frame;
        const cv::Mat pixels = frame->getFrame();
        cv::Rect kept(0, 0, pixels.cols, pixels.rows);
        if(properties_.outKeepAspectRatio) {
            const double aspect = static_cast<double>(size->width) / size->height;
            if(pixels.cols > aspect * pixels.rows) {
                kept.width = std::max(1, static_cast<int>(std::lround(aspect * pixels.rows)));
                kept.x = (pixels.cols - kept.width) / 2;
            } else {
                kept.height = std::max(1, static_cast<int>(std::lround(pixels.cols / aspect)));
                kept.y = (pixels.rows - kept.height) / 2;
            }
        }
        cv::Mat scaled;
        cv::resize(pixels(kept), scaled, *size, 0.0, 0.0, cv::INTER_NEAREST);
        auto out = imageLike(*frame, scaled, frame->getType());
        if(kept.width != pixels.cols || kept.height != pixels.rows) out->transformation.addCrop(kept.x, kept.y, kept.width, kept.height);
        out->transformation.addScale(static_cast<float>(size->width) / static_cast<float>(kept.width), static_cast<float>(size->height) / static_cast<float>(kept.height));
        out->transformation.setSize(static_cast<std::size_t>(size->width), static_cast<std::size_t>(size->height));
        return out;
    }

    // The latest frame to align to replaces the kept one, on every pair, whether its depth is made or
    // dropped: an input not read while depth drops would keep an old view, and a blocking one would
    // hold its camera back. Kept without its pixels, so that it holds no frame of that camera's pool.
    void followAlignTarget() {
        if(auto latest = alignTo_->tryGet<ImgFrame>()) alignTarget_ = withoutPixels(*latest);
    }

    void sendDepth(std::shared_ptr<ImgFrame> depth) {
        if(!alignTarget_ && isConnected({"", "inputAlignTo"})) {
            // The first depth frame waits for the view it is to be seen from.
            if(auto first = alignTo_->get<ImgFrame>()) alignTarget_ = withoutPixels(*first);
        }
        std::shared_ptr<ImgFrame> target = alignTarget_;
        if(!target && alignedElsewhere_) {
            // That camera's view at the output size, else at the depth's width.
            const auto size = outputSize();
            const bool stale = !socketView_
                               || (size ? static_cast<int>(socketView_->getWidth()) != size->width || static_cast<int>(socketView_->getHeight()) != size->height
                                        : socketView_->getWidth() != depth->getWidth());
            if(stale) {
                socketView_ = calibratedView(context_, properties_.depthAlignCamera, static_cast<int>(depth->getWidth()), size, properties_.outKeepAspectRatio);
                if(!socketView_) {
                    spdlog::warn("StereoDepth (id {}): no camera on socket {} to align depth to; depth stays in the left view", spec_.id,
                                 static_cast<int>(properties_.depthAlignCamera));
                }
            }
            target = socketView_;
        }
        if(target) {
            depth = alignSession_.process(*depth, *target, 0, 0, 0, *spdlog::default_logger());
            if(!depth) return;
        } else {
            depth = atOutputSize(depth);
        }
        sendFrame("depth", depth);
    }

    void loop() override {
        // On the node's thread, so that a refusal of the starting configuration reaches the host's
        // log under the node's name.
        apply(properties_.initialConfig);
        while(running()) {
            const auto group = synced_->get<MessageGroup>();
            if(!group) continue;
            while(const auto config = config_->tryGet<StereoDepthConfig>()) {
                apply(*config);
                skips_.clear();
            }
            auto left = groupMember<ImgFrame>(*group, "left");
            auto right = groupMember<ImgFrame>(*group, "right");
            if(!left || !right) {
                skips_.skipped("group", group->getSequenceNum(), "it holds no left and right frame");
                continue;
            }
            followAlignTarget();
            auto originalLeft = groupMember<ImgFrame>(*group, "originalLeft");
            auto originalRight = groupMember<ImgFrame>(*group, "originalRight");
            sendFrame("rectifiedLeft", left);
            sendFrame("rectifiedRight", right);
            sendFrame("syncedLeft", originalLeft ? originalLeft : left);
            sendFrame("syncedRight", originalRight ? originalRight : right);
            if(hasConsumers({"", "outConfig"})) send({"", "outConfig"}, std::make_shared<StereoDepthConfig>(config_value_));
            // A pair whose every result would be dropped at its pool is not matched.
            const Wanted wanted{takes("depth"), takes("disparity"), takes("confidenceMap")};
            if(!wanted.any()) continue;
            try {
                process(*left, *right, wanted);
                skips_.clear();
            } catch(const MessageQueue::QueueException&) {
                // The node stopped while it matched this pair.
                throw;
            } catch(const std::exception& e) {
                // A configuration the pairs cannot take (a decimation beyond their size) fails every
                // pair alike.
                skips_.skipped("pair", left->getSequenceNum(), e.what());
            }
        }
    }

    static constexpr int FinestBits = 5;

    RunnerContext& context_;
    CalibrationInUse inUse_;
    StereoDepthProperties properties_;
    StereoDepthConfig config_value_;
    // How many steps finer than configured the matcher and the post-processing work (0: as configured).
    int finerBits_ = 0;
    bool rightReference_ = false;
    bool alignToSocket_ = false;
    bool alignedElsewhere_ = false;
    std::shared_ptr<ImgFrame> socketView_;
    SkipWarning skips_;
    std::shared_ptr<utility::WorkerPool> workers_ = depthWorkers();
    std::unique_ptr<engine::BlockMatcher> matcher_;
    impl::StereoPostProcessing postProcessing_;
    DepthMaps maps_;
    std::shared_ptr<MessageQueue> alignTo_;
    std::shared_ptr<ImgFrame> alignTarget_;
    align::ImageAlignSession alignSession_;
    std::shared_ptr<MessageQueue> synced_;
    std::shared_ptr<MessageQueue> config_;
    std::map<std::string, FramePool> pools_;
};

// Settings of the depth nodes that take a rectified pair at a model's size: disparity with three
// fractional bits from a range that suits the small input sizes.
engine::StereoSettings smallPairSettings(int width) {
    engine::StereoSettings settings;
    settings.maxDisparity = std::clamp(width / 6, 16, 192);
    settings.subpixelBits = 3;
    settings.leftRightThreshold = 1;
    return settings;
}

class NeuralDepthRunner final : public ThreadedRunner {
   public:
    NeuralDepthRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context), inUse_(context), skips_("NeuralDepth", spec.id) {
        config_value_ = decodeProperties<NeuralDepthProperties>(spec).initialConfig;
        left_ = declareInput("", "leftFrameInternal", true, 2);
        right_ = declareInput("", "rightFrameInternal", true, 2);
        nnData_ = declareInput("", "nnDataInput", true, 5);
        config_ = declareInput("", "inputConfig", true, 5);
        for(const char* name : {"disparity", "depth", "edge", "confidence"}) declareOutput("", name);
    }

   private:
    void loop() override {
        cv::Mat gx, gy, magnitude, edges, confident;
        while(running()) {
            // The network's result paces the node: it comes once per rectified pair the network ran
            // on, through a blocking input, while the two frame inputs keep only their latest frame.
            // A node that falls behind finds the frames of its older results gone: it serves the
            // newest result waiting, and the pair of that result's capture. Taking a result per
            // pair of frames instead would leave results piling up until the network, and with it
            // the rectification that feeds both, stops, while this node waits for a frame.
            auto result = nnData_->get<NNData>();
            if(!result) continue;
            while(auto newer = nnData_->tryGet<NNData>()) result = std::move(newer);
            const auto moment = result->getTimestampDevice();
            const auto left = frameOfCapture(*left_, heldLeft_, moment);
            if(!left) continue;
            const auto right = frameOfCapture(*right_, heldRight_, moment);
            if(!right) continue;
            // The matcher stands in for what the network computed.
            while(const auto config = config_->tryGet<NeuralDepthConfig>()) {
                config_value_ = *config;
                skips_.clear();
            }
            try {
                if(!matcher_ || matcher_->settings().maxDisparity != smallPairSettings(static_cast<int>(left->getWidth())).maxDisparity) {
                    matcher_ = std::make_unique<engine::BlockMatcher>(smallPairSettings(static_cast<int>(left->getWidth())));
                    matcher_->useWorkers(workers_);
                }
                const auto& control = config_value_.algorithmControl;
                const auto& threshold = config_value_.postProcessing.thresholdFilter;
                matchPair(*matcher_, inUse_.now(), *left, *right, unitsPerMetre(control.depthUnit, control.customDepthUnitMultiplier),
                          std::make_pair(threshold.minRange, threshold.maxRange), maps_);
                // This node's confidence counts up: 255 is the most certain, and the threshold keeps the pixels above it.
                cv::subtract(cv::Scalar::all(255), maps_.stereo.confidence, confident);
                cv::Mat unsure = confident < config_value_.postProcessing.confidenceThreshold;
                maps_.stereo.disparity.setTo(0, unsure);
                maps_.depth.setTo(0, unsure);
                cv::Mat grey = greyImage(*left);
                cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
                cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
                cv::magnitude(gx, gy, magnitude);
                magnitude.convertTo(edges, CV_8U);
                send({"", "disparity"}, imageLike(*left, maps_.stereo.disparity, ImgFrame::Type::RAW16));
                send({"", "depth"}, imageLike(*left, maps_.depth, ImgFrame::Type::RAW16));
                send({"", "edge"}, imageLike(*left, edges, ImgFrame::Type::RAW8));
                send({"", "confidence"}, imageLike(*left, confident, ImgFrame::Type::RAW8));
                skips_.clear();
            } catch(const std::exception& e) {
                skips_.skipped("pair", left->getSequenceNum(), e.what());
            }
        }
    }

    RunnerContext& context_;
    CalibrationInUse inUse_;
    NeuralDepthConfig config_value_;
    std::shared_ptr<utility::WorkerPool> workers_ = depthWorkers();
    std::unique_ptr<engine::BlockMatcher> matcher_;
    DepthMaps maps_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> left_;
    std::shared_ptr<MessageQueue> right_;
    std::shared_ptr<MessageQueue> nnData_;
    std::shared_ptr<MessageQueue> config_;
    // A frame taken from an input that belongs to a later result than the one being served.
    std::shared_ptr<ImgFrame> heldLeft_;
    std::shared_ptr<ImgFrame> heldRight_;
};

class GPUStereoRunner final : public ThreadedRunner {
   public:
    GPUStereoRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context), inUse_(context), skips_("GPUStereo", spec.id) {
        config_value_ = decodeProperties<GPUStereoProperties>(spec).initialConfig;
        left_ = declareInput("", "leftFrameInternal", true, 2);
        right_ = declareInput("", "rightFrameInternal", true, 2);
        for(const char* name : {"disparity", "depth", "confidenceMap"}) declareOutput("", name);
    }

   private:
    void loop() override {
        while(running()) {
            const auto [left, right] = nextPairOfOneCapture(*left_, *right_);
            if(!left || !right) continue;
            try {
                auto settings = smallPairSettings(static_cast<int>(left->getWidth()));
                settings.confidenceThreshold = 255 - config_value_.confidenceThreshold;
                if(!matcher_ || matcher_->settings().maxDisparity != settings.maxDisparity) {
                    matcher_ = std::make_unique<engine::BlockMatcher>(settings);
                    matcher_->useWorkers(workers_);
                }
                matchPair(*matcher_, inUse_.now(), *left, *right, 1000.0, std::nullopt, maps_);
                send({"", "disparity"}, imageLike(*left, maps_.stereo.disparity, ImgFrame::Type::RAW16));
                send({"", "depth"}, imageLike(*left, maps_.depth, ImgFrame::Type::RAW16));
                send({"", "confidenceMap"}, imageLike(*left, maps_.stereo.confidence, ImgFrame::Type::RAW8));
                skips_.clear();
            } catch(const std::exception& e) {
                skips_.skipped("pair", left->getSequenceNum(), e.what());
            }
        }
    }

    RunnerContext& context_;
    CalibrationInUse inUse_;
    GPUStereoConfig config_value_;
    std::shared_ptr<utility::WorkerPool> workers_ = depthWorkers();
    std::unique_ptr<engine::BlockMatcher> matcher_;
    DepthMaps maps_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> left_;
    std::shared_ptr<MessageQueue> right_;
};

std::uint32_t patternHash(int x, int y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1U ^ (static_cast<std::uint32_t>(y) * 0x85EBCA77U);
    h ^= h >> 15;
    h *= 0x2C1B3C6DU;
    h ^= h >> 12;
    return h;
}

// Paints the same random patches into both images where the disparity says they see one point,
// so a stereo matcher afterwards finds texture where the scene had little.
class VppRunner final : public ThreadedRunner {
   public:
    VppRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), inUse_(context), skips_("Vpp", spec.id) {
        config_value_ = decodeProperties<VppProperties>(spec).initialConfig;
        synced_ = declareInput("", "syncedInputs", false, 4);
        config_ = declareInput("", "inputConfig", false, 4);
        declareOutput("", "leftOut");
        declareOutput("", "rightOut");
    }

   private:
    void loop() override {
        while(running()) {
            const auto group = synced_->get<MessageGroup>();
            if(!group) continue;
            while(const auto config = config_->tryGet<VppConfig>()) {
                config_value_ = *config;
                skips_.clear();
            }
            auto left = groupMember<ImgFrame>(*group, "left");
            auto right = groupMember<ImgFrame>(*group, "right");
            auto disparity = groupMember<ImgFrame>(*group, "disparity");
            auto depth = groupMember<ImgFrame>(*group, "depth");
            if(!left || !right || (!disparity && !depth)) {
                skips_.skipped("group", group->getSequenceNum(), "it holds no left, right, and disparity or depth frame");
                continue;
            }
            try {
                cv::Mat leftGrey = greyImage(*left).clone();
                cv::Mat rightGrey = greyImage(*right).clone();
                cv::Mat scaled = disparity ? disparityOf(*disparity) : disparityFromDepth(*depth, *left, *right);
                const double factor = static_cast<double>(leftGrey.cols) / std::max(1, scaled.cols);
                cv::resize(scaled, scaled, leftGrey.size(), 0, 0, cv::INTER_NEAREST);
                scaled *= factor;
                const int patch = std::max<int>(1, config_value_.maxPatchSize);
                const float blending = std::clamp(config_value_.blending, 0.0f, 1.0f);
                for(int y = 0; y + patch <= leftGrey.rows; y += 2 * patch) {
                    for(int x = 0; x + patch <= leftGrey.cols; x += 2 * patch) {
                        const float d = scaled.at<float>(y, x);
                        const int xr = x - static_cast<int>(std::lround(d));
                        if(d <= 0.0f || xr < 0) continue;
                        const auto value = static_cast<float>(patternHash(x, y) & 255U);
                        for(int dy = 0; dy < patch; ++dy) {
                            for(int dx = 0; dx < patch; ++dx) {
                                auto& l = leftGrey.at<std::uint8_t>(y + dy, x + dx);
                                auto& r = rightGrey.at<std::uint8_t>(y + dy, xr + dx);
                                l = static_cast<std::uint8_t>(std::lround(l * (1.0f - blending) + value * blending));
                                r = static_cast<std::uint8_t>(std::lround(r * (1.0f - blending) + value * blending));
                            }
                        }
                    }
                }
                send({"", "leftOut"}, imageLike(*left, leftGrey, ImgFrame::Type::GRAY8));
                send({"", "rightOut"}, imageLike(*right, rightGrey, ImgFrame::Type::GRAY8));
                skips_.clear();
            } catch(const std::exception& e) {
                skips_.skipped("pair", left->getSequenceNum(), e.what());
            }
        }
    }

    // Disparity in the pixels of its own frame, which may come at another size than the pair and
    // with 3 fractional bits.
    static cv::Mat disparityOf(ImgFrame& disparity) {
        const cv::Mat disparities = disparity.getFrame();
        cv::Mat scaled;
        disparities.convertTo(scaled, CV_32F, disparities.depth() == CV_16U ? 1.0 / 8.0 : 1.0);
        return scaled;
    }

    // The disparity a depth frame (millimetres, 0 where unknown) stands for, in the pixels of its
    // own frame: focal length times the pair's baseline in the calibration in use, over the depth.
    cv::Mat disparityFromDepth(ImgFrame& depth, const ImgFrame& left, const ImgFrame& right) {
        const double fxB = focalPixels(depth) * baselineMetres(inUse_.now(), left, right) * 1000.0;
        cv::Mat millimetres;
        depth.getFrame().convertTo(millimetres, CV_32F);
        cv::Mat disparities;
        cv::divide(fxB, millimetres, disparities);
        disparities.setTo(0.0f, millimetres <= 0.0f);
        return disparities;
    }

    CalibrationInUse inUse_;
    VppConfig config_value_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> synced_;
    std::shared_ptr<MessageQueue> config_;
};

// A node group holds children and has no ports of its own: on the device it does nothing.
// The depth filter chain of the host node; configurations apply before the next frame, and a frame
// the chain refuses ends the node, as on the host.
class ImageFiltersRunner final : public ThreadedRunner {
   public:
    ImageFiltersRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec), skips_("ImageFilters", spec.id) {
        properties_ = decodeProperties<ImageFiltersProperties>(spec);
        in_ = declareInput("", "input", true, 3);
        config_ = declareInput("", "inputConfig", true, 3);
        declareOutput("", "output");
    }

   private:
    void loop() override {
        auto& logger = *spdlog::default_logger();
        if(!properties_.initialConfig.filterIndices.empty()) {
            spdlog::error("ImageFilters (id {}): Initial config must describe a new filter pipeline, not an update to it.", spec_.id);
            return;
        }
        impl::DepthFilterChain chain(properties_.initialConfig.filterParams);
        while(running()) {
            while(const auto config = config_->tryGet<ImageFiltersConfig>()) {
                chain.apply(*config, logger);
                skips_.clear();
            }
            const auto frame = in_->get<ImgFrame>();
            if(!frame) continue;
            // A frame the chain cannot filter (a type other than RAW8 or RAW16, a median kernel
            // beyond 5 x 5) ends the node in the chain's words, as it ends the node on the host.
            if(const auto filtered = chain.run(frame)) {
                send({"", "output"}, filtered);
                skips_.clear();
            } else {
                skips_.skipped("frame", frame->getSequenceNum(), "it is shorter than its size");
            }
        }
    }

    ImageFiltersProperties properties_;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> in_;
    std::shared_ptr<MessageQueue> config_;
};

// The ToF confidence filter of the host node on depth and amplitude pairs.
class DepthConfidenceFilterRunner final : public ThreadedRunner {
   public:
    DepthConfidenceFilterRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec), skips_("DepthConfidenceFilter", spec.id) {
        threshold_ = decodeProperties<ToFDepthConfidenceFilterProperties>(spec).initialConfig.confidenceThreshold;
        depth_ = declareInput("", "depth", true, 4);
        amplitude_ = declareInput("", "amplitude", true, 4);
        config_ = declareInput("", "inputConfig", false, 4);
        declareOutput("", "filteredDepth");
        declareOutput("", "confidence");
    }

   private:
    void loop() override {
        while(running()) {
            while(const auto config = config_->tryGet<ToFDepthConfidenceFilterConfig>()) {
                threshold_ = config->confidenceThreshold;
                skips_.clear();
            }
            const auto depth = depth_->get<ImgFrame>();
            const auto amplitude = amplitude_->get<ImgFrame>();
            if(!depth || !amplitude) continue;
            if(threshold_ == 0.0f) {
                send({"", "filteredDepth"}, depth);
                send({"", "confidence"}, amplitude);
                skips_.clear();
                continue;
            }
            auto filtered = raw16Like(*depth);
            auto levels = raw16Like(*depth);
            try {
                if(!impl::applyDepthConfidence(*depth, *amplitude, *filtered, *levels, threshold_)) {
                    skips_.skipped("pair", depth->getSequenceNum(), "a frame of it is shorter than its size");
                    continue;
                }
            } catch(const std::exception& e) {
                skips_.skipped("pair", depth->getSequenceNum(), e.what());
                continue;
            }
            send({"", "filteredDepth"}, filtered);
            send({"", "confidence"}, levels);
            skips_.clear();
        }
    }

    static std::shared_ptr<ImgFrame> raw16Like(const ImgFrame& depth) {
        auto frame = std::make_shared<ImgFrame>();
        frame->setMetadata(depth);
        frame->setType(ImgFrame::Type::RAW16);
        frame->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(depth.getWidth()) * depth.getHeight() * 2, 0));
        return frame;
    }

    float threshold_ = 0.1f;
    SkipWarning skips_;
    std::shared_ptr<MessageQueue> depth_;
    std::shared_ptr<MessageQueue> amplitude_;
    std::shared_ptr<MessageQueue> config_;
};

class NodeGroupRunner final : public NodeRunner {
   public:
    std::shared_ptr<MessageQueue> input(const PortKey&) override {
        return nullptr;
    }
    bool connect(const PortKey&, std::shared_ptr<MessageQueue>) override {
        return false;
    }
    void start() override {}
    void stop() override {}
};

}  // namespace

void addDepthRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Rectification"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<RectificationRunner>(spec, context); };
    factories["StereoDepth"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<StereoDepthRunner>(spec, context); };
    factories["NeuralDepth"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<NeuralDepthRunner>(spec, context); };
    factories["GPUStereo"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<GPUStereoRunner>(spec, context); };
    factories["DeviceNodeGroup"] = [](const NodeSpec&, RunnerContext&) { return std::make_unique<NodeGroupRunner>(); };
    factories["ImageFilters"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ImageFiltersRunner>(spec, context); };
    factories["DepthConfidenceFilter"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<DepthConfidenceFilterRunner>(spec, context); };
    factories["Vpp"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<VppRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
