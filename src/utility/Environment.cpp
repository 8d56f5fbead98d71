// The environment reader: one cache and one lock per value type.
#include "zelvio/utility/Environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>

#include "utility/EnvironmentDetail.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {
namespace {

// Reads settings from environment variables as bool, 32-bit integer, string or path, with the
// caller's default standing in when the variable is unset, empty or not convertible. getEnvAs
// takes the lock of its type's cache, returns a remembered value if the caller wants caching, and
// otherwise reads the variable and passes its text to the convert overload for that type. Apart
// from that path, wholeNumber parses strictly within a range and gives a reason on failure;
// refuseOutOfRange builds on it to throw where a default must not replace a number the user gave.
template <typename T>
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, T> values;
};

template <typename T>
Cache<T>& cacheOf() {
    // One static for each T, so the same name read as two types is converted and remembered twice,
    // under different locks.
    static Cache<T> cache;
    return cache;
}

template <typename T>
std::string printable(const T& value) {
    if constexpr(std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr(std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else {
        return fmt::format("{}", value);
    }
}

// Converts `text`; on failure returns false and leaves the reason in `error`.
bool convert(const std::string& name, const std::string& text, bool& out, std::string& error) {
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for a negative char;
    // "TRUE" and "On" then match the lower-case words below.
    for(auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if(lower == "1" || lower == "true" || lower == "t" || lower == "on") {
        out = true;
        return true;
    }
    if(lower == "0" || lower == "false" || lower == "f" || lower == "off") {
        out = false;
        return true;
    }
    error = fmt::format("Failed to convert environment variable {} from '{}' to type {}. Possible values are '1', 'true', 't', 'on', '0', 'false', 'f', 'off'",
                        name,
                        lower,
                        typeid(bool).name());
    return false;
}

template <typename Int>
bool convertInteger(const std::string& name, const std::string& text, Int& out, std::string& error) {
    std::istringstream stream(text);
    Int value{};
    stream >> value;
    if(stream.fail()) {
        error = fmt::format("Failed to convert environment variable {} from '{}' to type {}", name, text, typeid(Int).name());
        return false;
    }
    out = value;
    return true;
}

// The overloads stand above getEnvAs because its call is resolved from there: argument lookup adds
// only namespace std for these types, so an overload declared further down would not be found.
bool convert(const std::string& name, const std::string& text, std::int32_t& out, std::string& error) {
    return convertInteger(name, text, out, error);
}
bool convert(const std::string& name, const std::string& text, std::uint32_t& out, std::string& error) {
    return convertInteger(name, text, out, error);
}
bool convert(const std::string&, const std::string& text, std::string& out, std::string&) {
    out = text;
    return true;
}
bool convert(const std::string&, const std::string& text, std::filesystem::path& out, std::string&) {
    out = text;
    return true;
}

}  // namespace

std::optional<long long> wholeNumber(const std::string& text, long long lowest, long long highest, std::string& reason) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while(begin < end && isSpace(text[begin])) ++begin;
    while(end > begin && isSpace(text[end - 1])) --end;
    // The trimming lets " 42 " pass: stoll skips leading spaces but stops before trailing ones,
    // which would make `used` fall short of the length.
    const std::string digits = text.substr(begin, end - begin);
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(digits, &used);
    } catch(const std::out_of_range&) {
        reason = fmt::format("stoi: '{}' is out of range", text);
        return std::nullopt;
    } catch(const std::exception&) {
        // Text without leading digits lands here, and so does text that is empty after trimming.
        reason = fmt::format("stoi: '{}' is not a decimal integer", text);
        return std::nullopt;
    }
    // A unit or any other text after the digits ("10s", "5 000") would silently change the value.
    if(used != digits.size()) {
        reason = fmt::format("'{}' is not a decimal integer (only digits, without a unit)", text);
        return std::nullopt;
    }
    // Both bounds are included: with 0 to 100, "100" passes and "101" is refused.
    if(value < lowest || value > highest) {
        reason = fmt::format("stoi: '{}' is out of range", text);
        return std::nullopt;
    }
    return value;
}

void refuseOutOfRange(const char* name, const std::string& text, long long lowest, long long highest, const char* meaning) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = text.begin();
    auto end = text.end();
    while(begin != end && isSpace(static_cast<unsigned char>(*begin))) ++begin;
    while(end != begin && isSpace(static_cast<unsigned char>(*(end - 1)))) --end;
    auto digits = begin;
    if(digits != end && (*digits == '+' || *digits == '-')) ++digits;
    // Words, a lone sign and numbers with a unit leave here without an exception, so what remains
    // is an optional sign and digits.
    if(digits == end || !std::all_of(digits, end, [](unsigned char c) { return std::isdigit(c) != 0; })) return;
    std::string reason;
    // With pure digits the one failure left is the range, including numbers too large for long
    // long. For 0 to 100, "250" gives no value and goes on to the throw.
    if(wholeNumber(text, lowest, highest, reason)) return;
    throw std::out_of_range(fmt::format("{} value out of range: stoi: '{}' is out of range, should be {} from {} to {}", name, text, meaning, lowest, highest));
}

template <typename T>
T getEnvAs(const std::string& name, T defaultValue, spdlog::logger& logger, bool cache) {
    auto& c = cacheOf<T>();
    // Held over the read, the conversion and the logging, so threads asking for one cached name at
    // once convert it once and agree on the result.
    std::lock_guard<std::mutex> lock(c.mutex);
    if(cache) {
        auto it = c.values.find(name);
        // A hit returns before any logging, so a cached setting reports its default or its
        // conversion error once.
        if(it != c.values.end()) return it->second;
    }

    T result = defaultValue;
    const char* raw = std::getenv(name.c_str());
    // A variable set to empty text counts as unset, for strings and paths too.
    if(raw == nullptr || raw[0] == '\0') {
        logger.info("Environment variable {} is not set. Using default value: '{}'", name, printable(defaultValue));
    } else {
        std::string error;
        if(!convert(name, raw, result, error)) {
            logger.error("{}. Using default value instead: '{}'", error, printable(defaultValue));
            result = defaultValue;
        }
    }
    // The default is remembered as well: a later cached call for this name gets it even if it
    // passes another default or the variable has changed. With `cache` false the map is neither
    // read nor written.
    if(cache) c.values.emplace(name, result);
    return result;
}

std::string getEnvAs(const std::string& name, std::string defaultValue, bool cache) {
    auto& logger = Logging::getInstance().logger;
    // The explicit template argument selects the template above; this overload just supplies the
    // library's logger.
    return getEnvAs<std::string>(name, std::move(defaultValue), logger, cache);
}

// The template's body is in this file, so other files can link only against the types listed here.
// A new type needs a convert overload and a line here.
template bool getEnvAs<bool>(const std::string&, bool, spdlog::logger&, bool);
template std::int32_t getEnvAs<std::int32_t>(const std::string&, std::int32_t, spdlog::logger&, bool);
template std::uint32_t getEnvAs<std::uint32_t>(const std::string&, std::uint32_t, spdlog::logger&, bool);
template std::string getEnvAs<std::string>(const std::string&, std::string, spdlog::logger&, bool);
template std::filesystem::path getEnvAs<std::filesystem::path>(const std::string&, std::filesystem::path, spdlog::logger&, bool);

}  // namespace utility
}  // namespace zel
