// Registration and dispatch of the emulated device's calls and control commands.
#include "CallTable.hpp"

#include <stdexcept>

namespace zel {
namespace emulator {

using json = nlohmann::json;

void CallTable::method(const std::string& name, ReplyKind kind, std::size_t arity, Handler handler) {
    methods_[nanorpc::core::hash_id(name)] = Method{name, kind};
    server_.handleRaw(name, [name, arity, handler = std::move(handler)](const json& args) -> json {
        if(args.size() != arity) throw std::invalid_argument(name + ": expected " + std::to_string(arity) + " arguments, got " + std::to_string(args.size()));
        return handler(args);
    });
}

void CallTable::locked(const std::string& name, ReplyKind kind, std::size_t arity, Handler handler) {
    method(name, kind, arity, [this, handler = std::move(handler)](const json& args) {
        Guard guard(lock_.mutex);
        return handler(args);
    });
}

void CallTable::constant(const std::string& name, ReplyKind kind, std::function<json()> value) {
    locked(name, kind, 0, [value = std::move(value)](const json&) { return value(); });
}

void CallTable::command(const std::string& name, Command command) {
    commands_[name] = std::move(command);
}

std::string CallTable::nameOf(std::uint64_t id) const {
    const auto found = methods_.find(id);
    return found == methods_.end() ? std::string() : found->second.name;
}

ReplyKind CallTable::kindOf(const std::string& name) const {
    const auto found = methods_.find(nanorpc::core::hash_id(name));
    return found == methods_.end() ? ReplyKind::Raw : found->second.kind;
}

std::vector<std::uint8_t> CallTable::execute(const std::vector<std::uint8_t>& request) {
    return server_.execute(request);
}

json CallTable::control(const json& request) const {
    auto fail = [](const std::string& text) { return json{{"ok", false}, {"error", text}}; };
    // The request is outside input: a "cmd" that is no text is refused here, not thrown out.
    std::string cmd;
    if(request.is_object() && request.contains("cmd")) {
        if(!request.at("cmd").is_string()) return fail("\"cmd\" must be a text");
        cmd = request.at("cmd").get<std::string>();
    }
    const auto found = commands_.find(cmd);
    if(found == commands_.end()) return fail("unknown command \"" + cmd + "\"");
    json reply = {{"ok", true}};
    try {
        found->second(request, reply);
    } catch(const std::exception& e) {
        return fail(e.what());
    }
    return reply;
}

}  // namespace emulator
}  // namespace zel
