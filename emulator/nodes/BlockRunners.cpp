// The device's fixed-function blocks and reporters on the emulated device: the thermal sensor, the
// edge detector, the feature tracker and the system logger. Each is a thin adapter from the node's
// ports and properties to an engine the library shares (src/pipeline/node/host/).
#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "core/DeviceResources.hpp"
#include "nodes/Runners.hpp"
#include "opencv/WidePicture.hpp"
#include "pipeline/node/host/edge/SobelEdges.hpp"
#include "pipeline/node/host/features/FeatureTracking.hpp"
#include "pipeline/node/host/thermal/ThermalField.hpp"
#include "pipeline/node/host/thermal/ThermalImaging.hpp"
#include "scene/Scene.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/properties/EdgeDetectorProperties.hpp"
#include "zelvio/properties/FeatureTrackerProperties.hpp"
#include "zelvio/properties/SystemLoggerProperties.hpp"
#include "zelvio/properties/ThermalProperties.hpp"

namespace zel {
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

// The tick of steady_clock is left to the standard library, so the cast gives the message setters
// below one fixed unit whatever the platform counts in.
std::chrono::time_point<Clock, std::chrono::nanoseconds> nanoseconds(Clock::time_point when) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(when);
}

// The grey image a block works on: a view of the luma plane of grey and YUV frames, or the grey
// conversion of any other picture. Throws std::runtime_error for a payload shorter than its layout
// and for a type whose payload is no picture of the frame's size (packed, lookup-table, encoded).
cv::Mat greyOf(ImgFrame& frame) {
    // The casts to int suit OpenCV's sizes. A width or height beyond the int range comes out as
    // another number, which is why the plane check below tests the signed values for being above
    // zero.
    const int width = static_cast<int>(frame.getWidth());
    const int height = static_cast<int>(frame.getHeight());
    switch(frame.getType()) {
        case ImgFrame::Type::GRAY8:
        case ImgFrame::Type::RAW8:
        case ImgFrame::Type::YUV400p:
        case ImgFrame::Type::YUV420p:
        case ImgFrame::Type::YUV422p:
        case ImgFrame::Type::YUV444p:
        case ImgFrame::Type::NV12:
        case ImgFrame::Type::NV21: {
            // A stride of 0 means that the rows are packed, so the width stands in for it.
            const std::uint64_t stride = frame.fb.stride != 0 ? frame.fb.stride : static_cast<std::uint64_t>(width);
            auto payload = frame.getData();
            // The order of the tests matters: height is known to be positive before height - 1 is
            // cast to unsigned. The last row needs no padding behind it, so a 640 x 400 plane with
            // a stride of 704 needs 399 * 704 + 640 = 281536 bytes, not 400 * 704 = 281600. Chroma
            // planes are not counted, since only luma is read.
            if(width <= 0 || height <= 0 || stride < static_cast<std::uint64_t>(width)
               || static_cast<std::uint64_t>(height - 1) * stride + static_cast<std::uint64_t>(width) > payload.size()) {
                throw std::runtime_error("frame payload of " + std::to_string(payload.size()) + " bytes is shorter than its luma plane");
            }
            // The matrix is a header over the frame's own bytes and does not keep them alive. The
            // caller must hold the frame for as long as it uses the result, and writing to the
            // result would change the frame.
            return cv::Mat(height, width, CV_8UC1, payload.data(), static_cast<std::size_t>(stride));
        }
        case ImgFrame::Type::RGB161616: {
            // Brought to 8 bits first, so that the grey image is the one an 8-bit colour frame of
            // the same picture gives.
            cv::Mat grey;
            cv::cvtColor(utility::bgrOfRgb161616(frame), grey, cv::COLOR_BGR2GRAY);
            return grey;
        }
        case ImgFrame::Type::YUV422i:
        case ImgFrame::Type::RGB888p:
        case ImgFrame::Type::BGR888p:
        case ImgFrame::Type::RGB888i:
        case ImgFrame::Type::BGR888i:
        case ImgFrame::Type::RAW16:
        case ImgFrame::Type::RAW14:
        case ImgFrame::Type::RAW12:
        case ImgFrame::Type::RAW10:
        case ImgFrame::Type::RGBF16F16F16p:
        case ImgFrame::Type::BGRF16F16F16p:
        case ImgFrame::Type::RGBF16F16F16i:
        case ImgFrame::Type::BGRF16F16F16i:
        case ImgFrame::Type::GRAYF16:
        case ImgFrame::Type::RAW32: {
            cv::Mat picture = frame.getCvFrame();
            // An 8-bit picture of one channel is grey already and needs no further step.
            if(picture.channels() == 1 && picture.depth() == CV_8U) return picture;
            // The colour conversion takes no half floats.
            if(picture.depth() == CV_16F) picture.convertTo(picture, CV_32F);
            cv::Mat grey;
            // Colour is reduced to grey at its own depth first and brought to 8 bits afterwards.
            // Both branches convert without a scale, so values are rounded and saturated: 300
            // becomes 255 and a negative value becomes 0.
            if(picture.channels() == 3) {
                cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
                grey.convertTo(grey, CV_8U);
            } else {
                picture.convertTo(grey, CV_8U);
            }
            return grey;
        }
        // A type that is not listed above ends here, so a new frame type is refused until somebody
        // decides how its payload is to be read.
        default:
            throw std::runtime_error("a frame of type " + std::to_string(static_cast<int>(frame.getType())) + " holds no picture of its size");
    }
}

// The picture the edge detector correlates: a 16-bit frame (depth, raw sensor data) with its own
// values, since brought down to 8 bits every depth beyond 255 mm would read the same and the
// outline of anything nearer than the wall behind it would be lost; any other frame its grey image.
cv::Mat edgeInputOf(ImgFrame& frame) {
    // Only these four types keep their 16-bit values. RAW32 and GRAYF16 frames take the default
    // branch and reach the edge filter saturated to 8 bits by greyOf.
    switch(frame.getType()) {
        case ImgFrame::Type::RAW16:
        case ImgFrame::Type::RAW14:
        case ImgFrame::Type::RAW12:
        case ImgFrame::Type::RAW10:
            return frame.getFrame(false);
        default:
            return greyOf(frame);
    }
}

// Emulates a thermal sensor on the scene clock: each pass of the loop renders the field, measures
// it as degrees Celsius, turns it as the orientation asks, and sends the temperatures and a
// coloured view of them. Settings live in the imaging engine, apart from the orientation, which
// the runner applies itself.
class ThermalRunner final : public ThreadedRunner {
   public:
    ThermalRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        properties_ = decodeProperties<ThermalProperties>(spec);
        const CameraFeatures* sensor = nullptr;
        for(const auto& camera : context.cameras) {
            const bool thermal = std::find(camera.supportedTypes.begin(), camera.supportedTypes.end(), CameraSensorType::THERMAL) != camera.supportedTypes.end();
            // The socket alone is not enough, as a colour or mono camera may sit there too; the
            // entry must also list THERMAL. The pointer refers to the context's own list, not to a
            // copy, so it stays valid after the loop. If several entries match, the last one is
            // taken.
            if(camera.socket == properties_.boardSocket && thermal) sensor = &camera;
        }
        // Throwing from the constructor means that no runner exists for a node without its sensor,
        // and that width_, height_ and fps_ are set whenever loop() runs.
        if(sensor == nullptr) {
            throw std::runtime_error("node Thermal (id " + std::to_string(spec.id) + "): no thermal sensor on socket " + std::to_string(static_cast<int>(properties_.boardSocket)));
        }
        width_ = sensor->width;
        height_ = sensor->height;
        // A rate of 0, a negative one and NaN all fail the comparison and give 25, so the period
        // computed in loop() never divides by zero.
        fps_ = properties_.fps > 0.0f ? properties_.fps : 25.0;
        config_ = declareInput("", "inputConfig", true, 3);
        declareOutput("", "temperature");
        declareOutput("", "color");
        // The initial configuration takes the same path as those that arrive later, so fields it
        // leaves empty keep the engine's defaults.
        apply(properties_.initialConfig);
    }

   private:
    // A setting a configuration leaves empty keeps its value. Percentages for the emissivity and
    // transmittance, kelvin for the two temperatures, levels 0..100 for the picture. The distance,
    // the flat-field correction and the fall protection tune a real sensor's optics and shutter
    // schedule; the emulated sensor does not drift, so they are kept and change no frame.
    void apply(const ThermalConfig& config) {
        // Works on a copy of the current settings, changes only the fields that are present and
        // hands the whole set back at the end. Starting from a fresh object instead would reset
        // every field the configuration leaves out.
        auto settings = imaging_.settings();
        const auto& ambient = config.ambientParams;
        // Clamped to 1..100 before the division, so 95 gives 0.95 and a 0 gives 0.01 rather than a
        // factor of zero.
        const auto percent = [](std::uint8_t value) { return static_cast<float>(std::clamp<int>(value, 1, 100)) / 100.0f; };
        // The configuration counts in whole kelvin and the engine in Celsius: 298 becomes 24.85.
        const auto celsius = [](std::uint16_t kelvin) { return static_cast<float>(kelvin) - 273.15f; };
        if(ambient.targetEmissivity) settings.emissivity = percent(*ambient.targetEmissivity);
        if(ambient.atmosphericTransmittance) settings.transmittance = percent(*ambient.atmosphericTransmittance);
        if(ambient.reflectionTemperature) settings.reflectedC = celsius(*ambient.reflectionTemperature);
        if(ambient.atmosphericTemperature) settings.atmosphereC = celsius(*ambient.atmosphericTemperature);
        if(ambient.gainMode) settings.lowGain = *ambient.gainMode == ThermalConfig::ThermalGainMode::LOW;
        if(config.ffcParams.closeManualShutter) settings.shutterClosed = *config.ffcParams.closeManualShutter;
        const auto& image = config.imageParams;
        if(image.timeNoiseFilterLevel) settings.temporalFilter = *image.timeNoiseFilterLevel;
        if(image.spatialNoiseFilterLevel) settings.spatialFilter = *image.spatialNoiseFilterLevel;
        if(image.digitalDetailEnhanceLevel) settings.detailEnhance = *image.digitalDetailEnhanceLevel;
        if(image.brightnessLevel) settings.brightness = *image.brightnessLevel;
        if(image.contrastLevel) settings.contrast = *image.contrastLevel;
        // The orientation is not one of the engine's settings, so it is kept here for orient().
        if(image.orientation) orientation_ = *image.orientation;
        imaging_.setSettings(settings);
    }

    // Turns the picture in place and keeps its size, so the source size that frame() states holds
    // for every orientation. OpenCV's flip codes are 1 for left to right, 0 for top to bottom and
    // -1 for both.
    void orient(cv::Mat& image) const {
        switch(orientation_) {
            case ThermalConfig::ThermalImageOrientation::MIRROR:
                cv::flip(image, image, 1);
                break;
            case ThermalConfig::ThermalImageOrientation::FLIP:
                cv::flip(image, image, 0);
                break;
            case ThermalConfig::ThermalImageOrientation::MIRROR_FLIP:
                cv::flip(image, image, -1);
                break;
            default:
                break;
        }
    }

    // Wraps one picture for either output. Both timestamps are the moment the frame was due, not
    // the moment it was sent, so rendering time does not show in them, and the temperature and
    // colour frames of one pass carry the same number and times.
    std::shared_ptr<ImgFrame> frame(const cv::Mat& picture, ImgFrame::Type type, std::int64_t n, Clock::time_point due) const {
        auto made = std::make_shared<ImgFrame>();
        made->setCvFrame(picture, type);
        made->setSourceSize(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
        made->setInstanceNum(static_cast<std::uint32_t>(properties_.boardSocket));
        made->setSequenceNum(n);
        made->setTimestamp(nanoseconds(due));
        made->setTimestampDevice(nanoseconds(due));
        made->cam.fps = static_cast<float>(fps_);
        return made;
    }

    // Configurations are drained in order of arrival, and each one is applied rather than only the
    // newest: a configuration may set just some fields, so skipping one could lose a setting.
    void loop() override {
        const engine::ThermalField field(width_, height_);
        const double period = 1.0 / fps_;
        cv::Mat scene;
        cv::Mat celsius;
        cv::Mat colour;
        std::int64_t n = 0;
        while(running()) {
            // A sensor that fell behind drops frames instead of sending a burst.
            const double now = std::chrono::duration<double>(Clock::now() - context_.sceneStart).count();
            // At 25 fps the period is 0.04 s. If n is 20 and 1.01 s have passed, the floor gives
            // 25 and frames 20 to 24 are dropped. The max covers the usual case, where n was just
            // raised and its time has not come yet, so no number is used twice.
            n = std::max(n, static_cast<std::int64_t>(std::floor(now / period)));
            // Computed from the scene's start and the frame number rather than by adding periods,
            // so rounding does not build up over a long run.
            const auto due = context_.sceneStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * period));
            if(!sleepUntil(due)) return;
            // A configuration that arrived before this frame is due applies to it.
            while(const auto config = config_->tryGet<ThermalConfig>()) apply(*config);
            field.render(Scene::frameTime(n, fps_), scene);
            imaging_.measure(scene, celsius);
            // Turned before the first send and before the view is drawn, so both outputs show the
            // same orientation and the view needs no turn of its own.
            orient(celsius);
            send({"", "temperature"}, frame(celsius, ImgFrame::Type::GRAYF16, n, due));
            // The view is drawn for every frame, so that its temporal filter sees each one.
            imaging_.view(celsius, colour);
            // Only the packing and sending depend on a listener; the view itself has been drawn by
            // now.
            if(hasConsumers({"", "color"})) send({"", "color"}, frame(colour, ImgFrame::Type::BGR888i, n, due));
            ++n;
        }
    }

    // Held by reference, so the context must outlive the runner; loop() reads the scene's start
    // from it for each frame.
    RunnerContext& context_;
    ThermalProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 25.0;
    ThermalConfig::ThermalImageOrientation orientation_ = ThermalConfig::ThermalImageOrientation::NORMAL;
    engine::ThermalImaging imaging_;
};

// Filters each incoming frame with a pair of Sobel kernels and sends the edge image beside the
// untouched input. Configurations are read once a frame has arrived, so everything queued by then
// applies to that frame. A frame that cannot be filtered costs a warning and its edge image, and
// the loop goes on.
class EdgeDetectorRunner final : public ThreadedRunner {
   public:
    EdgeDetectorRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<EdgeDetectorProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "inputImage", false, 4);
        declareOutput("", "outputImage");
        declareOutput("", "passthroughInputImage");
        apply(properties_.initialConfig);
    }

   private:
    // Called from the constructor as well as from the loop. Kernels the engine rejects with
    // std::invalid_argument are logged here, so they neither stop the node from being built nor
    // end its loop.
    void apply(const EdgeDetectorConfig& config) {
        try {
            edges_.setKernels(config.config.sobelFilterHorizontalKernel, config.config.sobelFilterVerticalKernel);
        } catch(const std::invalid_argument& e) {
            spdlog::warn("EdgeDetector (id {}): configuration ignored: {}", spec_.id, e.what());
        }
    }

    void loop() override {
        while(running()) {
            const auto frame = in_->get<ImgFrame>();
            // The wait can end without a frame; going round again lets running() decide whether to
            // stop.
            if(!frame) continue;
            while(const auto config = config_->tryGet<EdgeDetectorConfig>()) apply(*config);
            // Sent before the filtering, so the input passes through even when edgesOf() returns
            // nothing for it.
            send({"", "passthroughInputImage"}, frame);
            if(auto out = edgesOf(frame)) send({"", "outputImage"}, out);
        }
    }

    // The edge image of one frame, written straight into the payload of the message that carries
    // it; nullptr (with a warning) for a frame that cannot be filtered or an oversized output.
    std::shared_ptr<ImgFrame> edgesOf(const std::shared_ptr<ImgFrame>& frame) {
        try {
            const cv::Mat grey = edgeInputOf(*frame);
            // total() counts pixels, and the output has one byte for each whatever the input's
            // depth: a 640 x 400 depth frame holds 512000 bytes, its edge image 256000.
            const std::uint64_t bytes = grey.total();
            // A maximum of 0 or less sets no limit. The test comes before the allocation, so an
            // oversized output takes no memory.
            if(properties_.outputFrameSize > 0 && bytes > static_cast<std::uint64_t>(properties_.outputFrameSize)) {
                spdlog::warn("EdgeDetector (id {}): output of {} bytes is larger than the maximum output frame size {}", spec_.id, bytes, properties_.outputFrameSize);
                return nullptr;
            }
            auto out = std::make_shared<ImgFrame>(static_cast<std::size_t>(bytes));
            // The copy must come first. It brings the input's number, times and also its layout,
            // and the lines below then replace type, size, stride and plane offsets with those of
            // a packed grey image; the other way round, the input's layout would describe the edge
            // bytes.
            out->setMetadata(*frame);
            out->setType(ImgFrame::Type::GRAY8).setSize(static_cast<std::uint32_t>(grey.cols), static_cast<std::uint32_t>(grey.rows));
            out->setStride(static_cast<std::uint32_t>(grey.cols));
            out->fb.p1Offset = out->fb.p2Offset = out->fb.p3Offset = 0;
            // A header over the message's payload with a stride equal to the width, as stated
            // above. The engine has to fill this buffer: a matrix of another size or type would
            // get memory of its own, and the result would not be in the message.
            cv::Mat edges(grey.rows, grey.cols, CV_8UC1, out->getData().data());
            edges_.apply(grey, edges);
            return out;
        } catch(const std::exception& e) {
            spdlog::warn("EdgeDetector (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
            return nullptr;
        }
    }

    EdgeDetectorProperties properties_;
    engine::SobelEdges edges_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

// Runs the tracking engine over the grey image of each frame and sends the features found. The
// engine is a member, so one instance serves all frames, and it is used only by the constructor
// and then by the loop.
class FeatureTrackerRunner final : public ThreadedRunner {
   public:
    FeatureTrackerRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<FeatureTrackerProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "inputImage", false, 4);
        declareOutput("", "outputFeatures");
        declareOutput("", "passthroughInputImage");
        tracking_.setConfig(properties_.initialConfig);
    }

   private:
    void loop() override {
        while(running()) {
            const auto frame = in_->get<ImgFrame>();
            if(!frame) continue;
            while(const auto config = config_->tryGet<FeatureTrackerConfig>()) tracking_.setConfig(*config);
            send({"", "passthroughInputImage"}, frame);
            // A new message for each frame, since the one sent before may still be held by its
            // receivers.
            auto features = std::make_shared<TrackedFeatures>();
            try {
                features->trackedFeatures = tracking_.track(greyOf(*frame));
            } catch(const std::exception& e) {
                spdlog::warn("FeatureTracker (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
                // A frame that cannot be tracked sends no feature message at all, so a receiver
                // can tell it from a frame in which no features were found. Its passthrough has
                // already gone out.
                continue;
            }
            // The number and both times are the input frame's, which lets a receiver pair the
            // features with the passthrough picture.
            features->setSequenceNum(frame->getSequenceNum());
            features->setTimestamp(frame->getTimestamp());
            features->setTimestampDevice(frame->getTimestampDevice());
            send({"", "outputFeatures"}, features);
        }
    }

    FeatureTrackerProperties properties_;
    engine::FeatureTracking tracking_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

// Reports the device's resources at the node's rate: memory as the device calls report it, a CPU
// load that wanders a little, and chip temperatures that warm slowly towards a steady value.
class SystemLoggerRunner final : public ThreadedRunner {
   public:
    // The platform picks the kind of report, and the resource figures are read once, here. The
    // memory values are therefore the same in every report; only loads and temperatures change
    // with time.
    SystemLoggerRunner(const NodeSpec& spec, RunnerContext& context)
        : ThreadedRunner(spec), qel4_(context.platform == X_LINK_QEL4), resources_(deviceResources(context.platform)) {
        properties_ = decodeProperties<SystemLoggerProperties>(spec);
        declareOutput("", "out");
    }

   private:
    // A sine around the base: with base 0.22, amplitude 0.05 and a period of 7 s, the load is 0.22
    // at the start, 0.27 after 1.75 s and 0.17 after 5.25 s. The callers keep the amplitude below
    // the base, so a load stays above zero.
    static float wander(double t, double base, double amplitude, double periodSeconds) {
        const double pi = std::acos(-1.0);
        return static_cast<float>(base + amplitude * std::sin(2.0 * pi * t / periodSeconds));
    }

    // Depends only on t and the stored resources, so the same moment gives the same report in
    // every run. The two kinds of report are returned as their common base, which is all loop()
    // needs to stamp and send them.
    std::shared_ptr<Buffer> report(double t) const {
        // Starts at 38 degrees, reaches about 40.5 after one minute and closes in on 42 without
        // passing it.
        const float chip = static_cast<float>(38.0 + 4.0 * (1.0 - std::exp(-t / 60.0)));
        if(qel4_) {
            auto info = std::make_shared<SystemInformationQEL4>();
            info->ddrMemoryUsage = resources_.ddr;
            info->processMemoryUsage = resources_.processMemory;
            info->cpuAvgUsage = {wander(t, 0.22, 0.05, 7.0), 1000};
            info->processCpuAvgUsage = {wander(t, 0.11, 0.03, 5.0), 1000};
            // Each core has its own phase and period, so the cores do not move together: core 0
            // repeats every 3 s, core 7 every 10 s. All of them stay between 0.14 and 0.30.
            for(int core = 0; core < 8; ++core) info->cpuUsages.push_back({wander(t + core, 0.22, 0.08, 3.0 + core), 1000});
            // The last value is the mean of the six before it: their offsets add up to -3.2, and a
            // sixth of that is about -0.53. Changing one offset means working out the last again.
            info->chipTemperature = {chip, chip - 0.6f, chip - 1.1f, chip - 0.3f, chip - 0.8f, chip - 0.4f, chip - 0.53f};
            return info;
        }
        auto info = std::make_shared<SystemInformation>();
        info->ddrMemoryUsage = resources_.ddr;
        info->cmxMemoryUsage = resources_.cmx;
        info->leonCssMemoryUsage = resources_.leonCss;
        info->leonMssMemoryUsage = resources_.leonMss;
        info->leonCssCpuUsage = {wander(t, 0.18, 0.04, 7.0), 1000};
        info->leonMssCpuUsage = {wander(t, 0.07, 0.02, 5.0), 1000};
        // Here too the last value is the mean of the others; the offsets 0, -0.2, 0.3 and -0.1
        // cancel out, which leaves chip itself.
        info->chipTemperature = {chip, chip - 0.2f, chip + 0.3f, chip - 0.1f, chip};
        return info;
    }

    void loop() override {
        // Zero, negative and NaN rates fail the first test. Infinity passes it and needs the
        // second, as it would make the period zero and the loop would never wait. All of these
        // give one report a second.
        const double rate = properties_.rateHz > 0.0f && std::isfinite(properties_.rateHz) ? properties_.rateHz : 1.0;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        const auto start = Clock::now();
        // The first report is due at once, at t = 0.
        auto due = start;
        std::int64_t sequence = 0;
        while(sleepUntil(due)) {
            // The time comes from the schedule, not from the clock, so a late wake-up does not
            // change the values: at 2 Hz the fourth report is always the one for t = 1.5 s.
            auto info = report(std::chrono::duration<double>(due - start).count());
            info->setSequenceNum(sequence++);
            info->setTimestamp(nanoseconds(due));
            info->setTimestampDevice(nanoseconds(due));
            send({"", "out"}, info);
            // Steps from the last due time, not from now, so the time spent on a report does not
            // shift the next one. No report is skipped after a delay, unlike the thermal sensor's
            // frames.
            due += period;
        }
    }

    SystemLoggerProperties properties_;
    bool qel4_;
    DeviceResources resources_;
};

}  // namespace

// Registers one factory for each node name; an entry already under that name is replaced. The
// runners are built only when a factory is called, so what a constructor throws, such as a missing
// thermal sensor, reaches the caller of the factory.
void addBlockRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Thermal"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ThermalRunner>(spec, context); };
    factories["EdgeDetector"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<EdgeDetectorRunner>(spec, context); };
    factories["FeatureTracker"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<FeatureTrackerRunner>(spec, context); };
    factories["SystemLogger"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<SystemLoggerRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
