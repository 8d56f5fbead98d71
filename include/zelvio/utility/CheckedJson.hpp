// Reading values from outside JSON (device replies, calibration files and records, device descriptions)
// into typed fields: every number is checked for its kind and for the range of the field it goes to.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel {
namespace utility {

// Errors are the JSON library's own kinds, so callers that handle its errors keep handling these:
// json::type_error (302) for a value of the wrong kind, json::out_of_range (406) for a number that
// does not fit its field. Both messages name the key and show the value:
//   "key 'width': 10000000000 is out of the range of an unsigned 16-bit integer (0 to 65535)".

/// Reads `value` into `out`; `key` names the value in errors (a member name, "cameraData[1].width").
template <typename T>
void readJsonValue(const nlohmann::json& value, const std::string& key, T& out);

/// Reads member `key` of the object `object` into `out`; a missing key or a non-object is the JSON
/// library's out_of_range 403 or type_error 304, as with json::at.
template <typename T>
void readJsonKey(const nlohmann::json& object, const char* key, T& out) {
    readJsonValue(object.at(key), key, out);
}

/// Reads member `key` of `object` into `out` when present; a missing key leaves `out` as it was.
template <typename T>
void readJsonKeyIfPresent(const nlohmann::json& object, const char* key, T& out) {
    if(object.contains(key)) readJsonValue(object.at(key), key, out);
}

/// The value read as a T (default-constructed first).
template <typename T>
T readJson(const nlohmann::json& value, const std::string& key) {
    T out{};
    readJsonValue(value, key, out);
    return out;
}

namespace detail {

[[noreturn]] void throwJsonType(const std::string& key, const nlohmann::json& value, const std::string& expected);
[[noreturn]] void throwJsonRange(const std::string& key, const nlohmann::json& value, const std::string& destination);

/// "an unsigned 16-bit integer (0 to 65535)".
template <typename I>
std::string integerDescription() {
    using Limits = std::numeric_limits<I>;
    return std::string(Limits::is_signed ? "a signed " : "an unsigned ") + std::to_string(Limits::digits + (Limits::is_signed ? 1 : 0))
           + "-bit integer (" + std::to_string(Limits::min()) + " to " + std::to_string(Limits::max()) + ")";
}

template <typename I>
I readInteger(const nlohmann::json& value, const std::string& key) {
    using Limits = std::numeric_limits<I>;
    if(value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if(number > static_cast<std::uint64_t>(Limits::max())) throwJsonRange(key, value, integerDescription<I>());
        return static_cast<I>(number);
    }
    if(value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        const bool fits = Limits::is_signed ? number >= static_cast<std::int64_t>(Limits::min()) && number <= static_cast<std::int64_t>(Limits::max())
                                            : number >= 0 && static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(Limits::max());
        if(!fits) throwJsonRange(key, value, integerDescription<I>());
        return static_cast<I>(number);
    }
    if(value.is_number_float()) {
        // A whole number written as a float is taken; the bounds are powers of two, exact in a
        // double, so the comparison itself never rounds. NaN fails every comparison.
        const double number = value.get<double>();
        const double upper = std::ldexp(1.0, Limits::digits);
        const double lower = Limits::is_signed ? -upper : 0.0;
        if(!(number >= lower && number < upper)) throwJsonRange(key, value, integerDescription<I>());
        if(std::trunc(number) != number) throwJsonType(key, value, "whole number");
        return static_cast<I>(number);
    }
    throwJsonType(key, value, "number");
}

template <typename F>
F readFloating(const nlohmann::json& value, const std::string& key) {
    if(!value.is_number()) throwJsonType(key, value, "number");
    const double number = value.get<double>();
    // Infinities and NaN convert as they are; a finite value beyond the field's range has no value.
    if(std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<F>::max()))
        throwJsonRange(key, value, "a " + std::to_string(sizeof(F) * 8) + "-bit float");
    return static_cast<F>(number);
}

inline std::string elementKey(const std::string& key, std::size_t index) {
    return key + "[" + std::to_string(index) + "]";
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsTupleLike : std::false_type {};
template <typename A, typename B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <typename... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename Tuple, std::size_t... I>
void readTuple(const nlohmann::json& value, const std::string& key, Tuple& out, std::index_sequence<I...>) {
    if(!value.is_array()) throwJsonType(key, value, "array");
    // Extra trailing items are allowed: a newer peer may append to a record.
    (readJsonValue(value.at(I), elementKey(key, I), std::get<I>(out)), ...);
}

template <typename Map>
void readMap(const nlohmann::json& value, const std::string& key, Map& out) {
    using Key = typename Map::key_type;
    using Mapped = typename Map::mapped_type;
    out.clear();
    if constexpr(std::is_same_v<Key, std::string>) {
        // Text keys: a JSON object.
        if(!value.is_object()) throwJsonType(key, value, "object");
        for(auto it = value.begin(); it != value.end(); ++it) readJsonValue(it.value(), key + "." + it.key(), out[it.key()]);
    } else {
        // Other keys: an array of [key, value] pairs, as the JSON library writes them.
        if(!value.is_array()) throwJsonType(key, value, "array");
        for(std::size_t i = 0; i < value.size(); ++i) {
            std::pair<Key, Mapped> entry{};
            readJsonValue(value[i], elementKey(key, i), entry);
            out.insert(std::move(entry));
        }
    }
}

}  // namespace detail

template <typename T>
void readJsonValue(const nlohmann::json& value, const std::string& key, T& out) {
    if constexpr(std::is_same_v<T, nlohmann::json>) {
        out = value;
    } else if constexpr(std::is_same_v<T, bool>) {
        if(!value.is_boolean()) detail::throwJsonType(key, value, "boolean");
        out = value.get<bool>();
    } else if constexpr(std::is_enum_v<T>) {
        out = static_cast<T>(detail::readInteger<std::underlying_type_t<T>>(value, key));
    } else if constexpr(std::is_integral_v<T>) {
        out = detail::readInteger<T>(value, key);
    } else if constexpr(std::is_floating_point_v<T>) {
        out = detail::readFloating<T>(value, key);
    } else if constexpr(std::is_same_v<T, std::string>) {
        if(!value.is_string()) detail::throwJsonType(key, value, "string");
        out = value.get<std::string>();
    } else if constexpr(detail::IsOptional<T>::value) {
        if(value.is_null()) {
            out.reset();
        } else {
            typename T::value_type inner{};
            readJsonValue(value, key, inner);
            out = std::move(inner);
        }
    } else if constexpr(detail::IsVector<T>::value) {
        if(!value.is_array()) detail::throwJsonType(key, value, "array");
        T result(value.size());
        for(std::size_t i = 0; i < value.size(); ++i) {
            typename T::value_type element{};
            readJsonValue(value[i], detail::elementKey(key, i), element);
            result[i] = std::move(element);
        }
        out = std::move(result);
    } else if constexpr(detail::IsStdArray<T>::value) {
        if(!value.is_array()) detail::throwJsonType(key, value, "array");
        if(value.size() != out.size()) detail::throwJsonType(key, value, "array of " + std::to_string(out.size()) + " items");
        for(std::size_t i = 0; i < out.size(); ++i) readJsonValue(value[i], detail::elementKey(key, i), out[i]);
    } else if constexpr(detail::IsTupleLike<T>::value) {
        detail::readTuple(value, key, out, std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr(detail::IsMap<T>::value) {
        detail::readMap(value, key, out);
    } else {
        // A record with its own from_json, which reads its members through readJsonKey.
        value.get_to(out);
    }
}

}  // namespace utility
}  // namespace zel
