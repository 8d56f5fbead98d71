// Moving a device's calibration records between host and device: user and factory areas of the device
// and of camera modules, the calibration in use, raw module EEPROM access, and the flash permissions.
#include <string>
#include <tuple>

#include "DeviceImpl.hpp"
#include "FlashCodeDigests.hpp"
#include "utility/Sha256.hpp"
#include "zelvio/device/EepromError.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/ProductNames.hpp"

namespace zel {

namespace {

struct FlashPermissions {
    bool factory = false;
    bool protectedArea = false;
};

// The digest of `given` in the form the build made the codes' digests (see src/device/CMakeLists.txt).
std::string flashCodeDigest(const std::string& given) {
    const std::string salt = flashcode::kSalt;
    std::string digest = utility::sha256Hex(salt + given);
    for(int round = 1; round < flashcode::kRounds; ++round) digest = utility::sha256Hex(digest + salt);
    return digest;
}

// Compares every character, so the time taken tells nothing of where two digests differ.
bool sameDigest(const std::string& a, const char* b) {
    const std::string other = b;
    if(a.size() != other.size()) return false;
    unsigned char difference = 0;
    for(std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ other[i]);
    return difference == 0;
}

FlashPermissions getFlashPermissions() {
    const std::string given = utility::getEnvAs("ZELVIO_ALLOW_FACTORY_FLASHING", std::string(), true);
    // An unset variable grants nothing and costs no digest.
    if(given.empty()) return {};
    const std::string digest = flashCodeDigest(given);
    if(sameDigest(digest, flashcode::kBothDigest)) return {true, true};
    if(sameDigest(digest, flashcode::kFactoryDigest)) return {true, false};
    if(sameDigest(digest, flashcode::kProtectedDigest)) return {false, true};
    return {};
}

using EepromReply = std::tuple<bool, std::string, EepromData>;
using StatusReply = std::tuple<bool, std::string>;

constexpr CameraBoardSocket kAuto = CameraBoardSocket::AUTO;

void throwIfEepromFailed(const StatusReply& reply) {
    if(!std::get<0>(reply)) throw EepromError(std::get<1>(reply));
}

CameraBoardSocket validateCBASocket(CameraBoardSocket socket) {
    if(socket == CameraBoardSocket::AUTO || socket == CameraBoardSocket::CBA) throw std::runtime_error("CBA EEPROM access requires a physical CBA socket.");
    return socket;
}

// A failed raw access is reported by its first two items alone, whatever else the reply holds.
void throwIfRawFailed(const nlohmann::json& reply) {
    if(reply.is_array() && reply.size() >= 2 && reply[0].is_boolean() && !reply[0].get<bool>()) throw EepromError(reply[1].get<std::string>());
}

bool hasSingleCBAEntry(const CBACalibrationHandler& calibration) {
    const auto data = calibration.getEepromData();
    return data.cameraData.size() == 1 && data.cameraData.begin()->first == CameraBoardSocket::CBA;
}

}  // namespace

// ---- reading ----

namespace {

EepromData readRecord(DeviceBase::Impl& d, const std::string& name, CameraBoardSocket socket) {
    const auto reply = d.rpcCallChecked<EepromReply>(name, socket);
    if(!std::get<0>(reply)) throw EepromError(std::get<1>(reply));
    return std::get<2>(reply);
}

std::vector<std::uint8_t> readRawRecord(DeviceBase::Impl& d, const std::string& name) {
    const auto reply = d.rpcCallChecked<std::tuple<bool, std::string, std::vector<std::uint8_t>>>(name, kAuto);
    if(!std::get<0>(reply)) throw EepromError(std::get<1>(reply));
    return std::get<2>(reply);
}

}  // namespace

bool DeviceBase::isCalibrationAvailable() {
    return pimpl->rpcCallChecked<bool>("isCalibrationAvailable");
}

CalibrationHandler DeviceBase::getCalibration() {
    const auto reply = pimpl->rpcCallChecked<EepromReply>("getCalibration");
    if(!std::get<0>(reply)) throw EepromError(std::get<1>(reply));
    return CalibrationHandler(std::get<2>(reply));
}

std::shared_ptr<CalibrationHandler> DeviceBase::tryGetCalibration() {
    try {
        const auto reply = pimpl->rpcCallChecked<EepromReply>("getCalibration");
        if(!std::get<0>(reply)) return nullptr;
        return std::make_shared<CalibrationHandler>(std::get<2>(reply));
    } catch(const std::exception& e) {
        pimpl->logger->debug("tryGetCalibration failed: {}", e.what());
        return nullptr;
    }
}

void DeviceBase::setCalibration(const std::optional<EepromData>& calibration) {
    const auto reply = pimpl->rpcCall("setCalibration", calibration).as<StatusReply>();
    if(!std::get<0>(reply)) throw std::runtime_error(std::get<1>(reply));
}

void DeviceBase::setCalibration(const CalibrationHandler& calibration) {
    setCalibration(std::optional<EepromData>(calibration.getEepromData()));
}

void DeviceBase::setProperties(const DeviceProperties& properties) {
    pimpl->rpcCall("setProperties", properties);
}

CalibrationHandler DeviceBase::readCalibration2() {
    return CalibrationHandler(readRecord(*pimpl, "readFromEeprom", kAuto));
}

CalibrationHandler DeviceBase::readCalibration() {
    try {
        return readCalibration2();
    } catch(const EepromError&) {
        return CalibrationHandler(EepromData{});
    }
}

CalibrationHandler DeviceBase::readCalibrationOrDefault() {
    return readCalibration();
}

CalibrationHandler DeviceBase::readFactoryCalibration() {
    return CalibrationHandler(readRecord(*pimpl, "readFromEepromFactory", kAuto));
}

CalibrationHandler DeviceBase::readFactoryCalibrationOrDefault() {
    try {
        return readFactoryCalibration();
    } catch(const EepromError&) {
        return CalibrationHandler(EepromData{});
    }
}

std::vector<std::uint8_t> DeviceBase::readCalibrationRaw() {
    return readRawRecord(*pimpl, "readFromEepromRaw");
}

std::vector<std::uint8_t> DeviceBase::readFactoryCalibrationRaw() {
    return readRawRecord(*pimpl, "readFromEepromFactoryRaw");
}

bool DeviceBase::isEepromAvailable() {
    return pimpl->rpcCallChecked<bool>("isEepromAvailable", kAuto);
}

std::string DeviceBase::getProductName() {
    const auto factory = readFactoryCalibrationOrDefault().getEepromData();
    const auto user = readCalibrationOrDefault().getEepromData();
    return utility::parseProductName(user, factory);
}

std::string DeviceBase::getDeviceName() {
    const auto factory = readFactoryCalibrationOrDefault().getEepromData();
    const auto user = readCalibrationOrDefault().getEepromData();
    return utility::parseDeviceName(user, factory);
}

// ---- storing and clearing ----

void DeviceBase::factoryResetCalibration() {
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromFactoryReset", kAuto));
}

void DeviceBase::flashCalibration(const CalibrationHandler& calibration) {
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Flashing calibration. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("storeToEeprom", calibration.getEepromData(), p.factory, p.protectedArea, kAuto));
}

bool DeviceBase::tryFlashCalibration(const CalibrationHandler& calibration) {
    try {
        flashCalibration(calibration);
        return true;
    } catch(const EepromError& e) {
        pimpl->logger->error("Failed to flash calibration: {}", e.what());
        return false;
    }
}

void DeviceBase::flashFactoryCalibration(const CalibrationHandler& calibration) {
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Flashing factory calibration. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    if(!p.factory) throw std::runtime_error("Calling factory API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("storeToEepromFactory", calibration.getEepromData(), p.factory, p.protectedArea, kAuto));
}

void DeviceBase::flashEepromClear() {
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Clearing User EEPROM contents. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    if(!p.protectedArea) throw std::runtime_error("Calling EEPROM clear API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromClear", p.protectedArea, p.factory, kAuto));
}

void DeviceBase::flashFactoryEepromClear() {
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Clearing Factory EEPROM contents. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    if(!p.protectedArea || !p.factory) throw std::runtime_error("Calling factory EEPROM clear API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromFactoryClear", p.protectedArea, p.factory, kAuto));
}

// ---- camera modules ----

bool DeviceBase::isCBAEepromAvailable(CameraBoardSocket socket) {
    return pimpl->rpcCallChecked<bool>("isEepromAvailable", validateCBASocket(socket));
}

void DeviceBase::factoryResetCBACalibration(CameraBoardSocket socket) {
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromFactoryReset", validateCBASocket(socket)));
}

CBACalibrationHandler DeviceBase::readCBACalibration2(CameraBoardSocket socket) {
    return CBACalibrationHandler(readRecord(*pimpl, "readFromEeprom", validateCBASocket(socket)));
}

CBACalibrationHandler DeviceBase::readCBACalibration(CameraBoardSocket socket) {
    try {
        return readCBACalibration2(socket);
    } catch(const EepromError&) {
        return CBACalibrationHandler();
    }
}

CBACalibrationHandler DeviceBase::readCBACalibrationOrDefault(CameraBoardSocket socket) {
    return readCBACalibration(socket);
}

CBACalibrationHandler DeviceBase::readFactoryCBACalibration(CameraBoardSocket socket) {
    return CBACalibrationHandler(readRecord(*pimpl, "readFromEepromFactory", validateCBASocket(socket)));
}

CBACalibrationHandler DeviceBase::readFactoryCBACalibrationOrDefault(CameraBoardSocket socket) {
    try {
        return readFactoryCBACalibration(socket);
    } catch(const EepromError&) {
        return CBACalibrationHandler();
    }
}

void DeviceBase::flashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket) {
    validateCBASocket(socket);
    if(!hasSingleCBAEntry(calibration)) throw std::runtime_error("CBA calibration data must contain exactly one CameraBoardSocket::CBA cameraData entry.");
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Flashing calibration. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("storeToEeprom", calibration.getEepromData(), p.factory, p.protectedArea, socket));
}

bool DeviceBase::tryFlashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket) {
    if(!hasSingleCBAEntry(calibration)) return false;
    try {
        flashCBACalibration(calibration, socket);
        return true;
    } catch(const EepromError& e) {
        pimpl->logger->error("Failed to flash calibration: {}", e.what());
        return false;
    }
}

void DeviceBase::flashFactoryCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket) {
    validateCBASocket(socket);
    if(!hasSingleCBAEntry(calibration)) throw std::runtime_error("CBA calibration data must contain exactly one CameraBoardSocket::CBA cameraData entry.");
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Flashing factory calibration. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    if(!p.factory) throw std::runtime_error("Calling factory API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("storeToEepromFactory", calibration.getEepromData(), p.factory, p.protectedArea, socket));
}

void DeviceBase::flashCBAEepromClear(CameraBoardSocket socket) {
    validateCBASocket(socket);
    const auto p = getFlashPermissions();
    pimpl->logger->debug("Clearing User EEPROM contents. Factory permissions {}, Protected permissions {}", p.factory, p.protectedArea);
    if(!p.protectedArea) throw std::runtime_error("Calling EEPROM clear API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromClear", p.protectedArea, p.factory, socket));
}

void DeviceBase::flashFactoryCBAEepromClear(CameraBoardSocket socket) {
    validateCBASocket(socket);
    const auto p = getFlashPermissions();
    pimpl->logger->debug(
        "Clearing Factory EEPROM contents on socket {}. Factory permissions {}, Protected permissions {}", toString(socket), p.factory, p.protectedArea);
    if(!p.protectedArea || !p.factory) throw std::runtime_error("Calling factory EEPROM clear API is not allowed in current configuration");
    throwIfEepromFailed(pimpl->rpcCallChecked<StatusReply>("eepromFactoryClear", p.protectedArea, p.factory, socket));
}

// ---- raw camera-module EEPROM ----

std::vector<std::uint8_t> DeviceBase::readCcmEepromRaw(CameraBoardSocket socket, int size, int offset) {
    if(size < 0) throw std::runtime_error("size must be non-negative");
    if(offset < 0) throw std::runtime_error("offset must be non-negative");
    const auto reply = rpc::call(pimpl->rpcClient, "readCcmEepromRaw", socket, size, offset).as<nlohmann::json>();
    throwIfRawFailed(reply);
    return std::get<2>(utility::readJson<std::tuple<bool, std::string, std::vector<std::uint8_t>>>(reply, "readCcmEepromRaw"));
}

void DeviceBase::writeCcmEepromRaw(CameraBoardSocket socket, std::vector<std::uint8_t> data, int offset) {
    if(offset < 0) throw std::runtime_error("offset must be non-negative");
    const auto p = getFlashPermissions();
    pimpl->logger->debug(
        "Writing CCM EEPROM contents on socket {}. Factory permissions {}, Protected permissions {}", toString(socket), p.factory, p.protectedArea);
    if(!p.factory || !p.protectedArea) throw std::runtime_error("Calling factory API is not allowed in current configuration");
    const auto reply = rpc::call(pimpl->rpcClient, "writeCcmEepromRaw", p.protectedArea, p.factory, socket, data, offset).as<nlohmann::json>();
    throwIfRawFailed(reply);
    utility::readJson<StatusReply>(reply, "writeCcmEepromRaw");
}

}  // namespace zel
