// MessagePack packing of requests and replies through nlohmann json.
#include <utility>

#include "zelvio/device/RpcClient.hpp"

namespace nanorpc {
namespace packer {

nlohmann::json nlohmann_msgpack::deserializer::next() {
    if(items_.empty()) throw core::exception::packer("[nanorpc::packer::nlohmann_msgpack::deserializer] Empty stream.");
    nlohmann::json item = std::move(items_.front());
    items_.pop_front();
    return item;
}

core::type::buffer nlohmann_msgpack::pack(const nlohmann::json& message) {
    return nlohmann::json::to_msgpack(message);
}

nlohmann_msgpack::deserializer nlohmann_msgpack::unpack(const core::type::buffer& bytes) {
    // Strict: the buffer must hold exactly one value, and that value must be an array.
    auto message = nlohmann::json::from_msgpack(bytes, true, true);
    auto items = message.get<std::vector<nlohmann::json>>();
    return deserializer(std::deque<nlohmann::json>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

}  // namespace packer
}  // namespace nanorpc
