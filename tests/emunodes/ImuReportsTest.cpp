// IMU reports of the emulated device: rates, shared instants, and agreement with the scene's motion.
#include <gtest/gtest.h>

#include "scene/ImuReports.hpp"
#include "scene/Packets.hpp"
#include "scene/Scene.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

using namespace std::chrono;
using zel::emulator::ImuRates;
using zel::emulator::ImuReports;
using zel::emulator::Scene;

// Gives the seconds from start to a device stamp. The subtraction is done in whole nanoseconds and
// just the small difference becomes a double, so a large clock reading costs no precision.
double sinceStart(const zel::Timestamp& t, steady_clock::time_point start) {
    const auto ns = t.sec * 1000000000LL + t.nsec;
    return (ns - duration_cast<nanoseconds>(start.time_since_epoch()).count()) / 1e9;
}

TEST(ImuReports, EachSensorAtItsRateWithSharedInstantsInOnePacket) {
    const auto start = steady_clock::time_point(seconds(100));
    ImuReports imu(ImuRates{200.0, 100.0, 50.0}, start);
    // The two calls must join without a gap or a repeat: at 200 Hz the first covers 0 to 500 ms
    // with both ends, 101 instants, and the second goes on from 505 ms to 1 s, another 100.
    auto packets = imu.advance(start + milliseconds(500));
    const auto more = imu.advance(start + seconds(1));
    packets.insert(packets.end(), more.begin(), more.end());
    // Every accelerometer instant, including both ends, makes a packet; the others fall on them.
    ASSERT_EQ(packets.size(), 201u);
    int accel = 0, gyro = 0, rotation = 0;
    for(std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_EQ(p.acceleroMeter.sequence, static_cast<std::int32_t>(i));
        EXPECT_NEAR(sinceStart(p.acceleroMeter.tsDevice, start), i / 200.0, 1e-9);
        ++accel;
        if(i % 2 == 0) {
            EXPECT_EQ(p.gyroscope.sequence, static_cast<std::int32_t>(i / 2));
            EXPECT_EQ(p.gyroscope.accuracy, zel::IMUReport::Accuracy::HIGH);
            ++gyro;
        } else {
            // A packet has a gyroscope field even when no report fell due, so the accuracy is what
            // tells a real report from an empty one.
            EXPECT_EQ(p.gyroscope.accuracy, zel::IMUReport::Accuracy::UNRELIABLE) << "no gyroscope report at " << i;
        }
        if(i % 4 == 0) {
            EXPECT_EQ(p.rotationVector.real, 1.0f);
            ++rotation;
        }
    }
    EXPECT_EQ(gyro, 101);
    EXPECT_EQ(rotation, 51);
    // After the accelerometer's report at 1 s its next is 5 ms later, ahead of the gyroscope's at
    // 1.010 s and the rotation vector's at 1.020 s.
    EXPECT_EQ(imu.nextDue(), start + microseconds(1005000));
    EXPECT_TRUE(ImuReports(ImuRates{}, start).advance(start + hours(1)).empty());
    EXPECT_THROW(ImuReports(ImuRates{-1.0, 0.0, 0.0}, start), std::invalid_argument);
}

// Integrating the accelerometer twice from the rig's start velocity retraces the rig's path, the
// same path the cameras see the scene from; gravity stays on the down axis.
TEST(ImuReports, AccelerometerRetracesTheRigMotion) {
    const auto start = steady_clock::time_point(seconds(5));
    ImuReports imu(ImuRates{1000.0, 0.0, 0.0}, start);
    const auto packets = imu.advance(start + seconds(3));
    double velocity = Scene::rigVelocityX(0.0), position = Scene::rigX(0.0);
    for(std::size_t i = 1; i < packets.size(); ++i) {
        const double dt = 1e-3;
        const double a0 = packets[i - 1].acceleroMeter.x, a1 = packets[i].acceleroMeter.x;
        // Trapezoidal rule: each step uses the mean of its two ends, and dt must stay the inverse
        // of the accelerometer rate above. Velocity is replaced last because the position step
        // needs both the old and the new one.
        const double v1 = velocity + (a0 + a1) / 2 * dt;
        position += (velocity + v1) / 2 * dt;
        velocity = v1;
        EXPECT_NEAR(packets[i].acceleroMeter.y, -ImuReports::Gravity, 1e-6);
    }
    EXPECT_NEAR(position, Scene::rigX(3.0), 1e-4);
    EXPECT_NEAR(velocity, Scene::rigVelocityX(3.0), 1e-4);
}

TEST(ImuReports, BatchesReachTheHostParserIntact) {
    const auto start = steady_clock::now();
    ImuReports imu(ImuRates{100.0, 100.0, 100.0}, start);
    zel::IMUData data;
    data.packets = imu.advance(start + milliseconds(40));
    data.setSequenceNum(9);
    std::vector<std::uint8_t> packet;
    // The writer hands over a message as pairs of spans. Appending them in order gives the one
    // contiguous block that the parser takes as pointer and length.
    zel::emulator::writeMessage(data, 0, false, [&](zel::span<const std::uint8_t> a, zel::span<const std::uint8_t> b) {
        packet.insert(packet.end(), a.begin(), a.end());
        packet.insert(packet.end(), b.begin(), b.end());
    });
    const auto parsed = std::dynamic_pointer_cast<zel::IMUData>(zel::StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->packets.size(), 5u);
    EXPECT_EQ(parsed->getSequenceNum(), 9);
    EXPECT_EQ(parsed->packets[4].gyroscope.sequence, 4);
    EXPECT_EQ(parsed->packets[3].acceleroMeter.x, data.packets[3].acceleroMeter.x);
    EXPECT_EQ(parsed->packets[2].rotationVector.tsDevice.nsec, data.packets[2].rotationVector.tsDevice.nsec);
}

}  // namespace
