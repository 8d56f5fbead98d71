// The application's pipeline handle: each operation acts on the one shared pipeline (checked through
// the shared pipeline itself), copies of the handle share it, and a node hands out a handle on the
// pipeline that adopted it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace {

// One row of the table: `call` makes a setting through a handle and `check` looks for it in the
// shared pipeline, so a handle method that kept the value to itself would fail. `name` labels the
// row in a failure message.
struct Forwarded {
    const char* name;
    std::function<void(zel::Pipeline&)> call;
    std::function<void(zel::PipelineImpl&)> check;
};

// Settings of the missing master device go to the pending record; a handle's copy makes them and
// the shared pipeline shows them.
TEST(PipelineHandle, SettingsReachTheSharedPipeline) {
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    const auto blob = std::filesystem::temp_directory_path() / ("zelvio-tuning-" + std::to_string(::getpid()) + ".bin");
    // The temporary stream closes at the end of this statement, so the six bytes of "tuning" are
    // on disk before a row uses the path; the cameraTuningBlobSize check expects that 6.
    std::ofstream(blob, std::ios::binary) << "tuning";
    zel::EepromData eeprom;
    eeprom.boardName = "handle-board";
    zel::BoardConfig board;
    board.watchdogTimeoutMs = 1234;
    zel::DeviceProperties properties;
    properties.leonCssFrequencyHz = 1.5e8;
    properties.xlinkChunkSize = 4096;

    // The rows marked [&] refer to the locals above, so the table must be used within this test. A
    // new setter gets its own row here.
    const std::vector<Forwarded> cases = {
        {"setXLinkChunkSize", [](zel::Pipeline& p) { p.setXLinkChunkSize(512); },
         [](zel::PipelineImpl& i) { EXPECT_EQ(i.getDefaultDeviceProperties()->xlinkChunkSize, 512); }},
        {"setSippBufferSize", [](zel::Pipeline& p) { p.setSippBufferSize(1000); },
         [](zel::PipelineImpl& i) { EXPECT_EQ(i.getDefaultDeviceProperties()->sippBufferSize, 1000); }},
        {"setSippDmaBufferSize", [](zel::Pipeline& p) { p.setSippDmaBufferSize(2000); },
         [](zel::PipelineImpl& i) { EXPECT_EQ(i.getDefaultDeviceProperties()->sippDmaBufferSize, 2000); }},
        {"setEepromData", [&](zel::Pipeline& p) { p.setEepromData(eeprom); },
         [](zel::PipelineImpl& i) {
             // ASSERT leaves only this lambda, which is enough to keep the next line from reading
             // an absent value; the loop then goes on with the next row.
             ASSERT_TRUE(i.getEepromData().has_value());
             EXPECT_EQ(i.getEepromData()->boardName, "handle-board");
             // The id is 1 after one setEepromData on a new pipeline, which holds only because no
             // other row shares that pipeline.
             EXPECT_EQ(i.getEepromId(), 1u);
         }},
        {"setCalibrationData", [&](zel::Pipeline& p) { p.setCalibrationData(zel::CalibrationHandler(eeprom)); },
         [](zel::PipelineImpl& i) { EXPECT_TRUE(i.isCalibrationDataAvailable()); }},
        {"setDefaultDeviceProperties", [&](zel::Pipeline& p) { p.setDefaultDeviceProperties(properties); },
         [](zel::PipelineImpl& i) {
             EXPECT_EQ(i.getDefaultDeviceProperties()->leonCssFrequencyHz, 1.5e8);
             EXPECT_EQ(i.getDefaultDeviceProperties()->xlinkChunkSize, 4096);
         }},
        {"setBoardConfig", [&](zel::Pipeline& p) { p.setBoardConfig(board); },
         [](zel::PipelineImpl& i) {
             EXPECT_EQ(i.getBoardConfig().watchdogTimeoutMs, 1234u);
             // The board settings must also arrive in the assembled device configuration, not just
             // in their own getter.
             EXPECT_EQ(i.getDeviceConfig().board.watchdogTimeoutMs, 1234u);
         }},
        {"setCameraTuningBlobPath", [&](zel::Pipeline& p) { p.setCameraTuningBlobPath(blob); },
         [](zel::PipelineImpl& i) {
             EXPECT_FALSE(i.getDefaultDeviceProperties()->cameraTuningBlobUri.empty());
             EXPECT_EQ(i.getDefaultDeviceProperties()->cameraTuningBlobSize, 6u);
         }},
        {"setCameraTuningBlobPath(socket)", [&](zel::Pipeline& p) { p.setCameraTuningBlobPath(zel::CameraBoardSocket::CAM_B, blob); },
         [](zel::PipelineImpl& i) { EXPECT_EQ(i.getDefaultDeviceProperties()->cameraSocketTuningBlobSize.count(zel::CameraBoardSocket::CAM_B), 1u); }},
        {"enablePipelineDebugging", [](zel::Pipeline& p) { p.enablePipelineDebugging(true); },
         [](zel::PipelineImpl& i) { EXPECT_TRUE(i.isPipelineDebuggingEnabled()); }},
        {"clearMultiDeviceCalibration", [](zel::Pipeline& p) { p.clearMultiDeviceCalibration(); },
         [](zel::PipelineImpl& i) { EXPECT_FALSE(i.getMultiDeviceCalibration().has_value()); }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipeline for each row keeps settings apart: the 512 of the first row cannot leak
        // into the row that expects 4096.
        zel::Pipeline pipeline(false);
        // Copied before the call, so the setting goes in through one handle and is checked through
        // the other; a copy with a pipeline of its own would fail here.
        zel::Pipeline copy = pipeline;
        c.call(copy);
        c.check(*pipeline.impl());
    }
    // Removed after the loop, since two rows need the file.
    std::filesystem::remove(blob);
}

// The getters answer what the shared pipeline answers.
TEST(PipelineHandle, GettersReadTheSharedPipeline) {
    zel::Pipeline pipeline(false);
    zel::EepromData eeprom;
    eeprom.boardName = "read-back";
    // The opposite direction to the table above: values go in through the shared pipeline and are
    // read back through the handle.
    pipeline.impl()->setEepromData(eeprom);
    zel::BoardConfig board;
    board.emmc = true;
    pipeline.impl()->setBoardConfig(board);

    // EEPROM data alone is enough for calibration to count as available; no setCalibrationData
    // call is made.
    EXPECT_TRUE(pipeline.isCalibrationDataAvailable());
    EXPECT_EQ(pipeline.getCalibrationData().getEepromData().boardName, "read-back");
    EXPECT_EQ(pipeline.getEepromData()->boardName, "read-back");
    EXPECT_EQ(pipeline.getEepromId(), pipeline.impl()->getEepromId());
    // The default device properties carry the id of the EEPROM data, so the two must agree.
    EXPECT_EQ(pipeline.getDefaultDeviceProperties()->eepromId, pipeline.impl()->getEepromId());
    EXPECT_EQ(pipeline.getBoardConfig().emmc, true);
    EXPECT_EQ(pipeline.getDeviceConfig().board.emmc, true);
    // From here to the device list, the answers of a pipeline on which debugging was not enabled
    // and no device was assigned.
    EXPECT_FALSE(pipeline.isPipelineDebuggingEnabled());
    EXPECT_EQ(pipeline.getPipelineStateOut(), nullptr);
    EXPECT_EQ(pipeline.getPipelineStateRequest(), nullptr);
    EXPECT_FALSE(pipeline.hasDynamicCalibration());
    EXPECT_TRUE(pipeline.getAllAssignedDevices().empty());

    // The caller's own record takes the single-device settings from then on.
    zel::DeviceProperties own;
    // The pipeline keeps the address, not a copy: the 77 set through the handle turns up in the
    // caller's own struct.
    pipeline.setDefaultDevicePropertiesRef(&own);
    pipeline.setXLinkChunkSize(77);
    EXPECT_EQ(own.xlinkChunkSize, 77);
    EXPECT_THROW(pipeline.setDefaultDevicePropertiesRef(nullptr), std::runtime_error);

    // Device look-ups refuse what is not the pipeline's, with the shared pipeline's texts.
    try {
        // Caught by hand rather than with EXPECT_THROW because the text is compared too;
        // ADD_FAILURE catches the case where nothing is thrown.
        pipeline.resolvePipelineDevice(nullptr);
        ADD_FAILURE() << "a null device resolved";
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device is null");
    }
    EXPECT_THROW(pipeline.getBoardConfig(nullptr), std::invalid_argument);
    EXPECT_THROW(pipeline.getDeviceConfig(nullptr), std::invalid_argument);
}

TEST(PipelineHandle, NodesAndTheirPipeline) {
    zel::Pipeline pipeline(false);
    // An empty pipeline counts as both host-only and device-only, since it has no node that speaks
    // against either. The two Sync nodes below then end the first and leave the second true.
    EXPECT_TRUE(pipeline.isHostOnly());
    EXPECT_TRUE(pipeline.isDeviceOnly());
    auto a = pipeline.create<zel::node::Sync>();
    auto b = pipeline.create<zel::node::Sync>();
    EXPECT_FALSE(pipeline.isHostOnly());
    EXPECT_TRUE(pipeline.isDeviceOnly());
    EXPECT_TRUE(pipeline.getSourceNodes().empty());
    // Each call uses up an id, so the order of these two lines matters. With two nodes created the
    // handle gets 2, and the next call, made on the shared pipeline, gets 3: both draw on one
    // counter.
    EXPECT_EQ(pipeline.getNextUniqueId(), 2);
    EXPECT_EQ(pipeline.impl()->getNextUniqueId(), 3);

    // The node's handle is a handle on the same pipeline, usable like the application's.
    zel::Pipeline parent = a->getParentPipeline();
    EXPECT_EQ(parent.impl(), pipeline.impl());
    EXPECT_EQ(parent.getAllNodes().size(), 2u);
    EXPECT_TRUE(zel::Pipeline::isSamePipeline(a->out, b->inputs["x"]));
    EXPECT_TRUE(zel::Pipeline::canConnect(a->out, b->inputs["x"]));

    zel::Pipeline other(false);
    auto stranger = other.create<zel::node::Sync>();
    EXPECT_FALSE(zel::Pipeline::isSamePipeline(a->out, stranger->inputs["x"]));
    // The same kind of ports could be connected above; only the differing pipeline makes the
    // answer false here.
    EXPECT_FALSE(zel::Pipeline::canConnect(a->out, stranger->inputs["x"]));

    // A node outside any pipeline, or whose pipeline is gone, has none to hand out.
    auto loose = std::make_shared<zel::node::Sync>();
    try {
        loose->getParentPipeline();
        ADD_FAILURE() << "a loose node handed out a pipeline";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pipeline is null");
    }
    {
        zel::Pipeline shortLived(false);
        // `loose` keeps the node alive past the closing brace while its pipeline ends there, which
        // gives a node that once had a parent.
        loose = shortLived.create<zel::node::Sync>();
    }
    // Only the exception type is checked for this second case.
    EXPECT_THROW(loose->getParentPipeline(), std::runtime_error);

    // adoptSubtree makes a node a member without a top-level entry.
    auto adopted = std::make_shared<zel::node::Sync>();
    // Adoption sets the parent but adds no entry to the list: getAllNodes() still counts 2, the
    // nodes `a` and `b`.
    pipeline.adoptSubtree(adopted);
    EXPECT_EQ(adopted->getParentPipeline().impl(), pipeline.impl());
    EXPECT_EQ(pipeline.getAllNodes().size(), 2u);
}

}  // namespace
