// Frames of 8- or 16-bit pixels for the filter tests, and their pixels back.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace test {

/// A frame of `type` (RAW16: two bytes a pixel, else one) holding `pixels`, rows packed.
inline std::shared_ptr<ImgFrame> frameOf(ImgFrame::Type type, std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels) {
    const std::size_t bpp = type == ImgFrame::Type::RAW16 ? 2 : 1;
    std::vector<std::uint8_t> bytes(pixels.size() * bpp);
    for(std::size_t i = 0; i < pixels.size(); ++i) {
        if(bpp == 2) {
            std::memcpy(&bytes[2 * i], &pixels[i], 2);
        } else {
            bytes[i] = static_cast<std::uint8_t>(pixels[i]);
        }
    }
    auto frame = std::make_shared<ImgFrame>();
    frame->setData(bytes);
    frame->setWidth(width);
    frame->setHeight(height);
    frame->setType(type);
    return frame;
}

/// The pixels of a packed frame, as `frameOf` lays them out.
inline std::vector<std::uint16_t> pixelsOf(const ImgFrame& frame) {
    const auto data = frame.getData();
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(frame.getWidth()) * frame.getHeight());
    for(std::size_t i = 0; i < pixels.size(); ++i) {
        if(frame.getType() == ImgFrame::Type::RAW16) {
            std::memcpy(&pixels[i], &data[2 * i], 2);
        } else {
            pixels[i] = data[i];
        }
    }
    return pixels;
}

}  // namespace test
}  // namespace zel
