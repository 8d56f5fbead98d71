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

/// Depth from a stereo pair: takes a left and a right camera frame of one moment, rectifies them, matches
/// them and sends depth (millimetres, 16 bit) and disparity, optionally aligned to another camera.
/// build(true) makes and links the device's stereo cameras itself. Runs on the device.
class StereoDepth : public DeviceNodeCRTP<DeviceNode, StereoDepth, StereoDepthProperties, true> {
   public:
    /// The node's type name.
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

    /// A stereo node on the pipeline's master device; link `left` and `right` or call build(true).
    StereoDepth();
    /// Carries a stored properties struct: no children, and build stages do nothing.
    explicit StereoDepth(std::unique_ptr<StereoDepthProperties> props);
    /// A stereo node on `device`.
    explicit StereoDepth(const std::shared_ptr<Device>& device);
    /// Ends the node with its subnodes.
    ~StereoDepth() override;

    /// Rectifies the pair before matching (unless turned off with setRectification()).
    Subnode<Rectification> rectification{*this, "rectification"};
    /// Pairs the left and right frames of one capture before they are rectified.
    Subnode<Sync> rectificationSync{*this, "rectificationSync"};
    /// Receives the sync child's groups under "inputSynced".
    InputMap syncedInputs{*this, "", {"", "", true, 3, {{DatatypeEnum::MessageGroup, false}}, false}};
    /// The configuration the engine starts with; setters and presets edit it.
    std::shared_ptr<StereoDepthConfig> initialConfig = std::make_shared<StereoDepthConfig>(properties.initialConfig);

    /// New engine settings while the pipeline runs; each message replaces the current configuration.
    Input inputConfig{*this, {"inputConfig", "", true, 3, {{DatatypeEnum::StereoDepthConfig, false}}, false}};
    /// A frame of the camera depth is to be aligned to; its size and calibration set the output's geometry.
    Input inputAlignTo{*this, {"inputAlignTo", "", false, 1, {{DatatypeEnum::ImgFrame, false}}, true}};
    /// The left camera's frames (mono or colour).
    Input left{*this, {"left", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    /// The right camera's frames.
    Input right{*this, {"right", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    /// Depth in millimetres (RAW16); 0 marks pixels without a valid match.
    Output depth{*this, {"depth", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// Disparity in pixels (RAW8, or RAW16 with sub-pixel bits).
    Output disparity{*this, {"disparity", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The left frame the depth was computed from, sent with it.
    Output syncedLeft{*this, {"syncedLeft", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The right frame the depth was computed from, sent with it.
    Output syncedRight{*this, {"syncedRight", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The left frame after rectification.
    Output rectifiedLeft{*this, {"rectifiedLeft", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The right frame after rectification.
    Output rectifiedRight{*this, {"rectifiedRight", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The configuration in force, sent each time it changes.
    Output outConfig{*this, {"outConfig", "", {{DatatypeEnum::StereoDepthConfig, false}}}};
    /// Disparity of the first left-right check pass, for tuning.
    Output debugDispLrCheckIt1{*this, {"debugDispLrCheckIt1", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// Disparity of the second left-right check pass, for tuning.
    Output debugDispLrCheckIt2{*this, {"debugDispLrCheckIt2", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// Extended-range disparity of the first left-right check pass, for tuning.
    Output debugExtDispLrCheckIt1{*this, {"debugExtDispLrCheckIt1", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// Extended-range disparity of the second left-right check pass, for tuning.
    Output debugExtDispLrCheckIt2{*this, {"debugExtDispLrCheckIt2", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The matching cost of every disparity candidate, for tuning.
    Output debugDispCostDump{*this, {"debugDispCostDump", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// How sure the matcher is of each pixel (0 sure, 255 not).
    Output confidenceMap{*this, {"confidenceMap", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// With `autoCreateCameras`, creates and links the device's first stereo pair and applies the
    /// preset for the device; without it nothing happens.
    std::shared_ptr<StereoDepth> build(bool autoCreateCameras,
                                       PresetMode presetMode = PresetMode::DEFAULT,
                                       std::pair<int, int> size = {640, 400},
                                       std::optional<float> fps = std::nullopt);

    /// The spacing, in pixels, of the rectification mesh points the device interpolates between.
    void setMeshStep(int width, int height);
    /// The size of the input frames when the cameras are not linked at build.
    void setInputResolution(int width, int height);
    /// The size of the input frames, as a (width, height) tuple.
    void setInputResolution(const std::tuple<int, int>& resolution);
    /// Keeps the input's aspect ratio when setOutputSize() scales depth (letterboxing instead of stretching).
    void setOutputKeepAspectRatio(bool keep);
    /// Sets the configuration's align mode and resets the alignment camera to AUTO.
    void setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign align);
    /// Aligns depth to the camera at `camera`, so depth pixels line up with its image.
    void setDepthAlign(CameraBoardSocket camera);
    /// The grey value (0-255) that fills the border rectification brings in from outside the image.
    void setRectifyEdgeFillColor(int color);
    /// Lets the configuration switch between modes (sub-pixel, extended) while running, at the cost of memory
    /// kept for both.
    void setRuntimeModeSwitch(bool enable);
    /// How many frames each output keeps in its pool.
    void setNumFramesPool(int frames);
    /// The number of vector processors and memory slices the post-processing filters may use.
    void setPostProcessingHardwareResources(int numShaves, int numMemorySlices);
    /// Rectifies with a homography instead of a mesh (faster, ignores lens distortion).
    void useHomographyRectification(bool use);
    /// Corrects lens distortion during rectification.
    void enableDistortionCorrection(bool enable);
    /// Overrides the calibration's baseline (the distance between the two cameras) when converting disparity
    /// to depth.
    void setBaseline(float baseline);
    /// Overrides the calibration's focal length, in pixels, when converting disparity to depth.
    void setFocalLength(float focalLength);
    /// Converts disparity to depth with the design baseline instead of the calibrated one.
    void setDisparityToDepthUseSpecTranslation(bool use);
    /// Rectifies with the design translation between the cameras instead of the calibrated one.
    void setRectificationUseSpecTranslation(bool use);
    /// Aligns depth with the design translation instead of the calibrated one.
    void setDepthAlignmentUseSpecTranslation(bool use);
    /// Matches only left and right frames captured together (on by default).
    void setFrameSync(bool enable);
    /// Refused on QEL4 devices.
    void setOutputSize(int width, int height);
    /// Doubles the disparity range the matcher searches, for objects close to the cameras (halves the nearest
    /// distance).
    void setExtendedDisparity(bool enable);
    /// Discards matches that disagree between left-to-right and right-to-left search (fewer wrong pixels near
    /// edges).
    void setLeftRightCheck(bool enable);
    /// Interpolates disparity between whole pixels for finer depth at a distance.
    void setSubpixel(bool enable);
    /// The number of fraction bits of sub-pixel disparity: more bits, finer steps of depth.
    void setSubpixelFractionalBits(int bits);
    /// Turns rectification of the input pair on or off (off only for pairs that are already rectified).
    void setRectification(bool enable);
    /// Rectification's free scaling: 0 keeps only valid pixels, 1 keeps every source pixel (with black
    /// borders).
    void setAlphaScaling(float alpha);

    /// The preset of the device's generation; needs a device.
    void setDefaultProfilePreset(PresetMode mode);
    /// The preset tuned for QEL2 devices.
    void setQel2ProfilePreset(PresetMode mode);
    /// The preset tuned for QEL4 devices.
    void setQel4ProfilePreset(PresetMode mode);

    /// Two meshes of equal length, stored as the assets "meshLeft" and "meshRight".
    void loadMeshData(const std::vector<std::uint8_t>& left, const std::vector<std::uint8_t>& right);
    /// Reads two rectification mesh files and loads them as loadMeshData() does.
    void loadMeshFiles(const std::filesystem::path& left, const std::filesystem::path& right);

    /// The properties with the current `initialConfig` copied in.
    StereoDepthProperties& getProperties() override;
    /// Makes the stereo cameras and links when build(true) asked for them.
    void buildInternal() override;
    /// Reroutes `left` and `right` through the rectification and sync children.
    void buildStage1() override;

   private:
    void refreshConfig();
};

}  // namespace node
}  // namespace zel
