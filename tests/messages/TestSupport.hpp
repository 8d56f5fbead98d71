// Helpers shared by the message tests: hex dumps and byte literals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

/// "B9 04 00" style dump, upper case, single spaces.
std::string hex(const std::vector<std::uint8_t>& bytes);
/// Parses "B9 04 00" style text.
std::vector<std::uint8_t> bytes(const std::string& text);

}  // namespace zel::test
