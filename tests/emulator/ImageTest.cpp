// Firmware image checks of the emulated device against images built by the library's own image
// builder and by hand, byte by byte.
#include <functional>

#include <gtest/gtest.h>

#include "core/FirmwareImage.hpp"
#include "zelvio/utility/Checksum.hpp"
#include "zelvio/utility/Resources.hpp"

using zel::emulator::checkFirmwareImage;
using zel::emulator::ImageError;

namespace {

std::vector<std::uint8_t> builtImage() {
    return zel::Resources::getInstance().getDeviceFirmware(false);
}

TEST(EmulatorImage, AcceptsTheLibrarysImageAndDecodesItsBoardConfig) {
    const auto image = builtImage();
    const auto boot = checkFirmwareImage(image);
    // The default configuration encodes to 47 bytes: 59 + 47 + 1 padding byte.
    EXPECT_EQ(boot.bodyOffset, 107u);
    EXPECT_EQ(boot.boardConfig.usb.maxSpeed, zel::UsbSpeed::SUPER);
    EXPECT_EQ(boot.boardConfig.usb.vid, 0x03e7);
    EXPECT_EQ(boot.openvinoVersion, "universal");
}

TEST(EmulatorImage, RefusesDamagedImages) {
    const auto good = builtImage();
    struct Case {
        const char* why;
        std::size_t offset;
        const char* expected;
    };
    const Case cases[] = {
        {"section magic", 0, "MA2x magic"},
        {"a register write", 10, "boot commands"},
        {"word count", 45, "word count"},
        {"record marker", 48, "marker"},
        {"checksum", 52, "checksum"},
        {"configuration byte", 70, "checksum"},
        {"padding", 106, "padding"},
        {"body magic", 107, "body"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto bad = good;
        bad[c.offset] ^= 0x5A;
        try {
            checkFirmwareImage(bad);
            ADD_FAILURE() << "accepted";
        } catch(const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(checkFirmwareImage(std::vector<std::uint8_t>(good.begin(), good.begin() + 58)), ImageError);
}

// The whole body counts, not only its first bytes: a transfer that stopped half-way or a byte that
// changed on the way is refused, wherever it happened.
TEST(EmulatorImage, RefusesABodyCutShortOrChangedAnywhere) {
    const auto good = builtImage();
    const std::size_t bodyOffset = checkFirmwareImage(good).bodyOffset;
    const std::size_t middle = bodyOffset + (good.size() - bodyOffset) / 2;
    struct Case {
        const char* why;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* expected;
    };
    const Case cases[] = {
        {"body cut in half", [&](auto& image) { image.resize(middle); }, "cut short"},
        {"last byte missing", [](auto& image) { image.pop_back(); }, "cut short"},
        {"one byte too many", [](auto& image) { image.push_back(0); }, "cut short or extended"},
        {"byte flipped in the middle of the body", [&](auto& image) { image[middle] ^= 0x01; }, "body checksum"},
        {"byte flipped in the body's text header", [&](auto& image) { image[bodyOffset + 10] ^= 0x20; }, "body checksum"},
        {"byte flipped just before the closing record", [](auto& image) { image[image.size() - 9] ^= 0x80; }, "body checksum"},
        {"closing checksum changed", [](auto& image) { image.back() ^= 0x01; }, "body checksum"},
        {"only the closing record left", [&](auto& image) { image.erase(image.begin() + static_cast<long>(bodyOffset) + 4, image.end() - 4); }, "too short"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto bad = good;
        c.damage(bad);
        try {
            checkFirmwareImage(bad);
            ADD_FAILURE() << "accepted";
        } catch(const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // Every toolkit variant built from a patch is whole as well.
    for(const auto version : {zel::OpenVINO::VERSION_2020_4, zel::OpenVINO::VERSION_2021_3}) {
        EXPECT_NO_THROW(checkFirmwareImage(zel::Resources::getInstance().getDeviceFirmware(false, version)));
    }
}

// A configuration whose checksum and framing are right but whose bytes are no BoardConfig.
TEST(EmulatorImage, RefusesAConfigurationThatDoesNotDecode) {
    auto image = builtImage();
    std::vector<std::uint8_t> config(image.begin() + 59, image.begin() + 59 + 47);
    config[0] = 0xB9;
    config[1] = 0x05;  // five members instead of nineteen
    std::copy(config.begin(), config.end(), image.begin() + 59);
    const auto sum = zel::utility::checksum(config.data(), config.size());
    for(int i = 0; i < 4; ++i) image[51 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    try {
        checkFirmwareImage(image);
        FAIL() << "accepted";
    } catch(const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("does not decode"), std::string::npos) << e.what();
    }
}

}  // namespace
