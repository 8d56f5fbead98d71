// The PointCloud node on the emulated device (QEL3 and QEL4 devices, as the real ones): the groups of
// the device's Sync go through the library's point-cloud engine and stream transformation
// (src/pipeline/node/host/pointcloud), with the calibration the device uses now.
#include <map>
#include <optional>

#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/pointcloud/CloudLayout.hpp"
#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "pipeline/node/host/pointcloud/PointCloudTransform.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/properties/PointCloudProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// "depth" is the default stream, "depth/<name>" a named one, as on the host.
std::optional<std::string> depthStreamName(const std::string& key) {
    // An empty string is a valid result, the default stream; nullopt means the key is no depth
    // stream at all. Callers must test the optional and not the string.
    if(key == "depth") return std::string();
    // "depth/" is six characters long, so "depth/left" gives "left", while a bare "depth/" is
    // refused; it would otherwise yield the empty name and clash with the default stream.
    if(key.size() > 6 && key.compare(0, 6, "depth/") == 0) return key.substr(6);
    return std::nullopt;
}

// The counterpart of depthStreamName: the empty name gives "color" and "left" gives "color/left".
std::string colourKey(const std::string& stream) {
    return stream.empty() ? "color" : "color/" + stream;
}

std::uint64_t bytesOf(const ImgFrame& frame, std::uint64_t bytesPerPixel) {
    // The cast comes first so that the whole product is computed in 64 bits. A 640 x 400 frame
    // takes 512000 bytes at 2 bytes per pixel and 768000 at 3.
    return static_cast<std::uint64_t>(frame.getWidth()) * frame.getHeight() * bytesPerPixel;
}

// A group the device cannot use costs that group: it is reported (the first of a run of failures
// of one kind) and skipped.
class PointCloudRunner final : public ThreadedRunner {
   public:
    PointCloudRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context), logger_(spdlog::default_logger()) {
        // QEL2 devices cannot run it (the host node refuses to describe it to them).
        if(context.platform != X_LINK_QEL3 && context.platform != X_LINK_QEL4) throw std::runtime_error("The emulated device runs PointCloud on QEL3 and QEL4 devices only");
        properties_ = decodeProperties<PointCloudProperties>(spec);
        config_ = std::make_shared<PointCloudConfig>(properties_.initialConfig);
        syncInput_ = declareInput("", "inSync", false, 4);
        configInput_ = declareInput("", "inputConfig", false, 4);
        declareOutput("", "outputPointCloud");
        declareOutput("", "passthroughDepth");
    }

   private:
    // State kept per depth stream between groups. initialized tells whether the engine matches the
    // current configuration, calibration and frame geometry; last is the transformation of the
    // latest depth frame, against which the next one is compared.
    struct Stream {
        engine::PointCloudEngine engine;
        bool initialized = false;
        std::optional<ImgTransformation> last;
        engine::StreamTransform transform;
    };
    struct Frames {
        std::string name;
        std::shared_ptr<ImgFrame> depth;
        // Null when the group has no colour message for the stream, or one that is not an image.
        std::shared_ptr<ImgFrame> colour;
    };

    // Finds the stream or creates it with its compute method, which is chosen once and survives
    // every re-initialisation. The reference stays valid while further streams are added, since
    // std::map does not move its elements.
    Stream& streamOf(const std::string& name) {
        auto it = streams_.find(name);
        if(it != streams_.end()) return it->second;
        Stream& stream = streams_[name];
        stream.engine.setLogger(logger_);
        // The device has no GPU back end: GPU runs on its CPU.
        if(properties_.computeMethod == PointCloudProperties::ComputeMethod::CPU_MT) {
            stream.engine.useCPUMT(properties_.numThreads);
        } else {
            stream.engine.useCPU();
        }
        return stream;
    }

    void resetAll() {
        // Only the flag drops; engines and last transformations stay. Each stream is set up again
        // by initialize() when process() next meets it.
        for(auto& entry : streams_) entry.second.initialized = false;
    }

    // The calibration in use now; a new revision replaces it before the group that sees it.
    void followCalibration() {
        // Without a source of calibrations over time, the one in the context is taken once and
        // kept.
        if(!context_.calibrationAt) {
            if(!calibration_) calibration_ = context_.calibration;
            return;
        }
        // The record is copied only when its revision moved.
        const auto moment = std::chrono::steady_clock::now();
        // The cheap test on the revision number alone; it applies only after a first calibration
        // has been loaded and when the context offers revisionAt.
        if(calibration_ && context_.revisionAt && context_.revisionAt(moment) <= revision_) return;
        const CalibrationState now = context_.calibrationAt(moment);
        // Repeated on the record itself, which covers a context without revisionAt. With revision_
        // at 3, a record of revision 3 changes nothing, while one of revision 4 resets the streams
        // and replaces the calibration.
        if(calibration_ && now.revision <= revision_) return;
        if(calibration_) resetAll();
        calibration_ = handlerOf(now.running);
        revision_ = now.revision;
    }

    // An empty result means the group is unusable: it holds no depth key, or one of its depth
    // messages is not an image, which discards the other streams too. The order is that of the
    // group's own container, and the first entry later supplies the cloud's metadata.
    std::vector<Frames> collect(const MessageGroup& group) {
        std::vector<Frames> frames;
        for(const auto& [key, message] : group.group) {
            const auto name = depthStreamName(key);
            if(!name) continue;
            auto depth = std::dynamic_pointer_cast<ImgFrame>(message);
            if(!depth) return {};
            frames.push_back({*name, std::move(depth), nullptr});
        }
        for(auto& f : frames) {
            const auto it = group.group.find(colourKey(f.name));
            if(it != group.group.end()) f.colour = std::dynamic_pointer_cast<ImgFrame>(it->second);
        }
        return frames;
    }

    // Brings the engine in line with this frame, the configuration and the calibration. The
    // initialized flag is set only near the end, so an exception on the way leaves the stream to
    // be tried again with the next group.
    void initialize(Stream& stream, const ImgFrame& depth) {
        // Must precede the call to streamTransform, which is given the unit read back from the
        // engine.
        stream.engine.setLengthUnit(config_->getLengthUnit());
        const auto k = depth.transformation.getIntrinsicMatrix();
        // The arguments are the focal lengths in x and y, then the principal point in x and y,
        // taken from the 3 x 3 intrinsic matrix.
        stream.engine.setIntrinsics(k[0][0], k[1][1], k[0][2], k[1][2], depth.getWidth(), depth.getHeight());
        stream.engine.setDistortion(depth.transformation.getDistortionModel(), depth.transformation.getDistortionCoefficients());
        engine::TransformSources sources;
        sources.calibrationFor = [this](const std::string&) { return *calibration_; };
        // A target on another device ends here with an exception, which process() reports as a
        // failed initialisation, giving up the group.
        sources.toDeviceOrigin = [](const std::string&, CameraBoardSocket, const std::string& target, CameraBoardSocket&, LengthUnit) -> engine::Matrix4 {
            throw std::runtime_error("PointCloud on the device cannot express the cloud relative to device '" + target + "'");
        };
        auto transform = engine::streamTransform(depth, *config_, stream.engine.getLengthUnit(), depth.transformation.getExtrinsics().toDeviceId, sources, *logger_);
        if(transform.applied) {
            stream.engine.setExtrinsics(engine::toRows(*transform.applied));
        } else {
            // The engine outlives re-initialisation, so a matrix from an earlier configuration
            // would still be applied if it were not cleared.
            stream.engine.clearExtrinsics();
        }
        stream.transform = std::move(transform);
        stream.initialized = true;
        context_.observations->pointCloudInitialized(spec_.id, revision_);
    }

    // Colour is read pixel for pixel beside depth, hence the equal sizes. The buffer may be longer
    // than width x height x 3 but not shorter.
    bool colourUsable(const ImgFrame& depth, const ImgFrame& colour) const {
        return colour.getWidth() == depth.getWidth() && colour.getHeight() == depth.getHeight() && colour.getType() == ImgFrame::Type::RGB888i
               && colour.getData().size() >= bytesOf(colour, 3);
    }

    // The group's cloud, or null when the group cannot be used.
    std::shared_ptr<PointCloudData> process(const MessageGroup& group, const std::vector<Frames>& frames) {
        // All streams are set up and checked before any points are computed, so a group is used
        // whole or not at all.
        for(const auto& f : frames) {
            Stream& stream = streamOf(f.name);
            if(!stream.last || !stream.last->isEqualTransformation(f.depth->transformation)) {
                // Stored before initialize() runs; if that throws, the next equal frame is still
                // retried because initialized remains false.
                stream.last = f.depth->transformation;
                stream.initialized = false;
            }
            if(stream.engine.getWidth() != f.depth->getWidth() || stream.engine.getHeight() != f.depth->getHeight()) stream.initialized = false;
            if(!stream.initialized) {
                try {
                    initialize(stream, *f.depth);
                } catch(const std::exception& e) {
                    warnOnce(initWarned_, "cannot initialize depth stream '" + f.name + "': " + e.what());
                    return nullptr;
                }
                // As on the host, a stream that initialises ends a run of failures: the next one
                // (another configuration the device cannot follow) is reported in its turn.
                initWarned_ = false;
            }
            // The length must match exactly: 512000 bytes for a 640 x 400 frame.
            if(f.depth->getType() != ImgFrame::Type::RAW16 || f.depth->getData().size() != bytesOf(*f.depth, 2)) {
                warnOnce(depthWarned_, "a depth frame that is not RAW16 of its size was skipped");
                return nullptr;
            }
        }
        // Each further stream is compared with the first, since their points end up in one buffer
        // and must share a coordinate system. A single stream skips the loop.
        for(std::size_t i = 1; i < frames.size(); ++i) {
            if(!streamOf(frames[0].name).transform.outputExtrinsics.hasCompatibleCoordinateSystem(streamOf(frames[i].name).transform.outputExtrinsics)) {
                warnOnce(targetWarned_, "depth streams without a common target coordinate system were skipped");
                return nullptr;
            }
        }
        bool colourise = true;
        // All or nothing: coloured and plain points have different types, and one cloud carries a
        // single colour flag. With two depth streams and one colour frame, the whole cloud is
        // depth only.
        for(const auto& f : frames) colourise = colourise && f.colour && colourUsable(*f.depth, *f.colour);

        const bool organized = config_->getOrganized();
        std::vector<std::uint8_t> bytes;
        // Counts points over all streams, not bytes, for setCloudSize below.
        std::uint64_t count = 0;
        for(const auto& f : frames) {
            Stream& stream = streamOf(f.name);
            if(colourise) {
                std::vector<Point3fRGBA> points;
                stream.engine.computeColorized(f.depth->getData(), f.depth->data, f.colour->getData(), f.colour->data, organized, points);
                append(bytes, points);
                count += points.size();
            } else {
                std::vector<Point3f> points;
                stream.engine.computeDepthOnly(f.depth->getData(), f.depth->data, organized, points);
                append(bytes, points);
                count += points.size();
            }
        }
        auto cloud = std::make_shared<PointCloudData>();
        // The first depth frame stands for the group in the instance number and the
        // transformation.
        const ImgFrame& first = *frames.front().depth;
        cloud->setInstanceNum(first.getInstanceNum());
        cloud->setData(std::move(bytes));
        cloud->setColor(colourise);
        engine::setCloudSize(*cloud, frames, count, organized);
        engine::setCloudTransformation(*cloud, first, group, frames.size(), streamOf(frames.front().name).transform.targetExtrinsics, config_->getLengthUnit());
        // Left until the points, the colour flag and the size are in place.
        cloud->updateBoundingBox();
        return cloud;
    }

    template <typename PointT>
    static void append(std::vector<std::uint8_t>& bytes, const std::vector<PointT>& points) {
        // Points are copied as raw memory, so the cloud's bytes follow the in-memory layout of
        // PointT, and PointT must be trivially copyable.
        const auto* begin = reinterpret_cast<const std::uint8_t*>(points.data());
        bytes.insert(bytes.end(), begin, begin + points.size() * sizeof(PointT));
    }

    void warnOnce(bool& warned, const std::string& text) {
        // The caller owns the flag, one per kind of failure, so a warning of one kind does not
        // silence another.
        if(warned) return;
        warned = true;
        spdlog::warn("PointCloud (id {}): {}", spec_.id, text);
    }

    void loop() override {
        // Loads the first calibration before any group is taken.
        followCalibration();
        while(running()) {
            // Nobody takes the clouds: the groups stay in their queue, which keeps the newest.
            if(!hasConsumers({"", "outputPointCloud"})) {
                // Consumers are looked for again every 100 ms; a false result from the sleep ends
                // the loop.
                if(!sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) return;
                continue;
            }
            const auto group = std::dynamic_pointer_cast<MessageGroup>(syncInput_->get<ADatatype>());
            if(!group) continue;
            const auto frames = collect(*group);
            // Checked before the configuration queue is read, so an unusable group leaves a
            // waiting configuration for the next one. process() also relies on it when it calls
            // frames.front().
            if(frames.empty()) {
                warnOnce(emptyWarned_, "a group without a usable depth frame was skipped");
                continue;
            }
            if(auto config = configInput_->tryGet<PointCloudConfig>()) {
                config_ = std::move(config);
                // Length unit and target coordinate system are applied only in initialize(), so a
                // new configuration takes effect by forcing every stream through it again.
                resetAll();
            }
            // Followed again for each usable group, ahead of process(), so that streams reset by a
            // new revision are initialised with the new calibration.
            followCalibration();
            std::shared_ptr<PointCloudData> cloud;
            try {
                cloud = process(*group, frames);
            } catch(const std::exception& e) {
                spdlog::warn("PointCloud (id {}): group skipped: {}", spec_.id, e.what());
                continue;
            }
            // Null means process() has already handled the report, so nothing is added here.
            if(!cloud) continue;
            send({"", "outputPointCloud"}, cloud);
            if(hasConsumers({"", "passthroughDepth"})) {
                // Depth passes through only after its cloud has been sent; a skipped group sends
                // neither. Each stream's frame goes out as a separate message, in the order of
                // collect().
                for(const auto& f : frames) send({"", "passthroughDepth"}, f.depth);
            }
        }
    }

    RunnerContext& context_;
    std::shared_ptr<spdlog::logger> logger_;
    PointCloudProperties properties_;
    std::shared_ptr<PointCloudConfig> config_;
    std::shared_ptr<MessageQueue> syncInput_;
    std::shared_ptr<MessageQueue> configInput_;
    // Keyed by stream name, with the empty string for the default stream.
    std::map<std::string, Stream> streams_;
    std::optional<CalibrationHandler> calibration_;
    // Revision of the calibration in calibration_; it has meaning only when that was loaded
    // through calibrationAt.
    std::uint32_t revision_ = 0;
    bool initWarned_ = false;
    bool depthWarned_ = false;
    bool targetWarned_ = false;
    bool emptyWarned_ = false;
};

}  // namespace

void addPointCloudRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["PointCloud"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<PointCloudRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
