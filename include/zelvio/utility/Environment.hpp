// The one reader of environment variables: typed, defaulted, logged and optionally cached per name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace zel {
namespace utility {

/// Reads `name` as T (bool, int32_t, uint32_t, std::string or std::filesystem::path).
/// An unset or empty variable, or a text that does not convert, yields `defaultValue` and one
/// log line on `logger`. With `cache` set, the first result for a name holds for the process.
template <typename T>
T getEnvAs(const std::string& name, T defaultValue, spdlog::logger& logger, bool cache = true);

/// The whole of `text` as a decimal integer from `lowest` to `highest`, spaces around it allowed.
/// Anything else is nothing, with the reason in `reason`: a text such as "10s" is refused rather
/// than read as its leading 10.
std::optional<long long> wholeNumber(const std::string& text, long long lowest, long long highest, std::string& reason);

/// The string form that logs through the library logger.
std::string getEnvAs(const std::string& name, std::string defaultValue, bool cache = true);

extern template bool getEnvAs<bool>(const std::string&, bool, spdlog::logger&, bool);
extern template std::int32_t getEnvAs<std::int32_t>(const std::string&, std::int32_t, spdlog::logger&, bool);
extern template std::uint32_t getEnvAs<std::uint32_t>(const std::string&, std::uint32_t, spdlog::logger&, bool);
extern template std::string getEnvAs<std::string>(const std::string&, std::string, spdlog::logger&, bool);
extern template std::filesystem::path getEnvAs<std::filesystem::path>(const std::string&, std::filesystem::path, spdlog::logger&, bool);

}  // namespace utility
}  // namespace zel
