// The device calls and the control commands of the emulated device: each part registers its own
// here, and the emulator answers requests and control messages through the table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceLock.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace zel {
namespace emulator {

/// How a method's reply value is shaped; a refused call answers in the same shape.
enum class ReplyKind { Checked, CheckedVoid, Raw };

class CallTable {
   public:
    using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;
    /// A control command fills the reply (which already says "ok"); it fails by throwing.
    using Command = std::function<void(const nlohmann::json& request, nlohmann::json& reply)>;

    explicit CallTable(DeviceLock& lock) : lock_(lock) {}

    /// A call whose handler takes the device lock itself where it needs it (it may wait on a
    /// link, which must not happen under the lock).
    void method(const std::string& name, ReplyKind kind, std::size_t arity, Handler handler);
    /// A call answered with the device lock held.
    void locked(const std::string& name, ReplyKind kind, std::size_t arity, Handler handler);
    /// A call without arguments answered with the device lock held.
    void constant(const std::string& name, ReplyKind kind, std::function<nlohmann::json()> value);
    void command(const std::string& name, Command command);

    /// The name a request's method id stands for; empty when no call has that id.
    std::string nameOf(std::uint64_t id) const;
    /// The reply shape of a call; unknown calls answer raw.
    ReplyKind kindOf(const std::string& name) const;
    std::vector<std::uint8_t> execute(const std::vector<std::uint8_t>& request);
    /// Runs a control command; unknown commands and thrown errors answer {"ok": false, "error"}.
    nlohmann::json control(const nlohmann::json& request) const;

   private:
    struct Method {
        std::string name;
        ReplyKind kind;
    };

    DeviceLock& lock_;
    zel::rpc::Server server_;
    std::map<std::uint64_t, Method> methods_;
    std::map<std::string, Command> commands_;
};

/// The reply forms shared by the calls: a checked value, a checked void and a failed check.
inline nlohmann::json ok(nlohmann::json value) {
    return nlohmann::json::array({true, "", std::move(value)});
}
inline nlohmann::json ok() {
    return nlohmann::json::array({true, ""});
}
inline nlohmann::json failed(const std::string& text) {
    return nlohmann::json::array({false, text});
}

template <typename T>
T arg(const nlohmann::json& args, std::size_t i) {
    return args.at(i).get<T>();
}

}  // namespace emulator
}  // namespace zel
