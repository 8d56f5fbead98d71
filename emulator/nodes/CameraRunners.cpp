// The camera nodes on the emulated device: each renders the scene from its sensor at the sensor's
// frame rate, or takes the frames a replay feeds it, and sends every connected output at that
// output's own rate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "nodes/BehindStride.hpp"
#include "nodes/Runners.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/SharedFrameFiles.hpp"
#include "pipeline/node/host/camera/CameraGeometry.hpp"
#include "pipeline/node/host/camera/SensorControl.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/properties/ColorCameraProperties.hpp"
#include "zelvio/properties/MonoCameraProperties.hpp"

namespace zel {
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

// A camera in benchmark mode (the description's "frameRing"), or asked for more frames per second
// than it can render and more than any sensor of the family delivers, cycles through a short ring
// of pictures rendered ahead: the host then gets frames as fast as the link takes them, each with
// its own sequence number and timestamp. Otherwise every frame shows the scene at its own time,
// which the tests of motion rely on.
constexpr std::size_t RingFrames = 8;
constexpr double RingAboveFps = 120.0;

// The pool of a requested output whose node sets none: one frame on its way to the host and one
// waiting for it, so that a frame waits behind at most one other.
constexpr int DefaultOutputPoolFrames = 2;

// A picture of a camera's ring, with what it was rendered under: the sensor's response (exposure,
// white balance, focus) and the revision of the calibration it states (none without a device core).
struct RingPicture {
    std::shared_ptr<ImgFrame> picture;
    SensorResponse response{};
    std::optional<std::uint32_t> revision;
};

struct Stream {
    PortKey port;
    CameraOutput output;
    double fps = 30.0;
    /// Frames of this output in flight at most (the node's pool setting for it).
    int poolFrames = DefaultOutputPoolFrames;
    std::int64_t lastSlot = -1;
    /// How long this output's last rendered frame took to make.
    std::chrono::steady_clock::duration rendered{};
    /// A still output sends only when a control message asks for a capture, from the next frame.
    bool still = false;
    /// The pictures of the ring, once the camera runs from one.
    std::vector<RingPicture> ring;
    std::shared_ptr<FramePool> pool;
};

const CameraFeatures* featuresOf(const RunnerContext& context, CameraBoardSocket socket);

class CameraRunner final : public ThreadedRunner {
   public:
    CameraRunner(const NodeSpec& spec, RunnerContext& context, CameraBoardSocket socket, int sensorWidth, int sensorHeight, bool grey, std::vector<Stream> streams,
                 const CameraControl& initialControl)
        : ThreadedRunner(spec),
          context_(context),
          inUse_(context),
          socket_(socket),
          grey_(grey),
          focuses_(focusesLens(context, socket)),
          streams_(std::move(streams)),
          fromRing_(context.frameRing),
          silent_(socketFault(context, "silentSockets", socket)),
          emptyFrames_(socketFault(context, "emptyFrameSockets", socket)),
          renderDelay_(scriptedRenderDelay(context, socket)) {
        // For a host on this machine the frame buffers are shared memory, whose descriptor the
        // stream passes instead of the pixels.
        if(context.link != nullptr && context.link->passesDescriptors()) sharedFiles_ = std::make_unique<SharedFrameFiles>();
        control_ = declareInput("", "inputControl", true, 3);
        mockIsp_ = declareInput("", "mockIsp", true, 8);
        double sensorFps = 1.0;
        for(auto& stream : streams_) {
            declareOutput(stream.port.first, stream.port.second);
            stream.output.socket = socket;
            stream.output.deviceId = context.deviceId;
            stream.output.sensorWidth = sensorWidth;
            stream.output.sensorHeight = sensorHeight;
            if(const auto turned = context.cameraRotations.find(socket); turned != context.cameraRotations.end()) stream.output.rotation = turned->second;
            stream.output.board = context.boardScene;
            stream.output.scene = context.sceneLayout;
            stream.output.lensDistortion = context.lensDistortion;
            if(!stream.still) sensorFps = std::max(sensorFps, stream.fps);
            stream.pool = std::make_shared<FramePool>(context.observations, spec.id, portName(stream.port), stream.poolFrames, DefaultOutputPoolFrames);
        }
        sensor_.setFrameRate(sensorFps);
        sensor_.apply(initialControl);
    }

   private:
    // Only a camera that can focus (the colour cameras) has a lens that moves; the others are fixed
    // at a focus that keeps the scene sharp, whatever lens position they are sent.
    static bool focusesLens(const RunnerContext& context, CameraBoardSocket socket) {
        const CameraFeatures* features = featuresOf(context, socket);
        return features != nullptr && features->hasAutofocus;
    }

    static std::string portName(const PortKey& port) {
        return port.first.empty() ? port.second : port.first + "." + port.second;
    }

    // Sends a sensor frame of `stream` through its pool, or drops it here when no consumer would take
    // it; `make` renders the frame only when it is sent. Whether a frame was made.
    template <typename Make>
    bool sendFromPool(Stream& stream, Make&& make) {
        if(!poolPasses(stream.port, *stream.pool)) {
            stream.pool->note(false);
            return false;
        }
        sendPooled(stream.port, *stream.pool, make());
        return true;
    }

    // Frame `n` of `stream`: rendered, or when the camera runs from a ring, a picture of the ring
    // with this frame's number, time and settings. For a host on this machine a ring picture's
    // payload is one shared-memory file, passed again each time the picture comes round.
    std::shared_ptr<ImgFrame> frame(Stream& stream, std::int64_t n, Clock::time_point due) {
        // A still is a capture of its own moment, never a picture of the ring.
        const bool ring = fromRing_ && !stream.still;
        const SensorResponse response = sensorResponse();
        if(!ring) return rendered(stream, n, due, response);
        const std::optional<std::uint32_t> revision = context_.revisionAt ? std::optional<std::uint32_t>(context_.revisionAt(due)) : std::nullopt;
        // Picture k of the ring shows the scene at the moment of frame k, whichever frame comes to
        // render it: the cameras of a stereo pair send different frames (each drops at its own
        // pool, and falls behind on its own), and the pair of one capture must show one moment in
        // both, or the depth of everything that moves, the rig included, is wrong. The ring is
        // rendered whole at the first frame, so that it takes its memory at once rather than over
        // the frames some slow consumer lets the camera send.
        if(stream.ring.empty()) {
            for(std::int64_t k = 0; k < static_cast<std::int64_t>(RingFrames); ++k) stream.ring.push_back({rendered(stream, k, due, response), response, revision});
        }
        const auto place = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) % RingFrames);
        auto& entry = stream.ring[static_cast<std::size_t>(place)];
        // A picture rendered under another exposure, white balance or focus, or stating a
        // calibration the host has since replaced, is rendered again under this one when a frame
        // comes to show it.
        if(entry.response != response || entry.revision != revision) entry = {rendered(stream, place, due, response), response, revision};
        const auto& picture = entry.picture;
        auto made = std::make_shared<ImgFrame>();
        made->setMetadata(*picture);
        made->data = picture->data;
        made->setSequenceNum(n);
        const auto stamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(due);
        made->setTimestamp(stamp);
        made->setTimestampDevice(stamp);
        made->cam = sensor_.settings();
        return made;
    }

    // The scene as output `stream` sees it at the moment of frame `n`, taken at `due`.
    std::shared_ptr<ImgFrame> rendered(Stream& stream, std::int64_t n, Clock::time_point due, const SensorResponse& response) {
        const auto started = Clock::now();
        // The cameras stay where they stand; the geometry the frame states is the calibration in
        // use at its capture, so a calibration the host sets while they run reaches rectification
        // and depth, from one capture on for every camera however late each renders it.
        auto made = makeFrame(context_.rig ? *context_.rig : context_.calibration, inUse_.at(due), stream.output, n, due, sensor_.settings(), grey_, response);
        stream.rendered = Clock::now() - started;
        noteRenderTime(stream.rendered);
        if(sharedFiles_) sharedFiles_->place(*made);
        return made;
    }

    // A manual exposure longer than a frame is cut to the frame period; said once for each
    // exposure asked, so that an application waiting for brighter pictures learns why.
    void sayExposureCut() {
        const auto cut = sensor_.exposureCutFrom();
        if(cut == saidCut_) return;
        saidCut_ = cut;
        if(cut) {
            spdlog::warn("{} (id {}): exposure {} us is longer than a frame at {} fps; frames are exposed for {} us", spec_.name, spec_.id, *cut, sensor_.frameRate(),
                         sensor_.settings().exposureTimeUs);
        }
    }

    // What the sensor's controls make of the light now.
    SensorResponse sensorResponse() const {
        const engine::ChannelGains balance = sensor_.whiteBalanceGains();
        return {sensor_.exposureGain(), {balance.blue, balance.green, balance.red}, focuses_ ? sensor_.focusDistance() : std::nullopt};
    }

    // Switches to the ring once rendering is seen to be slower than the sensor's period.
    void noteRenderTime(Clock::duration took) {
        const double sensorFps = sensor_.frameRate();
        if(fromRing_ || sensorFps <= RingAboveFps) return;
        if(std::chrono::duration<double>(took).count() * sensorFps > 1.0) fromRing_ = true;
    }

    // Frame `replayed` as output `stream` shows it: the replayed picture stands for the whole sensor
    // and goes through the output's crop or scaling and pixel format; number, times and settings are
    // the replayed frame's. A picture that already is the output's goes on as it is.
    std::shared_ptr<ImgFrame> fromReplay(const Stream& stream, ImgFrame& replayed) {
        CameraOutput output = stream.output;
        // The replayed picture is taken as it stands, lens and all.
        output.lensDistortion = false;
        output.sensorWidth = static_cast<int>(replayed.getWidth());
        output.sensorHeight = static_cast<int>(replayed.getHeight());
        auto made = std::make_shared<ImgFrame>();
        made->setMetadata(replayed);
        made->setInstanceNum(static_cast<std::uint32_t>(socket_));
        made->setSourceSize(replayed.getWidth(), replayed.getHeight());
        made->setTransformation(outputTransformation(inUse_.now(), output));
        if(replayed.getType() == output.type && output.sensorWidth == output.width && output.sensorHeight == output.height) {
            made->data = replayed.data;
        } else {
            cv::Mat picture = replayed.getCvFrame();
            if(grey_ && picture.channels() == 3) picture = greyPicture(picture);
            if(!grey_ && picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
            setPixels(*made, convertImage(fitToOutput(picture, output), output.type));
        }
        if(sharedFiles_) sharedFiles_->place(*made);
        return made;
    }

    // While a replay feeds the camera, its frames are the sensor's: each one goes to the outputs as
    // a sensor frame would, at the pace the replay sends them, and the scene is not rendered.
    void replayLoop(double sensorFps) {
        std::int64_t n = 0;
        while(running()) {
            const auto replayed = mockIsp_->get<ImgFrame>();
            if(!replayed) continue;
            while(const auto control = control_->tryGet<CameraControl>()) sensor_.apply(*control);
            sayExposureCut();
            const bool captureStill = sensor_.takeStill();
            for(auto& stream : streams_) {
                if(!hasConsumers(stream.port) || silent_) continue;
                if(!stream.still) {
                    const auto slot = static_cast<std::int64_t>(std::floor(n * stream.fps / sensorFps + 1e-9));
                    if(slot == stream.lastSlot) continue;
                    stream.lastSlot = slot;
                } else if(!captureStill) {
                    continue;
                }
                try {
                    send(stream.port, fromReplay(stream, *replayed));
                } catch(const std::exception& e) {
                    spdlog::warn("{} (id {}): replayed frame {} not sent: {}", spec_.name, spec_.id, replayed->getSequenceNum(), e.what());
                }
            }
            ++n;
        }
    }

    void loop() override {
        // The sensor runs as fast as the fastest output somebody listens to.
        double connectedFps = 0.0;
        for(const auto& stream : streams_) {
            if(!stream.still && hasConsumers(stream.port)) connectedFps = std::max(connectedFps, stream.fps);
        }
        if(connectedFps > 0.0) sensor_.setFrameRate(connectedFps);
        sayExposureCut();
        const double sensorFps = sensor_.frameRate();
        if(isConnected({"", "mockIsp"})) {
            replayLoop(sensorFps);
            return;
        }
        SensorSlots slots(context_.sceneStart, 1.0 / sensorFps);
        // The sensor frame taken before this one; none before the first.
        std::optional<std::int64_t> previous;
        while(running()) {
            // A sensor that fell behind drops frames instead of sending a burst.
            const SensorSlots::Slot taken = slots.next();
            const std::int64_t n = taken.index;
            const auto due = taken.due;
            const std::int64_t skippedFrom = previous ? *previous + 1 : n;
            previous = n;
            if(!sleepUntil(due)) return;
            const auto frameStarted = Clock::now();
            bool made = false;
            while(const auto control = control_->tryGet<CameraControl>()) sensor_.apply(*control);
            sayExposureCut();
            // One still per capture command, each from its own sensor frame.
            const bool captureStill = sensor_.takeStill();
            for(auto& stream : streams_) {
                if(stream.still) {
                    if(captureStill && hasConsumers(stream.port)) {
                        send(stream.port, frame(stream, n, due));
                        made = true;
                    }
                    continue;
                }
                // An output slower than the sensor takes the sensor frame that opens each of its
                // slots, so its frames lie on its own rate's grid of the scene's clock, which every
                // sensor of the device at that rate shares (a ToF block, another camera). A sensor
                // behind its rate (a faster output that takes longer to render than its period)
                // skips frames; when it skipped the one that opens the slot, that frame is made now,
                // of its own moment, so that a slower output keeps its rate however slow a larger
                // one renders. The slot is lost only when the sensor strides over slots and this
                // output's own frames take half the sensor's frame or more: it is then what keeps
                // the sensor behind, and making its missed frames too would put it further behind.
                const auto slotOf = [&](std::int64_t frame) { return static_cast<std::int64_t>(std::floor(frame * stream.fps / sensorFps + 1e-9)); };
                const auto slot = slotOf(n);
                if(slot == stream.lastSlot) continue;
                std::int64_t opening = n;
                while(opening > skippedFrom && slotOf(opening - 1) == slot) --opening;
                if(slotOf(opening - 1) == slot || (opening < n && !slots.everySlot() && 2 * stream.rendered >= slots.took())) continue;
                stream.lastSlot = slot;
                if(!hasConsumers(stream.port) || silent_) continue;
                const auto openingDue = opening == n ? due : slots.dueOf(opening);
                if(emptyFrames_) {
                    made |= sendFromPool(stream, [&] {
                        auto empty = std::make_shared<ImgFrame>();
                        empty->setMetadata(*frame(stream, opening, openingDue));
                        return empty;
                    });
                    continue;
                }
                made |= sendFromPool(stream, [&] { return frame(stream, opening, openingDue); });
            }
            // A scripted slow sensor takes that long over each frame it makes, whatever it sends.
            if(made && renderDelay_.count() > 0 && !fromRing_) sleepUntil(frameStarted + renderDelay_);
            if(made) slots.measured(frameStarted);
        }
    }

    RunnerContext& context_;
    CalibrationInUse inUse_;
    CameraBoardSocket socket_;
    bool grey_;
    bool focuses_;
    std::vector<Stream> streams_;
    bool fromRing_;
    // Scripted faults: no frames at all, or frames without data.
    bool silent_;
    bool emptyFrames_;
    std::chrono::milliseconds renderDelay_;
    engine::SensorControl sensor_{1.0};
    // The manual exposure last said to be cut to a frame period.
    std::optional<std::int32_t> saidCut_;
    std::shared_ptr<MessageQueue> control_;
    std::shared_ptr<MessageQueue> mockIsp_;
    std::unique_ptr<SharedFrameFiles> sharedFiles_;
};

const CameraFeatures* featuresOf(const RunnerContext& context, CameraBoardSocket socket) {
    for(const auto& camera : context.cameras) {
        if(camera.socket == socket) return &camera;
    }
    return nullptr;
}

// The socket a node asked for, AUTO resolved to the first of CAM_A, CAM_B, CAM_C the device has.
CameraBoardSocket resolveSocket(const RunnerContext& context, CameraBoardSocket socket, const NodeSpec& spec) {
    if(socket == CameraBoardSocket::AUTO) {
        for(const auto candidate : {CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}) {
            if(featuresOf(context, candidate) != nullptr) return candidate;
        }
    }
    if(featuresOf(context, socket) == nullptr) {
        throw std::runtime_error(spec.name + " (id " + std::to_string(spec.id) + "): the device has no camera on socket " + toString(socket));
    }
    return socket;
}

bool isMono(const CameraFeatures& features) {
    const auto& types = features.supportedTypes;
    return std::find(types.begin(), types.end(), CameraSensorType::COLOR) == types.end()
           && std::find(types.begin(), types.end(), CameraSensorType::MONO) != types.end();
}

Fit fitOf(ImgResizeMode mode) {
    switch(mode) {
        case ImgResizeMode::STRETCH:
            return Fit::Stretch;
        case ImgResizeMode::LETTERBOX:
            return Fit::Letterbox;
        default:
            return Fit::Crop;
    }
}

// A single value of a capability range: the value itself, a pair's upper end, a list's first entry.
template <typename T>
std::optional<T> pick(const CapabilityRange<T>& range) {
    if(!range.value) return std::nullopt;
    if(const auto* single = std::get_if<T>(&*range.value)) return *single;
    if(const auto* pair = std::get_if<std::pair<T, T>>(&*range.value)) return pair->second;
    if(const auto* list = std::get_if<std::vector<T>>(&*range.value)) {
        if(!list->empty()) return list->front();
    }
    return std::nullopt;
}

// Refuses an output with no picture, with a side beyond what the emulated camera gives, or of a size
// its frame type cannot hold (an odd side of a subsampled format): such an output would start and
// never send a frame, the camera stopping at its first picture.
void checkOutputSize(const std::string& node, const NodeSpec& spec, const std::string& output, std::int64_t width, std::int64_t height, ImgFrame::Type type) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    const std::string where = node + " (id " + std::to_string(spec.id) + "): output " + output;
    if(width <= 0 || height <= 0) throw std::runtime_error(where + " has no picture (" + size + ")");
    if(width > MaxPictureSide || height > MaxPictureSide) {
        throw std::runtime_error(where + " asks for " + size + ", larger than the emulated camera gives (" + std::to_string(MaxPictureSide) + " x "
                                 + std::to_string(MaxPictureSide) + ")");
    }
    if(const auto problem = sizeProblem(type, width, height); !problem.empty()) throw std::runtime_error(where + " asks for " + size + ": " + problem);
}

// Refuses a frame rate no camera runs at (0, below 0, not a number). The device would otherwise take
// its default of 30 in its place and stream at a rate the user never asked for, without a word.
void checkFrameRate(const std::string& node, const NodeSpec& spec, const std::string& what, double fps) {
    if(fps > 0.0) return;
    std::ostringstream text;
    text << node << " (id " << spec.id << "): " << what << " asks for " << fps << " fps; a frame rate must be above 0";
    throw std::runtime_error(text.str());
}

// The sensor's rate as the host's node leaves it: -1 when the user gave none (and, for the nodes
// whose getFps() says so, 0 too), which is the camera's default of 30.
double sensorFrameRate(const std::string& node, const NodeSpec& spec, float fps, bool zeroIsDefault) {
    if(fps == -1.0f || (zeroIsDefault && fps == 0.0f)) return 30.0;
    checkFrameRate(node, spec, "sensor", fps);
    return fps;
}

std::unique_ptr<NodeRunner> makeCamera(const NodeSpec& spec, RunnerContext& context) {
    const auto properties = decodeProperties<CameraProperties>(spec);
    const CameraBoardSocket socket = resolveSocket(context, properties.boardSocket, spec);
    const CameraFeatures& features = *featuresOf(context, socket);
    const int sensorWidth = properties.resolutionWidth > 0 ? properties.resolutionWidth : features.width;
    const int sensorHeight = properties.resolutionHeight > 0 ? properties.resolutionHeight : features.height;
    const bool grey = isMono(features);
    const double cameraFps = sensorFrameRate("Camera", spec, properties.fps, false);
    std::vector<Stream> streams;
    for(std::size_t i = 0; i < properties.outputRequests.size(); ++i) {
        const auto& request = properties.outputRequests[i];
        Stream stream;
        stream.port = {"dynamicOutputs", std::to_string(i)};
        const auto size = pick(request.size);
        stream.output.type = request.type.value_or(grey ? ImgFrame::Type::GRAY8 : ImgFrame::Type::NV12);
        if(request.ispOutput) stream.output.type = grey ? ImgFrame::Type::GRAY8 : ImgFrame::Type::NV12;
        // Checked while still unsigned and 32 bits wide, before it becomes the frame's int size.
        if(size) checkOutputSize("Camera", spec, std::to_string(i), size->first, size->second, stream.output.type);
        stream.output.width = size ? static_cast<int>(size->first) : sensorWidth;
        stream.output.height = size ? static_cast<int>(size->second) : sensorHeight;
        stream.output.fit = fitOf(request.resizeMode);
        stream.fps = pick(request.fps).value_or(cameraFps);
        checkFrameRate("Camera", spec, "output " + std::to_string(i), stream.fps);
        stream.output.undistorted = request.enableUndistortion.value_or(false) && !request.ispOutput;
        if(request.alphaScaling) {
            // The host keeps the scaling within [0, 1]; properties that come otherwise are refused
            // here, before they reach OpenCV's free scaling.
            const float alpha = *request.alphaScaling;
            if(!(alpha >= 0.0f && alpha <= 1.0f)) {
                throw std::runtime_error("Camera (id " + std::to_string(spec.id) + "): output " + std::to_string(i) + " asks for alpha scaling " + std::to_string(alpha)
                                         + "; it must lie between 0 and 1");
            }
            stream.output.alphaScaling = alpha;
        }
        stream.poolFrames = properties.numFramesPoolOutputs.value_or(DefaultOutputPoolFrames);
        if(!canConvertTo(stream.output.type)) {
            throw std::runtime_error("Camera (id " + std::to_string(spec.id) + "): output " + std::to_string(i) + " asks for frame type "
                                     + ImgFrame::typeToString(stream.output.type) + ", which the emulated camera cannot produce");
        }
        streams.push_back(stream);
    }
    Stream raw;
    raw.port = {"", "raw"};
    raw.output.width = sensorWidth;
    raw.output.height = sensorHeight;
    raw.output.type = ImgFrame::Type::RAW10;
    raw.fps = cameraFps;
    raw.poolFrames = properties.numFramesPoolRaw;
    streams.push_back(raw);
    return std::make_unique<CameraRunner>(spec, context, socket, sensorWidth, sensorHeight, grey, std::move(streams), properties.initialControl);
}

// 4:2:0 outputs need even sizes; a derived size that comes out odd loses its last line or column.
int even(int length) {
    return length & ~1;
}

std::unique_ptr<NodeRunner> makeColorCamera(const NodeSpec& spec, RunnerContext& context) {
    const auto properties = decodeProperties<ColorCameraProperties>(spec);
    const CameraBoardSocket socket = resolveSocket(context, properties.boardSocket, spec);
    // The device derives its output sizes with the same rules the host's node reports to the
    // application (sensor table, ISP scale, explicit sizes).
    const auto [sensorWidth, sensorHeight] = engine::colorSensorSize(properties.resolution);
    const auto [ispWidth, ispHeight] = engine::colorIspSize(properties);
    const auto [videoWidth, videoHeight] = engine::colorVideoSize(properties);
    const auto [stillWidth, stillHeight] = engine::colorStillSize(properties);
    const double fps = sensorFrameRate("ColorCamera", spec, properties.fps, true);
    auto stream = [&](const char* name, int width, int height, ImgFrame::Type type, Fit fit, int poolFrames) {
        Stream s;
        s.port = {"", name};
        s.poolFrames = poolFrames;
        s.output.width = width;
        s.output.height = height;
        s.output.type = type;
        s.output.fit = fit;
        s.fps = fps;
        return s;
    };
    std::vector<Stream> streams;
    streams.push_back(stream("isp", even(ispWidth), even(ispHeight), ImgFrame::Type::YUV420p, Fit::Crop, properties.numFramesPoolIsp));
    streams.push_back(stream("video", even(videoWidth), even(videoHeight), ImgFrame::Type::NV12, Fit::Crop, properties.numFramesPoolVideo));
    // The preview's size is the user's, unsigned: checked before it becomes the frame's int size.
    checkOutputSize("ColorCamera", spec, "preview", properties.previewWidth, properties.previewHeight, properties.previewType);
    streams.push_back(stream("preview", static_cast<int>(properties.previewWidth), static_cast<int>(properties.previewHeight), properties.previewType,
                             properties.previewKeepAspectRatio ? Fit::Crop : Fit::Stretch, properties.numFramesPoolPreview));
    streams.push_back(stream("raw", sensorWidth, sensorHeight, ImgFrame::Type::RAW10, Fit::Crop, properties.numFramesPoolRaw));
    Stream still = stream("still", even(stillWidth), even(stillHeight), ImgFrame::Type::NV12, Fit::Crop, properties.numFramesPoolStill);
    still.still = true;
    streams.push_back(still);
    for(const auto& s : streams) checkOutputSize("ColorCamera", spec, s.port.second, s.output.width, s.output.height, s.output.type);
    if(!canConvertTo(properties.previewType)) {
        throw std::runtime_error("ColorCamera (id " + std::to_string(spec.id) + "): preview type " + ImgFrame::typeToString(properties.previewType)
                                 + " cannot be produced by the emulated camera");
    }
    return std::make_unique<CameraRunner>(spec, context, socket, sensorWidth, sensorHeight, false, std::move(streams), properties.initialControl);
}

std::unique_ptr<NodeRunner> makeMonoCamera(const NodeSpec& spec, RunnerContext& context) {
    const auto properties = decodeProperties<MonoCameraProperties>(spec);
    const CameraBoardSocket socket = resolveSocket(context, properties.boardSocket, spec);
    const auto [width, height] = engine::monoSensorSize(properties.resolution);
    Stream out;
    out.port = {"", "out"};
    out.output.width = width;
    out.output.height = height;
    out.output.type = ImgFrame::Type::GRAY8;
    out.fps = sensorFrameRate("MonoCamera", spec, properties.fps, true);
    out.poolFrames = properties.numFramesPool;
    Stream raw = out;
    raw.port = {"", "raw"};
    raw.poolFrames = properties.numFramesPoolRaw;
    raw.output.type = ImgFrame::Type::RAW10;
    return std::make_unique<CameraRunner>(spec, context, socket, width, height, true, std::vector<Stream>{out, raw}, properties.initialControl);
}

}  // namespace

void addCameraRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Camera"] = makeCamera;
    factories["ColorCamera"] = makeColorCamera;
    factories["MonoCamera"] = makeMonoCamera;
}

}  // namespace emulator
}  // namespace zel
