// JSON forms of the device's resource records, and the names of the device-resident models.
#include <string>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const MemoryInfo& info) {
    j = json{{"remaining", info.remaining}, {"used", info.used}, {"total", info.total}};
}

void from_json(const json& j, MemoryInfo& info) {
    j.at("remaining").get_to(info.remaining);
    j.at("used").get_to(info.used);
    j.at("total").get_to(info.total);
}

void to_json(json& j, const ChipTemperature& temperature) {
    j = json{{"css", temperature.css}, {"mss", temperature.mss}, {"upa", temperature.upa}, {"dss", temperature.dss}, {"average", temperature.average}};
}

void from_json(const json& j, ChipTemperature& temperature) {
    j.at("css").get_to(temperature.css);
    j.at("mss").get_to(temperature.mss);
    j.at("upa").get_to(temperature.upa);
    j.at("dss").get_to(temperature.dss);
    j.at("average").get_to(temperature.average);
}

void to_json(json& j, const CpuUsage& usage) {
    j = json{{"average", usage.average}, {"msTime", usage.msTime}};
}

void from_json(const json& j, CpuUsage& usage) {
    j.at("average").get_to(usage.average);
    j.at("msTime").get_to(usage.msTime);
}

std::string toString(DeviceModelZoo model) {
    switch(model) {
        case DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE:
            return "NEURAL_DEPTH_EXTRA_LARGE";
        case DeviceModelZoo::NEURAL_DEPTH_LARGE:
            return "NEURAL_DEPTH_LARGE";
        case DeviceModelZoo::NEURAL_DEPTH_MEDIUM:
            return "NEURAL_DEPTH_MEDIUM";
        case DeviceModelZoo::NEURAL_DEPTH_SMALL:
            return "NEURAL_DEPTH_SMALL";
        case DeviceModelZoo::NEURAL_DEPTH_NANO:
            return "NEURAL_DEPTH_NANO";
        case DeviceModelZoo::NEURAL_DEPTH_1056X660:
            return "NEURAL_DEPTH_1056X660";
        case DeviceModelZoo::NEURAL_DEPTH_960X600:
            return "NEURAL_DEPTH_960X600";
        case DeviceModelZoo::NEURAL_DEPTH_864X540:
            return "NEURAL_DEPTH_864X540";
        case DeviceModelZoo::NEURAL_DEPTH_288X180:
            return "NEURAL_DEPTH_288X180";
        case DeviceModelZoo::NEURAL_DEPTH_192X120:
            return "NEURAL_DEPTH_192X120";
        case DeviceModelZoo::TOF_NEURAL_FUSION_672X804:
            return "TOF_NEURAL_FUSION_672X804";
    }
    return std::to_string(static_cast<std::int32_t>(model));
}

}  // namespace zel
