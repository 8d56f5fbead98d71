// Depth statistics and 3D positions of regions of interest and of detections, on the device or on
// the host.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/properties/SpatialLocationCalculatorProperties.hpp"

namespace zel {
namespace node {

class SpatialLocationCalculator : public DeviceNodeCRTP<DeviceNode, SpatialLocationCalculator, SpatialLocationCalculatorProperties, true>,
                                  public HostRunnable {
   public:
    static constexpr const char* NAME = "SpatialLocationCalculator";

    SpatialLocationCalculator();
    explicit SpatialLocationCalculator(std::unique_ptr<SpatialLocationCalculatorProperties> props);
    ~SpatialLocationCalculator() override;

    /// The regions and settings the node starts with; edits reach the device when the pipeline starts.
    std::shared_ptr<SpatialLocationCalculatorConfig> initialConfig = std::make_shared<SpatialLocationCalculatorConfig>();

    /// Regions and settings while the pipeline runs.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::SpatialLocationCalculatorConfig, false}}, false}};
    /// 2D detections to place in 3D; read only when connected.
    Input inputDetections{*this, {"inputDetections", "", true, 1, {{DatatypeEnum::ImgDetections, false}}, false}};
    /// 16-bit depth frames (RAW16).
    Input inputDepth{*this, {"inputDepth", "", false, 4, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// One record per region of interest.
    Output out{*this, {"out", "", {{DatatypeEnum::SpatialLocationCalculatorData, false}}}};
    /// The detections with their 3D positions.
    Output outputDetections{*this, {"outputDetections", "", {{DatatypeEnum::SpatialImgDetections, false}}}};
    /// The depth frame that was used.
    Output passthroughDepth{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, false}}}};

    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override;

    /// The properties with the current `initialConfig` copied in.
    SpatialLocationCalculatorProperties& getProperties() override;
    void run() override;

   private:
    bool runOnHost_ = false;
    std::shared_ptr<SpatialLocationCalculatorConfig> current_;
};

}  // namespace node
}  // namespace zel
