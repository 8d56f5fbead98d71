// Every call name of the device interface, each with arguments of its own form, must be answered
// in its reply shape; python3-msgpack then decodes every recorded request independently and must
// find the same method ids and arguments the emulator logged.
#include <gtest/gtest.h>

#include <fstream>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/EepromData.hpp"

using json = nlohmann::json;

namespace {

// Tells how far the test looks into a reply: Checked and CheckedVoid replies must have three or
// two elements, starting with a boolean and a string, while a Raw reply is taken in whatever form
// it comes. The table's rows are sent in order to one emulator over one link. The same rows then
// serve as the expected content of the emulator's request log, so Raw calls are still checked on
// the request side.
enum class Shape {
    Checked,      // [ok, error, value]
    CheckedVoid,  // [ok, error]
    Raw,          // the value itself
};

struct Call {
    const char* name;
    // Must be a JSON array, even for a single argument: its size selects how the call is sent, and
    // the whole array is compared with the decoded request.
    json args;
    Shape shape;
};

TEST(EmulatorEveryCall, AnswersEachCallInItsShape) {
    zel::test::EmulatorOptions options;
    // Adds a module EEPROM under key 1, the number that rows such as readCcmEepromRaw with {1, 4,
    // 0} pass.
    options.description = {{"moduleEeprom", {{"1", 32}}}};
    zel::test::Emulator emulator(options);
    // Declared after the emulator and so destroyed before it: the link closes while the emulator
    // still exists.
    emutest::HostLink host(emulator.deviceInfo());
    const json record = zel::EepromData{};
    const json features = json::array();
    const json schema = {{"connections", json::array()}, {"nodes", json::array()}};
    const auto C = Shape::Checked;
    const auto V = Shape::CheckedVoid;
    const auto R = Shape::Raw;
    // Row order is sending order, and the log is matched to it by index. The pipeline rows depend
    // on each other's order too: schema and assets are set before buildPipeline, and startPipeline
    // comes last.
    const std::vector<Call> calls = {
        {"setLogLevel", {2}, V},
        {"getLogLevel", json::array(), C},
        {"setNodeLogLevel", {5, 1}, V},
        {"getNodeLogLevel", {5}, C},
        {"enableDangerousIrPowerOverride", json::array(), V},
        {"setSystemInformationLoggingRate", {1.0}, V},
        {"getSystemInformationLoggingRate", json::array(), C},
        {"enableCrashDump", {true}, V},
        {"setTimesync", {5000, 10, true}, V},
        {"onInit", json::array(), V},
        {"getEthernetLinkSpeed", {"10.0.0.2"}, C},
        {"getAnonymousTelemetryId", json::array(), C},
        {"isRunning", json::array(), C},
        {"getMxId", json::array(), C},
        {"getConnectedIMU", json::array(), C},
        {"getIMUFirmwareVersion", json::array(), C},
        {"getEmbeddedIMUFirmwareVersion", json::array(), C},
        {"getOSVersion", json::array(), C},
        {"isNeuralDepthSupported", json::array(), C},
        {"hasGPU", json::array(), C},
        {"getExternalFrameSyncRole", json::array(), C},
        {"setExternalFrameSyncRole", {1}, C},
        {"getIMUFirmwareUpdateStatus", json::array(), C},
        {"startIMUFirmwareUpdate", {false}, C},
        {"getDdrUsage", json::array(), C},
        {"getCmxUsage", json::array(), C},
        {"getLeonCssHeapUsage", json::array(), C},
        {"getLeonMssHeapUsage", json::array(), C},
        {"getChipTemperature", json::array(), C},
        {"getLeonCssCpuUsage", json::array(), C},
        {"getLeonMssCpuUsage", json::array(), C},
        {"getProcessMemoryUsage", json::array(), C},
        {"getUsbSpeed", json::array(), C},
        {"getConnectedCameras", json::array(), C},
        {"getConnectionInterfaces", json::array(), C},
        {"getConnectedCameraFeatures", json::array(), C},
        {"getCameraSensorNames", json::array(), C},
        {"getSupportedDeviceModels", json::array(), C},
        {"getIrDrivers", json::array(), C},
        {"setIrFloodLightBrightness", {0.25, 1, true}, C},
        {"setIrLaserDotProjectorBrightness", {0.75, 1, true}, C},
        {"setExternalStrobeEnable", {false}, V},
        {"setExternalStrobeEnableExposureMaster", {0}, V},
        {"setExternalStrobeRelativeLimits", {0.0, 1.0}, C},
        {"setXLinkChunkSize", {65536}, V},
        {"getXLinkChunkSize", json::array(), C},
        {"setSippBufferSize", {18432}, R},
        {"setSippDmaBufferSize", {16384}, R},
        {"setXLinkRateLimit", {0, 0, 0}, R},
        {"setCameraTuningBlob", {"asset:camTuning", 100}, R},
        {"setCameraSocketTuningBlobs", {json::array({json::array({1, json::array({"asset:t1", 10})})})}, R},
        {"overrideCameraFeatures", {features, ""}, R},
        {"setProperties", {json(zel::DeviceProperties{})}, R},
        {"getProperties", json::array(), R},
        {"isCalibrationAvailable", json::array(), C},
        {"getCalibration", json::array(), C},
        {"setCalibration", {record}, V},
        {"isEepromAvailable", {-1}, C},
        {"readFromEeprom", {-1}, C},
        {"readFromEepromFactory", {-1}, C},
        {"readFromEepromRaw", {-1}, C},
        {"readFromEepromFactoryRaw", {-1}, C},
        {"storeToEeprom", {record, false, false, -1}, C},
        {"storeToEepromFactory", {record, true, false, -1}, C},
        {"eepromClear", {true, false, 1}, C},
        {"eepromFactoryClear", {true, true, 1}, C},
        {"eepromFactoryReset", {-1}, C},
        {"readCcmEepromRaw", {1, 4, 0}, C},
        {"writeCcmEepromRaw", {true, false, 1, {1, 2}, 0}, V},
        {"setMultiDeviceCalibration", {nullptr}, V},
        {"hasCrashDump", json::array(), C},
        {"getCrashDump", {false}, R},
        {"getState", json::array(), R},
        {"clearCrashDump", json::array(), R},
        {"isPipelineRunning", json::array(), C},
        {"setPipelineSchema", {schema}, V},
        {"setAssets", {json{{"map", json::object()}}}, V},
        {"waitForDeviceReady", json::array(), C},
        {"buildPipeline", json::array(), C},
        {"startPipeline", json::array(), V},
    };
    for(const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // Arguments go out exactly as listed: the raw client packs one JSON value per argument.
        nlohmann::json reply;
        // The number of arguments to raw is fixed when the test is compiled, so the size of the
        // array has to be mapped to a call written out for it. For example, setTimesync with
        // {5000, 10, true} has size 3 and takes case 3.
        switch(call.args.size()) {
            case 0: reply = host.raw(call.name); break;
            case 1: reply = host.raw(call.name, call.args[0]); break;
            case 2: reply = host.raw(call.name, call.args[0], call.args[1]); break;
            case 3: reply = host.raw(call.name, call.args[0], call.args[1], call.args[2]); break;
            case 4: reply = host.raw(call.name, call.args[0], call.args[1], call.args[2], call.args[3]); break;
            // Serves rows of five arguments, such as writeCcmEepromRaw, whose fourth argument is
            // itself a list. A sixth argument would not be sent, and the comparison with the
            // decoded request would then fail, so a longer row needs a case of its own.
            default: reply = host.raw(call.name, call.args[0], call.args[1], call.args[2], call.args[3], call.args[4]); break;
        }
        if(call.shape == Shape::Raw) continue;
        // This and the size check end the test on failure, because the lines below index into the
        // reply.
        ASSERT_TRUE(reply.is_array()) << reply.dump();
        ASSERT_EQ(reply.size(), call.shape == Shape::Checked ? 3u : 2u) << reply.dump();
        EXPECT_TRUE(reply[0].is_boolean());
        EXPECT_TRUE(reply[1].is_string());
        // The right form is not enough: the call must also report success. On failure the dump
        // shows the error text that came with it.
        EXPECT_TRUE(reply[0].get<bool>()) << reply.dump();
    }

    const json recorded = emulator.control().calls();
    // Exactly one logged request per row; an extra or lost one would shift the pairs compared
    // below.
    ASSERT_EQ(recorded.size(), calls.size());
    // Reads the log from standard input, turns each request from hex to bytes and unpacks it,
    // keeping the order. With raw=False strings come out as text, which json.dumps needs, as it
    // cannot write bytes.
    const std::string script = "import msgpack, json, sys\n"
                               "calls = json.load(sys.stdin)\n"
                               "print(json.dumps([msgpack.unpackb(bytes.fromhex(c['request']), raw=False) for c in calls]))\n";
    const std::string path = emulator.directory() + "/calls.json";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // python reads it.
    std::ofstream(path) << recorded.dump();
    const json decoded = json::parse(emutest::python(script, path));
    ASSERT_EQ(decoded.size(), calls.size());
    for(std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        EXPECT_EQ(recorded[i].at("name"), calls[i].name);
        // The method id is computed here from the name, not taken from the log. For
        // getNodeLogLevel the request must decode to [1, 1, hash_id("getNodeLogLevel"), [5]].
        EXPECT_EQ(decoded[i], json::array({1, 1, nanorpc::core::hash_id(calls[i].name), calls[i].args}));
    }
}

}  // namespace
