// Crash dumps of devices: kept on disk for the user and uploaded to the crash-log service.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/PipelineSchema.hpp"

namespace zel {
namespace logCollection {

/// One file of an upload and its SHA-1 digest (40 lowercase hex digits).
struct FileWithSHA1 {
    std::string content;
    std::string sha1;
    std::string fileName;
};

/// Writes the dump, with the schema that ran, as one JSON file into the folder ZELVIO_CRASHDUMP
/// names (nothing when it names no existing folder; "0" switches crash dumps off), then uploads it
/// with the schema unless ZELVIO_DISABLE_FEEDBACK is set, ZELVIO_DISABLE_CRASHDUMP_COLLECTION is
/// true or no upload address is set (ZELVIO_CRASHDUMP_UPLOAD_URL, else the build setting, empty by
/// default). The upload is bounded by ZELVIO_CRASHDUMP_UPLOAD_TIMEOUT_MS (30 s by default) and
/// abandoned once `cancel` reads true.
void logCrashDump(const std::optional<PipelineSchema>& schema,
                  const CrashDump& crashDump,
                  const DeviceInfo& deviceInfo,
                  const std::atomic<bool>* cancel = nullptr);

/// One multipart POST to the "/logs" path of the upload address; true only for status 200. At
/// least one file must be given.
bool sendLogsToServer(const std::optional<FileWithSHA1>& pipelineFile,
                      const std::optional<FileWithSHA1>& crashDumpFile,
                      const DeviceInfo& deviceInfo,
                      const std::atomic<bool>* cancel = nullptr);

std::string calculateSHA1(const std::string& data);
/// "crash_dump_" + the sanitised crash time (or "unknown_time") + ".tar.gz".
std::string getCrashDumpFilename(const CrashDump& crashDump);
/// Every byte that is not an ASCII letter, digit, "-" or "_" becomes "_".
std::string sanitizeCrashDumpTimestamp(std::string timestamp);
std::string platformToString(XLinkPlatform_t platform);
std::string protocolToString(XLinkProtocol_t protocol);

}  // namespace logCollection
}  // namespace zel
