// Link forms of the calibration messages. Oracle: mirror structures declared here with libnop's
// NOP_STRUCTURE in the documented link order (not the classes' declaration order), encoded by libnop
// itself; the stream message parser must read our bytes back to equal messages.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SocketPair = std::pair<std::int32_t, std::int32_t>;

// Mirrors in link order, with sockets as plain signed 32-bit values.
struct QualityDataMirror {
    std::array<float, 3> rotationChange{};
    float sampsonErrorCurrent = 0;
    float sampsonErrorNew = 0;
    std::vector<double> reservedValues;
    // An ordered map is encoded with its keys ascending, so the two pairs of sampleQuality() give
    // the same bytes whichever was inserted first.
    std::map<SocketPair, std::vector<float>> pairwise;
    // libnop writes the members in the order of these arguments, whatever the order of the
    // declarations. Here the two orders agree, so a brace list, which follows the declarations,
    // also fills the mirror in link order; a new member has to keep both in step.
    NOP_STRUCTURE(QualityDataMirror, rotationChange, sampsonErrorCurrent, sampsonErrorNew, reservedValues, pairwise);
};
// libnop writes an absent optional as a single Nil and a present one as the bare value without a
// flag in front, so `data` needs no presence member of its own.
struct QualityMirror {
    std::optional<QualityDataMirror> data;
    std::string info;
    NOP_STRUCTURE(QualityMirror, data, info);
};
struct CoverageMirror {
    std::vector<std::vector<float>> left, right;
    // Iteration order of an unordered map is unspecified. Comparing whole byte strings therefore
    // works only while the map has at most one entry, as in the coverage test; with two sockets
    // equal maps could be encoded differently.
    std::unordered_map<std::int32_t, std::vector<std::vector<float>>> perSocket;
    float coverageValue = 0, dataAcquired = 0, coverageAcquired = 0;
    NOP_STRUCTURE(CoverageMirror, left, right, perSocket, coverageValue, dataAcquired, coverageAcquired);
};
// Wrapping the record in a structure of one member puts a structure prefix and the count 1 before
// it. The inner layout is the one EepromData itself gives libnop, so comparisons with this mirror
// test the wrapping and the position of the record.
struct RecordMirror {
    zel::EepromData record;
    NOP_STRUCTURE(RecordMirror, record);
};
struct ResultDataMirror {
    RecordMirror newCalibration, currentCalibration;
    QualityDataMirror quality;
    double dataQuality = 0;
    NOP_STRUCTURE(ResultDataMirror, newCalibration, currentCalibration, quality, dataQuality);
};
struct ResultMirror {
    std::optional<ResultDataMirror> data;
    std::string info;
    NOP_STRUCTURE(ResultMirror, data, info);
};
// The calibration confidence comes first here, while AutoResultMirror starts with the data
// confidence. Both are doubles, so a swap would still decode without an error; only different test
// values reveal it.
struct MetricsMirror {
    double calibrationConfidence = 0, dataConfidence = 0;
    NOP_STRUCTURE(MetricsMirror, calibrationConfidence, dataConfidence);
};
struct TimestampMirror {
    std::int64_t sec = 0, nsec = 0;
    NOP_STRUCTURE(TimestampMirror, sec, nsec);
};
struct ControlMirror {
    std::int64_t sequenceNum = 0;
    TimestampMirror ts, tsDevice;
    // Left unset, this is written as Nil and still counts as one of the four members.
    std::optional<TimestampMirror> tsSystem;
    NOP_STRUCTURE(ControlMirror, sequenceNum, ts, tsDevice, tsSystem);
};
struct AutoResultMirror {
    double dataConfidence = 0, calibrationConfidence = 0;
    bool passed = false;
    RecordMirror calibration;
    NOP_STRUCTURE(AutoResultMirror, dataConfidence, calibrationConfidence, passed, calibration);
};

// Returns the bytes a message writes for itself, without the packet trailer, and checks that the
// reported type matches the message's own. The check is an EXPECT, so the bytes are returned for
// comparison even when it fails.
Bytes metadataOf(const zel::ADatatype& message) {
    Bytes metadata{0xEE};  // replaced, never appended to
    zel::DatatypeEnum type{};
    message.serialize(metadata, type);
    EXPECT_EQ(type, message.getDatatype());
    return metadata;
}

// Sends a message through the parser's own writer and reader and returns it as T. The result is
// null when the parser made another type. ASSERT macros work only in functions returning void, so
// this one can merely record the failure, and callers must test the pointer before they use it.
template <typename T>
std::shared_ptr<T> roundTrip(const zel::ADatatype& message) {
    Bytes packet = zel::StreamMessageParser::serializeMetadata(message);
    auto parsed = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
    auto typed = std::dynamic_pointer_cast<T>(parsed);
    EXPECT_NE(typed, nullptr);
    return typed;
}

// A packet of the given metadata and datatype with an empty payload, as the device sends it.
Bytes packetOf(const Bytes& metadata, zel::DatatypeEnum datatype) {
    Bytes packet = metadata;
    const auto type = static_cast<std::int32_t>(datatype);
    const auto size = static_cast<std::int32_t>(metadata.size());
    // The trailer takes 24 bytes: type (4), metadata size (4) and marker (16). For metadata of 2
    // bytes the type starts at offset 2, the size at 6 and the marker at 10, and the packet is 26
    // bytes long. With no payload, the metadata starts at offset 0.
    packet.resize(packet.size() + 24);
    std::memcpy(packet.data() + metadata.size(), &type, 4);
    std::memcpy(packet.data() + metadata.size() + 4, &size, 4);
    std::memcpy(packet.data() + metadata.size() + 8, zel::StreamMessageParser::marker, 16);
    return packet;
}

// Makes a record with a single camera whose extrinsics name AUTO, so it refers to no camera that
// it lacks. The board name is the parameter because the tests use it to tell otherwise equal
// records apart.
zel::EepromData sampleRecord(const std::string& board) {
    zel::EepromData record;
    record.boardName = board;
    record.hardwareConf = "F1-FV00-BC000";
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{800, 0, 640}, {0, 800, 400}, {0, 0, 1}};
    // 14 is the longest list the readers accept, so each record made here parses unless a test
    // changes it.
    info.distortionCoeff = std::vector<float>(14, 0.0f);
    info.extrinsics.toCameraSocket = zel::CameraBoardSocket::AUTO;
    record.cameraData[zel::CameraBoardSocket::CAM_B] = info;
    return record;
}

// The five leading numbers are all different, so two swapped members change the result. The
// reserved values stay empty.
zel::CalibrationQuality::Data sampleQuality() {
    zel::CalibrationQuality::Data data;
    data.rotationChange = {1.0f, 2.0f, 3.0f};
    data.sampsonErrorCurrent = 4.0f;
    data.sampsonErrorNew = 5.0f;
    // The same two sockets in both directions are two separate keys. Their lists differ in length
    // and content, so a reader that swapped the sockets of a key, or merged the directions, would
    // fail the round-trip comparison.
    data.pairwiseRotationDifference[{zel::CameraBoardSocket::CAM_C, zel::CameraBoardSocket::CAM_B}] = {0.5f, 0.25f};
    data.pairwiseRotationDifference[{zel::CameraBoardSocket::CAM_B, zel::CameraBoardSocket::CAM_C}] = {0.1f, 0.2f, 0.3f};
    return data;
}

QualityDataMirror mirrorOf(const zel::CalibrationQuality::Data& d) {
    // The pairs start empty because their keys have to be converted from sockets to plain integers
    // one at a time.
    QualityDataMirror m{d.rotationChange, d.sampsonErrorCurrent, d.sampsonErrorNew, d.reservedValues, {}};
    for(const auto& [pair, values] : d.pairwiseRotationDifference) m.pairwise[{static_cast<std::int32_t>(pair.first), static_cast<std::int32_t>(pair.second)}] = values;
    return m;
}

// The quality data's link order puts the Sampson errors before the reserved values; a reader in
// declaration order would read wrong values, so the bytes are compared whole.
TEST(CalibrationMessages, QualityFollowsLinkOrderAndNilForAbsentData) {
    zel::CalibrationQuality empty;
    const Bytes emptyBytes = metadataOf(empty);
    EXPECT_EQ(emptyBytes, zel::utility::serializeNop(QualityMirror{}));
    // Structure prefix, two members, Nil, then an empty string.
    ASSERT_GE(emptyBytes.size(), 3u);
    EXPECT_EQ(emptyBytes[2], static_cast<std::uint8_t>(nop::EncodingByte::Nil));

    zel::CalibrationQuality full;
    full.qualityData = sampleQuality();
    full.info = "fine";
    const Bytes bytes = metadataOf(full);
    EXPECT_EQ(bytes, zel::utility::serializeNop(QualityMirror{mirrorOf(*full.qualityData), "fine"}));

    // Floats travel one by one, each with its own prefix: 1, 2, 3 then 4 then 5 in this order.
    std::vector<float> floats;
    // Collects the first five floats by looking for their prefix byte. The bound `i + 4 <
    // bytes.size()` keeps the four value bytes inside the buffer. After a match at i the value
    // occupies i + 1 to i + 4, and the two increments continue at i + 5, so a value byte is never
    // taken for a prefix. Stopping at five leaves out the floats of the pairwise lists.
    for(std::size_t i = 0; i + 4 < bytes.size() && floats.size() < 5; ++i) {
        if(bytes[i] != static_cast<std::uint8_t>(nop::EncodingByte::F32)) continue;
        float value = 0;
        // The value can start at any offset, so it is copied out instead of being read through a
        // float pointer, which would need alignment.
        std::memcpy(&value, &bytes[i + 1], 4);
        floats.push_back(value);
        i += 4;
    }
    EXPECT_EQ(floats, (std::vector<float>{1, 2, 3, 4, 5}));

    auto back = roundTrip<zel::CalibrationQuality>(full);
    // The pointer is tested before the optional; the lines below dereference both, so a failure
    // has to end the test here.
    ASSERT_TRUE(back && back->qualityData);
    EXPECT_EQ(back->qualityData->rotationChange, full.qualityData->rotationChange);
    EXPECT_EQ(back->qualityData->sampsonErrorNew, 5.0f);
    EXPECT_EQ(back->qualityData->pairwiseRotationDifference, full.qualityData->pairwiseRotationDifference);
    EXPECT_EQ(back->info, "fine");
}

TEST(CalibrationMessages, CoverageWritesDataAcquiredBeforeCoverageAcquired) {
    zel::CoverageData coverage;
    coverage.leftCoverage = {{0.5f, 1.0f}, {0.0f, 0.25f}};
    coverage.coveragePerSocket[zel::CameraBoardSocket::CAM_B] = coverage.leftCoverage;
    // Three different values, with the two acquired ones set in the opposite of link order, so a
    // writer that followed another order would show up in the tail check.
    coverage.coverageValue = 0.1f;
    coverage.coverageAcquired = 0.2f;
    coverage.dataAcquired = 0.3f;
    CoverageMirror mirror;
    mirror.left = coverage.leftCoverage;
    // Key 1 is the number CAM_B has on the link.
    mirror.perSocket[1] = coverage.leftCoverage;
    mirror.coverageValue = 0.1f;
    mirror.dataAcquired = 0.3f;
    mirror.coverageAcquired = 0.2f;
    const Bytes bytes = metadataOf(coverage);
    EXPECT_EQ(bytes, zel::utility::serializeNop(mirror));
    // The last three members in link order: 0.1, 0.3, 0.2.
    ASSERT_GE(bytes.size(), 15u);
    // Each float takes 5 bytes, a prefix and 4 value bytes, so the last three fill the final 15.
    // In a message of 100 bytes the prefixes are at 85, 90 and 95 and the values start at 86, 91
    // and 96. The size check above keeps these offsets from wrapping below zero.
    float tail[3];
    for(int i = 0; i < 3; ++i) {
        EXPECT_EQ(bytes[bytes.size() - 15 + 5 * i], static_cast<std::uint8_t>(nop::EncodingByte::F32));
        std::memcpy(&tail[i], &bytes[bytes.size() - 14 + 5 * i], 4);
    }
    EXPECT_EQ(tail[0], 0.1f);
    EXPECT_EQ(tail[1], 0.3f);
    EXPECT_EQ(tail[2], 0.2f);

    auto back = roundTrip<zel::CoverageData>(coverage);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->coveragePerSocket, coverage.coveragePerSocket);
    EXPECT_EQ(back->leftCoverage, coverage.leftCoverage);
    EXPECT_TRUE(back->rightCoverage.empty());
    EXPECT_EQ(back->coverageAcquired, 0.2f);
    EXPECT_EQ(back->dataAcquired, 0.3f);
}

TEST(CalibrationMessages, ResultCarriesBothCalibrationsAsOneMemberStructures) {
    // A failed search has no data, only the reason in its info, so the message is a Nil followed
    // by the string.
    zel::DynamicCalibrationResult failed;
    failed.info = "Not enough data";
    EXPECT_EQ(metadataOf(failed), zel::utility::serializeNop(ResultMirror{std::nullopt, "Not enough data"}));

    zel::DynamicCalibrationResult found;
    found.calibrationData = zel::DynamicCalibrationResult::Data{zel::CalibrationHandler(sampleRecord("new")),
                                                                zel::CalibrationHandler(sampleRecord("current")),
                                                                sampleQuality(),
                                                                0.75};
    found.info = "No error";
    // Each inner brace around a sampleRecord() builds a RecordMirror and so adds the one-member
    // structure. The names "new" and "current" make an exchange of the two records visible in the
    // bytes and again after the round trip.
    const ResultMirror mirror{ResultDataMirror{{sampleRecord("new")}, {sampleRecord("current")}, mirrorOf(sampleQuality()), 0.75}, "No error"};
    EXPECT_EQ(metadataOf(found), zel::utility::serializeNop(mirror));

    auto back = roundTrip<zel::DynamicCalibrationResult>(found);
    ASSERT_TRUE(back && back->calibrationData);
    EXPECT_EQ(back->calibrationData->newCalibration.getEepromData().boardName, "new");
    EXPECT_EQ(back->calibrationData->currentCalibration.getEepromData().boardName, "current");
    // Asked for at the record's own 1280x800, the focal length needs no scaling and must be
    // exactly the 800 of sampleRecord().
    EXPECT_EQ(back->calibrationData->newCalibration.getCameraIntrinsics(zel::CameraBoardSocket::CAM_B, 1280, 800)[0][0], 800.0f);
    EXPECT_EQ(back->calibrationData->dataQuality, 0.75);
    EXPECT_EQ(back->sequenceNum, 0);
}

TEST(CalibrationMessages, MetricsAndAutoResultInDeclarationOrder) {
    zel::CalibrationMetrics metrics;
    metrics.calibrationConfidence = 0.95;
    metrics.dataConfidence = 0.9;
    EXPECT_EQ(metadataOf(metrics), zel::utility::serializeNop(MetricsMirror{0.95, 0.9}));
    auto metricsBack = roundTrip<zel::CalibrationMetrics>(metrics);
    ASSERT_TRUE(metricsBack);
    EXPECT_EQ(metricsBack->calibrationConfidence, 0.95);
    EXPECT_EQ(metricsBack->dataConfidence, 0.9);

    zel::AutoCalibrationResult result;
    result.dataConfidence = 0.5;
    result.calibrationConfidence = 0.25;
    result.passed = false;
    result.calibration = zel::CalibrationHandler(sampleRecord("kept"));
    // Sequence number and timestamp are given values other than their defaults, so the zeros found
    // after the round trip prove that they were left out.
    result.sequenceNum = 42;
    result.ts = {3, 4};
    EXPECT_EQ(metadataOf(result), zel::utility::serializeNop(AutoResultMirror{0.5, 0.25, false, {sampleRecord("kept")}}));
    // The Buffer fields do not travel.
    auto back = roundTrip<zel::AutoCalibrationResult>(result);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequenceNum, 0);
    EXPECT_EQ(back->ts.sec, 0);
    EXPECT_EQ(back->calibration.getEepromData().boardName, "kept");
}

// A control carries only its Buffer fields; the command stays on the host.
TEST(CalibrationMessages, ControlTravelsWithoutItsCommand) {
    zel::CalibrationHandler calibration(sampleRecord("apply"));
    auto control = zel::DynamicCalibrationControl::applyCalibration(calibration, false);
    control->sequenceNum = 7;
    control->ts = {1, 2};
    const Bytes bytes = metadataOf(*control);
    // The device and system timestamps keep their defaults on both sides: a zero pair and a Nil.
    ControlMirror mirror;
    mirror.sequenceNum = 7;
    mirror.ts = {1, 2};
    EXPECT_EQ(bytes, zel::utility::serializeNop(mirror));

    auto back = roundTrip<zel::DynamicCalibrationControl>(*control);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequenceNum, 7);
    EXPECT_EQ(back->ts.nsec, 2);
    // Index 0 is what a default-made control holds, whereas applyCalibration() sets index 6.
    // Reading 0 back therefore shows that the command was dropped.
    EXPECT_EQ(back->command.index(), 0u);
}

TEST(CalibrationMessages, FactoriesCopyTheCalibration) {
    zel::CalibrationHandler calibration(sampleRecord("before"));
    auto apply = zel::DynamicCalibrationControl::applyCalibration(calibration, false);
    auto metrics = zel::DynamicCalibrationControl::computeCalibrationMetrics(calibration);
    // The original is changed only after both factories ran. A command that merely referred to it
    // would now report "after".
    calibration.setBoardInfo("after", "R1");
    // The index is pinned as well as the type, so inserting or moving an alternative before this
    // one in the command variant fails here. The check has to end the test, since std::get throws
    // on any other alternative.
    ASSERT_EQ(apply->command.index(), 6u);
    EXPECT_FALSE(std::get<zel::DynamicCalibrationControl::ApplyCalibrationCommand>(apply->command).flash);
    EXPECT_EQ(std::get<zel::DynamicCalibrationControl::ApplyCalibrationCommand>(apply->command).calibration.getEepromData().boardName, "before");
    ASSERT_EQ(metrics->command.index(), 9u);
    EXPECT_EQ(std::get<zel::DynamicCalibrationControl::ComputeCalibrationMetricsCommand>(metrics->command).calibration.getEepromData().boardName, "before");
    EXPECT_EQ(apply->sequenceNum, 0);
    EXPECT_FALSE(apply->tsSystem.has_value());
    EXPECT_EQ(zel::DynamicCalibrationControl().command.index(), 0u);
}

// Wrong structures for the readers.
struct ThreeMembers {
    // Metrics have two doubles; the third makes the member count wrong while every member is still
    // a valid double.
    double a = 0, b = 0, c = 0;
    NOP_STRUCTURE(ThreeMembers, a, b, c);
};
// Matches QualityDataMirror member by member except for the map key, which has three elements. A
// refusal can thus be put down to the key length alone.
struct BadPairs {
    std::array<float, 3> rotationChange{};
    float cur = 0, nw = 0;
    std::vector<double> reserved;
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::vector<float>> pairs;
    NOP_STRUCTURE(BadPairs, rotationChange, cur, nw, reserved, pairs);
};
struct BadQuality {
    std::optional<BadPairs> data;
    std::string info;
    NOP_STRUCTURE(BadQuality, data, info);
};

// The readers refuse a wrong structure: a member count other than the link form's, a pair key that
// is not two elements long.
TEST(CalibrationMessages, ReadersRefuseMalformedMetadata) {
    struct Case {
        const char* reason;
        Bytes metadata;
        zel::DatatypeEnum type;
    };
    BadQuality badQuality;
    // The optional needs a value before the next line reaches through it. At least one map entry
    // is needed too, because an empty map would contain no key to refuse.
    badQuality.data = BadPairs{};
    badQuality.data->pairs[std::make_tuple(1, 2, 3)] = {1.0f};
    // The single byte 0x01 is libnop's encoding of the integer 1, so no structure prefix is found.
    // The truncated result announces two members and then ends.
    const std::vector<Case> cases = {
        {"metrics with three members", zel::utility::serializeNop(ThreeMembers{}), zel::DatatypeEnum::CalibrationMetrics},
        {"coverage that is not a structure", Bytes{0x01}, zel::DatatypeEnum::CoverageData},
        {"pair key of three sockets", zel::utility::serializeNop(badQuality), zel::DatatypeEnum::CalibrationQuality},
        {"result truncated", Bytes{static_cast<std::uint8_t>(nop::EncodingByte::Structure), 2}, zel::DatatypeEnum::DynamicCalibrationResult},
    };
    for(const auto& c : cases) {
        // The trailer is well formed and states the true metadata size, so the reader chosen by
        // the datatype gets as far as the metadata.
        const Bytes packet = packetOf(c.metadata, c.type);
        EXPECT_THROW(zel::StreamMessageParser::parseMessage(packet.data(), packet.size()), std::runtime_error) << c.reason;
    }
}

// A record from the device holds at most 14 distortion coefficients per camera, as its JSON form
// and the handler's setter do: a longer list is refused where the message is read, instead of a
// handler whose JSON export no longer reads back and whose lens models ignore the surplus. The
// metadata comes from the mirrors (libnop's own encoding of the record), not from our writer.
TEST(CalibrationMessages, RecordsWithMoreThan14DistortionCoefficientsAreRefused) {
    struct Case {
        const char* reason;
        std::size_t coefficients;
        bool accepted;
    };
    // 14 and 15 stand on either side of the limit, and 0 shows that a record without coefficients
    // is valid.
    const std::vector<Case> cases = {
        {"no coefficients", 0, true},
        {"the full perspective model", 14, true},
        {"one more than any lens model reads", 15, false},
        {"a long list", 64, false},
    };
    for(const auto& c : cases) {
        zel::EepromData record = sampleRecord("device");
        record.cameraData[zel::CameraBoardSocket::CAM_B].distortionCoeff = std::vector<float>(c.coefficients, 0.01f);
        // A second, sound camera: one bad entry refuses the whole record.
        record.cameraData[zel::CameraBoardSocket::CAM_C] = sampleRecord("other").cameraData.at(zel::CameraBoardSocket::CAM_B);

        const Bytes autoPacket = packetOf(zel::utility::serializeNop(AutoResultMirror{0.5, 0.25, true, {record}}), zel::DatatypeEnum::AutoCalibrationResult);
        // The record under test is the second of the two, behind a sound one, so checking only the
        // first calibration would let the long list through.
        const ResultMirror result{ResultDataMirror{{sampleRecord("current")}, {record}, mirrorOf(sampleQuality()), 0.5}, "No error"};
        const Bytes resultPacket = packetOf(zel::utility::serializeNop(result), zel::DatatypeEnum::DynamicCalibrationResult);
        if(!c.accepted) {
            EXPECT_THROW(zel::StreamMessageParser::parseMessage(autoPacket.data(), autoPacket.size()), std::runtime_error) << c.reason;
            EXPECT_THROW(zel::StreamMessageParser::parseMessage(resultPacket.data(), resultPacket.size()), std::runtime_error) << c.reason;
            continue;
        }
        auto autoBack = std::dynamic_pointer_cast<zel::AutoCalibrationResult>(zel::StreamMessageParser::parseMessage(autoPacket.data(), autoPacket.size()));
        ASSERT_NE(autoBack, nullptr) << c.reason;
        // The count must come back unchanged: an empty list stays at 0 and is not filled up to 14.
        EXPECT_EQ(autoBack->calibration.getDistortionCoefficients(zel::CameraBoardSocket::CAM_B).size(), c.coefficients) << c.reason;
        // What was accepted exports to JSON that reads back.
        EXPECT_NO_THROW(zel::CalibrationHandler::fromJson(autoBack->calibration.eepromToJson())) << c.reason;
        auto resultBack = std::dynamic_pointer_cast<zel::DynamicCalibrationResult>(zel::StreamMessageParser::parseMessage(resultPacket.data(), resultPacket.size()));
        ASSERT_TRUE(resultBack && resultBack->calibrationData) << c.reason;
        EXPECT_EQ(resultBack->calibrationData->currentCalibration.getEepromData().cameraData.at(zel::CameraBoardSocket::CAM_B).distortionCoeff.size(), c.coefficients)
            << c.reason;
    }
}

}  // namespace
