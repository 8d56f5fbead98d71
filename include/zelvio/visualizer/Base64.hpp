// Standard Base64 (alphabet of section 4 of RFC 4648, "=" padding, no line breaks) for binary
// values carried inside the visualizer protocol's JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::foxglove {

/// Encodes the bytes with padding; an empty input gives an empty text.
std::string base64Encode(std::string_view input);

/// Decodes padded Base64; throws std::runtime_error "Invalid base64 length!", "Invalid padding in
/// base64!" or "Invalid character in base64!" (length first, then character by character).
std::vector<std::uint8_t> base64Decode(const std::string& input);

}  // namespace zel::foxglove
