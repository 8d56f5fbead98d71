// The embedded firmware packages: background unpacking, firmware images with their boot
// configuration, bootloader images and whole packages, each replaceable by a file.
#include "zelvio/utility/Resources.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "EmbeddedFiles.hpp"
#include "LazyTarXz.hpp"
#include "zelvio/utility/BootSection.hpp"
#include "zelvio/utility/Bspatch.hpp"
#include "zelvio/utility/Checksum.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

const std::string DeviceFwpName = fmt::format("zelvio-device-fwp-{}.tar.xz", embedded::DeviceFirmwareCommit);
const std::string BootloaderFwpName = fmt::format("zelvio-bootloader-fwp-{}.tar.xz", embedded::BootloaderVersion);
const std::string Qel4FwpName = fmt::format("zelvio-device-qel4-fwp-0.0.1+{}.tar.xz", embedded::DeviceQel4Commit);
const std::string VisualizerName = fmt::format("zelvio-visualizer-{}.tar.xz", embedded::VisualizerVersion);

const std::string UniversalMember = fmt::format("zelvio-device-openvino-universal-{}.cmd", embedded::DeviceFirmwareCommit);
const std::string Patch2020_4 = fmt::format("zelvio-device-openvino-2020.4-{}.patch", embedded::DeviceFirmwareCommit);
const std::string Patch2021_1 = fmt::format("zelvio-device-openvino-2021.1-{}.patch", embedded::DeviceFirmwareCommit);
const std::string Patch2021_2 = fmt::format("zelvio-device-openvino-2021.2-{}.patch", embedded::DeviceFirmwareCommit);
const std::string Patch2021_3 = fmt::format("zelvio-device-openvino-2021.3-{}.patch", embedded::DeviceFirmwareCommit);
const std::array<const char*, 5> DeviceMembers = {UniversalMember.c_str(), Patch2020_4.c_str(), Patch2021_1.c_str(), Patch2021_2.c_str(), Patch2021_3.c_str()};

constexpr const char* BootloaderUsbMember = "zelvio-bootloader-usb.cmd";
constexpr const char* BootloaderEthMember = "zelvio-bootloader-eth.cmd";
const std::array<const char*, 2> BootloaderMembers = {BootloaderUsbMember, BootloaderEthMember};


void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for(int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> readFile(std::ifstream& stream) {
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

spdlog::logger& libraryLogger() {
    return Logging::getInstance().logger;
}

bool isDeprecated(OpenVINO::Version version) {
    return version == OpenVINO::VERSION_2020_4 || version == OpenVINO::VERSION_2021_1 || version == OpenVINO::VERSION_2021_2
           || version == OpenVINO::VERSION_2021_3;
}

}  // namespace

struct Resources::Impl {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::thread thread;
        bool ready = false;
        std::exception_ptr error;
        std::unordered_map<std::string, std::vector<std::uint8_t>> members;

        // Blocks until the slot's extraction has ended; rethrows its failure, if any.
        const std::unordered_map<std::string, std::vector<std::uint8_t>>& wait() {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return ready; });
            if(error) std::rethrow_exception(error);
            return members;
        }
    };
    Slot device;
    Slot bootloader;
};

Resources& Resources::getInstance() {
    static Resources instance;
    return instance;
}

Resources::Resources() : pimpl(std::make_unique<Impl>()) {
    // The extraction threads log; the logger must be made first so that it is destroyed last.
    Logging::getInstance();
    // Make libarchive's one-time set-up happen here, before two threads race into it.
    archive_read_free(archive_read_new());
    auto& d = pimpl->device;
    d.thread = std::thread(getLazyTarXzFunction<std::condition_variable, bool>(d.mutex, d.cv, d.ready, d.error, DeviceFwpName.c_str(), DeviceMembers, d.members));
    auto& b = pimpl->bootloader;
    b.thread = std::thread(
        getLazyTarXzFunction<std::condition_variable, bool>(b.mutex, b.cv, b.ready, b.error, BootloaderFwpName.c_str(), BootloaderMembers, b.members));
}

Resources::~Resources() {
    if(pimpl->device.thread.joinable()) pimpl->device.thread.join();
    if(pimpl->bootloader.thread.joinable()) pimpl->bootloader.thread.join();
}

TarXzAccessor Resources::getEmbeddedVisualizer() const {
    if(!embedded::exists(VisualizerName)) throw std::runtime_error("Visualizer not found in embedded resources");
    const auto bytes = embedded::open(VisualizerName);
    return TarXzAccessor(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> Resources::getDeviceFirmware(DeviceBaseConfig config, std::filesystem::path firmwarePath) const {
    const auto& members = pimpl->device.wait();

    const auto envPath = utility::getEnvAs<std::filesystem::path>("ZELVIO_DEVICE_BINARY", {}, libraryLogger(), true);
    if(!envPath.empty()) firmwarePath = envPath;

    std::vector<std::uint8_t> body;
    if(!firmwarePath.empty()) {
        std::ifstream stream(firmwarePath, std::ios::binary);
        if(!stream.is_open()) {
            throw std::runtime_error(
                fmt::format("File at path {}{} doesn't exist.", firmwarePath.string(), envPath.empty() ? "" : " pointed to by ZELVIO_DEVICE_BINARY"));
        }
        libraryLogger().warn("Overriding firmware: {}", firmwarePath.string());
        body = readFile(stream);
    } else {
        const auto version = config.version;
        if(isDeprecated(version)) libraryLogger().warn("OpenVINO {} is deprecated!", OpenVINO::getVersionName(version));
        const std::string* patchName = nullptr;
        switch(version) {
            case OpenVINO::VERSION_2020_3:
                throw std::runtime_error(fmt::format("OpenVINO {} is not available anymore", OpenVINO::getVersionName(version)));
            case OpenVINO::VERSION_2020_4:
                patchName = &Patch2020_4;
                break;
            case OpenVINO::VERSION_2021_1:
                patchName = &Patch2021_1;
                break;
            case OpenVINO::VERSION_2021_2:
                patchName = &Patch2021_2;
                break;
            case OpenVINO::VERSION_2021_3:
                patchName = &Patch2021_3;
                break;
            case OpenVINO::VERSION_2021_4:
            case OpenVINO::VERSION_2022_1:
            case OpenVINO::VERSION_UNIVERSAL:
                break;
            default:
                // Names and refuses a value outside the enumeration.
                OpenVINO::getVersionName(version);
        }
        const auto& universal = members.at(UniversalMember);
        if(patchName != nullptr) {
            const auto& patch = members.at(*patchName);
            const auto name = OpenVINO::getVersionName(version);
            libraryLogger().debug("Patching OpenVINO FW version from {} to {}", name, "universal");
            const auto patchError = std::runtime_error(fmt::format("Error while patching OpenVINO FW version from {} to {}", name, "universal"));
            // A size the patcher cannot vouch for is never used to size a buffer.
            const std::int64_t newSize = bspatch_mem_get_newsize(patch.data(), static_cast<std::int64_t>(patch.size()));
            if(newSize < 0) throw patchError;
            body.resize(static_cast<std::size_t>(newSize));
            if(bspatch_mem(universal.data(), static_cast<std::int64_t>(universal.size()), patch.data(), static_cast<std::int64_t>(patch.size()), body.data())
               != 0) {
                throw patchError;
            }
        } else {
            body = universal;
        }
    }

    const auto record = utility::serializeBoardConfig(config.board);
    const std::size_t padding = (4 - record.size() % 4) % 4;
    const std::size_t words = (12 + record.size() + padding) / 4;
    // The loader reads a 16-bit word count; a longer record would be cut short on the device.
    if(words > 0xFFFF) throw std::runtime_error(fmt::format("Boot configuration too large: {} bytes", record.size()));

    // Head, word count, record header, record, padding, body; sized once.
    std::vector<std::uint8_t> image(utility::BootSectionHead.begin(), utility::BootSectionHead.end());
    image.reserve(utility::BootSectionHead.size() + 2 + 12 + record.size() + padding + body.size());
    putLe(image, static_cast<std::uint32_t>(words), 2);
    putLe(image, utility::BootRecordMarker, 4);
    putLe(image, utility::checksum(record.data(), record.size()), 4);
    putLe(image, static_cast<std::uint32_t>(record.size()), 4);
    image.insert(image.end(), record.begin(), record.end());
    image.insert(image.end(), padding, 0);
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

std::vector<std::uint8_t> Resources::getDeviceFirmware(bool usb2Mode, OpenVINO::Version version) const {
    DeviceBaseConfig config;
    config.version = version;
    config.board.usb.maxSpeed = usb2Mode ? UsbSpeed::HIGH : UsbSpeed::SUPER;
    return getDeviceFirmware(config, {});
}

std::vector<std::uint8_t> Resources::getBootloaderFirmware(bootloader::Type type) const {
    const auto& members = pimpl->bootloader.wait();
    const char* variable = nullptr;
    const char* member = nullptr;
    switch(type) {
        case bootloader::Type::USB:
            variable = "ZELVIO_BOOTLOADER_BINARY_USB";
            member = BootloaderUsbMember;
            break;
        case bootloader::Type::NETWORK:
            variable = "ZELVIO_BOOTLOADER_BINARY_ETH";
            member = BootloaderEthMember;
            break;
        case bootloader::Type::AUTO:
            throw std::invalid_argument("DeviceBootloader::Type::AUTO not allowed, when getting bootloader firmware.");
        default:
            throw std::invalid_argument("Invalid Bootloader Type specified.");
    }
    const auto path = utility::getEnvAs<std::filesystem::path>(variable, {}, libraryLogger(), true);
    if(!path.empty()) {
        std::ifstream stream(path, std::ios::binary);
        if(!stream.is_open()) throw std::runtime_error(fmt::format("File at path {} pointed to by {} doesn't exist.", path.string(), variable));
        libraryLogger().warn("Overriding bootloader {}: {}", variable, path.string());
        return readFile(stream);
    }
    return members.at(member);
}

std::vector<std::uint8_t> Resources::getDeviceFwp(const std::string& fwpName, const std::string& envVarName) const {
    const auto value = utility::getEnvAs<std::string>(envVarName, std::string{}, libraryLogger(), true);
    if(!value.empty()) {
        const std::filesystem::path path(value);
        spdlog::warn("Overriding device fwp: {}", path.string());
        std::ifstream stream(path, std::ios::binary);
        if(!stream.is_open()) throw std::runtime_error(fmt::format("File at path {} doesn't exist.", path.string()));
        return readFile(stream);
    }
    const auto bytes = embedded::open(fwpName);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> Resources::getDeviceQEL4Fwp() const {
    return getDeviceFwp(Qel4FwpName, "ZELVIO_DEVICE_QEL4_FWP");
}

std::vector<std::uint8_t> Resources::getDeviceQEL3Fwp() const {
    throw std::invalid_argument("Zelvio compiled without support for QEL3 Device FW");
}

}  // namespace zel
