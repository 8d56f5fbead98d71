// IMU batches: the link form puts the axis values before each report's head.
#include <gtest/gtest.h>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"

namespace zel {
namespace {

TEST(IMUData, DefaultLinkForm) {
    // The vector starts with stray bytes to show that serialize() replaces the content instead of
    // appending to it.
    std::vector<std::uint8_t> metadata{9, 9};
    DatatypeEnum datatype{};
    IMUData{}.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::IMUData);
    EXPECT_EQ(test::hex(metadata), "B9 05 B9 02 00 00 B9 02 00 00 BE 00 BA 00");
}

TEST(IMUData, ReportsTravelAxisFirstAndKeepTheirOwnTimestamps) {
    IMUData one;
    one.packets.resize(1);
    one.packets[0].gyroscope.x = 2.0f;
    // Only the gyroscope is filled, so the search can tell the two reports apart: a zero
    // accelerometer report must come first, then x, stored little-endian as 00 00 00 40, ahead of
    // y, z and the sequence number.
    one.packets[0].gyroscope.sequence = 3;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    one.serialize(metadata, datatype);
    // packet of 4; accelerometer of 8 (zeros, no tsSystem); gyroscope x = 2.0 first, then y, z, sequence 3.
    const std::string zeroReport = "B9 08 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 00 00 B9 02 00 00 B9 02 00 00 BE";
    EXPECT_NE(test::hex(metadata).find("BA 01 B9 04 " + zeroReport + " B9 08 88 00 00 00 40 88 00 00 00 00 88 00 00 00 00 03 00"), std::string::npos);

    IMUData imu;
    imu.sequenceNum = 9;
    // The batch and the gyroscope get different system timestamps and the accelerometer gets none.
    // After the round trip each must hold its own state, so a report neither inherits the batch's
    // time nor gains an empty one.
    imu.tsSystem = Timestamp{3, 4};
    IMUPacket packet;
    packet.acceleroMeter.x = 1.5f;
    packet.acceleroMeter.sequence = 77;
    packet.acceleroMeter.accuracy = static_cast<IMUReport::Accuracy>(7);  // out of range, carried unchanged
    packet.acceleroMeter.timestamp = {10, 20};
    packet.gyroscope.tsSystem = Timestamp{5, 6};
    packet.rotationVector.real = 0.25f;
    packet.rotationVector.rotationVectorAccuracy = 0.125f;
    // The second packet is left at its defaults, so the list size shows that an unfilled packet
    // still travels.
    imu.packets = {packet, IMUPacket{}};
    const auto imuBack = test::relink(imu);
    ASSERT_EQ(imuBack.packets.size(), 2U);
    EXPECT_EQ(imuBack.sequenceNum, 9);
    EXPECT_EQ(imuBack.tsSystem->nsec, 4);
    EXPECT_EQ(imuBack.packets[0].acceleroMeter.x, 1.5f);
    EXPECT_EQ(imuBack.packets[0].acceleroMeter.sequence, 77);
    EXPECT_EQ(static_cast<int>(imuBack.packets[0].acceleroMeter.accuracy), 7);
    EXPECT_EQ(imuBack.packets[0].acceleroMeter.timestamp.nsec, 20);
    EXPECT_FALSE(imuBack.packets[0].acceleroMeter.tsSystem.has_value());
    EXPECT_EQ(imuBack.packets[0].gyroscope.tsSystem->sec, 5);
    EXPECT_EQ(imuBack.packets[0].rotationVector.real, 0.25f);
    EXPECT_EQ(imuBack.packets[0].rotationVector.rotationVectorAccuracy, 0.125f);

}

TEST(IMUData, ProtobufHooksReachTheConverters) {
    IMUData imu;
    // Two packets are present beforehand, so the empty list afterwards proves that decoding
    // replaces old content rather than adding to it.
    imu.packets.resize(2);
    imu.deserializeProto({});
    EXPECT_TRUE(imu.packets.empty()) << "an empty message has no packets";
    EXPECT_EQ(imu.serializeSchema().schemaName, "zel.proto.imu_data.IMUData");
}

}  // namespace
}  // namespace zel
