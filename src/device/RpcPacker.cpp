// MessagePack packing of requests and replies through nlohmann json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/device/RpcClient.hpp"

namespace nanorpc {
namespace packer {
namespace {

// Far deeper than any record exchanged with a device, far shallower than what exhausts the stack
// of the JSON library's recursive decoder.
constexpr std::size_t kMaxNesting = 256;

std::uint64_t readBigEndian(const core::type::buffer& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for(std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// Walks the MessagePack tokens without recursion and refuses nesting beyond kMaxNesting, so a
// hostile or corrupt message cannot overflow the stack while it is decoded. Anything else that is
// wrong (truncation, reserved bytes) is left to the decoder, which reports it.
void checkNesting(const core::type::buffer& bytes) {
    std::vector<std::uint64_t> open;  // items still expected by each open container
    std::size_t at = 0;
    while(at < bytes.size()) {
        const std::uint8_t token = bytes[at++];
        std::uint64_t payload = 0;   // bytes after the header that belong to this value
        std::uint64_t children = 0;  // values inside a container
        bool container = false;
        // Reads a big-endian count of `width` bytes; false when the message ends inside it.
        auto readCount = [&](std::size_t width, std::uint64_t& count) {
            if(bytes.size() - at < width) return false;
            count = readBigEndian(bytes, at, width);
            at += width;
            return true;
        };

        if(token <= 0x7F || token >= 0xE0 || token == 0xC0 || token == 0xC2 || token == 0xC3) {
            // fixint, nil, false, true: the token is the whole value
        } else if(token <= 0x8F) {
            container = true;
            children = 2 * static_cast<std::uint64_t>(token & 0x0F);
        } else if(token <= 0x9F) {
            container = true;
            children = token & 0x0F;
        } else if(token <= 0xBF) {
            payload = token & 0x1F;
        } else if(token == 0xCA || token == 0xCE || token == 0xD2) {
            payload = 4;
        } else if(token == 0xCB || token == 0xCF || token == 0xD3) {
            payload = 8;
        } else if(token == 0xCC || token == 0xD0) {
            payload = 1;
        } else if(token == 0xCD || token == 0xD1) {
            payload = 2;
        } else if(token >= 0xD4 && token <= 0xD8) {
            payload = 1 + (std::uint64_t{1} << (token - 0xD4));  // fixext: type byte and 1..16 data bytes
        } else {
            // Everything left carries a count: of bytes (strings, binaries, extensions) or of values.
            std::size_t width = 0;
            switch(token) {
                case 0xC4: case 0xC7: case 0xD9: width = 1; break;
                case 0xC5: case 0xC8: case 0xDA: case 0xDC: case 0xDE: width = 2; break;
                case 0xC6: case 0xC9: case 0xDB: case 0xDD: case 0xDF: width = 4; break;
                default: return;  // reserved byte: the decoder names it
            }
            std::uint64_t count = 0;
            if(!readCount(width, count)) return;
            if(token >= 0xDC) {
                container = true;
                children = token >= 0xDE ? 2 * count : count;
            } else {
                payload = (token >= 0xC7 && token <= 0xC9) ? count + 1 : count;  // extensions add a type byte
            }
        }
        if(payload > bytes.size() - at) return;  // truncated: the decoder reports it
        at += static_cast<std::size_t>(payload);

        if(container && children > 0) {
            if(open.size() >= kMaxNesting) {
                throw core::exception::packer("[nanorpc::packer::nlohmann_msgpack::deserializer] Nesting deeper than "
                                              + std::to_string(kMaxNesting) + " levels.");
            }
            open.push_back(children);
            continue;
        }
        // One value is complete: close every container it completes.
        while(!open.empty() && --open.back() == 0) open.pop_back();
        if(open.empty()) return;  // the top-level value is complete; trailing bytes are the decoder's concern
    }
}

}  // namespace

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
    checkNesting(bytes);
    // Strict: the buffer must hold exactly one value, and that value must be an array.
    auto message = nlohmann::json::from_msgpack(bytes, true, true);
    auto items = message.get<std::vector<nlohmann::json>>();
    return deserializer(std::deque<nlohmann::json>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

}  // namespace packer
}  // namespace nanorpc
