// Checked reads of visualizer protocol JSON: every required key is found before it is read, with
// the JSON library's own error kinds and texts, and ids convert without undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zel::foxglove::json_access {

using nlohmann::json;

/// Deepest nesting of arrays and objects accepted in JSON from a client: its requests and the
/// payloads of its calls to JSON services.
constexpr int kMaxClientJsonDepth = 64;

/// True when arrays and objects in the JSON text [first, last) nest deeper than `limit`. Brackets
/// inside strings do not count; the text need not be valid (the parser judges that).
template <typename Iterator>
bool nestsDeeperThan(Iterator first, Iterator last, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for(; first != last; ++first) {
        const char c = static_cast<char>(*first);
        if(inString) {
            if(escaped) {
                escaped = false;
            } else if(c == '\\') {
                escaped = true;
            } else if(c == '"') {
                inString = false;
            }
        } else if(c == '"') {
            inString = true;
        } else if(c == '[' || c == '{') {
            if(++depth > limit) return true;
        } else if(c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

/// Parses JSON from a client (the text between two iterators) with a bound on its nesting, so that
/// no client can hand the parser's value to code that copies, compares or writes it by recursion
/// (a call payload of a million brackets otherwise overflows the stack there). The bound is checked
/// on the text before the plain parse: the JSON library's parser with a callback scans the whole
/// array at the end of each object in it, which made a request of a few hundred thousand entries
/// hold the server's worker for minutes.
template <typename Iterator>
json parseClientJson(Iterator first, Iterator last) {
    if(nestsDeeperThan(first, last, kMaxClientJsonDepth)) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxClientJsonDepth) + " levels");
    }
    return json::parse(first, last);
}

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
