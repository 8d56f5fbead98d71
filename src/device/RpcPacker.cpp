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
        std::uint64_t payload = 0;   // bytes that follow the header
        std::uint64_t children = 0;  // items of a container
        bool container = false;
        auto lengthField = [&](std::size_t width) -> bool {
            if(bytes.size() - at < width) return false;
            payload = readBigEndian(bytes, at, width);
            at += width;
            return true;
        };
        if(token <= 0x7F || token >= 0xE0 || token == 0xC0 || token == 0xC2 || token == 0xC3) {
        } else if(token >= 0x80 && token <= 0x8F) {
            container = true;
            children = 2 * static_cast<std::uint64_t>(token & 0x0F);
        } else if(token >= 0x90 && token <= 0x9F) {
            container = true;
            children = token & 0x0F;
        } else if(token >= 0xA0 && token <= 0xBF) {
            payload = token & 0x1F;
        } else {
            switch(token) {
                case 0xC4: case 0xD9: if(!lengthField(1)) return; break;
                case 0xC5: case 0xDA: if(!lengthField(2)) return; break;
                case 0xC6: case 0xDB: if(!lengthField(4)) return; break;
                case 0xC7: if(!lengthField(1)) return; payload += 1; break;
                case 0xC8: if(!lengthField(2)) return; payload += 1; break;
                case 0xC9: if(!lengthField(4)) return; payload += 1; break;
                case 0xCA: payload = 4; break;
                case 0xCB: payload = 8; break;
                case 0xCC: case 0xD0: payload = 1; break;
                case 0xCD: case 0xD1: payload = 2; break;
                case 0xCE: case 0xD2: payload = 4; break;
                case 0xCF: case 0xD3: payload = 8; break;
                case 0xD4: payload = 2; break;
                case 0xD5: payload = 3; break;
                case 0xD6: payload = 5; break;
                case 0xD7: payload = 9; break;
                case 0xD8: payload = 17; break;
                case 0xDC: if(!lengthField(2)) return; container = true; children = payload; payload = 0; break;
                case 0xDD: if(!lengthField(4)) return; container = true; children = payload; payload = 0; break;
                case 0xDE: if(!lengthField(2)) return; container = true; children = 2 * payload; payload = 0; break;
                case 0xDF: if(!lengthField(4)) return; container = true; children = 2 * payload; payload = 0; break;
                default: return;  // reserved byte: the decoder names it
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
