// The three ways a device issues a remote call: raw, checked with a value, checked without one.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelvio/device/RpcClient.hpp"
#include "zelvio/device/RpcServer.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace rpc {

using Client = nanorpc::core::client<nanorpc::packer::nlohmann_msgpack>;
using Server = nanorpc::core::server<nanorpc::packer::nlohmann_msgpack>;
using Result = Client::result;

/// std::system_error, code 107 (generic), "Device already closed or disconnected".
[[noreturn]] void throwDeviceClosed();

/// Raw call through the client published in `slot`, which is loaded atomically: the local copy keeps
/// the client alive until the call returns, even if the device closes meanwhile.
template <typename... Args>
Result call(const std::shared_ptr<Client>& slot, std::string name, Args&&... args) {
    auto client = std::atomic_load(&slot);
    if(!client) throwDeviceClosed();
    return client->call(name, nanorpc::core::hash_id(name), std::forward<Args>(args)...);
}

namespace detail {
// A checked reply starts with [ok, error]. A failure is reported from those two items alone, so a
// device that sends no (or no convertible) value with ok false still yields the method's failure.
inline void throwIfFailed(const std::string& name, const nlohmann::json& reply) {
    if(reply.is_array() && reply.size() >= 2 && reply[0].is_boolean() && !reply[0].get<bool>())
        throw std::runtime_error(fmt::format("RPC '{}' failed: {}", name, reply[1].get<std::string>()));
}
}  // namespace detail

/// Reads the reply value [ok, error, value]; returns value when ok, else throws
/// std::runtime_error "RPC '<name>' failed: <error>".
template <typename T, typename... Args>
T callChecked(const std::shared_ptr<Client>& slot, std::string name, Args&&... args) {
    Result result = call(slot, name, std::forward<Args>(args)...);
    nlohmann::json reply = result.as<nlohmann::json>();
    detail::throwIfFailed(name, reply);
    return std::get<2>(utility::readJson<std::tuple<bool, std::string, T>>(reply, name));
}

/// Reads the reply value [ok, error] and throws like callChecked when ok is false.
template <typename... Args>
void callCheckedVoid(const std::shared_ptr<Client>& slot, std::string name, Args&&... args) {
    Result result = call(slot, name, std::forward<Args>(args)...);
    nlohmann::json reply = result.as<nlohmann::json>();
    detail::throwIfFailed(name, reply);
    utility::readJson<std::tuple<bool, std::string>>(reply, name);
}

}  // namespace rpc
}  // namespace zel
