// The IMU on the emulated device, end to end through a host pipeline: reports arrive at the rates
// each sensor was given, measured on the device clock so that a busy host does not blur them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

namespace zel {
namespace {

std::int64_t nanoseconds(const Timestamp& t) {
    return t.sec * 1000000000 + t.nsec;
}

class DeviceEndToEnd : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", "3000", 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", "3000", 0);
        emulator = std::make_unique<test::Emulator>();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// One sensor's reports as they arrived: device stamps and the sensor's own report counter.
struct Reports {
    std::vector<std::int64_t> stamps;
    std::vector<std::int32_t> sequences;

    void add(const IMUReport& report) {
        if(nanoseconds(report.tsDevice) == 0) return;  // the sensor had no report in this packet
        stamps.push_back(nanoseconds(report.tsDevice));
        sequences.push_back(report.sequence);
    }
    double rateHz() const {
        return static_cast<double>(stamps.size() - 1) * 1e9 / static_cast<double>(stamps.back() - stamps.front());
    }
};

TEST_F(DeviceEndToEnd, ImuReportsArriveAtEachSensorsRate) {
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 100);
    imu->enableIMUSensor(IMUSensor::GYROSCOPE_RAW, 200);
    imu->setBatchReportThreshold(5);
    imu->setMaxBatchReports(20);
    // A blocking queue: the host keeps every batch, so the counters below must have no gaps.
    auto queue = imu->out.createOutputQueue(64, true);
    pipeline.start();

    Reports accelerometer;
    Reports gyroscope;
    int batches = 0;
    while(accelerometer.stamps.size() < 100 || gyroscope.stamps.size() < 200) {
        bool timedOut = false;
        const auto data = queue->get<IMUData>(std::chrono::seconds(5), timedOut);
        ASSERT_FALSE(timedOut) << "no IMU data within 5 s after " << batches << " batches\n" << emulator->log();
        ASSERT_TRUE(data);
        ASSERT_FALSE(data->packets.empty());
        // Batches wait for the threshold and never exceed the maximum.
        ASSERT_GE(data->packets.size(), 5u);
        ASSERT_LE(data->packets.size(), 20u);
        ++batches;
        for(const auto& packet : data->packets) {
            accelerometer.add(packet.acceleroMeter);
            gyroscope.add(packet.gyroscope);
        }
    }
    pipeline.stop();

    // Rates from the first to the last stamp over a second or more of device time; stamps and
    // counters both run without gaps or repeats.
    EXPECT_NEAR(accelerometer.rateHz(), 100.0, 1.0);
    EXPECT_NEAR(gyroscope.rateHz(), 200.0, 2.0);
    for(const Reports* sensor : {&accelerometer, &gyroscope}) {
        for(std::size_t i = 1; i < sensor->stamps.size(); ++i) {
            ASSERT_GT(sensor->stamps[i], sensor->stamps[i - 1]) << "report " << i;
            ASSERT_EQ(sensor->sequences[i], sensor->sequences[i - 1] + 1) << "report " << i;
        }
    }
}

}  // namespace
}  // namespace zel
