// The BSDIFF40 applier against Debian's bsdiff and bspatch, and against hand-made patches.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "PlatformTest.hpp"
#include "zelvio/utility/Bspatch.hpp"

namespace fs = std::filesystem;
using zel::test::runCommand;
using zel::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A file that can't be opened gives an empty vector rather than an error, so a missing output
// shows up only when its bytes are compared.
Bytes readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed and flushed at the end of the statement, so the tools run next
// see the whole file. Earlier contents are replaced.
void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Applies `patch`; returns the status and fills `out` when the announced size is usable.
int apply(const Bytes& old, const Bytes& patch, Bytes& out) {
    const auto size = bspatch_mem_get_newsize(patch.data(), static_cast<std::int64_t>(patch.size()));
    // -2 marks a size refused while reading the header. A test that expects -1 from here therefore
    // shows that the size was readable and that bspatch_mem itself refused the patch.
    if(size < 0) return -2;
    // The limit is 16 MiB. A single flipped bit in the size field can announce terabytes, and that
    // must not become an allocation here.
    if(size > (std::int64_t(1) << 24)) {
        // Far too large for these tests: the applier must refuse it before writing anything.
        std::uint8_t guard = 0;
        return bspatch_mem(old.data(), static_cast<std::int64_t>(old.size()), patch.data(), static_cast<std::int64_t>(patch.size()), &guard);
    }
    // Exactly the announced size, so ASan sees any write past it.
    out.assign(static_cast<std::size_t>(size), 0);
    // After a nonzero status `out` may hold zeros or part of an output, so callers compare it only
    // when the status is 0.
    return bspatch_mem(old.data(), static_cast<std::int64_t>(old.size()), patch.data(), static_cast<std::int64_t>(patch.size()), out.data());
}

// A patch made by hand: control triples, diff and extra bytes, the announced size and optional
// raw header fields, each block compressed by Python's bz2.
Bytes craft(const TempDir& dir, const std::string& triples, const std::string& diff, const std::string& extra, const std::string& newSize,
            const std::string& tweak = "") {
    // The arguments are pasted in as Python expressions, and the quoted heredoc marker keeps the
    // shell from expanding them. Numbers are a magnitude with the sign in bit 63, not two's
    // complement: -2 is stored as 2 with the top bit set, and neg=True gives a zero with the sign
    // set. The tweak runs once the header fields are computed but before they are written, so it
    // can make a length disagree with its block.
    runCommand("cd '" + dir.path().string() + "' && /usr/bin/python3 - <<'PYEOF'\n"
               "import bz2, struct\n"
               "def num(v, neg=False):\n"
               "    m = abs(v)\n"
               "    return struct.pack('<Q', m | ((1 << 63) if (v < 0 or neg) else 0))\n"
               "ctrl = bz2.compress(b''.join(num(v) for t in " + triples + " for v in t))\n"
               "diff = bz2.compress(bytes(" + diff + "))\n"
               "extra = bz2.compress(bytes(" + extra + "))\n"
               "header = {'ctrl': num(len(ctrl)), 'diff': num(len(diff)), 'new': " + newSize + "}\n"
               + tweak + "\n"
               "open('crafted', 'wb').write(b'BSDIFF40' + header['ctrl'] + header['diff'] + header['new'] + ctrl + diff + extra)\n"
               "PYEOF");
    return readBytes(dir.path() / "crafted");
}

}  // namespace

TEST(Bspatch, MatchesDebianBspatchOnRandomPairs) {
    TempDir dir;
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for(auto& v : b) v = static_cast<std::uint8_t>(byte(rng));
        return b;
    };
    for(int round = 0; round < 12; ++round) {
        // Sizes run from 10 bytes in round 0 through 4000 in round 1 to 34000 in round 11.
        Bytes old = randomBytes(round == 0 ? 10 : 1000 + 3000 * round);
        Bytes updated = old;
        // Edits that bsdiff turns into diff runs, extra runs and jumps of the old position.
        std::uniform_int_distribution<std::size_t> where(0, updated.size());
        for(int edit = 0; edit < 20 && !updated.empty(); ++edit) {
            // The distribution includes its upper bound, the starting size, which is one past the
            // last element. In round 0 a first draw of 10 becomes index 9.
            const std::size_t at = std::min(where(rng), updated.size() - 1);
            switch(edit % 4) {
                case 0: updated[at] = static_cast<std::uint8_t>(updated[at] + 1); break;
                case 1: {
                    const Bytes inserted = randomBytes(50);
                    updated.insert(updated.begin() + at, inserted.begin(), inserted.end());
                    break;
                }
                case 2: updated.erase(updated.begin() + at, updated.begin() + std::min(updated.size(), at + 40)); break;
                default: std::rotate(updated.begin(), updated.begin() + at, updated.end()); break;
            }
        }
        // New content unrelated to the old leaves bsdiff hardly anything to match, so nearly
        // everything must come from the extra block.
        if(round == 1) updated = randomBytes(5000);
        if(round == 2) updated = randomBytes(100);  // short, but blocks still fit four times its size
        writeBytes(dir.path() / "old", old);
        writeBytes(dir.path() / "new", updated);
        // The previous round's files are removed first, so a tool that fails can't leave an old
        // patch or output to be compared.
        runCommand("cd '" + dir.path().string() + "' && rm -f patch oracle && bsdiff old new patch && bspatch old oracle patch");
        const Bytes patch = readBytes(dir.path() / "patch");
        // Checked before the applier runs, so a fault in the installed tools isn't blamed on it.
        ASSERT_EQ(readBytes(dir.path() / "oracle"), updated) << "the oracle itself round-trips";
        Bytes out;
        ASSERT_EQ(apply(old, patch, out), 0) << "round " << round;
        EXPECT_EQ(out, updated) << "round " << round;
    }
}

TEST(Bspatch, TruncatedOrCorruptPatchesAreRefusedSafely) {
    TempDir dir;
    Bytes old(20000), updated;
    // The shifted term keeps the pattern from repeating every 256 bytes, as i * 13 alone would in
    // its low byte.
    for(std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 5));
    updated = old;
    for(std::size_t i = 0; i < updated.size(); i += 97) updated[i] ^= 0x55;
    updated.insert(updated.begin() + 5000, 300, 0xEE);
    writeBytes(dir.path() / "old", old);
    writeBytes(dir.path() / "new", updated);
    runCommand("cd '" + dir.path().string() + "' && bsdiff old new patch");
    const Bytes patch = readBytes(dir.path() / "patch");

    Bytes out;
    // Cuts run from an empty patch to one lacking just its last byte. Those inside the header may
    // give -2 and later ones the applier's status; either counts as refused.
    for(std::size_t cut = 0; cut < patch.size(); ++cut) {
        const Bytes truncated(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(apply(old, truncated, out), 0) << "cut at " << cut;
    }
    // Flipped bytes anywhere must never reach outside the buffers (ASan watches); the header ones
    // and most block ones are refused.
    std::mt19937 rng(99);
    for(int round = 0; round < 300; ++round) {
        // A fresh copy each round keeps the damage to exactly one bit.
        Bytes corrupt = patch;
        corrupt[rng() % corrupt.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        apply(old, corrupt, out);
    }
    // The intact patch must still apply, which shows that the cuts were refused for what they
    // lacked and not because the patch was unreadable from the start.
    ASSERT_EQ(apply(old, patch, out), 0);
    EXPECT_EQ(out, updated);
}

TEST(Bspatch, HeaderRules) {
    TempDir dir;
    Bytes out;
    // The header takes 32 bytes, 8 of magic and three 8-byte numbers, so this is one byte short.
    const Bytes shortPatch(31, 'B');
    EXPECT_EQ(bspatch_mem_get_newsize(shortPatch.data(), 31), -1);
    EXPECT_EQ(bspatch_mem(nullptr, 0, shortPatch.data(), 31, out.data()), -1);

    Bytes wrongMagic = craft(dir, "[]", "b''", "b''", "num(0)");
    wrongMagic[7] = '1';
    EXPECT_EQ(bspatch_mem_get_newsize(wrongMagic.data(), static_cast<std::int64_t>(wrongMagic.size())), -1);
    EXPECT_EQ(bspatch_mem(nullptr, 0, wrongMagic.data(), static_cast<std::int64_t>(wrongMagic.size()), nullptr), -1);

    // A zero with the sign bit set still counts as size 0, not as a negative size.
    const Bytes negativeZero = craft(dir, "[]", "b''", "b''", "num(0, neg=True)");
    EXPECT_EQ(bspatch_mem_get_newsize(negativeZero.data(), static_cast<std::int64_t>(negativeZero.size())), 0);
    EXPECT_EQ(apply({}, negativeZero, out), 0);
    EXPECT_TRUE(out.empty());

    const Bytes negative = craft(dir, "[]", "b''", "b''", "num(-5)");
    EXPECT_EQ(bspatch_mem_get_newsize(negative.data(), static_cast<std::int64_t>(negative.size())), -1);
    // Room for the magnitude of -5: an applier that dropped the sign would fail the status check
    // instead of writing through a bad pointer.
    Bytes buffer(5);
    EXPECT_EQ(bspatch_mem(nullptr, 0, negative.data(), static_cast<std::int64_t>(negative.size()), buffer.data()), -1);

    // The announced size stays valid, so apply gets past its own check and the -1 comes from
    // bspatch_mem.
    const Bytes negativeBlock = craft(dir, "[(1, 0, 0)]", "b'a'", "b''", "num(1)", "header['diff'] = num(-1)");
    EXPECT_EQ(apply({}, negativeBlock, out), -1);
    const Bytes overlong = craft(dir, "[(1, 0, 0)]", "b'a'", "b''", "num(1)", "header['ctrl'] = num(1 << 40)");
    EXPECT_EQ(apply({}, overlong, out), -1);
}

TEST(Bspatch, ControlTriples) {
    TempDir dir;
    Bytes out;
    const Bytes old{10, 20, 30, 40};
    // In a triple (x, y, z), x diff bytes are added to old bytes, y bytes are copied from extra,
    // then z moves the old position. `expected` is compared only when status is 0.
    struct Case {
        const char* why;
        std::string triples, diff, extra, newSize;
        int status;
        Bytes expected;
    };
    // Every block may hold at most four times the output, so the short outputs end in a run of 16
    // zero bytes taken from the extra block to leave room for the control triples.
    const auto padded = [](Bytes head) {
        // Two triples take 48 bytes, which needs an output of at least 12. A one-byte head padded
        // to 17 allows 68.
        head.resize(head.size() + 16, 0);
        return head;
    };
    // In the first row, (2, 1, 1) gives 10+1 and 20+2, copies 99 and moves the old position from 2
    // to 3, where the next triple gives 40+3. In the second, positions -2 and -1 have no old byte,
    // so 1 and 2 pass unchanged before 10+3 and 20+4. The overflow row's three triples take 72
    // bytes, exactly four times its 18, so the size rule doesn't refuse it first.
    const std::vector<Case> cases{
        {"diff adds old bytes, extra copies, z jumps", "[(2, 1, 1), (1, 16, 0)]", "[1, 2, 3]", "[99] + [0] * 16", "num(20)", 0, padded({11, 22, 99, 43})},
        {"old position before the image leaves diff bytes as they are", "[(0, 0, -2), (4, 16, 0)]", "[1, 2, 3, 4]", "[0] * 16", "num(20)", 0, padded({1, 2, 13, 24})},
        {"run past the old image's end", "[(0, 0, 3), (3, 16, 0)]", "[1, 1, 1]", "[0] * 16", "num(19)", 0, padded({41, 1, 1})},
        {"triples after completion are ignored", "[(1, 16, 0), (9, 9, 9)]", "[5]", "[0] * 16", "num(17)", 0, padded({15})},
        {"control ends early", "[(1, 0, 0)]", "[5]", "[]", "num(8)", -1, {}},
        {"diff run longer than the output", "[(7, 0, 0)]", "[1] * 7", "[]", "num(6)", -1, {}},
        {"diff run longer than the diff block", "[(7, 0, 0)]", "[1]", "[]", "num(8)", -1, {}},
        {"extra run longer than the extra block", "[(0, 7, 0)]", "[]", "[7]", "num(8)", -1, {}},
        {"negative diff run", "[(-1, 0, 0)]", "[]", "[]", "num(8)", -1, {}},
        {"negative extra run", "[(0, -1, 0)]", "[]", "[]", "num(8)", -1, {}},
        {"old position overflow", "[(0, 0, (1 << 63) - 1), (0, 0, (1 << 63) - 1), (18, 0, 0)]", "[1] * 18", "[]", "num(18)", -1, {}},
        {"diff block larger than four times the output", "[(8, 0, 0)]", "[0] * 33", "[]", "num(8)", -1, {}},
        {"control block larger than four times the output", "[(1, 0, 0), (1, 0, 0)]", "[0, 0]", "[]", "num(2)", -1, {}},
    };
    for(const auto& c : cases) {
        const Bytes patch = craft(dir, c.triples, c.diff, c.extra, c.newSize);
        EXPECT_EQ(apply(old, patch, out), c.status) << c.why;
        if(c.status == 0) {
            EXPECT_EQ(out, c.expected) << c.why;
        }
    }
}
