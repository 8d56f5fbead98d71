// Device side of the remote calls: a method table keyed by method id that unpacks each request's
// arguments, calls the bound handler and packs its reply (the device emulator answers with it).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvio/device/RpcClient.hpp"

namespace nanorpc {
namespace core {

namespace detail {
template <typename F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <typename R, typename... Args>
struct callable_traits<R (*)(Args...)> {
    using return_type = R;
    using arguments = std::tuple<std::decay_t<Args>...>;
};
template <typename R, typename... Args>
struct callable_traits<R(Args...)> : callable_traits<R (*)(Args...)> {};
template <typename C, typename R, typename... Args>
struct callable_traits<R (C::*)(Args...)> : callable_traits<R (*)(Args...)> {};
template <typename C, typename R, typename... Args>
struct callable_traits<R (C::*)(Args...) const> : callable_traits<R (*)(Args...)> {};
}  // namespace detail

template <typename Packer>
class server {
   public:
    /// A handler that takes the request's argument array and returns the reply value.
    using raw_handler = std::function<nlohmann::json(const nlohmann::json& arguments)>;

    /// Binds a typed handler: each argument is read from the request by position with the JSON
    /// library's conversions; the return value becomes the reply value (null for void). Binding a
    /// name again replaces its handler.
    template <typename F>
    void handle(std::string_view name, F handler) {
        handleRaw(std::string(name), makeRaw(std::move(handler)));
    }

    /// Two names with one id would silently answer each other's calls: that is refused with
    /// std::invalid_argument.
    void handleRaw(std::string name, raw_handler handler) {
        const auto id = hash_id(name);
        const auto existing = methods_.find(id);
        if(existing != methods_.end() && existing->second.name != name)
            throw std::invalid_argument("Method '" + name + "' has the id of '" + existing->second.name + "'");
        methods_[id] = Method{std::move(name), std::move(handler)};
    }

    bool has(std::string_view name) const {
        return methods_.count(hash_id(name)) != 0;
    }

    /// Answers one request. Every failure (undecodable request, unknown method, bad arguments, a
    /// throwing handler) becomes a failure reply carrying a message, so the caller is never left
    /// without an answer.
    type::buffer execute(const type::buffer& request) const {
        try {
            auto items = Packer::unpack(request);
            if(items.template unpack<std::int64_t>("protocol version") != kProtocolVersion) return failure("Unsupported protocol version");
            if(items.template unpack<std::int64_t>("request type") != kRequestType) return failure("Bad request type");
            const auto id = items.template unpack<type::id>("method id");
            auto arguments = items.next();
            if(!arguments.is_array()) return failure("Arguments must be an array");
            const auto method = methods_.find(id);
            if(method == methods_.end()) return failure("Unknown method id " + std::to_string(id));
            return success(method->second.handler(arguments));
        } catch(const std::exception& e) {
            return failure(e.what());
        }
    }

   private:
    struct Method {
        std::string name;
        raw_handler handler;
    };

    template <typename F>
    static raw_handler makeRaw(F handler) {
        using traits = detail::callable_traits<std::decay_t<F>>;
        using arguments_type = typename traits::arguments;
        using return_type = typename traits::return_type;
        return [handler = std::move(handler)](const nlohmann::json& arguments) -> nlohmann::json {
            constexpr auto count = std::tuple_size_v<arguments_type>;
            if(arguments.size() != count) {
                throw std::invalid_argument("Expected " + std::to_string(count) + " arguments, got " + std::to_string(arguments.size()));
            }
            auto values = unpackArguments<arguments_type>(arguments, std::make_index_sequence<count>{});
            if constexpr(std::is_void_v<return_type>) {
                std::apply(handler, std::move(values));
                return nullptr;
            } else {
                return nlohmann::json(std::apply(handler, std::move(values)));
            }
        };
    }

    template <typename Tuple, std::size_t... I>
    static Tuple unpackArguments(const nlohmann::json& arguments, std::index_sequence<I...>) {
        return Tuple{zel::utility::readJson<std::tuple_element_t<I, Tuple>>(arguments.at(I), "argument " + std::to_string(I))...};
    }

    static type::buffer success(nlohmann::json value) {
        return Packer::pack(nlohmann::json::array({kProtocolVersion, kResponseType, kStatusGood, std::move(value)}));
    }
    static type::buffer failure(const std::string& message) {
        return Packer::pack(nlohmann::json::array({kProtocolVersion, kResponseType, 0, message}));
    }

    std::unordered_map<type::id, Method> methods_;
};

}  // namespace core
}  // namespace nanorpc
