// Judges every pixel of a ToF depth frame by a confidence from its depth and amplitude, sends the
// depth with the pixels below a threshold set to 0 and the confidence as a RAW16 frame. Runs on the
// host unless told otherwise.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ToFDepthConfidenceFilterProperties.hpp"

namespace zel {
namespace node {

class ToFDepthConfidenceFilter : public DeviceNodeCRTP<DeviceNode, ToFDepthConfidenceFilter, ToFDepthConfidenceFilterProperties, true>,
                                 public HostRunnable {
   public:
    static constexpr const char* NAME = "DepthConfidenceFilter";

    ToFDepthConfidenceFilter() = default;
    explicit ToFDepthConfidenceFilter(std::unique_ptr<ToFDepthConfidenceFilterProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~ToFDepthConfidenceFilter() override;

    /// The threshold the node starts with; presets write into it.
    std::shared_ptr<ToFDepthConfidenceFilterConfig> initialConfig = std::make_shared<ToFDepthConfidenceFilterConfig>(properties.initialConfig);
    Input depth{*this, {"depth", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Input amplitude{*this, {"amplitude", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output filteredDepth{*this, {"filteredDepth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output confidence{*this, {"confidence", "", {{DatatypeEnum::ImgFrame, false}}}};
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::ToFDepthConfidenceFilterConfig, true}}, false}};

    std::shared_ptr<ToFDepthConfidenceFilter> build(ImageFiltersPresetMode mode);
    /// Links `depthSource` to "depth" and `amplitudeSource` to "amplitude", then applies the preset.
    std::shared_ptr<ToFDepthConfidenceFilter> build(Output& depthSource, Output& amplitudeSource, ImageFiltersPresetMode mode);
    void setDefaultProfilePreset(ImageFiltersPresetMode mode);
    /// Device execution is refused on QEL2 devices.
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override {
        return runOnHost_;
    }
    /// Fills the two RAW16 outputs (the depth frame's size, zero-filled payloads) from the inputs;
    /// throws std::runtime_error for frames other than RAW8 and RAW16.
    void applyDepthConfidenceFilter(std::shared_ptr<ImgFrame> depthFrame,
                                    std::shared_ptr<ImgFrame> amplitudeFrame,
                                    std::shared_ptr<ImgFrame> filteredDepthFrame,
                                    std::shared_ptr<ImgFrame> confidenceFrame,
                                    float threshold);
    void run() override;
    ToFDepthConfidenceFilterProperties& getProperties() override;
    /// Runs on the starting thread before the loop's own: takes the threshold the loop starts from.
    void onStart() override;

   private:
    bool runOnHost_ = true;
    /// The threshold of the present run, taken by onStart; the loop never reads `initialConfig`,
    /// which getProperties writes on whichever thread asks for the properties.
    float startThreshold_ = 0.0f;
};

}  // namespace node
}  // namespace zel
