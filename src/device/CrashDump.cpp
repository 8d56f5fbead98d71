// The stored form of a crash dump: a gzip-compressed tar of metadata.json, extra.json and the
// generation's payload, written from and read into the record classes.
#include "zelvio/device/CrashDump.hpp"

#include <array>
#include <fstream>
#include <ios>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kMetadataMember = "metadata.json";
constexpr const char* kExtraMember = "extra.json";
constexpr const char* kReportsMember = "crash_reports.json";
constexpr const char* kCoreDumpMember = "crash_dump.tar.gz";
// Caps on what each member may inflate to: a compressed dump can expand a small file into
// gigabytes, so each stops at its cap while it is read. The documents hold identities, a few
// reports and what the application added; the core dump is at most the device's memory.
constexpr std::uint64_t kMetadataLimit = std::uint64_t(1) << 20;
constexpr std::uint64_t kExtraLimit = std::uint64_t(16) << 20;
constexpr std::uint64_t kReportsLimit = std::uint64_t(16) << 20;
constexpr std::uint64_t kCoreDumpLimit = std::uint64_t(1) << 30;

// A fresh temporary directory of one operation, removed with everything in it when the operation
// ends, whether it succeeded or failed.
class TempDir {
   public:
    TempDir() : path_(platform::getTempPath()) {}
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const char* name) const {
        return path_ / name;
    }

   private:
    fs::path path_;
};

void readFileToString(const fs::path& path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if(!file) throw std::ios_base::failure(fmt::format("Failed to open file: {}", path.string()));
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if(file.bad()) throw std::ios_base::failure(fmt::format("Failed to read file: {}", path.string()));
    file.close();
    if(file.fail()) throw std::ios_base::failure(fmt::format("Failed to read file: {}", path.string()));
}

void readFileToBytes(const fs::path& path, std::vector<std::uint8_t>& out) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if(!file) throw std::ios_base::failure(fmt::format("Failed to open file: {}", path.string()));
    const std::streamoff size = file.tellg();
    if(size < 0) throw std::ios_base::failure(fmt::format("Failed to read file: {}", path.string()));
    file.seekg(0);
    out.assign(static_cast<std::size_t>(size), 0);
    if(size > 0) file.read(reinterpret_cast<char*>(out.data()), size);
    if(!file) throw std::ios_base::failure(fmt::format("Failed to read file: {}", path.string()));
    file.close();
    if(file.fail()) throw std::ios_base::failure(fmt::format("Failed to read file: {}", path.string()));
}

void writeBytesToFile(const fs::path& path, const void* bytes, std::size_t count) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if(!file) throw std::ios_base::failure(fmt::format("Failed to create file: {}", path.string()));
    if(count > 0) file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    file.close();
    if(file.fail()) throw std::ios_base::failure(fmt::format("Failed to write file: {}", path.string()));
}

void writeText(const fs::path& path, const std::string& text) {
    writeBytesToFile(path, text.data(), text.size());
}

json parseFile(const fs::path& path) {
    std::string text;
    readFileToString(path, text);
    return json::parse(text);
}

// Metadata and extra are written with strict UTF-8 checking (invalid text throws).
std::string strictText(const json& value) {
    return value.dump(2);
}

// The identity texts in metadata order, with their keys.
template <typename Record>
auto identityFields(Record& dump) {
    return std::array<std::pair<const char*, decltype(&dump.zelvioVersion)>, 17>{{
        {"zelvioVersion", &dump.zelvioVersion},
        {"zelvioVersionMajor", &dump.zelvioVersionMajor},
        {"zelvioVersionMinor", &dump.zelvioVersionMinor},
        {"zelvioVersionPatch", &dump.zelvioVersionPatch},
        {"zelvioVersionPreReleaseType", &dump.zelvioVersionPreReleaseType},
        {"zelvioVersionPreReleaseVersion", &dump.zelvioVersionPreReleaseVersion},
        {"zelvioVersionBuildInfo", &dump.zelvioVersionBuildInfo},
        {"zelvioCommitHash", &dump.zelvioCommitHash},
        {"zelvioCommitDatetime", &dump.zelvioCommitDatetime},
        {"zelvioBuildDatetime", &dump.zelvioBuildDatetime},
        {"zelvioDeviceVersion", &dump.zelvioDeviceVersion},
        {"zelvioBootloaderVersion", &dump.zelvioBootloaderVersion},
        {"zelvioDeviceQEL3Version", &dump.zelvioDeviceQEL3Version},
        {"zelvioDeviceQEL4Version", &dump.zelvioDeviceQEL4Version},
        {"osPlatform", &dump.osPlatform},
        {"crashdumpTimestamp", &dump.crashdumpTimestamp},
        {"deviceId", &dump.deviceId},
    }};
}

// A missing or null key reads as the empty text; any other kind than a string is a type error.
std::string optionalText(const json& object, const char* key) {
    if(!object.is_object()) return {};
    const auto found = object.find(key);
    if(found == object.end() || found->is_null()) return {};
    return found->get<std::string>();
}

// Reads metadata.json and extra.json, shared by both generations. Returns the metadata object.
json readCommonMembers(CrashDump& dump, const TempDir& dir) {
    if(!fs::exists(dir / kMetadataMember)) throw std::runtime_error("Invalid crash dump tar: missing metadata file");
    json metadata = parseFile(dir / kMetadataMember);
    dump.readMetadata(metadata);
    if(fs::exists(dir / kExtraMember)) {
        json extra = parseFile(dir / kExtraMember);
        dump.extra = extra.is_null() ? json::object() : std::move(extra);
    } else {
        dump.extra = json::object();
    }
    return metadata;
}

void writeCommonMembers(const CrashDump& dump, const json& metadata, const TempDir& dir) {
    writeText(dir / kMetadataMember, strictText(metadata));
    writeText(dir / kExtraMember, strictText(dump.extra));
}

}  // namespace

void CrashDump::writeMetadata(json& metadata) const {
    metadata["platform"] = platform2string(getPlatform());
    metadata["crashdumpVersion"] = getCrashDumpVersion();
    for(const auto& [key, field] : identityFields(*this)) metadata[key] = *field;
}

void CrashDump::readMetadata(const json& metadata) {
    for(const auto& [key, field] : identityFields(*this)) *field = optionalText(metadata, key);
}

json& CrashDump::operator[](const std::string& key) {
    return extra[key];
}

const json& CrashDump::operator[](const std::string& key) const {
    return extra.at(key);
}

std::vector<std::uint8_t> CrashDump::toBytes() const {
    const TempDir dir;
    toTar(dir / "crashdump.tar");
    std::vector<std::uint8_t> bytes;
    readFileToBytes(dir / "crashdump.tar", bytes);
    return bytes;
}

std::unique_ptr<CrashDump> CrashDump::fromBytes(const std::vector<std::uint8_t>& bytes) {
    const TempDir dir;
    writeBytesToFile(dir / "crashdump.tar", bytes.data(), bytes.size());
    return load(dir / "crashdump.tar");
}

std::unique_ptr<CrashDump> CrashDump::load(const fs::path& path) {
    json metadata;
    {
        const TempDir dir;
        utility::extractFiles(path, {kMetadataMember}, {dir / kMetadataMember}, {kMetadataLimit});
        if(!fs::exists(dir / kMetadataMember)) throw std::runtime_error("Invalid crash dump tar: missing metadata.json");
        metadata = parseFile(dir / kMetadataMember);
    }
    if(!metadata.is_object() || !metadata.contains("platform")) throw std::runtime_error("Invalid crash dump metadata: missing platform field");
    const Platform platform = string2platform(metadata.at("platform").get<std::string>());
    switch(platform) {
        case Platform::QEL2:
            return std::make_unique<CrashDumpQEL2>(path);
        case Platform::QEL4:
            return std::make_unique<CrashDumpQEL4>(path);
        case Platform::QEL3:
            break;
    }
    throw std::runtime_error("Unsupported platform in crash dump: " + platform2string(platform));
}

CrashDumpQEL2::CrashDumpQEL2(const fs::path& path) {
    fromTar(path);
}

void CrashDumpQEL2::toTar(const fs::path& path) const {
    json metadata = json::object();
    writeMetadata(metadata);
    const TempDir dir;
    writeCommonMembers(*this, metadata, dir);
    // Report texts come from the firmware: invalid UTF-8 in them is written as U+FFFD.
    writeText(dir / kReportsMember, json(crashReports).dump(2, ' ', false, json::error_handler_t::replace));
    utility::archiveFilesCompressed(
        path, {dir / kMetadataMember, dir / kExtraMember, dir / kReportsMember}, {kMetadataMember, kExtraMember, kReportsMember});
}

void CrashDumpQEL2::fromTar(const fs::path& path) {
    const TempDir dir;
    utility::extractFiles(path,
                          {kMetadataMember, kExtraMember, kReportsMember},
                          {dir / kMetadataMember, dir / kExtraMember, dir / kReportsMember},
                          {kMetadataLimit, kExtraLimit, kReportsLimit});
    readCommonMembers(*this, dir);
    if(!fs::exists(dir / kReportsMember)) throw std::runtime_error("Invalid crash dump tar: missing crash_reports.json");
    crashReports = parseFile(dir / kReportsMember).get<CrashReportCollection>();
}

CrashDumpQEL4::CrashDumpQEL4(const fs::path& path) {
    fromTar(path);
}

void CrashDumpQEL4::toTar(const fs::path& path) const {
    json metadata = json::object();
    writeMetadata(metadata);
    metadata["originalFilename"] = originalFilename;
    const TempDir dir;
    writeCommonMembers(*this, metadata, dir);
    writeBytesToFile(dir / kCoreDumpMember, data.data(), data.size());
    utility::archiveFilesCompressed(
        path, {dir / kMetadataMember, dir / kExtraMember, dir / kCoreDumpMember}, {kMetadataMember, kExtraMember, kCoreDumpMember});
}

void CrashDumpQEL4::fromTar(const fs::path& path) {
    const TempDir dir;
    utility::extractFiles(path,
                          {kMetadataMember, kExtraMember, kCoreDumpMember},
                          {dir / kMetadataMember, dir / kExtraMember, dir / kCoreDumpMember},
                          {kMetadataLimit, kExtraLimit, kCoreDumpLimit});
    const json metadata = readCommonMembers(*this, dir);
    originalFilename = optionalText(metadata, "originalFilename");
    if(!fs::exists(dir / kCoreDumpMember)) throw std::runtime_error("Invalid crash dump tar: missing crash_dump.tar.gz");
    readFileToBytes(dir / kCoreDumpMember, data);
}

}  // namespace zel
