// The emulated device in its flash bootloader: it answers discovery in bootloader state, serves the
// "__bootloader" and "__watchdog" streams of one host at a time, keeps sparse flash and eMMC
// images, and leaves for the firmware when it boots an application package from memory. Sent back
// to its USB boot ROM it waits unbooted for an image: a bootloader image brings it back in bootloader
// state, any other image is the firmware's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/device/BootloaderMessages.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

/// A memory of the device: erased bytes (0xFF) until written, kept in 64 KiB pages.
class SparseMemory {
   public:
    explicit SparseMemory(std::uint64_t size = 0) : size_(size) {}
    std::uint64_t size() const {
        return size_;
    }
    bool write(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t length) const;
    /// Reads `length` bytes into `out`.
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;
    /// False when the range runs past the end (nothing is erased then).
    bool erase(std::uint64_t offset, std::size_t length);

   private:
    static constexpr std::uint64_t kPage = 64 * 1024;
    std::uint64_t size_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

/// The settings of the description's "bootloader" object:
/// {"version": "0.0.29", "type": "USB"|"NETWORK", "commit": "...", "userBootloader": false,
///  "watchdogMs": 5000 (0: never judge), "application": {"firmwareVersion": ..., "name": ...},
///  "faults": {...}} (faults: see BootloaderDevice::faults).
struct BootloaderSettings {
    std::string version = "0.0.29";
    bootloader::Type type = bootloader::Type::USB;
    std::string commit = "b1e2c3d4e5f60718293a4b5c6d7e8f9012345678";
    bool userBootloader = false;
    std::uint32_t watchdogMs = 5000;
    nlohmann::json application = nlohmann::json::object();
    nlohmann::json faults = nlohmann::json::object();
    /// Not from the description: the device starts unbooted, in its USB boot ROM (--unbooted).
    bool startInRom = false;

    static BootloaderSettings fromJson(const nlohmann::json& json);
};

class BootloaderDevice {
   public:
    /// How serving ended: quit, an application package to boot, or the firmware already booted from
    /// the USB boot ROM.
    struct Outcome {
        enum class Kind { Quit, BootApplication, BootedFromRom } kind = Kind::Quit;
        std::vector<std::uint8_t> image;
    };
    /// Boots the firmware with an image the USB boot ROM received; throws when the image is refused.
    using FirmwareBoot = std::function<void(const std::vector<std::uint8_t>& image)>;

    BootloaderDevice(std::string deviceId,
                     XLinkPlatform_t platform,
                     std::string tcpAddress,
                     bool discovery,
                     BootloaderSettings settings,
                     FirmwareBoot bootFirmware);
    ~BootloaderDevice();

    /// Serves hosts one after the other until one boots an application, the USB boot ROM boots the
    /// firmware, or quit().
    Outcome run();
    void quit();

    /// Control requests: "status", "description", "fault" ({"faults": {...}} merged, null clears a
    /// key), "quit", and in the USB boot ROM "boot" ({"path": image file}).
    nlohmann::json control(const nlohmann::json& request);

   private:
    /// What the USB boot ROM was given.
    enum class RomBoot { None, Bootloader, Firmware };
    /// Waits unbooted until an image is accepted or quit(); false on quit.
    bool waitInRom(RomBoot& booted);
    nlohmann::json bootFromRom(const nlohmann::json& request);

    enum class LinkEnd { Lost, BootApplication, BootBootloader, UsbRomBoot };
    LinkEnd serveLink(linkId_t link, std::vector<std::uint8_t>& image);
    void serveWatchdog(linkId_t link, std::atomic<bool>& done);
    void restartDiscovery();
    bool handle(streamId_t stream, const std::vector<std::uint8_t>& request, LinkEnd& end, std::vector<std::uint8_t>& image);

    // One handler per request; false when the link is to end.
    bool updateFlash(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool updateFlashEx2(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool setConfig(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool getConfig(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool readFlash(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool bootHeader(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool applicationDetails(streamId_t stream, const std::vector<std::uint8_t>& request);
    bool memoryDetails(streamId_t stream, const std::vector<std::uint8_t>& request);

    bool receiveBulk(streamId_t stream, std::uint32_t totalSize, std::uint32_t numPackets, std::vector<std::uint8_t>& out);
    bool flashWrite(streamId_t stream, bootloader::Memory memory, std::uint64_t offset, const std::vector<std::uint8_t>& data);
    /// Sends a response, shaped by the faults that name its id.
    bool send(streamId_t stream, const void* data, std::size_t size);
    template <typename T>
    bool sendResponse(streamId_t stream, const T& response) {
        return send(stream, &response, sizeof(T));
    }
    std::optional<std::string> refusal(int command) const;
    SparseMemory& memoryOf(bootloader::Memory memory);
    std::int64_t configOffset(std::int64_t requested) const;

    const std::string deviceId_;
    const XLinkPlatform_t platform_;
    const std::string tcpAddress_;
    const bool discovery_;
    const FirmwareBoot bootFirmware_;

    mutable std::mutex mutex_;
    std::condition_variable romWake_;
    BootloaderSettings settings_;
    bool quit_ = false;
    bool inRom_ = false;
    RomBoot romBoot_ = RomBoot::None;
    bool serving_ = false;
    bool linkUp_ = false;
    linkId_t currentLink_ = 0;
    std::uint64_t links_ = 0;
    std::uint64_t keepAlives_ = 0;
    /// When each keep-alive of the current link arrived, in milliseconds of the steady clock (which
    /// the host's processes on this machine share).
    nlohmann::json keepAliveTimes_ = nlohmann::json::array();
    /// When the device stopped reading keep-alives on the "watchdogStallAfter" fault, as above.
    nlohmann::json watchdogStalledAt_;
    /// Whether the last response sent was whole, so that the data it announces follows.
    bool dataFollows_ = true;
    nlohmann::json requests_ = nlohmann::json::array();
    nlohmann::json bootHeaders_ = nlohmann::json::array();
    SparseMemory flash_;
    SparseMemory emmc_;
};

}  // namespace emulator
}  // namespace zel
