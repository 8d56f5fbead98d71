// Settings of the sensor and I/O nodes (video encoder, system logger, SPI, Script, IMU, UVC, thermal):
// bytes and JSON texts, widths and signedness per member, optionals and maps.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/IMUProperties.hpp"
#include "zelvio/properties/SPIInProperties.hpp"
#include "zelvio/properties/SPIOutProperties.hpp"
#include "zelvio/properties/ScriptProperties.hpp"
#include "zelvio/properties/SystemLoggerProperties.hpp"
#include "zelvio/properties/ThermalProperties.hpp"
#include "zelvio/properties/UVCProperties.hpp"
#include "zelvio/properties/VideoEncoderProperties.hpp"

using zel::test::propertiesCase;

namespace {
// Builds runs of one token, so that six unset optionals are written as repeat(" BE", 6). Each item
// brings its own leading space, which hexBytes skips, and a count of zero gives an empty string.
std::string repeat(const std::string& item, int count) {
    std::string text;
    for(int i = 0; i < count; ++i) text += item;
    return text;
}

// JSON lists keys in ascending order, whereas the bytes follow the order of the struct's members.
// In the set case below, distance comes first on the wire and gainMode last, although gainMode
// sorts before reflectionTemperature here.
const std::string unsetAmbient =
    R"({"atmosphericTemperature":null,"atmosphericTransmittance":null,"distance":null,"gainMode":null,"reflectionTemperature":null,"targetEmissivity":null})";
const std::string unsetFfc =
    R"({"antiFallProtectionThresholdHighGainMode":null,"antiFallProtectionThresholdLowGainMode":null,"autoFFC":null,"autoFFCTempThreshold":null,)"
    R"("closeManualShutter":null,"fallProtection":null,"maxFFCInterval":null,"minFFCInterval":null,"minShutterInterval":null})";
const std::string unsetImage =
    R"({"brightnessLevel":null,"contrastLevel":null,"digitalDetailEnhanceLevel":null,"orientation":null,"spatialNoiseFilterLevel":null,"timeNoiseFilterLevel":null})";
}  // namespace

// Pins the bytes and text of default structs. In the byte rows B9 opens a structure and is
// followed by its member count, values from 0 to 127 take one byte, and 88 announces a
// little-endian float: 30.0 is 0x41F00000 and so appears as 88 00 00 F0 41.
TEST(SensorProperties, Defaults) {
    zel::SystemLoggerProperties logger;
    logger.rateHz = 1.0f;

    // An empty optional and an optional holding false must stay apart: the first is BE and null,
    // the second 00 and false. The two IMU rows differ in nothing else.
    zel::IMUProperties noFirmwareChoice;
    noFirmwareChoice.enableFirmwareUpdate.reset();

    zel::test::checkPropertiesTable({
        propertiesCase("VideoEncoder: 17 bytes",
                       zel::VideoEncoderProperties{},
                       "B9 0B 00 1E 00 00 00 00 00 50 00 00 88 00 00 F0 41",
                       R"({"bitrate":0,"frameRate":30.0,"keyframeFrequency":30,"lossless":false,"maxBitrate":0,"numBFrames":0,)"
                       R"("numFramesPool":0,"outputFrameSize":0,"profile":0,"quality":80,"rateCtrlMode":0})"),
        propertiesCase("SystemLogger 1 Hz", logger, "B9 01 88 00 00 80 3F", R"({"rateHz":1.0})"),
        propertiesCase("IMU: no sensors, the optional set to false",
                       zel::IMUProperties{},
                       "B9 04 BA 00 01 05 00",
                       R"({"batchReportThreshold":1,"enableFirmwareUpdate":false,"imuSensors":[],"maxBatchReports":5})"),
        propertiesCase("IMU: firmware choice left empty", noFirmwareChoice, "B9 04 BA 00 01 05 BE", R"({"batchReportThreshold":1,"enableFirmwareUpdate":null,"imuSensors":[],"maxBatchReports":5})"),
        propertiesCase("UVC: three empty maps", zel::UVCProperties{}, "B9 03 BB 00 BB 00 BB 00", R"({"gpioInit":[],"gpioStreamOff":[],"gpioStreamOn":[]})"),
        propertiesCase("Thermal: all 21 parameters unset",
                       zel::ThermalProperties{},
                       "B9 04 B9 03 B9 06" + repeat(" BE", 6) + " B9 09" + repeat(" BE", 9) + " B9 06" + repeat(" BE", 6) + " 04 FF 88 00 00 C8 41",
                       R"({"boardSocket":-1,"fps":25.0,"initialConfig":{"ambientParams":)" + unsetAmbient + R"(,"ffcParams":)" + unsetFfc + R"(,"imageParams":)" + unsetImage
                           + R"(},"numFramesPool":4})"),
        propertiesCase("SPIOut", zel::SPIOutProperties{}, "B9 02 BD 00 00", R"({"busId":0,"streamName":""})"),
    });
}

// Uses values that leave the one-byte range, because the marker in front of a wider value shows
// whether a member is signed and how wide its encoding became.
TEST(SensorProperties, SetValues) {
    zel::IMUProperties imu;
    // A report rate of 400 is 0x190, too large for one byte, so it becomes 81 90 01 with the
    // unsigned 16-bit marker. In the second sensor the sensitivity 300 needs the same marker,
    // while the rate 100 stays the single byte 64.
    imu.imuSensors.push_back({false, false, 0, 400, zel::IMUSensor::ACCELEROMETER_RAW});
    imu.imuSensors.push_back({true, true, 300, 100, zel::IMUSensor::ROTATION_VECTOR});
    imu.batchReportThreshold = 10;
    imu.maxBatchReports = 10;
    imu.enableFirmwareUpdate = true;

    zel::UVCProperties uvc;
    uvc.gpioInit = {{58, 1}};
    // The values are signed: -3 fits the single byte FD, but 200 exceeds 127 and needs the signed
    // 16-bit form 85 C8 00. On the wire this map comes second and gpioStreamOff last, while the
    // JSON text sorts Off before On. JSON shows each entry as a two-element array, since the keys
    // are integers.
    uvc.gpioStreamOn = {{-3, 200}};

    zel::ThermalProperties thermal;
    thermal.initialConfig.ambientParams.distance = 1000;
    thermal.initialConfig.ambientParams.gainMode = zel::ThermalConfig::ThermalGainMode::HIGH;
    thermal.initialConfig.ffcParams.autoFFC = true;
    thermal.initialConfig.imageParams.orientation = zel::ThermalConfig::ThermalImageOrientation::MIRROR_FLIP;
    // The level 200 becomes 80 C8, the unsigned 8-bit form, while the frame pool of 200 set next
    // becomes 85 C8 00. Equal numbers with different bytes are what reveals the signedness of each
    // member.
    thermal.initialConfig.imageParams.brightnessLevel = 200;
    thermal.numFramesPool = 200;
    thermal.boardSocket = zel::CameraBoardSocket::CAM_E;
    thermal.fps = 9.0f;

    zel::VideoEncoderProperties encoder;
    encoder.numFramesPool = 200;  // unsigned here, signed in the thermal struct
    encoder.profile = zel::VideoEncoderProperties::Profile::MJPEG;
    // 8000000 is 0x7A1200 and takes the signed 32-bit marker, giving 86 00 12 7A 00.
    encoder.bitrate = 8000000;
    encoder.quality = 95;
    encoder.lossless = true;
    encoder.rateCtrlMode = zel::VideoEncoderProperties::RateControlMode::VBR;

    zel::SPIInProperties spi;
    spi.streamName = "spi";
    // A bus id of -1 checks that the member is signed: it is the single byte FF, whereas the
    // unsigned data size of 200 needs its marker and becomes 80 C8.
    spi.busId = -1;
    spi.maxDataSize = 200;
    spi.numFrames = 3;

    zel::ScriptProperties script;
    // Strings are BD, a length and the raw characters; this one has 14, hence BD 0E. The angle
    // brackets in the script name must reach the JSON text without being escaped.
    script.scriptUri = "asset:__script";
    script.scriptName = "<script>";
    script.processor = zel::ProcessorType::AUX_CPU_1;

    zel::SPIOutProperties spiOut;
    spiOut.streamName = "out";
    spiOut.busId = 2;

    // The thermal row gives no JSON text, so its text is checked only through the MessagePack
    // comparison and the clone.
    zel::test::checkPropertiesTable({
        propertiesCase("IMU with two sensors",
                       imu,
                       "B9 04 BA 02 B9 05 00 00 00 81 90 01 14 B9 05 01 01 81 2C 01 64 05 0A 0A 01",
                       R"({"batchReportThreshold":10,"enableFirmwareUpdate":true,"imuSensors":[)"
                       R"({"changeSensitivity":0,"reportRate":400,"sensitivityEnabled":false,"sensitivityRelative":false,"sensorId":20},)"
                       R"({"changeSensitivity":300,"reportRate":100,"sensitivityEnabled":true,"sensitivityRelative":true,"sensorId":5}],"maxBatchReports":10})"),
        propertiesCase("UVC GPIO maps", uvc, "B9 03 BB 01 3A 01 BB 01 FD 85 C8 00 BB 00", R"({"gpioInit":[[58,1]],"gpioStreamOff":[],"gpioStreamOn":[[-3,200]]})"),
        propertiesCase("Thermal set",
                       thermal,
                       "B9 04 B9 03 B9 06 81 E8 03 BE BE BE BE 01 B9 09 01" + repeat(" BE", 8) + " B9 06 BE BE BE 80 C8 BE 03 85 C8 00 04 88 00 00 10 41"),
        propertiesCase("VideoEncoder MJPEG",
                       encoder,
                       "B9 0B 86 00 12 7A 00 1E 00 00 80 C8 00 04 5F 01 01 88 00 00 F0 41",
                       R"({"bitrate":8000000,"frameRate":30.0,"keyframeFrequency":30,"lossless":true,"maxBitrate":0,"numBFrames":0,)"
                       R"("numFramesPool":200,"outputFrameSize":0,"profile":4,"quality":95,"rateCtrlMode":1})"),
        propertiesCase("SPIIn on bus -1", spi, "B9 04 BD 03 73 70 69 FF 80 C8 03", R"({"busId":-1,"maxDataSize":200,"numFrames":3,"streamName":"spi"})"),
        propertiesCase("Script", script, "B9 03 BD 0E 61 73 73 65 74 3A 5F 5F 73 63 72 69 70 74 BD 08 3C 73 63 72 69 70 74 3E 01", R"({"processor":1,"scriptName":"<script>","scriptUri":"asset:__script"})"),
        propertiesCase("SPIOut", spiOut, "B9 02 BD 03 6F 75 74 02", R"({"busId":2,"streamName":"out"})"),
    });
}

// Kept out of the table because checkPropertiesCase compares whole byte strings after a round
// trip, and a rebuilt hash map need not list several entries in the same order.
TEST(SensorProperties, GpioMapWithSeveralEntries) {
    // Hash-map order is free; the device reads a map, so only the entries matter.
    zel::UVCProperties uvc;
    // This map is encoded last of the three, so the first eight bytes hold the structure head, two
    // empty maps and this map's head with its count of 3, whatever the order of the entries.
    uvc.gpioStreamOff = {{1, 0}, {2, 1}, {300, -1}};
    const auto json = nlohmann::json::parse(zel::test::jsonText(uvc));
    // Collecting the pairs in a sorted map makes the comparison independent of the order in which
    // they were written.
    std::map<int, int> entries;
    for(const auto& pair : json["gpioStreamOff"]) entries[pair.at(0).get<int>()] = pair.at(1).get<int>();
    EXPECT_EQ(entries, (std::map<int, int>{{1, 0}, {2, 1}, {300, -1}}));
    const auto bytes = zel::test::encode(uvc, zel::SerializationType::LIBNOP);
    EXPECT_EQ(zel::test::toHex({bytes.begin(), bytes.begin() + 8}), "B9 03 BB 00 BB 00 BB 03");
    // The entries 1->0 and 2->1 take two bytes each. 300 needs 85 2C 01 and -1 is FF, so the third
    // takes four, and 16 bytes are expected in all.
    EXPECT_EQ(bytes.size(), 8u + 2 + 2 + 4) << "1->0, 2->1, 300->-1 in their smallest forms";
    EXPECT_EQ(zel::test::checkMsgpackAgainstJson(uvc), "");
}
