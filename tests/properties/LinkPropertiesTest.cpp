// Settings of the stream bridges, benchmarks, groups, Sync, Gate, event aggregation and the
// calibration nodes: bytes and JSON texts the device and the pipeline export expect.
#include <cstdint>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/AutoCalibrationProperties.hpp"
#include "zelvio/properties/BenchmarkInProperties.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/DeviceNodeGroupProperties.hpp"
#include "zelvio/properties/DynamicCalibrationProperties.hpp"
#include "zelvio/properties/GateProperties.hpp"
#include "zelvio/properties/MessageDemuxProperties.hpp"
#include "zelvio/properties/PipelineEventAggregationProperties.hpp"
#include "zelvio/properties/SyncProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

using zel::test::propertiesCase;

TEST(LinkProperties, Defaults) {
    zel::test::checkPropertiesTable({
        propertiesCase("Sync: 10 ms needs the 4-byte signed form",
                       zel::SyncProperties{},
                       "B9 04 86 80 96 98 00 FF 00 00",
                       R"({"processor":0,"syncAttempts":-1,"syncThresholdNs":10000000,"timestampSource":0})"),
        propertiesCase("Gate: the nested control without header", zel::GateProperties{}, "B9 01 B9 03 01 FF FF", R"({"initialConfig":{"fps":-1,"numMessages":-1,"open":true}})"),
        propertiesCase("event aggregation: 1000 takes two bytes",
                       zel::PipelineEventAggregationProperties{},
                       "B9 04 64 81 E8 03 10 00",
                       R"({"aggregationWindowSize":100,"eventWaitWindow":16,"statsUpdateIntervalMs":1000,"traceOutput":false})"),
        propertiesCase("BenchmarkIn", zel::BenchmarkInProperties{}, "B9 03 32 00 01", R"({"attachLatencies":false,"logReportsAsWarnings":true,"reportEveryNMessages":50})"),
        propertiesCase("BenchmarkOut", zel::BenchmarkOutProperties{}, "B9 02 FF 88 00 00 00 00", R"({"fps":0.0,"numMessages":-1})"),
        propertiesCase("XLinkIn: 18482688 takes four bytes",
                       zel::internal::XLinkInProperties{},
                       "B9 03 BD 00 82 00 06 1A 01 08",
                       R"({"maxDataSize":18482688,"numFrames":8,"streamName":""})"),
        propertiesCase("XLinkOut: -1.0 as a float", zel::internal::XLinkOutProperties{}, "B9 05 88 00 00 80 BF BD 00 00 FF FF"),
        propertiesCase("node group placeholder", zel::DeviceNodeGroupProperties{}, "B9 01 00", R"({"dummy":0})"),
        propertiesCase("MessageDemux", zel::MessageDemuxProperties{}, "B9 01 00", R"({"processor":0})"),
        propertiesCase("DynamicCalibration placeholder", zel::DynamicCalibrationProperties{}, "B9 01 00", R"({"emptyBool":false})"),
        propertiesCase("AutoCalibration: the schedule the node starts with",
                       zel::AutoCalibrationProperties{},
                       "B9 01 B9 08 01 1E 89 CD CC CC CC CC CC EC 3F 89 00 00 00 00 00 00 F0 BF 05 0A 05 01",
                       R"({"initialConfig":{"calibrationConfidenceThreshold":0.9,"dataConfidenceThreshold":-1.0,"flashCalibration":true,)"
                       R"("maxImagesPerRecalibration":10,"maxIterations":5,"mode":1,"sleepingTime":30,"validationSetSize":5}})"),
    });
}

TEST(LinkProperties, SetValues) {
    zel::SyncProperties longThreshold;
    longThreshold.syncThresholdNs = 3000000000;  // beyond 32 bits: the 8-byte signed form
    longThreshold.syncAttempts = 200;
    longThreshold.processor = zel::ProcessorType::CPU;
    longThreshold.timestampSource = zel::SyncProperties::TimestampSource::SYSTEM;

    zel::internal::XLinkOutProperties throttled;  // what the automatic calibration sets on its bridge
    throttled.maxFpsLimit = 15.0f;
    throttled.streamName = "__x_0_1";
    throttled.metadataOnly = true;
    throttled.packetSize = 100000;
    throttled.bytesPerSecondLimit = 10240000;

    zel::GateProperties closed;
    closed.initialConfig.open = false;
    closed.initialConfig.numMessages = 300;
    closed.initialConfig.fps = 5;

    zel::AutoCalibrationProperties continuous;
    continuous.initialConfig.mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
    continuous.initialConfig.maxIterations = 4000000000u;  // unsigned: the 4-byte unsigned form
    continuous.initialConfig.flashCalibration = false;

    zel::PipelineEventAggregationProperties tracing;
    tracing.traceOutput = true;
    tracing.aggregationWindowSize = 70000;

    zel::BenchmarkInProperties latencies;
    latencies.reportEveryNMessages = 128;
    latencies.attachLatencies = true;

    zel::test::checkPropertiesTable({
        propertiesCase("Sync set", longThreshold, "B9 04 87 00 5E D0 B2 00 00 00 00 85 C8 00 02 03", R"({"processor":2,"syncAttempts":200,"syncThresholdNs":3000000000,"timestampSource":3})"),
        propertiesCase("XLinkOut throttled",
                       throttled,
                       "B9 05 88 00 00 70 41 BD 07 5F 5F 78 5F 30 5F 31 01 86 A0 86 01 00 86 00 40 9C 00",
                       R"({"bytesPerSecondLimit":10240000,"maxFpsLimit":15.0,"metadataOnly":true,"packetSize":100000,"streamName":"__x_0_1"})"),
        propertiesCase("Gate closed", closed, "B9 01 B9 03 00 85 2C 01 05", R"({"initialConfig":{"fps":5,"numMessages":300,"open":false}})"),
        propertiesCase("AutoCalibration continuous", continuous, "B9 01 B9 08 02 1E 89 CD CC CC CC CC CC EC 3F 89 00 00 00 00 00 00 F0 BF 82 00 28 6B EE 0A 05 00"),
        propertiesCase("event aggregation tracing", tracing, "B9 04 82 70 11 01 00 81 E8 03 10 01"),
        propertiesCase("BenchmarkIn 128", latencies, "B9 03 80 80 01 01"),
    });
}
