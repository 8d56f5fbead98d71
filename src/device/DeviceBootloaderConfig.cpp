// The bootloader configuration: the record's accessors, its JSON form, and writing, clearing and
// reading it on the device as one BSON document.
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "DeviceBootloaderImpl.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

using namespace bootloader;
using json = nlohmann::json;

// ---- The network part ----------------------------------------------------------------------------

namespace bootloader {

void to_json(json& j, const NetworkConfig& n) {
    j = json::object();
    j["timeoutMs"] = n.timeoutMs;
    j["ipv4"] = n.ipv4;
    j["ipv4Mask"] = n.ipv4Mask;
    j["ipv4Gateway"] = n.ipv4Gateway;
    j["ipv4Dns"] = n.ipv4Dns;
    j["ipv4DnsAlt"] = n.ipv4DnsAlt;
    j["staticIpv4"] = n.staticIpv4;
    j["ipv6"] = n.ipv6;
    j["ipv6Prefix"] = n.ipv6Prefix;
    j["ipv6Gateway"] = n.ipv6Gateway;
    j["ipv6Dns"] = n.ipv6Dns;
    j["ipv6DnsAlt"] = n.ipv6DnsAlt;
    j["staticIpv6"] = n.staticIpv6;
    j["mac"] = n.mac;
}

void from_json(const json& j, NetworkConfig& n) {
    if(!j.is_object()) return;
    using utility::readJsonKeyIfPresent;
    readJsonKeyIfPresent(j, "timeoutMs", n.timeoutMs);
    readJsonKeyIfPresent(j, "ipv4", n.ipv4);
    readJsonKeyIfPresent(j, "ipv4Mask", n.ipv4Mask);
    readJsonKeyIfPresent(j, "ipv4Gateway", n.ipv4Gateway);
    readJsonKeyIfPresent(j, "ipv4Dns", n.ipv4Dns);
    readJsonKeyIfPresent(j, "ipv4DnsAlt", n.ipv4DnsAlt);
    readJsonKeyIfPresent(j, "staticIpv4", n.staticIpv4);
    readJsonKeyIfPresent(j, "ipv6", n.ipv6);
    readJsonKeyIfPresent(j, "ipv6Prefix", n.ipv6Prefix);
    readJsonKeyIfPresent(j, "ipv6Gateway", n.ipv6Gateway);
    readJsonKeyIfPresent(j, "ipv6Dns", n.ipv6Dns);
    readJsonKeyIfPresent(j, "ipv6DnsAlt", n.ipv6DnsAlt);
    readJsonKeyIfPresent(j, "staticIpv6", n.staticIpv6);
    readJsonKeyIfPresent(j, "mac", n.mac);
}

}  // namespace bootloader

// ---- The record ----------------------------------------------------------------------------------

using Config = DeviceBootloader::Config;

void Config::setStaticIPv4(const std::string& ip, const std::string& mask, const std::string& gateway) {
    network.ipv4 = platform::getIPv4AddressAsBinary(ip);
    network.ipv4Mask = platform::getIPv4AddressAsBinary(mask);
    network.ipv4Gateway = platform::getIPv4AddressAsBinary(gateway);
    network.staticIpv4 = true;
}

void Config::setDynamicIPv4(const std::string& ip, const std::string& mask, const std::string& gateway) {
    network.ipv4 = platform::getIPv4AddressAsBinary(ip);
    network.ipv4Mask = platform::getIPv4AddressAsBinary(mask);
    network.ipv4Gateway = platform::getIPv4AddressAsBinary(gateway);
    network.staticIpv4 = false;
}

bool Config::isStaticIPV4() const {
    return network.staticIpv4;
}

std::string Config::getIPv4() const {
    return platform::getIPv4AddressAsString(network.ipv4);
}

std::string Config::getIPv4Mask() const {
    return platform::getIPv4AddressAsString(network.ipv4Mask);
}

std::string Config::getIPv4Gateway() const {
    return platform::getIPv4AddressAsString(network.ipv4Gateway);
}

void Config::setDnsIPv4(const std::string& dns, const std::string& dnsAlt) {
    network.ipv4Dns = platform::getIPv4AddressAsBinary(dns);
    network.ipv4DnsAlt = platform::getIPv4AddressAsBinary(dnsAlt);
}

std::string Config::getDnsIPv4() const {
    return platform::getIPv4AddressAsString(network.ipv4Dns);
}

std::string Config::getDnsAltIPv4() const {
    return platform::getIPv4AddressAsString(network.ipv4DnsAlt);
}

void Config::setUsbTimeout(std::chrono::milliseconds ms) {
    usb.timeoutMs = static_cast<std::int32_t>(ms.count());
}

std::chrono::milliseconds Config::getUsbTimeout() const {
    return std::chrono::milliseconds(usb.timeoutMs);
}

void Config::setNetworkTimeout(std::chrono::milliseconds ms) {
    network.timeoutMs = static_cast<std::int32_t>(ms.count());
}

std::chrono::milliseconds Config::getNetworkTimeout() const {
    return std::chrono::milliseconds(network.timeoutMs);
}

void Config::setUsbMaxSpeed(UsbSpeed speed) {
    usb.maxUsbSpeed = speed;
}

UsbSpeed Config::getUsbMaxSpeed() const {
    return usb.maxUsbSpeed;
}

void Config::setMacAddress(const std::string& mac) {
    if(mac.empty()) {
        network.mac.fill(0);
        return;
    }
    unsigned char b[6] = {};
    int consumed = 0;
    const int converted = std::sscanf(mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &consumed);
    if(converted != 6 || static_cast<std::size_t>(consumed) != mac.size()) throw std::invalid_argument("Invalid MAC address format " + mac);
    for(std::size_t i = 0; i < 6; ++i) network.mac[i] = b[i];
}

std::string Config::getMacAddress() const {
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", network.mac[0], network.mac[1], network.mac[2], network.mac[3], network.mac[4], network.mac[5]);
    return text;
}

json Config::toJson() const {
    json fields = json::object();
    fields["appMem"] = static_cast<std::int32_t>(appMem);
    fields["usb"] = {{"timeoutMs", usb.timeoutMs}, {"maxUsbSpeed", static_cast<std::int32_t>(usb.maxUsbSpeed)}, {"vid", usb.vid}, {"pid", usb.pid}};
    fields["network"] = network;
    fields["userBlSize"] = userBlSize;
    fields["userBlChecksum"] = userBlChecksum;
    // Keys the record does not know stay; "usb" and "network" are replaced whole.
    json merged = data;
    merged.update(fields);
    return merged;
}

Config Config::fromJson(const json& j) {
    using utility::readJsonKeyIfPresent;
    Config config;
    if(j.is_object()) {
        readJsonKeyIfPresent(j, "appMem", config.appMem);
        const auto usb = j.find("usb");
        if(usb != j.end() && usb->is_object()) {
            readJsonKeyIfPresent(*usb, "timeoutMs", config.usb.timeoutMs);
            readJsonKeyIfPresent(*usb, "maxUsbSpeed", config.usb.maxUsbSpeed);
            readJsonKeyIfPresent(*usb, "vid", config.usb.vid);
            readJsonKeyIfPresent(*usb, "pid", config.usb.pid);
        }
        const auto network = j.find("network");
        if(network != j.end()) from_json(*network, config.network);
        readJsonKeyIfPresent(j, "userBlSize", config.userBlSize);
        readJsonKeyIfPresent(j, "userBlChecksum", config.userBlChecksum);
    }
    config.data = j;
    return config;
}

// ---- On the device -------------------------------------------------------------------------------

namespace {

std::int64_t configOffset(Type type) {
    return type == Type::AUTO ? -1 : getStructure(type == Type::NETWORK ? Type::NETWORK : Type::USB).offset.at(Section::BOOTLOADER_CONFIG);
}

}  // namespace

std::tuple<bool, std::string> DeviceBootloader::flashConfigData(const json& configData, bootloader::Memory memory, Type type) {
    const auto bson = json::to_bson(configData);
    request::SetBootloaderConfig request;
    request.memory = memory;
    request.offset = type == Type::AUTO ? -1 : getStructure(type).offset.at(Section::BOOTLOADER_CONFIG);
    request.clearConfig = 0;
    request.totalSize = static_cast<std::uint32_t>(bson.size());
    request.numPackets = 1;
    if(!pimpl->sendRequest(request)) return {false, "Couldn't send request to flash configuration data"};
    pimpl->bootloaderStream->write(bson.data(), bson.size());
    response::FlashComplete complete;
    if(!pimpl->receiveResponse(complete)) return {false, "Couldn't receive response to flash configuration data"};
    return {complete.success != 0, fixedText(complete.errorMsg)};
}

std::tuple<bool, std::string> DeviceBootloader::flashConfig(const Config& config, bootloader::Memory memory, Type type) {
    return flashConfigData(config.toJson(), memory, type);
}

std::tuple<bool, std::string> DeviceBootloader::flashConfigFile(const std::filesystem::path& configPath, bootloader::Memory memory, Type type) {
    std::ifstream file(configPath);
    if(!file.is_open()) throw std::runtime_error(fmt::format("Cannot flash configuration, JSON at path: {} doesn't exist", configPath.string()));
    json value;
    file >> value;
    return flashConfigData(value, memory, type);
}

std::tuple<bool, std::string> DeviceBootloader::flashConfigClear(bootloader::Memory memory, Type type) {
    request::SetBootloaderConfig request;
    request.memory = memory;
    request.offset = configOffset(type);
    request.clearConfig = 1;
    request.totalSize = 0;
    request.numPackets = 0;
    if(!pimpl->sendRequest(request)) return {false, "Couldn't send request to flash configuration clear"};
    response::FlashComplete complete;
    if(!pimpl->receiveResponse(complete)) return {false, "Couldn't receive response to flash configuration clear"};
    return {complete.success != 0, fixedText(complete.errorMsg)};
}

std::optional<json> DeviceBootloader::Impl::readConfigOrNone(bootloader::Memory memory, Type type, std::string* refusal) {
    request::GetBootloaderConfig request;
    request.memory = memory;
    request.offset = configOffset(type);
    request.maxSize = type == Type::AUTO ? 0 : static_cast<std::uint32_t>(getStructure(type == Type::NETWORK ? Type::NETWORK : Type::USB).size.at(Section::BOOTLOADER_CONFIG));
    sendRequestThrow(request);
    response::GetBootloaderConfig reply;
    receiveResponseThrow(reply);
    if(reply.success == 0) {
        if(refusal != nullptr) *refusal = fixedText(reply.errorMsg);
        return std::nullopt;
    }
    std::vector<std::uint8_t> document;
    if(!bootloaderStream->read(document, answerTimeout())) {
        closeConnection();
        throw XLinkReadError(X_LINK_TIMEOUT, kBootloaderStreamName);
    }
    // The reader gives up on some damaged documents without an error of its own: they are refused
    // here rather than handed on as a value that is no document.
    auto parsed = json::from_bson(document);
    if(parsed.is_discarded()) throw std::runtime_error("The bootloader configuration read from the device is not a valid document");
    return parsed;
}

json DeviceBootloader::readConfigData(bootloader::Memory memory, Type type) {
    std::string refusal;
    auto document = pimpl->readConfigOrNone(memory, type, &refusal);
    if(!document) throw std::runtime_error(refusal);
    return std::move(*document);
}

Config DeviceBootloader::readConfig(bootloader::Memory memory, Type type) {
    return Config::fromJson(readConfigData(memory, type));
}

}  // namespace zel
