// Parameter values: the tagged value type and its JSON forms (byte arrays as Base64 text).
#include "zelvio/visualizer/Parameter.hpp"

#include "visualizer/JsonAccess.hpp"
#include "zelvio/visualizer/Base64.hpp"

namespace zel::foxglove {

// Builds tagged parameter values and converts them to and from JSON. Each constructor sets the
// kind together with a value of the matching type, which lets to_json choose its getValue type
// from the kind alone. Arrays and maps recurse through the same two conversions, so the recursion
// is as deep as the value. Byte arrays travel as Base64 strings, and only the Parameter overloads
// write and read the type field that tells them from plain text: a byte array nested in an array
// or map comes back as a string.
ParameterValue::ParameterValue() : kind(ParameterValueKind::Empty) {}
ParameterValue::ParameterValue(bool value) : kind(ParameterValueKind::Boolean), value(value) {}
// Widened because an Integer is read back as std::int64_t, whichever of the two integer
// constructors made it.
ParameterValue::ParameterValue(std::int32_t value) : kind(ParameterValueKind::Integer), value(static_cast<std::int64_t>(value)) {}
ParameterValue::ParameterValue(std::int64_t value) : kind(ParameterValueKind::Integer), value(value) {}
ParameterValue::ParameterValue(double value) : kind(ParameterValueKind::Double), value(value) {}
ParameterValue::ParameterValue(const std::string& value) : kind(ParameterValueKind::String), value(value) {}
// Converted to std::string, the type to_json asks for when the kind is String. The pointer must
// not be null.
ParameterValue::ParameterValue(const char* value) : kind(ParameterValueKind::String), value(std::string(value)) {}
ParameterValue::ParameterValue(const std::vector<std::uint8_t>& value) : kind(ParameterValueKind::ByteArray), value(value) {}
ParameterValue::ParameterValue(const std::vector<ParameterValue>& value) : kind(ParameterValueKind::Array), value(value) {}
ParameterValue::ParameterValue(const std::unordered_map<std::string, ParameterValue>& value) : kind(ParameterValueKind::Map), value(value) {}

Parameter::Parameter() = default;
Parameter::Parameter(const std::string& name) : name(name) {}
Parameter::Parameter(const std::string& name, const ParameterValue& value) : name(name), value(value) {}

void to_json(nlohmann::json& j, const ParameterValue& p) {
    switch(p.getType()) {
        case ParameterValueKind::Empty:
            return;  // the JSON value keeps what it held
        case ParameterValueKind::Boolean:
            j = p.getValue<bool>();
            return;
        case ParameterValueKind::Integer:
            j = p.getValue<std::int64_t>();
            return;
        case ParameterValueKind::Double:
            j = p.getValue<double>();
            return;
        case ParameterValueKind::String:
            j = p.getValue<std::string>();
            return;
        case ParameterValueKind::Array: {
            auto array = nlohmann::json::array();
            for(const auto& element : p.getValue<std::vector<ParameterValue>>()) {
                // A fresh item is null and an Empty element leaves it so: the array keeps its
                // length and positions.
                nlohmann::json item;
                to_json(item, element);
                array.push_back(std::move(item));
            }
            j = std::move(array);
            return;
        }
        case ParameterValueKind::Map: {
            auto object = nlohmann::json::object();
            for(const auto& [key, element] : p.getValue<std::unordered_map<std::string, ParameterValue>>()) {
                // Likewise an Empty entry keeps its key, with null as the value.
                nlohmann::json item;
                to_json(item, element);
                object[key] = std::move(item);
            }
            j = std::move(object);
            return;
        }
        case ParameterValueKind::ByteArray: {
            const auto& bytes = p.getValue<std::vector<std::uint8_t>>();
            j = base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            return;
        }
    }
}

void from_json(const nlohmann::json& j, ParameterValue& p) {
    using Type = nlohmann::json::value_t;
    switch(j.type()) {
        case Type::boolean:
            p = ParameterValue(j.get<bool>());
            return;
        case Type::number_integer:
            p = ParameterValue(j.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            // The JSON library parses non-negative integers as unsigned, so an ordinary 5 takes
            // this path. A value above the signed 64-bit maximum wraps to a negative one.
            p = ParameterValue(static_cast<std::int64_t>(j.get<std::uint64_t>()));
            return;
        case Type::number_float:
            p = ParameterValue(j.get<double>());
            return;
        case Type::string:
            p = ParameterValue(j.get<std::string>());
            return;
        case Type::array: {
            std::vector<ParameterValue> values;
            values.reserve(j.size());
            for(const auto& element : j) {
                // A null element leaves this value Empty, and it is still added.
                ParameterValue value;
                from_json(element, value);
                values.push_back(std::move(value));
            }
            p = ParameterValue(values);
            return;
        }
        case Type::object: {
            std::unordered_map<std::string, ParameterValue> values;
            for(const auto& [key, element] : j.items()) {
                ParameterValue value;
                from_json(element, value);
                values.emplace(key, std::move(value));
            }
            p = ParameterValue(values);
            return;
        }
        default:
            return;  // null, binary, discarded: unchanged
    }
}

void to_json(nlohmann::json& j, const Parameter& p) {
    nlohmann::json value;
    to_json(value, p.getValue());
    j["value"] = std::move(value);
    j["name"] = p.getName();
    if(p.getType() == ParameterValueKind::ByteArray) j["type"] = "byte_array";
}

void from_json(const nlohmann::json& j, Parameter& p) {
    // The name is mandatory: a missing one, or one that is no string, throws here.
    const std::string name = json_access::requireString(j, "name");
    ParameterValue value;
    const auto valueIt = j.find("value");
    if(valueIt != j.end()) {
        from_json(*valueIt, value);
        const auto typeIt = j.find("type");
        // The marker counts only beside a string; "byte_array" next to a number leaves the number
        // as it is. Without a value the type is not looked at and the parameter stays Empty.
        if(typeIt != j.end() && *typeIt == "byte_array" && value.getType() == ParameterValueKind::String) {
            value = ParameterValue(base64Decode(value.getValue<std::string>()));
        }
    }
    // The caller's parameter is replaced in this last step, so an exception from anything above
    // leaves it as it was.
    p = Parameter(name, value);
}

}  // namespace zel::foxglove
