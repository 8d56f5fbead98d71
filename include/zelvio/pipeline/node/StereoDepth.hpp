// The device's stereo-depth engine: settings, ports, the rectification and sync children that pair
// the two images before the engine, presets per device generation and rectification meshes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/StereoDepthProperties.hpp"

namespace zel {
namespace node {

class StereoDepth : public DeviceNodeCRTP<DeviceNode, StereoDepth, StereoDepthProperties, true> {
   public:
    static constexpr const char* NAME = "StereoDepth";

    /// Named bundles of engine settings; the numbers are fixed.
    enum class PresetMode : std::uint32_t {
        FAST_ACCURACY = 0,
        FAST_DENSITY = 1,
        DEFAULT = 2,
        FACE = 3,
        HIGH_DETAIL = 4,
        ROBOTICS = 5,
        DENSITY = 6,
        ACCURACY = 7,
    };

    StereoDepth();
    /// Carries a stored properties struct: no children, and build stages do nothing.
    explicit StereoDepth(std::unique_ptr<StereoDepthProperties> props);
    explicit StereoDepth(const std::shared_ptr<Device>& device);
    ~StereoDepth() override;

    Subnode<Rectification> rectification{*this, "rectification"};
    Subnode<Sync> rectificationSync{*this, "rectificationSync"};
    /// Receives the sync child's groups under "inputSynced".
    InputMap syncedInputs{*this, "", {"", "", true, 3, {{DatatypeEnum::MessageGroup, false}}, false}};
    /// The configuration the engine starts with; setters and presets edit it.
    std::shared_ptr<StereoDepthConfig> initialConfig = std::make_shared<StereoDepthConfig>(properties.initialConfig);

    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::StereoDepthConfig, false}}, false}};
    Input inputAlignTo{*this, {"inputAlignTo", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, true}};
    Input left{*this, {"left", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    Input right{*this, {"right", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output disparity{*this, {"disparity", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output syncedLeft{*this, {"syncedLeft", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output syncedRight{*this, {"syncedRight", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output rectifiedLeft{*this, {"rectifiedLeft", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output rectifiedRight{*this, {"rectifiedRight", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output outConfig{*this, {"outConfig", "", {{DatatypeEnum::StereoDepthConfig, false}}}};
    Output debugDispLrCheckIt1{*this, {"debugDispLrCheckIt1", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output debugDispLrCheckIt2{*this, {"debugDispLrCheckIt2", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output debugExtDispLrCheckIt1{*this, {"debugExtDispLrCheckIt1", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output debugExtDispLrCheckIt2{*this, {"debugExtDispLrCheckIt2", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output debugDispCostDump{*this, {"debugDispCostDump", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output confidenceMap{*this, {"confidenceMap", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// With `autoCreateCameras`, creates and links the device's first stereo pair and applies the
    /// preset for the device; without it nothing happens.
    std::shared_ptr<StereoDepth> build(bool autoCreateCameras,
                                       PresetMode presetMode = PresetMode::DEFAULT,
                                       std::pair<int, int> size = {640, 400},
                                       std::optional<float> fps = std::nullopt);

    void setMeshStep(int width, int height);
    void setInputResolution(int width, int height);
    void setInputResolution(const std::tuple<int, int>& resolution);
    void setOutputKeepAspectRatio(bool keep);
    /// Sets the configuration's align mode and resets the alignment camera to AUTO.
    void setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign align);
    void setDepthAlign(CameraBoardSocket camera);
    void setRectifyEdgeFillColor(int color);
    void setRuntimeModeSwitch(bool enable);
    void setNumFramesPool(int frames);
    void setPostProcessingHardwareResources(int numShaves, int numMemorySlices);
    void useHomographyRectification(bool use);
    void enableDistortionCorrection(bool enable);
    void setBaseline(float baseline);
    void setFocalLength(float focalLength);
    void setDisparityToDepthUseSpecTranslation(bool use);
    void setRectificationUseSpecTranslation(bool use);
    void setDepthAlignmentUseSpecTranslation(bool use);
    void setFrameSync(bool enable);
    /// Refused on QEL4 devices.
    void setOutputSize(int width, int height);
    void setExtendedDisparity(bool enable);
    void setLeftRightCheck(bool enable);
    void setSubpixel(bool enable);
    void setSubpixelFractionalBits(int bits);
    void setRectification(bool enable);
    void setAlphaScaling(float alpha);

    /// The preset of the device's generation; needs a device.
    void setDefaultProfilePreset(PresetMode mode);
    void setQel2ProfilePreset(PresetMode mode);
    void setQel4ProfilePreset(PresetMode mode);

    /// Two meshes of equal length, stored as the assets "meshLeft" and "meshRight".
    void loadMeshData(const std::vector<std::uint8_t>& left, const std::vector<std::uint8_t>& right);
    void loadMeshFiles(const std::filesystem::path& left, const std::filesystem::path& right);

    /// The properties with the current `initialConfig` copied in.
    StereoDepthProperties& getProperties() override;
    void buildInternal() override;
    /// Reroutes `left` and `right` through the rectification and sync children.
    void buildStage1() override;

   private:
    void refreshConfig();
};

}  // namespace node
}  // namespace zel
