// The state of one bootloader handle and the generic request and response exchanges on its
// "__bootloader" stream, shared by the connection, flashing and configuration sources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "BootloaderWatchdog.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"

namespace spdlog {
class logger;
}

namespace zel {

spdlog::logger& bootloaderLogger();

/// Whether `data` is a `T` by the recognition rule: at least 4 bytes, then its id, then its size.
template <typename T>
bool recognisedResponse(const std::vector<std::uint8_t>& data) {
    static_assert(std::is_trivially_copyable<T>::value, "wire structures are plain bytes");
    if(data.size() < sizeof(std::int32_t)) return false;
    std::int32_t id = 0;
    std::memcpy(&id, data.data(), sizeof(id));
    if(id != T{}.cmd) return false;
    return data.size() >= sizeof(T);
}

struct DeviceBootloader::Impl {
    std::shared_ptr<XLinkConnection> connection;
    DeviceInfo deviceInfo;
    bool bootedFromImage = false;
    bootloader::Type runningType = DEFAULT_TYPE;
    std::atomic<bool> closedFlag{false};
    BootloaderWatchdog watchdog;
    std::unique_ptr<XLinkStream> bootloaderStream;
    bool allowFlashingBootloader = false;
    Version runningVersion{0, 0, 2};

    /// How long any one answer of the device may take (ZELVIO_BOOTLOADER_TIMEOUT in ms, 60 s by
    /// default): a bootloader that stops answering while its watchdog lives must not hang the caller.
    static std::chrono::milliseconds answerTimeout();

    // Set-up and threads.
    void init(const Setup& setup);
    Version requestVersion();
    void createWatchdog();
    void destroyWatchdog();
    void openStream();
    void closeConnection();

    // One packet from the bootloader stream within the answer time-out. False when there is no
    // stream; a time-out closes the link (a late answer must never be taken for the next one) and
    // throws the stream's read error.
    bool receiveResponseData(std::vector<std::uint8_t>& data);

    template <typename T>
    static bool recognised(const std::vector<std::uint8_t>& data) {
        return recognisedResponse<T>(data);
    }

    template <typename T>
    static void copyInto(const std::vector<std::uint8_t>& data, T& response) {
        std::memcpy(&response, data.data(), sizeof(T));
    }

    template <typename T>
    void checkVersion() const {
        const Version required(T::VERSION);
        if(runningVersion < required) {
            throw std::runtime_error(
                fmt::format("Bootloader version {} required to send request '{}'. Current version {}", T::VERSION, T::NAME, runningVersion.toString()));
        }
    }

    template <typename T>
    bool sendRequest(const T& request) {
        if(!bootloaderStream) return false;
        checkVersion<T>();
        try {
            bootloaderStream->write(&request, sizeof(T));
        } catch(const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename T>
    void sendRequestThrow(const T& request) {
        if(!bootloaderStream) throw std::runtime_error("Couldn't send request. Stream is null");
        checkVersion<T>();
        try {
            bootloaderStream->write(&request, sizeof(T));
        } catch(const std::exception&) {
            throw std::runtime_error(std::string("Couldn't send ") + T::NAME + " request");
        }
    }

    template <typename T>
    bool receiveResponse(T& response) {
        if(!bootloaderStream) return false;
        std::vector<std::uint8_t> data;
        if(!receiveResponseData(data)) return false;
        if(!recognised<T>(data)) return false;
        copyInto(data, response);
        return true;
    }

    template <typename T>
    void receiveResponseThrow(T& response) {
        if(!bootloaderStream) throw std::runtime_error("Couldn't receive response. Stream is null");
        std::vector<std::uint8_t> data;
        if(!receiveResponseData(data)) throw std::runtime_error(std::string("Couldn't receive ") + T::NAME + " response");
        if(!recognised<T>(data)) throw std::runtime_error(std::string("Couldn't parse ") + T::NAME + " response");
        copyInto(data, response);
    }

    /// Request, payload packets, progress updates and the completion of a flash write.
    template <typename T>
    std::tuple<bool, std::string> flashExchange(const T& request, const std::vector<std::uint8_t>& payload, const Progress& progress) {
        if(!sendRequest(request)) return {false, "Couldn't send bootloader flash request"};
        return sendPayloadAndWait(payload, progress);
    }
    std::tuple<bool, std::string> sendPayloadAndWait(const std::vector<std::uint8_t>& payload, const Progress& progress);
    std::tuple<bool, std::string> flashCustomImpl(bootloader::Memory memory,
                                                  std::size_t offset,
                                                  const std::uint8_t* data,
                                                  std::size_t size,
                                                  const std::string& filename,
                                                  const Progress& progress);
    std::tuple<bool, std::string> sendBootHeader(const bootloader::request::UpdateFlashBootHeader& request);
    /// The stored configuration document, or nothing when the device refuses the read (it then
    /// holds none; its text goes to `refusal`); every other failure throws.
    std::optional<nlohmann::json> readConfigOrNone(bootloader::Memory memory, bootloader::Type type, std::string* refusal = nullptr);
    std::tuple<bool, std::string> readCustomImpl(bootloader::Memory memory,
                                                 std::size_t offset,
                                                 std::size_t size,
                                                 std::uint8_t* data,
                                                 const std::string& filename,
                                                 const Progress& progress);
};

/// Number of packets of `size` bytes of bulk data: rounded up, in 32-bit arithmetic.
std::uint32_t bootloaderPacketCount(std::size_t size);

/// The text of a fixed NUL-terminated field (at most its size).
template <std::size_t N>
std::string fixedText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace zel
