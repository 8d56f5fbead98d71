// Crash-log upload: digests against sha1sum, the names and enumeration texts as tables, the form
// read back by npm busboy (part order, file names, contents), the switches, and a device whose close
// never waits long for a service that does not answer.
#include <fstream>
#include <future>
#include <sstream>

#include "cloud/CloudFixture.hpp"
#include "support/Emulator.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogCollection.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace logCollection;

// sha1sum prints 40 hex digits followed by the file name; the cut keeps the digits.
std::string sha1sum(const fs::path& file) {
    return test::run("sha1sum " + test::quoted(file)).substr(0, 40);
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned so that bytes from 0x80 up give valid indexes: 0xff becomes 15
    // and 15, "ff". A signed char would shift to a negative index.
    for(unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

/// The members of a gzip-compressed tar archive as GNU tar lists them, one per entry, in order.
std::vector<std::string> tarMembers(const fs::path& archive) {
    std::vector<std::string> names;
    std::istringstream listing(test::run("tar -tzf " + test::quoted(archive)));
    for(std::string line; std::getline(listing, line);) names.push_back(line);
    return names;
}

/// One member of the archive, as tar extracts it.
nlohmann::json tarJson(const fs::path& archive, const std::string& member) {
    // -O writes the member to standard output, so nothing is unpacked on disk. Text that is not
    // JSON makes parse throw, which fails the test.
    return nlohmann::json::parse(test::run("tar -xzOf " + test::quoted(archive) + " " + member));
}

/// Every regular file below `folder`.
std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    // A folder that was never created counts as empty; the iterator would throw on it. Checks that
    // nothing was kept rely on this.
    if(!fs::exists(folder)) return files;
    for(const auto& entry : fs::recursive_directory_iterator(folder)) {
        if(entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

// Exactly 40 lower-case digits, the form sha1sum prints; upper-case hex is refused.
bool isSha1Text(const std::string& text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The crash time of a dump, in the form the record keeps it (Unix milliseconds or their text).
[[maybe_unused]] void stampInto(std::int64_t& field, std::int64_t ms) {
    field = ms;
}
[[maybe_unused]] void stampInto(std::string& field, std::int64_t ms) {
    field = std::to_string(ms);
}
// The field's own type picks the overload, since a non-const reference accepts no conversion. A
// text field gets "1700000000123", an integer field the number itself. The overload not picked
// stays uncalled, hence maybe_unused.
void stamp(CrashDump& dump, std::int64_t ms) {
    stampInto(dump.crashdumpTimestamp, ms);
}

TEST(CrashUploadNames, DigestsMatchSha1sumAndNamesAndEnumerationsReadAsTables) {
    test::TempDir dir;
    std::string binary;
    // As 7 is odd, i * 7 % 256 passes through all 256 byte values before repeating: 0, 7, 14, up
    // to 252, then 3. The 70000 bytes also exceed 64 KiB.
    for(int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
    // The explicit length 3 keeps the zero byte inside "a\0b"; built from the literal alone, the
    // string would end after "a".
    for(const std::string& data : {std::string(), std::string("abc"), std::string("a\0b", 3), binary}) {
        const auto file = dir.path() / "data";
        // The temporary stream closes at the end of this statement, so sha1sum reads a complete
        // file. Opening truncates, which lets all four inputs share one name.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        EXPECT_EQ(calculateSHA1(data), sha1sum(file)) << data.size() << " bytes";
    }

    // Letters, digits, '-' and '_' stay, and any other byte in these rows turns into one '_', so
    // the length is kept: "30.5+02:00" becomes "30_5_02_00".
    const std::vector<std::pair<std::string, std::string>> stamps{
        {"2025-06-01 10:20:30.5+02:00", "2025-06-01_10_20_30_5_02_00"},
        {"abc-XYZ_09", "abc-XYZ_09"},
        {"\xc3\xa9/..", "_____"},  // every byte of a two-byte character, a separator and two dots
        {"", ""},
    };
    for(const auto& [in, out] : stamps) EXPECT_EQ(sanitizeCrashDumpTimestamp(in), out) << in;

    // The same dump is used before and after stamping, so the check for the unknown time has to
    // come first.
    CrashDumpQEL2 dump;
    EXPECT_EQ(getCrashDumpFilename(dump), "crash_dump_unknown_time.tar.gz") << "never stamped";
    stamp(dump, 1700000000123);
    EXPECT_EQ(getCrashDumpFilename(dump), "crash_dump_1700000000123.tar.gz");

    // The table holds plain integers so that it can include values outside the enumeration, such
    // as 7, which must give a text too. It also pins the numbers behind the enumerators.
    const std::vector<std::pair<int, std::string>> platforms{
        {0, "X_LINK_ANY_PLATFORM"}, {2450, "X_LINK_MYRIAD_2"}, {2480, "X_LINK_MYRIAD_X"}, {3000, "X_LINK_QEL3"}, {4000, "X_LINK_QEL4"}, {7, "INVALID_ENUM_VALUE"}};
    for(const auto& [value, text] : platforms) EXPECT_EQ(platformToString(static_cast<XLinkPlatform_t>(value)), text) << value;
    // The invalid rows lie on both sides of the range: 12 above the last named value and -1 below
    // zero.
    const std::vector<std::pair<int, std::string>> protocols{
        {0, "X_LINK_USB_VSC"}, {4, "X_LINK_TCP_IP"}, {6, "X_LINK_TCP_IP_OR_LOCAL_SHDMEM"}, {7, "X_LINK_USB_EP"}, {9, "X_LINK_ANY_PROTOCOL"}, {12, "INVALID_ENUM_VALUE"}, {-1, "INVALID_ENUM_VALUE"}};
    for(const auto& [value, text] : protocols) EXPECT_EQ(protocolToString(static_cast<XLinkProtocol_t>(value)), text) << value;
}

class CrashUpload : public test::CloudTest {
   protected:
    void SetUp() override {
        // The base set-up creates standIn, which the next line dereferences, so it must run first.
        CloudTest::SetUp();
        setenv("ZELVIO_CRASHDUMP_UPLOAD_URL", standIn->base().c_str(), 1);
        // The form test expects this id, platform and protocol back as text, so a change here must
        // be made there too.
        info = DeviceInfo("127.0.0.1", "14442C10D13EABCE00", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    }
    /// The parts of a recorded form as busboy reads them.
    nlohmann::json formOf(const test::CloudRequest& request) const {
        const auto body = dir.path() / "form.bin";
        std::ofstream(body, std::ios::binary).write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
        // The content type is passed along because it holds the boundary that separates the parts.
        // It is quoted since its ';' would otherwise end the shell command.
        return nlohmann::json::parse(test::run("node " + test::quoted(fs::path(ZELVIO_CLOUD_NODE_TOOLS) / "read-form.js") + " '" + request.contentType + "' " + test::quoted(body)));
    }
    static std::vector<std::string> namesOf(const nlohmann::json& form) {
        std::vector<std::string> names;
        // A part without a name yields an empty string instead of an exception, so it shows up as
        // a difference in the compared list.
        for(const auto& part : form) names.push_back(part.value("name", ""));
        return names;
    }
    DeviceInfo info;
};

TEST_F(CrashUpload, TheFormCarriesTheFilesTheirDigestsAndTheDeviceInThisOrder) {
    // With no scripted answers the fallback serves any number of requests; this test sends two
    // forms.
    standIn->script("/logs", {}, {200, "ok"});
    std::string dumpBytes = "dump\0bytes\xff";
    dumpBytes += std::string(5000, 'z');
    // The members are content, digest and file name, in that order. The schema has no file name,
    // which the form shows as filename="".
    const FileWithSHA1 pipeline{"{\"nodes\":[]}", calculateSHA1("{\"nodes\":[]}"), ""};
    const FileWithSHA1 dump{dumpBytes, calculateSHA1(dumpBytes), "crash_dump_1700000000123.tar.gz"};
    ASSERT_TRUE(sendLogsToServer(pipeline, dump, info));
    ASSERT_EQ(standIn->count("/logs"), 1u);
    const auto request = standIn->requests("/logs").front();
    EXPECT_EQ(request.method, "POST");
    // rfind with position 0 is a starts-with test. The boundary after the prefix is left open.
    EXPECT_EQ(request.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << request.contentType;

    const auto form = formOf(request);
    // This list fixes the positions that the checks below use as indexes: 0 is the schema, 2 the
    // dump, 4 to 8 the texts about the device and host.
    EXPECT_EQ(namesOf(form), (std::vector<std::string>{"pipelineFile", "pipelineId", "crashDumpFile", "crashDumpId", "platform", "connectionType", "osPlatform", "zelVioVersion", "productId"}));
    // The schema goes as a file part with an empty name; busboy reads such a part as a field.
    EXPECT_NE(request.body.find("Content-Disposition: form-data; name=\"pipelineFile\"; filename=\"\""), std::string::npos);
    EXPECT_EQ(form[0].value("value", ""), pipeline.content);
    EXPECT_EQ(form[2].value("kind", ""), "file");
    EXPECT_EQ(form[2].value("filename", ""), "crash_dump_1700000000123.tar.gz");
    // The file part is compared as hex, because its bytes need not be valid text in the JSON that
    // the reader prints.
    EXPECT_EQ(form[2].value("hex", ""), hexOf(dumpBytes));
    // The ids are the contents' SHA-1 digests, as sha1sum computes them.
    const auto dumpFile = dir.path() / "dump.bin";
    std::ofstream(dumpFile, std::ios::binary).write(dumpBytes.data(), static_cast<std::streamsize>(dumpBytes.size()));
    EXPECT_EQ(form[3].value("value", ""), sha1sum(dumpFile));
    EXPECT_EQ(form[1].value("value", ""), pipeline.sha1);
    // Each row pairs a position in the form with its text. The version is expected as the library
    // version followed by a bare "-".
    const std::vector<std::pair<std::size_t, std::string>> texts{
        {4, "X_LINK_MYRIAD_X"}, {5, "X_LINK_TCP_IP"}, {6, "Linux"}, {7, std::string(LIBRARY_VERSION) + "-"}, {8, "14442C10D13EABCE00"}};
    for(const auto& [index, text] : texts) {
        EXPECT_EQ(form[index].value("kind", ""), "field") << index;
        EXPECT_EQ(form[index].value("value", ""), text) << index;
    }

    // Without a schema the two pipeline parts go and the rest keep their order.
    ASSERT_TRUE(sendLogsToServer(std::nullopt, dump, info));
    // Requests are kept in order of arrival, so back() is the form just sent and front() would
    // still be the first one.
    EXPECT_EQ(namesOf(formOf(standIn->requests("/logs").back())),
              (std::vector<std::string>{"crashDumpFile", "crashDumpId", "platform", "connectionType", "osPlatform", "zelVioVersion", "productId"}));
}

TEST_F(CrashUpload, OnlyStatus200CountsAndAFormWithoutFilesIsNeverSent) {
    test::LogCapture log;
    const FileWithSHA1 dump{"d", calculateSHA1("d"), "crash_dump_unknown_time.tar.gz"};
    // 201 is a success in HTTP terms, yet the upload must report it as a failure.
    const std::vector<std::pair<int, bool>> statuses{{200, true}, {201, false}, {404, false}, {500, false}};
    for(const auto& [status, sent] : statuses) {
        // Each call replaces the previous script and holds one answer, with the default 200 behind
        // it. A second attempt after a 404 would therefore meet a 200 and turn the expected false
        // into true.
        standIn->script("/logs", {{status, "answer " + std::to_string(status)}});
        EXPECT_EQ(sendLogsToServer(std::nullopt, dump, info), sent) << status;
    }
    EXPECT_EQ(log.lines("Failed to send logs, status code: 201, answer 201").size(), 1u);
    // The loop above has already sent requests, so the check compares with the count before the
    // call instead of with zero.
    const auto before = standIn->count("/logs");
    EXPECT_FALSE(sendLogsToServer(std::nullopt, std::nullopt, info));
    EXPECT_EQ(standIn->count("/logs"), before);
    EXPECT_EQ(log.lines("Incorrect usage of sendLogsToServer, at least one of the files must be present").size(), 1u);
}

TEST_F(CrashUpload, AStoredDumpIsUploadedWithItsSchemaAndNamedByItsTime) {
    test::LogCapture log;
    standIn->script("/logs", {}, {200, "ok"});
    const auto folder = dir.path() / "dumps";
    // The folder has to exist before the dump is logged: a setting that names a missing folder is
    // ignored in favour of the cache folder.
    fs::create_directories(folder);
    setenv("ZELVIO_CRASHDUMP", folder.c_str(), 1);
    CrashDumpQEL2 dump;
    stamp(dump, 1700000000123);
    PipelineSchema schema;
    logCrashDump(schema, dump, info);
    // The count is read without waiting, so the upload must be finished when logCrashDump returns.
    ASSERT_EQ(standIn->count("/logs"), 1u);
    const auto form = formOf(standIn->requests("/logs").front());
    // Nine parts is the full form, schema included. The assertion stops the test before the
    // indexes below could miss.
    ASSERT_EQ(form.size(), 9u);
    EXPECT_EQ(form[2].value("filename", ""), "crash_dump_1700000000123.tar.gz");
    // The schema part is the schema's compact JSON; the kept file is still written.
    EXPECT_EQ(form[0].value("value", ""), nlohmann::json(schema).dump());
    const auto kept = filesBelow(folder);
    ASSERT_EQ(kept, std::vector<fs::path>{folder / "crash_dump_1700000000123.tar.gz"}) << "straight into the named folder";
    // One archive must serve both uses. Packing it twice could give different bytes, and then the
    // digest sent would not fit the file kept.
    EXPECT_EQ(hexOf(test::fileText(kept[0].string())), form[2].value("hex", "")) << "the archive kept is the archive sent";
    EXPECT_EQ(log.lines("Logs sent successfully").size(), 1u);
    EXPECT_EQ(log.lines("Crash dump logs sent to server").size(), 1u);
}

// The archive a dump leaves under the cache folder: crashdumps / its SHA-1 / its name, opened with
// tar and its metadata read back.
void expectArchiveUnderTheCache(const fs::path& cache, const std::string& deviceId) {
    const auto kept = filesBelow(cache / "crashdumps");
    // In a helper, ASSERT ends only the helper and not the calling test. It guards kept[0] here,
    // and both callers make this their last step.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), "crash_dump_unknown_time.tar.gz");
    // Going up twice removes the file name and the digest folder, which leaves the crashdumps
    // folder itself.
    EXPECT_EQ(kept[0].parent_path().parent_path(), cache / "crashdumps");
    EXPECT_TRUE(isSha1Text(kept[0].parent_path().filename().string())) << kept[0];
    EXPECT_EQ(kept[0].parent_path().filename().string(), sha1sum(kept[0])) << "the folder is named by the archive's digest";
    // The comparison covers the order of the members as well as their names.
    EXPECT_EQ(tarMembers(kept[0]), (std::vector<std::string>{"metadata.json", "extra.json", "crash_reports.json"}));
    const auto metadata = tarJson(kept[0], "metadata.json");
    EXPECT_EQ(metadata.at("platform"), "QEL2");
    EXPECT_EQ(metadata.at("deviceId"), deviceId);
}

TEST_F(CrashUpload, FeedbackSwitchedOffKeepsTheDumpOnThisMachine) {
    test::LogCapture log;
    // Any non-empty value, "0" included, switches the upload off.
    setenv("ZELVIO_DISABLE_FEEDBACK", "0", 1);
    CrashDumpQEL2 dump;
    dump.deviceId = "14442C10D13EABCE00";
    // ZELVIO_CRASHDUMP is not set in this test, so the archive is looked for under the cache
    // folder.
    logCrashDump(std::nullopt, dump, info);
    EXPECT_EQ(standIn->count("/logs"), 0u);
    EXPECT_EQ(log.lines("Crash dump upload disabled by environment.").size(), 1u);
    expectArchiveUnderTheCache(cache, "14442C10D13EABCE00");
}

TEST_F(CrashUpload, CollectionSwitchedOffKeepsTheDumpOnThisMachine) {
    test::LogCapture log;
    // This second switch must have the same outcome as the feedback switch, down to the log line.
    setenv("ZELVIO_DISABLE_CRASHDUMP_COLLECTION", "on", 1);
    CrashDumpQEL2 dump;
    dump.deviceId = "14442C10D13EABCE00";
    logCrashDump(std::nullopt, dump, info);
    EXPECT_EQ(standIn->count("/logs"), 0u);
    EXPECT_EQ(log.lines("Crash dump upload disabled by environment.").size(), 1u);
    expectArchiveUnderTheCache(cache, "14442C10D13EABCE00");
}

TEST_F(CrashUpload, TheArchiveGoesToTheNamedFolderOrElseUnderTheCacheFolder) {
    const auto named = dir.path() / "named";
    const auto aFile = dir.path() / "a-file";
    fs::create_directories(named);
    std::ofstream(aFile) << "not a folder";
    // With uploading switched off, the cases below differ only in where the archive is stored.
    setenv("ZELVIO_DISABLE_FEEDBACK", "1", 1);
    // underCache tells which of the two places must hold the archive; warned tells whether the
    // setting is reported as ignored. An unset variable uses the cache folder without a warning,
    // while an unusable path uses it with one.
    struct Case {
        const char* why;
        std::optional<fs::path> setting;
        bool underCache;
        bool warned;
    };
    const std::vector<Case> cases{
        {"unset: the cache folder", std::nullopt, true, false},
        {"an existing folder: straight into it", named, false, false},
        {"a regular file: ignored, the cache folder", aFile, true, true},
        {"a missing folder: ignored, the cache folder", dir.path() / "missing", true, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Leftovers of the previous case would break the count of one. The named folder is emptied
        // but not removed, because it must exist for the case that uses it.
        fs::remove_all(cache / "crashdumps");
        for(const auto& file : filesBelow(named)) fs::remove(file);
        if(c.setting) {
            setenv("ZELVIO_CRASHDUMP", c.setting->c_str(), 1);
        } else {
            unsetenv("ZELVIO_CRASHDUMP");
        }
        // A new capture for each case starts with empty text, so the line counts below cover one
        // call.
        test::LogCapture log;
        CrashDumpQEL2 dump;
        dump.crashdumpTimestamp = "2025-06-01 10:20:30.5+02:00";
        logCrashDump(std::nullopt, dump, info);
        // The helper searches below the chosen folder, so the digest folder in between does not
        // matter for this lookup.
        const auto kept = c.underCache ? filesBelow(cache / "crashdumps") : filesBelow(named);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].filename(), "crash_dump_2025-06-01_10_20_30_5_02_00.tar.gz");
        if(c.underCache) {
            EXPECT_EQ(kept[0].parent_path().filename().string(), sha1sum(kept[0]));
            EXPECT_TRUE(filesBelow(named).empty());
        }
        // Only the file name is sanitized; the metadata keeps the time stamp with its dots, colons
        // and plus sign.
        EXPECT_EQ(tarJson(kept[0], "metadata.json").at("crashdumpTimestamp"), "2025-06-01 10:20:30.5+02:00");
        EXPECT_EQ(log.lines("ZELVIO_CRASHDUMP is set to a non-directory path, ignoring").size(), c.warned ? 1u : 0u);
        EXPECT_EQ(log.lines("Device with id 14442C10D13EABCE00 has crashed. Crash dump logs are stored in: " + kept[0].string() + " - please report to developers.").size(), 1u);
    }
    // "0" keeps nothing at all.
    fs::remove_all(cache / "crashdumps");
    // "0" is a switch here and not the name of a folder. The cache was emptied just before, so
    // whatever is found there would come from this call.
    setenv("ZELVIO_CRASHDUMP", "0", 1);
    CrashDumpQEL2 dump;
    logCrashDump(std::nullopt, dump, info);
    EXPECT_TRUE(filesBelow(cache / "crashdumps").empty());
}

TEST_F(CrashUpload, WithoutAnAddressNothingIsSent) {
    // The set-up has filled in the address, so it is taken away again. This test sets neither of
    // the switches that disable uploading, which leaves the missing address as the reason for
    // silence.
    unsetenv("ZELVIO_CRASHDUMP_UPLOAD_URL");
    test::LogCapture log;
    CrashDumpQEL2 dump;
    logCrashDump(std::nullopt, dump, info);
    EXPECT_EQ(standIn->count("/logs"), 0u);
    EXPECT_TRUE(log.lines("Logging enabled").empty());
}

// A device against the emulator whose crash-log service takes minutes to answer.
class CrashUploadOnClose : public ::testing::Test {
   protected:
    void SetUp() override {
        // The emulator's private network namespace first: the stand-in must listen inside it.
        emu = std::make_unique<test::Emulator>();
        certificate = std::make_unique<test::TestCertificate>(dir.path() / "tls");
        standIn = std::make_unique<test::CloudStandIn>(*certificate);
        http::setCaBundle(certificate->certificate.string());
        standIn->script("/logs", {}, {200, "late", "text/plain", std::chrono::minutes(10)});
        setenv("ZELVIO_CRASHDUMP_UPLOAD_URL", standIn->base().c_str(), 1);
        setenv("ZELVIO_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
        setenv("ZELVIO_TELEMETRY", "0", 1);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 1);
        // Short limits let the crash be noticed and the reconnection happen within the tests'
        // deadlines. They go through scaledMs, as fixed numbers would not follow the scale.
        setenv("ZELVIO_RPC_READ_TIMEOUT", test::scaledMs(3000).c_str(), 1);
        setenv("ZELVIO_RECONNECT_TIMEOUT", test::scaledMs(4000).c_str(), 1);
        setenv("ZELVIO_CRASHDUMP_TIMEOUT", test::scaledMs(3000).c_str(), 1);
        setenv("ZELVIO_WATCHDOG", test::scaledMs(600).c_str(), 1);
    }
    /// Closes on another thread; true when close came back within the deadline.
    static bool closesInTime(Device& device) {
        // launch::async is needed because a deferred task would never report ready. The future's
        // destructor waits for the task, so the captured reference to device stays valid even when
        // the deadline has passed.
        auto closing = std::async(std::launch::async, [&] { device.close(); });
        return closing.wait_for(test::patience()) == std::future_status::ready;
    }

    test::TempDir dir;
    std::unique_ptr<test::Emulator> emu;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::CloudStandIn> standIn;
};

TEST_F(CrashUploadOnClose, AnUploadOnTheMonitorThreadGivesWayWhenTheDeviceCloses) {
    // The upload itself would wait far past the test's deadline.
    setenv("ZELVIO_CRASHDUMP_UPLOAD_TIMEOUT_MS", "600000", 1);
    Device device(emu->deviceInfo());
    device.setMaxReconnectionAttempts(1);
    emu->control().crash();
    // Reconnected, the device hands over its dump and the upload starts.
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/logs") == 1; }, 2 * test::patience()));
    // The count reached one while the answer was still pending, so close is called in the middle
    // of the upload.
    EXPECT_TRUE(closesInTime(device));
}

TEST_F(CrashUploadOnClose, AnUploadOnTheClosePathEndsAtItsTimeOut) {
    test::LogCapture log;
    // Here the upload's own limit of half a second has to end it, long before the ten-minute
    // answer.
    setenv("ZELVIO_CRASHDUMP_UPLOAD_TIMEOUT_MS", "500", 1);
    Device device(emu->deviceInfo());
    emu->control().holdCrash();
    EXPECT_TRUE(closesInTime(device));
    // Read right after close has returned, without waiting: the request must have been sent while
    // closing.
    EXPECT_EQ(standIn->count("/logs"), 1u);
    EXPECT_EQ(log.lines("Failed to send crash dump logs to the server.").size(), 1u);
}


// A user's device crashes while its pipeline runs: the dump reaches the application's callback and the stand-in's crash-log
// service, and the archive sent is the archive kept, read back by Python's tarfile; a service that
// refuses leaves the dump kept on this machine, with the refusal in the log and no key in it. The
// device reconnects and the pipeline's frames come again.
class CrashJourney : public CrashUploadOnClose {
   protected:
    void SetUp() override {
        CrashUploadOnClose::SetUp();
        folder = dir.path() / "dumps";
        fs::create_directories(folder);
        setenv("ZELVIO_CRASHDUMP", folder.c_str(), 1);
        setenv("ZELVIO_CRASHDUMP_UPLOAD_TIMEOUT_MS", test::scaledMs(10000).c_str(), 1);
        // The same recognisable key is planted in both variables, so the tests can search the form
        // and the log for it.
        setenv("ZELVIO_HUB_API_KEY", Secret, 1);
        setenv("ZELVIO_TELEMETRY_API_KEY", Secret, 1);
    }
    // Runs a camera into a host queue, crashes the device, and returns the dump the callback got.
    std::shared_ptr<CrashDump> crashWhileRunning() {
        auto device = std::make_shared<Device>(emu->deviceInfo());
        device->setMaxReconnectionAttempts(1);
        deviceId = device->getDeviceId();
        // The promise and the flag are shared with the callback, which may run on another thread
        // and outlive this function's locals.
        auto delivered = std::make_shared<std::promise<std::shared_ptr<CrashDump>>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        device->registerCrashdumpCallback([delivered, once](std::shared_ptr<CrashDump> dump) {
            // A promise can be fulfilled once, and a second set_value would throw. The atomic
            // exchange lets the first dump through and drops later ones.
            if(!once->exchange(true)) delivered->set_value(std::move(dump));
        });
        Pipeline pipeline(device);
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->createOutputQueue(4, true);
        pipeline.start();
        // EXPECT is used because ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(test::nextMessage<ImgFrame>(*frames)) << "frames flow before the crash";
        emu->control().crash();
        auto future = delivered->get_future();
        std::shared_ptr<CrashDump> dump;
        // On a timeout the dump stays null, and the calling tests assert on that.
        if(future.wait_for(2 * test::patience()) == std::future_status::ready) dump = future.get();
        // Reconnected, the pipeline runs again on the rebooted device: frames come once more.
        frames->tryGetAll();
        // The queue has just been emptied, so a frame left over from before the crash cannot
        // satisfy this check.
        EXPECT_TRUE(test::nextMessage<ImgFrame>(*frames, 2 * test::patience())) << "no frames after the reconnection";
        pipeline.stop();
        return dump;
    }
    static constexpr const char* Secret = "hub-key-2f9c1e";
    fs::path folder;
    // Filled in by crashWhileRunning(), so it is valid only after that call.
    std::string deviceId;
};

TEST_F(CrashJourney, TheDumpOfACrashDuringARunIsUploadedAndKept) {
    test::LogCapture log;
    // Replaces the ten-minute answer from the set-up, and must do so before the crash starts the
    // upload.
    standIn->script("/logs", {}, {200, "ok", "text/plain"});
    const auto dump = crashWhileRunning();
    ASSERT_TRUE(dump) << "the callback got no dump";
    // The upload and the writing of the file are not tied to the return of crashWhileRunning(), so
    // both are polled for.
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/logs") == 1; }, 2 * test::patience()));
    ASSERT_TRUE(test::waitUntil([&] { return filesBelow(folder).size() == 1; }));
    const auto kept = filesBelow(folder).front();
    // The file part of the form is the kept archive, byte for byte.
    const auto body = standIn->requests("/logs").front().body;
    const auto archive = test::fileText(kept.string());
    // A multipart body carries file bytes unencoded between its boundaries, so the archive can be
    // found by a plain search.
    EXPECT_NE(body.find(archive), std::string::npos) << "the form carries the kept archive";
    // tarfile detects the gzip compression by itself. The first print gives the member list in
    // Python's notation, the second the device id, each ending in a newline.
    const auto listing = test::run("/usr/bin/python3 -c \"import tarfile, json; t = tarfile.open('" + kept.string()
                                   + "'); print(t.getnames()); print(json.load(t.extractfile('metadata.json'))['deviceId'])\"");
    EXPECT_EQ(listing, "['metadata.json', 'extra.json', 'crash_reports.json']\n" + deviceId + "\n");
    EXPECT_EQ(body.find(Secret), std::string::npos) << "no key in the form";
    EXPECT_EQ(archive.find(Secret), std::string::npos);
    EXPECT_EQ(log.text().find(Secret), std::string::npos) << "no key in the log";
}

TEST_F(CrashJourney, ARefusingServiceLeavesTheDumpKept) {
    test::LogCapture log;
    standIn->script("/logs", {}, {500, "down", "text/plain"});
    // The helper also checks that frames return, so this covers the reconnection while the service
    // refuses the dump.
    ASSERT_TRUE(crashWhileRunning());
    ASSERT_TRUE(test::waitUntil([&] { return standIn->count("/logs") == 1; }, 2 * test::patience()));
    ASSERT_TRUE(test::waitUntil([&] { return filesBelow(folder).size() == 1; }));
    EXPECT_EQ(tarMembers(filesBelow(folder).front()), (std::vector<std::string>{"metadata.json", "extra.json", "crash_reports.json"}));
    // The failure is logged after the answer has come back, later than the request is counted, so
    // it needs a wait of its own. Only then does the absence of the success line below mean
    // anything.
    ASSERT_TRUE(test::waitUntil([&] { return !log.lines("Failed to send crash dump logs to the server.").empty(); }));
    EXPECT_TRUE(log.lines("Logs sent successfully").empty()) << "a refusal is not reported as sent";
    EXPECT_EQ(log.text().find(Secret), std::string::npos) << "no key in the log";
}

}  // namespace
}  // namespace zel
