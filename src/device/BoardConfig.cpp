// JSON and binary forms of the boot configuration.
#include "zelvio/device/BoardConfig.hpp"

#include <stdexcept>

#include "zelvio/device/ExtrinsicsJson.hpp"

namespace zel {

namespace {

template <typename T>
nlohmann::json optionalJson(const std::optional<T>& value) {
    if(!value) return nullptr;
    if constexpr(std::is_enum_v<T>) {
        return static_cast<std::int64_t>(*value);
    } else {
        return *value;
    }
}

// Maps with integer keys become arrays of [key, value] pairs, as the device-side tools expect.
template <typename Map, typename Convert>
nlohmann::json pairArray(const Map& map, Convert convert) {
    auto out = nlohmann::json::array();
    for(const auto& [key, value] : map) out.push_back(nlohmann::json::array({static_cast<std::int64_t>(key), convert(value)}));
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const BoardConfig::USB& usb) {
    j = nlohmann::json{{"vid", usb.vid},
                       {"pid", usb.pid},
                       {"flashBootedVid", usb.flashBootedVid},
                       {"flashBootedPid", usb.flashBootedPid},
                       {"maxSpeed", static_cast<std::int32_t>(usb.maxSpeed)},
                       {"productName", usb.productName},
                       {"manufacturer", usb.manufacturer}};
}

void to_json(nlohmann::json& j, const BoardConfig& config) {
    j = nlohmann::json::object();
    j["usb"] = config.usb;
    j["network"] = {{"mtu", config.network.mtu}, {"xlinkTcpNoDelay", config.network.xlinkTcpNoDelay}};
    j["sysctl"] = config.sysctl;
    j["watchdogTimeoutMs"] = optionalJson(config.watchdogTimeoutMs);
    j["watchdogInitialDelayMs"] = optionalJson(config.watchdogInitialDelayMs);
    j["gpio"] = pairArray(config.gpio, [](const BoardConfig::GPIO& g) {
        return nlohmann::json{{"mode", g.mode},
                              {"direction", g.direction},
                              {"level", g.level},
                              {"pull", g.pull},
                              {"drive", g.drive},
                              {"schmitt", g.schmitt},
                              {"slewFast", g.slewFast}};
    });
    j["uart"] = pairArray(config.uart, [](const BoardConfig::UART& u) { return nlohmann::json{{"tmp", u.tmp}}; });
    j["pcieInternalClock"] = optionalJson(config.pcieInternalClock);
    j["usb3PhyInternalClock"] = optionalJson(config.usb3PhyInternalClock);
    j["emmc"] = optionalJson(config.emmc);
    j["logPath"] = optionalJson(config.logPath);
    j["logSizeMax"] = optionalJson(config.logSizeMax);
    j["logVerbosity"] = optionalJson(config.logVerbosity);
    j["logDevicePrints"] = optionalJson(config.logDevicePrints);
    j["nonExclusiveMode"] = config.nonExclusiveMode;
    j["camera"] = pairArray(config.camera, [](const BoardConfig::Camera& c) {
        return nlohmann::json{{"name", c.name}, {"sensorType", optionalJson(c.sensorType)}, {"orientation", optionalJson(c.orientation)}};
    });
    if(config.imu) {
        const auto& imu = *config.imu;
        j["imu"] = {{"bus", imu.bus}, {"interrupt", imu.interrupt}, {"wake", imu.wake}, {"csGpio", imu.csGpio}, {"boot", imu.boot}, {"reset", imu.reset}};
    } else {
        j["imu"] = nullptr;
    }
    if(config.uvc) {
        const auto& uvc = *config.uvc;
        j["uvc"] = {{"cameraName", uvc.cameraName},
                    {"width", uvc.width},
                    {"height", uvc.height},
                    {"frameType", static_cast<std::int32_t>(uvc.frameType)},
                    {"enable", uvc.enable}};
    } else {
        j["uvc"] = nullptr;
    }
    auto extrinsics = nlohmann::json::object();
    for(const auto& [name, value] : config.defaultImuExtr) extrinsics[name] = value;
    j["defaultImuExtr"] = extrinsics;
}

namespace utility {

void serializeBoardConfig(const BoardConfig& config, std::vector<std::uint8_t>& out) {
    nop::Serializer<VectorWriter> serializer{VectorWriter(std::move(out))};
    const auto status = serializer.Write(config);
    out = serializer.writer().take();
    if(!status) throw std::runtime_error(status.GetErrorMessage());
}

std::vector<std::uint8_t> serializeBoardConfig(const BoardConfig& config) {
    std::vector<std::uint8_t> out;
    serializeBoardConfig(config, out);
    return out;
}

}  // namespace utility
}  // namespace zel
