// Device settings of a pipeline: the pending record of a pipeline without a device and its hand-over
// to the first device, per-device settings, board configurations, tuning blobs and resource loading.
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PipelineFixtures.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace pipetest;
using zel::CameraBoardSocket;

namespace {

// Supplies a small tuning file on disk and the fake devices, whose call log shows which settings
// reached which device and in what order.
class Config : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from overwriting or
        // deleting each other's file.
        path = "/tmp/zel-tuning-" + std::to_string(getpid()) + ".bin";
        // Four letters and two control bytes make 6 bytes, the size that ends the tuning blob
        // entries in the expected call logs. The temporary stream closes at the end of the
        // statement, so the file is complete before a test reads it.
        std::ofstream(path, std::ios::binary) << std::string("TUNE\x01\x02", 6);
    }
    void TearDown() override {
        std::remove(path.c_str());
    }
    FakeDevices devices;
    std::string path;
};

}  // namespace

TEST_F(Config, PendingSettingsGoToTheFirstDevice) {
    auto p = std::make_shared<zel::PipelineImpl>(false);
    // Zero is a real setting and not "unset": it has to appear in the hand-over below.
    p->setXLinkChunkSize(0);
    p->setSippBufferSize(18 * 1024);  // the default: not sent
    p->setSippDmaBufferSize(4096);
    // Even an empty calibration record counts as a change, which brings the id to 1 and causes a
    // setCalibration call later.
    p->setEepromData(zel::EepromData{});
    p->setCameraTuningBlobPath(path);
    // The same file is stored a second time under a key of its own; the socket's number, -1 for
    // AUTO, becomes the suffix.
    p->setCameraTuningBlobPath(CameraBoardSocket::AUTO, path);
    EXPECT_EQ(p->getEepromId(), 1U);
    ASSERT_TRUE(p->getDefaultDeviceProperties());
    EXPECT_EQ(p->getDefaultDeviceProperties()->cameraTuningBlobUri, "asset:camTuning");
    EXPECT_EQ(p->getDefaultDeviceProperties()->cameraSocketTuningBlobUri.at(CameraBoardSocket::AUTO), "asset:camTuning_-1");
    EXPECT_TRUE(devices.calls().empty());

    auto first = devices.make("first");
    // Using a device with a node is what makes it the default device and sends it the pending
    // record.
    p->create<DevNode>(first);
    EXPECT_EQ(p->getDefaultDevice(), first);
    // The order is part of the check: calibration, sizes, the common blob, then the per-socket
    // blob. The buffer size of 18 * 1024 is missing because it equals the default.
    const std::vector<std::string> expected = {
        "setCalibration first data",
        "setXLinkChunkSize first 0",
        "setSippDmaBufferSize first 4096",
        "setCameraTuningBlob first asset:camTuning 6",
        "setCameraSocketTuningBlob first -1 asset:camTuning_-1 6",
    };
    EXPECT_EQ(devices.calls(), expected);

    // From now on the single-device setters reach the master device directly.
    devices.clearCalls();
    p->setXLinkChunkSize(64);
    EXPECT_EQ(devices.calls(), std::vector<std::string>{"setXLinkChunkSize first 64"});
    // With a default device present there is no pending record left to redirect, so the call
    // throws.
    EXPECT_THROW(p->setDefaultDevicePropertiesRef(nullptr), std::runtime_error);
}

TEST_F(Config, PerDeviceSettingsAndBoardConfigs) {
    auto master = devices.make("M");
    auto other = devices.make("O");
    auto stranger = devices.make("S");
    auto p = std::make_shared<zel::PipelineImpl>(master);
    // Per-device setters accept only devices the pipeline knows. The stranger is deliberately not
    // registered.
    p->registerDevice(other);
    p->setSippBufferSize(other, 1024);
    // The key carries the device id, so the blob of O does not replace the one that the call
    // without a device stores as "asset:camTuning".
    p->setCameraTuningBlobPath(other, path);
    p->setCameraTuningBlobPath(other, CameraBoardSocket::CAM_B, path);
    const std::vector<std::string> expected = {
        "setSippBufferSize O 1024",
        "setCameraTuningBlob O asset:camTuning_O 6",
        "setCameraSocketTuningBlob O 1 asset:camTuning_O_1 6",
    };
    EXPECT_EQ(devices.calls(), expected);
    try {
        p->setCameraTuningBlobPath(stranger, path);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device is not part of this pipeline - add it with addDevice or use it with a node first");
    }
    EXPECT_THROW(p->loadResource("asset:camTuning_S"), std::invalid_argument) << "nothing was stored for a stranger";

    // The value only has to differ from the default, so that the check on the master's own
    // configuration can tell whether the setting for O leaked into it.
    zel::BoardConfig board;
    board.watchdogTimeoutMs = 1234;
    p->setBoardConfig(other, board);
    EXPECT_EQ(p->getBoardConfig(other).watchdogTimeoutMs, 1234U);
    EXPECT_EQ(p->getDeviceConfig(other).board.watchdogTimeoutMs, 1234U);
    EXPECT_NE(p->getBoardConfig().watchdogTimeoutMs, board.watchdogTimeoutMs);
    // Set through the overload that takes a device and read back without one: both reach the same
    // configuration when the device is the master.
    p->setBoardConfig(master, board);
    EXPECT_EQ(p->getDeviceConfig().board.watchdogTimeoutMs, 1234U);
}

TEST_F(Config, ResourceLoading) {
    auto p = std::make_shared<zel::PipelineImpl>(false);
    p->setCameraTuningBlobPath(path);
    const std::vector<std::uint8_t> bytes = {'T', 'U', 'N', 'E', 1, 2};
    EXPECT_EQ(p->loadResource("asset:camTuning"), bytes);
    // A relative key is resolved against /pipeline/, so both spellings name the same asset.
    EXPECT_EQ(p->loadResource("asset:/pipeline/camTuning"), bytes);
    // With true as the last argument the asset is moved out: this call still returns the bytes,
    // the next one finds nothing. The plain loads above left it in place.
    EXPECT_EQ(p->loadResourceCwd("asset:camTuning", "/pipeline/", true), bytes);
    try {
        p->loadResourceCwd("asset:camTuning", "/pipeline/", true);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No asset with key (/pipeline/camTuning) found");
    }
    try {
        p->loadResource("file:/tmp/x");
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No handler specified for following (file:/tmp/x) URI");
    }
    // The file is read when the path is set, so a bad path fails here and not at a later load.
    EXPECT_THROW(p->setCameraTuningBlobPath("/nonexistent-zel/tuning.bin"), std::runtime_error);
}

namespace {

// Stands in for the state merge node that pipeline debugging adds.
class StateMerge : public zel::NodeCRTP<zel::node::ThreadedHostNode, StateMerge> {
   public:
    static constexpr const char* NAME = "PipelineStateMerge";
    // Nothing runs this node; its presence under NAME is all the test needs.
    void run() override {}
};

// The board name serves as a marker that tells which calibration record a getter returned.
zel::EepromData boardNamed(const std::string& name) {
    zel::EepromData data;
    data.boardName = name;
    return data;
}

}  // namespace

// Takes one pending record from empty through cleared and set to merged, and checks after each
// step which fields were replaced and which were kept.
TEST_F(Config, PendingRecordMergeAndCalibration) {
    auto p = std::make_shared<zel::PipelineImpl>(false);
    // Nothing in the record yet: no calibration to hand out.
    EXPECT_FALSE(p->isCalibrationDataAvailable());
    EXPECT_EQ(zel::test::errorOf([&] { p->getCalibrationData(); }), "No default device properties set in pipeline");

    p->setEepromData(std::nullopt);
    EXPECT_EQ(p->getEepromId(), 1U) << "clearing counts as a change";
    EXPECT_FALSE(p->getEepromData());
    p->setCalibrationData(zel::CalibrationHandler(boardNamed("first")));
    EXPECT_EQ(p->getEepromId(), 2U);
    EXPECT_TRUE(p->isCalibrationDataAvailable());
    EXPECT_EQ(p->getCalibrationData().getEepromData().boardName, "first");

    // The merge: a record without calibration or without a blob size keeps the pipeline's.
    zel::DeviceProperties given;
    // An id without calibration data and a blob URI without a size are both incomplete, so the
    // first merge must skip these two while taking over the other fields.
    given.leonCssFrequencyHz = 1.0;
    given.eepromId = 40;
    given.cameraTuningBlobUri = "asset:ignored";
    given.cameraSocketTuningBlobUri[CameraBoardSocket::CAM_B] = "asset:b";
    given.cameraSocketTuningBlobSize[CameraBoardSocket::CAM_B] = 3;
    given.xlinkChunkSize = 0;
    given.sippBufferSize = 1;
    given.sippDmaBufferSize = 2;
    p->setDefaultDeviceProperties(given);
    // A copy, so the checks look at the state after this merge; it is fetched again after the next
    // one.
    auto record = *p->getDefaultDeviceProperties();
    EXPECT_EQ(record.leonCssFrequencyHz, 1.0);
    EXPECT_EQ(record.calibData->boardName, "first");
    EXPECT_EQ(record.eepromId, 2U) << "no calibration given: the id stays";
    EXPECT_EQ(record.cameraTuningBlobUri, "") << "a URI without a size is ignored";
    EXPECT_FALSE(record.cameraTuningBlobSize);
    EXPECT_EQ(record.cameraSocketTuningBlobUri.at(CameraBoardSocket::CAM_B), "asset:b");
    EXPECT_EQ(record.xlinkChunkSize, 0);
    EXPECT_EQ(record.sippBufferSize, 1U);
    EXPECT_EQ(record.sippDmaBufferSize, 2U);

    // Now both incomplete pairs are completed: the calibration brings the id 40 with it, and the
    // size 9 lets the URI through.
    given.calibData = boardNamed("second");
    given.cameraTuningBlobSize = 9;
    given.cameraTuningBlobUri = "asset:blob";
    p->setDefaultDeviceProperties(given);
    record = *p->getDefaultDeviceProperties();
    EXPECT_EQ(record.calibData->boardName, "second");
    EXPECT_EQ(record.eepromId, 40U) << "the given calibration brings its id";
    EXPECT_EQ(record.cameraTuningBlobUri, "asset:blob");
    EXPECT_EQ(record.cameraTuningBlobSize, 9U);

    // The caller's own record, merged into itself, keeps its per-socket blobs.
    zel::DeviceProperties own;
    own.cameraSocketTuningBlobUri[CameraBoardSocket::CAM_C] = "asset:c";
    p->setDefaultDevicePropertiesRef(&own);
    // Source and target are the same record here. A merge that cleared the target's socket map
    // before reading the source would lose the CAM_C entry.
    p->setDefaultDeviceProperties(own);
    EXPECT_EQ(own.cameraSocketTuningBlobUri.at(CameraBoardSocket::CAM_C), "asset:c");
    EXPECT_TRUE(devices.calls().empty()) << "no device was touched";
}

TEST_F(Config, MasterAndPerDeviceCalibrationGoToTheDevice) {
    auto master = devices.make("M");
    auto other = devices.make("O");
    auto stranger = devices.make("S");
    // Different ids, 7 and 11, show which device answered a getter.
    devices.get(master).properties.eepromId = 7;
    devices.get(other).properties.eepromId = 11;
    devices.get(other).calibration = boardNamed("other");
    auto p = std::make_shared<zel::PipelineImpl>(master);
    p->registerDevice(other);

    EXPECT_EQ(p->getEepromId(), 7U);
    EXPECT_EQ(p->getDefaultDeviceProperties()->eepromId, 7U);
    // The same missing calibration shows in three ways: the query returns false, the optional is
    // empty, and the getter that must return a value throws.
    EXPECT_FALSE(p->isCalibrationDataAvailable());
    EXPECT_FALSE(p->getEepromData());
    EXPECT_EQ(zel::test::errorOf([&] { p->getCalibrationData(); }), "no calibration on M") << "the device's own error";

    EXPECT_EQ(p->getEepromId(other), 11U);
    EXPECT_TRUE(p->isCalibrationDataAvailable(other));
    EXPECT_EQ(p->getCalibrationData(other).getEepromData().boardName, "other");
    EXPECT_EQ(p->getEepromData(other)->boardName, "other");
    EXPECT_EQ(p->getDeviceProperties(other).eepromId, 11U);

    // Drops whatever was logged so far, so the comparison below covers just the three setters.
    devices.clearCalls();
    zel::DeviceProperties properties;
    properties.xlinkChunkSize = 512;
    // Without a device argument the properties go to the master M; the overload with a device goes
    // to O.
    p->setDefaultDeviceProperties(properties);
    p->setDeviceProperties(other, properties);
    p->setCalibrationData(other, zel::CalibrationHandler(boardNamed("x")));
    const std::vector<std::string> expected = {"setProperties M chunk 512", "setProperties O chunk 512", "setCalibration O data"};
    EXPECT_EQ(devices.calls(), expected);

    // Each of these entry points has to refuse an unknown device itself, the getters included, so
    // they are run one by one.
    for(const auto& call : std::vector<std::function<void()>>{
            [&] { p->getEepromId(stranger); },
            [&] { p->isCalibrationDataAvailable(stranger); },
            [&] { p->getCalibrationData(stranger); },
            [&] { p->getEepromData(stranger); },
            [&] { p->getDeviceProperties(stranger); },
            [&] { p->setDeviceProperties(stranger, properties); },
        }) {
        EXPECT_EQ(zel::test::errorOf<std::invalid_argument>(call), "Device is not part of this pipeline - add it with addDevice or use it with a node first");
    }
    // Null gets its own message, so it is told apart from a device that is merely not registered.
    EXPECT_EQ(zel::test::errorOf<std::invalid_argument>([&] { p->getEepromId(nullptr); }), "Device is null");
}

TEST_F(Config, AutoCalibrationModeAndPipelineStateNeedAnUnbuiltOrDebuggedPipeline) {
    // This fixture's SetUp leaves the variable alone, so the test sets it before its build.
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    auto p = std::make_shared<zel::PipelineImpl>(false);
    // A pipeline with just a host node can be built without a device.
    p->create<HostLoop>();
    EXPECT_EQ(zel::test::errorOf([&] { p->getPipelineState(); }), "Pipeline debugging disabled. Cannot get pipeline state.");
    p->build();
    // Without debugging the build leaves both state queues null, so callers have to check them
    // before use.
    EXPECT_FALSE(p->getPipelineStateOut());
    EXPECT_FALSE(p->getPipelineStateRequest());
    EXPECT_EQ(zel::test::errorOf([&] { p->setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF); }),
              "Cannot change auto calibration mode once the pipeline is built.");
    EXPECT_EQ(zel::test::errorOf([&] { p->enablePipelineDebugging(true); }), "Cannot change pipeline debugging state after pipeline is built");

    // The state merge node of pipeline debugging is recognised by its name.
    auto debugged = std::make_shared<zel::PipelineImpl>(false);
    // The node is added by hand, so getPipelineState succeeds although debugging was not enabled
    // and the pipeline is not built.
    debugged->create<StateMerge>();
    EXPECT_NO_THROW(debugged->getPipelineState());
}
