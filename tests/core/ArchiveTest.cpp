// Archive reader and helpers, checked against GNU tar, xz and Python's tarfile.
#include <fstream>

#include <gtest/gtest.h>

#include "PlatformTest.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/ArchiveUtil.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

namespace fs = std::filesystem;
using zel::NNArchiveEntry;
using zel::test::runCommand;
using zel::test::TempDir;
using zel::utility::ArchiveUtil;

namespace {

// A file that cannot be opened yields an empty vector, the same as an empty file, so absence has
// to be checked with fs::exists.
std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so commands
// run afterwards see the full content; the parent folder must already exist.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs a Python snippet with `tarfile` imported and the folder as `d`.
std::string python(const fs::path& dir, const std::string& body) {
    // The quoted 'PYEOF' stops the shell from expanding $ or backslashes in the body, and the cd
    // lets snippets use bare file names. The result is what the snippet prints.
    return runCommand("cd '" + dir.string() + "' && /usr/bin/python3 - <<'PYEOF'\nimport tarfile, io, os\nd = '" + dir.string() + "'\n" + body
                      + "\nPYEOF");
}

// A tar.xz made by GNU tar: folder "pkg/", "pkg/a.txt", "pkg/empty" and "b.json".
fs::path makeTarXz(const fs::path& dir) {
    fs::create_directories(dir / "src" / "pkg");
    writeText(dir / "src" / "pkg" / "a.txt", "alpha");
    writeText(dir / "src" / "pkg" / "empty", "");
    writeText(dir / "src" / "b.json", "{}");
    // --no-recursion stores pkg as a bare folder entry. Without it tar would add the folder's
    // files there and once more for the names that follow.
    runCommand("tar -C '" + (dir / "src").string() + "' -cJf '" + (dir / "pkg.tar.xz").string() + "' --no-recursion pkg pkg/a.txt pkg/empty b.json");
    return dir / "pkg.tar.xz";
}

}  // namespace

TEST(ArchiveHelpers, WrittenTarsReadBackWithTarAndPython) {
    TempDir dir;
    writeText(dir.path() / "one", "first file");
    std::string big(100000, '\0');
    // Starts 7, 38, 69 and runs through all 256 byte values, zeros included, so text handling or
    // an early stop at a zero would show. The 100000 bytes fill 195 tar blocks of 512 and 160
    // bytes of another, so padding is exercised as well.
    for(std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    writeText(dir.path() / "two", big);
    const std::vector<fs::path> inputs{dir.path() / "one", dir.path() / "two"};
    // Unsorted names that differ from the paths on disk show that order and naming come from the
    // caller's lists, matched by index.
    const std::vector<std::string> names{"z/first.txt", "a-second.bin"};

    zel::utility::archiveFiles(dir.path() / "out.tar", inputs, names);
    EXPECT_EQ(runCommand("tar -tvf '" + (dir.path() / "out.tar").string() + "' | awk '{print $1, $3, $6}'"),
              "-rw-r--r-- 10 z/first.txt\n-rw-r--r-- 100000 a-second.bin\n")
        << "entries in the order given, mode 0644, the inputs' sizes";
    EXPECT_EQ(python(dir.path(), "t = tarfile.open('out.tar'); print(t.extractfile('a-second.bin').read() == open('two','rb').read())"), "True\n");

    zel::utility::archiveFilesCompressed(dir.path() / "out.tar.gz", inputs, names);
    const auto gz = readBytes(dir.path() / "out.tar.gz");
    // A fatal check, since the next two lines index the vector. 0x1F 0x8B are the bytes a gzip
    // stream starts with.
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz[0], 0x1F);
    EXPECT_EQ(gz[1], 0x8B);
    EXPECT_EQ(python(dir.path(), "t = tarfile.open('out.tar.gz', 'r:gz'); print(t.getnames(), t.extractfile('z/first.txt').read())"),
              "['z/first.txt', 'a-second.bin'] b'first file'\n");

    EXPECT_EQ(errorOf<std::invalid_argument>([&] { zel::utility::archiveFiles(dir.path() / "bad.tar", inputs, {"only"}); }),
              "filesOnDisk and filesInArchive must have the same size");
    EXPECT_FALSE(fs::exists(dir.path() / "bad.tar"));
}

TEST(ArchiveHelpers, WriterFailuresAreReported) {
    TempDir dir;
    writeText(dir.path() / "one", std::string(50000, 'x'));
    // A device that refuses every write: the tar must not be reported as written.
    EXPECT_THROW(zel::utility::archiveFiles("/dev/full", {dir.path() / "one"}, {"one"}), std::runtime_error);
    // 50000 equal bytes compress to very little, so the refused write may come up no earlier than
    // when the writer finishes; that late error has to be reported too.
    EXPECT_THROW(zel::utility::archiveFilesCompressed("/dev/full", {dir.path() / "one"}, {"one"}), std::runtime_error);
    const fs::path unreachable = dir.path() / "missing" / "out.tar";
    EXPECT_THROW(zel::utility::archiveFiles(unreachable, {dir.path() / "one"}, {"one"}), std::runtime_error);
    // filesystem_error is itself a runtime_error, so this check is stricter than those above: a
    // missing input has to surface as the file system's own error.
    EXPECT_THROW(zel::utility::archiveFiles(dir.path() / "x.tar", {dir.path() / "absent"}, {"one"}), fs::filesystem_error);
}

TEST(ArchiveHelpers, ReadListAndExtract) {
    TempDir dir;
    const fs::path archive = makeTarXz(dir.path());
    EXPECT_EQ(zel::utility::filenamesInArchive(archive), (std::vector<std::string>{"pkg/", "pkg/a.txt", "pkg/empty", "b.json"}));
    EXPECT_EQ(textOf(zel::utility::readFileInArchive(archive, "pkg/a.txt")), "alpha");
    EXPECT_TRUE(zel::utility::readFileInArchive(archive, "pkg/empty").empty());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::readFileInArchive(archive, "nope"); }), "File nope not found in archive " + archive.string() + ".");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::filenamesInArchive(dir.path() / "absent.tar"); }), "Could not open archive.");

    // Source and target are paired by index, and the request order need not follow the archive:
    // b.json is asked for first but stored last. A name the archive lacks is skipped without
    // creating its target.
    zel::utility::extractFiles(archive, {"b.json", "missing", "pkg/a.txt"}, {dir.path() / "b", dir.path() / "m", dir.path() / "a"});
    EXPECT_EQ(textOf(readBytes(dir.path() / "a")), "alpha");
    EXPECT_EQ(textOf(readBytes(dir.path() / "b")), "{}");
    EXPECT_FALSE(fs::exists(dir.path() / "m"));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { zel::utility::extractFiles(archive, {"a"}, {}); }),
              "filesInArchive and filesOnDisk must have the same size");
    const fs::path noFolder = dir.path() / "nofolder" / "a";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::extractFiles(archive, {"pkg/a.txt"}, {noFolder}); }), "Could not open file " + noFolder.string() + " for writing.");
}

TEST(ArchiveHelpers, TruncatedArchiveFailsInsteadOfWritingGarbage) {
    TempDir dir;
    // USTAR writes one 512-byte header before the data, so cutting at 512 + 70000 leaves a valid
    // header that promises 200000 bytes, followed by 70000 of them.
    python(dir.path(),
           "data = bytes((i * 7) % 256 for i in range(200000))\n"
           "t = tarfile.open('full.tar', 'w', format=tarfile.USTAR_FORMAT)\n"
           "info = tarfile.TarInfo('big.bin'); info.size = len(data); t.addfile(info, io.BytesIO(data)); t.close()\n"
           "open('cut.tar', 'wb').write(open('full.tar', 'rb').read()[:512 + 70000])");
    const fs::path out = dir.path() / "big.out";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { zel::utility::extractFiles(dir.path() / "cut.tar", {"big.bin"}, {out}); }),
              "Could not read file big.bin from archive " + (dir.path() / "cut.tar").string() + ".");
    // What was written is exactly what was read: a prefix of the real data, never stale buffer bytes.
    const auto written = readBytes(out);
    // The expected byte follows from its index, so byte 40 must be 280 % 256 = 24. A partial file
    // may remain after the error, but its bytes have to be real ones.
    for(std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], (i * 7) % 256) << "byte " << i;
    EXPECT_THROW(zel::utility::readFileInArchive(dir.path() / "cut.tar", "big.bin"), std::runtime_error);

    zel::utility::extractFiles(dir.path() / "full.tar", {"big.bin"}, {out});
    EXPECT_EQ(readBytes(out).size(), 200000u);
}

TEST(ArchiveUtil, KindsAndForwardOnlyReading) {
    TempDir dir;
    const fs::path archive = makeTarXz(dir.path());
    runCommand("tar -C '" + (dir.path() / "src").string() + "' -czf '" + (dir.path() / "pkg.tar.gz").string() + "' pkg b.json");
    const fs::path gz = dir.path() / "pkg.tar.gz";

    // A named kind does not fall back to detection: gzip data are refused as TAR and as TAR_XZ.
    // The failure comes from the constructor, before an entry is read.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(gz, NNArchiveEntry::Compression::TAR); }), "Error when decompressing " + gz.string() + ".");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(gz, NNArchiveEntry::Compression::TAR_XZ); }), "Error when decompressing " + gz.string() + ".");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(gz, NNArchiveEntry::Compression::TAR_GZ); }), "<no error>");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(gz, NNArchiveEntry::Compression::RAW_FS); }).rfind("Internal error occurred. Please report. commit: ", 0), 0u);

    ArchiveUtil reader(archive, NNArchiveEntry::Compression::AUTO);
    // Starts with two stray bytes, so a readEntry that appended instead of replacing would be
    // noticed.
    std::vector<std::uint8_t> out{9, 9};
    EXPECT_TRUE(reader.readEntry("pkg/a.txt", out));
    EXPECT_EQ(textOf(out), "alpha");
    EXPECT_TRUE(reader.readEntry("pkg/empty", out));
    EXPECT_TRUE(out.empty());
    // The reader moves forward through the archive, and pkg/a.txt lies before pkg/empty, which was
    // read last. A caller has to ask for entries in archive order or open a new reader.
    EXPECT_FALSE(reader.readEntry("pkg/a.txt", out)) << "entries already passed are not found again";

    const auto bytes = readBytes(archive);
    ArchiveUtil memoryReader(bytes, NNArchiveEntry::Compression::TAR_XZ);
    EXPECT_TRUE(memoryReader.readEntry("b.json", out));
    EXPECT_EQ(textOf(out), "{}");
    const std::vector<std::uint8_t> garbage(600, 0x5A);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil bad(garbage, NNArchiveEntry::Compression::AUTO); }), "Error when decompressing archive from memory.");

    struct Case {
        const char* path;
        bool json;
    };
    // The ending is matched by case, has to come last and needs a name before it: .json alone does
    // not count.
    for(const auto& c : std::vector<Case>{{"config.json", true}, {"a/b.json", true}, {"config.JSON", false}, {"config.json.bak", false}, {".json", false}}) {
        EXPECT_EQ(ArchiveUtil::isJsonPath(c.path), c.json) << c.path;
    }
}

TEST(ArchiveUtil, CallbackSource) {
    TempDir dir;
    const auto bytes = readBytes(makeTarXz(dir.path()));
    std::size_t position = 0;
    int opened = 0, closed = 0;
    const auto open = [&] {
        ++opened;
        return 0;
    };
    // Hands the archive out in odd-sized blocks; an empty block ends it.
    const auto read = [&] {
        // The last block is the remainder; after it n is 0 and the empty block signals the end.
        // position never passes bytes.size(), so the subtraction cannot wrap.
        const std::size_t n = std::min<std::size_t>(333, bytes.size() - position);
        auto block = std::make_shared<std::vector<std::uint8_t>>(bytes.begin() + position, bytes.begin() + position + n);
        position += n;
        return block;
    };
    // Seek answers -1 and skip reports 0 bytes skipped, so the reader has to get through the
    // archive with read alone.
    const auto seek = [](std::int64_t, NNArchiveEntry::Seek) -> std::int64_t { return -1; };
    const auto skip = [](std::int64_t) -> std::int64_t { return 0; };
    const auto close = [&] {
        ++closed;
        return 0;
    };
    {
        // The inner scope destroys the reader before the counters are checked, so closed includes
        // a close made by its destructor.
        ArchiveUtil reader(open, read, seek, skip, close, NNArchiveEntry::Compression::AUTO);
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(reader.readEntry("pkg/a.txt", out));
        EXPECT_EQ(textOf(out), "alpha");
        EXPECT_FALSE(reader.readEntry("absent", out));
    }
    // Counted before the readers below, which share these callbacks and could change the numbers.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);

    const auto nullRead = [] { return std::shared_ptr<std::vector<std::uint8_t>>(); };
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(open, nullRead, seek, skip, close, NNArchiveEntry::Compression::AUTO); }),
              "Don't return nullptr from read callbacks.");
    const auto failingOpen = [] { return -30; };
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ArchiveUtil reader(failingOpen, read, seek, skip, close, NNArchiveEntry::Compression::AUTO); }),
              "Couldn't open the archive. Did you provide the correct binary data to the read callback? Did your open callback return 0?");
}

TEST(ArchiveUtil, UnpackStaysInsideTheFolder) {
    TempDir dir;
    // The bad archives are named by the length of their entry name, which differs for the three:
    // bad13.tar, bad31.tar and bad20.tar. Each has a single entry of one byte.
    python(dir.path(),
           "t = tarfile.open('good.tar', 'w')\n"
           "for name, kind in [('dir', tarfile.DIRTYPE), ('dir/f.txt', tarfile.REGTYPE), ('link', tarfile.SYMTYPE)]:\n"
           "    info = tarfile.TarInfo(name); info.type = kind\n"
           "    data = b'new content' if kind == tarfile.REGTYPE else b''\n"
           "    info.size = len(data); info.linkname = '/etc' if kind == tarfile.SYMTYPE else ''\n"
           "    t.addfile(info, io.BytesIO(data))\n"
           "t.close()\n"
           "for bad in ['../escape.txt', '/tmp/zelvio_absolute_escape.txt', 'ok/../../escape2.txt']:\n"
           "    t = tarfile.open('bad' + str(len(bad)) + '.tar', 'w')\n"
           "    info = tarfile.TarInfo(bad); info.size = 1; t.addfile(info, io.BytesIO(b'x')); t.close()");
    // Two levels deep, so ../escape.txt would land in out, still inside the scratch folder, where
    // the test can look for it.
    const fs::path target = dir.path() / "out" / "deep";
    fs::create_directories(target / "dir");
    writeText(target / "dir" / "f.txt", "old");
    writeText(target / "dir" / "kept.txt", "kept");
    ArchiveUtil(dir.path() / "good.tar", NNArchiveEntry::Compression::TAR).unpackArchiveInDirectory(target);
    EXPECT_EQ(textOf(readBytes(target / "dir" / "f.txt")), "new content") << "a file of an earlier unpacking is replaced";
    EXPECT_EQ(textOf(readBytes(target / "dir" / "kept.txt")), "kept") << "an existing folder keeps what the archive does not name";
    // symlink_status looks at the entry itself; following a link to /etc would also report a
    // folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "link"))) << "a link entry becomes a plain folder";

    for(const auto& entry : fs::directory_iterator(dir.path())) {
        if(entry.path().filename().string().rfind("bad", 0) != 0) continue;
        // Opened outside EXPECT_THROW, so the exception has to come from the unpacking and not
        // from opening the archive.
        ArchiveUtil reader(entry.path(), NNArchiveEntry::Compression::AUTO);
        EXPECT_THROW(reader.unpackArchiveInDirectory(target), std::runtime_error) << entry.path();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape2.txt"));
    EXPECT_FALSE(fs::exists("/tmp/zelvio_absolute_escape.txt"));
}

namespace {

// Unpacks the archive into the folder and returns the error text, empty when it succeeded.
std::string unpackError(const fs::path& archive, const fs::path& target) {
    try {
        // Constructor and unpacking both sit inside the try, so a failed opening comes back as
        // text too. Each call makes a new reader, since one that has passed the entries cannot go
        // back.
        ArchiveUtil(archive, NNArchiveEntry::Compression::AUTO).unpackArchiveInDirectory(target);
        return "";
    } catch(const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// GNU tar's "tar -C dir ." starts with the entry "./" and names everything below "./": it unpacks,
// and unpacks again over its own result (files replaced, folders kept).
TEST(ArchiveUtil, UnpacksTarsOfAWholeFolderAgainAndAgain) {
    TempDir dir;
    fs::create_directories(dir.path() / "src" / "sub" / "deeper");
    writeText(dir.path() / "src" / "top.txt", "top");
    writeText(dir.path() / "src" / "sub" / "deeper" / "leaf.bin", std::string(30000, 'L'));
    // The dot stores ./ first and ./sub/ and the rest below it; the next archive names ./sub and
    // ./top.txt, so it has the prefix without an entry for the folder itself.
    runCommand("tar -C '" + (dir.path() / "src").string() + "' -cf '" + (dir.path() / "all.tar").string() + "' .");
    runCommand("tar -C '" + (dir.path() / "src").string() + "' -czf '" + (dir.path() / "all.tar.gz").string() + "' ./sub ./top.txt");
    ASSERT_EQ(runCommand("tar -tf '" + (dir.path() / "all.tar").string() + "' | head -1"), "./\n") << "the oracle names the folder itself first";

    for(const char* archive : {"all.tar", "all.tar.gz"}) {
        SCOPED_TRACE(archive);
        const fs::path target = dir.path() / (std::string("out-") + archive);
        ASSERT_EQ(unpackError(dir.path() / archive, target), "");
        // Without this change the second run would leave the same text whether it replaced the
        // file or skipped it.
        writeText(target / "top.txt", "changed since");
        ASSERT_EQ(unpackError(dir.path() / archive, target), "") << "a second unpacking into the same folder";
        EXPECT_EQ(textOf(readBytes(target / "top.txt")), "top");
        EXPECT_EQ(readBytes(target / "sub" / "deeper" / "leaf.bin").size(), 30000u);
        // GNU tar compares the two trees: no output means same files, sizes and contents.
        EXPECT_EQ(runCommand("diff -r '" + (dir.path() / "src").string() + "' '" + target.string() + "' && echo same"), "same\n");
        std::size_t leftovers = 0;
        // The comparison yields 0 or 1. No source file starts with a dot, so a name that does
        // comes from the unpacking itself.
        for(const auto& entry : fs::recursive_directory_iterator(target)) leftovers += entry.path().filename().string().rfind(".", 0) == 0;
        EXPECT_EQ(leftovers, 0u) << "no temporary file stays behind";
    }
}

// Links that already stand inside the target folder are never followed: a folder link makes the
// unpacking fail before anything lands where it leads, a file link is replaced by the file.
TEST(ArchiveUtil, UnpackNeverFollowsALinkInTheTarget) {
    TempDir dir;
    fs::create_directories(dir.path() / "src" / "evil");
    writeText(dir.path() / "src" / "evil" / "payload.txt", "payload");
    writeText(dir.path() / "src" / "victim.txt", "from the archive");
    // The archive names the file without an entry for evil, so the link has to be noticed while
    // handling a parent folder.
    runCommand("tar -C '" + (dir.path() / "src").string() + "' -cf '" + (dir.path() / "folder.tar").string() + "' evil/payload.txt");
    runCommand("tar -C '" + (dir.path() / "src").string() + "' -cf '" + (dir.path() / "file.tar").string() + "' victim.txt");
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    writeText(outside / "victim.txt", "precious");
    const fs::path target = dir.path() / "target";
    fs::create_directories(target);
    // Writing evil/payload.txt through this link would create outside/payload.txt; writing
    // victim.txt through the next one would overwrite the precious text.
    fs::create_directory_symlink(outside, target / "evil");
    fs::create_symlink(outside / "victim.txt", target / "victim.txt");

    EXPECT_NE(unpackError(dir.path() / "folder.tar", target).find("is a link or a file, not a folder"), std::string::npos);
    EXPECT_FALSE(fs::exists(outside / "payload.txt"));

    ASSERT_EQ(unpackError(dir.path() / "file.tar", target), "");
    EXPECT_EQ(textOf(readBytes(outside / "victim.txt")), "precious");
    // symlink_status matters here: fs::is_regular_file on the path follows links and would accept
    // one that leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "victim.txt"))) << "the link itself was replaced";
    EXPECT_EQ(textOf(readBytes(target / "victim.txt")), "from the archive");
}

// Names that cannot be unpacked, each made by Python's tarfile (GNU tar will not write them), and
// what stands at a place where the entry cannot go.
TEST(ArchiveUtil, UnpackRefusesNamesAndPlacesItCannotUse) {
    TempDir dir;
    python(dir.path(),
           "for tar, name, kind in [('empty.tar', '', tarfile.REGTYPE), ('root-file.tar', '.', tarfile.REGTYPE),\n"
           "                        ('busy.tar', 'busy', tarfile.REGTYPE)]:\n"
           "    t = tarfile.open(tar, 'w', format=tarfile.GNU_FORMAT)\n"
           "    info = tarfile.TarInfo(name); info.type = kind; info.size = 1; t.addfile(info, io.BytesIO(b'x')); t.close()");
    struct Case {
        const char* archive;
        const char* expected;
        const char* why;
    };
    const Case cases[] = {
        {"empty.tar", "empty name", "an empty name would mean the target folder itself"},
        {"root-file.tar", "names the target folder but is a file", "the target folder cannot become a file"},
        {"busy.tar", "cannot remove", "a folder with contents stands where the file goes"},
    };
    const fs::path target = dir.path() / "target";
    // busy holds a file, so it cannot be removed as an empty folder could be, and the archive's
    // regular file busy has no place to go.
    fs::create_directories(target / "busy");
    writeText(target / "busy" / "inside.txt", "inside");
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The streamed text is evaluated just when the check fails, so a passing case unpacks
        // once.
        EXPECT_NE(unpackError(dir.path() / c.archive, target).find(c.expected), std::string::npos) << unpackError(dir.path() / c.archive, target);
        // The cases share one target, so these checks run after each refusal: neither the folder
        // nor the file inside busy may be lost.
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(textOf(readBytes(target / "busy" / "inside.txt")), "inside");
    }
}
