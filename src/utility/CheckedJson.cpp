// Errors of the checked JSON readers: the key, the value as it was received, what was expected.
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace utility {
namespace detail {
namespace {

// Long enough to recognise a value, short enough that a huge array cannot flood a log.
constexpr std::size_t kMaxShownValue = 64;

std::string shown(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if(text.size() > kMaxShownValue) text = text.substr(0, kMaxShownValue) + "...";
    return text;
}

}  // namespace

void throwJsonType(const std::string& key, const nlohmann::json& value, const std::string& expected) {
    throw nlohmann::json::type_error::create(
        302, "key '" + key + "': type must be " + expected + ", but is " + value.type_name() + " (" + shown(value) + ")", nullptr);
}

void throwJsonRange(const std::string& key, const nlohmann::json& value, const std::string& destination) {
    throw nlohmann::json::out_of_range::create(406, "key '" + key + "': " + shown(value) + " is out of the range of " + destination, nullptr);
}

}  // namespace detail
}  // namespace utility
}  // namespace zel
