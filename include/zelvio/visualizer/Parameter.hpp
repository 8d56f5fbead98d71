// Named parameter values that visualizer clients read, set and follow, with their JSON forms.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::foxglove {

enum class ParameterValueKind : std::int32_t { Empty = 0, Boolean = 1, Integer = 2, Double = 3, String = 4, Array = 5, Map = 6, ByteArray = 7 };

/// A tagged value; the tag always names the type held.
class ParameterValue {
   public:
    ParameterValue();
    ParameterValue(bool value);
    ParameterValue(std::int32_t value);
    ParameterValue(std::int64_t value);
    ParameterValue(double value);
    ParameterValue(const std::string& value);
    ParameterValue(const char* value);
    ParameterValue(const std::vector<std::uint8_t>& value);
    ParameterValue(const std::vector<ParameterValue>& value);
    ParameterValue(const std::unordered_map<std::string, ParameterValue>& value);

    ParameterValueKind getType() const {
        return kind;
    }
    /// The held value as T (std::bad_any_cast when T is not the tag's type).
    template <typename T>
    const T& getValue() const {
        return std::any_cast<const T&>(value);
    }

   private:
    ParameterValueKind kind;
    std::any value;
};

class Parameter {
   public:
    Parameter();
    explicit Parameter(const std::string& name);
    Parameter(const std::string& name, const ParameterValue& value);

    const std::string& getName() const {
        return name;
    }
    ParameterValueKind getType() const {
        return value.getType();
    }
    const ParameterValue& getValue() const {
        return value;
    }

   private:
    std::string name;
    ParameterValue value;
};

enum class ParameterSubscriptionChange : std::int32_t { Subscribe = 0, Unsubscribe = 1 };

/// JSON forms: a byte array is Base64 text, marked "type":"byte_array" only at the top of a
/// parameter. Reading a parameter refuses a non-object (type error 305) and a missing "name"
/// (out-of-range error 403).
void to_json(nlohmann::json& j, const ParameterValue& p);
void from_json(const nlohmann::json& j, ParameterValue& p);
void to_json(nlohmann::json& j, const Parameter& p);
void from_json(const nlohmann::json& j, Parameter& p);

}  // namespace zel::foxglove
