// The IMU node: ports, the four ways of enabling reports, batching, and what it records as.
#include <gtest/gtest.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

using zel::DatatypeEnum;
using zel::IMUSensor;

// Covers a node that belongs to no pipeline: its ports, the ports used for record and replay, and
// its default settings in serialized form.
TEST(IMUNode, PortsAndRecording) {
    zel::node::IMU imu;
    EXPECT_STREQ(imu.getName(), "IMU");
    EXPECT_TRUE(imu.isSourceNode());
    zel::test::expectOutput(imu.out, "out", {{DatatypeEnum::IMUData, false}});
    zel::test::expectInput(imu.mockIn, {"mockIn", true, 3, false, {{DatatypeEnum::IMUData, false}}});
    // Compared by address, so returning an equal but separate port would fail: recording and
    // replay have to use the node's own ports.
    EXPECT_EQ(&imu.getRecordOutput(), &imu.out);
    EXPECT_EQ(&imu.getReplayInput(), &imu.mockIn);
    // From here on this node no longer holds the defaults, which is why the serialized settings
    // are checked on a second one.
    imu.setMaxBatchReports(99);
    const auto params = imu.getNodeRecordParams();
    EXPECT_FALSE(params.video);
    EXPECT_EQ(params.name, "IMU");
    // A fresh node: no reports, 1, 5, and the firmware choice set to false rather than left empty.
    zel::node::IMU fresh;
    EXPECT_EQ(zel::test::propertiesHex(fresh), "B9 04 BA 00 01 05 00");
}

// Passing one sensor or one config appends to the list; passing a vector replaces it. The expected
// sizes trace this: 2, 3, 2, 1, 0.
TEST(IMUNode, EnablingReports) {
    zel::node::IMU imu;
    imu.enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 400);
    imu.enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 400);
    ASSERT_EQ(imu.properties.imuSensors.size(), 2u) << "duplicates stay, in call order";
    // Points into the vector, so it must not be used after the next enableIMUSensor call, which
    // may reallocate or replace the entries.
    const auto& first = imu.properties.imuSensors[0];
    EXPECT_FALSE(first.sensitivityEnabled);
    EXPECT_FALSE(first.sensitivityRelative);
    EXPECT_EQ(first.changeSensitivity, 0);
    EXPECT_EQ(first.reportRate, 400u);
    EXPECT_EQ(first.sensorId, IMUSensor::ACCELEROMETER_RAW);

    zel::IMUSensorConfig sensitive;
    sensitive.sensitivityEnabled = true;
    sensitive.changeSensitivity = 300;
    sensitive.sensorId = IMUSensor::ROTATION_VECTOR;
    sensitive.reportRate = 0;
    imu.enableIMUSensor(sensitive);
    EXPECT_EQ(imu.properties.imuSensors.size(), 3u);
    EXPECT_EQ(imu.properties.imuSensors[2].changeSensitivity, 300);

    // Three entries become two, in the order of the list and sharing the one rate.
    imu.enableIMUSensor({IMUSensor::GYROSCOPE_RAW, IMUSensor::ACCELEROMETER_RAW}, 200);
    ASSERT_EQ(imu.properties.imuSensors.size(), 2u) << "the list form replaces";
    EXPECT_EQ(imu.properties.imuSensors[0].sensorId, IMUSensor::GYROSCOPE_RAW);
    EXPECT_EQ(imu.properties.imuSensors[1].reportRate, 200u);

    // Naming the vector type selects the config list form, which replaces as well.
    imu.enableIMUSensor(std::vector<zel::IMUSensorConfig>{sensitive});
    EXPECT_EQ(imu.properties.imuSensors.size(), 1u);
    // An empty list is a valid argument and clears what was enabled, whatever the rate.
    imu.enableIMUSensor(std::vector<IMUSensor>{}, 100);
    EXPECT_TRUE(imu.properties.imuSensors.empty());
}

// The getters return the values as given, -1 included, and the full serialized settings are
// compared, so a change in field order or encoding fails even while the getters still agree.
TEST(IMUNode, BatchingAsSent) {
    zel::node::IMU imu;
    imu.enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 400);
    imu.enableIMUSensor(IMUSensor::GYROSCOPE_RAW, 400);
    imu.setBatchReportThreshold(10);
    imu.setMaxBatchReports(-1);
    imu.enableFirmwareUpdate(true);
    EXPECT_EQ(imu.getBatchReportThreshold(), 10);
    EXPECT_EQ(imu.getMaxBatchReports(), -1);
    EXPECT_EQ(zel::test::propertiesHex(imu), "B9 04 BA 02 B9 05 00 00 00 81 90 01 14 B9 05 00 00 00 81 90 01 15 0A FF 01");
}
