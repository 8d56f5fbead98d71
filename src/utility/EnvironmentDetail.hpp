// What the library's own readers of environment settings share beyond the public reader.
#pragma once

#include <string>

namespace zel {
namespace utility {

/// Throws std::out_of_range naming the variable when `text` is a decimal number (an optional sign
/// and digits, spaces around it allowed) outside `lowest` to `highest`: a value the user asked for
/// that no default may stand in for. `meaning` says what the value is ("a time-out in
/// milliseconds"). Anything else returns: a word is for the caller's reader to refuse.
void refuseOutOfRange(const char* name, const std::string& text, long long lowest, long long highest, const char* meaning);

}  // namespace utility
}  // namespace zel
