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

class PointCloud : public DeviceNodeCRTP<DeviceNode, PointCloud, PointCloudProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "PointCloud";

    /// The compute engine of one stream (or of the node, serving the default stream).
    class Impl;

    /// One depth stream's engine and transformation state, kept from group to group.
    struct DepthStream {
        DepthStream();
        DepthStream(DepthStream&&) noexcept;
        ~DepthStream();
        /// The stream's own engine; null for the default stream, which uses the node's.
        std::unique_ptr<Impl> impl;
        bool initialized = false;
        std::optional<ImgTransformation> lastTransformation;
        /// From the stream's reference camera into the target; written into the cloud's transformation.
        std::optional<Extrinsics> targetExtrinsics;
        /// The device and socket the stream's points are expressed in.
        Extrinsics outputExtrinsics;
        std::vector<Point3f> points;
        std::vector<Point3fRGBA> colorPoints;
    };

    /// The frames of one stream within one group.
    struct StreamFrames {
        std::string name;
        std::shared_ptr<ImgFrame> depth;
        /// Null when the group holds no colour image for the stream.
        std::shared_ptr<ImgFrame> color;
    };

    PointCloud();
    explicit PointCloud(std::unique_ptr<PointCloudProperties> props);
    ~PointCloud() override;

    /// The configuration the run loop starts with; the setters below write here.
    std::shared_ptr<PointCloudConfig> initialConfig;
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::PointCloudConfig, false}}, false}};

    Subnode<Sync> sync{*this, "sync"};
    InputMap& syncInputs = sync->inputs;
    /// The depth input of the default stream.
    Input& inputDepth = syncInputs["depth"];

    Output outputPointCloud{*this, {"outputPointCloud", "", {{DatatypeEnum::PointCloudData, false}}}};
    Output passthroughDepth{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// "depth" for the default stream, else "depth/" and the name.
    static std::string getDepthInputKey(const std::string& streamName);
    /// "color" for the default stream, else "color/" and the name.
    static std::string getColorInputKey(const std::string& streamName);
    /// The Sync input under `key`; one created by this call is non-blocking with room for 4.
    Input& getSyncInput(const std::string& key);
    Input& getDepthInput(const std::string& streamName);
    Input& getColorInput(const std::string& streamName = "");
    /// The names of the streams whose depth inputs exist, in ascending byte order.
    std::vector<std::string> getDepthInputNames() const;

    void setNumFramesPool(int numFramesPool);
    void useCPU();
    /// 0 threads counts as 1.
    void useCPUMT(unsigned int numThreads = 2);
    void useGPU(unsigned int device = 0);
    /// At least 1; switches between CPU and CPU_MT by the count, keeps GPU.
    PointCloud& setNumThreads(unsigned int numThreads);
    unsigned int getNumThreads() const;
    /// CPU for CPU and CPU_MT, GPU for GPU; std::invalid_argument for another stored method.
    ImageManipBackend getBackend() const;
    PointCloud& setBackend(ImageManipBackend backend);
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    void setTargetCoordinateSystem(CameraBoardSocket socket);
    void setTargetCoordinateSystem(HousingCoordinateSystem housing);
    void setTargetCoordinateSystem(CameraBoardSocket socket, bool useSpecTranslation);
    void setTargetCoordinateSystem(HousingCoordinateSystem housing, bool useSpecTranslation);
    void setTargetCoordinateSystem(const std::string& deviceId, CameraBoardSocket socket);
    void setTargetCoordinateSystem(const std::string& deviceId, HousingCoordinateSystem housing);

    /// The calibration used for `deviceId`'s camera and housing targets (needed for offline streams);
    /// every stream recomputes its transformation with its next frame.
    void setDeviceCalibration(const std::string& deviceId, const CalibrationHandler& calibration);

    /// Refuses device execution on QEL2; copies `initialConfig` into the properties.
    PointCloudProperties& getProperties() override;
    void buildInternal() override;
    void buildStage1() override;
    void run() override;

   protected:
    /// The hook that supplies a GPU back end; this node has none.
    virtual std::shared_ptr<PointCloudGpuBackend> createGpuBackend(unsigned int deviceIndex, std::shared_ptr<spdlog::logger> logger);

    // The steps of the run loop, one per stage of a group.
    DepthStream& getDepthStream(const std::string& name);
    Impl& getImpl(DepthStream& stream);
    void applyComputeSettings(Impl& impl);
    std::vector<StreamFrames> collectStreamFrames(const MessageGroup& group);
    bool isValidDepthFrame(const ImgFrame& depth);
    bool canColorize(const ImgFrame& depth, const ImgFrame& color);
    /// Virtual so that a test can watch the stream initialisations happen.
    virtual void initialize(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config);
    void setCoordinateTransformation(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config);
    Extrinsics::Matrix4x4 getReferenceToDeviceOrigin(
        const std::string& refDeviceId, CameraBoardSocket refSocket, const std::string& targetDeviceId, CameraBoardSocket& targetSocketOut, LengthUnit unit);
    CalibrationHandler getCalibrationFor(const std::string& deviceId);
    std::string getReferenceDeviceId(const Extrinsics& extrinsics);
    bool hasTransformationChanged(DepthStream& stream, const ImgFrame& depth);
    bool haveCommonTargetCoordinateSystem(const std::vector<StreamFrames>& streams);
    /// All streams' points into `cloud`, in list order; the number of points.
    template <typename PointT>
    std::uint64_t computeStreams(const std::vector<StreamFrames>& streams, bool organized, PointCloudData& cloud);
    /// Handles one group; false when it was discarded.
    bool processGroup(const MessageGroup& group, std::shared_ptr<PointCloudConfig>& config, std::uint32_t& calibrationId, SteadyTime t0);
    std::uint32_t readCalibrationId();

    Input inSync{*this, {"inSync", "", false, 0, {{DatatypeEnum::MessageGroup, true}}, false}};

   private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace node
}  // namespace zel
