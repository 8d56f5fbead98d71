// JSON forms of the device's resource records, and the names of the device-resident models.
#include <string>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const MemoryInfo& info) {
    j = json{{"remaining", info.remaining}, {"used", info.used}, {"total", info.total}};
}

void from_json(const json& j, MemoryInfo& info) {
    utility::readJsonKey(j, "remaining", info.remaining);
    utility::readJsonKey(j, "used", info.used);
    utility::readJsonKey(j, "total", info.total);
}

void to_json(json& j, const ChipTemperature& temperature) {
    j = json{{"css", temperature.css}, {"mss", temperature.mss}, {"upa", temperature.upa}, {"dss", temperature.dss}, {"average", temperature.average}};
}

void from_json(const json& j, ChipTemperature& temperature) {
    utility::readJsonKey(j, "css", temperature.css);
    utility::readJsonKey(j, "mss", temperature.mss);
    utility::readJsonKey(j, "upa", temperature.upa);
    utility::readJsonKey(j, "dss", temperature.dss);
    utility::readJsonKey(j, "average", temperature.average);
}

void to_json(json& j, const CpuUsage& usage) {
    j = json{{"average", usage.average}, {"msTime", usage.msTime}};
}

void from_json(const json& j, CpuUsage& usage) {
    utility::readJsonKey(j, "average", usage.average);
    utility::readJsonKey(j, "msTime", usage.msTime);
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
