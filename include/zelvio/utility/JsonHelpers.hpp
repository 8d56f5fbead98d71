// nlohmann JSON support for std::optional (null when empty), which the 3.11 series lacks.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& value) {
        if(value)
            j = *value;
        else
            j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& value) {
        if(j.is_null())
            value.reset();
        else
            value = j.get<T>();
    }
};
}  // namespace nlohmann
