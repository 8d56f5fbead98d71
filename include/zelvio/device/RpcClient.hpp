// Client side of the device's remote calls: method ids, request packing, strict reply parsing and the
// exception tree every device call reports through.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/JsonHelpers.hpp"

namespace nanorpc {
namespace core {

namespace type {
using buffer = std::vector<std::uint8_t>;
using id = std::uint64_t;
/// Sends one request and returns the bytes of its one reply (the device core's link exchange).
using executor = std::function<buffer(buffer)>;
}  // namespace type

namespace exception {
class nanorpc : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};
/// Packing an empty request, reading past the end of a reply.
class packer : public nanorpc {
   public:
    using nanorpc::nanorpc;
};
/// The device answered with a failure status; the text is its message and the method name.
class logic : public nanorpc {
   public:
    using nanorpc::nanorpc;
};
class transport : public nanorpc {
   public:
    using nanorpc::nanorpc;
};
/// Wrong protocol version or reply type, conversion of a reply without data.
class client : public transport {
   public:
    using transport::transport;
};
}  // namespace exception

/// The 64-bit id that stands for a method name on the wire; the name itself is never sent.
constexpr type::id hash_id(std::string_view name) noexcept {
    type::id h = 1125899906842597ULL;
    for(char c : name) h = h * 31 + static_cast<type::id>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    return h;
}

/// Protocol constants shared by both ends.
inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::int64_t kRequestType = 1;
inline constexpr std::int64_t kResponseType = 2;
inline constexpr std::int64_t kStatusGood = 1;

}  // namespace core

namespace packer {

/// MessagePack through nlohmann json: values are built as JSON and encoded in its shortest forms.
class nlohmann_msgpack {
   public:
    /// The unread items of one decoded message, taken from the front.
    class deserializer {
       public:
        explicit deserializer(std::deque<nlohmann::json> items) : items_(std::move(items)) {}

        /// Removes and returns the next item; throws exception::packer "Empty stream." past the end.
        nlohmann::json next();

        /// Removes the next item and reads it as T, every number checked for the range of its field;
        /// `key` names the item in errors.
        template <typename T>
        T unpack(const std::string& key) {
            return zel::utility::readJson<T>(next(), key);
        }

        bool empty() const {
            return items_.empty();
        }

       private:
        std::deque<nlohmann::json> items_;
    };

    static core::type::buffer pack(const nlohmann::json& message);

    /// The whole buffer must be one MessagePack array (the JSON library's parse or type error otherwise).
    static deserializer unpack(const core::type::buffer& bytes);
};

}  // namespace packer

namespace core {

template <typename Packer>
class client {
   public:
    /// The reply items after the header; converted once by as<T>().
    class result {
       public:
        result() = default;
        explicit result(typename Packer::deserializer items) : items_(std::move(items)) {}

        /// Reads the next reply item as T and keeps it: asking again for the same T returns the kept
        /// value, asking for another type afterwards throws std::bad_any_cast.
        template <typename T>
        T as() {
            if(!value_.has_value()) {
                if(!items_) throw exception::client("[nanorpc::core::client::result::as] No data.");
                value_ = items_->template unpack<T>("reply value");
            }
            return std::any_cast<T>(value_);
        }

       private:
        std::optional<typename Packer::deserializer> items_;
        std::any value_;
    };

    explicit client(type::executor executor) : executor_(std::move(executor)) {}

    /// Packs [1, 1, id, [args...]], hands it to the executor and checks the reply header.
    template <typename... Args>
    result call(std::string_view name, type::id id, Args&&... args) {
        nlohmann::json arguments = nlohmann::json::array();
        (arguments.push_back(nlohmann::json(std::forward<Args>(args))), ...);
        nlohmann::json request = nlohmann::json::array();
        request.push_back(kProtocolVersion);
        request.push_back(kRequestType);
        request.push_back(id);
        request.push_back(std::move(arguments));
        auto reply = executor_(Packer::pack(request));
        return readReply(name, Packer::unpack(reply));
    }

   private:
    static result readReply(std::string_view name, typename Packer::deserializer items) {
        const auto version = items.template unpack<std::int64_t>("protocol version");
        if(version != kProtocolVersion) {
            throw exception::client("[nanorpc::core::client::call] [" + std::string(name) + "] Unsupported protocol version \""
                                    + std::to_string(version) + "\". (" + std::string(name) + ")");
        }
        if(items.template unpack<std::int64_t>("reply type") != kResponseType)
            throw exception::client("[nanorpc::core::client::call] Bad response type. (" + std::string(name) + ")");
        if(items.template unpack<std::int64_t>("reply status") != kStatusGood)
            throw exception::logic(items.template unpack<std::string>("failure message") + " (" + std::string(name) + ")");
        return result(std::move(items));
    }

    type::executor executor_;
};

}  // namespace core
}  // namespace nanorpc
