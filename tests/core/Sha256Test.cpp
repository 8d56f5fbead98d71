// Oracle: Python's hashlib (Debian's /usr/bin/python3), over lengths around every padding boundary.
#include <gtest/gtest.h>

#include "PlatformTest.hpp"
#include "utility/Sha256.hpp"

namespace {

using zel::test::runCommand;

// Bytes of every value, so no byte is special; `length` of them, from a pattern that differs per length.
std::string patterned(std::size_t length) {
    std::string data(length, '\0');
    for(std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 131 + length * 7) & 0xff);
    return data;
}

TEST(Sha256, MatchesHashlibAcrossThePaddingBoundaries) {
    // 55 is the longest tail that fits one padded block, 56 the shortest that needs two; 64 and 128
    // are whole blocks with a padding block of their own.
    const std::vector<std::size_t> lengths = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000};
    std::string script = "import hashlib\nfor n in [";
    for(const auto n : lengths) script += std::to_string(n) + ",";
    script += "]:\n    print(hashlib.sha256(bytes(((i * 131 + n * 7) & 0xff) for i in range(n))).hexdigest())\n";
    const std::string expected = runCommand("/usr/bin/python3 - <<'PYEOF'\n" + script + "PYEOF\n");
    std::string ours;
    for(const auto n : lengths) ours += zel::utility::sha256Hex(patterned(n)) + "\n";
    EXPECT_EQ(ours, expected);
}

TEST(Sha256, GivesTheStandardsOwnVectors) {
    EXPECT_EQ(zel::utility::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(zel::utility::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
