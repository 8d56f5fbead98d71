// The built-in emulated device and the reader of description files.
#include "Description.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zelvio/device/ExtrinsicsJson.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace emulator {

namespace {

using json = nlohmann::json;

// The field of view is the mode's own full frame in pixels, so mode(640, 400, ...) gets Rect(0, 0,
// 640, 400), not a part of a larger mode. The lowest rate is 1 fps in each mode.
CameraSensorConfig mode(int width, int height, float maxFps, CameraSensorType type) {
    CameraSensorConfig config;
    config.width = width;
    config.height = height;
    config.minFps = 1.0f;
    config.maxFps = maxFps;
    config.fov = Rect(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    config.type = type;
    return config;
}

// `modes` must not be empty. Its first entry gives the size the camera reports, so the order of
// the list matters: CAM_A reports 1920x1080 although a 3840x2160 mode follows.
CameraFeatures camera(CameraBoardSocket socket, std::string sensor, std::string name, CameraSensorType type, std::vector<CameraSensorConfig> modes) {
    CameraFeatures features;
    features.socket = socket;
    features.sensorName = std::move(sensor);
    features.width = modes.front().width;
    features.height = modes.front().height;
    features.orientation = CameraImageOrientation::AUTO;
    features.supportedTypes = {type};
    features.hasAutofocus = type == CameraSensorType::COLOR;
    features.hasAutofocusIC = features.hasAutofocus;
    features.name = std::move(name);
    // Moved only here, because the width and height above are read from the first mode.
    features.configs = std::move(modes);
    return features;
}

CameraInfo cameraInfo(int width, int height, float focal, float hfov, std::optional<Extrinsics> toNext) {
    CameraInfo info;
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    // The principal point is set a little off the centre, as on a real lens: 1920x1080 gives 959.5
    // and 540.75. Both axes share one focal length in pixels.
    info.intrinsicMatrix = {{focal, 0.0f, width / 2.0f - 0.5f}, {0.0f, focal, height / 2.0f + 0.75f}, {0.0f, 0.0f, 1.0f}};
    info.distortionCoeff = {-0.052f, 0.021f, 0.0003f, -0.0002f, -0.004f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    info.specHfovDeg = hfov;
    info.cameraType = CameraModel::PERSPECTIVE;
    // Without a next camera the extrinsics keep their defaults, which marks the end of the chain:
    // CAM_B points to CAM_C, CAM_C to CAM_A, and CAM_A to none.
    if(toNext) info.extrinsics = *toNext;
    return info;
}

// Rz(z) * Ry(y) * Rx(x), angles in degrees.
std::vector<std::vector<float>> rotation(double x, double y, double z) {
    const double k = 3.14159265358979323846 / 180.0;
    const double cx = std::cos(x * k), sx = std::sin(x * k), cy = std::cos(y * k), sy = std::sin(y * k), cz = std::cos(z * k), sz = std::sin(z * k);
    // The rotation about x acts first, then y, then z, so swapping angles gives another matrix.
    // rotation(0, 0, 90) has the rows (0, -1, 0), (1, 0, 0) and (0, 0, 1) but for rounding.
    const double r[3][3] = {{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                            {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                            {-sy, cy * sx, cy * cx}};
    // The angles and products stay in double and are narrowed to float once at the end, since
    // tilts of a hundredth of a degree leave very small terms.
    std::vector<std::vector<float>> out(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(r[i][j]);
    return out;
}

Extrinsics translationTo(CameraBoardSocket to, float x, double tiltX, double tiltY, double tiltZ) {
    // A stereo rig is never perfectly parallel: a few hundredths of a degree around each axis.
    Extrinsics e(rotation(tiltX, tiltY, tiltZ), Point3f(x, 0.012f, -0.004f), to, LengthUnit::CENTIMETER);
    // The specified translation is the nominal baseline alone, while the measured one above also
    // carries small y and z offsets: (-7.5, 0, 0) against (-7.5, 0.012, -0.004).
    e.specTranslation = Point3f(x, 0.0f, 0.0f);
    return e;
}

EepromData stereoCalibration() {
    EepromData data;
    data.version = 7;
    data.productName = "ZEL-S2";
    data.boardCustom = "";
    data.boardName = "ZB2000";
    data.boardRev = "R1M0E1";
    data.boardConf = "IR-C00M00-00";
    data.hardwareConf = "F1-FV00-BC000";
    data.deviceName = "zel-s2";
    data.batchName = "";
    data.batchTime = 1700000000;
    data.cameraData[CameraBoardSocket::CAM_A] = cameraInfo(1920, 1080, 1402.5f, 68.8f, std::nullopt);
    data.cameraData[CameraBoardSocket::CAM_A].lensPosition = 130;
    // The x offsets add up along the chain: -7.5 cm to CAM_C and 3.75 cm on to CAM_A make -3.75
    // cm, so the colour camera sits midway between the mono pair. Changing one offset moves that
    // point.
    data.cameraData[CameraBoardSocket::CAM_B] = cameraInfo(1280, 800, 762.9f, 80.0f, translationTo(CameraBoardSocket::CAM_C, -7.5f, 0.01, 0.22, -0.024));
    data.cameraData[CameraBoardSocket::CAM_C] = cameraInfo(1280, 800, 763.4f, 80.0f, translationTo(CameraBoardSocket::CAM_A, 3.75f, -0.03, 0.05, 0.011));
    data.stereoRectificationData.leftCameraSocket = CameraBoardSocket::CAM_B;
    data.stereoRectificationData.rightCameraSocket = CameraBoardSocket::CAM_C;
    // The two rectifying rotations use the same angles with opposite signs, so each camera turns
    // half of the way towards the common plane.
    data.stereoRectificationData.rectifiedRotationLeft = rotation(0.005, -0.11, 0.012);
    data.stereoRectificationData.rectifiedRotationRight = rotation(-0.005, 0.11, -0.012);
    data.imuExtrinsics = Extrinsics({{0.0f, -1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, Point3f(0.0f, -1.2f, 0.3f), CameraBoardSocket::CAM_C,
                                    LengthUnit::CENTIMETER);
    data.imuExtrinsics.specTranslation = Point3f(0.0f, -1.2f, 0.3f);
    data.stereoUseSpecTranslation = false;
    data.stereoEnableDistortionCorrection = true;
    return data;
}

// Reads one top-level key. A missing key makes at() throw just as a wrong type makes the reading
// throw, and both leave here as std::invalid_argument with the key's name in front, whatever the
// first exception was.
template <typename T>
T read(const json& j, const char* key) {
    try {
        return utility::readJson<T>(j.at(key), key);
    } catch(const std::exception& e) {
        throw std::invalid_argument(std::string("description key \"") + key + "\": " + e.what());
    }
}

// Tells an absent record from a bad one: a missing key or null gives an empty optional, while a
// number, string or list throws instead of passing for an empty record.
std::optional<EepromData> readCalibration(const json& calibration, const char* key) {
    if(!calibration.contains(key) || calibration.at(key).is_null()) return std::nullopt;
    // The record's own reading takes anything else as an empty record; a description means an object.
    if(!calibration.at(key).is_object()) {
        throw std::invalid_argument(std::string("description key \"") + key + "\": a calibration record object, not " + calibration.at(key).dump());
    }
    return read<EepromData>(calibration, key);
}

// The sensor faults' "slowSockets": socket number to the milliseconds each frame of that camera or
// ToF block takes longer to render, at most a minute. Checked here, so that the sensors can trust it.
constexpr std::uint32_t MaxRenderDelayMs = 60000;

// Checks and stores nothing: the values stay in the sensorFaults JSON. A missing key is fine and
// means that no socket is slowed.
void readSlowSockets(const json& sensorFaults) {
    const auto slow = sensorFaults.find("slowSockets");
    if(slow == sensorFaults.end()) return;
    try {
        if(!slow->is_object()) throw std::invalid_argument("key 'slowSockets': an object of socket numbers to milliseconds, not " + slow->dump());
        for(auto it = slow->begin(); it != slow->end(); ++it) {
            const std::string name = "slowSockets." + it.key();
            // One or two decimal digits, so "0" to "99" pass while "", "-1" and "100" are refused.
            // Checking the text first means a later conversion of the key to a number cannot fail
            // or overflow.
            const bool socketNumber = !it.key().empty() && it.key().size() <= 2 && it.key().find_first_not_of("0123456789") == std::string::npos;
            if(!socketNumber) throw std::invalid_argument("key '" + name + "': not a socket number");
            // The limit itself is allowed: 60000 passes and 60001 throws.
            if(utility::readJson<std::uint32_t>(it.value(), name) > MaxRenderDelayMs) {
                throw std::invalid_argument("key '" + name + "': " + it.value().dump() + " is more than " + std::to_string(MaxRenderDelayMs) + " ms");
            }
        }
    } catch(const std::exception& e) {
        // Puts the top-level key before the inner message, as `read` does, for example:
        // description key "sensorFaults": key 'slowSockets.100': not a socket number.
        throw std::invalid_argument("description key \"sensorFaults\": " + std::string(e.what()));
    }
}

}  // namespace

// The match is exact, so "qel2" throws. The message names the key itself because loadDescription
// calls this outside `read`, which would otherwise add it.
XLinkPlatform_t platformFromName(const std::string& name) {
    if(name == "QEL2") return X_LINK_MYRIAD_X;
    if(name == "QEL3") return X_LINK_QEL3;
    if(name == "QEL4") return X_LINK_QEL4;
    throw std::invalid_argument("description key \"platform\": unknown platform \"" + name + "\" (QEL2, QEL3 or QEL4)");
}

// Carries every key that loadDescription takes through `read`, which throws on a missing one. A
// new key read there needs its default here, or even an empty description stops loading.
json defaultDescriptionJson() {
    const std::vector<CameraFeatures> cameras = {
        camera(CameraBoardSocket::CAM_A, "ZS-C12", "color", CameraSensorType::COLOR,
               {mode(1920, 1080, 60.0f, CameraSensorType::COLOR), mode(3840, 2160, 30.0f, CameraSensorType::COLOR),
                mode(1280, 720, 60.0f, CameraSensorType::COLOR)}),
        camera(CameraBoardSocket::CAM_B, "ZS-M1", "left", CameraSensorType::MONO,
               {mode(1280, 800, 120.0f, CameraSensorType::MONO), mode(640, 400, 120.0f, CameraSensorType::MONO)}),
        camera(CameraBoardSocket::CAM_C, "ZS-M1", "right", CameraSensorType::MONO,
               {mode(1280, 800, 120.0f, CameraSensorType::MONO), mode(640, 400, 120.0f, CameraSensorType::MONO)}),
        // A thermal sensor, uncalibrated like most thermal modules.
        camera(CameraBoardSocket::CAM_E, "ZS-T2", "thermal", CameraSensorType::THERMAL, {mode(256, 192, 25.0f, CameraSensorType::THERMAL)}),
    };
    const EepromData calibration = stereoCalibration();
    json j;
    j["deviceId"] = "19443010E1A4F2C700";
    j["name"] = "";
    // Taken from the calibration record so that both name the same product and board. An override
    // of this key changes the description alone; the names inside the records stay.
    j["productName"] = calibration.productName;
    j["boardName"] = calibration.boardName;
    j["boardRev"] = calibration.boardRev;
    j["platform"] = "QEL2";
    j["usbSpeed"] = static_cast<int>(UsbSpeed::SUPER);
    j["osVersion"] = "1.4.2";
    j["ethernetLinkSpeed"] = 1000;
    j["cameras"] = cameras;
    j["imu"] = "ZIMU-6";
    j["imuFirmwareVersion"] = "3.2.0";
    j["embeddedImuFirmwareVersion"] = "3.2.0";
    j["irDrivers"] = json::array({json::array({"ZIR-D1", 2, 0x58}), json::array({"ZIR-F1", 2, 0x59})});
    j["connectionInterfaces"] = json::array({static_cast<int>(ConnectionInterface::USB)});
    j["supportedModels"] = json::array();
    j["neuralDepth"] = false;
    j["gpu"] = false;
    j["nnModels"] = json::array();
    // A braced list of pairs that start with a string becomes a JSON object, here with three keys
    // that hold equal copies of one record.
    j["calibration"] = {{"running", calibration}, {"user", calibration}, {"factory", calibration}};
    j["eepromId"] = 0;
    j["moduleEeprom"] = json::object();
    j["watchdogTimeoutMs"] = 0;
    j["frameRing"] = false;
    j["lensDistortion"] = false;
    j["cameraRotation"] = json::object();
    j["pipelineStateDelayMs"] = 0;
    j["sensorFaults"] = json::object();
    j["boardScene"] = json::object();
    j["scene"] = "card";
    return j;
}

// Builds a whole new record or throws, and touches nothing else, so a caller can load first and
// replace its own description only on success. Null overrides give the plain default.
Description loadDescription(const json& overrides) {
    json merged = defaultDescriptionJson();
    if(!overrides.is_null()) {
        // Refused up front because a merge patch that is not an object would replace the whole
        // default instead of changing parts of it.
        if(!overrides.is_object()) throw std::invalid_argument("a description is a JSON object");
        // Objects merge key by key but lists are replaced whole: {"calibration": {"user": null}}
        // drops one record and keeps two, while a "cameras" list with one entry leaves one camera,
        // not four.
        merged.merge_patch(overrides);
    }
    Description d;
    d.deviceId = read<std::string>(merged, "deviceId");
    // The length is counted in bytes, so a character outside ASCII uses up more than one of the
    // 31.
    if(d.deviceId.empty() || d.deviceId.size() > 31) throw std::invalid_argument("description key \"deviceId\": 1 to 31 characters");
    d.name = read<std::string>(merged, "name");
    d.productName = read<std::string>(merged, "productName");
    d.boardName = read<std::string>(merged, "boardName");
    d.boardRev = read<std::string>(merged, "boardRev");
    d.platform = platformFromName(read<std::string>(merged, "platform"));
    d.usbSpeed = read<UsbSpeed>(merged, "usbSpeed");
    d.osVersion = read<std::string>(merged, "osVersion");
    d.ethernetLinkSpeed = read<std::int32_t>(merged, "ethernetLinkSpeed");
    d.cameras = read<std::vector<CameraFeatures>>(merged, "cameras");
    d.imu = read<std::string>(merged, "imu");
    d.imuFirmwareVersion = read<std::string>(merged, "imuFirmwareVersion");
    d.embeddedImuFirmwareVersion = read<std::string>(merged, "embeddedImuFirmwareVersion");
    d.irDrivers = read<std::vector<std::tuple<std::string, int, int>>>(merged, "irDrivers");
    d.connectionInterfaces = read<std::vector<ConnectionInterface>>(merged, "connectionInterfaces");
    d.supportedModels = read<std::vector<DeviceModelZoo>>(merged, "supportedModels");
    d.neuralDepth = read<bool>(merged, "neuralDepth");
    d.gpu = read<bool>(merged, "gpu");
    d.nnModels = read<json>(merged, "nnModels");
    if(!d.nnModels.is_array()) throw std::invalid_argument("description key \"nnModels\": a list of models");
    // Unlike `read`, this accepts a missing key, so {"calibration": null} gives a device with all
    // three records empty instead of an error.
    const json calibration = merged.value("calibration", json::object());
    d.runningCalibration = readCalibration(calibration, "running");
    // A copy made at load time. Later calibration calls replace runningCalibration and leave this
    // one as the description gave it.
    d.rigCalibration = d.runningCalibration;
    d.userCalibration = readCalibration(calibration, "user");
    d.factoryCalibration = readCalibration(calibration, "factory");
    d.eepromId = read<std::uint32_t>(merged, "eepromId");
    const json modules = read<json>(merged, "moduleEeprom");
    for(auto it = modules.begin(); it != modules.end(); ++it) {
        try {
            // The key is a socket number in text and the value the size in bytes of that module's
            // raw area. std::stoi throws on a key without a number, and its message names no key,
            // so the catch below adds it.
            d.moduleEepromSize[static_cast<CameraBoardSocket>(std::stoi(it.key()))] = utility::readJson<std::uint32_t>(it.value(), "moduleEeprom." + it.key());
        } catch(const std::exception& e) {
            throw std::invalid_argument("description key \"moduleEeprom\": " + std::string(e.what()));
        }
    }
    d.watchdogTimeoutMs = read<std::uint32_t>(merged, "watchdogTimeoutMs");
    d.frameRing = read<bool>(merged, "frameRing");
    d.lensDistortion = read<bool>(merged, "lensDistortion");
    d.pipelineStateDelayMs = read<std::int64_t>(merged, "pipelineStateDelayMs");
    const json rotations = read<json>(merged, "cameraRotation");
    for(auto it = rotations.begin(); it != rotations.end(); ++it) {
        try {
            const auto socket = static_cast<CameraBoardSocket>(std::stoi(it.key()));
            const auto axis = utility::readJson<std::array<double, 3>>(it.value().at("axis"), "axis");
            const auto degrees = utility::readJson<double>(it.value().at("degrees"), "degrees");
            const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            // Written as !(length > 0.0) so that NaN is refused along with zero; an infinite
            // length would turn the scale below into zero. Exactly 45 or -45 degrees still passes.
            if(!(length > 0.0) || !std::isfinite(length) || !std::isfinite(degrees) || std::abs(degrees) > 45.0) {
                throw std::invalid_argument("needs a non-zero finite axis and at most 45 degrees");
            }
            // Dividing by the length makes the axis a direction only: axis (0, 2, 0) with 10
            // degrees gives a scale of about 0.0873 and the vector (0, 0.1745, 0), the same as
            // axis (0, 1, 0) would.
            const double scale = degrees * 3.14159265358979323846 / 180.0 / length;
            d.cameraRotations[socket] = {axis[0] * scale, axis[1] * scale, axis[2] * scale};
        } catch(const std::exception& e) {
            throw std::invalid_argument("description key \"cameraRotation\": " + std::string(e.what()));
        }
    }
    d.sensorFaults = read<json>(merged, "sensorFaults");
    if(!d.sensorFaults.is_object()) throw std::invalid_argument("description key \"sensorFaults\": an object");
    // Only "slowSockets" is checked in detail while loading; the other faults are kept as they
    // were given.
    readSlowSockets(d.sensorFaults);
    d.boardScene = read<json>(merged, "boardScene");
    if(!d.boardScene.is_object()) throw std::invalid_argument("description key \"boardScene\": an object");
    const auto scene = read<std::string>(merged, "scene");
    const auto layout = sceneLayoutFromName(scene);
    if(!layout) throw std::invalid_argument("description key \"scene\": \"card\", \"room\" or \"wall\", not \"" + scene + "\"");
    d.scene = *layout;
    // Moved last, since the reads above all take from `merged`. It holds the defaults as well as
    // the overrides, so loading it again describes the same device.
    d.json = std::move(merged);
    return d;
}

}  // namespace emulator
}  // namespace zel
