// The video encoder node: ports, settings, the kilobit conversion, the profile preset and build.
#include <gtest/gtest.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

using zel::DatatypeEnum;
using Profile = zel::node::VideoEncoder::Profile;

TEST(VideoEncoderNode, PortsAndDefaults) {
    zel::node::VideoEncoder encoder;
    EXPECT_STREQ(encoder.getName(), "VideoEncoder");
    EXPECT_TRUE(encoder.isBuiltInNode());
    zel::test::expectInput(encoder.input, {"in", true, 3, false, {{DatatypeEnum::ImgFrame, true}}});
    zel::test::expectOutput(encoder.bitstream, "bitstream", {{DatatypeEnum::ImgFrame, false}});
    zel::test::expectOutput(encoder.out, "out", {{DatatypeEnum::EncodedFrame, false}});
    EXPECT_NE(encoder.getInputRef("in"), nullptr);
    EXPECT_NE(encoder.getOutputRef("bitstream"), nullptr);
    EXPECT_NE(encoder.getOutputRef("out"), nullptr);
    // Compares the serialized settings of an untouched node as a whole, so a changed default,
    // field order or encoding can fail here even while the getters still agree.
    EXPECT_EQ(zel::test::propertiesHex(encoder), "B9 0B 00 1E 00 00 00 00 00 50 00 00 88 00 00 F0 41");
}

TEST(VideoEncoderNode, Bitrates) {
    zel::node::VideoEncoder encoder;
    struct Case {
        int kbps;
        int bitrate;
    };
    // Setting multiplies by 1000, so 8000 kbit/s is stored as 8000000. Zero and negative values go
    // through the same conversion, with no clamping and no error.
    for(const auto& c : {Case{8000, 8000000}, Case{0, 0}, Case{-3, -3000}}) {
        encoder.setBitrateKbps(c.kbps);
        EXPECT_EQ(encoder.getBitrate(), c.bitrate) << c.kbps;
    }
    // Kilobits truncate toward zero.
    encoder.setBitrate(1999);
    // 1999 / 1000 gives 1, where rounding would give 2. The negative case below tells truncation
    // from flooring, which would give -2.
    EXPECT_EQ(encoder.getBitrateKbps(), 1);
    encoder.setBitrate(-1999);
    EXPECT_EQ(encoder.getBitrateKbps(), -1);
}

TEST(VideoEncoderNode, ProfilePresets) {
    zel::node::VideoEncoder encoder;
    // These four values are set before any preset is applied, so the checks below can tell a
    // setting the preset overwrote from one it left alone.
    encoder.setBitrate(5000);
    encoder.setQuality(50);
    encoder.setNumBFrames(2);
    encoder.setLossless(true);

    encoder.setDefaultProfilePreset(29.97f, Profile::H264_MAIN);
    EXPECT_EQ(encoder.getProfile(), Profile::H264_MAIN);
    // The keyframe frequency is the frame rate cut to a whole number: 29.97 gives 29, not the
    // rounded 30. The frame rate itself keeps its fraction.
    EXPECT_EQ(encoder.getKeyframeFrequency(), 29);
    EXPECT_EQ(encoder.getBitrate(), 0);
    EXPECT_FLOAT_EQ(encoder.getFrameRate(), 29.97f);
    EXPECT_EQ(encoder.getQuality(), 50) << "a video preset keeps the quality";
    EXPECT_EQ(encoder.getNumBFrames(), 2);
    EXPECT_TRUE(encoder.getLossless());

    // The H.264 preset has just set the bitrate to 0. A new non-zero value is needed to show that
    // the MJPEG preset doesn't clear it as well.
    encoder.setBitrate(7000);
    encoder.setDefaultProfilePreset(60.0f, Profile::MJPEG);
    EXPECT_EQ(encoder.getQuality(), 95);
    EXPECT_EQ(encoder.getKeyframeFrequency(), 29) << "MJPEG keeps the keyframe frequency";
    EXPECT_EQ(encoder.getBitrate(), 7000) << "MJPEG keeps the bitrate";
    EXPECT_FLOAT_EQ(encoder.getFrameRate(), 60.0f);

    // A profile number the node does not know only sets profile and rate.
    encoder.setDefaultProfilePreset(10.0f, static_cast<Profile>(9));
    EXPECT_EQ(static_cast<int>(encoder.getProfile()), 9);
    // Still 29 from the H.264 preset. The new rate of 10 does not reach it, and the quality stays
    // at the 95 left by MJPEG.
    EXPECT_EQ(encoder.getKeyframeFrequency(), 29);
    EXPECT_EQ(encoder.getQuality(), 95);
}

TEST(VideoEncoderNode, SettersReachTheSettings) {
    zel::node::VideoEncoder encoder;
    encoder.setNumFramesPool(200);
    // The setter accepts -1 and stores it as it is.
    encoder.setMaxOutputFrameSize(-1);
    encoder.setRateControlMode(zel::node::VideoEncoder::RateControlMode::VBR);
    EXPECT_EQ(encoder.getNumFramesPool(), 200);
    EXPECT_EQ(encoder.getMaxOutputFrameSize(), -1);
    // Reads the settings object directly, past the getter, to show that the setter wrote to the
    // settings themselves.
    EXPECT_EQ(encoder.properties.numFramesPool, 200u);
    EXPECT_EQ(encoder.properties.rateCtrlMode, zel::VideoEncoderProperties::RateControlMode::VBR);
}

TEST(VideoEncoderNode, Build) {
    // The nodes are held by shared pointers because build returns the node as one. The last case
    // shows what happens without that.
    auto source = std::make_shared<zel::node::VideoEncoder>();
    auto encoder = std::make_shared<zel::node::VideoEncoder>();
    // build links the given output to the input and returns the same node, so the call can be
    // chained onto the creation.
    EXPECT_EQ(encoder->build(source->bitstream), encoder);
    EXPECT_TRUE(encoder->input.isConnected());

    // Encoded frames are not image frames: the link is refused before anything is returned.
    auto other = std::make_shared<zel::node::VideoEncoder>();
    EXPECT_THROW(other->build(source->out), std::runtime_error);
    EXPECT_FALSE(other->input.isConnected());

    // A node without shared ownership cannot hand itself out.
    zel::node::VideoEncoder unowned;
    // std::bad_weak_ptr is what shared_from_this throws when no shared pointer owns the object, as
    // with this one on the stack.
    EXPECT_THROW(unowned.build(source->bitstream), std::bad_weak_ptr);
}
