// The host's handle on a QEL2 device in its flash bootloader: connect (booting, rebooting or
// replacing the bootloader as needed), boot an application from memory, flash, read and configure.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/BootloaderMessages.hpp"
#include "zelvio/device/BootloaderStructure.hpp"
#include "zelvio/device/BootloaderType.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/Version.hpp"

namespace zel {
namespace bootloader {

/// Network settings of the bootloader configuration; IPv4 words hold the address bytes in
/// network order (192.168.1.2 is 33663168).
struct NetworkConfig {
    std::int32_t timeoutMs = 30000;
    std::uint32_t ipv4 = 0;
    std::uint32_t ipv4Mask = 0;
    std::uint32_t ipv4Gateway = 0;
    std::uint32_t ipv4Dns = 0;
    std::uint32_t ipv4DnsAlt = 0;
    bool staticIpv4 = false;
    std::array<std::uint32_t, 4> ipv6{};
    std::uint32_t ipv6Prefix = 0;
    std::array<std::uint32_t, 4> ipv6Gateway{};
    std::array<std::uint32_t, 4> ipv6Dns{};
    std::array<std::uint32_t, 4> ipv6DnsAlt{};
    bool staticIpv6 = false;
    std::array<std::uint8_t, 6> mac{};
};

void to_json(nlohmann::json& j, const NetworkConfig& n);
void from_json(const nlohmann::json& j, NetworkConfig& n);

}  // namespace bootloader

class DeviceBootloader {
   public:
    using Progress = std::function<void(float)>;

    /// The bootloader configuration record.
    struct Config {
        bootloader::Memory appMem = bootloader::Memory::AUTO;
        struct Usb {
            std::int32_t timeoutMs = 3000;
            UsbSpeed maxUsbSpeed = UsbSpeed::HIGH;
            std::uint16_t vid = 0x03E7;
            std::uint16_t pid = 0xF63C;
        } usb;
        bootloader::NetworkConfig network;
        std::uint32_t userBlSize = 0;
        std::uint32_t userBlChecksum = 0;
        /// The whole document this record was last built from, so unknown keys survive.
        nlohmann::json data;

        void setStaticIPv4(const std::string& ip, const std::string& mask, const std::string& gateway);
        void setDynamicIPv4(const std::string& ip, const std::string& mask, const std::string& gateway);
        bool isStaticIPV4() const;
        std::string getIPv4() const;
        std::string getIPv4Mask() const;
        std::string getIPv4Gateway() const;
        void setDnsIPv4(const std::string& dns, const std::string& dnsAlt);
        std::string getDnsIPv4() const;
        std::string getDnsAltIPv4() const;
        void setUsbTimeout(std::chrono::milliseconds ms);
        std::chrono::milliseconds getUsbTimeout() const;
        void setNetworkTimeout(std::chrono::milliseconds ms);
        std::chrono::milliseconds getNetworkTimeout() const;
        void setUsbMaxSpeed(UsbSpeed speed);
        UsbSpeed getUsbMaxSpeed() const;
        /// Six hexadecimal bytes separated by colons; an empty text clears the address. Throws
        /// std::invalid_argument for anything else (the address then stays as it was).
        void setMacAddress(const std::string& mac);
        std::string getMacAddress() const;

        nlohmann::json toJson() const;
        static Config fromJson(const nlohmann::json& json);
    };

    struct ApplicationInfo {
        bootloader::Memory memory = bootloader::Memory::AUTO;
        bool hasApplication = false;
        std::string firmwareVersion;
        std::string applicationName;
    };

    struct MemoryInfo {
        bool available = false;
        std::int64_t size = 0;
        std::string info;
    };

    static constexpr bootloader::Type DEFAULT_TYPE = bootloader::Type::USB;

    explicit DeviceBootloader(const DeviceInfo& devInfo);
    template <typename T, std::enable_if_t<std::is_same<T, bool>::value, bool> = true>
    DeviceBootloader(const DeviceInfo& devInfo, T allowFlashingBootloader) : DeviceBootloader(devInfo, Setup{true, {}, std::nullopt, allowFlashingBootloader}) {}
    DeviceBootloader(const DeviceInfo& devInfo, bootloader::Type type, bool allowFlashingBootloader = false);
    DeviceBootloader(const DeviceInfo& devInfo, const std::filesystem::path& pathToBootloader, bool allowFlashingBootloader = false);
    DeviceBootloader(std::string nameOrDeviceId, bool allowFlashingBootloader = false);
    ~DeviceBootloader();
    DeviceBootloader(const DeviceBootloader&) = delete;
    DeviceBootloader& operator=(const DeviceBootloader&) = delete;
    DeviceBootloader(DeviceBootloader&&) = delete;
    DeviceBootloader& operator=(DeviceBootloader&&) = delete;

    Version getVersion() const;
    bootloader::Type getType() const;
    bool isEmbeddedVersion() const;
    bool isAllowedFlashingBootloader() const;
    bool isUserBootloaderSupported() const;
    bool isClosed() const;
    DeviceInfo getDeviceInfo() const;

    /// Boots an application package from memory; the device then leaves its bootloader.
    void bootMemory(const std::vector<std::uint8_t>& package);
    /// Reboots the device into its USB ROM boot mode.
    void bootUsbRomBootloader();
    void close();

    static std::tuple<bool, DeviceInfo> getFirstAvailableDevice();
    static std::vector<DeviceInfo> getAllAvailableDevices();
    static Version getEmbeddedBootloaderVersion();
    static std::vector<std::uint8_t> getEmbeddedBootloaderBinary(bootloader::Type type);

    // Raw memory access.
    std::tuple<bool, std::string> flashCustom(bootloader::Memory memory, std::size_t offset, const std::uint8_t* data, std::size_t size, Progress progressCallback = nullptr);
    std::tuple<bool, std::string> flashCustom(bootloader::Memory memory, std::size_t offset, const std::vector<std::uint8_t>& data, Progress progressCallback = nullptr);
    std::tuple<bool, std::string> flashCustom(bootloader::Memory memory, std::size_t offset, const std::string& filename, Progress progressCallback = nullptr);
    /// Reads into `data`, which must hold `size` bytes; false when the device sends more.
    std::tuple<bool, std::string> readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, std::uint8_t* data, Progress progressCallback = nullptr);
    std::tuple<bool, std::string> readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, const std::string& filename, Progress progressCallback = nullptr);
    std::tuple<bool, std::string> readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, std::vector<std::uint8_t>& data, Progress progressCallback = nullptr);
    std::tuple<bool, std::string, std::vector<std::uint8_t>> readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, Progress progressCallback = nullptr);
    std::tuple<bool, std::string> flashClear(bootloader::Memory memory = bootloader::Memory::AUTO);

    // Configuration.
    std::tuple<bool, std::string> flashConfigData(const nlohmann::json& configData, bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);
    std::tuple<bool, std::string> flashConfig(const Config& config, bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);
    std::tuple<bool, std::string> flashConfigFile(const std::filesystem::path& configPath, bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);
    std::tuple<bool, std::string> flashConfigClear(bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);
    nlohmann::json readConfigData(bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);
    Config readConfig(bootloader::Memory memory = bootloader::Memory::AUTO, bootloader::Type type = bootloader::Type::AUTO);

    // The bootloader itself, boot headers and details.
    std::tuple<bool, std::string> flashBootloader(Progress progressCallback, const std::filesystem::path& path = {});
    std::tuple<bool, std::string> flashBootloader(bootloader::Memory memory, bootloader::Type type, Progress progressCallback, const std::filesystem::path& path = {});
    std::tuple<bool, std::string> flashUserBootloader(Progress progressCallback, const std::filesystem::path& path = {});
    std::tuple<bool, std::string> flashGpioModeBootHeader(bootloader::Memory memory, std::int32_t gpioMode);
    std::tuple<bool, std::string> flashUsbRecoveryBootHeader(bootloader::Memory memory);
    std::tuple<bool, std::string> flashBootHeader(bootloader::Memory memory, std::int32_t setting1 = -1, std::int64_t setting2 = -1, std::int32_t setting3 = -1, std::int64_t setting4 = -1);
    std::tuple<bool, std::string> flashFastBootHeader(bootloader::Memory memory, std::int32_t setting1 = -1, std::int64_t setting2 = -1, std::int32_t setting3 = -1, std::int64_t setting4 = -1);
    ApplicationInfo readApplicationInfo(bootloader::Memory memory);
    MemoryInfo getMemoryInfo(bootloader::Memory memory);
    bool isUserBootloader();

   private:
    struct Setup {
        bool useEmbeddedImage = true;
        std::filesystem::path imagePath;
        std::optional<bootloader::Type> requestedType;
        bool allowFlashingBootloader = false;
    };
    DeviceBootloader(const DeviceInfo& devInfo, const Setup& setup);

    struct Impl;
    std::unique_ptr<Impl> pimpl;
};

}  // namespace zel
