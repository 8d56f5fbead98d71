// Link forms of the multi-device calibration messages. Oracles: the byte vector of the default
// result written out by hand, and mirror structures declared here with libnop's NOP_STRUCTURE in the
// documented link order (sockets and units as plain signed 32-bit values), encoded by libnop itself;
// the stream message parser must read our bytes back to equal messages.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zel::CameraBoardSocket;
using zel::beta::MultiDeviceCalibrationControl;
using zel::beta::MultiDeviceCalibrationResult;

// Members are encoded in the order NOP_STRUCTURE lists them. The mirrors repeat that order here
// instead of using the program's types, so a reordered or added member there shows as different
// bytes.
struct PointMirror {
    float x = 0, y = 0, z = 0;
    NOP_STRUCTURE(PointMirror, x, y, z);
};
// The two enumerations are declared as the integers they become on the link; mirrorOf casts them.
struct ExtrinsicsMirror {
    std::vector<std::vector<float>> rotationMatrix;
    PointMirror translation, specTranslation;
    std::int32_t toCameraSocket = -1;
    std::int32_t lengthUnit = 0;
    std::string toDeviceId;
    NOP_STRUCTURE(ExtrinsicsMirror, rotationMatrix, translation, specTranslation, toCameraSocket, lengthUnit, toDeviceId);
};
struct EdgeMirror {
    std::string fromDeviceId;
    std::int32_t fromSocket = -1;
    ExtrinsicsMirror extrinsics;
    NOP_STRUCTURE(EdgeMirror, fromDeviceId, fromSocket, extrinsics);
};
// With its defaults this has no extrinsics, which differs from an empty list: the optional says
// whether edges were given at all.
struct ResultMirror {
    std::optional<std::vector<EdgeMirror>> extrinsics;
    bool success = false;
    double metric1 = 0, metric2 = 0;
    std::string errorMessage;
    NOP_STRUCTURE(ResultMirror, extrinsics, success, metric1, metric2, errorMessage);
};
struct TimestampMirror {
    std::int64_t sec = 0, nsec = 0;
    NOP_STRUCTURE(TimestampMirror, sec, nsec);
};
// There is no member for the command. Comparing bytes with this mirror is what shows that the
// command is left out.
struct ControlMirror {
    std::int64_t sequenceNum = 0;
    TimestampMirror ts, tsDevice;
    std::optional<TimestampMirror> tsSystem;
    NOP_STRUCTURE(ControlMirror, sequenceNum, ts, tsDevice, tsSystem);
};

// Checks the type the message reports for itself and hands back its bytes. The type check is an
// EXPECT, so the byte comparison of the caller still runs after a mismatch.
Bytes metadataOf(const zel::ADatatype& message, zel::DatatypeEnum expected) {
    Bytes metadata{0xEE, 0xEE};  // replaced, never appended to
    zel::DatatypeEnum type{};
    message.serialize(metadata, type);
    EXPECT_EQ(type, expected);
    return metadata;
}

// Writes a complete packet, trailer included, and parses it again as the receiving side would.
// Null comes back when the parser made another message type, so callers assert the result before
// using it.
template <typename T>
std::shared_ptr<T> roundTrip(const zel::ADatatype& message) {
    Bytes packet = zel::StreamMessageParser::serializeMetadata(message);
    auto parsed = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
    auto typed = std::dynamic_pointer_cast<T>(parsed);
    EXPECT_NE(typed, nullptr);
    return typed;
}

// Fills both ends of an edge. The source device and socket live in the outer structure, the target
// in its extrinsics.
zel::MultiDeviceExtrinsics edge(const std::string& from, CameraBoardSocket fromSocket, const std::string& to, CameraBoardSocket toSocket, float x, zel::LengthUnit unit) {
    zel::MultiDeviceExtrinsics e;
    e.fromDeviceId = from;
    e.fromSocket = fromSocket;
    // A quarter turn about z: rows that differ from their transpose show a row/column mix-up.
    e.extrinsics = zel::Extrinsics({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, zel::Point3f(x, 0.5f, -0.25f), toSocket, unit);
    // One more than translation.x, so a reader that exchanges the two vectors is caught.
    e.extrinsics.specTranslation = zel::Point3f(x + 1, 0, 0);
    e.extrinsics.toDeviceId = to;
    return e;
}

// Values are placed by position, so the braces must keep the member order of EdgeMirror and
// ExtrinsicsMirror. toCameraSocket and lengthUnit are both integers; exchanging them would still
// compile.
EdgeMirror mirrorOf(const zel::MultiDeviceExtrinsics& e) {
    const auto& x = e.extrinsics;
    return {e.fromDeviceId,
            static_cast<std::int32_t>(e.fromSocket),
            {x.rotationMatrix,
             {x.translation.x, x.translation.y, x.translation.z},
             {x.specTranslation.x, x.specTranslation.y, x.specTranslation.z},
             static_cast<std::int32_t>(x.toCameraSocket),
             static_cast<std::int32_t>(x.lengthUnit),
             x.toDeviceId}};
}

TEST(MultiDeviceMessages, DefaultResultIsTheDocumentedBytes) {
    // Literal bytes instead of an encoded mirror, so the test would also notice libnop itself
    // writing something else. The total is 5 + 8 + 1 + 8 + 2 = 24 bytes.
    Bytes expected{0xB9, 0x05, 0xBE, 0x00, 0x89};
    expected.insert(expected.end(), 8, 0x00);
    expected.push_back(0x89);
    expected.insert(expected.end(), 8, 0x00);
    expected.insert(expected.end(), {0xBD, 0x00});
    const MultiDeviceCalibrationResult result;
    EXPECT_EQ(metadataOf(result, zel::DatatypeEnum::MultiDeviceCalibrationResult), expected);
    EXPECT_EQ(result.getDatatype(), zel::DatatypeEnum::MultiDeviceCalibrationResult);
    // The number itself is pinned because it travels in the packet's trailer; renumbering the
    // enumeration would break readers built with the old value.
    EXPECT_EQ(static_cast<int>(MultiDeviceCalibrationControl().getDatatype()), 76);
}

// Two edges in two units, a failure text and metrics: our bytes are the mirror's, and the parser
// gives back every field, the edges in their order, but none of the Buffer header.
TEST(MultiDeviceMessages, ResultWithEdgesMatchesTheMirrorAndRoundTrips) {
    MultiDeviceCalibrationResult result;
    result.extrinsics = std::vector<zel::MultiDeviceExtrinsics>{edge("devB", CameraBoardSocket::CAM_B, "devA", CameraBoardSocket::CAM_A, 0.3f, zel::LengthUnit::METER),
                                                                edge("devC", CameraBoardSocket::CBA, "devA", CameraBoardSocket::CAM_A, 12.5f, zel::LengthUnit::CENTIMETER)};
    result.success = true;
    result.metric1 = 0.125;
    result.metric2 = -2.5e-3;
    result.errorMessage = "partly";
    // Set to values other than the defaults so that the end of the test can show they do not
    // survive the link.
    result.sequenceNum = 9;
    result.ts = {4, 5};

    ResultMirror mirror;
    mirror.extrinsics = std::vector<EdgeMirror>{mirrorOf((*result.extrinsics)[0]), mirrorOf((*result.extrinsics)[1])};
    mirror.success = true;
    mirror.metric1 = 0.125;
    mirror.metric2 = -2.5e-3;
    mirror.errorMessage = "partly";
    EXPECT_EQ(metadataOf(result, zel::DatatypeEnum::MultiDeviceCalibrationResult), zel::utility::serializeNop(mirror));

    const auto back = roundTrip<MultiDeviceCalibrationResult>(result);
    ASSERT_TRUE(back && back->extrinsics);
    ASSERT_EQ(back->extrinsics->size(), 2u);
    // Equality is exact, floats included: the link carries the stored bits, so no tolerance is
    // needed even for values such as 0.3f.
    for(std::size_t i = 0; i < 2; ++i) {
        const auto& want = (*result.extrinsics)[i];
        const auto& got = (*back->extrinsics)[i];
        EXPECT_EQ(got.fromDeviceId, want.fromDeviceId);
        EXPECT_EQ(got.fromSocket, want.fromSocket);
        EXPECT_EQ(got.extrinsics.rotationMatrix, want.extrinsics.rotationMatrix);
        EXPECT_EQ(got.extrinsics.translation.x, want.extrinsics.translation.x);
        EXPECT_EQ(got.extrinsics.translation.z, want.extrinsics.translation.z);
        EXPECT_EQ(got.extrinsics.specTranslation.x, want.extrinsics.specTranslation.x);
        EXPECT_EQ(got.extrinsics.toCameraSocket, want.extrinsics.toCameraSocket);
        EXPECT_EQ(got.extrinsics.lengthUnit, want.extrinsics.lengthUnit);
        EXPECT_EQ(got.extrinsics.toDeviceId, want.extrinsics.toDeviceId);
    }
    EXPECT_TRUE(back->success);
    EXPECT_EQ(back->metric1, 0.125);
    EXPECT_EQ(back->metric2, -2.5e-3);
    EXPECT_EQ(back->errorMessage, "partly");
    EXPECT_EQ(back->sequenceNum, 0);
    EXPECT_EQ(back->ts.sec, 0);
}

// The command stays on the host: a Start read back is NoCommand with its header intact.
TEST(MultiDeviceMessages, ControlTravelsWithItsHeaderOnly) {
    MultiDeviceCalibrationControl control{MultiDeviceCalibrationControl::Start{}};
    // The positions in the variant are pinned: no command 0, Start 1, Reset 3.
    ASSERT_EQ(control.command.index(), 1u);
    EXPECT_EQ(MultiDeviceCalibrationControl().command.index(), 0u);
    EXPECT_EQ(MultiDeviceCalibrationControl{MultiDeviceCalibrationControl::Reset{}}.command.index(), 3u);
    control.sequenceNum = 7;
    control.ts = {1, 2};
    control.tsDevice = {3, 4};
    ControlMirror mirror;
    mirror.sequenceNum = 7;
    mirror.ts = {1, 2};
    mirror.tsDevice = {3, 4};
    EXPECT_EQ(metadataOf(control, zel::DatatypeEnum::MultiDeviceCalibrationControl), zel::utility::serializeNop(mirror));

    const auto back = roundTrip<MultiDeviceCalibrationControl>(control);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->command.index(), 0u);
    EXPECT_EQ(back->sequenceNum, 7);
    EXPECT_EQ(back->ts.nsec, 2);
    EXPECT_EQ(back->tsDevice.sec, 3);
    EXPECT_FALSE(back->tsSystem.has_value());
}

TEST(MultiDeviceMessages, HandlerFollowsTheExtrinsics) {
    MultiDeviceCalibrationResult result;
    EXPECT_FALSE(result.getHandler().has_value()) << "absent extrinsics give no handler";
    // Absent and empty differ: without a list there is no handler, with an empty one there is a
    // handler whose graph has no edges.
    result.extrinsics = std::vector<zel::MultiDeviceExtrinsics>{};
    ASSERT_TRUE(result.getHandler().has_value());
    EXPECT_TRUE(result.getHandler()->getGraph().empty());

    // Centimetres come out in metres, and the result itself is left as it was.
    result.extrinsics->push_back(edge("devB", CameraBoardSocket::CAM_B, "devA", CameraBoardSocket::CAM_A, 12.5f, zel::LengthUnit::CENTIMETER));
    const auto handler = result.getHandler();
    ASSERT_TRUE(handler.has_value());
    ASSERT_EQ(handler->getGraph().size(), 1u);
    EXPECT_NEAR(handler->getGraph()[0].extrinsics.translation.x, 0.125f, 1e-6f);
    EXPECT_EQ((*result.extrinsics)[0].extrinsics.lengthUnit, zel::LengthUnit::CENTIMETER);

    // The first edge is still valid, so this also shows that one bad edge refuses the whole list.
    result.extrinsics->push_back(edge("devC", CameraBoardSocket::AUTO, "devA", CameraBoardSocket::CAM_A, 1.0f, zel::LengthUnit::METER));
    // Written out instead of EXPECT_THROW to compare the text as well. FAIL covers a call that
    // returns; an exception of another type is not caught here and fails the test.
    try {
        (void)result.getHandler();
        FAIL() << "a non-concrete socket must be refused";
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Multi-device extrinsics source socket must be concrete.");
    }
}

// The readers expect exactly the link form's members.
struct FourMembers {
    // The members of the result without its leading extrinsics, so the count and that first member
    // are what is at odds with the reader.
    bool a = false;
    double b = 0, c = 0;
    std::string d;
    NOP_STRUCTURE(FourMembers, a, b, c, d);
};

TEST(MultiDeviceMessages, ReadersRefuseOtherStructures) {
    struct Case {
        const char* reason;
        Bytes metadata;
        zel::DatatypeEnum type;
    };
    // The type stated in a row selects the reader, so each metadata block is handed to a reader it
    // does not fit.
    const std::vector<Case> cases = {
        {"result with four members", zel::utility::serializeNop(FourMembers{}), zel::DatatypeEnum::MultiDeviceCalibrationResult},
        {"result whose extrinsics are a string", Bytes{0xB9, 0x05, 0xBD, 0x00, 0x00, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0xBD, 0x00},
         zel::DatatypeEnum::MultiDeviceCalibrationResult},
        {"control with three members", Bytes{0xB9, 0x03, 0x00, 0xB9, 0x02, 0x00, 0x00, 0xB9, 0x02, 0x00, 0x00}, zel::DatatypeEnum::MultiDeviceCalibrationControl},
    };
    for(const auto& c : cases) {
        Bytes packet = c.metadata;
        const auto type = static_cast<std::int32_t>(c.type);
        const auto size = static_cast<std::int32_t>(c.metadata.size());
        // The trailer takes 4 bytes of type, 4 of metadata size and 16 of marker, 24 in all. It is
        // well formed, so the exception comes from the metadata and not from the framing.
        packet.resize(packet.size() + 24);
        // Copied with memcpy because the trailer starts right after the metadata, at an offset
        // that need not be a multiple of four, such as 11 for the control case.
        std::memcpy(packet.data() + c.metadata.size(), &type, 4);
        std::memcpy(packet.data() + c.metadata.size() + 4, &size, 4);
        std::memcpy(packet.data() + c.metadata.size() + 8, zel::StreamMessageParser::marker, 16);
        EXPECT_THROW(zel::StreamMessageParser::parseMessage(packet.data(), packet.size()), std::runtime_error) << c.reason;
    }
}

}  // namespace
