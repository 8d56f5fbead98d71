// Product and device names from calibration records.
#include "zelvio/utility/ProductNames.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace zel {
namespace utility {
namespace {

// Early boards were flashed with their board code where the product name now stands.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLegacyBoardCodes{{
    {"ZB2051-R2", "ZEL-S2-POE"},
    {"ZB1092", "ZEL-S1"},
    {"ZB1097", "ZEL-S1-LITE"},
}};

// Tokens naming a sensor variant or focus kind rather than the device itself.
constexpr std::array<std::string_view, 5> kDroppedTokens{"AF", "FF", "97", "9782", "OV9782"};

}  // namespace

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for(std::size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string parseProductName(const EepromData& user, const EepromData& factory) {
    std::string name = factory.productName;
    if(name.empty()) name = user.productName;
    if(name.empty()) name = user.boardName;
    if(name.empty()) return name;
    for(auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::replace(name.begin(), name.end(), ' ', '-');
    for(const auto& [code, product] : kLegacyBoardCodes) {
        if(name == code) return std::string(product);
    }
    return name;
}

std::string parseDeviceName(const EepromData& user, const EepromData& factory) {
    std::string name = factory.deviceName;
    if(name.empty()) name = user.deviceName;
    if(!name.empty()) return name;

    const auto pieces = split(parseProductName(user, factory), '-');
    bool kept = false;
    for(const auto& piece : pieces) {
        if(std::find(kDroppedTokens.begin(), kDroppedTokens.end(), piece) != kDroppedTokens.end()) continue;
        // Separators go only between kept pieces, so a dropped first token leaves no leading "-".
        if(kept) name += '-';
        name += piece;
        kept = true;
    }
    return name;
}

}  // namespace utility
}  // namespace zel
