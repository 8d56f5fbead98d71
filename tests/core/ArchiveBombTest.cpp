// Compressed archives whose members inflate far past their job (gzip bombs and the like), made by
// Python's tarfile: each reader refuses the member with its cap while the process's peak resident
// memory (the kernel's VmHWM, reset before the call) stays far below the member's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "PlatformTest.hpp"
#include "support/PeakMemory.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/ArchiveUtil.hpp"

namespace fs = std::filesystem;
using zel::test::errorOf;
using zel::test::peakResidentGrowth;
using zel::test::runCommand;
using zel::test::TempDir;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// The members below inflate to 256 MiB: held whole (or in chunks sized by their header) they
// would pass this by far.
constexpr std::uint64_t PeakGrowthBound = 300 * MiB;

// An archive with one member `name` of `size` zero bytes, written through `mode` (tarfile's
// "w:gz", "w:bz2", "w:xz") without ever holding the member in memory.
fs::path zeroBomb(const fs::path& dir, const std::string& file, const std::string& mode, const std::string& name, std::uint64_t size) {
    const auto path = dir / file;
    runCommand("/usr/bin/python3 - <<'PYEOF'\n"
               "import io, tarfile\n"
               "class Zeros(io.RawIOBase):\n"
               "    def __init__(self, n): self.n = n\n"
               "    def readable(self): return True\n"
               "    def readinto(self, b):\n"
               "        k = min(len(b), self.n); b[:k] = bytes(k); self.n -= k; return k\n"
               "kw = {'w:gz': {'compresslevel': 1}, 'w:bz2': {'compresslevel': 1}, 'w:xz': {'preset': 0}}.get('" + mode + "', {})\n"
               "with tarfile.open('" + path.string() + "', '" + mode + "', **kw) as t:\n"
               "    i = tarfile.TarInfo('" + name + "'); i.size = " + std::to_string(size) + "\n"
               "    t.addfile(i, io.BufferedReader(Zeros(i.size), 1 << 20))\n"
               "PYEOF");
    return path;
}

}  // namespace

// Each kind of archive a user or a device hands the library, with a 256 MiB member where a small
// document belongs: the error names the member and its cap.
TEST(ArchiveBombs, EachArchiveKindRefusesItsBombWithinBoundedMemory) {
    TempDir dir;
    struct Case {
        const char* kind;
        const char* member;
        std::function<void(const fs::path&)> open;
        std::string error;
    };
    const std::vector<Case> cases{
        {"NN archive",
         "config.json",
         [](const fs::path& path) { zel::NNArchiveVersionedConfig(path, zel::NNArchiveEntry::Compression::AUTO); },
         "Archive entry config.json is larger than the 16777216 bytes allowed for it."},
        {"NN archive read as tar.gz",
         "config.json",
         [](const fs::path& path) { zel::NNArchiveVersionedConfig(path, zel::NNArchiveEntry::Compression::TAR_GZ); },
         "Archive entry config.json is larger than the 16777216 bytes allowed for it."},
        {"crash dump",
         "metadata.json",
         [](const fs::path& path) { zel::CrashDump::load(path); },
         "Archive entry metadata.json is larger than the 1048576 bytes allowed for it."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto bomb = zeroBomb(dir.path(), std::string(c.member) + ".tar.gz", "w:gz", c.member, 256 * MiB);
        std::string error;
        const auto growth = peakResidentGrowth([&] { error = errorOf<std::runtime_error>([&] { c.open(bomb); }); });
        EXPECT_EQ(error, c.error);
        EXPECT_LT(growth, PeakGrowthBound) << "peak resident growth " << growth / MiB << " MiB";
    }
}

// The whole-file helpers behind replays and crash dumps stop at the caller's cap through every
// compression a replay archive may use; a refused member leaves no file behind, and one within
// its cap reads whole.
TEST(ArchiveBombs, HelpersStopAtTheCapThroughEveryFilter) {
    TempDir dir;
    const std::uint64_t cap = 16 * MiB;
    const std::string refusal = "Archive entry camera_info.json is larger than the 16777216 bytes allowed for it.";
    for(const char* mode : {"w", "w:gz", "w:bz2", "w:xz"}) {
        SCOPED_TRACE(mode);
        const std::string suffix = std::string(mode) == "w" ? "" : std::string(mode).substr(2);
        const auto bomb = zeroBomb(dir.path(), std::string("bomb.tar") + suffix, mode, "camera_info.json", 40 * MiB);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::readFileInArchive(bomb, "camera_info.json", cap); }), refusal);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::extractFiles(bomb, {"camera_info.json"}, {dir.path() / "out.json"}, {cap}); }),
                  refusal);
        EXPECT_FALSE(fs::exists(dir.path() / "out.json")) << "a refused member leaves no file";

        const auto fits = zeroBomb(dir.path(), std::string("fits.tar") + suffix, mode, "camera_info.json", cap);
        EXPECT_EQ(zel::utility::readFileInArchive(fits, "camera_info.json", cap).size(), cap) << "a member of exactly the cap is read";
    }
}

// An NN archive's model is read into one buffer of its recorded size: a model that took twice its
// size at its peak (a list grown by another chunk to learn that nothing followed, the first part
// copied across) could not be opened near the 2 GiB a model may have on a machine of 4 GiB.
TEST(ArchiveBombs, AMemberOfRecordedSizeReadsIntoOneBufferOfThatSize) {
    TempDir dir;
    const std::uint64_t size = 64 * MiB;
    const auto archive = zeroBomb(dir.path(), "model.tar.xz", "w:xz", "model.dlc", size);
    std::vector<std::uint8_t> bytes;
    const auto growth = peakResidentGrowth([&] {
        zel::utility::ArchiveUtil reader(archive, zel::NNArchiveEntry::Compression::AUTO);
        ASSERT_TRUE(reader.readEntry("model.dlc", bytes));
    });
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_LT(growth, size * 3 / 2) << "peak resident growth " << growth / MiB << " MiB for a member of " << size / MiB << " MiB";
}

namespace {

// An archive of `count` members "m0".."m{count-1}" of `size` zero bytes each, gzip-compressed.
fs::path zeroMembers(const fs::path& dir, const std::string& file, int count, std::uint64_t size) {
    const auto path = dir / file;
    runCommand("/usr/bin/python3 - <<'PYEOF'\n"
               "import io, tarfile\n"
               "with tarfile.open('" + path.string() + "', 'w:gz', compresslevel=1) as t:\n"
               "    for k in range(" + std::to_string(count) + "):\n"
               "        i = tarfile.TarInfo('sub/m%d' % k); i.size = " + std::to_string(size) + "\n"
               "        t.addfile(i, io.BytesIO(bytes(i.size)))\n"
               "PYEOF");
    return path;
}

std::string unpackError(const fs::path& archive, const fs::path& target, const zel::utility::UnpackLimits& limits) {
    return errorOf<std::runtime_error>([&] { zel::utility::ArchiveUtil(archive, zel::NNArchiveEntry::Compression::AUTO).unpackArchiveInDirectory(target, limits); });
}

}  // namespace

// Unpacking a whole archive into a folder has bounds of its own: one member's data, all members'
// data and the number of entries. The member that passes one is refused by name and leaves no file;
// data go to the disk as they inflate, so even a member within the bounds costs no memory.
TEST(ArchiveBombs, UnpackingIntoAFolderStopsAtEachBound) {
    TempDir dir;
    const auto bomb = zeroBomb(dir.path(), "bomb.tar.gz", "w:gz", "sub/config.json", 256 * MiB);
    zel::utility::UnpackLimits memberCap;
    memberCap.maxEntrySize = 16 * MiB;
    std::string error;
    auto growth = peakResidentGrowth([&] { error = unpackError(bomb, dir.path() / "capped", memberCap); });
    EXPECT_EQ(error, "Archive entry sub/config.json is larger than the 16777216 bytes allowed for it.");
    EXPECT_LT(growth, PeakGrowthBound) << "peak resident growth " << growth / MiB << " MiB";
    EXPECT_TRUE(fs::is_empty(dir.path() / "capped" / "sub")) << "the refused member leaves no file, not even a temporary one";

    // Within the default bounds the member is written whole, yet never held in memory.
    growth = peakResidentGrowth([&] { error = unpackError(bomb, dir.path() / "whole", {}); });
    EXPECT_EQ(error, zel::test::NoError);
    EXPECT_EQ(fs::file_size(dir.path() / "whole" / "sub" / "config.json"), 256 * MiB);
    EXPECT_LT(growth, 64 * MiB) << "peak resident growth " << growth / MiB << " MiB while unpacking a 256 MiB member";
    fs::remove_all(dir.path() / "whole");

    const auto members = zeroMembers(dir.path(), "members.tar.gz", 5, 4 * MiB);
    struct Case {
        const char* why;
        zel::utility::UnpackLimits limits;
        std::string error;
        std::vector<std::string> written;
    };
    zel::utility::UnpackLimits total;
    total.maxTotalSize = 10 * MiB;
    zel::utility::UnpackLimits entries;
    entries.maxEntries = 3;
    zel::utility::UnpackLimits exact;
    exact.maxTotalSize = 20 * MiB;
    exact.maxEntries = 5;
    exact.maxEntrySize = 4 * MiB;
    const std::vector<Case> cases{
        {"the third member of 4 MiB takes the total past 10 MiB", total,
         "Archive entry sub/m2 takes the unpacked data past the 10485760 bytes allowed for the archive.", {"m0", "m1"}},
        {"the fourth entry is one past three", entries, "Archive entry sub/m3 is past the 3 entries allowed for the archive.", {"m0", "m1", "m2"}},
        {"every bound met exactly", exact, zel::test::NoError, {"m0", "m1", "m2", "m3", "m4"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto target = dir.path() / "members";
        fs::remove_all(target);
        EXPECT_EQ(unpackError(members, target, c.limits), c.error);
        std::vector<std::string> written;
        for(const auto& file : fs::directory_iterator(target / "sub")) written.push_back(file.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written);
    }
}
