// The generated classes' wire form against the byte vectors the message set fixes, and the enum
// validity tests; protoc's own encoder (--encode over the checked-in protos) is the second view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Event.pb.h"
#include "NNData.pb.h"
#include "SpatialImgDetections.pb.h"
#include "common.pb.h"
#include "support/TestUtil.hpp"

namespace {

using zel::test::hex;

// Serializes the message and returns its bytes as hex text. The copy into std::uint8_t keeps bytes
// of 0x80 and above from being handled as negative chars.
std::string wire(const google::protobuf::Message& message) {
    const std::string bytes = message.SerializeAsString();
    return hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(ProtoWire, FixedVectorsOfTheMessageSet) {
    namespace pc = zel::proto::common;
    pc::Timestamp zero;
    pc::Point2f point;
    // 1.5f is 0x3FC00000, stored low byte first as 00 00 C0 3F. The tag 0D is field 1 shifted left
    // by three, plus wire type 5 (fixed32).
    point.set_x(1.5f);
    const std::string pointBytes = wire(point);
    pc::Point2f pointFalse = point;
    // This field tracks presence, so setting it to its default still writes 18 00: field 3, varint
    // 0.
    pointFalse.set_normalized(false);
    pc::Extrinsics extrinsics;
    // A negative enum value is sign-extended to 64 bits before encoding. At seven bits a byte,
    // that gives nine FF bytes and a final 01 for the top bit.
    extrinsics.set_tocamerasocket(pc::AUTO);
    pc::FloatArray values;
    values.add_values(1.0f);
    values.add_values(2.0f);
    pc::CameraSettings camera;
    camera.set_sensortemperaturec(0.0f);
    pc::ProtoSerializableMessage envelope;
    // Without presence tracking, a value equal to the default is indistinguishable from unset and
    // takes no bytes.
    envelope.set_metadata_only(false);
    zel::proto::event::Event event;
    (*event.mutable_extras())["a"] = "b";
    zel::proto::event::Event source;
    source.set_source_serial_number("");
    zel::proto::event::FileUploadGroupResult rejected;
    // Calling the mutable accessor is enough to make the submessage present. Its reason stays 0
    // and is omitted, which leaves the tag and a length of zero.
    rejected.mutable_rejected();
    zel::proto::nn_data::TensorInfo tensor;
    // 17185 is 1 * 16384 + 6 * 128 + 33, sent lowest group first with the continuation bit set on
    // all but the last: A1 86 01.
    tensor.set_order(zel::proto::nn_data::NCHW);
    zel::proto::nn_data::TensorInfo dims;
    // 300 needs two varint bytes (44 + 2 * 128, so AC 02), which makes the packed length 4 for
    // three values.
    for(const unsigned dim : {1u, 3u, 300u}) dims.add_dims(dim);

    const struct {
        const char* what;
        std::string got;
        const char* expected;
    } cases[] = {
        {"a zero timestamp is no bytes at all", wire(zero), ""},
        {"x 1.5 is one fixed32 field", pointBytes, "0D 00 00 C0 3F"},
        {"an explicit false flag is written", wire(pointFalse), "0D 00 00 C0 3F 18 00"},
        {"AUTO (-1) takes a ten-byte varint", wire(extrinsics), "20 FF FF FF FF FF FF FF FF FF 01"},
        {"floats are packed", wire(values), "0A 08 00 00 80 3F 00 00 00 40"},
        {"an explicit zero temperature is written", wire(camera), "4D 00 00 00 00"},
        {"metadata_only false is not written", wire(envelope), ""},
        {"one map entry", wire(event), "22 06 0A 01 61 12 01 62"},
        {"an empty optional string is present", wire(source), "2A 00"},
        {"a present rejection with reason 0", wire(rejected), "0A 00"},
        {"NCHW is 17185", wire(tensor), "08 A1 86 01"},
        {"dims are one packed run", wire(dims), "22 04 01 03 AC 02"},
    };
    for(const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    pc::Extrinsics back;
    // The round trip shows that the ten-byte varint narrows back to -1.
    const std::string bytes = extrinsics.SerializeAsString();
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.tocamerasocket(), pc::AUTO);
}

TEST(ProtoWire, EnumsAcceptExactlyTheirDeclaredNumbers) {
    namespace pc = zel::proto::common;
    namespace ps = zel::proto::spatial_img_detections;
    EXPECT_TRUE(pc::CameraBoardSocket_IsValid(3));
    // The range table below sees only numbers, so these lookups pin names to them.
    EXPECT_EQ(pc::CameraBoardSocket_descriptor()->FindValueByNumber(3)->name(), "CAM_D");
    EXPECT_EQ(ps::SpatialLocationCalculatorAlgorithm_descriptor()->FindValueByNumber(0)->name(), "AVERAGE");
    const struct {
        const char* what;
        bool (*valid)(int);
        // Both bounds are inclusive.
        int low;
        int high;
    } ranges[] = {
        {"CameraFsync", pc::CameraFsync_IsValid, 0, 2},
        {"CameraModel", pc::CameraModel_IsValid, 0, 4},
        {"CameraBoardSocket", pc::CameraBoardSocket_IsValid, -1, 9},
        {"LengthUnit", pc::LengthUnit_IsValid, 0, 5},
        {"SpatialLocationCalculatorAlgorithm", ps::SpatialLocationCalculatorAlgorithm_IsValid, 0, 4},
        {"DataType", zel::proto::nn_data::DataType_IsValid, 0, 6},
        {"PrepareFileUploadClass", zel::proto::event::PrepareFileUploadClass_IsValid, 0, 7},
        {"RejectedFileGroupReason", zel::proto::event::RejectedFileGroupReason_IsValid, 0, 2},
    };
    for(const auto& r : ranges) {
        // Probing each edge and its outer neighbour catches an added or dropped end value; for
        // CameraBoardSocket that means -2, -1, 9 and 10. Gaps inside a range would go unnoticed.
        EXPECT_FALSE(r.valid(r.low - 1)) << r.what;
        EXPECT_TRUE(r.valid(r.low)) << r.what;
        EXPECT_TRUE(r.valid(r.high)) << r.what;
        EXPECT_FALSE(r.valid(r.high + 1)) << r.what;
    }
    // Open enums keep an undeclared number.
    zel::proto::nn_data::TensorInfo tensor;
    // The two bytes are field 1 as a varint with value 5.
    ASSERT_TRUE(tensor.ParseFromString(std::string("\x08\x05", 2)));
    EXPECT_EQ(static_cast<int>(tensor.order()), 5);
    EXPECT_FALSE(zel::proto::nn_data::StorageOrder_IsValid(5));
}

}  // namespace
