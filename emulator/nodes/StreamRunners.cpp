// The ends of the bridge streams on the device: XLinkOut writes what it receives to the host,
// XLinkIn reads the host's messages and passes them on.
#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "scene/Packets.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

namespace zel {
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

/// Packets above this size are split when the node sets no packet size of its own.
constexpr std::size_t DefaultWriteSize = 32 * 1024 * 1024;

class XLinkOutRunner final : public ThreadedRunner {
   public:
    XLinkOutRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        properties_ = decodeProperties<internal::XLinkOutProperties>(spec);
        in_ = declareInput("", "in", true, 3);
    }

    void prepare() override {
        if(context_.link == nullptr) throw std::runtime_error("XLinkOut (id " + std::to_string(spec_.id) + ") has no link to the host");
        stream_ = context_.link->open(properties_.streamName, writeSize());
        context_.observations->streamOpened(properties_.streamName, properties_.bytesPerSecondLimit, properties_.packetSize);
    }

    void stop() override {
        if(stream_) stream_->close();
        ThreadedRunner::stop();
    }

   private:
    std::size_t writeSize() const {
        return properties_.packetSize > 0 ? static_cast<std::size_t>(properties_.packetSize) : DefaultWriteSize;
    }

    void loop() override {
        const bool limited = properties_.maxFpsLimit > 0.0f;
        const auto gap = limited ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / properties_.maxFpsLimit)) : Clock::duration::zero();
        Clock::time_point nextAllowed;
        bool sentAny = false;
        // Under a byte limit each message waits until the stream has drained the ones before it at
        // that rate; meanwhile a non-blocking input keeps only the newest message waiting.
        const bool byteLimited = properties_.bytesPerSecondLimit > 0;
        Clock::time_point streamFree;
        while(running()) {
            const auto message = in_->get();
            if(!message) continue;
            if(byteLimited && Clock::now() < streamFree && !sleepUntil(streamFree)) return;
            // Above the rate limit a message is dropped, never delayed, so the stream stays current;
            // a quarter of a period of slack keeps arrival jitter from halving a matching rate.
            const auto now = Clock::now();
            if(limited && sentAny && now + gap / 4 < nextAllowed) continue;
            nextAllowed = (sentAny ? std::max(nextAllowed, now - gap) : now) + gap;
            sentAny = true;
            bool ok = true;
            std::uint64_t written = 0;
            const auto writeStart = Clock::now();
            const PacketSink bytes = [&](span<const std::uint8_t> a, span<const std::uint8_t> b) {
                written += a.size() + b.size();
                if(ok) ok = stream_->write(a, b);
            };
            const DescriptorSink descriptor = [&](long fd, span<const std::uint8_t> trailer) {
                if(ok) ok = stream_->writeDescriptor(fd, trailer);
            };
            writeMessage(*message, writeSize(), properties_.metadataOnly, bytes, context_.link->passesDescriptors() ? descriptor : DescriptorSink());
            if(!ok) return;  // the host closed the stream or the link went down
            context_.observations->streamWrite(properties_.streamName, written, writeStart);
            if(byteLimited) {
                const auto drain = std::chrono::duration<double>(static_cast<double>(written) / properties_.bytesPerSecondLimit);
                streamFree = std::max(streamFree, writeStart) + std::chrono::duration_cast<Clock::duration>(drain);
            }
        }
    }

    RunnerContext& context_;
    internal::XLinkOutProperties properties_;
    std::shared_ptr<MessageQueue> in_;
    std::unique_ptr<DeviceStream> stream_;
};

class XLinkInRunner final : public ThreadedRunner {
   public:
    XLinkInRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        properties_ = decodeProperties<internal::XLinkInProperties>(spec);
        declareOutput("", "out");
    }

    void prepare() override {
        if(context_.link == nullptr) throw std::runtime_error("XLinkIn (id " + std::to_string(spec_.id) + ") has no link to the host");
        stream_ = context_.link->open(properties_.streamName, 64);
    }

    void stop() override {
        if(stream_) stream_->close();
        ThreadedRunner::stop();
    }

   private:
    // One message: a packetized transfer is joined, a group collects its members.
    std::shared_ptr<ADatatype> readMessage() {
        auto packet = stream_->read();
        if(!packet) return nullptr;
        const std::size_t size = packet->bytes.size();
        if(size > properties_.maxDataSize + StreamMessageParser::fixedTrailerSize + (1U << 20)) {
            throw std::runtime_error("XLinkIn: packet of " + std::to_string(size) + " bytes is above the stream's limit");
        }
        // A payload that came as a descriptor (a host on this machine) is mapped, not copied.
        auto message = StreamMessageParser::parseMessage(packet->bytes.data(), size, packet->descriptor.release());
        if(auto header = std::dynamic_pointer_cast<PacketizedData>(message)) {
            PacketizedAssembler assembler(*header, std::max<std::uint64_t>(properties_.maxDataSize, 1U << 20) + (1U << 20));
            while(assembler.expectsMore()) {
                auto piece = stream_->read();
                if(!piece) return nullptr;
                assembler.append(piece->bytes);
            }
            const auto joined = assembler.finish();
            return StreamMessageParser::parseMessage(joined.data(), joined.size());
        }
        if(auto group = std::dynamic_pointer_cast<MessageGroup>(message)) {
            for(auto& member : group->group) {
                member.second = readMessage();
                if(!member.second) return nullptr;
            }
        }
        return message;
    }

    void loop() override {
        while(running()) {
            std::shared_ptr<ADatatype> message;
            try {
                message = readMessage();
            } catch(const std::runtime_error& e) {
                // A packet the parser refuses is dropped, in words the host sees; the stream goes on
                // with the next one.
                spdlog::warn("XLinkIn (id {}): a message on stream '{}' was dropped: {}", spec_.id, properties_.streamName, e.what());
                continue;
            }
            if(!message) return;
            send({"", "out"}, message);
        }
    }

    RunnerContext& context_;
    internal::XLinkInProperties properties_;
    std::unique_ptr<DeviceStream> stream_;
};

}  // namespace

void addStreamRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["XLinkOut"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<XLinkOutRunner>(spec, context); };
    factories["XLinkIn"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<XLinkInRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
