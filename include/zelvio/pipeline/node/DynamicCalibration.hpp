// Recalibrates the cameras of one device on commands, from synchronised image groups of its cameras.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/DynamicCalibrationProperties.hpp"

namespace tuvo {
class CameraSensorHandle;
}

namespace zel {
namespace node {

class CalibrationChildReport;

class DynamicCalibration : public DeviceNodeCRTP<DeviceNode, DynamicCalibration, DynamicCalibrationProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "DynamicCalibration";

    /// One camera registered with the calibration engine.
    struct ConnectedSensor {
        CameraBoardSocket socket = CameraBoardSocket::AUTO;
        std::vector<std::vector<float>> intrinsics;
        std::vector<float> distortion;
        CameraModel distortionModel = CameraModel::PERSPECTIVE;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::shared_ptr<const tuvo::CameraSensorHandle> sensorHandle;
    };

    DynamicCalibration();
    ~DynamicCalibration() override;

    Input inputControl{*this, {"inputControl", "", false, 5, {{DatatypeEnum::DynamicCalibrationControl, false}}, false}};
    Output calibrationOutput{*this, {"calibrationOutput", "", {{DatatypeEnum::DynamicCalibrationResult, false}}}};
    Output qualityOutput{*this, {"qualityOutput", "", {{DatatypeEnum::CalibrationQuality, false}}}};
    Output metricsOutput{*this, {"metricsOutput", "", {{DatatypeEnum::CalibrationMetrics, false}}}};
    Output coverageOutput{*this, {"coverageResult", "", {{DatatypeEnum::CoverageData, false}}}};
    /// Only the newest image group waits here: a load always takes the latest images.
    Input syncInput{*this, {"inSync", "", false, 1, {{DatatypeEnum::MessageGroup, true}}, false}};

    Subnode<Sync> sync{*this, "sync"};
    /// The Sync subnode's inputs; one image per linked input goes into each group under its name.
    InputMap& syncInputs = sync->inputs;
    const std::string leftInputName = "left";
    const std::string rightInputName = "right";
    const std::string rgbInputName = "rgb";
    /// Link the cameras here before the pipeline is built; the build drops the unlinked ones, after
    /// which their references must not be used.
    Input& left = syncInputs[leftInputName];
    Input& right = syncInputs[rightInputName];
    Input& rgb = syncInputs[rgbInputName];

    /// Where the node runs; its Sync subnode follows, so that images are grouped where they are used.
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override {
        return runOnHost_;
    }
    DynamicCalibrationProperties& getProperties() override {
        return properties;
    }

    /// The Sync subnode groups on the host and feeds `syncInput`.
    void buildInternal() override;
    /// Placed on the device, the node takes commands only from nodes on the same device: a control
    /// message carries no command over the link. Throws std::invalid_argument otherwise.
    void buildStage1() override;
    /// Drops the image inputs nothing is linked to, so that the Sync node waits only for linked
    /// cameras; one input always stays.
    void postBuildStage() override;
    /// Registers the cameras of the first image group, then serves commands until stopped.
    void run() override;

    /// The first registered camera of the socket, or null.
    const ConnectedSensor* findConnectedSensor(CameraBoardSocket socket) const;

   private:
    friend void reportToOwner(DynamicCalibration& child, std::shared_ptr<CalibrationChildReport> report);
    struct Impl;
    bool runOnHost_ = true;
    std::unique_ptr<Impl> pimpl_;
};

/// A Sampson error in normalised units times the mean focal length in pixels.
float sampsonErrorToPixels(float error, float scalePx);
/// The mean focal length in pixels of the socket's camera at the given size.
float sampsonErrorScalePx(const CalibrationHandler& calibration, CameraBoardSocket socket, const std::pair<int, int>& size);

}  // namespace node
}  // namespace zel
