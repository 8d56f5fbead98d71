// Checked reads of visualizer protocol JSON: every required key is found before it is read, with
// the JSON library's own error kinds and texts, and ids convert without undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zel::foxglove::json_access {

using nlohmann::json;

/// The value of `key`: type error 305 when `j` is no object, out-of-range error 403 when the key
/// is missing (never a const operator[] on a missing key).
inline const json& requireKey(const json& j, const char* key) {
    if(!j.is_object()) {
        throw json::type_error::create(305, std::string("cannot use operator[] with a string argument with ") + j.type_name(), &j);
    }
    const auto it = j.find(key);
    if(it == j.end()) throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
    return *it;
}

/// A string value (type error 302 for any other type).
inline std::string requireString(const json& j, const char* key) {
    return requireKey(j, key).get<std::string>();
}

/// A number or boolean as unsigned 32-bit, as a cast would give it: integers keep their low 32
/// bits, floating-point numbers are truncated toward zero first (refused when not finite or
/// beyond 64 bits, where a conversion would be undefined).
inline std::uint32_t toUint32(const json& j) {
    if(j.is_number_float()) {
        const double value = j.get<double>();
        if(!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) {
            throw json::out_of_range::create(406, "number overflow reading an id: " + j.dump(), &j);
        }
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
    }
    if(j.is_number_integer() && !j.is_number_unsigned()) return static_cast<std::uint32_t>(j.get<std::int64_t>());
    return j.get<std::uint32_t>();
}

inline std::uint32_t requireUint32(const json& j, const char* key) {
    return toUint32(requireKey(j, key));
}

}  // namespace zel::foxglove::json_access
