// What an output of a node can deliver: the abstract capability and the value range its fields use.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

class Capability {
   public:
    /// The capability kind, a constant text such as "zel/img-frame".
    virtual const char* getName() const = 0;
    virtual ~Capability() = default;
};

/// Supplies getName from Derived::NAME.
template <typename Base, typename Derived>
class CapabilityCRTP : public Base {
   public:
    const char* getName() const override {
        return Derived::NAME;
    }
};

/// One value, a (lower, upper) range or a list of acceptable values; absent when unconstrained.
template <typename T>
struct CapabilityRange {
    using Value = std::variant<T, std::pair<T, T>, std::vector<T>>;

    std::optional<Value> value;

    bool operator==(const CapabilityRange& other) const {
        return value == other.value;
    }
    bool operator!=(const CapabilityRange& other) const {
        return !(*this == other);
    }

    NOP_STRUCTURE(CapabilityRange, value);
};

/// {"value": null} or {"value": {"index": n, "value": v}}; a valueless variant throws
/// std::bad_variant_access.
template <typename T>
void to_json(nlohmann::json& j, const CapabilityRange<T>& range) {
    if(!range.value) {
        j = nlohmann::json{{"value", nullptr}};
        return;
    }
    nlohmann::json alternative;
    std::visit([&alternative](const auto& v) { alternative = v; }, *range.value);
    j = nlohmann::json{{"value", {{"index", static_cast<std::uint64_t>(range.value->index())}, {"value", std::move(alternative)}}}};
}

}  // namespace zel
