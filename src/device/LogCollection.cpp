// Crash dumps of devices: one archive per dump, in the folder the user named or under the cache
// folder, and one multipart upload of the archive and the schema that ran to the crash-log service.
#include "zelvio/device/LogCollection.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "utility/AtomicFile.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

// Build setting: scheme and host of the crash-log service; empty keeps the upload off.
#ifndef ZELVIO_CRASHDUMP_UPLOAD_ADDRESS
#define ZELVIO_CRASHDUMP_UPLOAD_ADDRESS ""
#endif

namespace zel {
namespace logCollection {
namespace {

// Keeps a device's crash dump on disk and, where an address is set and no switch forbids it, posts
// it with the schema to a service. logCrashDump drives the path: it reads the folder setting,
// hashes the dump, picks the target path, writes the archive, then hashes the schema and calls
// sendLogsToServer. The digest has to come before the path, because the cache folder is named by
// it. The archive is written before any upload step, so an upload that is switched off, cancelled
// or failed leaves it in place.
constexpr std::chrono::milliseconds DefaultUploadTimeout{30000};

// Where the archive of a dump goes: straight into the folder ZELVIO_CRASHDUMP names, else under the
// cache folder in a folder named by the archive's digest.
std::filesystem::path archivePath(const std::optional<std::filesystem::path>& folder, const FileWithSHA1& archive) {
    if(folder) return *folder / archive.fileName;
    // The digest folder keeps two different dumps with the same timestamp apart, while the same
    // dump stored twice lands on the same path.
    return platform::getZelCacheDir() / "crashdumps" / archive.sha1 / archive.fileName;
}

// Writes the archive; false (after the error line) when its folder cannot be made.
bool storeArchive(const std::filesystem::path& path, const FileWithSHA1& archive) {
    // With an error code, a folder that cannot be made is reported through the return value
    // instead of an exception. A folder that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if(ec) {
        logger::error("Failed to create log directory: {}", ec.message());
        return false;
    }
    // The bytes written are the bytes uploaded, so the digest that names the folder is the file's.
    utility::saveFile(path, archive.content);
    return true;
}

// The environment variable wins over the build setting, and a blank variable counts as unset.
// Trailing slashes are dropped, so a base ending in "host//" gives "host/logs". An empty result
// means there is nowhere to upload to, and both callers test for that.
std::string uploadAddress() {
    const char* configured = std::getenv("ZELVIO_CRASHDUMP_UPLOAD_URL");
    std::string base = configured != nullptr && *configured != '\0' ? configured : ZELVIO_CRASHDUMP_UPLOAD_ADDRESS;
    // Must come before the path is appended: "/logs" alone would pass the callers' test for an
    // empty address.
    if(base.empty()) return {};
    while(!base.empty() && base.back() == '/') base.pop_back();
    return base + "/logs";
}

// The value is read as a signed number, so a negative entry stays negative and is caught below
// instead of turning into a huge wait: 5000 gives 5 seconds, while 0 and -1 give the default 30.
std::chrono::milliseconds uploadTimeout() {
    const auto value = utility::getEnvAs<std::int32_t>("ZELVIO_CRASHDUMP_UPLOAD_TIMEOUT_MS",
                                                       static_cast<std::int32_t>(DefaultUploadTimeout.count()),
                                                       Logging::getInstance().logger,
                                                       false);
    // Never unbounded: zero or less keeps the default.
    return value > 0 ? std::chrono::milliseconds(value) : DefaultUploadTimeout;
}

bool uploadSwitchedOff() {
    // Read as text, so any non-empty value turns the upload off, even "0" or "false". The other
    // switch is read as a boolean.
    const bool feedbackOff = !utility::getEnvAs("ZELVIO_DISABLE_FEEDBACK", std::string(), true).empty();
    const bool collectionOff = utility::getEnvAs<bool>("ZELVIO_DISABLE_CRASHDUMP_COLLECTION", false, Logging::getInstance().logger, true);
    return feedbackOff || collectionOff;
}

}  // namespace

// Gives the digest as lowercase hex, 40 characters for the 20 bytes of SHA-1. A failure throws,
// and logCrashDump does not catch it.
std::string calculateSHA1(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 digest failed");
    std::string hex;
    hex.reserve(2 * length);
    // Two digits per byte with a leading zero: 10 becomes "0a". Without the padding the length
    // would vary and different digests could give the same text.
    for(unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Replaces each byte outside ASCII letters, digits, '-' and '_' by '_', so the length stays the
// same: "10:30:05.2" becomes "10_30_05_2". Slashes and dots go too, so a timestamp reported by a
// device cannot add a folder to the archive's path.
std::string sanitizeCrashDumpTimestamp(std::string timestamp) {
    for(char& c : timestamp) {
        const auto byte = static_cast<unsigned char>(c);
        // Explicit ranges instead of std::isalnum, so the result does not depend on the process
        // locale.
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' || c == '_';
        if(!keep) c = '_';
    }
    return timestamp;
}

std::string getCrashDumpFilename(const CrashDump& crashDump) {
    std::string stamp = sanitizeCrashDumpTimestamp(crashDump.crashdumpTimestamp);
    // Only an empty timestamp gets here; one made up of refused characters has already become
    // underscores.
    if(stamp.empty()) stamp = "unknown_time";
    return fmt::format("crash_dump_{}.tar.gz", stamp);
}

// Compares raw numbers, so a value outside the listed ones gets the fallback text instead of an
// error.
std::string platformToString(XLinkPlatform_t platform) {
    switch(static_cast<int>(platform)) {
        case 0:
            return "X_LINK_ANY_PLATFORM";
        case 2450:
            return "X_LINK_MYRIAD_2";
        case 2480:
            return "X_LINK_MYRIAD_X";
        case 3000:
            return "X_LINK_QEL3";
        case 4000:
            return "X_LINK_QEL4";
        default:
            return "INVALID_ENUM_VALUE";
    }
}

std::string protocolToString(XLinkProtocol_t protocol) {
    // Indexed by the numeric protocol value, so the order is part of the meaning: 4 gives
    // "X_LINK_TCP_IP". A name inserted in the middle would shift all names after it.
    static const char* const names[] = {"X_LINK_USB_VSC",
                                        "X_LINK_USB_CDC",
                                        "X_LINK_PCIE",
                                        "X_LINK_IPC",
                                        "X_LINK_TCP_IP",
                                        "X_LINK_LOCAL_SHDMEM",
                                        "X_LINK_TCP_IP_OR_LOCAL_SHDMEM",
                                        "X_LINK_USB_EP",
                                        "X_LINK_NMB_OF_PROTOCOLS",
                                        "X_LINK_ANY_PROTOCOL"};
    const auto value = static_cast<int>(protocol);
    // Both bounds are checked before the array is read: -1 and 10 give the fallback text.
    return value >= 0 && value < static_cast<int>(std::size(names)) ? names[value] : "INVALID_ENUM_VALUE";
}

// Posts whichever files are given plus a description of the device and host, and returns true only
// for status 200. `cancel` may be null; otherwise it is read while the transfer runs and must
// outlive the call.
bool sendLogsToServer(const std::optional<FileWithSHA1>& pipelineFile,
                      const std::optional<FileWithSHA1>& crashDumpFile,
                      const DeviceInfo& deviceInfo,
                      const std::atomic<bool>* cancel) {
    if(!pipelineFile && !crashDumpFile) {
        logger::error("Incorrect usage of sendLogsToServer, at least one of the files must be present");
        return false;
    }
    const std::string address = uploadAddress();
    if(address.empty()) {
        logger::debug("Crash dump upload has no address");
        return false;
    }
    // Each file travels as two parts, its bytes under a "File" name and its digest under an "Id"
    // name. The last member is true for the file parts and false for the plain text ones.
    std::vector<http::Part> parts;
    if(pipelineFile) {
        parts.push_back({"pipelineFile", pipelineFile->content, pipelineFile->fileName, "", true});
        parts.push_back({"pipelineId", pipelineFile->sha1, "", "", false});
    }
    if(crashDumpFile) {
        parts.push_back({"crashDumpFile", crashDumpFile->content, crashDumpFile->fileName, "", true});
        parts.push_back({"crashDumpId", crashDumpFile->sha1, "", "", false});
    }
    parts.push_back({"platform", platformToString(deviceInfo.platform), "", "", false});
    parts.push_back({"connectionType", protocolToString(deviceInfo.protocol), "", "", false});
    parts.push_back({"osPlatform", platform::getOSPlatform(), "", "", false});
    parts.push_back({"zelVioVersion", fmt::format("{}-{}", LIBRARY_VERSION, ""), "", "", false});
    parts.push_back({"productId", deviceInfo.getDeviceId(), "", "", false});

    http::Session session;
    session.setUrl(address);
    session.setMultipart(std::move(parts));
    session.setTimeout(uploadTimeout());
    // The device's close abandons the upload instead of waiting for a slow service.
    const http::ProgressCallback progress([cancel](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return cancel == nullptr || !cancel->load(); });
    // The session gets a pointer, so the callback is a named local that lives past Post(); a
    // temporary would leave the pointer dangling.
    session.setProgressCallback(&progress);
    const auto response = session.Post();
    if(response.status_code == 200) {
        logger::info("Logs sent successfully");
        return true;
    }
    // When the transfer itself worked, the server's own text is logged, for example the body of a
    // 500 answer; otherwise the transport's error message is.
    logger::info("Failed to send logs, status code: {}, {}", response.status_code, response.error.code == http::ErrorCode::OK ? response.text : response.error.message);
    return false;
}

// Reports its outcome through the log alone. A dump that cannot be stored is not uploaded either.
void logCrashDump(const std::optional<PipelineSchema>& schema, const CrashDump& crashDump, const DeviceInfo& deviceInfo, const std::atomic<bool>* cancel) {
    const std::string setting = utility::getEnvAs("ZELVIO_CRASHDUMP", std::string(), false);
    // Exactly "0" turns off both storing and upload. An unset variable reads as empty and selects
    // the cache folder.
    if(setting == "0") {
        logger::warn("Crash dump logging disabled");
        return;
    }
    std::optional<std::filesystem::path> folder;
    if(!setting.empty()) {
        std::error_code ec;
        // A path that does not exist also gives false here, without throwing, so the dump falls
        // back to the cache folder instead of being lost.
        if(std::filesystem::is_directory(setting, ec)) {
            folder = setting;
        } else {
            logger::error("ZELVIO_CRASHDUMP is set to a non-directory path, ignoring");
        }
    }

    FileWithSHA1 dumpFile;
    const auto bytes = crashDump.toBytes();
    // The string serves as a byte container: assigning from iterators keeps zero bytes inside the
    // archive.
    dumpFile.content.assign(bytes.begin(), bytes.end());
    dumpFile.sha1 = calculateSHA1(dumpFile.content);
    dumpFile.fileName = getCrashDumpFilename(crashDump);
    const auto path = archivePath(folder, dumpFile);
    if(!storeArchive(path, dumpFile)) return;
    logger::error("Device with id {} has crashed. Crash dump logs are stored in: {} - please report to developers.", deviceInfo.getDeviceId(), path.string());

    std::optional<FileWithSHA1> pipelineFile;
    if(schema) {
        FileWithSHA1 file;
        // Serialized once, so the digest belongs to exactly the text that is uploaded. Without a
        // schema the dump is sent alone.
        file.content = nlohmann::json(*schema).dump();
        file.sha1 = calculateSHA1(file.content);
        pipelineFile = std::move(file);
    }
    if(uploadSwitchedOff()) {
        logger::info("Crash dump upload disabled by environment.");
        return;
    }
    // Without a service address (the default build) the archive stays on this machine only.
    if(uploadAddress().empty()) {
        logger::debug("Crash dump upload has no address");
        return;
    }
    logger::info("Logging enabled");
    if(sendLogsToServer(pipelineFile, dumpFile, deviceInfo, cancel)) {
        logger::info("Crash dump logs sent to server");
    } else {
        logger::warn("Failed to send crash dump logs to the server.");
    }
}

}  // namespace logCollection
}  // namespace zel
