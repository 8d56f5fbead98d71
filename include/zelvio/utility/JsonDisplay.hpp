// Human-readable, deterministic text of a JSON value for log lines (not JSON itself).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zel {
namespace utility {

/// Objects become indented "key: value" lines in key order, keys shown after their last ':';
/// arrays keep ", " after every element; strings are shown unquoted. `level` is the nesting depth
/// of `value` (0 for callers, which then get a final newline), `indent` the blanks per level.
std::string jsonDisplay(const nlohmann::json& value, int level = 0, int indent = 4);

}  // namespace utility
}  // namespace zel
