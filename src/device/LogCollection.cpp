// Crash dumps kept on disk: one JSON file per dump in the folder the user named.
#include "zelvio/device/LogCollection.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "utility/AtomicFile.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace logCollection {

void logCrashDump(const std::optional<PipelineSchema>& schema, const CrashDump& crashDump, const DeviceInfo& deviceInfo) {
    const std::filesystem::path folder = utility::getEnvAs("ZELVIO_CRASHDUMP", std::string(), false);
    std::error_code ec;
    if(folder.empty() || !std::filesystem::is_directory(folder, ec)) return;

    nlohmann::json record;
    record["deviceId"] = deviceInfo.getDeviceId();
    record["platform"] = static_cast<int>(crashDump.getPlatform());
    record["crashdumpTimestamp"] = crashDump.crashdumpTimestamp;
    if(schema) record["pipelineSchema"] = *schema;
    if(const auto* qel2 = dynamic_cast<const CrashDumpQEL2*>(&crashDump)) record["crashReports"] = qel2->crashReports;
    if(const auto* qel4 = dynamic_cast<const CrashDumpQEL4*>(&crashDump)) record["archiveSize"] = qel4->data.size();

    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The device id comes from the link; only its safe characters name the file.
    std::string id;
    for(char c : deviceInfo.getDeviceId()) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const auto path = folder / fmt::format("crashdump_{}_{}.json", id, stamp);
    try {
        utility::saveFile(path, record.dump(2));
    } catch(const std::system_error& e) {
        throw std::runtime_error(fmt::format("Could not store the crash dump in {}: {}", path.string(), e.what()));
    }
    logger::info("Crash dump stored in {}", path.string());
}

}  // namespace logCollection
}  // namespace zel
