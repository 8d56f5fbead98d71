// OpenCV conversions of image frames, each row against OpenCV's own conversion of the same bytes,
// frame layouts against raw frames written by ffmpeg, and payloads that do not fit their specs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

using namespace zel;
using Type = ImgFrame::Type;

namespace {

// Both sides are even and N divides by 4, so the 4:2:0 sizes come out whole. With 64 x 48, N is
// 3072, a chroma plane has 768 bytes, a YUV420p or NV12 payload has 4608, and the V plane of the
// packed planar form starts at N + N / 4 = 3840.
constexpr int W = 64;
constexpr int H = 48;
constexpr int N = W * H;

// The generator starts from the given seed on every call, so equal arguments give equal bytes and
// a failure repeats on the next run. Only the low byte of each draw is kept.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for(auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The clone is needed because a cv::Mat built over bytes.data() only borrows the vector, which is
// gone once the function returns. The seed is fixed, so two calls with the same size return the
// same picture.
cv::Mat randomBgr(int w = W, int h = H) {
    auto bytes = randomBytes(static_cast<std::size_t>(w) * h * 3, 11);
    return cv::Mat(h, w, CV_8UC3, bytes.data()).clone();
}

// Stride and plane offsets keep their defaults here, and nothing compares the payload with the
// size. Tests of padded layouts set those fields on the returned frame.
ImgFrame frameOf(Type type, std::vector<std::uint8_t> payload, int w = W, int h = H) {
    ImgFrame frame;
    frame.setType(type).setSize(w, h);
    frame.setData(std::move(payload));
    return frame;
}

// Size and type are compared first because cv::norm throws on matrices that differ in either. The
// infinity norm is the largest absolute difference over all elements and channels, so 0.0 means
// every sample is equal.
bool same(const cv::Mat& a, const cv::Mat& b) {
    if(a.size() != b.size() || a.type() != b.type()) return false;
    return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

cv::Mat fp16Bytes(int rows, int cols, int channels, unsigned seed) {
    // Whole numbers up to 255 are exact in half precision, so every path can compare exactly.
    cv::Mat small(rows, cols, CV_8UC(channels), randomBytes(static_cast<std::size_t>(rows) * cols * channels, seed).data());
    cv::Mat half;
    small.convertTo(half, CV_16FC(channels));
    return half;
}

// Reads one unbroken run of bytes from m.data, so the matrix must be continuous. A region of
// interest would bring in bytes that lie between its rows.
std::vector<std::uint8_t> bytesOf(const cv::Mat& m) {
    return std::vector<std::uint8_t>(m.data, m.data + m.total() * m.elemSize());
}

// Returns a copy, which stays valid when the frame is written again and gives callers a mutable
// buffer to wrap in a cv::Mat.
std::vector<std::uint8_t> payloadOf(ImgFrame& f) {
    return std::vector<std::uint8_t>(f.getData().begin(), f.getData().end());
}

}  // namespace

TEST(ImgFrameOpenCv, GetCvFrameMatchesOpenCvOnTheSameBytes) {
    struct Case {
        Type type;
        std::size_t payload;
        // Computes the answer from the raw payload without touching ImgFrame. The reference is
        // mutable because the cv::Mat constructor takes a non-const pointer.
        std::function<cv::Mat(std::vector<std::uint8_t>&)> expected;
    };
    // Payload sizes are in bytes for a 64 x 48 picture. The RGB161616 row expects its samples
    // exactly as stored, with no swap to BGR, unlike the RGB888i row. BITSTREAM and NONE carry
    // 1000 bytes although the frame states 64 x 48, and the expected result is a single row of
    // 1000 bytes: for these two the stated size does not shape the matrix.
    const std::vector<Case> cases = {
        {Type::YUV422i, 2 * N,
         [](auto& b) {
             cv::Mat out;
             // Two channels per pixel stand for the packed Y U Y V order, in which two
             // neighbouring pixels share one U and one V.
             cv::cvtColor(cv::Mat(H, W, CV_8UC2, b.data()), out, cv::COLOR_YUV2BGR_YUY2);
             return out;
         }},
        {Type::YUV420p, N * 3 / 2,
         [](auto& b) {
             cv::Mat out;
             // OpenCV takes the three planes as one single-channel matrix of 72 rows: 48 rows of
             // luma, then U and V with 768 bytes each, filling the last 24 rows.
             cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, b.data()), out, cv::COLOR_YUV2BGR_IYUV);
             return out;
         }},
        {Type::NV12, N * 3 / 2,
         [](auto& b) {
             cv::Mat out;  // the single-buffer form of the conversion, not the two-plane one
             cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, b.data()), out, cv::COLOR_YUV2BGR_NV12);
             return out;
         }},
        {Type::NV21, N * 3 / 2,
         [](auto& b) {
             cv::Mat out;
             // The layout equals that of NV12 except that V comes before U in each chroma pair.
             cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, b.data()), out, cv::COLOR_YUV2BGR_NV21);
             return out;
         }},
        {Type::RGB888p, 3 * N,
         [](auto& b) {
             cv::Mat out(H, W, CV_8UC3);
             // The planes lie in R, G, B order while the pixel is built in B, G, R order, so the
             // last plane is read first. For i = 65 the pixel is row 1, column 1, made from bytes
             // 6209, 3137 and 65.
             for(int i = 0; i < N; ++i) out.at<cv::Vec3b>(i / W, i % W) = cv::Vec3b(b[2 * N + i], b[N + i], b[i]);
             return out;
         }},
        {Type::BGR888p, 3 * N,
         [](auto& b) {
             cv::Mat out(H, W, CV_8UC3);
             for(int i = 0; i < N; ++i) out.at<cv::Vec3b>(i / W, i % W) = cv::Vec3b(b[i], b[N + i], b[2 * N + i]);
             return out;
         }},
        {Type::RGB888i, 3 * N,
         [](auto& b) {
             cv::Mat out;
             cv::cvtColor(cv::Mat(H, W, CV_8UC3, b.data()), out, cv::COLOR_RGB2BGR);
             return out;
         }},
        {Type::BGR888i, 3 * N, [](auto& b) { return cv::Mat(H, W, CV_8UC3, b.data()).clone(); }},
        {Type::RGB161616, 6 * N, [](auto& b) { return cv::Mat(H, W, CV_16UC3, b.data()).clone(); }},
        {Type::RAW10, 2 * N, [](auto& b) { return cv::Mat(H, W, CV_16UC1, b.data()).clone(); }},
        {Type::GRAY8, N, [](auto& b) { return cv::Mat(H, W, CV_8UC1, b.data()).clone(); }},
        {Type::RAW32, 4 * N, [](auto& b) { return cv::Mat(H, W, CV_32SC1, b.data()).clone(); }},
        {Type::BITSTREAM, 1000, [](auto& b) { return cv::Mat(1, 1000, CV_8UC1, b.data()).clone(); }},
        {Type::NONE, 1000, [](auto& b) { return cv::Mat(1, 1000, CV_8UC1, b.data()).clone(); }},
    };
    for(const auto& c : cases) {
        auto bytes = randomBytes(c.payload);
        // The frame receives its own copy of the bytes, so the expected value below is computed
        // from a buffer the conversion cannot have changed.
        ImgFrame frame = frameOf(c.type, bytes);
        const cv::Mat ours = frame.getCvFrame();
        EXPECT_TRUE(same(ours, c.expected(bytes))) << ImgFrame::typeToString(c.type);
    }

    // Half-float layouts.
    const cv::Mat planes = fp16Bytes(3 * H, W, 1, 3);
    auto planeBytes = bytesOf(planes);
    ImgFrame planar = frameOf(Type::RGBF16F16F16p, planeBytes);
    // One matrix of 144 rows holds the three planes on top of each other with red first. cv::merge
    // wants the channels in B, G, R order, so rows 96 to 143 are listed first and rows 0 to 47
    // last.
    std::vector<cv::Mat> parts = {planes.rowRange(2 * H, 3 * H), planes.rowRange(H, 2 * H), planes.rowRange(0, H)};
    cv::Mat expectedPlanar;
    cv::merge(parts, expectedPlanar);
    EXPECT_TRUE(same(planar.getCvFrame(), expectedPlanar));

    const cv::Mat interleaved = fp16Bytes(H, W, 3, 4);
    ImgFrame inter = frameOf(Type::RGBF16F16F16i, bytesOf(interleaved));
    cv::Mat wide, swapped, expectedInter;
    // cv::cvtColor does not take half floats, so the swap goes through 32-bit floats. Converting
    // back loses nothing, because each value came from a half float.
    interleaved.convertTo(wide, CV_32FC3);
    cv::cvtColor(wide, swapped, cv::COLOR_RGB2BGR);
    swapped.convertTo(expectedInter, CV_16FC3);
    EXPECT_TRUE(same(inter.getCvFrame(), expectedInter));
}

TEST(ImgFrameOpenCv, StridedAndOffsetLayouts) {
    // NV12 with 16 bytes of padding per row and a gap between the planes.
    const int stride = W + 16;
    const int gapRows = 4;
    auto packed = randomBytes(N * 3 / 2, 5);
    // The buffer has 80 * (48 + 4 + 24) = 6080 bytes. Whatever is not overwritten below stays
    // 0xEE, so a conversion that strays into padding gives different colours.
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(stride) * (H + gapRows + H / 2), 0xEE);
    for(int r = 0; r < H; ++r) std::copy_n(packed.begin() + r * W, W, padded.begin() + r * stride);
    // A chroma row of NV12 is as wide as a luma row, since it holds W / 2 pairs of U and V. Only
    // the number of rows is halved.
    for(int r = 0; r < H / 2; ++r) std::copy_n(packed.begin() + N + r * W, W, padded.begin() + (H + gapRows + r) * stride);
    ImgFrame frame = frameOf(Type::NV12, padded);
    frame.setStride(stride);
    // NV12 has one chroma plane, so both offsets name the same place, 52 * 80 = 4160. Stride times
    // height would give 3840, so the conversion passes only if it uses the stored offset.
    frame.fb.p2Offset = frame.fb.p3Offset = (H + gapRows) * stride;
    cv::Mat expected;
    cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, packed.data()), expected, cv::COLOR_YUV2BGR_NV12);
    EXPECT_TRUE(same(frame.getCvFrame(), expected));

    // getFrame: a strided view, and a packed owning copy of the same pixels.
    auto grey = randomBytes(static_cast<std::size_t>(stride) * H, 6);
    ImgFrame g = frameOf(Type::GRAY8, grey);
    g.setStride(stride);
    // The view points straight into the payload and steps 80 bytes per row. It is good only as
    // long as g keeps that payload in place.
    const cv::Mat view = g.getFrame(false);
    EXPECT_EQ(view.step[0], static_cast<std::size_t>(stride));
    EXPECT_EQ(view.data, g.getData().data());
    // A continuous matrix of several rows has no padding, so the step of the copy is 64. The
    // comparison with the view looks at pixels only and ignores the 16 bytes after each row.
    const cv::Mat copy = g.getFrame(true);
    EXPECT_TRUE(copy.isContinuous());
    EXPECT_TRUE(same(copy, view));
    // No stride was set, so the step falls back to the width times one byte per pixel.
    ImgFrame unset = frameOf(Type::GRAY8, randomBytes(N));
    EXPECT_EQ(unset.getFrame().step[0], static_cast<std::size_t>(W));

    // Planar frames: all-zero offsets mean the packed layout, stored offsets are used as they are.
    auto planarBytes = randomBytes(3 * N + 100, 8);
    ImgFrame planar = frameOf(Type::BGR888p, planarBytes);
    // The planes start at 0, 3122 and 6244, with 50 unused bytes after each of the first two. The
    // third ends at 6244 + 3072 = 9316, exactly the payload size, so these offsets are the
    // furthest that fit this spacing.
    planar.fb.p2Offset = N + 50;
    planar.fb.p3Offset = 2 * N + 100;
    const cv::Mat merged = planar.getCvFrame();
    EXPECT_EQ(merged.at<cv::Vec3b>(0, 0), cv::Vec3b(planarBytes[0], planarBytes[N + 50], planarBytes[2 * N + 100]));
}

// YUV420p frames whose planes are padded: each layout written from one packed I420 picture, with
// 0xEE in every padding byte, must read as OpenCV converts the packed picture (the oracle).
TEST(ImgFrameOpenCv, PaddedYuv420pPlanesReadAtTheirOffsetsAndSteps) {
    // A zero stride or offset is handed to the frame as it is and means not stated. chromaStride
    // is used only to write the payload: the frame is never told it and has to arrive at the
    // chroma step from what it does hold.
    struct Layout {
        const char* why;
        int w, h;
        std::uint32_t stride, p2, p3, chromaStride;
    };
    // At 300 x 200 the luma plane takes 86016 / 384 = 224 rows, 24 more than the picture, and the
    // U plane takes 28672 / 256 = 112 rows, 12 more than it needs. Its step of 256 is not half of
    // 384, so halving the luma stride would read the wrong bytes. In the last layout the chroma
    // step even equals the luma step: 8192 is 64 rows of 128, and 4096 is 32 rows of 128.
    const Layout layouts[] = {
        {"packed, offsets left at 0", W, H, 0, 0, 0, W / 2},
        {"packed, offsets stated", W, H, W, N, N + N / 4, W / 2},
        {"16 bytes of padding per luma row, chroma rows of half that", W, H, W + 16, (W + 16) * H, (W + 16) * H * 5 / 4, (W + 16) / 2},
        {"the device's padded form at 300 x 200: rows of 384 and 256 bytes, planes at 86016 and 114688", 300, 200, 384, 86016, 114688,
         256},
        {"the device's padded form at 64 x 48", W, H, 128, 128 * 64, 128 * 64 + 4096, 128},
    };
    for(const auto& l : layouts) {
        SCOPED_TRACE(l.why);
        const std::size_t n = static_cast<std::size_t>(l.w) * l.h;
        const auto packed = randomBytes(n * 3 / 2, 12);
        // Here the zeros are resolved to the packed layout for writing the payload. For 64 x 48
        // that gives a stride of 64, U at 3072 and V at 3840.
        const std::uint32_t lumaStride = l.stride != 0 ? l.stride : static_cast<std::uint32_t>(l.w);
        const std::uint32_t u = l.p2 != 0 ? l.p2 : static_cast<std::uint32_t>(n);
        const std::uint32_t v = l.p3 != 0 ? l.p3 : static_cast<std::uint32_t>(n + n / 4);
        // The payload stops after the last V row, with no spare rows behind it. For the 300 x 200
        // layout it has 114688 + 256 * 100 = 140288 bytes, so a size check that demands the padded
        // height for V as well would refuse a good frame.
        std::vector<std::uint8_t> payload(v + static_cast<std::size_t>(l.chromaStride) * (l.h / 2), 0xEE);
        for(int r = 0; r < l.h; ++r) std::copy_n(packed.begin() + r * l.w, l.w, payload.begin() + r * lumaStride);
        for(int r = 0; r < l.h / 2; ++r) {
            std::copy_n(packed.begin() + n + r * (l.w / 2), l.w / 2, payload.begin() + u + r * l.chromaStride);
            std::copy_n(packed.begin() + n + n / 4 + r * (l.w / 2), l.w / 2, payload.begin() + v + r * l.chromaStride);
        }
        ImgFrame frame = frameOf(Type::YUV420p, payload, l.w, l.h);
        // The raw table values go in, not the resolved ones, so the first layout really runs with
        // stride and offsets at 0.
        frame.setStride(l.stride);
        frame.fb.p2Offset = l.p2;
        frame.fb.p3Offset = l.p3;
        cv::Mat expected;
        // The cast only satisfies the cv::Mat constructor; the conversion reads its source and
        // does not write to it.
        cv::cvtColor(cv::Mat(l.h * 3 / 2, l.w, CV_8UC1, const_cast<std::uint8_t*>(packed.data())), expected, cv::COLOR_YUV2BGR_I420);
        const cv::Mat got = frame.getCvFrame();
        // Taking the height from the plane offsets would give 224 rows instead of 200 for the 300
        // x 200 layout. A failure here ends the whole test, so the layouts after it are not run.
        ASSERT_EQ(got.size(), expected.size()) << "padded luma rows are no picture rows";
        EXPECT_TRUE(same(got, expected));
    }
}

TEST(ImgFrameOpenCv, ViewsThatDoNotFitThePayloadAreRefused) {
    struct Case {
        const char* why;
        std::function<void(ImgFrame&)> setup;
        // Only a part of the error text, searched for with find, so the wording around it may
        // change freely.
        const char* message;
        bool convertedOnly = false;  // only the conversion reads the offending plane
    };
    const std::string notEnough = "ImgFrame doesn't have enough data to encode specified frame";
    // The short-stride case has twice the bytes it needs, so only a check of the stride itself can
    // refuse it. For the huge size, 0x40000000 * 6 * 4 is 25769803776 bytes, which is 0 modulo
    // 2^32: computed in 32 bits, the requirement would seem to fit in 64 bytes. The metadata-only
    // case needs 64 * 48 * 3 = 9216 bytes and has none.
    const std::vector<Case> cases = {
        {"stride reaches past the payload", [](ImgFrame& f) { f.setType(Type::GRAY8).setSize(W, H).setStride(W + 40).setData(randomBytes(N)); }, "required"},
        {"stride shorter than a row", [](ImgFrame& f) { f.setType(Type::GRAY8).setSize(W, H).setStride(W - 1).setData(randomBytes(N * 2)); }, "stride"},
        {"chroma plane offset past the payload",
         [](ImgFrame& f) {
             f.setType(Type::NV12).setSize(W, H).setData(randomBytes(N * 3 / 2));
             // Chroma needs 1536 bytes. From 3172 it would end at 4708, while the payload has
             // 4608.
             f.fb.p2Offset = f.fb.p3Offset = N + 100;
         },
         "required"},
        {"chroma plane reaches past the payload through the stride",
         [](ImgFrame& f) {
             // With a stride of 72 the luma takes 3456 bytes. The 24 chroma rows need at least 23
             // * 72 + 64 = 1720 more, but only 1536 follow.
             f.setType(Type::NV12).setSize(W, H).setStride(W + 8).setData(randomBytes((W + 8) * H + N / 2));
         },
         "required"},
        {"third plane past the payload",
         [](ImgFrame& f) {
             f.setType(Type::RGB888p).setSize(W, H).setData(randomBytes(3 * N));
             f.fb.p2Offset = N;
             // Moves the last plane by a single byte: it would end at 9217 in a payload of 9216.
             // getFrame does not object to this, which is why the row is marked for the conversion
             // only.
             f.fb.p3Offset = 2 * N + 1;
         },
         "required", true},
        {"huge sizes do not wrap", [](ImgFrame& f) { f.setType(Type::RGB161616).setSize(0x40000000u, 4).setData(randomBytes(64)); }, "required"},
        {"metadata-only transfer", [](ImgFrame& f) { f.setType(Type::RGB888i).setSize(W, H); }, "required 9216, actual 0. Maybe metadataOnly transfer was made?"},
        {"zero size", [](ImgFrame& f) { f.setType(Type::GRAY8).setSize(0, H).setData(randomBytes(N)); }, "ImgFrame metadata not valid (width or height = 0)"},
        {"zero size and no payload", [](ImgFrame& f) { f.setType(Type::BITSTREAM).setSize(0, 0); }, "ImgFrame metadata not valid (width or height = 0)"},
    };
    for(const auto& c : cases) {
        ImgFrame frame;
        c.setup(frame);
        for(bool converted : {false, true}) {
            if(c.convertedOnly && !converted) continue;
            try {
                if(converted) {
                    frame.getCvFrame();
                } else {
                    frame.getFrame();
                }
                // A non-fatal failure lets the remaining cases run. The handler takes
                // std::runtime_error, which cv::Exception is not, so a refusal that came from
                // inside OpenCV would escape and fail the test.
                ADD_FAILURE() << c.why << ": no error";
            } catch(const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.why << ": " << e.what();
            }
        }
    }
}

TEST(ImgFrameOpenCv, SetCvFrameLayoutsAgainstOpenCv) {
    const cv::Mat bgr = randomBgr();
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    cv::Mat fromI420;
    // Going through 4:2:0 loses colour detail, so the YUV frames below cannot be compared with bgr
    // itself. This round trip through OpenCV is the reference for them.
    cv::cvtColor(i420, fromI420, cv::COLOR_YUV2BGR_I420);

    ImgFrame yuv;
    yuv.setCvFrame(bgr, Type::YUV420p);
    EXPECT_EQ(yuv.getStride(), static_cast<std::uint32_t>(W));
    EXPECT_EQ(yuv.fb.p3Offset, static_cast<std::uint32_t>(N + N / 4));
    EXPECT_EQ(payloadOf(yuv), bytesOf(i420));

    for(const auto type : {Type::NV12, Type::NV21}) {
        ImgFrame nv;
        nv.setCvFrame(bgr, type);
        EXPECT_EQ(nv.fb.p2Offset, static_cast<std::uint32_t>(N));
        EXPECT_EQ(nv.fb.p3Offset, static_cast<std::uint32_t>(N));
        // Fatal on purpose, because the matrix built over these bytes below reads all 4608 of
        // them.
        ASSERT_EQ(nv.getData().size(), static_cast<std::size_t>(N * 3 / 2));
        // The same Y, U and V samples in the semi-planar order decode to what the planar ones decode to.
        auto bytes = payloadOf(nv);
        cv::Mat decoded;
        cv::cvtColor(cv::Mat(H * 3 / 2, W, CV_8UC1, bytes.data()), decoded, type == Type::NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
        EXPECT_TRUE(same(decoded, fromI420)) << ImgFrame::typeToString(type);
        EXPECT_TRUE(same(nv.getCvFrame(), fromI420));

        // A second picture into the same frame is written over the payload it has: the same bytes
        // as a fresh frame's, in the same memory.
        const cv::Mat other = randomBgr() / 2;
        ImgFrame fresh;
        fresh.setCvFrame(other, type);
        // Taken before the second store, since an unchanged address afterwards shows that the
        // payload was not allocated anew.
        const auto* before = nv.getData().data();
        nv.setCvFrame(other, type);
        EXPECT_EQ(nv.getData().data(), before) << ImgFrame::typeToString(type);
        EXPECT_EQ(payloadOf(nv), payloadOf(fresh)) << ImgFrame::typeToString(type);
    }

    ImgFrame rgbPlanar;
    rgbPlanar.setCvFrame(bgr, Type::RGB888p);
    cv::Mat red;
    // Channel 2 of a BGR matrix is red. Only the first N bytes of the payload are compared here;
    // the other two planes are covered by the round trip further down.
    cv::extractChannel(bgr, red, 2);
    auto planarBytes = payloadOf(rgbPlanar);
    EXPECT_TRUE(std::equal(red.datastart, red.dataend, planarBytes.begin())) << "the red plane comes first";

    ImgFrame rgbInter;
    rgbInter.setCvFrame(bgr, Type::RGB888i);
    const auto px = bgr.at<cv::Vec3b>(0, 0);
    EXPECT_EQ(rgbInter.getData()[0], px[2]);
    EXPECT_EQ(rgbInter.getData()[2], px[0]);
    EXPECT_EQ(rgbInter.getStride(), static_cast<std::uint32_t>(3 * W));

    // Exact round trips.
    for(const auto type : {Type::BGR888p, Type::RGB888p, Type::RGB888i, Type::BGR888i}) {
        // These types only reorder 8-bit samples, so the picture must come back bit for bit. The
        // YUV types cannot be in this list because they lose detail.
        ImgFrame f;
        f.setCvFrame(bgr, type);
        EXPECT_TRUE(same(f.getCvFrame(), bgr)) << ImgFrame::typeToString(type);
    }
    cv::Mat bgrHalf;
    // Values are converted without scaling, so 200 is expected as 200.0 and not as a fraction of
    // 255. Half floats hold all whole numbers from 0 to 255 exactly, and all four types must come
    // back in BGR order.
    bgr.convertTo(bgrHalf, CV_16FC3);
    for(const auto type : {Type::BGRF16F16F16p, Type::RGBF16F16F16p, Type::RGBF16F16F16i, Type::BGRF16F16F16i}) {
        ImgFrame f;
        f.setCvFrame(bgr, type);
        EXPECT_TRUE(same(f.getCvFrame(), bgrHalf)) << ImgFrame::typeToString(type);
    }

    ImgFrame grey;
    grey.setCvFrame(bgr, Type::GRAY8);
    cv::Mat expectedGrey;
    cv::cvtColor(bgr, expectedGrey, cv::COLOR_BGR2GRAY);
    EXPECT_TRUE(same(grey.getCvFrame(), expectedGrey));
    EXPECT_EQ(grey.getStride(), static_cast<std::uint32_t>(W));
    ImgFrame raw16;
    raw16.setCvFrame(expectedGrey, Type::RAW16);
    cv::Mat wideGrey;
    // The samples are widened, not shifted up: a grey value of 200 is expected as 200 in 16 bits.
    expectedGrey.convertTo(wideGrey, CV_16U);
    EXPECT_TRUE(same(raw16.getCvFrame(), wideGrey));
    ImgFrame rgb16;
    rgb16.setCvFrame(bgr, Type::RGB161616);
    cv::Mat rgbWide, rgbOrder;
    bgr.convertTo(rgbWide, CV_16UC3);
    cv::cvtColor(rgbWide, rgbOrder, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(same(rgb16.getCvFrame(), rgbOrder)) << "comes back in RGB order";
    ImgFrame gf16;
    gf16.setCvFrame(expectedGrey, Type::GRAYF16);
    EXPECT_EQ(gf16.getCvFrame().type(), CV_16FC1);
    ImgFrame r32;
    r32.setCvFrame(expectedGrey, Type::RAW32);
    EXPECT_EQ(r32.getCvFrame().at<std::int32_t>(3, 4), expectedGrey.at<std::uint8_t>(3, 4));
}

TEST(ImgFrameOpenCv, SetCvFrameChecksAndRawStores) {
    const cv::Mat grey(H, W, CV_8UC1, cv::Scalar(5));
    for(const auto type : {Type::RGB888i, Type::BGR888p, Type::NV12}) {
        ImgFrame f;
        // An arbitrary stride serves as a marker, to show below that a refused call leaves it
        // alone.
        f.setStride(123);
        try {
            f.setCvFrame(grey, type);
            ADD_FAILURE();
        } catch(const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert);
            // The message quotes the asserted expression and the function name, so renaming the
            // mat parameter or rewording the condition in setCvFrame breaks this test.
            EXPECT_NE(e.msg.find("mat.channels() == 3"), std::string::npos);
            EXPECT_NE(e.msg.find("setCvFrame"), std::string::npos);
        }
        EXPECT_EQ(f.getType(), type) << "type and size are set before the check";
        EXPECT_EQ(f.getWidth(), static_cast<std::uint32_t>(W));
        // After a refusal the frame is therefore half changed: it has the new type and size with
        // the old stride.
        EXPECT_EQ(f.fb.stride, 123u);
    }
    ImgFrame oneChannel;
    // RAW32 takes a single channel only, so the BGR input that the smaller grey and raw types
    // accept is refused here.
    EXPECT_THROW(oneChannel.setCvFrame(randomBgr(), Type::RAW32), cv::Exception);

    // The grey and raw types take one channel or BGR. Two or four channels stored as they came
    // would give a frame of the stated size over bytes of another layout: a wrong picture.
    const cv::Mat twoChannels(H, W, CV_8UC2, cv::Scalar(1, 2));
    const cv::Mat bgra(H, W, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    for(const auto type : {Type::GRAY8, Type::RAW8, Type::RAW10, Type::RAW16}) {
        for(const cv::Mat& input : {twoChannels, bgra}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " from " + std::to_string(input.channels()) + " channels");
            ImgFrame f;
            f.setStride(123);
            // One byte of 7 stands in as the old payload. Finding it unchanged afterwards shows
            // that the channel check runs before anything is written.
            f.setData(std::vector<std::uint8_t>{7});
            try {
                f.setCvFrame(input, type);
                ADD_FAILURE() << "stored " << f.getData().size() << " bytes";
            } catch(const cv::Exception& e) {
                EXPECT_EQ(e.code, cv::Error::StsAssert);
                EXPECT_NE(e.msg.find("mat.channels() == 1 || mat.channels() == 3"), std::string::npos) << e.msg;
                EXPECT_NE(e.msg.find("setCvFrame"), std::string::npos);
            }
            EXPECT_EQ(f.fb.stride, 123u);
            EXPECT_EQ(payloadOf(f), std::vector<std::uint8_t>{7});
        }
    }

    const cv::Mat bgr = randomBgr();
    for(const auto type : {Type::YUV422i, Type::NONE}) {
        ImgFrame f;
        f.setStride(77);
        // Neither type has a conversion from BGR, so the bytes are stored as they came and the
        // stride of 77 stays as set.
        f.setCvFrame(bgr, type);
        EXPECT_EQ(payloadOf(f), bytesOf(bgr));
        EXPECT_EQ(f.fb.stride, 77u);
    }

    // A region of interest is stored without its row padding.
    const cv::Mat roi = bgr(cv::Rect(4, 4, 10, 6));
    ImgFrame f;
    f.setFrame(roi);
    ASSERT_EQ(f.getData().size(), 10u * 6u * 3u);
    // A row of the region is 10 * 3 = 30 bytes, so byte 30 must be the blue sample of its second
    // row. In bgr itself the rows lie 192 bytes apart.
    EXPECT_EQ(f.getData()[30], roi.at<cv::Vec3b>(1, 0)[0]);

    // A payload that can hold the new bytes is reused and ends up exactly their size.
    ImgFrame reused(std::size_t(921600));
    const auto memory = reused.data;
    reused.setCvFrame(cv::Mat(240, 320, CV_8UC1, cv::Scalar(9)), Type::GRAY8);
    EXPECT_EQ(reused.data, memory);
    // 320 * 240 is 76800, so the old size of 921600 must not linger. The next check reads the
    // bottom right pixel, which lies in the last byte.
    EXPECT_EQ(reused.getData().size(), 76800u);
    EXPECT_EQ(reused.getFrame().at<std::uint8_t>(239, 319), 9);
}

TEST(ImgFrameOpenCv, AllocatorProvidesTheResult) {
    // Forwards the work to OpenCV's default allocator and counts the matrix allocations. The
    // counter is mutable because allocate is a const method.
    struct Counting : cv::MatAllocator {
        const cv::MatAllocator* base = cv::Mat::getDefaultAllocator();
        mutable int allocations = 0;
        cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                               cv::UMatUsageFlags usage) const override {
            ++allocations;
            auto* u = base->allocate(dims, sizes, type, data, step, flags, usage);
            // OpenCV releases a block through the allocator recorded in it. Without this line the
            // release would bypass the object and go to the default allocator directly.
            if(u) u->currAllocator = this;
            return u;
        }
        bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
            return base->allocate(data, flags, usage);
        }
        void deallocate(cv::UMatData* data) const override {
            base->deallocate(data);
        }
    } allocator;
    ImgFrame f;
    f.setCvFrame(randomBgr(), Type::NV12);
    {
        // The block releases the matrix while the allocator still exists, which it needs for
        // giving the memory back.
        const cv::Mat out = f.getCvFrame(&allocator);
        EXPECT_EQ(out.allocator, &allocator);
        // A lower bound, so the conversion is free to take temporary matrices from the same
        // allocator.
        EXPECT_GE(allocator.allocations, 1);
    }
}

namespace {

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/zel-ffmpeg-XXXXXX";
        // mkdtemp writes the chosen name into the array it is given, which is why pattern is a
        // writable array and not a pointer to a literal. path keeps its own copy, since the array
        // ends with the constructor.
        path = mkdtemp(pattern);
    }
    // Runs also when an ASSERT leaves the test early, so the raw frames do not pile up. Copying a
    // TempDir would let the first copy destroyed remove the directory under the other, so it is
    // passed by reference.
    ~TempDir() {
        std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// Writes one frame of ffmpeg's generated test pattern as raw bytes without a header and reads it
// back. The pattern is the same for each pixel format, which makes the results comparable. A
// failed command gives an empty vector, and a second call for the same format overwrites the file.
std::vector<std::uint8_t> ffmpegFrame(const TempDir& dir, const std::string& pixFmt, int w, int h) {
    const std::string out = dir.path + "/frame." + pixFmt;
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h)
                            + ":rate=1 -frames:v 1 -pix_fmt " + pixFmt + " -f rawvideo -y '" + out + "'";
    if(std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    // Stream buffer iterators pass every byte through, whereas formatted extraction would skip
    // those that look like whitespace.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Raw frames written by ffmpeg, whose plane layout is the reference.
TEST(ImgFrameOpenCv, FfmpegRawFramesHaveTheExpectedLayout) {
    TempDir dir;
    const int w = 96, h = 64;
    const auto bgr24 = ffmpegFrame(dir, "bgr24", w, h);
    // The expected size is 96 * 64 * 3 = 18432 bytes. A missing ffmpeg ends the test here, before
    // an empty buffer is wrapped in a matrix.
    ASSERT_EQ(bgr24.size(), static_cast<std::size_t>(w * h * 3)) << "ffmpeg could not write a frame";
    const cv::Mat reference = cv::Mat(h, w, CV_8UC3, const_cast<std::uint8_t*>(bgr24.data())).clone();

    ImgFrame rgb = frameOf(Type::RGB888i, ffmpegFrame(dir, "rgb24", w, h), w, h);
    EXPECT_TRUE(same(rgb.getCvFrame(), reference)) << "rgb24 is an exact channel swap of bgr24";

    const auto grayBytes = ffmpegFrame(dir, "gray", w, h);
    ImgFrame gray = frameOf(Type::GRAY8, grayBytes, w, h);
    const cv::Mat grayMat = gray.getCvFrame();
    // The last pixel and the first one of row 1, which is byte 96, together pin down the row
    // length and the total size.
    EXPECT_EQ(grayMat.at<std::uint8_t>(h - 1, w - 1), grayBytes.back());
    EXPECT_EQ(grayMat.at<std::uint8_t>(1, 0), grayBytes[w]);

    ImgFrame nv12 = frameOf(Type::NV12, ffmpegFrame(dir, "nv12", w, h), w, h);
    ImgFrame i420 = frameOf(Type::YUV420p, ffmpegFrame(dir, "yuv420p", w, h), w, h);
    const cv::Mat fromNv12 = nv12.getCvFrame();
    const cv::Mat fromI420 = i420.getCvFrame();
    EXPECT_LE(cv::norm(fromNv12, fromI420, cv::NORM_INF), 2.0) << "the same samples in two layouts decode alike";
    // Another decoder's colour matrix differs by a few levels; a wrong plane layout differs by far more.
    cv::Mat diff;
    cv::absdiff(fromNv12, reference, diff);
    // Only the blue channel's mean is looked at, here and in the swapped case. Blue depends
    // strongly on U, so it shows a chroma mix-up clearly.
    EXPECT_LT(cv::mean(diff)[0], 6.0);
    // The same NV12 bytes are labelled NV21, which swaps U and V. Its error must exceed 10,
    // otherwise the limit of 6 above would prove nothing.
    ImgFrame swapped = frameOf(Type::NV21, ffmpegFrame(dir, "nv12", w, h), w, h);
    cv::absdiff(swapped.getCvFrame(), reference, diff);
    EXPECT_GT(cv::mean(diff)[0], 10.0) << "the check can tell swapped chroma apart";
}
