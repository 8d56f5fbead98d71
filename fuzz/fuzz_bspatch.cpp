// Feeds an old image and a patch to the binary patcher: it may refuse them, never read or write
// outside the buffers. The first two bytes give the old image's share of the input.
#include <cstdint>
#include <vector>

#include "zelvio/utility/Bspatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 2) return 0;
    const std::size_t oldSize = std::min<std::size_t>((data[0] | data[1] << 8), size - 2);
    // Copies sized exactly, so ASan sees any read past either end.
    const std::vector<std::uint8_t> oldImage(data + 2, data + 2 + oldSize);
    const std::vector<std::uint8_t> patch(data + 2 + oldSize, data + size);
    const auto newSize = bspatch_mem_get_newsize(patch.data(), static_cast<std::int64_t>(patch.size()));
    // A patch may promise any size; past a few MiB the test is no longer about parsing.
    if(newSize < 0 || newSize > (std::int64_t(8) << 20)) return 0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(newSize));
    (void)bspatch_mem(oldImage.data(), static_cast<std::int64_t>(oldImage.size()), patch.data(), static_cast<std::int64_t>(patch.size()), out.data());
    return 0;
}
