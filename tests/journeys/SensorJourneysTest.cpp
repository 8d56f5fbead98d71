// The IMU as applications set it: sensors at rates other than the default, batches of their own
// size, and the cameras running beside it. The oracles are the rates asked for (the reports' device
// stamps on their period, their numbers unbroken across batches), the units of the readings (the
// scene's rig slides sideways without turning: gravity alone in metres per second squared on the
// down axis, a sideways acceleration below the rig's own bound, no turn rate, a unit quaternion) and
// the clock the IMU shares with the cameras.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

namespace zel {
namespace {

using namespace std::chrono;

constexpr double Gravity = 9.80665;
// The rig's sideways motion: 5 cm amplitude over 5 s, so at most 0.05 * (2 pi / 5)^2 m/s^2.
constexpr double RigAccelerationBound = 0.08;

std::int64_t nanosOf(const Timestamp& t) {
    return t.sec * 1000000000LL + t.nsec;
}

struct Rates {
    const char* why;
    std::uint32_t accelerometerHz;
    std::uint32_t gyroscopeHz;
    std::uint32_t rotationHz;
    int batchThreshold;
    int maxBatch;
};

std::ostream& operator<<(std::ostream& out, const Rates& r) {
    return out << r.why;
}

class SensorJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Rates>> {};

// One sensor's reports in the order received: numbered without a gap, on the sensor's period.
struct ReportTrack {
    const char* name;
    double hz;
    std::int64_t lastNs = -1;
    std::int32_t lastSequence = -1;
    int count = 0;

    void add(const IMUReport& report) {
        SCOPED_TRACE(std::string(name) + " report " + std::to_string(report.sequence));
        EXPECT_EQ(report.accuracy, IMUReport::Accuracy::HIGH);
        const auto ns = nanosOf(report.tsDevice);
        EXPECT_EQ(nanosOf(report.timestamp), ns) << "the report's two stamps on one device";
        if(lastSequence >= 0) {
            EXPECT_EQ(report.sequence, lastSequence + 1) << "a report lost or repeated";
            EXPECT_NEAR(static_cast<double>(ns - lastNs), 1e9 / hz, 2.0) << "nanoseconds between reports";
        }
        lastNs = ns;
        lastSequence = report.sequence;
        ++count;
    }
};

TEST_P(SensorJourneys, ReportsAtTheirRatesInTheirUnitsBesideTheCameras) {
    const auto& rates = GetParam();
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, rates.accelerometerHz);
    imu->enableIMUSensor(IMUSensor::GYROSCOPE_RAW, rates.gyroscopeHz);
    imu->enableIMUSensor(IMUSensor::ROTATION_VECTOR, rates.rotationHz);
    imu->setBatchReportThreshold(rates.batchThreshold);
    imu->setMaxBatchReports(rates.maxBatch);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto frames = camera->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->createOutputQueue(4, false);
    auto batches = imu->out.createOutputQueue(64, true);
    pipeline.start();

    ReportTrack accelerometer{"accelerometer", static_cast<double>(rates.accelerometerHz)};
    ReportTrack gyroscope{"gyroscope", static_cast<double>(rates.gyroscopeHz)};
    ReportTrack rotation{"rotation vector", static_cast<double>(rates.rotationHz)};
    std::int64_t lastBatch = -1;
    std::int64_t firstNs = -1;
    // A second of reports of the fastest sensor.
    while(accelerometer.count < static_cast<int>(rates.accelerometerHz)) {
        const auto batch = test::expectMessage<IMUData>(*batches, "IMU batch");
        SCOPED_TRACE("batch " + std::to_string(batch->getSequenceNum()));
        if(lastBatch >= 0) {
            EXPECT_EQ(batch->getSequenceNum(), lastBatch + 1) << "a batch lost";
        }
        lastBatch = batch->getSequenceNum();
        EXPECT_GE(batch->packets.size(), static_cast<std::size_t>(rates.batchThreshold));
        EXPECT_LE(batch->packets.size(), static_cast<std::size_t>(std::max(rates.batchThreshold, rates.maxBatch)));
        for(const auto& packet : batch->packets) {
            // Every packet is an accelerometer instant, the slower sensors report on some of them.
            const auto& a = packet.acceleroMeter;
            accelerometer.add(a);
            if(firstNs < 0) firstNs = nanosOf(a.tsDevice);
            EXPECT_NEAR(a.y, -Gravity, 1e-3) << "metres per second squared, down";
            EXPECT_LE(std::abs(a.x), RigAccelerationBound);
            EXPECT_EQ(a.z, 0.0f);
            if(packet.gyroscope.accuracy != IMUReport::Accuracy::UNRELIABLE) {
                gyroscope.add(packet.gyroscope);
                EXPECT_EQ(nanosOf(packet.gyroscope.tsDevice), nanosOf(a.tsDevice)) << "an instant the two sensors share";
                EXPECT_EQ(packet.gyroscope.x, 0.0f);
                EXPECT_EQ(packet.gyroscope.y, 0.0f);
                EXPECT_EQ(packet.gyroscope.z, 0.0f);
            }
            if(packet.rotationVector.accuracy != IMUReport::Accuracy::UNRELIABLE) {
                rotation.add(packet.rotationVector);
                const auto& q = packet.rotationVector;
                EXPECT_NEAR(q.i * q.i + q.j * q.j + q.k * q.k + q.real * q.real, 1.0, 1e-6);
            }
        }
        // The batch leaves the device after its last report was taken.
        EXPECT_GE(batch->getTimestampDevice().time_since_epoch().count(), nanosOf(batch->packets.back().acceleroMeter.tsDevice));
    }
    // The slower sensors kept their own rates over the same stretch.
    EXPECT_NEAR(gyroscope.count, accelerometer.count * static_cast<double>(rates.gyroscopeHz) / rates.accelerometerHz, 2.0);
    EXPECT_NEAR(rotation.count, accelerometer.count * static_cast<double>(rates.rotationHz) / rates.accelerometerHz, 2.0);

    // The cameras and the IMU share the device's clock: a frame taken now lies after the first
    // report and within a second of the last.
    const auto frame = test::expectMessage<ImgFrame>(*frames, "camera frame");
    const auto frameNs = duration_cast<nanoseconds>(frame->getTimestampDevice().time_since_epoch()).count();
    EXPECT_GT(frameNs, firstNs - 1000000000LL);
    EXPECT_LT(std::abs(frameNs - accelerometer.lastNs), 2000000000LL * test::timeFactor()) << "nanoseconds between the clocks";
    pipeline.stop();
}

const Rates Settings[] = {
    {"accelerometer 250 Hz, gyroscope 125 Hz, rotation 50 Hz, batches of 8 to 16", 250, 125, 50, 8, 16},
    {"accelerometer 500 Hz, gyroscope 100 Hz, rotation 100 Hz, one report a batch", 500, 100, 100, 1, 1},
    {"accelerometer 100 Hz, gyroscope 100 Hz, rotation 25 Hz, a threshold above the maximum", 100, 100, 25, 20, 5},
};

std::string ratesName(const ::testing::TestParamInfo<Rates>& info) {
    const char* names[] = {"Batched250", "Single500", "ThresholdAboveMax100"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Rates, SensorJourneys, ::testing::ValuesIn(Settings), ratesName);

// A rate above what the IMU's sensor samples: the device reports at the sensor's highest rate and
// says so under the node's name; the reports keep coming, numbered and on that period.
struct TooFast {
    const char* name;
    const char* why;
    IMUSensor sensor;
    std::uint32_t askedHz;
    double sensorHz;
    std::function<const IMUReport&(const IMUPacket&)> report;
    const char* words;
};

std::ostream& operator<<(std::ostream& out, const TooFast& t) {
    return out << t.why;
}

const TooFast TooFastCases[] = {
    {"Accelerometer", "the accelerometer asked for the largest rate there is", IMUSensor::ACCELEROMETER_RAW, 4294967295u, 500.0,
     [](const IMUPacket& p) -> const IMUReport& { return p.acceleroMeter; }, "accelerometer report rate 4294967295 Hz is above the sensor's 500 Hz"},
    {"Gyroscope", "the gyroscope asked for 100 kHz", IMUSensor::GYROSCOPE_CALIBRATED, 100000u, 400.0, [](const IMUPacket& p) -> const IMUReport& { return p.gyroscope; },
     "gyroscope report rate 100000 Hz is above the sensor's 400 Hz"},
    {"RotationVector", "the rotation vector asked for one report above the sensor's", IMUSensor::GAME_ROTATION_VECTOR, 401u, 400.0,
     [](const IMUPacket& p) -> const IMUReport& { return p.rotationVector; }, "rotation vector report rate 401 Hz is above the sensor's 400 Hz"},
};

class SensorRateLimits : public test::OnEmulatedDevice<::testing::TestWithParam<TooFast>> {};

TEST_P(SensorRateLimits, ARateAboveTheSensorsIsReportedAtItsHighestInWords) {
    const TooFast& c = GetParam();
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    test::NodeWords words(*device, *imu, "IMU");
    imu->enableIMUSensor(c.sensor, c.askedHz);
    imu->setBatchReportThreshold(10);
    imu->setMaxBatchReports(20);
    auto batches = imu->out.createOutputQueue(64, true);
    pipeline.start();

    ReportTrack track{c.name, c.sensorHz};
    while(track.count < 200) {
        const auto batch = test::expectMessage<IMUData>(*batches, "IMU batch");
        for(const auto& packet : batch->packets) track.add(c.report(packet));
        if(::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(words.said(c.words)) << "the IMU did not say \"" << c.words << "\"; it said:\n" << words.all();
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Sensors, SensorRateLimits, ::testing::ValuesIn(TooFastCases), [](const ::testing::TestParamInfo<TooFast>& info) { return std::string(info.param.name); });

// Sensors the IMU does not have, beside one it has: the device says for each that it gives no
// reports, under the node's name, and the accelerometer reports on as asked; before, such a sensor
// was silently left out, and one enabled alone left the application waiting for reports.
class ImuSensors : public test::OnEmulatedDevice<::testing::Test> {};

TEST_F(ImuSensors, SensorsItHasNotAreNamedAndTheOthersReport) {
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    test::NodeWords words(*device, *imu, "IMU");
    imu->enableIMUSensor(IMUSensor::MAGNETOMETER_RAW, 100);
    imu->enableIMUSensor(static_cast<IMUSensor>(99), 100);
    imu->enableIMUSensor(IMUSensor::ACCELEROMETER, 100);
    imu->setBatchReportThreshold(5);
    auto batches = imu->out.createOutputQueue(64, true);
    pipeline.start();

    ReportTrack accelerometer{"accelerometer", 100.0};
    while(accelerometer.count < 50 && !::testing::Test::HasFailure()) {
        const auto batch = test::expectMessage<IMUData>(*batches, "IMU batch");
        for(const auto& packet : batch->packets) {
            accelerometer.add(packet.acceleroMeter);
            EXPECT_EQ(packet.magneticField.accuracy, IMUReport::Accuracy::UNRELIABLE) << "a magnetometer report from an IMU without one";
        }
    }
    for(const char* said : {"MAGNETOMETER_RAW gives no reports: the IMU has no magnetometer", "sensor 99 gives no reports: the IMU has no such sensor"}) {
        EXPECT_TRUE(words.said(said)) << "the IMU did not say \"" << said << "\"; it said:\n" << words.all();
    }
    pipeline.stop();
}

}  // namespace
}  // namespace zel
