// The engine's chain decisions, output sizes, colour maps, metadata and its refusals.
#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgproc.hpp>
#include <spdlog/async.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ManipTestSupport.hpp"

namespace {

using namespace maniptest;
using zel::ImageManipConfig;
using zel::impl::ImageManipEngine;

// The seed comes from the size, so two calls with the same size give the same bytes: 64 x 48 uses
// 64 * 31 + 48 = 2032.
std::shared_ptr<zel::ImgFrame> greyFrame(int w, int h) {
    return frameOf(Type::GRAY8, {noise(w, h, CV_8UC1, w * 31 + h)});
}

// The frame has a type and a layout but no payload, so it suits tests that stop at build and is
// not for apply. The stride is the width whatever the type, and the plane offsets keep their
// defaults.
zel::ImgFrame specsOnly(Type type, std::uint32_t w, std::uint32_t h) {
    zel::ImgFrame frame;
    frame.setType(type);
    frame.fb.width = w;
    frame.fb.height = h;
    frame.fb.stride = w;
    return frame;
}

// build returns the bytes the output needs; 0 means the chain is empty and the input itself goes
// on. The first four builds share one engine, so each starts from the state the one before it
// left.
TEST(ManipEngine, EmptyChainsAndOutputSizes) {
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    EXPECT_EQ(engine.build(ImageManipConfig(), *greyFrame(64, 48)), 0u) << "nothing to do: the input goes on";
    EXPECT_EQ(engine.build(ImageManipConfig().setOutputSize(64, 48, ImageManipConfig::ResizeMode::NONE), *greyFrame(64, 48)), 0u);
    ImageManipConfig cropped;
    cropped.addCrop(0, 0, 10, 10);
    EXPECT_GT(engine.build(cropped, *greyFrame(64, 48)), 0u);
    // The crop chain built just before must be dropped here; if it stayed, build would return the
    // size of the crop instead of 0.
    EXPECT_EQ(engine.build(ImageManipConfig(), *greyFrame(64, 48)), 0u) << "a later empty configuration empties the chain again";

    struct Case {
        const char* why;
        Type in, out;
        std::uint32_t w, h;
        std::uint64_t size;
    };
    // The sizes follow the padding rules of the output. 1080 rows become 1088, so NV12 luma takes
    // 1920 * 1088 = 2088960 bytes and chroma half of that, 1044480; both are multiples of 4096
    // already. GRAY8 turns 400 rows into 416, which gives 640 * 416 = 266240. The two RGB outputs
    // of 300 x 200 have no padding: 300 * 200 * 3 = 180000.
    const Case cases[] = {
        {"NV12 to RGB888i 1080p", Type::NV12, Type::RGB888i, 1920, 1080, 6220800},
        {"NV12 1080p: 1920 x 1088 luma and 4096-aligned chroma", Type::GRAY8, Type::NV12, 1920, 1080, 2088960 + 1044480},
        {"GRAY8 640 x 400 padded to 416 rows", Type::RAW8, Type::GRAY8, 640, 400, 266240},
        {"RGB888i 300 x 200", Type::BGR888i, Type::RGB888i, 300, 200, 180000},
        {"RGB888p 300 x 200", Type::BGR888i, Type::RGB888p, 300, 200, 180000},
    };
    for(const auto& c : cases) {
        // A new engine for each case keeps the result independent of the order of the table.
        ImageManipEngine e(zel::ImageManipProperties{}, nullptr);
        EXPECT_EQ(e.build(ImageManipConfig().setFrameType(c.out), specsOnly(c.in, c.w, c.h)), c.size) << c.why;
    }
    ImageManipEngine nv12(zel::ImageManipProperties{}, nullptr);
    nv12.build(ImageManipConfig().setFrameType(Type::NV12), specsOnly(Type::GRAY8, 1920, 1080));
    EXPECT_EQ(nv12.getOutputPlaneSize(0), 2088960u);
    EXPECT_EQ(nv12.getOutputPlaneSize(1), 1044480u);
    // Planes count from 0 and NV12 has two, so index 2 must throw rather than return a size of 0.
    // FAIL leaves the test by a return, so reaching it cannot be mistaken for the expected
    // exception.
    try {
        nv12.getOutputPlaneSize(2);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Output size is 0 for plane 2");
    }
}

TEST(ManipEngine, Refusals) {
    struct Case {
        const char* why;
        ImageManipConfig config;
        zel::ImgFrame frame;
        const char* error;
    };
    ImageManipConfig crop;
    crop.addCrop(0, 0, 1, 1);
    // The numbers in the messages are the values of the frame types: 30 is GRAY8, 18 RAW8, 14
    // RAW16, 9 RGB888i. The colour-mapped case names 9 and not 30 as its source, because the map
    // has turned the grey into RGB888i before the conversion to RAW16 is tried.
    const Case cases[] = {
        {"one pixel wide", crop, specsOnly(Type::GRAY8, 1, 480), "Input image is one dimensional"},
        {"unsupported input", crop, specsOnly(Type::YUV422i, 64, 48), "Frame type 0 not supported"},
        {"unsupported output", ImageManipConfig().setFrameType(Type::YUV422i), specsOnly(Type::GRAY8, 64, 48), "Frame type not supported"},
        {"NV12 one row high", crop, specsOnly(Type::NV12, 64, 1), "Frame type 22 needs at least 2 x 2 pixels, got 64 x 1"},
        // Grey has no colour to convert from: the frame would carry the grey bytes under a colour
        // type (before, it was sent so, with only an error line in the log).
        {"grey to colour alone", ImageManipConfig().setFrameType(Type::RGB888i), specsOnly(Type::GRAY8, 64, 48), "Convert color from 30 to 9 not supported or failed."},
        {"grey warped, then to colour", ImageManipConfig(crop).setFrameType(Type::BGR888p), specsOnly(Type::RAW8, 64, 48),
         "Convert color from 18 to 8 not supported or failed."},
        {"grey to planar 4:2:0", ImageManipConfig().setFrameType(Type::YUV420p), specsOnly(Type::GRAY8, 64, 48), "Convert color from 30 to 2 not supported or failed."},
        {"colour-mapped grey to 16 bits", ImageManipConfig().setColormap(zel::Colormap::JET).setFrameType(Type::RAW16), specsOnly(Type::GRAY8, 64, 48),
         "Convert color from 9 to 14 not supported or failed."},
        {"scaled to nothing", ImageManipConfig().addScale(0.0f, 0.0f), specsOnly(Type::GRAY8, 64, 48), "Matrix is singular and cannot be inverted."},
        {"16 bits to grey", ImageManipConfig().setFrameType(Type::GRAY8), specsOnly(Type::RAW16, 64, 48), "Convert color from 14 to 30 not supported or failed."},
    };
    for(const auto& c : cases) {
        // One engine serves both passes of a case. If it remembered the settings before the build
        // had succeeded, the second pass could take them for unchanged and return without
        // throwing.
        ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
        // Refused again for the next frame: a refusal leaves no chain behind for the same settings.
        for(int frame = 0; frame < 2; ++frame) {
            try {
                engine.build(c.config, c.frame);
                // ADD_FAILURE records the failure and carries on, so one accepted case does not
                // hide the results of the others.
                ADD_FAILURE() << c.why << ", frame " << frame;
            } catch(const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.why << ", frame " << frame;
            }
        }
    }

    // A frame whose rows grow longer (same size and type) is read with its own stride.
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    ImageManipConfig flip;
    flip.addFlipHorizontal();
    const cv::Mat grey = noise(64, 48, CV_8UC1, 9);
    // Rows of 80 bytes hold the 64 grey pixels on the left and 16 zeros on the right.
    cv::Mat wide(48, 80, CV_8UC1, cv::Scalar(0));
    grey.copyTo(wide(cv::Rect(0, 0, 64, 48)));
    EXPECT_GT(run(flip, *frameOf(Type::GRAY8, {grey}), &engine).size, 0u);
    auto padded = frameOf(Type::GRAY8, {wide});
    // frameOf took width and stride from the 80 columns. Setting the width back to 64 leaves the
    // stride as the one difference from the frame the engine was just built for.
    padded->fb.width = 64;
    cv::Mat expected;
    cv::flip(grey, expected, 1);
    // With the old stride of 64 kept, row 1 would be read from byte 64 instead of byte 80 and the
    // picture would shear, so a difference of 0 shows that the new stride was picked up.
    EXPECT_EQ(maxDiff(run(flip, *padded, &engine).plane(0, CV_8UC1, 64, 48), expected), 0);
    // A payload shorter than its own layout.
    auto cut = greyFrame(64, 48);
    const auto size = engine.build(flip, *cut);
    // The payload is replaced after build, so the engine still expects 64 * 48 = 3072 bytes and
    // gets 64 * 47 = 3008, one row too few. apply has to compare the real size with the layout,
    // since build saw a complete frame.
    cut->setData(std::vector<std::uint8_t>(64 * 47));
    try {
        engine.apply(std::make_shared<zel::ConvertedOffsetMemory>(cut->data), std::make_shared<zel::impl::_ImageManipMemory>(size));
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ImageManip not built for the source image specs. Consider rebuilding with the new configuration.");
    }
    // Plane offsets from outside that point past the payload are refused before any read.
    auto nv12 = frameOf(Type::NV12, {noise(64, 48, CV_8UC1, 1), noise(32, 24, CV_8UC2, 2)});
    ImageManipEngine other(zel::ImageManipProperties{}, nullptr);
    const auto nvSize = other.build(flip, *nv12);
    // The offset lies 256 below 2^32. The chroma plane spans 64 * 24 = 1536 bytes, so a sum in 32
    // bits would wrap to 1280 and seem to lie inside the payload of 4608 bytes; the bounds check
    // must not wrap.
    nv12->fb.p2Offset = 0xFFFFFF00u;
    // This build is expected to succeed, as an exception here would fail the test; the refusal
    // belongs to apply. The output depends on the same size and type as before, so nvSize still
    // fits.
    other.build(flip, *nv12);
    EXPECT_THROW(other.apply(std::make_shared<zel::ConvertedOffsetMemory>(nv12->data), std::make_shared<zel::impl::_ImageManipMemory>(nvSize)), std::runtime_error);
}

TEST(ManipEngine, ColourMapsOfGreyFrames) {
    const cv::Mat grey = noise(64, 48, CV_8UC1, 5);
    const auto frame = frameOf(Type::GRAY8, {grey});
    struct Case {
        zel::Colormap map;
        int cvMap;
    };
    // STEREO_JET is expected to give the same colours as JET.
    for(const Case c : {Case{zel::Colormap::TURBO, cv::COLORMAP_TURBO}, Case{zel::Colormap::JET, cv::COLORMAP_JET}, Case{zel::Colormap::STEREO_JET, cv::COLORMAP_JET}}) {
        cv::Mat bgr, rgb;
        cv::applyColorMap(grey, bgr, c.cvMap);
        // OpenCV writes its colour maps blue first, while the engine's default output for a mapped
        // grey frame is RGB888i, so the reference has to swap channels.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const Output out = run(ImageManipConfig().setColormap(c.map), *frame);
        EXPECT_EQ(out.frame.getType(), Type::RGB888i);
        EXPECT_EQ(maxDiff(out.plane(0, CV_8UC3, 64, 48), rgb), 0) << "red first, as the frame type says";
        // After a warp, and into another explicit type.
        ImageManipConfig flipped;
        // A colour map works on each pixel alone, so flipping the mapped reference equals mapping
        // the flipped grey. This lets the unflipped bgr image serve as the source of the expected
        // result.
        flipped.addFlipVertical().setColormap(c.map).setFrameType(Type::BGR888i);
        cv::Mat flippedBgr;
        cv::flip(bgr, flippedBgr, 0);
        EXPECT_EQ(maxDiff(run(flipped, *frame).plane(0, CV_8UC3, 64, 48), flippedBgr), 0);
    }
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    // With the map ignored and no other operation set, the chain is empty and build returns 0.
    EXPECT_EQ(engine.build(ImageManipConfig().setColormap(zel::Colormap::TURBO), *frameOf(Type::BGR888i, {noise(64, 48, CV_8UC3, 1)})), 0u)
        << "colour frames ignore the colour map";
}

TEST(ManipEngine, OutputMetadataCarriesTheTransformation) {
    auto frame = greyFrame(640, 480);
    frame->setSequenceNum(77);
    frame->setInstanceNum(2);
    ImageManipConfig config;
    // The crop is given as x, y, width, height. Its centre in the source is therefore (100 + 200 /
    // 2, 50 + 100 / 2) = (200, 100), and a source point loses the corner: (150, 70) becomes (50,
    // 20).
    config.addCrop(100, 50, 200, 100);
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    const Output out = run(config, *frame, &engine);
    EXPECT_EQ(out.frame.getSequenceNum(), 77);
    EXPECT_EQ(out.frame.getInstanceNum(), 2u);
    EXPECT_EQ(out.frame.getWidth(), 200u);
    // The output row of 200 grey pixels is padded to 256 bytes, so readers of the output must step
    // by the stride and not by the width.
    EXPECT_EQ(out.frame.getStride(), 256u);
    const auto crops = out.frame.transformation.getSrcCrops();
    // ASSERT ends the test on a wrong count, which keeps the access to crops[0] below within the
    // list.
    ASSERT_EQ(crops.size(), 2u);
    EXPECT_NEAR(crops[0].center.x, 200, 1e-3);
    EXPECT_NEAR(crops[0].center.y, 100, 1e-3);
    const auto mapped = out.frame.transformation.transformPoint(zel::Point2f(150, 70));
    EXPECT_NEAR(mapped.x, 50, 1e-3);
    EXPECT_NEAR(mapped.y, 20, 1e-3);
    EXPECT_EQ(out.frame.transformation.getSize(), (std::pair<std::size_t, std::size_t>{200, 100}));

    // Then only a change of type: a plain conversion, identity matrix, no source crops.
    const Output converted = run(ImageManipConfig().setFrameType(Type::RAW8), *frame, &engine);
    // The engine still held the crop from the run above, so these checks also show that a rebuild
    // replaces the mode and clears the source crops.
    EXPECT_EQ(engine.getMode(), ImageManipEngine::kConvert);
    EXPECT_TRUE(engine.getSrcCrops().empty());
    EXPECT_TRUE(converted.frame.transformation.getSrcCrops().empty());
}

TEST(ManipEngine, LogLinesOfTheEngineAndItsStages) {
    // The sink keeps a reference to this stream, so it is declared outside the block and outlives
    // the logger and the pool.
    std::ostringstream text;
    {
        // The queue holds 64 messages for one worker thread. With the block policy a full queue
        // makes the caller wait instead of dropping lines the test looks for.
        auto pool = std::make_shared<spdlog::details::thread_pool>(64, 1);
        auto logger = std::make_shared<spdlog::async_logger>("manip", std::make_shared<spdlog::sinks::ostream_sink_mt>(text), pool, spdlog::async_overflow_policy::block);
        logger->set_level(spdlog::level::trace);
        ImageManipConfig flip;
        flip.addFlipHorizontal();
        // The temporary engine lives until the end of the full expression, so the raw pointer
        // stays valid for the whole run.
        run(flip, *greyFrame(64, 48), std::make_unique<ImageManipEngine>(zel::ImageManipProperties{}, logger).get());
        run(ImageManipConfig().setColormap(zel::Colormap::JET).setFrameType(Type::RGB888i),
            *frameOf(Type::BGR888i, {noise(8, 8, CV_8UC3, 1)}),
            std::make_unique<ImageManipEngine>(zel::ImageManipProperties{}, logger).get());
        auto uncalibrated = greyFrame(8, 8);
        // A focal length of 1e-7 is not zero but counts as invalid all the same. The coefficients
        // are set so that the run does not count as one without distortion.
        uncalibrated->transformation.setIntrinsicMatrix({{{1e-7f, 0, 4}, {0, 5, 4}, {0, 0, 1}}});
        uncalibrated->transformation.setDistortionCoefficients({0.1f, 0, 0, 0, 0});
        run(ImageManipConfig().setUndistort(true), *uncalibrated, std::make_unique<ImageManipEngine>(zel::ImageManipProperties{}, logger).get());
    }  // the pool's thread has written everything when it ends
    const std::string log = text.str();
    // The flip of a 64 pixel wide frame maps x to 64 - x, hence the matrix row -1 0 64. The
    // corners are printed at the full size, 64 and 48, not at the last pixel 63 and 47.
    for(const char* line : {"Image corners: ",
                            "|0 48|64 48|",
                            "|-1 0 64|",
                            "Transformation matrix inverse: ",
                            "ImageManip | Colormap can only be applied to single channel images, ignoring colormap",
                            "ImageManip | colorConvert took ",
                            "Invalid camera matrix provided for undistortion, will not be applied (1e-07,0,4,0,5,4,0,0,1)"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
