// The display text of JSON values used when logging configurations.
#include "zelvio/utility/JsonDisplay.hpp"

#include <cstdint>
#include <sstream>

namespace zel {
namespace utility {
namespace {

std::string blanks(int level, int indent) {
    const long long count = static_cast<long long>(level) * indent;
    return count > 0 ? std::string(static_cast<std::size_t>(count), ' ') : std::string();
}

void render(std::ostringstream& out, const nlohmann::json& value, int level, int indent) {
    switch(value.type()) {
        case nlohmann::json::value_t::null:
            out << "null";
            break;
        case nlohmann::json::value_t::object:
            for(const auto& [key, member] : value.items()) {
                const auto colon = key.rfind(':');
                out << '\n' << blanks(level, indent) << (colon == std::string::npos ? key : key.substr(colon + 1)) << ": ";
                render(out, member, level + 1, indent);
            }
            break;
        case nlohmann::json::value_t::array:
            if(value.empty()) {
                out << "[ ]";
                break;
            }
            out << '[';
            for(const auto& element : value) {
                render(out, element, level + 1, indent);
                out << ", ";
            }
            out << '\n' << blanks(level, indent) << ']';
            break;
        case nlohmann::json::value_t::string:
            out << value.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::boolean:
            out << (value.get<bool>() ? "true" : "false");
            break;
        case nlohmann::json::value_t::number_integer:
            out << static_cast<std::int32_t>(value.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out << static_cast<std::uint32_t>(value.get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            out << static_cast<float>(value.get<double>());
            break;
        default:
            out << "invalid";
            break;
    }
}

}  // namespace

std::string jsonDisplay(const nlohmann::json& value, int level, int indent) {
    std::ostringstream out;
    render(out, value, level, indent);
    if(level == 0) out << '\n';
    return out.str();
}

}  // namespace utility
}  // namespace zel
