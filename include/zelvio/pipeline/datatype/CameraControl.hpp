// Command message of the camera nodes: streaming, capture, focus, exposure, white balance, tuning,
// strobe, frame sync and HDR, plus free-form named controls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// A set of values plus a command mask: each setter stores its values and sets the bit of its
/// command, and the camera acts on the commands whose bits are set. The codes of the enumerations
/// are the camera firmware's; the message only carries them.
class CameraControl : public Buffer {
   public:
    enum class AutoFocusMode : std::uint8_t {
        OFF = 0,
        AUTO = 1,
        MACRO = 2,
        CONTINUOUS_VIDEO = 3,
        CONTINUOUS_PICTURE = 4,
        EDOF = 5,
    };
    enum class AutoWhiteBalanceMode : std::uint8_t {
        OFF = 0,
        AUTO = 1,
        INCANDESCENT = 2,
        FLUORESCENT = 3,
        WARM_FLUORESCENT = 4,
        DAYLIGHT = 5,
        CLOUDY_DAYLIGHT = 6,
        TWILIGHT = 7,
        SHADE = 8,
    };
    enum class SceneMode : std::uint8_t {
        UNSUPPORTED = 0,
        FACE_PRIORITY = 1,
        ACTION = 2,
        PORTRAIT = 3,
        LANDSCAPE = 4,
        NIGHT = 5,
        NIGHT_PORTRAIT = 6,
        THEATRE = 7,
        BEACH = 8,
        SNOW = 9,
        SUNSET = 10,
        STEADYPHOTO = 11,
        FIREWORKS = 12,
        SPORTS = 13,
        PARTY = 14,
        CANDLELIGHT = 15,
        BARCODE = 16,
    };
    enum class AntiBandingMode : std::uint8_t {
        OFF = 0,
        MAINS_50_HZ = 1,
        MAINS_60_HZ = 2,
        AUTO = 3,
    };
    enum class CaptureIntent : std::uint8_t {
        CUSTOM = 0,
        PREVIEW = 1,
        STILL_CAPTURE = 2,
        VIDEO_RECORD = 3,
        VIDEO_SNAPSHOT = 4,
        ZERO_SHUTTER_LAG = 5,
    };
    enum class ControlMode : std::uint8_t {
        OFF = 0,
        AUTO = 1,
        USE_SCENE_MODE = 2,
    };
    enum class EffectMode : std::uint8_t {
        OFF = 0,
        MONO = 1,
        NEGATIVE = 2,
        SOLARIZE = 3,
        SEPIA = 4,
        POSTERIZE = 5,
        WHITEBOARD = 6,
        BLACKBOARD = 7,
        AQUA = 8,
    };
    enum class FrameSyncMode : std::int8_t {
        /// Leaves the sensor's frame synchronisation as it is.
        UNSET = -1,
        // Not the same as UNSET: 0 is a setting to apply, while -1 asks for no change. That
        // negative marker needs the signed base type, which the other enumerations here do
        // without.
        OFF = 0,
        OUTPUT = 1,
        INPUT = 2,
    };

    // The setManualExposure overloads take the first two values; neither has a parameter for
    // frameDurationUs.
    struct ExposureParams {
        std::uint32_t exposureTimeUs = 0;
        std::uint32_t sensitivityIso = 0;
        std::uint32_t frameDurationUs = 0;

        NOP_STRUCTURE(ExposureParams, exposureTimeUs, sensitivityIso, frameDurationUs);
    };

    /// A region of the image in pixels.
    struct RegionParams {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        // Neither setAutoFocusRegion nor setAutoExposureRegion has a parameter for this value.
        std::uint32_t priority = 0;

        NOP_STRUCTURE(RegionParams, x, y, width, height, priority);
    };

    // The default gpioNumber of 0 is not the sensor's own line, so a structure filled by hand for
    // the sensor strobe needs -1 there.
    struct StrobeConfig {
        /// 0 or 1.
        std::uint8_t enable = 0;
        std::uint8_t activeLevel = 0;
        /// -1 drives the sensor's own strobe line.
        std::int8_t gpioNumber = 0;

        NOP_STRUCTURE(StrobeConfig, enable, activeLevel, gpioNumber);
    };

    /// Strobe timing relative to the exposure, microseconds.
    struct StrobeTimings {
        // Both offsets are signed and may be negative; the duration may not.
        std::int32_t exposureBeginOffsetUs = 0;
        std::int32_t exposureEndOffsetUs = 0;
        std::uint32_t durationUs = 0;

        NOP_STRUCTURE(StrobeTimings, exposureBeginOffsetUs, exposureEndOffsetUs, durationUs);
    };

    CameraControl() = default;
    ~CameraControl() override;

    // Without this override a call through Buffer or ADatatype would run Buffer's version, which
    // knows nothing of the controls below.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    // Integer arguments are narrowed to the member's width (the low bits), never clamped.
    CameraControl& setStartStreaming();
    CameraControl& setStopStreaming();
    CameraControl& setCaptureStill(bool capture);
    // Both counts are kept in 8-bit fields, so 300 frames would be stored as 300 - 256 = 44.
    CameraControl& setExternalTrigger(int numFramesBurst, int numFramesDiscard);
    CameraControl& setFrameSyncMode(FrameSyncMode mode);
    // Takes no line number, unlike setStrobeExternal, because the sensor's own line is marked by
    // gpioNumber -1.
    CameraControl& setStrobeSensor(int activeLevel);
    CameraControl& setStrobeExternal(int gpioNumber, int activeLevel);
    CameraControl& setStrobeDisable();
    CameraControl& setAutoFocusMode(AutoFocusMode mode);
    CameraControl& setAutoFocusTrigger();
    // Both positions are kept in 8 bits: 0 to 255 survive unchanged, and 256 becomes 0.
    CameraControl& setAutoFocusLensRange(int infinityPosition, int macroPosition);
    CameraControl& setAutoFocusRegion(std::uint16_t startX, std::uint16_t startY, std::uint16_t width, std::uint16_t height);
    CameraControl& setManualFocus(std::uint8_t lensPosition);
    CameraControl& setManualFocusRaw(float lensPositionRaw);
    CameraControl& setAutoExposureEnable();
    CameraControl& setAutoExposureLock(bool lock);
    CameraControl& setAutoExposureRegion(std::uint16_t startX, std::uint16_t startY, std::uint16_t width, std::uint16_t height);
    // Kept as a signed 8-bit value: 130 would turn into 130 - 256 = -126, a correction in the
    // opposite direction.
    CameraControl& setAutoExposureCompensation(int compensation);
    CameraControl& setAutoExposureLimit(std::uint32_t maxExposureTimeUs);
    // Coarser durations convert by themselves, so std::chrono::milliseconds(10) arrives as 10000
    // microseconds. A plain integer picks the overload above, since a duration is never made
    // implicitly from a bare number.
    CameraControl& setAutoExposureLimit(std::chrono::microseconds maxExposureTime);
    CameraControl& setAutoExposureMaxISO(std::uint32_t maxIso);
    CameraControl& setAntiBandingMode(AntiBandingMode mode);
    CameraControl& setManualExposure(std::uint32_t exposureTimeUs, std::uint32_t sensitivityIso);
    CameraControl& setManualExposure(std::chrono::microseconds exposureTime, std::uint32_t sensitivityIso);
    CameraControl& setAutoWhiteBalanceMode(AutoWhiteBalanceMode mode);
    CameraControl& setAutoWhiteBalanceLock(bool lock);
    // Kept in 16 bits, so the highest value that survives is 65535; 70000 would be stored as 70000
    // - 65536 = 4464.
    CameraControl& setManualWhiteBalance(int colorTemperatureK);
    // Brightness, contrast and saturation are signed 8-bit fields with the range -128 to 127; 200
    // would be stored as -56.
    CameraControl& setBrightness(int value);
    CameraControl& setContrast(int value);
    CameraControl& setSaturation(int value);
    // Sharpness and the two denoise values are unsigned 8-bit fields, so -1 would be stored as
    // 255, the largest value instead of the smallest.
    CameraControl& setSharpness(int value);
    CameraControl& setLumaDenoise(int value);
    CameraControl& setChromaDenoise(int value);
    CameraControl& setSceneMode(SceneMode mode);
    CameraControl& setEffectMode(EffectMode mode);
    CameraControl& setControlMode(ControlMode mode);
    CameraControl& setCaptureIntent(CaptureIntent intent);
    CameraControl& setHdr(bool enable);
    /// Appends a named control; the same name may appear several times and every entry travels.
    CameraControl& setMisc(std::string control, std::string value);
    // The type of the value picks the overload. A bool is promoted to int and lands here, but a
    // double such as 0.5 converts equally well to int and float, so the call is ambiguous and does
    // not compile; write 0.5f, which travels as "0.500000".
    CameraControl& setMisc(const std::string& control, int value);
    /// The value travels as "%f" text (six decimals).
    CameraControl& setMisc(const std::string& control, float value);
    // Named controls pile up over the setMisc calls on one message, so a message reused for
    // another command still carries the old entries until this is called.
    void clearMiscControls();

    // The getters answer from this message's values, not from the camera's present state. No field
    // is declared for still capture, which leaves cmdMask to carry it.
    bool getCaptureStill() const;
    bool getHdr() const;
    std::uint32_t getExposureTime() const;
    std::uint32_t getSensitivity() const;
    std::uint8_t getLensPosition() const;
    float getLensPositionRaw() const;
    // Returned by value: changing the result leaves the message's own list as it was.
    std::vector<std::pair<std::string, std::string>> getMiscControls() const;

    // At 0 the message commands nothing, even though the fields below hold defaults: autoFocusMode
    // reads CONTINUOUS_VIDEO, yet the camera is not asked for it until setAutoFocusMode sets its
    // bit. For the same reason, writing a field directly without its bit has no effect on the
    // camera.
    std::uint64_t cmdMask = 0;
    AutoFocusMode autoFocusMode = AutoFocusMode::CONTINUOUS_VIDEO;
    std::uint8_t lensPosition = 0;
    float lensPositionRaw = 0.0f;
    std::uint8_t lensPosAutoInfinity = 0;
    std::uint8_t lensPosAutoMacro = 0;
    ExposureParams expManual;
    RegionParams aeRegion;
    RegionParams afRegion;
    AutoWhiteBalanceMode awbMode = AutoWhiteBalanceMode::OFF;
    SceneMode sceneMode = SceneMode::UNSUPPORTED;
    AntiBandingMode antiBandingMode = AntiBandingMode::OFF;
    bool aeLockMode = false;
    bool awbLockMode = false;
    CaptureIntent captureIntent = CaptureIntent::CUSTOM;
    ControlMode controlMode = ControlMode::OFF;
    EffectMode effectMode = EffectMode::OFF;
    // Starts at UNSET rather than at the zero value, which would be OFF and so a real setting.
    FrameSyncMode frameSyncMode = FrameSyncMode::UNSET;
    StrobeConfig strobeConfig;
    StrobeTimings strobeTimings;
    std::uint32_t aeMaxExposureTimeUs = 0;
    std::uint32_t aeMaxISO = 0;
    std::int8_t expCompensation = 0;
    std::int8_t brightness = 0;
    std::int8_t contrast = 0;
    std::int8_t saturation = 0;
    std::uint8_t sharpness = 0;
    std::uint8_t lumaDenoise = 0;
    std::uint8_t chromaDenoise = 0;
    std::uint16_t wbColorTemp = 0;
    std::uint8_t lowPowerNumFramesBurst = 0;
    std::uint8_t lowPowerNumFramesDiscard = 0;
    bool enableHdr = false;
    std::vector<std::pair<std::string, std::string>> miscControls;

    // Each listed field travels, whether or not its command bit is set. Position alone tells the
    // fields apart: swapping contrast and saturation, both 8-bit, would still decode, but each
    // value would land in the other's field. The Buffer members are not in the list.
    NOP_STRUCTURE(CameraControl,
                  cmdMask,
                  autoFocusMode,
                  lensPosition,
                  lensPositionRaw,
                  lensPosAutoInfinity,
                  lensPosAutoMacro,
                  expManual,
                  aeRegion,
                  afRegion,
                  awbMode,
                  sceneMode,
                  antiBandingMode,
                  aeLockMode,
                  awbLockMode,
                  captureIntent,
                  controlMode,
                  effectMode,
                  frameSyncMode,
                  strobeConfig,
                  strobeTimings,
                  aeMaxExposureTimeUs,
                  aeMaxISO,
                  expCompensation,
                  brightness,
                  contrast,
                  saturation,
                  sharpness,
                  lumaDenoise,
                  chromaDenoise,
                  wbColorTemp,
                  lowPowerNumFramesBurst,
                  lowPowerNumFramesDiscard,
                  enableHdr,
                  miscControls);

   private:
    // The mask has 64 bits, so command numbers must lie in 0 to 63; a larger shift is undefined in
    // C++.
    CameraControl& setCommand(int bit);
};

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace that encloses CameraControl, which serves its nested structures as well.
void to_json(nlohmann::json& j, const CameraControl::ExposureParams& params);
void to_json(nlohmann::json& j, const CameraControl::RegionParams& params);
void to_json(nlohmann::json& j, const CameraControl::StrobeConfig& config);
void to_json(nlohmann::json& j, const CameraControl::StrobeTimings& timings);
void to_json(nlohmann::json& j, const CameraControl& control);

}  // namespace zel
