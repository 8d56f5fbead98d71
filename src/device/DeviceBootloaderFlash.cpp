// Writing and reading the bootloader's memories: custom data, the bootloader image, the user
// bootloader, boot headers, and the application and memory details.
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <spdlog/spdlog.h>

#include "DeviceBootloaderImpl.hpp"
#include "zelvio/device/SectionBootRecord.h"

namespace zel {

using namespace bootloader;

namespace {

const Version kFirstWithCustomFlash{0, 0, 12};
const Version kFirstWithUserBootloader{0, 0, 21};
constexpr std::size_t kClearSize = 512;

std::vector<std::uint8_t> readWholeFile(std::ifstream& file) {
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Offsets and sizes travel as 32-bit words; larger ones would silently address something else.
void checkFits32(std::size_t value, const char* what) {
    if(value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(fmt::format("{} {} does not fit the bootloader's 32-bit field", what, value));
    }
}

}  // namespace

std::tuple<bool, std::string> DeviceBootloader::Impl::sendPayloadAndWait(const std::vector<std::uint8_t>& payload, const Progress& progress) {
    bootloaderStream->writeSplit(payload, kBootloaderStreamMaxWrite);
    for(;;) {
        std::vector<std::uint8_t> data;
        if(!receiveResponseData(data)) return {false, "Couldn't receive bootloader response"};
        if(data.size() < sizeof(std::int32_t)) return {false, "Unknown response from bootloader while flashing"};
        if(recognised<response::FlashStatusUpdate>(data)) {
            response::FlashStatusUpdate update;
            copyInto(data, update);
            if(progress) progress(update.progress);
            continue;
        }
        if(recognised<response::FlashComplete>(data)) {
            response::FlashComplete complete;
            copyInto(data, complete);
            return {complete.success != 0, fixedText(complete.errorMsg)};
        }
        return {false, "Unknown response from bootloader while flashing"};
    }
}

std::tuple<bool, std::string> DeviceBootloader::Impl::flashCustomImpl(
    bootloader::Memory memory, std::size_t offset, const std::uint8_t* data, std::size_t size, const std::string& filename, const Progress& progress) {
    if(runningVersion < kFirstWithCustomFlash) throw std::runtime_error("Current bootloader version doesn't support custom flashing");
    std::vector<std::uint8_t> payload;
    if(!filename.empty()) {
        std::ifstream file(filename, std::ios::binary);
        if(!file.is_open()) throw std::runtime_error(fmt::format("Cannot flash custom data, file at path: {} doesn't exist", filename));
        payload = readWholeFile(file);
    } else {
        payload.assign(data, data + size);
    }
    checkFits32(offset, "Offset");
    checkFits32(payload.size(), "Size");
    request::UpdateFlashEx2 request;
    request.memory = memory;
    request.offset = static_cast<std::uint32_t>(offset);
    request.totalSize = static_cast<std::uint32_t>(payload.size());
    request.numPackets = bootloaderPacketCount(payload.size());
    return flashExchange(request, payload, progress);
}

std::tuple<bool, std::string> DeviceBootloader::Impl::readCustomImpl(
    bootloader::Memory memory, std::size_t offset, std::size_t size, std::uint8_t* data, const std::string& filename, const Progress& progress) {
    checkFits32(offset, "Offset");
    checkFits32(size, "Size");
    request::ReadFlash request;
    request.memory = memory;
    request.offset = static_cast<std::uint32_t>(offset);
    request.totalSize = static_cast<std::uint32_t>(size);
    if(!sendRequest(request)) return {false, "Couldn't send bootloader flash request"};

    response::ReadFlash reply;
    if(bootloaderStream) {
        std::vector<std::uint8_t> answer;
        if(receiveResponseData(answer) && recognised<response::ReadFlash>(answer)) copyInto(answer, reply);
    }
    if(reply.success == 0) return {false, fixedText(reply.errorMsg)};

    std::ofstream file;
    std::string failure;
    if(!filename.empty()) {
        file.open(filename, std::ios::binary | std::ios::trunc);
        if(!file.is_open()) failure = fmt::format("Could not open file {}", filename);
    }
    // Every announced packet is read, also after a failure, so the next exchange starts clean.
    std::uint64_t received = 0;
    for(std::uint32_t i = 0; i < reply.numPackets; ++i) {
        std::vector<std::uint8_t> packet;
        if(!bootloaderStream->read(packet, answerTimeout())) {
            closeConnection();
            throw XLinkReadError(X_LINK_TIMEOUT, kBootloaderStreamName);
        }
        if(failure.empty()) {
            if(!filename.empty()) {
                file.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
                if(!file) failure = fmt::format("Could not write file {}", filename);
            } else if(received + packet.size() > size) {
                // The buffer holds `size` bytes; nothing is written past it.
                failure = fmt::format("Bootloader sent more than the {} bytes asked for", size);
            } else {
                std::memcpy(data + received, packet.data(), packet.size());
            }
        }
        received += packet.size();
        if(progress) progress((1.0f / static_cast<float>(reply.numPackets)) * static_cast<float>(i + 1));
    }
    if(!failure.empty()) return {false, failure};
    return {reply.success != 0, fixedText(reply.errorMsg)};
}

std::tuple<bool, std::string> DeviceBootloader::flashCustom(bootloader::Memory memory, std::size_t offset, const std::uint8_t* data, std::size_t size, Progress progressCallback) {
    if(data == nullptr || size == 0) throw std::invalid_argument("Data is nullptr or size is zero");
    return pimpl->flashCustomImpl(memory, offset, data, size, {}, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::flashCustom(bootloader::Memory memory, std::size_t offset, const std::vector<std::uint8_t>& data, Progress progressCallback) {
    if(data.empty()) throw std::invalid_argument("Size to flash is zero");
    return pimpl->flashCustomImpl(memory, offset, data.data(), data.size(), {}, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::flashCustom(bootloader::Memory memory, std::size_t offset, const std::string& filename, Progress progressCallback) {
    return pimpl->flashCustomImpl(memory, offset, nullptr, 0, filename, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, std::uint8_t* data, Progress progressCallback) {
    return pimpl->readCustomImpl(memory, offset, size, data, {}, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, const std::string& filename, Progress progressCallback) {
    return pimpl->readCustomImpl(memory, offset, size, nullptr, filename, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, std::vector<std::uint8_t>& data, Progress progressCallback) {
    if(data.size() < size) data.resize(size, 0);
    return pimpl->readCustomImpl(memory, offset, size, data.data(), {}, progressCallback);
}

std::tuple<bool, std::string, std::vector<std::uint8_t>> DeviceBootloader::readCustom(bootloader::Memory memory, std::size_t offset, std::size_t size, Progress progressCallback) {
    std::vector<std::uint8_t> data(size, 0);
    const auto [ok, message] = pimpl->readCustomImpl(memory, offset, size, data.data(), {}, progressCallback);
    return {ok, message, std::move(data)};
}

std::tuple<bool, std::string> DeviceBootloader::flashClear(bootloader::Memory memory) {
    const std::vector<std::uint8_t> erased(kClearSize, 0xFF);
    const auto offset = getStructure(getType()).offset.at(Section::APPLICATION);
    return flashCustom(memory, static_cast<std::size_t>(offset), erased, nullptr);
}

// ---- The bootloader image ------------------------------------------------------------------------

std::tuple<bool, std::string> DeviceBootloader::flashBootloader(Progress progressCallback, const std::filesystem::path& path) {
    return flashBootloader(bootloader::Memory::FLASH, getType(), std::move(progressCallback), path);
}

std::tuple<bool, std::string> DeviceBootloader::flashBootloader(bootloader::Memory memory, Type type, Progress progressCallback, const std::filesystem::path& path) {
    if(!isAllowedFlashingBootloader()) {
        throw std::invalid_argument("DeviceBootloader wasn't initialized to allow flashing bootloader. Set 'allowFlashingBootloader' in constructor");
    }
    if(type == Type::AUTO) type = getType();
    if(memory != bootloader::Memory::FLASH) throw std::invalid_argument("Only FLASH memory is supported for now");
    if(type != getType() && getVersion() < kFirstWithCustomFlash) {
        throw std::runtime_error("Current bootloader version doesn't support flashing different type of bootloader");
    }
    std::vector<std::uint8_t> image;
    if(!path.empty()) {
        std::ifstream file(path, std::ios::binary);
        if(!file.is_open()) throw std::runtime_error(fmt::format("Cannot flash bootloader, binary at path: {} doesn't exist", path.string()));
        image = readWholeFile(file);
    } else {
        image = getEmbeddedBootloaderBinary(type);
    }
    checkFits32(image.size(), "Size");
    if(type != getType()) {
        request::UpdateFlashEx2 request;
        request.memory = bootloader::Memory::FLASH;
        request.offset = static_cast<std::uint32_t>(getStructure(type).offset.at(Section::BOOTLOADER));
        request.totalSize = static_cast<std::uint32_t>(image.size());
        request.numPackets = bootloaderPacketCount(image.size());
        return pimpl->flashExchange(request, image, progressCallback);
    }
    request::UpdateFlash request;
    request.totalSize = static_cast<std::uint32_t>(image.size());
    request.numPackets = bootloaderPacketCount(image.size());
    return pimpl->flashExchange(request, image, progressCallback);
}

std::tuple<bool, std::string> DeviceBootloader::flashUserBootloader(Progress progressCallback, const std::filesystem::path& path) {
    if(getType() != Type::NETWORK) throw std::runtime_error("Flashing User Bootloader is only available for NETWORK bootloaders");
    if(getVersion() < kFirstWithUserBootloader) throw std::runtime_error("Current bootloader version doesn't support User Bootloader");
    std::vector<std::uint8_t> image;
    if(!path.empty()) {
        std::ifstream file(path, std::ios::binary);
        if(!file.is_open()) throw std::runtime_error(fmt::format("Cannot flash User Bootloader, binary at path: {} doesn't exist", path.string()));
        image = readWholeFile(file);
    } else {
        image = getEmbeddedBootloaderBinary(Type::NETWORK);
    }
    const NetworkBootloaderStructure layout;
    request::UpdateFlashEx2 request;
    request.memory = bootloader::Memory::FLASH;
    request.offset = static_cast<std::uint32_t>(layout.offset.at(Section::USER_BOOTLOADER));
    request.totalSize = static_cast<std::uint32_t>(image.size());
    request.numPackets = bootloaderPacketCount(image.size());
    const auto limit = layout.size.at(Section::USER_BOOTLOADER);
    if(static_cast<std::uint64_t>(limit) < image.size()) throw std::runtime_error(fmt::format("Selected User Bootloader is too large {} / {}B", image.size(), limit));

    const auto [ok, message] = pimpl->flashExchange(request, image, progressCallback);
    if(!ok) return {ok, message};

    // Only a device that says it holds no configuration lets us start from an empty one; any
    // other failed read would erase the stored (network) settings with the write below.
    auto config = pimpl->readConfigOrNone(bootloader::Memory::AUTO, Type::AUTO);
    if(!config) {
        bootloaderLogger().debug("Error while trying to read existing bootloader configuration: the device holds none");
        config = nlohmann::json::object();
    }
    if(!config->is_object()) throw std::runtime_error("The stored bootloader configuration is no JSON object; it cannot take the user bootloader's size");
    const auto checksum = sbr_compute_checksum(image.data(), static_cast<std::uint32_t>(image.size()));
    (*config)["userBlSize"] = static_cast<std::uint32_t>(image.size());
    (*config)["userBlChecksum"] = checksum;
    const auto [written, writeMessage] = flashConfigData(*config, bootloader::Memory::AUTO, Type::AUTO);
    if(!written) throw std::runtime_error(writeMessage);
    bootloaderLogger().debug("Success flashing the configuration userBlSize to '{}' and userBlChecksum to '{}'", image.size(), checksum);
    return {true, message};
}

// ---- Boot headers --------------------------------------------------------------------------------

namespace {

request::UpdateFlashBootHeader bootHeader(std::int32_t kind, std::int64_t first64, std::int64_t second64, std::int32_t first32, std::int32_t second32, std::int32_t gpio) {
    request::UpdateFlashBootHeader r;
    r.kind = kind;
    r.setting4 = first64;
    r.setting2 = second64;
    r.setting3 = first32;
    r.setting1 = second32;
    r.gpioMode = gpio;
    return r;
}

// The boot-header kinds that carry the four settings boot with GPIO mode 7.
constexpr std::int32_t kSettingsGpioMode = 7;

}  // namespace

std::tuple<bool, std::string> DeviceBootloader::Impl::sendBootHeader(const request::UpdateFlashBootHeader& request) {
    if(!sendRequest(request)) return {false, "Couldn't send request to flash boot header"};
    response::FlashComplete complete;
    if(!receiveResponse(complete)) return {false, ""};
    return {complete.success != 0, fixedText(complete.errorMsg)};
}

std::tuple<bool, std::string> DeviceBootloader::flashGpioModeBootHeader(bootloader::Memory, std::int32_t gpioMode) {
    return pimpl->sendBootHeader(bootHeader(request::UpdateFlashBootHeader::GPIO_MODE, -1, -1, -1, -1, gpioMode));
}

std::tuple<bool, std::string> DeviceBootloader::flashUsbRecoveryBootHeader(bootloader::Memory) {
    return pimpl->sendBootHeader(bootHeader(request::UpdateFlashBootHeader::USB_RECOVERY, -1, -1, -1, -1, -1));
}

std::tuple<bool, std::string> DeviceBootloader::flashBootHeader(bootloader::Memory, std::int32_t setting1, std::int64_t setting2, std::int32_t setting3, std::int64_t setting4) {
    return pimpl->sendBootHeader(bootHeader(request::UpdateFlashBootHeader::NORMAL, setting4, setting2, setting3, setting1, kSettingsGpioMode));
}

std::tuple<bool, std::string> DeviceBootloader::flashFastBootHeader(bootloader::Memory, std::int32_t setting1, std::int64_t setting2, std::int32_t setting3, std::int64_t setting4) {
    return pimpl->sendBootHeader(bootHeader(request::UpdateFlashBootHeader::FAST, setting4, setting2, setting3, setting1, kSettingsGpioMode));
}

// ---- Details -------------------------------------------------------------------------------------

DeviceBootloader::ApplicationInfo DeviceBootloader::readApplicationInfo(bootloader::Memory memory) {
    request::GetApplicationDetails request;
    request.memory = memory;
    pimpl->sendRequestThrow(request);
    response::ApplicationDetails details;
    pimpl->receiveResponseThrow(details);
    ApplicationInfo info;
    info.memory = memory;
    info.hasApplication = details.hasApplication != 0;
    if(details.hasFirmwareVersion != 0) info.firmwareVersion = fixedText(details.firmwareVersion);
    if(details.hasApplicationName != 0) info.applicationName = fixedText(details.applicationName);
    if(details.success == 0) throw std::runtime_error(fixedText(details.errorMsg));
    return info;
}

DeviceBootloader::MemoryInfo DeviceBootloader::getMemoryInfo(bootloader::Memory memory) {
    if(memory == bootloader::Memory::EMMC && getType() == Type::USB) bootloaderLogger().warn("USB Bootloader type does NOT support eMMC");
    request::GetMemoryDetails request;
    request.memory = memory;
    pimpl->sendRequestThrow(request);
    response::MemoryDetails details;
    pimpl->receiveResponseThrow(details);
    return MemoryInfo{details.hasMemory != 0, details.memorySize, fixedText(details.memoryInfo)};
}

bool DeviceBootloader::isUserBootloader() {
    if(getVersion() < kFirstWithUserBootloader) return false;
    pimpl->sendRequestThrow(request::IsUserBootloader{});
    response::IsUserBootloader reply;
    pimpl->receiveResponseThrow(reply);
    return reply.isUserBootloader != 0;
}

}  // namespace zel
