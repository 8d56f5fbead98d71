// The flash bootloader's wire protocol: the memories it addresses and every request and response
// structure exchanged on its "__bootloader" stream, each at its exact little-endian size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvio/device/BootloaderType.hpp"

namespace zel {
namespace bootloader {

// Requests and responses are plain records whose first four bytes hold `cmd`, the number that
// tells the receiver which record follows. The two directions number independently: 4 is
// BootMemory as a request and GetBootloaderConfig as a response, so a number means nothing without
// its namespace. Members sit in wire order and their defaults preset `cmd`, leaving the sender to
// fill in the rest. NAME and VERSION are static and take no space in a record. Records with
// `numPackets` announce bulk data that travels in separate packets on the same stream.
enum class Memory : std::int32_t { AUTO = -1, FLASH = 0, EMMC = 1 };

/// Name of the stream that carries requests, responses and bulk data.
constexpr const char* kBootloaderStreamName = "__bootloader";
/// Largest packet written on it, also the size of the chunks bulk data is split into.
constexpr std::size_t kBootloaderStreamMaxWrite = 5 * 1024 * 1024;
/// Name and largest packet of the keep-alive stream.
constexpr const char* kWatchdogStreamName = "__watchdog";
constexpr std::size_t kWatchdogStreamMaxWrite = 64;

/// Keep-alive stream words.
constexpr std::uint32_t kWatchdogKeepAlive = 0;
constexpr std::uint32_t kWatchdogReset = 1;

namespace request {

// With `cmd` as its sole non-static member the record is 4 bytes long. Since `cmd` comes first, a
// positional initializer such as `{5}` would replace the command number; set members by name.
struct UsbRomBoot {
    static constexpr const char* NAME = "UsbRomBoot";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 0;
};

// `cmd` 2, `storage`, `totalSize` and `numPackets` make 16 bytes. The image itself is not part of
// the record: `totalSize` counts its bytes and `numPackets` its chunks. At 5 MiB per chunk, 12 MiB
// takes 3 packets: 5, 5 and 2.
struct UpdateFlash {
    static constexpr const char* NAME = "UpdateFlash";
    static constexpr const char* VERSION = "0.0.2";
    /// The only target the host writes: the bootloader image.
    static constexpr std::int32_t kBootloaderStorage = 1;
    std::int32_t cmd = 2;
    std::int32_t storage = kBootloaderStorage;
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
};

struct GetBootloaderVersion {
    static constexpr const char* NAME = "GetBootloaderVersion";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 3;
};

struct BootMemory {
    static constexpr const char* NAME = "BootMemory";
    // Compare these texts number by number: as plain strings "0.0.2" sorts after "0.0.12",
    // although 2 is less than 12.
    static constexpr const char* VERSION = "0.0.12";
    std::int32_t cmd = 4;
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
};

// Unlike UpdateFlash, this names a memory and a byte offset in it. `offset` is unsigned 32-bit, so
// it ends just below 4 GiB and cannot carry -1 as the configuration requests do.
struct UpdateFlashEx2 {
    static constexpr const char* NAME = "UpdateFlashEx2";
    static constexpr const char* VERSION = "0.0.12";
    std::int32_t cmd = 6;
    Memory memory = Memory::AUTO;
    std::uint32_t offset = 0;
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
};

struct GetBootloaderType {
    static constexpr const char* NAME = "GetBootloaderType";
    static constexpr const char* VERSION = "0.0.12";
    std::int32_t cmd = 8;
};

struct SetBootloaderConfig {
    static constexpr const char* NAME = "SetBootloaderConfig";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 9;
    Memory memory = Memory::AUTO;
    // Signed and 64-bit so that -1, which is no byte position, fits beside real offsets. It starts
    // at byte 8, right after two 4-byte members, so no hidden gap arises before it.
    std::int64_t offset = -1;
    std::int32_t clearConfig = 0;
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
    // The members before this end at byte 28, and the 8-byte alignment of `offset` rounds the
    // record up to 32. Spelling out the 4 bytes keeps them zero instead of indeterminate.
    std::uint8_t padding[4] = {};
};

struct GetBootloaderConfig {
    static constexpr const char* NAME = "GetBootloaderConfig";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 10;
    Memory memory = Memory::AUTO;
    std::int64_t offset = -1;
    // An upper bound for the answer, not its length; the response reports the actual `totalSize`.
    std::uint32_t maxSize = 0;
    // Fills bytes 20 to 23, bringing the record to 24, a multiple of 8.
    std::uint8_t padding[4] = {};
};

struct GetBootloaderCommit {
    static constexpr const char* NAME = "GetBootloaderCommit";
    static constexpr const char* VERSION = "0.0.18";
    std::int32_t cmd = 12;
};

struct UpdateFlashBootHeader {
    static constexpr const char* NAME = "UpdateFlashBootHeader";
    static constexpr const char* VERSION = "0.0.19";
    enum Kind : std::int32_t { GPIO_MODE = 0, USB_RECOVERY = 1, NORMAL = 2, FAST = 3 };
    std::int32_t cmd = 13;
    std::int32_t kind = GPIO_MODE;
    // The settings are not in numeric order on the wire: the two 64-bit ones come first, at bytes
    // 8 and 16, then the 32-bit ones. Sorting them by name would move their offsets.
    std::int64_t setting4 = -1;
    std::int64_t setting2 = -1;
    std::int32_t setting3 = -1;
    std::int32_t setting1 = -1;
    std::int32_t gpioMode = -1;
    // Bytes 36 to 39, completing a 40-byte record.
    std::uint8_t padding[4] = {};
};

struct ReadFlash {
    static constexpr const char* NAME = "ReadFlash";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 14;
    Memory memory = Memory::AUTO;
    std::uint32_t offset = 0;
    std::uint32_t totalSize = 0;
};

struct GetApplicationDetails {
    static constexpr const char* NAME = "GetApplicationDetails";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 15;
    Memory memory = Memory::AUTO;
};

struct GetMemoryDetails {
    static constexpr const char* NAME = "GetMemoryDetails";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 16;
    Memory memory = Memory::AUTO;
};

struct IsUserBootloader {
    static constexpr const char* NAME = "IsUserBootloader";
    static constexpr const char* VERSION = "0.0.21";
    std::int32_t cmd = 17;
};

// Named for completeness; the host never sends them.
struct BootApplication {
    static constexpr const char* NAME = "BootApplication";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 1;
};
struct UpdateFlashEx {
    static constexpr const char* NAME = "UpdateFlashEx";
    static constexpr const char* VERSION = "0.0.12";
    std::int32_t cmd = 5;
};
struct BootloaderMemory {
    static constexpr const char* NAME = "BootloaderMemory";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 7;
};

}  // namespace request

namespace response {

// Shared by the responses that carry `success`. Changing it shifts the members after `errorMsg`,
// such as `totalSize` at byte 72 in ReadFlash. A text filling all 64 bytes has no terminator, so
// bound reads by this size.
constexpr std::size_t kErrorMsgSize = 64;

// An all-zero buffer also reads as this record with `success` 0, because its `cmd` is 0.
struct FlashComplete {
    static constexpr const char* NAME = "FlashComplete";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 0;
    std::int32_t success = 0;
    char errorMsg[kErrorMsgSize] = {};
};

// Told apart from FlashComplete by `cmd` 1; it is 8 bytes long against 72.
struct FlashStatusUpdate {
    static constexpr const char* NAME = "FlashStatusUpdate";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 1;
    float progress = 0.0f;
};

struct BootloaderVersion {
    static constexpr const char* NAME = "BootloaderVersion";
    static constexpr const char* VERSION = "0.0.2";
    std::int32_t cmd = 2;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

struct BootloaderType {
    static constexpr const char* NAME = "BootloaderType";
    static constexpr const char* VERSION = "0.0.12";
    std::int32_t cmd = 3;
    // The default equals a real answer, so a record that was never filled in reads as USB.
    Type type = Type::USB;
};

struct GetBootloaderConfig {
    static constexpr const char* NAME = "GetBootloaderConfig";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 4;
    std::int32_t success = 0;
    char errorMsg[kErrorMsgSize] = {};
    // `totalSize` and `numPackets` describe the data that follows the record in packets of its
    // own.
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
};

struct BootloaderCommit {
    static constexpr const char* NAME = "BootloaderCommit";
    static constexpr const char* VERSION = "0.0.18";
    std::int32_t cmd = 7;
    char commit[64] = {};
};

struct ReadFlash {
    static constexpr const char* NAME = "ReadFlash";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 8;
    std::int32_t success = 0;
    char errorMsg[kErrorMsgSize] = {};
    std::uint32_t totalSize = 0;
    std::uint32_t numPackets = 0;
};

struct ApplicationDetails {
    // The text differs from the struct's name, so a search for one does not find the other.
    static constexpr const char* NAME = "ApplicationVersion";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 9;
    std::int32_t success = 0;
    char errorMsg[kErrorMsgSize] = {};
    std::int32_t hasApplication = 0;
    // Each flag covers one text below. Test it before reading that text, since an empty array
    // alone does not tell an absent value from an empty one.
    std::int32_t hasFirmwareVersion = 0;
    std::int32_t hasApplicationName = 0;
    char firmwareVersion[256] = {};
    char applicationName[4096] = {};
};

struct MemoryDetails {
    static constexpr const char* NAME = "MemoryDetails";
    static constexpr const char* VERSION = "0.0.19";
    std::int32_t cmd = 10;
    std::int32_t hasMemory = 0;
    // The default 0 is also FLASH's number, so it says nothing until `hasMemory` has been checked.
    std::int32_t memory = 0;
    // Keeps `memorySize` at byte 16: the three members before it end at 12, and an 8-byte integer
    // needs a multiple of 8.
    std::uint8_t padding[4] = {};
    std::int64_t memorySize = 0;
    char memoryInfo[512] = {};
};

struct IsUserBootloader {
    static constexpr const char* NAME = "IsUserBootloader";
    static constexpr const char* VERSION = "0.0.21";
    std::int32_t cmd = 11;
    std::int32_t isUserBootloader = 0;
};

// Named for completeness; the host never receives them.
struct BootloaderMemory {
    static constexpr const char* NAME = "BootloaderMemory";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 5;
};
struct BootApplication {
    static constexpr const char* NAME = "BootApplication";
    static constexpr const char* VERSION = "0.0.14";
    std::int32_t cmd = 6;
};
struct NoOp {
    static constexpr const char* NAME = "NO_OP";
    static constexpr const char* VERSION = "0.0.21";
    std::int32_t cmd = 12;
};

}  // namespace response

}  // namespace bootloader
}  // namespace zel
