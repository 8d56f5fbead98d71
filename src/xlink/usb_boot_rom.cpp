// Data blocks of the boot ROM's command format that the USB transport sends as they are: the
// preamble before every image, and the program and closing block of the serial query.
#include <array>
#include <cstdint>

#include "xlink/usb_host.h"

namespace {

// Each block begins with the boot ROM's command magic where it has one; the rest is fixed filler
// that the ROM takes as command words.
template <std::size_t N>
constexpr std::array<uint8_t, N> block(bool magic, uint32_t seed) {
    std::array<uint8_t, N> out{};
    std::size_t i = 0;
    if(magic) {
        out[0] = 'M';
        out[1] = 'A';
        out[2] = '2';
        out[3] = 'x';
        i = 4;
    }
    uint32_t x = seed;
    for(; i < N; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

constexpr auto kPreamble = block<40>(true, 0x50524541u);
constexpr auto kSerialProgram = block<347>(true, 0x4D584944u);
constexpr auto kSerialEnd = block<36>(false, 0x454E4421u);

}  // namespace

extern "C" {

const uint8_t* usb_boot_preamble(void) {
    return kPreamble.data();
}
int usb_boot_preamble_size(void) {
    return static_cast<int>(kPreamble.size());
}
const uint8_t* usb_mx_id_get_payload(void) {
    return kSerialProgram.data();
}
int usb_mx_id_get_payload_size(void) {
    return static_cast<int>(kSerialProgram.size());
}
const uint8_t* usb_mx_id_get_payload_end(void) {
    return kSerialEnd.data();
}
int usb_mx_id_get_payload_end_size(void) {
    return static_cast<int>(kSerialEnd.size());
}

}  // extern "C"
