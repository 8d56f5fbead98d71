// The configuration message of image manipulation and the node's properties: builders, the link
// form against the byte vectors the device reads, JSON, text forms and the stream parser's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/properties/ImageManipProperties.hpp"

namespace {

using zel::ImageManipConfig;
using Bytes = std::vector<std::uint8_t>;

// Fixes the forms that a manipulation configuration and the node's properties take outside the
// program: link bytes, JSON, MessagePack and short text. Builder calls fill a configuration,
// metadataOf turns it into link bytes, and these are compared with fixed vectors or with a message
// that went through the stream parser. metadataOf starts from a vector holding 0xFF and a
// different datatype, so it also shows that serialize replaces both. Other tests check which
// operations the builders append and which input they refuse.
Bytes metadataOf(const ImageManipConfig& config) {
    Bytes bytes{0xFF};
    zel::DatatypeEnum datatype = zel::DatatypeEnum::Buffer;
    config.serialize(bytes, datatype);
    EXPECT_EQ(datatype, zel::DatatypeEnum::ImageManipConfig);
    return bytes;
}

// Used twice: as the bytes of a default message and, unchanged, inside the encoded properties. A
// change to a default value or to the field order therefore shows up in both tests.
const Bytes kDefaultBlock = {0xB9, 0x04, 0xB9, 0x0B, 0xBA, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00};

TEST(ImageManipConfig, LinkFormMatchesTheDeviceBytes) {
    EXPECT_EQ(metadataOf(ImageManipConfig()), kDefaultBlock) << "a default message is 19 bytes and replaces what the vector held";

    ImageManipConfig flipped;
    flipped.addFlipHorizontal();
    // The default block with its empty operation list (bytes 4 and 5) replaced by one Flip.
    const Bytes flip = {0xBA, 0x01, 0xB9, 0x01, 0xB8, 0x03, 0xB9, 0x02, 0x00, 0x01};
    // 19 bytes, less the 2 of the empty list, plus the 10 of the Flip, make 27. The vector gets
    // its full size first because std::copy writes into existing elements.
    Bytes expected(kDefaultBlock.size() - 2 + flip.size());
    // std::copy returns the end of what it wrote, so the three pieces of 4, 10 and 13 bytes join
    // without computed offsets.
    auto out = std::copy(kDefaultBlock.begin(), kDefaultBlock.begin() + 4, expected.begin());
    out = std::copy(flip.begin(), flip.end(), out);
    std::copy(kDefaultBlock.begin() + 6, kDefaultBlock.end(), out);
    EXPECT_EQ(metadataOf(flipped), expected) << "one Flip: variant index 3, direction 0, centre true";

    ImageManipConfig shifted;
    shifted.base.operations.push_back({zel::Translate(1.0f, 0.0f, false)});
    const Bytes bytes = metadataOf(shifted);
    const Bytes translate = {0xBA, 0x01, 0xB9, 0x01, 0xB8, 0x00, 0xB9, 0x03, 0x88, 0x00, 0x00, 0x80, 0x3F, 0x88, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The comparison starts at byte 4, where the operation list begins, and stops after this one
    // operation; the settings that follow are left to the tests above.
    EXPECT_TRUE(std::equal(translate.begin(), translate.end(), bytes.begin() + 4)) << "floats as 0x88 and four little-endian bytes";
}

TEST(ImageManipConfig, StreamParserRoundTripsEveryOperation) {
    ImageManipConfig config;
    config.addCrop(10, 20, 100, 50)
        .addCropRotatedRect(zel::RotatedRect(zel::Point2f(50, 40), zel::Size2f(20, 10), 30), false)
        .addScale(0.5f, 0.25f)
        .addRotateDeg(45, zel::Point2f(0.1f, -0.2f))
        .addFlipVertical()
        .addTransformAffine({1, 2, 3, 4})
        .addTransformPerspective({1, 0, 0, 0, 1, 0, 0.001f, 0, 1})
        .addTransformFourPoints({zel::Point2f(0, 0), zel::Point2f(1, 0), zel::Point2f(1, 1), zel::Point2f(0, 1)},
                                {zel::Point2f(0, 0), zel::Point2f(2, 0), zel::Point2f(2, 2), zel::Point2f(0, 3)},
                                false)
        .setOutputSize(300, 200, ImageManipConfig::ResizeMode::LETTERBOX)
        .setBackgroundColor(1, 2, 3)
        .setColormap(zel::Colormap::JET)
        .setFrameType(zel::ImgFrame::Type::NV12)
        .setUndistort(true)
        .setReusePreviousImage(true)
        .setSkipCurrentImage(true);
    // The configuration uses all nine kinds of operation and sets output fields as well, so a
    // field dropped by either the writer or the reader shows up in the comparisons.
    Bytes packet = zel::StreamMessageParser::serializeMetadata(config);
    auto parsed = std::dynamic_pointer_cast<ImageManipConfig>(zel::StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(parsed);
    // Link bytes and JSON are compared separately, so a field missing from one form can still be
    // caught by the other.
    EXPECT_EQ(metadataOf(*parsed), metadataOf(config));
    EXPECT_EQ(nlohmann::json(*parsed), nlohmann::json(config));
    // Eight builder calls give ten operations, because addCrop and addCropRotatedRect each append
    // a Translate first. Position 8 is then the perspective transform, variant index 5.
    ASSERT_EQ(parsed->base.operations.size(), 10u);
    EXPECT_EQ(parsed->base.operations[8].op.index(), 5u);

    // An alternative index past the nine operations.
    ImageManipConfig one;
    one.addFlipHorizontal();
    packet = zel::StreamMessageParser::serializeMetadata(one);
    const Bytes flipVariant = {0xB8, 0x03};
    // Finds the variant marker and its index 3 in the packet, so the test does not rely on a fixed
    // offset. Only the index byte is changed, to 9; valid values are 0 to 8, and the packet's
    // length stays the same.
    auto at = std::search(packet.begin(), packet.end(), flipVariant.begin(), flipVariant.end());
    // Stops the test before the write below if the pattern was not found.
    ASSERT_NE(at, packet.end());
    *(at + 1) = 0x09;
    try {
        zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
        FAIL() << "an unknown operation was accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "converting libnop object to variant failed: nop::Encoding::Read failed");
    }
}

TEST(ImageManipConfig, BuildersAppendTheOperationsTheDeviceExpects) {
    ImageManipConfig config;
    config.setOutputSize(640, 480, ImageManipConfig::ResizeMode::LETTERBOX).setBackgroundColor(7);
    config.addCrop(10, 20, 100, 50);
    // addCrop first moves the window's corner to the origin, by (-10, -20), and then crops 100 x
    // 50 from there. That is why the Crop must not be centred.
    ASSERT_EQ(config.base.operations.size(), 2u);
    const auto& t = std::get<zel::Translate>(config.base.operations[0].op);
    EXPECT_EQ(t.offsetX, -10.0f);
    EXPECT_EQ(t.offsetY, -20.0f);
    const auto& c = std::get<zel::Crop>(config.base.operations[1].op);
    EXPECT_EQ(c.width, 100.0f);
    EXPECT_EQ(c.height, 50.0f);
    EXPECT_FALSE(c.center);

    // The shift is the top-left corner of the rectangle before it is turned: 50 - 20 / 2 = 40 and
    // 40 - 10 / 2 = 35, both negated.
    config.clearOps().addCropRotatedRect(zel::RotatedRect(zel::Point2f(50, 40), zel::Size2f(20, 10), 30), false);
    const auto& shift = std::get<zel::Translate>(config.base.operations[0].op);
    EXPECT_EQ(shift.offsetX, -40.0f);
    EXPECT_EQ(shift.offsetY, -35.0f);
    // The angle of a rotated crop stays in degrees, unlike the one addRotateDeg stores, which is
    // in radians.
    EXPECT_EQ(std::get<zel::CropRotated>(config.base.operations[1].op).angle, 30.0f);
    EXPECT_EQ(config.base.outputWidth, 640u) << "clearOps keeps the output settings";
    EXPECT_EQ(config.base.resizeMode, ImageManipConfig::ResizeMode::LETTERBOX);
    // The single argument of setBackgroundColor(7) reaches the blue channel too, and like the size
    // it survives clearOps.
    EXPECT_EQ(config.base.backgroundB, 7u);

    // Changing the centring also clears the output size and the resize mode. The order of calls
    // matters: a size set before this call is lost, and a size set after it turns centring back
    // on.
    config.setOutputCenter(false);
    EXPECT_EQ(config.base.outputWidth, 0u);
    EXPECT_EQ(config.base.resizeMode, ImageManipConfig::ResizeMode::NONE);
    EXPECT_FALSE(config.base.center);
    config.setOutputSize(1, 1, ImageManipConfig::ResizeMode::NONE);
    EXPECT_TRUE(config.base.center) << "setOutputSize always centres again";

    config.clearOps().addRotateDeg(90);
    // 90 degrees become pi / 2, because Rotate holds radians.
    EXPECT_EQ(std::get<zel::Rotate>(config.base.operations[0].op).angle, 1.5707964f);
}

TEST(ImageManipConfig, FourPointChecksRefuseDegenerateQuadrilaterals) {
    // A plain 10 x 10 square that passes both checks, so each case fails only for its other
    // quadrilateral.
    const std::array<zel::Point2f, 4> good = {zel::Point2f(0, 0), zel::Point2f(10, 0), zel::Point2f(10, 10), zel::Point2f(0, 10)};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* why;
        std::array<zel::Point2f, 4> src, dst;
        const char* error;
    };
    // The first case also has three points on a diagonal, so its message shows that the finite
    // check runs first. In the third the cross product is 1 * 2e-7 - 0 * 2 = 2e-7, against a limit
    // of about 4.8e-7. In the last only points 2 to 4 share x = 5, so stopping before the final
    // triple would miss it.
    const Case cases[] = {
        {"NaN is not finite, reported before collinearity", {zel::Point2f(0, 0), zel::Point2f(1, 1), zel::Point2f(2, 2), zel::Point2f(nan, 5)}, good, "Source points must have finite coordinates."},
        {"three points on a diagonal", {zel::Point2f(0, 0), zel::Point2f(1, 1), zel::Point2f(2, 2), zel::Point2f(0, 5)}, good, "No three Source points may be collinear."},
        {"cross product 2e-7 is under 4 * 2^-23", {zel::Point2f(0, 0), zel::Point2f(1, 0), zel::Point2f(2, 0.0000002f), zel::Point2f(0, 5)}, good, "No three Source points may be collinear."},
        {"infinite destination", good, {zel::Point2f(0, 0), zel::Point2f(inf, 0), zel::Point2f(1, 1), zel::Point2f(0, 1)}, "Destination points must have finite coordinates."},
        {"last triple collinear", good, {zel::Point2f(0, 0), zel::Point2f(5, 1), zel::Point2f(5, 5), zel::Point2f(5, 9)}, "No three Destination points may be collinear."},
    };
    for(const auto& c : cases) {
        ImageManipConfig config;
        try {
            config.addTransformFourPoints(c.src, c.dst, false);
            ADD_FAILURE() << c.why;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.why;
        }
        // A refused call must leave the configuration as it was, with no half-added operation.
        EXPECT_TRUE(config.base.operations.empty()) << c.why;
    }
}

TEST(ImageManipConfig, JsonAndTextForms) {
    ImageManipConfig config;
    config.addRotateDeg(90);
    const nlohmann::json base = config.base;
    ASSERT_EQ(base["operations"].size(), 1u);
    // A variant is written as its index plus the fields of the chosen alternative; the index tells
    // a reader how to interpret the value.
    const auto& op = base["operations"][0]["op"];
    EXPECT_EQ(op["index"], 1u);
    EXPECT_EQ(op["value"]["angle"].get<float>(), 1.5707964f);
    EXPECT_EQ(op["value"]["center"], true);
    EXPECT_EQ(op["value"]["normalized"], false);
    EXPECT_EQ(base["center"], true);
    // The JSON library keeps signed and unsigned integers apart, so the kind of number is part of
    // the form being checked.
    EXPECT_TRUE(base["resizeMode"].is_number_unsigned());
    EXPECT_TRUE(base["colormap"].is_number_integer());
    const auto keys = base.dump();
    EXPECT_LT(keys.find("\"background\""), keys.find("\"center\"")) << "keys sorted";

    struct Case {
        zel::ManipOp op;
        std::string text;
    };
    // Floats are printed with six significant digits, so 1.5707964 becomes 1.5708 and 1234567
    // becomes 1.23457e+06, and the text cannot restore the exact value. Flags and enum values are
    // written as numbers.
    const Case cases[] = {
        {{zel::Translate(-10, 2.5f, true)}, "T:x=-10,y=2.5,n=1"},
        {{zel::Rotate(1.5707964f, true, 0, 0, false)}, "Rot:a=1.5708,c=1,x=0,y=0,n=0"},
        {{zel::Resize(0.5f, 1234567.0f, true, zel::Resize::Mode::FILL)}, "Res:w=0.5,h=1.23457e+06,n=1,m=2"},
        {{zel::Flip(zel::Flip::Direction::VERTICAL, false)}, "F:d=1,c=0"},
        {{zel::Affine({1, 0.00001f, 0, 1})}, "A:m=1,1e-05,0,1"},
        {{zel::Perspective({1, 0, 0, 0, 1, 0, 0, 0, 1})}, "P:m=1,0,0,0,1,0,0,0,1"},
        {{zel::FourPoints({zel::Point2f(0, 0), zel::Point2f(1, 0), zel::Point2f(1, 1), zel::Point2f(0, 1)},
                          {zel::Point2f(0, 0), zel::Point2f(2, 0), zel::Point2f(2, 2), zel::Point2f(0, 2)},
                          true)},
         "4P:s1=0,0,s2=1,0,s3=1,1,s4=0,1,d1=0,0,d2=2,0,d3=2,2,d4=0,2,d=1"},
        {{zel::Crop(100, 50, false, true)}, "C:w=100,h=50,n=0,c=1"},
        {{zel::CropRotated(20, 10, 30, false)}, "CR:w=20,h=10,a=30,n=0"},
    };
    for(const auto& c : cases) {
        // The generic lambda is compiled for every alternative of the variant, so a new operation
        // without toStr() breaks the build here.
        EXPECT_EQ(std::visit([](const auto& o) { return o.toStr(); }, c.op.op), c.text);
    }
}

TEST(ImageManipProperties, EncodingsOfTheDefaults) {
    zel::ImageManipProperties properties;
    // The byte already in the vector shows whether a form appends or replaces. The link form keeps
    // it and writes after it, unlike a configuration's own serialize.
    Bytes nop{0x42};
    properties.serialize(nop, zel::SerializationType::LIBNOP);
    Bytes expected = {0x42, 0xB9, 0x06};
    // The configuration sits inside the properties in its own link form: 2 leading bytes, the 19
    // of the default block and 13 more make 34.
    expected.insert(expected.end(), kDefaultBlock.begin(), kDefaultBlock.end());
    const Bytes tail = {0x86, 0x00, 0x00, 0x10, 0x00, 0x04, 0x82, 0x00, 0x84, 0xD7, 0x17, 0x03, 0x00};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(nop, expected) << "34 bytes appended after what the vector held";

    Bytes text{0x42};
    properties.serialize(text, zel::SerializationType::JSON);
    // The JSON form replaces the vector's content; a leftover 0x42, the letter B, in front of the
    // text would make this parse throw.
    const auto json = nlohmann::json::parse(text.begin(), text.end());
    EXPECT_EQ(json["backend"], 3);
    EXPECT_EQ(json["maxPoolSize"], 400000000);
    EXPECT_EQ(json["numFramesPool"], 4);
    EXPECT_EQ(json["outputFrameSize"], 1048576);
    EXPECT_EQ(json["performanceMode"], 0);
    EXPECT_EQ(json["initialConfig"]["outputFrameType"], 33);
    EXPECT_TRUE(json["initialConfig"]["base"]["operations"].empty());
    EXPECT_EQ(json["initialConfig"]["base"]["center"], true);

    Bytes pack{0x42};
    properties.serialize(pack, zel::SerializationType::JSON_MSGPACK);
    // MessagePack has to decode to the same document as the text form. from_msgpack rejects
    // trailing bytes by default, so a leftover first byte would fail here as well.
    EXPECT_EQ(nlohmann::json::from_msgpack(pack), json);
    // A value outside the enum is refused with an exception instead of falling back to one of the
    // known forms.
    EXPECT_THROW(properties.serialize(pack, static_cast<zel::SerializationType>(7)), std::invalid_argument);

    properties.initialConfig.addCrop(1, 2, 3, 4);
    auto copy = properties.clone();
    // The copy is emptied and the original counted. addCrop gave it a Translate and a Crop, and
    // both must still be there.
    static_cast<zel::ImageManipProperties&>(*copy).initialConfig.clearOps();
    EXPECT_EQ(properties.initialConfig.base.operations.size(), 2u) << "a clone shares no operations";
}

}  // namespace
