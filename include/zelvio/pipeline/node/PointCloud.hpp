// Turns depth frames of one or more streams, optionally coloured, into one point cloud per
// synchronised group, in the coordinate system its configuration asks for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/common/HousingCoordinateSystem.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Point3fRGBA.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/node/PointCloudGpuBackend.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/ImageManipBackend.hpp"
#include "zelvio/properties/PointCloudProperties.hpp"

namespace zel {
namespace node {

/// Turns depth frames into 3D points (in millimetres, in the depth camera's frame or the target coordinate
/// system you set), coloured when a colour frame of the same moment is linked. Runs on the device (not on
/// QEL2) or on the host with setRunOnHost(true); several named depth streams can be merged into one cloud.
class PointCloud : public DeviceNodeCRTP<DeviceNode, PointCloud, PointCloudProperties, true>, public HostRunnable {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "PointCloud";

    /// The compute engine of one stream (or of the node, serving the default stream).
    class Impl;

    /// One depth stream's engine and transformation state, kept from group to group.
    struct DepthStream {
        DepthStream();
        /// Moves a stream's engine and state.
        DepthStream(DepthStream&&) noexcept;
        ~DepthStream();
        /// The stream's own engine; null for the default stream, which uses the node's.
        std::unique_ptr<Impl> impl;
        /// Whether the engine has been set up for the stream's frame geometry.
        bool initialized = false;
        /// The frame transformation the engine was set up for; a change sets it up again.
        std::optional<ImgTransformation> lastTransformation;
        /// From the stream's reference camera into the target; written into the cloud's transformation.
        std::optional<Extrinsics> targetExtrinsics;
        /// The device and socket the stream's points are expressed in.
        Extrinsics outputExtrinsics;
        /// The stream's points of the last group, reused between groups.
        std::vector<Point3f> points;
        /// The stream's coloured points of the last group, reused between groups.
        std::vector<Point3fRGBA> colorPoints;
    };

    /// The frames of one stream within one group.
    struct StreamFrames {
        /// The stream's name; empty for the default stream.
        std::string name;
        /// The stream's depth frame.
        std::shared_ptr<ImgFrame> depth;
        /// Null when the group holds no colour image for the stream.
        std::shared_ptr<ImgFrame> color;
    };

    /// A point cloud node on the pipeline's master device; link depth to `inputDepth`.
    PointCloud();
    /// A node with ready-made properties, for pipelines rebuilt from a schema.
    explicit PointCloud(std::unique_ptr<PointCloudProperties> props);
    /// Stops the host thread when the node runs on the host.
    ~PointCloud() override;

    /// The configuration the run loop starts with; the setters below write here.
    std::shared_ptr<PointCloudConfig> initialConfig;
    /// New settings (organised output, transformation, length unit) while the pipeline runs.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::PointCloudConfig, false}}, false}};

    /// Pairs each stream's depth with its colour before the points are computed.
    Subnode<Sync> sync{*this, "sync"};
    /// The Sync node's inputs: one depth and optionally one colour input per stream.
    InputMap& syncInputs = sync->inputs;
    /// The depth input of the default stream.
    Input& inputDepth = syncInputs["depth"];

    /// The cloud of each depth frame (or of each group of streams): points and, when colour was linked, their
    /// colours.
    Output outputPointCloud{*this, {"outputPointCloud", "", {{DatatypeEnum::PointCloudData, false}}}};
    /// The depth frames the clouds were made from.
    Output passthroughDepth{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// "depth" for the default stream, else "depth/" and the name.
    static std::string getDepthInputKey(const std::string& streamName);
    /// "color" for the default stream, else "color/" and the name.
    static std::string getColorInputKey(const std::string& streamName);
    /// The Sync input under `key`; one created by this call is non-blocking with room for 4.
    Input& getSyncInput(const std::string& key);
    /// The depth input of the stream `streamName`, made on first use ("" is the default stream).
    Input& getDepthInput(const std::string& streamName);
    /// The colour input of the stream `streamName`, made on first use; linking one colours the stream's
    /// points.
    Input& getColorInput(const std::string& streamName = "");
    /// The names of the streams whose depth inputs exist, in ascending byte order.
    std::vector<std::string> getDepthInputNames() const;

    /// How many clouds the output keeps in its pool.
    void setNumFramesPool(int numFramesPool);
    /// Computes on one CPU thread.
    void useCPU();
    /// 0 threads counts as 1.
    void useCPUMT(unsigned int numThreads = 2);
    /// Computes on the GPU numbered `device` (on hosts with a GPU back end).
    void useGPU(unsigned int device = 0);
    /// At least 1; switches between CPU and CPU_MT by the count, keeps GPU.
    PointCloud& setNumThreads(unsigned int numThreads);
    /// The number of threads that compute points.
    unsigned int getNumThreads() const;
    /// CPU for CPU and CPU_MT, GPU for GPU; std::invalid_argument for another stored method.
    ImageManipBackend getBackend() const;
    /// Computes on the CPU (one thread, or several with setNumThreads()) or on the GPU.
    PointCloud& setBackend(ImageManipBackend backend);
    /// Runs the node on the host instead of the device; set before the pipeline is built.
    void setRunOnHost(bool runOnHost);
    /// Whether the node runs on the host.
    bool runOnHost() const override;

    /// Expresses the points in the coordinate system of the camera at `socket` instead of the depth camera's.
    void setTargetCoordinateSystem(CameraBoardSocket socket);
    /// Expresses the points in a coordinate system of the device's housing (its front, its mounting point,
    /// ...).
    void setTargetCoordinateSystem(HousingCoordinateSystem housing);
    /// Expresses the points in the camera at `socket`'s system, with the design translation instead of the
    /// calibrated one when `useSpecTranslation`.
    void setTargetCoordinateSystem(CameraBoardSocket socket, bool useSpecTranslation);
    /// Expresses the points in a housing coordinate system, with the design translation when
    /// `useSpecTranslation`.
    void setTargetCoordinateSystem(HousingCoordinateSystem housing, bool useSpecTranslation);
    /// Expresses the points in the coordinate system of the camera at `socket` of another device, `deviceId`
    /// (needs a multi-device calibration).
    void setTargetCoordinateSystem(const std::string& deviceId, CameraBoardSocket socket);
    /// Expresses the points in a housing coordinate system of another device, `deviceId`.
    void setTargetCoordinateSystem(const std::string& deviceId, HousingCoordinateSystem housing);

    /// The calibration used for `deviceId`'s camera and housing targets (needed for offline streams);
    /// every stream recomputes its transformation with its next frame.
    void setDeviceCalibration(const std::string& deviceId, const CalibrationHandler& calibration);

    /// Refuses device execution on QEL2; copies `initialConfig` into the properties.
    PointCloudProperties& getProperties() override;
    /// Makes the Sync subnode's links.
    void buildInternal() override;
    /// Checks the linked streams and chooses the engine before the pipeline starts.
    void buildStage1() override;
    /// The host loop: one cloud per group of depth (and colour) frames.
    void run() override;

   protected:
    /// The hook that supplies a GPU back end; this node has none.
    virtual std::shared_ptr<PointCloudGpuBackend> createGpuBackend(unsigned int deviceIndex, std::shared_ptr<spdlog::logger> logger);

    // The steps of the run loop, one per stage of a group.
    /// The state of the stream `name`, made on first use.
    DepthStream& getDepthStream(const std::string& name);
    /// The engine that computes `stream`'s points.
    Impl& getImpl(DepthStream& stream);
    /// Hands the thread count and engine choice to `impl`.
    void applyComputeSettings(Impl& impl);
    /// Splits a group into each stream's depth and colour frames.
    std::vector<StreamFrames> collectStreamFrames(const MessageGroup& group);
    /// Whether `depth` is a frame the engine can use (16-bit depth of a known size).
    bool isValidDepthFrame(const ImgFrame& depth);
    /// Whether `color` can colour `depth`'s points (same size, a colour type).
    bool canColorize(const ImgFrame& depth, const ImgFrame& color);
    /// Virtual so that a test can watch the stream initialisations happen.
    virtual void initialize(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config);
    /// Sets up the transformation from the stream's camera into the target coordinate system.
    void setCoordinateTransformation(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config);
    /// The transformation from a reference camera to a target device's origin, in `unit`.
    Extrinsics::Matrix4x4 getReferenceToDeviceOrigin(
        const std::string& refDeviceId, CameraBoardSocket refSocket, const std::string& targetDeviceId, CameraBoardSocket& targetSocketOut, LengthUnit unit);
    /// The calibration of `deviceId` (set with setDeviceCalibration() or read from the device).
    CalibrationHandler getCalibrationFor(const std::string& deviceId);
    /// The device a frame's extrinsics refer to.
    std::string getReferenceDeviceId(const Extrinsics& extrinsics);
    /// Whether `depth`'s geometry differs from the one the stream was set up for.
    bool hasTransformationChanged(DepthStream& stream, const ImgFrame& depth);
    /// Whether every stream can be expressed in one common coordinate system.
    bool haveCommonTargetCoordinateSystem(const std::vector<StreamFrames>& streams);
    /// All streams' points into `cloud`, in list order; the number of points.
    template <typename PointT>
    std::uint64_t computeStreams(const std::vector<StreamFrames>& streams, bool organized, PointCloudData& cloud);
    /// Handles one group; false when it was discarded.
    bool processGroup(const MessageGroup& group, std::shared_ptr<PointCloudConfig>& config, std::uint32_t& calibrationId, SteadyTime t0);
    /// The calibration id of the node's device, to notice a new calibration.
    std::uint32_t readCalibrationId();

    /// The groups of depth and colour frames the Sync subnode makes.
    Input inSync{*this, {"inSync", "", false, 0, {{DatatypeEnum::MessageGroup, true}}, false}};

   private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace node
}  // namespace zel
