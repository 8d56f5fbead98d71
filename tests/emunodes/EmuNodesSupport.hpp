// Pipeline schemas written by hand for the node-runner tests, a device with a colour camera and a
// stereo pair, and the host's reading of what the runners write to a stream.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EmuSceneSupport.hpp"
#include "support/Wait.hpp"
#include "nodes/DeviceStreams.hpp"
#include "nodes/NodeRunner.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace emutest {

// Builds the JSON pipeline schema a runner test starts from, supplies the device context to run it
// in, and converts between messages and stream packets. A test chains node() and link() on a
// Schema, then takes the finished document from json(). deviceContext() ties a link to the round
// calibration and three cameras. On the way in, hostPackets() turns a message into bytes; on the
// way out, readMessage() takes packets off the link until one whole message is rebuilt.
struct Schema {
    nlohmann::json nodes = nlohmann::json::array();
    nlohmann::json connections = nlohmann::json::array();

    template <typename Properties>
    Schema& node(std::int64_t id, const std::string& name, const Properties& properties) {
        // A node is stored as an [id, node] pair inside an array, so the id appears twice and both
        // come from the same argument. Ids are not checked for duplicates.
        nodes.push_back(nlohmann::json::array({id,
                                               {{"id", id},
                                                {"name", name},
                                                {"properties", zel::utility::serializeNop(properties)},
                                                {"ioInfo", nlohmann::json::array()}}}));
        return *this;
    }
    // Ends are named by node id, and neither id is checked against the nodes added so far, so
    // links and nodes may be added in either order.
    Schema& link(std::int64_t from, const std::string& outGroup, const std::string& out, std::int64_t to, const std::string& inGroup, const std::string& in) {
        connections.push_back({{"node1Id", from},
                               {"node1OutputGroup", outGroup},
                               {"node1Output", out},
                               {"node2Id", to},
                               {"node2InputGroup", inGroup},
                               {"node2Input", in}});
        return *this;
    }
    nlohmann::json json() const {
        return {{"nodes", nodes}, {"connections", connections}, {"bridges", nlohmann::json::array()}, {"globalProperties", nlohmann::json::object()}};
    }
};

inline zel::CameraFeatures features(zel::CameraBoardSocket socket, int width, int height, zel::CameraSensorType type) {
    zel::CameraFeatures f;
    f.socket = socket;
    f.width = width;
    f.height = height;
    f.supportedTypes = {type};
    return f;
}

// The caller keeps ownership of `link`, which must outlive the context.
inline zel::emulator::RunnerContext deviceContext(zel::emulator::StreamLink* link) {
    zel::emulator::RunnerContext context;
    context.link = link;
    context.calibration = roundCalibration();
    // The sizes match the 1280 x 800 that roundCalibration() gives these three sockets; change
    // them together.
    context.cameras = {features(zel::CameraBoardSocket::CAM_A, 1280, 800, zel::CameraSensorType::COLOR),
                       features(zel::CameraBoardSocket::CAM_B, 1280, 800, zel::CameraSensorType::MONO),
                       features(zel::CameraBoardSocket::CAM_C, 1280, 800, zel::CameraSensorType::MONO)};
    // Scene time starts at this call, so contexts made separately have different starts.
    context.sceneStart = std::chrono::steady_clock::now();
    return context;
}

/// The host reader's side of a stream: joins packetized transfers, fills groups, and maps a payload
/// that came as a descriptor.
inline std::shared_ptr<zel::ADatatype> readMessage(zel::emulator::MemoryStreamLink& link, const std::string& stream, int timeoutMs = static_cast<int>(zel::test::patience().count())) {
    // `timeoutMs` bounds a single take, not the whole message: a header with four pieces may wait
    // up to five times as long.
    auto packet = link.take(stream, timeoutMs);
    if(!packet) return nullptr;
    // release() gives up the packet's hold on the descriptor, so from here the parser has charge
    // of it.
    auto message = zel::StreamMessageParser::parseMessage(packet->bytes.data(), packet->bytes.size(), packet->descriptor.release());
    if(auto header = std::dynamic_pointer_cast<zel::PacketizedData>(message)) {
        zel::PacketizedAssembler assembler(*header);
        while(assembler.expectsMore()) {
            auto piece = link.take(stream, timeoutMs);
            // A transfer cut short yields null, and the pieces already taken are gone from the
            // link.
            if(!piece) return nullptr;
            assembler.append(piece->bytes);
        }
        const auto joined = assembler.finish();
        return zel::StreamMessageParser::parseMessage(joined.data(), joined.size());
    }
    if(auto group = std::dynamic_pointer_cast<zel::MessageGroup>(message)) {
        // Members follow the group packet in the map's key order, and recursion lets a member be
        // packetized or a group itself. A member that times out stays null inside a non-null
        // group, so callers must check members too.
        for(auto& member : group->group) member.second = readMessage(link, stream, timeoutMs);
    }
    return message;
}

/// What the host's writer puts on a stream for `message`.
inline std::vector<std::vector<std::uint8_t>> hostPackets(const zel::ADatatype& message) {
    std::vector<std::vector<std::uint8_t>> packets;
    const auto* buffer = dynamic_cast<const zel::Buffer*>(&message);
    std::vector<std::uint8_t> packet;
    // Pixels come first and the trailer last: a 320 x 240 GRAY8 frame gives 76800 bytes, then its
    // metadata. A message that is not a Buffer is the trailer alone.
    if(buffer != nullptr) packet.assign(buffer->getData().begin(), buffer->getData().end());
    const auto trailer = zel::StreamMessageParser::serializeMetadata(message);
    packet.insert(packet.end(), trailer.begin(), trailer.end());
    packets.push_back(std::move(packet));
    return packets;
}

}  // namespace emutest
