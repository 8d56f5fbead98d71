// A chain of depth filters (median, spatial, speckle, temporal) applied in a configurable order; it
// runs on the host unless told otherwise.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/ImageFiltersProperties.hpp"

namespace zel {
namespace node {

class ImageFilters : public DeviceNodeCRTP<DeviceNode, ImageFilters, ImageFiltersProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "ImageFilters";

    ImageFilters() = default;
    explicit ImageFilters(std::unique_ptr<ImageFiltersProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~ImageFilters() override;

    /// The chain the node starts with; edits reach the node when the pipeline starts.
    std::shared_ptr<ImageFiltersConfig> initialConfig = std::make_shared<ImageFiltersConfig>(properties.initialConfig);

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output output{*this, {"output", "", {{DatatypeEnum::ImgFrame, false}}}};
    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::ImageFiltersConfig, true}}, false}};

    /// Replaces the initial chain by the preset's.
    std::shared_ptr<ImageFilters> build(ImageFiltersPresetMode mode);
    /// Links `source` to "input", then applies the preset.
    std::shared_ptr<ImageFilters> build(Output& source, ImageFiltersPresetMode mode);
    void setDefaultProfilePreset(ImageFiltersPresetMode mode);

    /// Device execution is refused on QEL2 devices.
    void setRunOnHost(bool runOnHost);
    bool runOnHost() const override {
        return runOnHost_;
    }
    void run() override;

    /// The properties with the current `initialConfig` copied in.
    ImageFiltersProperties& getProperties() override;
    /// Runs on the starting thread before the loop's own: takes the chain the loop starts from.
    void onStart() override;

   private:
    bool runOnHost_ = true;
    /// The chain of the present run, taken by onStart; the loop never reads `initialConfig`, which
    /// getProperties writes on whichever thread asks for the properties.
    ImageFiltersConfig startConfig;
};

}  // namespace node
}  // namespace zel
