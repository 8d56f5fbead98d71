// JSON forms of the resource records a device reports over its remote calls. Readers take exactly
// their keys (a missing one is the JSON library's out-of-range error; extra keys are ignored) and
// refuse a number that does not fit its field (json::out_of_range 406, naming the key and the value).
#pragma once

#include <nlohmann/json.hpp>

#include "zelvio/common/ChipTemperature.hpp"
#include "zelvio/common/CpuUsage.hpp"
#include "zelvio/common/MemoryInfo.hpp"

namespace zel {

void to_json(nlohmann::json& j, const MemoryInfo& info);
void from_json(const nlohmann::json& j, MemoryInfo& info);
void to_json(nlohmann::json& j, const ChipTemperature& temperature);
void from_json(const nlohmann::json& j, ChipTemperature& temperature);
void to_json(nlohmann::json& j, const CpuUsage& usage);
void from_json(const nlohmann::json& j, CpuUsage& usage);

}  // namespace zel
