// The device-to-host stream reader: packets in, messages out, parked while the device is away.
#include "zelvio/pipeline/node/internal/XLinkInHost.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace node {
namespace internal {

XLinkInHost::~XLinkInHost() = default;

void XLinkInHost::setStreamName(const std::string& name) {
    streamName_ = name;
}

void XLinkInHost::setConnection(std::shared_ptr<XLinkConnection> connection) {
    reconnection_.setConnection(std::move(connection));
}

void XLinkInHost::disconnect() {
    reconnection_.disconnect();
}

StreamPacketDesc XLinkInHost::readStreamMessage() const {
    if(!stream_) throw std::runtime_error("XLinkInHost: stream is not open");
    return stream_->readMove();
}

std::shared_ptr<ADatatype> XLinkInHost::readData() const {
    return readData(0);
}

std::shared_ptr<ADatatype> XLinkInHost::readData(int depth) const {
    auto message = StreamMessageParser::parseMessage(readStreamMessage(), streamName_);
    if(auto group = std::dynamic_pointer_cast<MessageGroup>(message)) {
        parseMessageGroup(group, depth);
        return group;
    }
    if(auto header = std::dynamic_pointer_cast<PacketizedData>(message)) return parsePacketizedData(header);
    return message;
}

void XLinkInHost::parseMessageGroup(const std::shared_ptr<MessageGroup>& group) const {
    parseMessageGroup(group, 0);
}

void XLinkInHost::parseMessageGroup(const std::shared_ptr<MessageGroup>& group, int depth) const {
    // The nesting is the device's to choose; a bound keeps a bad stream from exhausting the stack.
    if(depth >= MaxGroupDepth) {
        throw std::runtime_error(fmt::format("XLinkInHost: message groups nested deeper than {} levels", MaxGroupDepth));
    }
    for(auto& entry : group->group) entry.second = readData(depth + 1);
}

std::shared_ptr<ADatatype> XLinkInHost::parsePacketizedData(const std::shared_ptr<PacketizedData>& header) const {
    // The announced sizes come from the device: the assembler caps the total and refuses a piece
    // that would pass it, so nothing grows beyond what was announced.
    PacketizedAssembler assembler(*header);
    std::uint64_t received = 0;
    for(std::uint32_t i = 0; i < header->numPackets; ++i) {
        const StreamPacketDesc piece = readStreamMessage();
        received += piece.length;
        if(received > header->totalSize) {
            throw std::runtime_error(fmt::format("XLinkInHost: Data size mismatch. Expected size: {}, but received size: {}.", header->totalSize, received));
        }
        assembler.append(span<const std::uint8_t>(piece.data, piece.length));
    }
    if(received != header->totalSize) {
        throw std::runtime_error(fmt::format("XLinkInHost: Data size mismatch. Expected size: {}, but received size: {}.", header->totalSize, received));
    }
    const std::vector<std::uint8_t> joined = assembler.finish();
    return StreamMessageParser::parseMessage(joined.data(), joined.size(), -1, streamName_);
}

bool XLinkInHost::parkUntilReconnect(const std::shared_ptr<XLinkConnection>& connectionInUse, bool streamOpenFailed) {
    const auto outcome = reconnection_.park(connectionInUse, streamOpenFailed, HealthyConnectionTimeout, fmt::format("XLinkInHost '{}'", streamName_), [this] {
        return isRunning();
    });
    if(outcome == StreamReconnection::Outcome::Lost) logger->warn("XLinkInHost '{}' stopping - device connection was lost", streamName_);
    return outcome == StreamReconnection::Outcome::Reconnected;
}

void XLinkInHost::run() {
    reconnection_.start();
    for(;;) {
        const auto connectionInUse = reconnection_.current();
        try {
            stream_ = std::make_unique<XLinkStream>(connectionInUse, streamName_, 1);
        } catch(const std::exception& e) {
            logger->error("Cannot open stream '{}': {}", streamName_, e.what());
            if(parkUntilReconnect(connectionInUse, true)) continue;
            return;
        }

        try {
            while(mainLoop()) {
                const auto start = std::chrono::steady_clock::now();
                auto message = readData();
                const auto end = std::chrono::steady_clock::now();
                if(Logging::getInstance().logger.should_log(spdlog::level::trace)) {
                    std::vector<std::uint8_t> metadata;
                    DatatypeEnum datatype = DatatypeEnum::ADatatype;
                    message->serialize(metadata, datatype);
                    const auto payload = message->data ? message->data->getData().size() : 0;
                    logger::trace("Received message from device ({}) - parsing time: {}, data size: {}, object type: {} object data: {}",
                                  streamName_,
                                  std::chrono::duration_cast<std::chrono::microseconds>(end - start),
                                  payload,
                                  static_cast<int>(datatype),
                                  fmt::format("{:02X}", fmt::join(metadata, " ")));
                }
                auto event = outputBlockEvent(true);
                out.send(message);
            }
            return;
        } catch(const MessageQueue::QueueException& e) {
            logger->info("XLinkInHost node stopped - exception: {}", e.what());
            return;
        } catch(const std::exception& e) {
            if(!isRunning()) {
                logger->info("XLinkInHost node stopped - exception: {}", e.what());
                return;
            }
            logger->error("Communication exception - possible device error/misconfiguration. Original message '{}'", e.what());
            logger->info("Waiting for reconnect (XLINKINHOST)\n");
            if(!parkUntilReconnect(connectionInUse, false)) return;
            logger->info("Reconnected (XLINKINHOST)\n");
        }
    }
}

}  // namespace internal
}  // namespace node
}  // namespace zel
