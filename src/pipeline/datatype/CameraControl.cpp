// Camera control message: command bits, setters, link form and JSON form.
#include "zelvio/pipeline/datatype/CameraControl.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "pipeline/datatype/CameraControlCommands.hpp"
#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

using namespace camera_command;

// Builds one camera request from two parts: a 64-bit command mask and the fields that hold the
// values for those commands. A typical setter stores its values, then calls setCommand, which
// raises a bit and returns the object so that calls can be chained. The mask accumulates: on a
// mask of 0, setManualExposure(10000, 400) and setCaptureStill(true) give 64 + 8 = 72. Free-form
// key and text pairs travel beside the mask and have no bit of their own. The finished object
// leaves through serialize or to_json.
CameraControl::~CameraControl() = default;

// Earlier contents of metadata are replaced, not appended to, and datatype receives the tag from
// getDatatype.
void CameraControl::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum CameraControl::getDatatype() const {
    return DatatypeEnum::CameraControl;
}

// The bit is ORed in, so raising it twice changes nothing and earlier commands stay. The number
// must lie in 0 to 63, because bitOf shifts a 64-bit one.
CameraControl& CameraControl::setCommand(int bit) {
    cmdMask |= bitOf(bit);
    return *this;
}

CameraControl& CameraControl::setStartStreaming() {
    return setCommand(kStartStreaming);
}

// Leaves the start bit alone: after both setters the mask holds 2 + 4 = 6, which does not tell
// which call came last.
CameraControl& CameraControl::setStopStreaming() {
    return setCommand(kStopStreaming);
}

// Passing false withdraws the request: bit 3 is cleared and the others stay, so a mask of 72
// becomes 64. No field stores the flag; the bit itself is what getCaptureStill reads.
CameraControl& CameraControl::setCaptureStill(bool capture) {
    if(capture) return setCommand(kStillCapture);
    cmdMask &= ~bitOf(kStillCapture);
    return *this;
}

// Both counts are narrowed to 8 bits, so only 0 to 255 keep their value; 256 would be stored as 0.
CameraControl& CameraControl::setExternalTrigger(int numFramesBurst, int numFramesDiscard) {
    lowPowerNumFramesBurst = static_cast<std::uint8_t>(numFramesBurst);
    lowPowerNumFramesDiscard = static_cast<std::uint8_t>(numFramesDiscard);
    return setCommand(kExternalTrigger);
}

CameraControl& CameraControl::setFrameSyncMode(FrameSyncMode mode) {
    frameSyncMode = mode;
    return setCommand(kFrameSync);
}

CameraControl& CameraControl::setStrobeSensor(int activeLevel) {
    strobeConfig.enable = 1;
    strobeConfig.activeLevel = static_cast<std::uint8_t>(activeLevel);
    // Overwrites a pin left by an earlier setStrobeExternal. Both setters share one struct and one
    // bit, so the last call decides.
    strobeConfig.gpioNumber = -1;
    return setCommand(kStrobeConfig);
}

CameraControl& CameraControl::setStrobeExternal(int gpioNumber, int activeLevel) {
    strobeConfig.enable = 1;
    strobeConfig.activeLevel = static_cast<std::uint8_t>(activeLevel);
    strobeConfig.gpioNumber = static_cast<std::int8_t>(gpioNumber);
    return setCommand(kStrobeConfig);
}

// Switching off is a command too: it raises the same bit as the other strobe setters, with enable
// at 0. Level and pin number stay as last set.
CameraControl& CameraControl::setStrobeDisable() {
    strobeConfig.enable = 0;
    return setCommand(kStrobeConfig);
}

CameraControl& CameraControl::setAutoFocusMode(AutoFocusMode mode) {
    autoFocusMode = mode;
    return setCommand(kAfMode);
}

CameraControl& CameraControl::setAutoFocusTrigger() {
    return setCommand(kAfTrigger);
}

// The two ends are narrowed to 0 to 255 and stored as given, without a check of which one is
// larger.
CameraControl& CameraControl::setAutoFocusLensRange(int infinityPosition, int macroPosition) {
    lensPosAutoInfinity = static_cast<std::uint8_t>(infinityPosition);
    lensPosAutoMacro = static_cast<std::uint8_t>(macroPosition);
    return setCommand(kAfLensRange);
}

// The fifth member, priority, is fixed at 1. The rectangle is stored as passed, with no bounds
// check, and has its own bit (46) apart from the exposure region (45).
CameraControl& CameraControl::setAutoFocusRegion(std::uint16_t startX, std::uint16_t startY, std::uint16_t width, std::uint16_t height) {
    afRegion = RegionParams{startX, startY, width, height, 1};
    return setCommand(kAfRegion);
}

// This 8-bit position and the float of setManualFocusRaw live in separate fields with separate
// bits, 4 and 55, so setting one neither updates nor cancels the other.
CameraControl& CameraControl::setManualFocus(std::uint8_t position) {
    lensPosition = position;
    return setCommand(kMoveLens);
}

CameraControl& CameraControl::setManualFocusRaw(float position) {
    lensPositionRaw = position;
    return setCommand(kMoveLensRaw);
}

// Raises bit 7 and nothing else. An earlier manual exposure stays in expManual with its bit 6
// still up.
CameraControl& CameraControl::setAutoExposureEnable() {
    return setCommand(kAeAuto);
}

// The bit says that a lock state is being sent, the field says which one. Releasing the lock
// therefore raises bit 13 as well.
CameraControl& CameraControl::setAutoExposureLock(bool lock) {
    aeLockMode = lock;
    return setCommand(kAeLock);
}

CameraControl& CameraControl::setAutoExposureRegion(std::uint16_t startX, std::uint16_t startY, std::uint16_t width, std::uint16_t height) {
    aeRegion = RegionParams{startX, startY, width, height, 1};
    return setCommand(kAeRegion);
}

CameraControl& CameraControl::setAutoExposureCompensation(int compensation) {
    expCompensation = static_cast<std::int8_t>(compensation);
    return setCommand(kExposureCompensation);
}

// The exposure limit travels under the kAeTargetFpsRange bit (14), with aeMaxExposureTimeUs as its
// value. The ISO limit has its own bit, so either can be set alone.
CameraControl& CameraControl::setAutoExposureLimit(std::uint32_t maxExposureTimeUs) {
    aeMaxExposureTimeUs = maxExposureTimeUs;
    return setCommand(kAeTargetFpsRange);
}

// The count is narrowed to 32 bits: 33 ms arrives as 33000, while a negative duration or one above
// 4294967295 microseconds, about 71 minutes, wraps around.
CameraControl& CameraControl::setAutoExposureLimit(std::chrono::microseconds maxExposureTime) {
    return setAutoExposureLimit(static_cast<std::uint32_t>(maxExposureTime.count()));
}

CameraControl& CameraControl::setAutoExposureMaxISO(std::uint32_t maxIso) {
    aeMaxISO = maxIso;
    return setCommand(kAeMaxIso);
}

CameraControl& CameraControl::setAntiBandingMode(AntiBandingMode mode) {
    antiBandingMode = mode;
    return setCommand(kAntiBandingMode);
}

// Replaces the whole struct, so frameDurationUs goes back to 0 on each call.
CameraControl& CameraControl::setManualExposure(std::uint32_t exposureTimeUs, std::uint32_t sensitivityIso) {
    expManual = ExposureParams{exposureTimeUs, sensitivityIso, 0};
    return setCommand(kAeManual);
}

CameraControl& CameraControl::setManualExposure(std::chrono::microseconds exposureTime, std::uint32_t sensitivityIso) {
    return setManualExposure(static_cast<std::uint32_t>(exposureTime.count()), sensitivityIso);
}

CameraControl& CameraControl::setAutoWhiteBalanceMode(AutoWhiteBalanceMode mode) {
    awbMode = mode;
    return setCommand(kAwbMode);
}

CameraControl& CameraControl::setAutoWhiteBalanceLock(bool lock) {
    awbLockMode = lock;
    return setCommand(kAwbLock);
}

CameraControl& CameraControl::setManualWhiteBalance(int colorTemperatureK) {
    wbColorTemp = static_cast<std::uint16_t>(colorTemperatureK);
    return setCommand(kWbColorTemp);
}

// Brightness, contrast and saturation are kept as signed 8-bit values, so -128 to 127 survive the
// cast. Sharpness and the two denoise levels are unsigned and hold 0 to 255.
CameraControl& CameraControl::setBrightness(int value) {
    brightness = static_cast<std::int8_t>(value);
    return setCommand(kBrightness);
}

CameraControl& CameraControl::setContrast(int value) {
    contrast = static_cast<std::int8_t>(value);
    return setCommand(kContrast);
}

CameraControl& CameraControl::setSaturation(int value) {
    saturation = static_cast<std::int8_t>(value);
    return setCommand(kSaturation);
}

CameraControl& CameraControl::setSharpness(int value) {
    sharpness = static_cast<std::uint8_t>(value);
    return setCommand(kSharpness);
}

CameraControl& CameraControl::setLumaDenoise(int value) {
    lumaDenoise = static_cast<std::uint8_t>(value);
    return setCommand(kLumaDenoise);
}

CameraControl& CameraControl::setChromaDenoise(int value) {
    chromaDenoise = static_cast<std::uint8_t>(value);
    return setCommand(kChromaDenoise);
}

CameraControl& CameraControl::setSceneMode(SceneMode mode) {
    sceneMode = mode;
    return setCommand(kSceneMode);
}

CameraControl& CameraControl::setEffectMode(EffectMode mode) {
    effectMode = mode;
    return setCommand(kEffectMode);
}

CameraControl& CameraControl::setControlMode(ControlMode mode) {
    controlMode = mode;
    return setCommand(kControlMode);
}

CameraControl& CameraControl::setCaptureIntent(CaptureIntent intent) {
    captureIntent = intent;
    return setCommand(kCaptureIntent);
}

CameraControl& CameraControl::setHdr(bool enable) {
    enableHdr = enable;
    return setCommand(kHdr);
}

// Appends without looking for an existing key, so setting a key twice keeps both pairs in call
// order. No command bit is raised. The strings come in by value and are moved into the list.
CameraControl& CameraControl::setMisc(std::string control, std::string value) {
    miscControls.emplace_back(std::move(control), std::move(value));
    return *this;
}

// std::to_string yields a std::string, which selects the text overload above and not this one
// again.
CameraControl& CameraControl::setMisc(const std::string& control, int value) {
    return setMisc(control, std::to_string(value));
}

CameraControl& CameraControl::setMisc(const std::string& control, float value) {
    char text[64];
    // Six decimals are kept: 0.5f becomes 0.500000, and 1e-7f becomes 0.000000.
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    // The largest float prints as 39 digits plus six decimals, well within the buffer.
    return setMisc(control, std::string(text));
}

void CameraControl::clearMiscControls() {
    miscControls.clear();
}

bool CameraControl::getCaptureStill() const {
    return (cmdMask & bitOf(kStillCapture)) != 0;
}

// Reads the stored value, not bit 56: after setHdr(false) the bit is up and this returns false.
bool CameraControl::getHdr() const {
    return enableHdr;
}

// Keeps reporting the last manual value even after setAutoExposureEnable, which does not touch
// expManual.
std::uint32_t CameraControl::getExposureTime() const {
    return expManual.exposureTimeUs;
}

std::uint32_t CameraControl::getSensitivity() const {
    return expManual.sensitivityIso;
}

std::uint8_t CameraControl::getLensPosition() const {
    return lensPosition;
}

float CameraControl::getLensPositionRaw() const {
    return lensPositionRaw;
}

std::vector<std::pair<std::string, std::string>> CameraControl::getMiscControls() const {
    return miscControls;
}

// The helpers for the nested structs live in the same namespace as CameraControl, so nlohmann
// finds them by argument-dependent lookup when the last overload assigns members such as
// expManual.
void to_json(nlohmann::json& j, const CameraControl::ExposureParams& params) {
    j = nlohmann::json{{"exposureTimeUs", params.exposureTimeUs}, {"sensitivityIso", params.sensitivityIso}, {"frameDurationUs", params.frameDurationUs}};
}

void to_json(nlohmann::json& j, const CameraControl::RegionParams& params) {
    j = nlohmann::json{{"x", params.x}, {"y", params.y}, {"width", params.width}, {"height", params.height}, {"priority", params.priority}};
}

void to_json(nlohmann::json& j, const CameraControl::StrobeConfig& config) {
    j = nlohmann::json{{"enable", config.enable}, {"activeLevel", config.activeLevel}, {"gpioNumber", config.gpioNumber}};
}

void to_json(nlohmann::json& j, const CameraControl::StrobeTimings& timings) {
    j = nlohmann::json{{"exposureBeginOffsetUs", timings.exposureBeginOffsetUs},
                       {"exposureEndOffsetUs", timings.exposureEndOffsetUs},
                       {"durationUs", timings.durationUs}};
}

// Writes the fields whether or not their command was raised, so a reader needs cmdMask to tell
// requested values from ones that are merely stored.
void to_json(nlohmann::json& j, const CameraControl& control) {
    auto misc = nlohmann::json::array();
    // Pairs go out as two-element arrays inside an array. An object would merge repeated keys and
    // lose the call order.
    for(const auto& [key, value] : control.miscControls) misc.push_back(nlohmann::json::array({key, value}));
    j = nlohmann::json::object();
    j["cmdMask"] = control.cmdMask;
    // Enums passed through detail::underlying are written as numbers, not names, so renumbering an
    // enum changes the JSON.
    j["autoFocusMode"] = detail::underlying(control.autoFocusMode);
    j["lensPosition"] = control.lensPosition;
    j["lensPositionRaw"] = control.lensPositionRaw;
    j["lensPosAutoInfinity"] = control.lensPosAutoInfinity;
    j["lensPosAutoMacro"] = control.lensPosAutoMacro;
    j["expManual"] = control.expManual;
    j["aeRegion"] = control.aeRegion;
    j["afRegion"] = control.afRegion;
    j["awbMode"] = detail::underlying(control.awbMode);
    j["sceneMode"] = detail::underlying(control.sceneMode);
    j["antiBandingMode"] = detail::underlying(control.antiBandingMode);
    j["aeLockMode"] = control.aeLockMode;
    j["awbLockMode"] = control.awbLockMode;
    j["captureIntent"] = detail::underlying(control.captureIntent);
    j["controlMode"] = detail::underlying(control.controlMode);
    j["effectMode"] = detail::underlying(control.effectMode);
    j["frameSyncMode"] = control.frameSyncMode;
    j["strobeConfig"] = control.strobeConfig;
    j["strobeTimings"] = control.strobeTimings;
    j["aeMaxExposureTimeUs"] = control.aeMaxExposureTimeUs;
    j["aeMaxISO"] = control.aeMaxISO;
    j["expCompensation"] = control.expCompensation;
    j["brightness"] = control.brightness;
    j["contrast"] = control.contrast;
    j["saturation"] = control.saturation;
    j["sharpness"] = control.sharpness;
    j["lumaDenoise"] = control.lumaDenoise;
    j["chromaDenoise"] = control.chromaDenoise;
    j["wbColorTemp"] = control.wbColorTemp;
    j["lowPowerNumFramesBurst"] = control.lowPowerNumFramesBurst;
    j["lowPowerNumFramesDiscard"] = control.lowPowerNumFramesDiscard;
    j["enableHdr"] = control.enableHdr;
    j["miscControls"] = std::move(misc);
}

}  // namespace zel
