// Crash-dump records and their archives. Oracles: GNU tar, bsdtar (libarchive-tools), python3's
// tarfile and gzip read what the records write, jq checks the JSON members; hostile archives are
// made with python3's tarfile.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using zel::CrashDump;
using zel::CrashDumpQEL2;
using zel::CrashDumpQEL4;
using Report = CrashDumpQEL2::CrashReport;

// Runs a shell command line of the test; returns its standard output, throws when it fails.
std::string shell(const std::string& command) {
    std::string out;
    // popen hands the line to the shell, so quoting and pipes work inside it. Just standard output
    // is read here; error text of the command goes to the test's own stderr.
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start: " + command);
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    // pclose must run after the read loop has drained the pipe, and its result is the status of
    // the whole command line. For a pipeline such as tar piped into jq, that is the status of the
    // last command. On failure the output read so far is dropped with the exception.
    if(::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Owns one directory for the length of a scope. The destructor also runs when an ASSERT returns
// early or an exception leaves the scope, so files a test writes into the directory go with it.
class ScratchDir {
   public:
    // Tests write straight into this path without creating it, so getTempPath has to hand back a
    // directory that already exists.
    ScratchDir() : path_(zel::platform::getTempPath()) {}
    ~ScratchDir() {
        fs::remove_all(path_);
    }
    // Builds a path inside the directory and creates nothing; the caller decides what the name
    // becomes.
    fs::path operator/(const std::string& name) const {
        return path_ / name;
    }

   private:
    fs::path path_;
};

// A report with every key set, extreme values and several frames.
Report fullReport(int index) {
    Report report;
    // A negative number in an enum field: the round-trip test reads it back as a signed 32-bit -1,
    // which shows that the value passes through JSON with its sign.
    report.processor = static_cast<Report::Processor>(-1);
    // The index makes the reports differ from one another, so a changed order in a collection
    // shows up in a comparison.
    report.errorSource = "trap " + std::to_string(index);
    report.crashedThreadId = 4294967295u;
    // The accented letter here and the quotes in the trap name below make the JSON text need both
    // UTF-8 output and escaping.
    report.errorSourceInfo.assertContext = {"file \u00e9.cpp", "fn", 12};
    report.errorSourceInfo.trapContext = {3, 2148001456u, "bus \"error\""};
    report.errorSourceInfo.errorId = 77;
    // Thread 0 is the crashed one with 2 frames, thread 1 has 200 and thread 2 has none, so one
    // report covers a short, a long and an empty call stack.
    for(std::uint32_t t = 0; t < 3; ++t) {
        Report::ThreadCallstack thread;
        thread.threadId = t;
        thread.threadName = "thread" + std::to_string(t);
        thread.threadStatus = t == 0 ? "crashed" : "waiting";
        thread.stackBottom = 1;
        thread.stackTop = 2;
        thread.stackPointer = 4294967295u;
        thread.instructionPointer = 5;
        // Long call stacks: 200 frames on one thread, none on another.
        for(std::uint32_t f = 0; f < (t == 1 ? 200u : t == 2 ? 0u : 2u); ++f) thread.callStack.push_back({f, f + 1, f + 2, "frame " + std::to_string(f)});
        report.threadCallstack.push_back(thread);
    }
    // The line break has to survive as an escape, and the empty last entry has to stay an entry
    // instead of vanishing from the list.
    report.prints = {"first", "second line\n", ""};
    // 18446744073709551615 lies above the signed 64-bit range and has no exact double, so it comes
    // back equal just when it is carried as an unsigned integer throughout.
    report.uptimeNs = std::numeric_limits<std::uint64_t>::max();
    report.timerRaw = 1;
    // Only the top bit is set: 2^63, one more than the largest signed 64-bit value.
    report.statusFlags = 0x8000000000000000ull;
    return report;
}

// Compares through writeMetadata, so a text field takes part as soon as the record writes it, with
// no field list to maintain here. The extra object is compared on its own because it travels in a
// separate archive member.
void expectSameMetadata(const CrashDump& a, const CrashDump& b) {
    json ma;
    json mb;
    a.writeMetadata(ma);
    b.writeMetadata(mb);
    EXPECT_EQ(ma, mb);
    EXPECT_EQ(a.extra, b.extra);
}

// Sets some of the text fields and leaves the others empty, so a round trip has to keep both
// kinds.
void fillIdentity(CrashDump& dump) {
    dump.zelvioVersion = "3.12.1";
    dump.zelvioVersionMajor = "3";
    dump.zelvioCommitHash = "abc";
    dump.crashdumpTimestamp = "2026-12-18 10:00:00";
    dump.deviceId = "../../etc/passwd";  // metadata only, never a path
    dump.osPlatform = "Linux \u00fc";
    // The index operator writes into the record's extra object, not into the metadata; the nested
    // value below checks that more than plain texts get through.
    dump["note"] = "kept";
    dump["nested"] = {{"a", 1}};
}

// ---- written archives, read by independent tools ------------------------------------------------

TEST(CrashDumpArchive, NewRecordsWriteAnArchiveEveryToolReads) {
    // emptyTexts is the number of metadata values that are the empty string in a record nobody has
    // filled in. QEL4 has one more than QEL2, its originalFilename. A new text field in either
    // record changes these counts.
    const struct {
        const char* why;
        std::shared_ptr<CrashDump> dump;
        std::vector<std::string> members;
        std::size_t emptyTexts;
    } cases[] = {
        {"QEL2: reports member", std::make_shared<CrashDumpQEL2>(), {"metadata.json", "extra.json", "crash_reports.json"}, 17},
        {"QEL4: empty core dump member and originalFilename", std::make_shared<CrashDumpQEL4>(), {"metadata.json", "extra.json", "crash_dump.tar.gz"}, 18},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        const auto archive = dir / "dump.tar.gz";
        c.dump->toTar(archive);
        // Single quotes make the path one word for the shell in the commands below.
        const std::string path = "'" + archive.string() + "'";
        EXPECT_NO_THROW(shell("gzip -t " + path));
        // GNU tar and bsdtar list the same members in the written order.
        std::string expected;
        // Both listing tools print one name per line in archive order, so comparing the whole text
        // checks the names, their order and that no further member exists.
        for(const auto& m : c.members) expected += m + "\n";
        EXPECT_EQ(shell("tar -tzf " + path), expected);
        EXPECT_EQ(shell("bsdtar -tf " + path), expected);
        // python3's tarfile: regular files, mode 0644, sizes as written; the payload of a new QEL4 record is empty.
        const auto listed = json::parse(zel::test::runPython(
            "import json, sys, tarfile\n"
            "with tarfile.open(sys.stdin.read().strip()) as t:\n"
            "    print(json.dumps([[m.name, m.isreg(), m.mode, m.size] for m in t.getmembers()]))\n",
            archive.string()));
        // Stops here on a wrong count, since the loop indexes the expected members by the position
        // in the listing.
        ASSERT_EQ(listed.size(), c.members.size());
        for(std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i][0], c.members[i]);
            EXPECT_EQ(listed[i][1], true);
            // The constant is octal: Python prints the mode as the decimal number 420, which
            // equals 0644.
            EXPECT_EQ(listed[i][2], 0644);
        }
        if(c.members[2] == "crash_dump.tar.gz") {
            EXPECT_EQ(listed[2][3], 0);
        }

        // With -O tar writes the member to standard output, so nothing is unpacked to disk.
        const std::string metadata = shell("tar -xzOf " + path + " metadata.json");
        // jq ends its output with a line break, so the expected text for QEL2 is "17" plus that
        // break.
        EXPECT_EQ(zel::test::runJq("[.[] | select(. == \"\")] | length", metadata), std::to_string(c.emptyTexts) + "\n");
        // keys_unsorted gives the keys as they stand in the member and keys gives them sorted, so
        // equality proves the sorted order. The last test requires a string for each value, so an
        // unset field has to be written as "" and not as null.
        EXPECT_EQ(zel::test::runJq("[.platform, .crashdumpVersion, (keys_unsorted == keys), (to_entries | all(.value | type == \"string\"))]", metadata),
                  "[\"" + zel::platform2string(c.dump->getPlatform()) + "\",\"1.0.0\",true,true]\n");
        // Beside the empty texts, platform and crashdumpVersion are the two filled values: 17 + 2
        // = 19 keys for QEL2 and 18 + 2 = 20 for QEL4. An added key fails here even when it has a
        // value.
        EXPECT_EQ(zel::test::runJq("length", metadata), std::to_string(c.emptyTexts + 2) + "\n");
        // Two-space indent with sorted keys: jq's own rendering matches byte for byte.
        EXPECT_EQ(shell("tar -xzOf " + path + " metadata.json | jq --indent 2 -S ."), metadata + "\n");
        // A record without extra values still writes the member, as an empty object and not as
        // null.
        EXPECT_EQ(shell("tar -xzOf " + path + " extra.json"), "{}");
    }
}

TEST(CrashDumpArchive, BytesRoundTripKeepsEverything) {
    CrashDumpQEL2 qel2;
    fillIdentity(qel2);
    // Three reports that differ in errorSource, so the comparison further down covers their order
    // as well as their content.
    qel2.crashReports.crashReports = {fullReport(0), fullReport(1), fullReport(2)};
    qel2.crashReports.zelvioCommitHash = "0123456789abcdef";
    qel2.crashReports.deviceId = "18443010";
    // fromBytes chooses the class from the platform in the metadata and returns the base type; the
    // cast below checks the choice, and the assertion guards the dereferences after it.
    const auto loaded2 = CrashDump::fromBytes(qel2.toBytes());
    const auto* back2 = dynamic_cast<const CrashDumpQEL2*>(loaded2.get());
    ASSERT_NE(back2, nullptr);
    expectSameMetadata(qel2, *back2);
    EXPECT_EQ(json(back2->crashReports), json(qel2.crashReports));
    // Index 1 is the thread that fullReport gives 200 frames.
    EXPECT_EQ(back2->crashReports.crashReports[0].threadCallstack[1].callStack.size(), 200u);
    EXPECT_EQ(back2->crashReports.crashReports[0].uptimeNs, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(static_cast<std::int32_t>(back2->crashReports.crashReports[0].processor), -1);

    CrashDumpQEL4 qel4;
    fillIdentity(qel4);
    // The name points outside its folder, yet it has to come back letter for letter: it is carried
    // as a metadata text, while the payload's member name stays fixed.
    qel4.originalFilename = "../core-1.tar.gz";
    // Byte i is the low byte of i * 7, for example 37 * 7 = 259 gives 3. The pattern runs through
    // all 256 values before it repeats, and 70000 bytes go past a 64 KiB boundary, so a lost,
    // doubled or shifted block would be noticed.
    for(int i = 0; i < 70000; ++i) qel4.data.push_back(static_cast<std::uint8_t>(i * 7));
    const auto loaded4 = CrashDump::fromBytes(qel4.toBytes());
    const auto* back4 = dynamic_cast<const CrashDumpQEL4*>(loaded4.get());
    ASSERT_NE(back4, nullptr);
    expectSameMetadata(qel4, *back4);
    EXPECT_EQ(back4->data, qel4.data);
    EXPECT_EQ(back4->originalFilename, "../core-1.tar.gz");
    // The payload member holds the bytes unchanged (python3 reads them back).
    ScratchDir dir;
    qel4.toTar(dir / "d.tar.gz");
    // Python applies the same formula to the extracted member, so the check does not depend on
    // this library's own reader.
    const auto size = zel::test::runPython(
        "import sys, tarfile\n"
        "with tarfile.open(sys.stdin.read().strip()) as t:\n"
        "    d = t.extractfile('crash_dump.tar.gz').read()\n"
        "    print(len(d), all(d[i] == (i * 7) % 256 for i in range(len(d))))\n",
        (dir / "d.tar.gz").string());
    EXPECT_EQ(size, "70000 True\n");
}

TEST(CrashDumpArchive, InvalidUtf8IsReplacedInReportsAndRefusedInMetadata) {
    CrashDumpQEL2 dump;
    Report report = fullReport(0);
    // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes one replacement character. 0xc3
    // opens a two-byte sequence that ends with the text, which gives one more.
    report.prints = {std::string("bad \xff\xfe byte"), std::string("cut \xc3")};
    dump.crashReports.crashReports = {report};
    ScratchDir dir;
    dump.toTar(dir / "d.tar.gz");
    // python3 decodes the member strictly as UTF-8: the invalid bytes became U+FFFD.
    const auto prints = json::parse(zel::test::runPython(
        "import json, sys, tarfile\n"
        "with tarfile.open(sys.stdin.read().strip()) as t:\n"
        "    j = json.loads(t.extractfile('crash_reports.json').read().decode('utf-8', 'strict'))\n"
        "    print(json.dumps(j['crashReports'][0]['prints']))\n",
        (dir / "d.tar.gz").string()));
    // A braced list of plain strings becomes a JSON array here; it would turn into an object only
    // if each element were itself a pair starting with a string.
    EXPECT_EQ(prints, json({"bad \ufffd\ufffd byte", "cut \ufffd"}));

    // Reports replace broken text, but metadata and extra values refuse it: writing such a record
    // throws. Each case spoils a single field of a new record, so the exception can have just that
    // cause.
    const struct {
        const char* why;
        void (*spoil)(CrashDump&);
    } cases[] = {
        {"metadata text", [](CrashDump& d) { d.deviceId = "id \xff"; }},
        {"extra value", [](CrashDump& d) { d["k"] = "v \xc3"; }},
    };
    for(const auto& c : cases) {
        CrashDumpQEL4 bad;
        c.spoil(bad);
        EXPECT_THROW(bad.toTar(dir / "bad.tar.gz"), json::type_error) << c.why;
    }
}

// ---- archives from elsewhere, hostile ones included ---------------------------------------------

struct Member {
    std::string name;
    // Has to be valid UTF-8, because it travels to Python inside a JSON text.
    std::string text;
    std::string symlink;  // non-empty: a symbolic link to this target instead of a file
};

// Writes a tar made by python3's tarfile (pax format) with `compression` "", "gz" or "xz".
void makeArchive(const fs::path& path, const std::vector<Member>& members, const std::string& compression = "gz") {
    // The whole job goes to Python as JSON on standard input, so member names with dots, slashes
    // or quotes need no escaping for a shell.
    json spec = {{"out", path.string()}, {"compression", compression}, {"members", json::array()}};
    for(const auto& m : members) spec["members"].push_back({{"name", m.name}, {"text", m.text}, {"symlink", m.symlink}});
    // TarInfo takes the name as given, with no cleaning, which is how names such as
    // "../metadata.json" get into an archive. The compression text picks tarfile's write mode, and
    // a link entry carries a target but no data.
    zel::test::runPython(
        "import io, json, sys, tarfile\n"
        "spec = json.loads(sys.stdin.read())\n"
        "mode = {'': 'w', 'gz': 'w:gz', 'xz': 'w:xz'}[spec['compression']]\n"
        "with tarfile.open(spec['out'], mode, format=tarfile.PAX_FORMAT) as t:\n"
        "    for m in spec['members']:\n"
        "        info = tarfile.TarInfo(m['name'])\n"
        "        if m['symlink']:\n"
        "            info.type = tarfile.SYMTYPE\n"
        "            info.linkname = m['symlink']\n"
        "            t.addfile(info)\n"
        "        else:\n"
        "            data = m['text'].encode('utf-8', 'surrogateescape')\n"
        "            info.size = len(data)\n"
        "            t.addfile(info, io.BytesIO(data))\n",
        spec.dump());
}

// The smallest collection that reads: all three keys are present and the list is empty. Cases use
// it when the reports are not what they are about.
const std::string kReports = R"({"crashReports": [], "zelvioCommitHash": "c", "deviceId": "d"})";

std::string metadataFor(const std::string& platform) {
    // The null version checks that null reads as an empty text. Most other text fields are absent,
    // so each successful load also shows that absent ones are accepted.
    return json({{"platform", platform}, {"crashdumpVersion", "1.0.0"}, {"deviceId", "dev"}, {"zelvioVersion", nullptr}}).dump();
}

// Qel2 and Qel4 mean that load succeeds and yields that platform; Fails means that it throws, with
// a message that begins with the case's error text.
enum class Expect { Qel2, Qel4, Fails };

TEST(CrashDumpArchive, ArchivesAreReadByTheirExactMemberNamesOnly) {
    // This is where "../metadata.json" would land if it were unpacked relative to a directory
    // directly below /tmp.
    const fs::path escaped = "/tmp/metadata.json";
    ASSERT_FALSE(fs::exists(escaped)) << "a file left by someone else hides what this test checks";
    // Most failing cases are broken in one place, which pins the order of the checks too: the QEL3
    // archive has no payload either, yet the error is about the platform, so the platform is
    // judged before the payload is looked for.
    const struct {
        const char* why;
        std::vector<Member> members;
        std::string compression;
        Expect expect;
        std::string error;  // the start of load's error text
    } cases[] = {
        {"a QEL2 archive", {{"metadata.json", metadataFor("QEL2"), ""}, {"extra.json", "{}", ""}, {"crash_reports.json", kReports, ""}}, "gz", Expect::Qel2, ""},
        {"uncompressed", {{"metadata.json", metadataFor("QEL2"), ""}, {"crash_reports.json", kReports, ""}}, "", Expect::Qel2, ""},
        {"xz compressed", {{"metadata.json", metadataFor("QEL4"), ""}, {"crash_dump.tar.gz", "", ""}}, "xz", Expect::Qel4, ""},
        {"platform in lower case", {{"metadata.json", metadataFor("qel2"), ""}, {"crash_reports.json", kReports, ""}}, "gz", Expect::Qel2, ""},
        {"members inside a folder count as missing",
         {{"dump/metadata.json", metadataFor("QEL2"), ""}, {"dump/crash_reports.json", kReports, ""}},
         "gz",
         Expect::Fails,
         "Invalid crash dump tar: missing metadata.json"},
        {"a member that climbs out is not read, nor written outside",
         {{"../metadata.json", metadataFor("QEL2"), ""}, {"./crash_reports.json", kReports, ""}},
         "gz",
         Expect::Fails,
         "Invalid crash dump tar: missing metadata.json"},
        {"a symbolic link named metadata.json is not followed: no content, no JSON",
         {{"metadata.json", "", "/etc/passwd"}, {"crash_reports.json", kReports, ""}},
         "gz",
         Expect::Fails,
         "[json.exception.parse_error.101]"},
        {"no platform", {{"metadata.json", R"({"deviceId": "x"})", ""}}, "gz", Expect::Fails, "Invalid crash dump metadata: missing platform field"},
        {"metadata not an object", {{"metadata.json", R"(["QEL2"])", ""}}, "gz", Expect::Fails, "Invalid crash dump metadata: missing platform field"},
        {"QEL3 has no crash dump class", {{"metadata.json", metadataFor("QEL3"), ""}}, "gz", Expect::Fails, "Unsupported platform in crash dump: QEL3"},
        {"unknown platform", {{"metadata.json", metadataFor("QEL9"), ""}}, "gz", Expect::Fails, "Unknown platform: QEL9"},
        {"QEL2 without reports", {{"metadata.json", metadataFor("QEL2"), ""}}, "gz", Expect::Fails, "Invalid crash dump tar: missing crash_reports.json"},
        {"QEL4 without payload", {{"metadata.json", metadataFor("QEL4"), ""}}, "gz", Expect::Fails, "Invalid crash dump tar: missing crash_dump.tar.gz"},
        {"a metadata number is a type error",
         {{"metadata.json", R"({"platform": "QEL4", "deviceId": 5})", ""}, {"crash_dump.tar.gz", "x", ""}},
         "gz",
         Expect::Fails,
         "[json.exception.type_error.302]"},
        {"an empty member is a parse error", {{"metadata.json", "", ""}}, "gz", Expect::Fails, "[json.exception.parse_error.101]"},
        {"a report key missing",
         {{"metadata.json", metadataFor("QEL2"), ""},
          {"crash_reports.json", R"({"crashReports": [], "deviceId": "d"})", ""}},
         "gz",
         Expect::Fails,
         "[json.exception.out_of_range.403] key 'zelvioCommitHash' not found"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        // The file is called in.tar whatever its compression, so the loader has to recognise gzip,
        // xz or plain tar by content and not by the file extension.
        makeArchive(dir / "in.tar", c.members, c.compression);
        try {
            const auto dump = CrashDump::load(dir / "in.tar");
            // A load that should have failed ends the test here; the assertion returns from the
            // test and does not pass through the handler below.
            ASSERT_NE(c.expect, Expect::Fails) << "loaded";
            EXPECT_EQ(dump->getPlatform(), c.expect == Expect::Qel2 ? zel::Platform::QEL2 : zel::Platform::QEL4);
            EXPECT_EQ(dump->deviceId, "dev");
            EXPECT_EQ(dump->zelvioVersion, "") << "null reads as the empty text";
            // One case brings an extra.json holding an empty object and the other loading cases
            // have none; both must give the same empty object.
            EXPECT_EQ(dump->extra, json::object());
        } catch(const std::exception& e) {
            EXPECT_EQ(c.expect, Expect::Fails) << e.what();
            // rfind with position 0 can match at the very start only, so this is a prefix test.
            // For a case that should load the expected text is empty and matches anything, so
            // there the expectation above is the one that reports the exception.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        // Runs after success and failure alike, so a stray file is reported with the case that
        // wrote it.
        EXPECT_FALSE(fs::exists(escaped));
    }

    // The constructors read the same members with their own text for a missing metadata file.
    ScratchDir dir;
    // The reports lie at the top level and only the metadata is in a folder, so the error can
    // concern nothing but the metadata.
    makeArchive(dir / "folder.tar.gz", {{"a/metadata.json", metadataFor("QEL2"), ""}, {"crash_reports.json", kReports, ""}});
    try {
        CrashDumpQEL2 dump(dir / "folder.tar.gz");
        ADD_FAILURE() << "constructed";
    } catch(const std::runtime_error& e) {
        // The full text is compared: the constructor says "metadata file" where load says
        // "metadata.json", and callers see both forms.
        EXPECT_STREQ(e.what(), "Invalid crash dump tar: missing metadata file");
    }
}

TEST(CrashDumpArchive, ExtraMembersAndIndexOperators) {
    const struct {
        const char* why;
        std::vector<Member> extra;
        json expected;
    } cases[] = {
        {"no extra.json", {}, json::object()},
        {"null", {{"extra.json", "null", ""}}, json::object()},
        {"an array is kept", {{"extra.json", "[1, 2]", ""}}, json::array({1, 2})},
        {"an object", {{"extra.json", R"({"b": 1})", ""}}, json({{"b", 1}})},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        // The two members a QEL4 record needs, with an empty payload; each case then adds at most
        // an extra.json.
        std::vector<Member> members = {{"metadata.json", metadataFor("QEL4"), ""}, {"crash_dump.tar.gz", "", ""}};
        members.insert(members.end(), c.extra.begin(), c.extra.end());
        makeArchive(dir / "x.tar.gz", members);
        CrashDumpQEL4 dump(dir / "x.tar.gz");
        EXPECT_EQ(dump.extra, c.expected);
        EXPECT_TRUE(dump.data.empty());
        if(c.expected.is_array()) {
            // An array taken from the archive stays an array, so a lookup by text key is a type
            // error instead of silently replacing the content.
            EXPECT_THROW(dump["k"], json::type_error);
        }
    }

    CrashDumpQEL2 dump;
    // A const reference to the same object, so that the const overload of the index operator is
    // called and its effect can be read through dump.
    const CrashDump& constDump = dump;
    EXPECT_THROW(constDump["missing"], json::out_of_range);
    EXPECT_EQ(dump.extra, json::object()) << "the const lookup inserts nothing";
    // The non-const operator follows the JSON library's rule: a missing key is inserted with the
    // value null, which the next line sees in extra.
    EXPECT_TRUE(dump["missing"].is_null());
    EXPECT_EQ(dump.extra, json({{"missing", nullptr}}));
    // A null extra turns into an object at the first write through the index operator, so code
    // that resets it this way can go on adding keys.
    dump.extra = nullptr;
    dump["k"] = 1;
    EXPECT_EQ(constDump["k"], 1);
}

// ---- the report JSON ------------------------------------------------------------------------------

json frameJson() {
    return {{"callSite", 1}, {"calledTarget", 2}, {"framePointer", 3}, {"context", "c"}};
}

// The id is a JSON value and not a number, so that cases can put a float or a boolean in its
// place.
json threadJson(json id = 7) {
    return {{"threadId", id},     {"threadName", "t"}, {"threadStatus", "s"},         {"stackBottom", 1},
            {"stackTop", 2},      {"stackPointer", 3}, {"instructionPointer", 4},     {"callStack", json::array({frameJson()})}};
}

// A complete report that reads without error. Each case below starts from a new copy and changes
// one thing, so the outcome belongs to that change. The unknown key shows that the reader ignores
// what it does not know.
json reportJson() {
    return {{"processor", 1},
            {"errorSource", "e"},
            {"crashedThreadId", 2},
            {"errorSourceInfo",
             {{"assertContext", {{"fileName", "f"}, {"functionName", "g"}, {"line", 3}}},
              {"trapContext", {{"trapNumber", 4}, {"trapAddress", 5}, {"trapName", "n"}}},
              {"errorId", 6}}},
            {"threadCallstack", json::array({threadJson()})},
            {"prints", json::array({"p"})},
            {"uptimeNs", 7},
            {"timerRaw", 8},
            {"statusFlags", 9},
            {"undefinedKey", "ignored"}};
}

TEST(CrashReportJson, WrittenFormAndReaderRules) {
    // Empty lists are arrays; keys sorted; numbers decimal.
    EXPECT_EQ(json(CrashDumpQEL2::CrashReportCollection{}).dump(), R"({"crashReports":[],"deviceId":"","zelvioCommitHash":""})");
    Report empty;
    empty.threadCallstack.resize(1);
    empty.threadCallstack[0].stackPointer = 4294967295u;
    const json written = empty;
    EXPECT_EQ(written.at("prints"), json::array());
    EXPECT_EQ(written.at("threadCallstack")[0].at("callStack"), json::array());
    // Looks at the text itself: the largest 32-bit value has to appear as plain digits, neither
    // negative nor in exponent form.
    EXPECT_NE(written.dump().find("\"stackPointer\":4294967295"), std::string::npos);
    EXPECT_EQ(written.get<Report>().threadCallstack.size(), 1u);

    const auto report = reportJson().get<Report>();
    // An unknown key is not only tolerated but dropped: it does not come back when the report is
    // written again.
    EXPECT_EQ(json(report).contains("undefinedKey"), false);
    EXPECT_EQ(json(report).at("errorSourceInfo").at("trapContext").at("trapAddress"), 5);

    // Integers and floats follow different rules. 4294967297 is 2^32 + 1, so narrowing to 32 bits
    // leaves 1, while 7.9 loses its fraction and gives 7. A float outside the field's range throws
    // instead: 1.8446744073709552e19 is exactly 2^64, one above the largest 64-bit value. Cases
    // that expect an error have no check function.
    const struct {
        const char* why;
        json value;
        const char* error;  // empty: reads, and `check` holds
        bool (*check)(const Report&);
    } cases[] = {
        {"a float thread id is truncated", [] { auto r = reportJson(); r["threadCallstack"][0] = threadJson(7.9); return r; }(), "",
         [](const Report& r) { return r.threadCallstack[0].threadId == 7; }},
        {"a boolean thread id is 1", [] { auto r = reportJson(); r["threadCallstack"][0] = threadJson(true); return r; }(), "",
         [](const Report& r) { return r.threadCallstack[0].threadId == 1; }},
        {"an integer outside 32 bits is narrowed", [] { auto r = reportJson(); r["crashedThreadId"] = 4294967297ull; return r; }(), "",
         [](const Report& r) { return r.crashedThreadId == 1; }},
        {"processor -1", [] { auto r = reportJson(); r["processor"] = -1; return r; }(), "",
         [](const Report& r) { return static_cast<std::int32_t>(r.processor) == -1; }},
        {"a 64-bit field refuses a boolean", [] { auto r = reportJson(); r["uptimeNs"] = true; return r; }(),
         "[json.exception.type_error.302] type must be number, but is boolean", nullptr},
        {"prints null", [] { auto r = reportJson(); r["prints"] = nullptr; return r; }(), "[json.exception.type_error.302] type must be array, but is null",
         nullptr},
        {"a frame without context", [] { auto r = reportJson(); r["threadCallstack"][0]["callStack"][0].erase("context"); return r; }(),
         "[json.exception.out_of_range.403] key 'context' not found", nullptr},
        {"a text that is a number", [] { auto r = reportJson(); r["errorSource"] = 1; return r; }(),
         "[json.exception.type_error.302] type must be string, but is number", nullptr},
        {"a record that is no object", [] { auto r = reportJson(); r["errorSourceInfo"] = json::array(); return r; }(),
         "[json.exception.type_error.304] cannot use at() with array", nullptr},
        // Converting a float that does not fit its field would be undefined: refused, naming the key.
        {"a float beyond 32 bits", [] { auto r = reportJson(); r["crashedThreadId"] = 1e20; return r; }(),
         "[json.exception.out_of_range.406] key 'crashedThreadId'", nullptr},
        {"a float of 2^64 in 64 bits", [] { auto r = reportJson(); r["timerRaw"] = 1.8446744073709552e19; return r; }(),
         "[json.exception.out_of_range.406] key 'timerRaw'", nullptr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            const auto read = c.value.get<Report>();
            // Returns from the test when a value that should be refused was read, so the null
            // check function of such a case is never called.
            ASSERT_STREQ(c.error, "") << "read";
            EXPECT_TRUE(c.check(read));
        } catch(const json::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            // An empty error text would pass the prefix test above with any message, so this line
            // is what fails when a case that should read throws.
            EXPECT_STRNE(c.error, "");
        }
    }

    // A failure inside a list leaves the caller's list as it was.
    CrashDumpQEL2::CrashReportCollection kept;
    kept.crashReports.resize(2);
    // The first report is valid and the second is an empty object, so the failure comes after one
    // element has already been converted.
    json broken = {{"crashReports", json::array({reportJson(), json::object()})}, {"zelvioCommitHash", ""}, {"deviceId", ""}};
    // Calls from_json on an existing object, because get<T>() would build a new one and leave no
    // caller's list to look at.
    EXPECT_THROW(zel::from_json(broken, kept), json::out_of_range);
    EXPECT_EQ(kept.crashReports.size(), 2u);
}

}  // namespace

namespace {

std::vector<std::uint8_t> fileBytes(const fs::path& path) {
    // Binary mode and the stream buffer iterators deliver the bytes unchanged, whitespace
    // included, as a compressed archive needs.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every operation takes its own temporary directory and removes it again, on failure as on
// success. The operations run in a child process with a private, empty /tmp (a mount namespace of
// its own), so that other tests' directories cannot hide or fake a leftover; what is left in /tmp
// afterwards is the leftover.
TEST(CrashDumpArchive, FailedOperationsRemoveTheirTemporaryDirectoriesAsSuccessfulOnesDo) {
    // The hostile and broken archives are made here, outside the child's /tmp, and handed over as bytes.
    ScratchDir dir;
    const struct {
        const char* why;
        std::vector<Member> members;
        std::string compression;
        bool loads;
    } cases[] = {
        {"a good QEL2 archive", {{"metadata.json", metadataFor("QEL2"), ""}, {"crash_reports.json", kReports, ""}}, "gz", true},
        {"metadata only in a folder", {{"dump/metadata.json", metadataFor("QEL2"), ""}}, "gz", false},
        {"a symbolic link for metadata", {{"metadata.json", "", "/etc/passwd"}}, "gz", false},
        {"QEL4 without its payload", {{"metadata.json", metadataFor("QEL4"), ""}}, "xz", false},
        {"a report key missing", {{"metadata.json", metadataFor("QEL2"), ""}, {"crash_reports.json", R"({"crashReports": []})", ""}}, "", false},
        {"metadata that is no JSON", {{"metadata.json", "{", ""}}, "gz", false},
        {"an unknown platform", {{"metadata.json", metadataFor("QEL9"), ""}}, "gz", false},
    };
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> archives;
    for(const auto& c : cases) {
        // Each round overwrites the same file, so its bytes are read into memory before the next
        // case is written.
        makeArchive(dir / "case.tar", c.members, c.compression);
        archives.emplace_back(fileBytes(dir / "case.tar"), c.loads);
    }
    // Nine bytes of text, less than one 512-byte tar block and with no compression header.
    archives.emplace_back(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'r'}, false);

    // The child gets its own copy of the archives. Assertions made there would not reach the
    // parent's test result, so the child counts what goes wrong and reports through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if(child == 0) {
        // The order matters: first a mount namespace of its own, then the whole tree marked
        // private so that mounts no longer spread to the host, and only then the empty /tmp.
        // Without the needed privileges the child leaves with 77, which the parent turns into a
        // skip. _exit runs no destructors, so the child does not remove the parent's scratch
        // directory.
        if(::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
           || ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
            ::_exit(77);
        }
        int wrong = 0;
        // Each archive has to do what its flag says: load when true, throw when false. Either
        // mismatch adds one to wrong.
        for(const auto& [bytes, loads] : archives) {
            try {
                const auto loaded = CrashDump::fromBytes(bytes);
                wrong += loaded && loads ? 0 : 1;
            } catch(const std::exception&) {
                wrong += loads ? 1 : 0;
            }
        }
        // Writing fails when the archive cannot be created; the member files go with their folder.
        CrashDumpQEL4 qel4;
        qel4.data = {1, 2, 3};
        try {
            // The target folder does not exist, so the archive cannot be created after the
            // record's content was prepared; reaching the next line means that no error was
            // raised.
            qel4.toTar("/nonexistent-folder/dump.tar.gz");
            ++wrong;
        } catch(const std::exception&) {
        }
        // Metadata that cannot be written as UTF-8 fails before the archive is made.
        CrashDumpQEL2 broken;
        broken.deviceId = "\xff";
        try {
            broken.toBytes();
            ++wrong;
        } catch(const std::exception&) {
        }
        // And the successful round trips.
        try {
            const auto back = CrashDump::fromBytes(qel4.toBytes());
            wrong += back->getPlatform() == zel::Platform::QEL4 ? 0 : 1;
        } catch(const std::exception&) {
            ++wrong;
        }
        int left = 0;
        // /tmp was empty when it was mounted and only the operations above used it, so each entry
        // found now is a leftover.
        for(const auto& entry : fs::directory_iterator("/tmp")) {
            // Goes to stderr, which is unbuffered, because _exit does not flush the stdio buffers.
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            ++left;
        }
        ::_exit(left == 0 && wrong == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to be settled before the status is
    // decoded.
    ASSERT_TRUE(WIFEXITED(status));
    if(WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a temporary directory was left behind or an operation gave the wrong outcome (see the lines above)";
}

}  // namespace
