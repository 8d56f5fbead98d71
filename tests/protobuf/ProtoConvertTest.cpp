// The converters of the ten kinds: round trips with and without payload, and the reading rules
// (validation, defaults, refusals) as tables of cases. The generated classes build the messages
// that the library's own writers never produce.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EncodedFrame.pb.h"
#include "IMUData.pb.h"
#include "ImageAnnotations.pb.h"
#include "ImgDetections.pb.h"
#include "ImgFrame.pb.h"
#include "PointCloudData.pb.h"
#include "RGBDData.pb.h"
#include "SegmentationMask.pb.h"
#include "SpatialImgDetections.pb.h"
#include "common.pb.h"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace {

using namespace zel;
using test::errorOf;
using test::NoError;
namespace pc = proto::common;

// Encodes a generated message directly, so that a test can feed the readers input which the
// library's own writers would not produce.
std::vector<std::uint8_t> bytesOf(const google::protobuf::Message& message) {
    const std::string s = message.SerializeAsString();
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// A transformation with no part left at its default. The crop makes the current size 300 x 200 and
// the scale doubles it to 600 x 400; later tests rely on that size and on there being a crop at
// index 0.
ImgTransformation sampleTransformation() {
    ImgTransformation t;
    t.setSourceSize(640, 480).setSize(640, 480);
    t.setIntrinsicMatrix({{{500.0f, 0.0f, 320.0f}, {0.0f, 500.0f, 240.0f}, {0.0f, 0.0f, 1.0f}}});
    t.setDistortionModel(CameraModel::FISHEYE).setDistortionCoefficients({0.1f, -0.2f, 0.0f, 0.3f});
    Extrinsics e;
    e.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    e.translation = Point3f(7.5f, 0, 0);
    e.toCameraSocket = CameraBoardSocket::CAM_C;
    // Differs from the centimetres that the reader assumes when the unit is missing, so a lost
    // unit cannot pass unnoticed.
    e.lengthUnit = LengthUnit::MILLIMETER;
    e.toDeviceId = "device";
    t.setExtrinsics(e);
    t.addCrop(10, 20, 300, 200);
    t.addScale(2.0f, 2.0f);
    return t;
}

/// A filled message of every kind, a payload where the kind has one.
template <typename T>
struct Sample;

// Sets the header fields that all kinds share. The system time is optional, so it has to be given
// a value here for its presence to be tested.
void fillBuffer(Buffer& b) {
    b.setSequenceNum(99);
    b.ts = {12, 345};
    b.tsDevice = {6, 7};
    b.tsSystem = Timestamp{1700000000, 8};
}

std::shared_ptr<ImgFrame> sampleFrame() {
    auto f = std::make_shared<ImgFrame>();
    fillBuffer(*f);
    f->setType(ImgFrame::Type::NV12).setSize(4, 2).setInstanceNum(2).setCategory(5);
    // Copied only after type and size are set, so that the source description is filled in as
    // well.
    f->sourceFb = f->fb;
    f->cam.exposureTimeUs = 1000;
    f->cam.sensorTemperatureC = 41.5f;
    f->transformation = sampleTransformation();
    // A 4 x 2 NV12 image has 8 luma and 4 chroma bytes, which makes 12.
    f->setData(std::vector<std::uint8_t>(12, 9));
    return f;
}

std::shared_ptr<EncodedFrame> sampleEncoded() {
    auto f = std::make_shared<EncodedFrame>();
    fillBuffer(*f);
    f->setSize(1920, 1080).setQuality(80).setBitrate(4000).setProfile(EncodedFrame::Profile::AVC).setFrameType(EncodedFrame::FrameType::UNKNOWN);
    // Offset 16 and size 100 describe only a part of the 200 payload bytes. That lets a test tell
    // a payload written whole from one cut to this range.
    f->frameOffset = 16;
    f->frameSize = 100;
    f->transformation = sampleTransformation();
    f->setData(std::vector<std::uint8_t>(200, 1));
    return f;
}

/// Writes `message`, reads the bytes into a fresh T and writes that again: the two encodings must
/// be equal, and the metadata-only encoding must carry no payload.
template <typename T>
void expectRoundTrip(const T& message, const char* what) {
    for(const bool metadataOnly : {false, true}) {
        const auto bytes = message.serializeProto(metadataOnly);
        // The message's own encoder writes the payload straight into its output: same bytes as the
        // generated encoder over the full message.
        EXPECT_EQ(bytes, utility::serializeProto(utility::getProtoMessage(&message, metadataOnly))) << what;
        T back;
        // Reads the message object in memory, without going through bytes, whereas the decoded
        // object below takes the byte path. The temporary message lives until the end of this
        // statement, so it has to be read within it.
        utility::setProtoMessage(back, utility::getProtoMessage(&message, metadataOnly).get(), metadataOnly);
        EXPECT_EQ(back.serializeProto(metadataOnly), bytes) << what << (metadataOnly ? " metadata only" : "");
        T decoded;
        decoded.deserializeProto(bytes);
        // Comparing encodings covers every field the writer emits without listing them per kind. A
        // field that both writer and reader ignore would escape, which is why single fields are
        // checked in the next test.
        EXPECT_EQ(decoded.serializeProto(metadataOnly), bytes) << what;
        if(metadataOnly) {
            // The bytes were written without payload, so even the plain decoder, which is given no
            // metadata flag, has to end up with empty data.
            EXPECT_TRUE(decoded.getData().empty()) << what;
        } else {
            EXPECT_EQ(decoded.getData().size(), message.getData().size()) << what;
            EXPECT_EQ(decoded.tsSystem.has_value(), message.tsSystem.has_value()) << what;
        }
    }
}

// Most lists here pair a filled element with a default one, so that absent optional parts are
// tested beside present ones.
TEST(ProtoConvert, EveryKindRoundTripsWithAndWithoutPayload) {
    expectRoundTrip(*sampleFrame(), "ImgFrame");
    expectRoundTrip(*sampleEncoded(), "EncodedFrame");

    SegmentationMask mask;
    fillBuffer(mask);
    mask.setMask(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}, 4, 2);
    mask.setLabels({"a", "b"});
    mask.setTransformation(sampleTransformation());
    expectRoundTrip(mask, "SegmentationMask");

    NNData nn;
    fillBuffer(nn);
    TensorInfo first;
    first.name = "boxes";
    first.dims = {1, 3, 4};
    // The strides describe two-byte elements: 4 x 2 is 8 per row and 3 x 8 is 24 for the tensor.
    // The second tensor therefore starts at offset 24 and the payload has 48 bytes.
    first.strides = {24, 8, 2};
    first.order = TensorInfo::StorageOrder::CHW;
    TensorInfo second = first;
    second.name = "scores";
    second.offset = 24;
    second.quantization = true;
    second.qpScale = 0.5f;
    second.qpZp = 3.0f;
    second.numDimensions = 4;  // stored as it stands, not compared with dims
    nn.tensors = {first, second};
    nn.batchSize = 2;
    nn.setData(std::vector<std::uint8_t>(48, 3));
    expectRoundTrip(nn, "NNData");

    ImgDetections detections;
    fillBuffer(detections);
    ImgDetection item;
    item.label = 1;
    item.labelName = "person";
    item.setOuterBoundingBox(0.1f, 0.2f, 0.5f, 0.6f);
    // An edge needs both indices inside the keypoint list and different from each other, or the
    // reader refuses it. With two keypoints, 0 to 1 is valid.
    item.keypoints = KeypointsList({Keypoint{Point3f(1, 2, 3), 0.5f, 1, "nose"}, Keypoint{}}, {{0, 1}});
    detections.detections = {item, ImgDetection{}};
    detections.setSegmentationMask(std::vector<std::uint8_t>{0, 255, 1, 0}, 2, 2);
    detections.setTransformation(sampleTransformation());
    expectRoundTrip(detections, "ImgDetections");

    SpatialImgDetections spatial;
    fillBuffer(spatial);
    SpatialImgDetection s;
    s.setOuterBoundingBox(10, 20, 110, 220);
    s.spatialCoordinates = Point3f(100, 200, 3000);
    s.boundingBoxMapping.roi = Rect(0.1f, 0.1f, 0.2f, 0.2f, true);
    s.keypoints = SpatialKeypointsList({SpatialKeypoint{}, SpatialKeypoint{}}, {{1, 0}});
    // The keypoint list and the message have separate units. Metres here and inches below show
    // that neither overwrites the other.
    s.keypoints->unit = LengthUnit::METER;
    spatial.detections = {s};
    spatial.unit = LengthUnit::INCH;
    expectRoundTrip(spatial, "SpatialImgDetections");

    IMUData imu;
    fillBuffer(imu);
    IMUPacket packet;
    packet.acceleroMeter.x = 9.81f;
    packet.acceleroMeter.accuracy = IMUReport::Accuracy::HIGH;
    // Only this report gets a system time, so present and absent times occur side by side in one
    // packet.
    packet.acceleroMeter.tsSystem = Timestamp{5, 6};
    packet.rotationVector.real = 1.0f;
    packet.rotationVector.rotationVectorAccuracy = 0.25f;
    imu.packets = {packet, IMUPacket{}};
    expectRoundTrip(imu, "IMUData");

    PointCloudData cloud;
    fillBuffer(cloud);
    cloud.setSize(2, 1).setInstanceNum(1).setMaxZ(5.0f).setColor(true);
    cloud.setData(std::vector<std::uint8_t>(32, 2));
    expectRoundTrip(cloud, "PointCloudData");

    RGBDData rgbd;
    fillBuffer(rgbd);
    rgbd.setRGBFrame(sampleFrame());
    // One slot holds a raw frame and the other an encoded frame, so both alternatives of the
    // nested frame are written and read.
    rgbd.setDepthFrame(sampleEncoded());
    expectRoundTrip(rgbd, "RGBDData");

    ImgAnnotations annotations;
    fillBuffer(annotations);
    ImgAnnotation a;
    // This centre carries the normalized flag, while the points further down are built without
    // one. Both states must survive.
    a.circles.push_back(CircleAnnotation{Point2f(0.5f, 0.5f, true), 10, 2, Color(1, 0, 0, 1), Color(0, 1, 0, 0.5f)});
    a.points.push_back(PointsAnnotation{PointsAnnotationType::LINE_STRIP, {Point2f(1, 2), Point2f(3, 4)}, Color(0, 0, 1, 1), {Color(0, 0, 0, 1)}, Color(), 3});
    a.texts.push_back(TextAnnotation{Point2f(5, 6), "label", 14, Color(1, 1, 1, 1), Color(0, 0, 0, 0.5f)});
    annotations.annotations = {a, ImgAnnotation{}};
    annotations.transformation = sampleTransformation();
    expectRoundTrip(annotations, "ImgAnnotations");
}

// The round-trip test compares encodings only. Here the values are read back through the getters,
// so a field dropped by writer and reader alike would be seen.
TEST(ProtoConvert, FieldsSurviveTheTripUnchanged) {
    const auto frame = sampleFrame();
    ImgFrame back;
    back.deserializeProto(frame->serializeProto());
    EXPECT_EQ(back.getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(back.cam.sensorTemperatureC, std::optional<float>(41.5f));
    EXPECT_EQ(back.getInstanceNum(), 2u);
    EXPECT_EQ(back.getCategory(), 5u);
    EXPECT_EQ(back.tsSystem->sec, 1700000000);
    EXPECT_TRUE(back.transformation.isEqualTransformation(frame->transformation));
    EXPECT_EQ(back.transformation.getSrcCrops().size(), frame->transformation.getSrcCrops().size());
    EXPECT_EQ(back.transformation.getExtrinsics().lengthUnit, LengthUnit::MILLIMETER);
    EXPECT_EQ(back.transformation.getExtrinsics().toDeviceId, "device");

    // An unknown stored frame type is written as 3 whatever the bitstream holds; the payload is
    // not cut to offset and size.
    const auto encoded = sampleEncoded();
    proto::encoded_frame::EncodedFrame written;
    // serializeProto runs twice here, once for the pointer and once for the length. Both temporary
    // vectors live until the whole expression ends, so the pointer stays valid while the string is
    // built.
    ASSERT_TRUE(written.ParseFromString(std::string(reinterpret_cast<const char*>(encoded->serializeProto().data()), encoded->serializeProto().size())));
    EXPECT_EQ(written.type(), proto::encoded_frame::UNKNOWN);
    // All 200 bytes are present although offset and size describe only 100 of them; those two
    // travel as plain fields.
    EXPECT_EQ(written.data().size(), 200u);
    EXPECT_EQ(written.frameoffset(), 16u);

    // A GRAY8 frame without a stored stride is written with width x bytes per pixel.
    ImgFrame gray;
    gray.setType(ImgFrame::Type::GRAY8).setSize(640, 1);
    // Clearing the stride after setSize forces the writer to compute it: 640 pixels at one byte
    // each give 640.
    gray.fb.stride = 0;
    auto message = utility::getProtoMessage(&gray);
    // The reference points into the object owned by message, which must stay alive while typed is
    // used.
    const auto& typed = dynamic_cast<const proto::img_frame::ImgFrame&>(*message);
    EXPECT_EQ(typed.fb().stride(), 640u);
    // The computed stride applies to the frame's own description only; the untouched source
    // description is written with its stored 0.
    EXPECT_EQ(typed.sourcefb().stride(), 0u);
    EXPECT_EQ(typed.hfovdegrees(), 0.0f);
}

// Runs the same three rules over all ten kinds: malformed bytes are refused, no bytes at all are
// accepted, and a message of another class is refused. The expected texts are built from the
// kind's name, so each row also pins the name used in the errors.
TEST(ProtoConvert, FrameworkRulesHoldForEveryKind) {
    // The top bit of 0xFF says that another byte of the field tag follows, and none does, so
    // parsing fails for every message class.
    const std::vector<std::uint8_t> garbage{0xFF};
    const std::vector<std::uint8_t> empty;
    // This is the wrong class for nine of the kinds. The EncodedFrame row cannot use it and
    // ignores the argument, passing a null pointer instead, which has to give the same refusal.
    const proto::encoded_frame::EncodedFrame otherClass;
    const struct {
        const char* kind;
        std::function<void(const std::vector<std::uint8_t>&)> decode;
        std::function<void(const google::protobuf::Message*)> set;
    } kinds[] = {
        {"ImgFrame", [](auto& b) { ImgFrame m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { ImgFrame m; utility::setProtoMessage(m, p); }},
        {"EncodedFrame", [](auto& b) { EncodedFrame m; utility::deserializeProtoMessage(m, b); },
         [](auto*) { EncodedFrame m; utility::setProtoMessage(m, static_cast<const google::protobuf::Message*>(nullptr)); }},
        {"SegmentationMask", [](auto& b) { SegmentationMask m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { SegmentationMask m; utility::setProtoMessage(m, p); }},
        {"NNData", [](auto& b) { NNData m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { NNData m; utility::setProtoMessage(m, p); }},
        {"ImgDetections", [](auto& b) { ImgDetections m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { ImgDetections m; utility::setProtoMessage(m, p); }},
        {"SpatialImgDetections", [](auto& b) { SpatialImgDetections m; utility::deserializeProtoMessage(m, b); },
         [](auto* p) { SpatialImgDetections m; utility::setProtoMessage(m, p); }},
        {"IMUData", [](auto& b) { IMUData m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { IMUData m; utility::setProtoMessage(m, p); }},
        {"PointCloudData", [](auto& b) { PointCloudData m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { PointCloudData m; utility::setProtoMessage(m, p); }},
        {"RGBDData", [](auto& b) { RGBDData m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { RGBDData m; utility::setProtoMessage(m, p); }},
        {"ImgAnnotations", [](auto& b) { ImgAnnotations m; utility::deserializeProtoMessage(m, b); }, [](auto* p) { ImgAnnotations m; utility::setProtoMessage(m, p); }},
    };
    for(const auto& k : kinds) {
        EXPECT_EQ(errorOf([&] { k.decode(garbage); }), std::string("Failed to parse ") + k.kind + " protobuf");
        // Zero bytes are a valid protobuf message in which every field has its default, so they
        // must not be reported as a parse failure.
        EXPECT_EQ(errorOf([&] { k.decode(empty); }), NoError) << k.kind;
        EXPECT_EQ(errorOf([&] { k.set(&otherClass); }), std::string("Failed to cast protobuf message to ") + k.kind);
    }
    // A refused message leaves the library message as it was.
    ImgFrame frame;
    // A value that differs from the default, so that a reset would be as visible as an overwrite.
    frame.setSequenceNum(5);
    EXPECT_NE(errorOf([&] { utility::deserializeProtoMessage(frame, garbage); }), NoError);
    EXPECT_EQ(frame.getSequenceNum(), 5);

    // Defaults everywhere encode to nothing; an empty input gives zero times and no system time.
    PointCloudData cloud;
    // Even at time zero the two timestamps are present submessages, and a present submessage takes
    // up bytes although all its fields are default.
    cloud.setTimestamp(Buffer::SteadyTimePoint());
    EXPECT_TRUE(utility::serializeProto(utility::getProtoMessage(&cloud)).size() > 0) << "ts and tsDevice are always written";
    proto::point_cloud_data::PointCloudData defaults;
    EXPECT_TRUE(utility::serializeProto(std::make_unique<proto::point_cloud_data::PointCloudData>(defaults)).empty());
    ImgFrame withSystem;
    // The frame gets a system time and a payload first, so the checks below show that reading an
    // empty message clears old values instead of merging into them.
    withSystem.tsSystem = Timestamp{1, 2};
    withSystem.setData(std::vector<std::uint8_t>{1, 2, 3});
    utility::deserializeProtoMessage(withSystem, empty);
    EXPECT_FALSE(withSystem.tsSystem.has_value());
    EXPECT_EQ(withSystem.ts.sec, 0);
    EXPECT_TRUE(withSystem.getData().empty());
}

// Sound behaviour where the runtime has limits: sizes beyond INT_MAX are refused instead of being
// truncated or encoded as zeros, and times whose nanoseconds leave 64 bits are refused.
TEST(ProtoConvert, LimitsAreRefusedNotTruncated) {
    using utility::detail::protoEncodedSize;
    using utility::detail::protoInputSize;
    // The protobuf calls take sizes as int, so INT_MAX, 2147483647, is the last value that may
    // pass and one more must be refused.
    EXPECT_EQ(protoInputSize(INT_MAX, "Failed to parse ImgFrame protobuf"), INT_MAX);
    EXPECT_EQ(errorOf([] { protoInputSize(std::uint64_t{INT_MAX} + 1, "Failed to parse ImgFrame protobuf"); }),
              "Failed to parse ImgFrame protobuf: input of 2147483648 bytes exceeds the parser's limit");
    // Cut to 32 bits this size would become 0, and a huge input would look like an empty and
    // therefore valid message.
    EXPECT_EQ(errorOf([] { protoInputSize(std::uint64_t{1} << 32, "x"); }), "x: input of 4294967296 bytes exceeds the parser's limit");
    EXPECT_EQ(protoEncodedSize(0), 0);
    // 3 x 2^30 does not fit a signed 32-bit int and would turn negative if it were simply cast.
    EXPECT_EQ(errorOf([] { protoEncodedSize(std::uint64_t{3} << 30); }), "Protobuf message of 3221225472 bytes exceeds the encoder's limit");

    // The limit applies to sec x 1000000000 + nsec as a signed 64-bit number. 9223372036 s and
    // 854775807 ns give exactly INT64_MAX, and one nanosecond more is refused. The smallest
    // accepted pair gives exactly INT64_MIN. In the rows with INT64_MAX and INT64_MIN seconds the
    // multiplication alone already leaves the range.
    const struct {
        std::int64_t sec;
        std::int64_t nsec;
        const char* error;
    } times[] = {
        {9223372036, 854775807, NoError},
        {9223372036, 854775808, "Timestamp ts out of range: sec 9223372036 nsec 854775808"},
        {INT64_MAX, 0, "Timestamp ts out of range: sec 9223372036854775807 nsec 0"},
        {-9223372036, -854775808, NoError},
        {INT64_MIN, INT64_MIN, "Timestamp ts out of range: sec -9223372036854775808 nsec -9223372036854775808"},
    };
    for(const auto& t : times) {
        proto::img_frame::ImgFrame message;
        message.mutable_ts()->set_sec(t.sec);
        message.mutable_ts()->set_nsec(t.nsec);
        ImgFrame frame;
        EXPECT_EQ(errorOf([&] { utility::deserializeProtoMessage(frame, bytesOf(message)); }), t.error) << t.sec;
    }
}

// Returns a new message on each call, so every case damages its own copy and starts from one that
// the reader accepts.
pc::ImgTransformation validTransformationMessage() {
    pc::ImgTransformation m;
    utility::serializeImgTransformation(&m, sampleTransformation());
    return m;
}

// Each case changes one thing in a valid message and names the error the reader must give. The
// parts below the table check what the reader fills in when a part is missing.
TEST(ProtoConvert, TransformationsAreValidatedAndRebuilt) {
    const struct {
        const char* what;
        std::function<void(pc::ImgTransformation&)> change;
        const char* error;
    } cases[] = {
        {"no transformation matrix", [](auto& m) { m.clear_transformationmatrix(); }, "Transformation matrix must contain at least three rows"},
        {"a short row", [](auto& m) { m.mutable_transformationmatrix()->mutable_arrays(2)->mutable_values()->RemoveLast(); },
         "Transformation matrix must contain at least three columns per row"},
        {"two intrinsic rows", [](auto& m) { m.mutable_sourceintrinsicmatrix()->mutable_arrays()->RemoveLast(); },
         "Source intrinsic matrix must contain at least three rows"},
        {"a 4x4 matrix is cut to 3x3", [](auto& m) {
             // Each row gets a fourth value and then a fourth row with a single value is added.
             // The reader takes the upper left 3 x 3 part, so the short extra row must not trigger
             // the check for three columns.
             for(auto& row : *m.mutable_transformationmatrix()->mutable_arrays()) row.add_values(9);
             m.mutable_transformationmatrix()->add_arrays()->add_values(9);
         }, NoError},
        {"a singular source matrix", [](auto& m) {
             // The shape stays 3 x 3, so the row and column checks pass. An all-zero matrix has no
             // inverse, and the refusal comes from the inversion.
             for(auto& row : *m.mutable_sourceintrinsicmatrix()->mutable_arrays()) {
                 for(auto& v : *row.mutable_values()) v = 0;
             }
         }, "Matrix is singular and cannot be inverted."},
        {"mixed crop normalization", [](auto& m) {
             // The centre lies within 0 to 1 and looks normalized, while 100 x 50 can only be
             // pixels. No flag is set here to settle it, so the crop is refused.
             auto* crop = m.mutable_srccrops(0);
             crop->mutable_center()->set_x(0.5f);
             crop->mutable_center()->set_y(0.5f);
             crop->mutable_size()->set_width(100);
             crop->mutable_size()->set_height(50);
         }, "Cannot create RotatedRect with mixed normalization"},
        {"the same crop with explicit flags", [](auto& m) {
             // With both flags set to false the values no longer decide, and the same centre of
             // 0.5 is accepted as a pixel position.
             auto* crop = m.mutable_srccrops(0);
             crop->mutable_center()->set_x(0.5f);
             crop->mutable_center()->set_normalized(false);
             crop->mutable_size()->set_width(100);
             crop->mutable_size()->set_normalized(false);
         }, NoError},
        {"a crop size that is no int", [](auto& m) {
             // Without crops the reader has to build one from the current size, and a width of
             // 3000000000 exceeds the int range. The 400 in the error is the unchanged height of
             // the sample.
             m.clear_srccrops();
             m.set_width(3000000000u);
         }, "Transformation size 3000000000 x 400 out of range"},
    };
    for(const auto& c : cases) {
        auto message = validTransformationMessage();
        c.change(message);
        EXPECT_EQ(errorOf([&] { utility::deserializeImgTransformation(message); }), c.error) << c.what;
    }

    // An empty crop list comes back with one crop for the whole current size.
    auto noCrops = validTransformationMessage();
    noCrops.clear_srccrops();
    const auto rebuilt = utility::deserializeImgTransformation(noCrops);
    EXPECT_EQ(rebuilt.getSrcCrops().size(), 1u);
    // The 300 x 200 crop scaled by two; the size comes from the message even though the crop list
    // is gone.
    EXPECT_EQ(rebuilt.getSize(), (std::pair<std::size_t, std::size_t>{600, 400}));

    // No source width: an identity of the source size, nothing else applied.
    auto noSource = validTransformationMessage();
    // Only the width is cleared, so the size reads 0 x 480: the height is still taken over, while
    // matrix and crops are not.
    noSource.set_srcwidth(0);
    const auto identity = utility::deserializeImgTransformation(noSource);
    EXPECT_EQ(identity.getMatrix(), ImgTransformation().getMatrix());
    EXPECT_EQ(identity.getSize(), (std::pair<std::size_t, std::size_t>{0, 480}));
    EXPECT_TRUE(identity.getSrcCrops().empty());

    // Without extrinsics, or without their unit: socket AUTO, centimetres.
    auto noExtrinsics = validTransformationMessage();
    noExtrinsics.clear_extrinsics();
    // The sample was written with CAM_C and millimetres, so AUTO and centimetres can only come
    // from the reader's defaults.
    EXPECT_EQ(utility::deserializeImgTransformation(noExtrinsics).getExtrinsics().toCameraSocket, CameraBoardSocket::AUTO);
    EXPECT_EQ(utility::deserializeImgTransformation(noExtrinsics).getExtrinsics().lengthUnit, LengthUnit::CENTIMETER);
    auto noUnit = validTransformationMessage();
    noUnit.mutable_extrinsics()->clear_lengthunit();
    EXPECT_EQ(utility::deserializeImgTransformation(noUnit).getExtrinsics().lengthUnit, LengthUnit::CENTIMETER);

    // Sizes travel as their low 32 bits.
    ImgTransformation huge;
    // 2^32 + 5 has the low 32 bits 5, which is the width expected in the message.
    huge.setSourceSize((std::size_t{1} << 32) + 5, 7);
    pc::ImgTransformation written;
    utility::serializeImgTransformation(&written, huge);
    EXPECT_EQ(written.srcwidth(), 5u);
}

// A message the reader refuses part-way (here a transformation without its rows, read after the
// plain fields) leaves the object exactly as it was: no field of the refused message is kept.
TEST(ProtoConvert, RefusedMessageLeavesObjectAsItWas) {
    // The rows are missing but the rest is intact. Each message below also carries valid plain
    // fields, which a reader that assigns while it reads would already have stored before reaching
    // the transformation.
    pc::ImgTransformation broken = validTransformationMessage();
    broken.clear_transformationmatrix();
    const std::string refusal = "Transformation matrix must contain at least three rows";
    std::vector<std::uint8_t> payload{1, 2, 3};

    EncodedFrame encoded;
    // Every value set here differs from its counterpart in the message below, such as quality 80
    // against 10 and profile AVC against HEVC, so each field that leaked through would be noticed.
    encoded.setQuality(80).setProfile(EncodedFrame::Profile::AVC).setFrameType(EncodedFrame::FrameType::P).setSize(1920, 1080);
    encoded.setSequenceNum(5);
    encoded.setData(payload);
    proto::encoded_frame::EncodedFrame encodedMessage;
    encodedMessage.set_quality(10);
    encodedMessage.set_profile(proto::encoded_frame::Profile::HEVC);
    encodedMessage.set_type(proto::encoded_frame::FrameType::B);
    encodedMessage.set_width(64);
    encodedMessage.set_sequencenum(9);
    encodedMessage.set_data("xyz");
    *encodedMessage.mutable_transformation() = broken;
    EXPECT_EQ(errorOf([&] { encoded.deserializeProto(bytesOf(encodedMessage)); }), refusal);
    EXPECT_EQ(encoded.getQuality(), 80u);
    EXPECT_EQ(encoded.getProfile(), EncodedFrame::Profile::AVC);
    EXPECT_EQ(encoded.getFrameType(), EncodedFrame::FrameType::P);
    EXPECT_EQ(encoded.getWidth(), 1920u);
    EXPECT_EQ(encoded.getSequenceNum(), 5);
    // The refused payload "xyz" is also three bytes long, so the contents have to be compared and
    // not just the size.
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.getData().begin(), encoded.getData().end()), payload);

    ImgFrame frame;
    frame.setInstanceNum(2).setCategory(4).setSequenceNum(5);
    proto::img_frame::ImgFrame frameMessage;
    frameMessage.set_instancenum(7);
    frameMessage.set_category(1);
    frameMessage.set_sequencenum(9);
    *frameMessage.mutable_transformation() = broken;
    EXPECT_EQ(errorOf([&] { frame.deserializeProto(bytesOf(frameMessage)); }), refusal);
    EXPECT_EQ(frame.getInstanceNum(), 2u);
    EXPECT_EQ(frame.getCategory(), 4u);
    EXPECT_EQ(frame.getSequenceNum(), 5);

    ImgDetections detections;
    // The message holds no detections, so a reader that replaced the list before failing would
    // leave it empty instead of with two entries.
    detections.detections.resize(2);
    detections.setSequenceNum(5);
    proto::img_detections::ImgDetections detectionsMessage;
    detectionsMessage.set_sequencenum(9);
    *detectionsMessage.mutable_transformation() = broken;
    EXPECT_EQ(errorOf([&] { detections.deserializeProto(bytesOf(detectionsMessage)); }), refusal);
    EXPECT_EQ(detections.detections.size(), 2u);
    EXPECT_EQ(detections.getSequenceNum(), 5);

    ImgAnnotations annotations;
    // One entry against none in the message, for the same reason as with the detections.
    annotations.annotations.resize(1);
    annotations.setSequenceNum(5);
    proto::image_annotations::ImageAnnotations annotationsMessage;
    annotationsMessage.set_sequencenum(9);
    *annotationsMessage.mutable_transformation() = broken;
    EXPECT_EQ(errorOf([&] { annotations.deserializeProto(bytesOf(annotationsMessage)); }), refusal);
    EXPECT_EQ(annotations.annotations.size(), 1u);
    EXPECT_EQ(annotations.getSequenceNum(), 5);
}

// Covers how a box is derived from corner values, which keypoint edges are refused, and how absent
// parts of a detection differ from present but empty ones.
TEST(ProtoConvert, DetectionBoxesAndKeypointEdges) {
    // The writer turns corners into centre and size: 10 to 110 gives centre 60 and width 100.
    // Corners within 0 to 1 are written as normalized, larger ones as pixels, and four zeros mean
    // that no box is written at all.
    const struct {
        float xmin, ymin, xmax, ymax;
        bool box;
        float cx, cy, w, h;
        bool normalized;
    } boxes[] = {
        {0.1f, 0.2f, 0.3f, 0.4f, true, 0.2f, 0.3f, 0.2f, 0.2f, true},
        {10, 20, 110, 220, true, 60, 120, 100, 200, false},
        {0, 0, 0, 0, false, 0, 0, 0, 0, false},
    };
    for(const auto& b : boxes) {
        ImgDetections detections;
        ImgDetection item;
        // The corners are assigned directly and boundingBox stays empty, so the box in the message
        // has to be computed from them.
        item.xmin = b.xmin;
        item.ymin = b.ymin;
        item.xmax = b.xmax;
        item.ymax = b.ymax;
        detections.detections = {item};
        const auto message = utility::getProtoMessage(&detections);
        const auto& written = dynamic_cast<const proto::img_detections::ImgDetections&>(*message).detections(0);
        ASSERT_EQ(written.has_boundingbox(), b.box) << b.xmax;
        ImgDetections back;
        utility::setProtoMessage(back, message.get());
        EXPECT_EQ(back.detections[0].boundingBox.has_value(), b.box);
        // The corners survive even in the row without a box, because they travel as fields of
        // their own.
        EXPECT_EQ(back.detections[0].xmax, b.xmax);
        if(!b.box) continue;
        EXPECT_FLOAT_EQ(written.boundingbox().center().x(), b.cx);
        EXPECT_FLOAT_EQ(written.boundingbox().center().y(), b.cy);
        EXPECT_FLOAT_EQ(written.boundingbox().size().width(), b.w);
        EXPECT_FLOAT_EQ(written.boundingbox().size().height(), b.h);
        // The flag is written explicitly for pixel boxes too, so a reader does not have to infer
        // it from the size of the values.
        EXPECT_TRUE(written.boundingbox().center().has_normalized());
        EXPECT_EQ(written.boundingbox().size().normalized(), b.normalized);
    }

    // With three keypoints the valid indices are 0 to 2. The pair 3, 3 breaks both rules and must
    // report the range error, which fixes the order of the two checks.
    const struct {
        std::uint32_t src, dst;
        const char* error;
    } edges[] = {
        {0, 2, NoError},
        {2, 2, "Self-loop edges are not allowed."},
        {0, 3, "Edge index out of range."},
        {3, 3, "Edge index out of range."},
    };
    for(const auto& e : edges) {
        proto::img_detections::ImgDetections message;
        auto* list = message.add_detections()->mutable_keypoints();
        for(int i = 0; i < 3; ++i) list->add_keypoints();
        auto* edge = list->add_edges();
        edge->set_src(e.src);
        edge->set_dst(e.dst);
        ImgDetections detections;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { utility::setProtoMessage(detections, &message); }), e.error) << e.src << "-" << e.dst;
    }

    // A present but empty list reads as an empty list; spatial entries ignore the 2D part's list.
    proto::img_detections::ImgDetections empty;
    // Calling the mutable accessor is enough to make the submessage present, although nothing is
    // put into it.
    empty.add_detections()->mutable_keypoints();
    ImgDetections read;
    utility::setProtoMessage(read, &empty);
    ASSERT_TRUE(read.detections[0].keypoints.has_value());
    EXPECT_TRUE(read.detections[0].keypoints->keypoints.empty());

    proto::spatial_img_detections::SpatialImgDetections spatial;
    spatial.add_detections()->mutable_detection()->mutable_keypoints()->add_keypoints();
    // The first entry has no mapping and the second has one with only the step size set. A missing
    // mapping gives the struct's defaults, such as a lower threshold of 100, whereas a present one
    // is read as it stands, so its unset threshold is 0.
    spatial.add_detections()->mutable_boundingboxmapping()->set_stepsize(4);
    SpatialImgDetections spatialRead;
    utility::setProtoMessage(spatialRead, &spatial);
    EXPECT_FALSE(spatialRead.detections[0].keypoints.has_value());
    const auto& defaults = spatialRead.detections[0].boundingBoxMapping;
    EXPECT_EQ(defaults.depthThresholds.lowerThreshold, 100u);
    EXPECT_EQ(defaults.depthThresholds.upperThreshold, 65535u);
    EXPECT_EQ(defaults.calculationAlgorithm, SpatialLocationCalculatorAlgorithm::MEDIAN);
    EXPECT_EQ(defaults.stepSize, -1);
    const auto& present = spatialRead.detections[1].boundingBoxMapping;
    EXPECT_EQ(present.depthThresholds.lowerThreshold, 0u);
    EXPECT_EQ(present.stepSize, 4);
}

// The payload length must equal width x height, except that empty data is accepted. The rule is
// checked for the mask message and for the mask inside ImgDetections with the same cases.
TEST(ProtoConvert, MasksMustMatchTheirSize) {
    const struct {
        const char* what;
        std::size_t bytes;
        const char* error;
    } cases[] = {
        {"4 x 2 with 8 bytes", 8, NoError},
        {"4 x 2 with 7 bytes", 7, "SegmentationMask: data size does not match width*height"},
        {"empty data empties the payload", 0, NoError},
    };
    for(const auto& c : cases) {
        proto::segmentation_mask::SegmentationMask message;
        message.set_width(4);
        message.set_height(2);
        message.set_data(std::string(c.bytes, '\1'));
        message.add_labels("x");
        SegmentationMask mask;
        // Three old bytes, a length that none of the cases uses, so that a kept payload can be
        // told from a replaced or emptied one.
        mask.setData(std::vector<std::uint8_t>{9, 9, 9});
        EXPECT_EQ(errorOf([&] { utility::setProtoMessage(mask, &message); }), c.error) << c.what;
        // The width is expected to be 4 in the refused case as well: setProtoMessage has stored
        // the size by the time it compares the data length.
        EXPECT_EQ(mask.getWidth(), 4u) << c.what;
        // c.error is a plain pointer, so this compares addresses. A row that expects success has
        // to use NoError itself and not a text of equal content.
        EXPECT_EQ(mask.getData().size(), c.error == NoError ? c.bytes : 3u) << c.what;

        proto::img_detections::ImgDetections detections;
        detections.set_segmentationmaskwidth(4);
        detections.set_segmentationmaskheight(2);
        detections.set_maskdata(std::string(c.bytes, '\1'));
        ImgDetections read;
        EXPECT_EQ(errorOf([&] { utility::setProtoMessage(read, &detections); }), c.error) << c.what;
        EXPECT_EQ(read.getSegmentationMaskHeight(), 2u);
    }
    // A width that wraps the 64-bit product cannot sneak past the size check.
    proto::segmentation_mask::SegmentationMask wrapping;
    // (2^63 + 4) x 2 is 2^64 + 8, which wraps to 8 in 64 bits and would match the eight data
    // bytes. The check therefore has to notice the overflow and not only compare the product.
    wrapping.set_width(static_cast<std::int64_t>((std::uint64_t{1} << 63) + 4));
    wrapping.set_height(2);
    wrapping.set_data(std::string(8, '\0'));
    SegmentationMask mask;
    EXPECT_EQ(errorOf([&] { utility::setProtoMessage(mask, &wrapping); }), "SegmentationMask: data size does not match width*height");
    // Metadata only keeps the old payload even when it no longer matches.
    proto::segmentation_mask::SegmentationMask resized;
    resized.set_width(10);
    resized.set_height(10);
    SegmentationMask kept;
    kept.setMask(std::vector<std::uint8_t>{1, 2}, 2, 1);
    // The new size calls for 100 bytes and two are there. With the metadata flag set the length is
    // not checked and the payload is left alone.
    utility::setProtoMessage(kept, &resized, true);
    EXPECT_EQ(kept.getData().size(), 2u);
    EXPECT_EQ(kept.getWidth(), 10u);
}

TEST(ProtoConvert, AnnotationColoursAndTypes) {
    // Values may miss the range by a rounding error: 1.0000005 and -0.0000005 pass, 1.01 and -0.01
    // do not. NaN must be refused too, and since every ordered comparison with NaN is false, a
    // check that only asks for "below 0 or above 1" would let it through.
    const struct {
        float r, a;
        const char* error;
    } colours[] = {
        {1.0000005f, 1, NoError},
        {1.01f, 1, "Color values should be in range [0.0, 1.0]"},
        {0.5f, -0.01f, "Color values should be in range [0.0, 1.0]"},
        {-0.0000005f, 0, NoError},
        {std::nanf(""), 0, "Color values should be in range [0.0, 1.0]"},
    };
    for(const auto& c : colours) {
        proto::image_annotations::ImageAnnotations message;
        auto* circle = message.add_annotations()->add_circles();
        circle->mutable_fillcolor()->set_r(c.r);
        circle->mutable_fillcolor()->set_a(c.a);
        ImgAnnotations annotations;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { utility::setProtoMessage(annotations, &message); }), c.error) << c.r << " " << c.a;
    }

    proto::image_annotations::ImageAnnotations message;
    auto* annotation = message.add_annotations();
    auto* set = annotation->add_points();
    // 258 is 256 + 2, so its low byte is 2. The generated class keeps enum numbers it does not
    // know, and the reader is expected to deliver LINE_LOOP.
    set->set_type(static_cast<proto::image_annotations::PointsAnnotationType>(258));
    set->add_points()->set_x(1);
    annotation->add_circles();
    ImgAnnotations read;
    // Set beforehand so that the check below proves that a message without a transformation clears
    // an old one.
    read.transformation = sampleTransformation();
    utility::setProtoMessage(read, &message);
    ASSERT_EQ(read.annotations.size(), 1u);
    const auto& points = read.annotations[0].points[0];
    EXPECT_EQ(points.type, PointsAnnotationType::LINE_LOOP);
    EXPECT_EQ(points.thickness, 0.0f);
    EXPECT_FALSE(points.points[0].hasNormalized);
    // The circle was added without any colours. A missing colour reads as all zeros, including the
    // alpha, and not as an opaque default.
    EXPECT_EQ(read.annotations[0].circles[0].outlineColor.a, 0.0f);
    EXPECT_FALSE(read.transformation.has_value());
    // Written again, the point still has no flag.
    const auto again = utility::getProtoMessage(&read);
    // Writing a flag for a point that came without one would turn an unknown state into a
    // statement about its coordinates.
    EXPECT_FALSE(dynamic_cast<const proto::image_annotations::ImageAnnotations&>(*again).annotations(0).points(0).points(0).has_normalized());
}

TEST(ProtoConvert, SensorKinds) {
    // Every packet carries all four reports; the rotation accuracy survives.
    IMUData imu;
    imu.packets.resize(1);
    imu.packets[0].rotationVector.rotationVectorAccuracy = 0.125f;
    const auto message = utility::getProtoMessage(&imu);
    const auto& packet = dynamic_cast<const proto::imu_data::IMUData&>(*message).packets(0);
    // The packet was left at its defaults apart from one accuracy, so the reports are written
    // whether or not they hold data.
    EXPECT_TRUE(packet.has_accelerometer() && packet.has_gyroscope() && packet.has_magnetometer() && packet.has_rotationvector());
    EXPECT_TRUE(packet.magnetometer().report().has_ts() && packet.magnetometer().report().has_tsdevice());
    EXPECT_FALSE(packet.magnetometer().report().has_tssystem());
    IMUData back;
    // Three old packets against one in the message: reading must replace the list, not append to
    // it.
    back.packets.resize(3);
    utility::setProtoMessage(back, message.get());
    ASSERT_EQ(back.packets.size(), 1u);
    EXPECT_EQ(back.packets[0].rotationVector.rotationVectorAccuracy, 0.125f);
    utility::deserializeProtoMessage(back, {});
    EXPECT_TRUE(back.packets.empty());

    // Only a height of exactly 1 counts as sparse. The row with height 0 shows that the test is
    // for equality and not for "at most one".
    const struct {
        unsigned height;
        bool sparse;
    } clouds[] = {{1, true}, {480, false}, {0, false}};
    for(const auto& c : clouds) {
        PointCloudData cloud;
        cloud.setSize(640, c.height);
        const auto written = utility::getProtoMessage(&cloud);
        EXPECT_EQ(dynamic_cast<const proto::point_cloud_data::PointCloudData&>(*written).sparse(), c.sparse) << c.height;
    }
    proto::point_cloud_data::PointCloudData sparse;
    sparse.set_sparse(true);
    // The sparse flag and the height contradict each other on purpose; the height is taken from
    // its own field and stays 480.
    sparse.set_height(480);
    PointCloudData organized;
    organized.setData(std::vector<std::uint8_t>{1, 2, 3, 4});
    utility::setProtoMessage(organized, &sparse, true);
    EXPECT_EQ(organized.getHeight(), 480u);
    EXPECT_EQ(organized.getData().size(), 4u) << "metadata only keeps the points";

    // RGBD: each oneof holds the frame's own kind; neither frame clears both.
    RGBDData rgbd;
    rgbd.setRGBFrame(sampleFrame());
    rgbd.setDepthFrame(sampleEncoded());
    // The metadata flag has to reach the nested frames as well, which the empty data of the colour
    // frame confirms below.
    const auto pair = utility::getProtoMessage(&rgbd, true);
    const auto& typed = dynamic_cast<const proto::rgbd_data::RGBDData&>(*pair);
    EXPECT_EQ(typed.color_frame_case(), proto::rgbd_data::RGBDData::kColorImgFrame);
    EXPECT_EQ(typed.depth_frame_case(), proto::rgbd_data::RGBDData::kDepthEncodedFrame);
    EXPECT_TRUE(typed.colorimgframe().data().empty());
    RGBDData read;
    utility::setProtoMessage(read, pair.get());
    // The variant index tells the kinds apart: 0 is the raw frame and 1 the encoded one, matching
    // the slots filled above.
    EXPECT_EQ(read.getRGBFrame()->index(), 0u);
    EXPECT_EQ(read.getDepthFrame()->index(), 1u);
    utility::deserializeProtoMessage(read, {});
    EXPECT_FALSE(read.getRGBFrame().has_value());
    EXPECT_FALSE(read.getDepthFrame().has_value());
}

}  // namespace
