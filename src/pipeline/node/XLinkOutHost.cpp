// The host-to-device stream writer: one packet per message, groups followed by their members.
#include "zelvio/pipeline/node/internal/XLinkOutHost.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace zel {
namespace node {
namespace internal {

namespace {

span<const std::uint8_t> payloadOf(const ADatatype& message) {
    if(!message.data) return {};
    const Memory& memory = *message.data;
    return memory.getData();
}

}  // namespace

XLinkOutHost::~XLinkOutHost() = default;

void XLinkOutHost::setStreamName(const std::string& name) {
    streamName_ = name;
}

void XLinkOutHost::setConnection(std::shared_ptr<XLinkConnection> connection) {
    reconnection_.setConnection(std::move(connection));
}

void XLinkOutHost::disconnect() {
    reconnection_.disconnect();
}

void XLinkOutHost::allowStreamResize(bool allow) {
    resizeAllowed_ = allow;
}

bool XLinkOutHost::parkUntilReconnect(const std::shared_ptr<XLinkConnection>& connectionInUse, bool streamOpenFailed) {
    const auto outcome = reconnection_.park(
        connectionInUse, streamOpenFailed, HealthyConnectionTimeout, fmt::format("XLinkOutHost '{}'", streamName_), [this] { return isRunning(); }, [this] {
            if(in.isClosed()) throw MessageQueue::QueueException();
            // Producers blocked on a full input must not wait for a device that is away.
            in.tryGetAll<ADatatype>();
        });
    if(outcome == StreamReconnection::Outcome::Lost) {
        logger->warn("XLinkOutHost '{}' idling - device connection was lost", streamName_);
        drainUntilStopped();
    }
    return outcome == StreamReconnection::Outcome::Reconnected;
}

void XLinkOutHost::drainUntilStopped() {
    while(mainLoop()) {
        auto event = inputBlockEvent(true);
        in.get<ADatatype>();
    }
}

void XLinkOutHost::run() {
    reconnection_.start();
    for(;;) {
        const auto connectionInUse = reconnection_.current();
        std::unique_ptr<XLinkStream> stream;
        try {
            stream = std::make_unique<XLinkStream>(connectionInUse, streamName_, DefaultBufferSize);
        } catch(const std::exception& e) {
            logger->error("Cannot open stream '{}': {}", streamName_, e.what());
            if(parkUntilReconnect(connectionInUse, true)) continue;
            return;
        }
        const bool sharedMemoryLink = connectionInUse && connectionInUse->getDeviceInfo().protocol == X_LINK_LOCAL_SHDMEM;
        std::uint64_t bufferSize = DefaultBufferSize;

        // Grows the stream to exactly what the packet needs, or refuses the packet.
        const auto ensureRoom = [&](std::uint64_t packetSize) {
            if(packetSize <= bufferSize) return;
            if(!resizeAllowed_) {
                logger->error("Data size exceeds the maximum buffer size - please increase the buffer size");
                throw std::runtime_error("Data size exceeds the maximum buffer size");
            }
            // Streams are found by name: the old one is closed first, or closing it later would close
            // the new one too.
            stream.reset();
            stream = std::make_unique<XLinkStream>(connectionInUse, streamName_, static_cast<std::size_t>(packetSize));
            bufferSize = packetSize;
        };
        const auto writePacket = [&](span<const std::uint8_t> payload, const std::vector<std::uint8_t>& trailer) {
            if(payload.empty()) {
                stream->write(span<const std::uint8_t>(trailer.data(), trailer.size()));
            } else {
                stream->write(payload, span<const std::uint8_t>(trailer.data(), trailer.size()));
            }
        };

        try {
            while(mainLoop()) {
                std::shared_ptr<ADatatype> message;
                {
                    auto event = inputBlockEvent(true);
                    message = in.get<ADatatype>();
                }
                if(!message) continue;
                const auto trailer = StreamMessageParser::serializeMetadata(*message);
                const auto start = std::chrono::steady_clock::now();
                const auto payload = payloadOf(*message);
                ensureRoom(static_cast<std::uint64_t>(payload.size()) + trailer.size());

                const auto* shared = dynamic_cast<const SharedMemory*>(message->data.get());
                if(!payload.empty() && shared != nullptr && shared->getFd() > 0 && sharedMemoryLink) {
                    // The descriptor travels instead of the bytes; the trailer rides as the packet data.
                    stream->write(shared->getFd(), span<const std::uint8_t>(trailer.data(), trailer.size()));
                } else {
                    writePacket(payload, trailer);
                }
                const auto end = std::chrono::steady_clock::now();
                if(spdlog::get_level() == spdlog::level::trace && Logging::getInstance().logger.should_log(spdlog::level::trace)) {
                    logger::trace("Sent message to device ({}) - data size: {}, metadata: {}, sending time: {}",
                                  stream->getStreamName(),
                                  payload.size(),
                                  fmt::format("{:02X}", fmt::join(trailer, " ")),
                                  std::chrono::duration_cast<std::chrono::microseconds>(end - start));
                }

                if(auto group = std::dynamic_pointer_cast<MessageGroup>(message)) {
                    logger->trace("Sending group message to device with {} messages", group->group.size());
                    for(const auto& member : group->group) {
                        logger->trace("Sending part of a group message: {}", member.first);
                        // A member without a message still takes its place in the order the reader expects.
                        const ADatatype empty;
                        const ADatatype& part = member.second ? *member.second : empty;
                        const auto memberTrailer = StreamMessageParser::serializeMetadata(part);
                        const auto memberPayload = payloadOf(part);
                        ensureRoom(static_cast<std::uint64_t>(memberPayload.size()) + memberTrailer.size());
                        writePacket(memberPayload, memberTrailer);
                    }
                }
            }
            return;
        } catch(const std::exception& e) {
            if(!isRunning()) {
                logger->info("XLinkOutHost node stopped - exception: {}", e.what());
                return;
            }
            logger->error("Communication exception - possible device error/misconfiguration. Original message '{}'", e.what());
            logger->info("Waiting for reconnect (XLINKOUTHOST)\n");
            const bool reconnected = parkUntilReconnect(connectionInUse, false);
            stream.reset();
            if(!reconnected) return;
            logger->info("Reconnected (XLINKOUTHOST)\n");
        }
    }
}

}  // namespace internal
}  // namespace node
}  // namespace zel
