// Oracle: the same frame rendered under the automatic exposure, each sample decoded to the 8-bit
// light it carries and scaled by hand. An exposure gain scales the light before the pixel format,
// so every type, mosaic ones included, shows the scaled light and a clipped sample is the type's
// white; a gain of one leaves every byte as rendered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "EmuSceneSupport.hpp"
#include "scene/CameraFrames.hpp"

namespace {

using zel::ImgFrame;
using namespace zel::emulator;

struct Format {
    ImgFrame::Type type;
    bool grey;
    const char* why;
    /// Bytes per sample and how an 8-bit light becomes a sample.
    std::size_t sampleBytes;
    std::uint32_t (*encode)(std::uint32_t);
    std::uint32_t (*decode)(std::uint32_t);
};

const Format Formats[] = {
    {ImgFrame::Type::GRAY8, true, "a mono sensor's grey", 1, [](std::uint32_t v) { return v; }, [](std::uint32_t s) { return s; }},
    {ImgFrame::Type::BGR888i, false, "colour: each channel scales and clips on its own", 1, [](std::uint32_t v) { return v; }, [](std::uint32_t s) { return s; }},
    {ImgFrame::Type::RAW8, false, "an 8-bit mosaic", 1, [](std::uint32_t v) { return v; }, [](std::uint32_t s) { return s; }},
    {ImgFrame::Type::RAW10, false, "a 10-bit mosaic: white is 255 shifted up, as today's white", 2, [](std::uint32_t v) { return v << 2; },
     [](std::uint32_t s) { return s >> 2; }},
    {ImgFrame::Type::RAW16, false, "a 16-bit mosaic: white is the type's full range", 2, [](std::uint32_t v) { return v * 257U; },
     [](std::uint32_t s) { return s / 257U; }},
};

CameraOutput output(ImgFrame::Type type) {
    CameraOutput out;
    out.socket = zel::CameraBoardSocket::CAM_A;
    out.sensorWidth = 1280;
    out.sensorHeight = 800;
    out.width = 160;
    out.height = 100;
    out.type = type;
    return out;
}

std::vector<std::uint32_t> samples(const ImgFrame& frame, std::size_t sampleBytes) {
    const auto& data = frame.getData();
    std::vector<std::uint32_t> out(data.size() / sampleBytes);
    for(std::size_t i = 0; i < out.size(); ++i) {
        for(std::size_t k = 0; k < sampleBytes; ++k) out[i] |= static_cast<std::uint32_t>(data[i * sampleBytes + k]) << (8 * k);
    }
    return out;
}

TEST(ExposedFrames, TheGainScalesTheLightOfEveryTypeAndClipsAtItsWhite) {
    const auto calibration = emutest::roundCalibration();
    const ImgFrame::CameraSettings cam{};
    for(const auto& format : Formats) {
        SCOPED_TRACE(format.why);
        const auto automatic = makeFrame(calibration, output(format.type), 5, {}, cam, format.grey);
        const auto asRendered = makeFrame(calibration, output(format.type), 5, {}, cam, format.grey, {1.0});
        EXPECT_TRUE(automatic->getData().size() == asRendered->getData().size() &&
                    std::equal(automatic->getData().begin(), automatic->getData().end(), asRendered->getData().begin()))
            << "a gain of one changed the pixels";
        const auto light = samples(*automatic, format.sampleBytes);
        for(const double gain : {3.0, 0.5}) {
            SCOPED_TRACE(gain);
            const auto exposed = samples(*makeFrame(calibration, output(format.type), 5, {}, cam, format.grey, {gain}), format.sampleBytes);
            ASSERT_EQ(exposed.size(), light.size());
            std::size_t wrong = 0, clipped = 0;
            for(std::size_t i = 0; i < light.size(); ++i) {
                const double scaled = format.decode(light[i]) * gain;
                const std::uint32_t expected = format.encode(static_cast<std::uint32_t>(std::min(255.0, scaled)));
                // Half a level rounds either way; the rest must be exact.
                const std::uint32_t below = format.encode(static_cast<std::uint32_t>(std::min(255.0, std::ceil(scaled))));
                if(exposed[i] != expected && exposed[i] != below) ++wrong;
                if(scaled > 255.0) clipped += exposed[i] == format.encode(255) ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0u) << "of " << light.size() << " samples";
            if(gain > 1.0) {
                EXPECT_GT(clipped, light.size() / 10) << "a bright part should clip at the type's white";
            }
        }
    }
}

}  // namespace
