// Finds AprilTag markers in frames: on the host for QEL2 and QEL3 devices (and without a device), on
// the device for QEL4.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/properties/AprilTagProperties.hpp"

namespace zel {
namespace node {

class AprilTag : public DeviceNodeCRTP<DeviceNode, AprilTag, AprilTagProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "AprilTag";

    AprilTag();
    explicit AprilTag(std::unique_ptr<AprilTagProperties> props);
    ~AprilTag() override;

    /// The detector configuration the node starts with; edits before the start reach the detector.
    std::shared_ptr<AprilTagConfig> initialConfig = std::make_shared<AprilTagConfig>(properties.initialConfig);

    /// Detector configurations while the pipeline runs.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::AprilTagConfig, false}}, false}};
    /// Frames to search.
    Input inputImage{*this, {"inputImage", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// The tags of each frame.
    Output out{*this, {"out", "", {{DatatypeEnum::AprilTags, false}}}};
    /// Not sent by the host loop.
    Output outConfig{*this, {"outConfig", "", {{DatatypeEnum::AprilTagConfig, false}}}};
    /// Each frame after its tags.
    Output passthroughInputImage{*this, {"passthroughInputImage", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Every frame waits for its own configuration message.
    void setWaitForConfigInput(bool wait);
    bool getWaitForConfigInput() const;
    /// Worker threads of the host detector; read when the loop starts.
    void setNumThreads(int numThreads);
    int getNumThreads() const;
    /// Overwritten when the pipeline is built: the platform decides.
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    /// The properties with the current `initialConfig` copied in.
    AprilTagProperties& getProperties() override;
    /// On the host without a device and for QEL2 and QEL3 devices, on the device for QEL4.
    void buildInternal() override;
    /// The same placement once the pipeline is built: a node is bound to its device after creation.
    void buildStage1() override;
    /// Runs on the starting thread before the loop's own: takes the settings the loop starts from.
    void onStart() override;
    void run() override;

   private:
    bool runOnHost_ = false;
    /// The settings of the present run, taken by onStart; the loop never reads `initialConfig`,
    /// which getProperties writes on whichever thread asks for the properties.
    AprilTagProperties startSettings_;
};

}  // namespace node
}  // namespace zel
