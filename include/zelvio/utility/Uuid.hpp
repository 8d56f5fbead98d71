// Time-ordered identifiers.
#pragma once

#include <string>

namespace zel {
namespace utility {

/// A new version-7 UUID: 48 bits of Unix time in milliseconds, then random bits, as 36 lowercase
/// characters in the 8-4-4-4-12 form. Safe to call from any thread.
std::string generateUuidV7();

}  // namespace utility
}  // namespace zel
