// Device-side streams over the link layer and in memory.
#include "nodes/DeviceStreams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/LinkServer.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {
namespace {

// Packets of one stream the host may hold unread. The host gives a packet back as its reader takes
// it, before parsing it, so with one the next packet travels while the host parses and queues the
// one before.
constexpr unsigned int HostHeldPackets = 1;

class XLinkDeviceStream final : public DeviceStream {
   public:
    XLinkDeviceStream(streamId_t id, std::string name, std::shared_ptr<HaltGate> gate) : id_(id), name_(std::move(name)), gate_(std::move(gate)) {}
    ~XLinkDeviceStream() override {
        close();
    }
    bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) override {
        if(!gate_->pass(closed_) || !streamLinked(id_)) return false;
        if(first.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - second.size()) return false;
        // The two-part write refuses an empty part, and messages without a payload (IMU batches,
        // metadata-only streams, the header of a split transfer) have an empty first part.
        if(first.empty() || second.empty()) {
            const auto& only = first.empty() ? second : first;
            return !only.empty() && XLinkWriteData(id_, only.data(), static_cast<int>(only.size())) == X_LINK_SUCCESS;
        }
        return XLinkWriteData2(id_, first.data(), static_cast<int>(first.size()), second.data(), static_cast<int>(second.size())) == X_LINK_SUCCESS;
    }
    bool writeDescriptor(long fd, span<const std::uint8_t> data) override {
        if(!gate_->pass(closed_) || !streamLinked(id_)) return false;
        if(data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        if(data.empty()) return XLinkWriteFd(id_, fd) == X_LINK_SUCCESS;
        return XLinkWriteFdData(id_, fd, data.data(), static_cast<int>(data.size())) == X_LINK_SUCCESS;
    }
    std::optional<DevicePacket> read() override {
        if(!gate_->pass(closed_)) return std::nullopt;
        // The packet is moved out of the stream: a host that resets the link while it is copied
        // cannot free it under the copy.
        streamPacketDesc_t packet{};
        packet.fd = -1;
        if(XLinkReadMoveData(id_, &packet) != X_LINK_SUCCESS) return std::nullopt;
        DevicePacket received;
        received.bytes.assign(packet.data, packet.data + packet.length);
        // A descriptor that came with the packet is ours to close from the moment we read it.
        received.descriptor = OwnedDescriptor(packet.fd);
        XLinkDeallocateMoveData(packet.data, packet.length);
        return received;
    }
    void close() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(closed_) return;
            closed_ = true;
            closeStreamWhileLinked(id_);
        }
        gate_->wake();
    }

   private:
    streamId_t id_;
    std::string name_;
    std::shared_ptr<HaltGate> gate_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace

OwnedDescriptor::~OwnedDescriptor() {
    if(fd_ >= 0) ::close(static_cast<int>(fd_));
}

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
    if(this != &other) {
        if(fd_ >= 0) ::close(static_cast<int>(fd_));
        fd_ = other.release();
    }
    return *this;
}

void HaltGate::halt() {
    std::lock_guard<std::mutex> lock(mutex_);
    halted_ = true;
}

bool HaltGate::pass(const std::atomic<bool>& closed) {
    // Every packet passes here: a running firmware takes no lock.
    if(!halted_.load()) return !closed.load();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return released_ || closed.load(); });
    return false;
}

void HaltGate::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void HaltGate::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

XLinkStreamLink::XLinkStreamLink(linkId_t link) : link_(link) {
    // The link's transport is fixed once it is up: the combined server has already picked the one
    // the host came over.
    if(const linkDesc_t* desc = getLinkById(link)) sharedMemory_ = desc->deviceHandle.protocol == X_LINK_LOCAL_SHDMEM;
}

bool XLinkStreamLink::passesDescriptors() const {
    return sharedMemory_;
}

std::unique_ptr<DeviceStream> XLinkStreamLink::open(const std::string& name, std::size_t writeSize) {
    const int size = static_cast<int>(std::min<std::size_t>(writeSize, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    const streamId_t id = XLinkOpenStream(link_, name.c_str(), size);
    if(id == INVALID_STREAM_ID || id == INVALID_STREAM_ID_OUT_OF_MEMORY) throw std::runtime_error("cannot open stream '" + name + "' on the host link");
    // A host that stops reading (its queue blocks behind a slow application) holds at most this
    // many of the stream's packets: the node writing waits then, the frames behind it stay in their
    // camera's pool, and the camera drops what the pool cannot take. Left at the stream's size, a
    // host would hold as many frames as fit in it (ten 1080p frames over TCP, 64 descriptors over
    // shared memory), each older than the last when the application reads again.
    if(xlinkLimitWritePackets(id, HostHeldPackets) != X_LINK_SUCCESS) throw std::runtime_error("cannot limit stream '" + name + "' on the host link");
    return std::make_unique<XLinkDeviceStream>(id, name, gate_);
}

void XLinkStreamLink::halt() {
    gate_->halt();
}

void XLinkStreamLink::releaseHalt() {
    gate_->release();
}

class MemoryStreamLink::Stream final : public DeviceStream {
   public:
    Stream(MemoryStreamLink& owner, std::shared_ptr<Channel> channel) : owner_(owner), channel_(std::move(channel)) {}
    ~Stream() override {
        close();
    }
    bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) override {
        DevicePacket packet;
        packet.bytes.assign(first.begin(), first.end());
        packet.bytes.insert(packet.bytes.end(), second.begin(), second.end());
        return push(std::move(packet));
    }
    bool writeDescriptor(long fd, span<const std::uint8_t> data) override {
        if(!owner_.passesDescriptors_) return false;
        DevicePacket packet;
        packet.bytes.assign(data.begin(), data.end());
        packet.descriptor = OwnedDescriptor(fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0));
        if(packet.descriptor.get() < 0) return false;
        return push(std::move(packet));
    }
    std::optional<DevicePacket> read() override {
        std::unique_lock<std::mutex> lock(owner_.mutex_);
        owner_.changed_.wait(lock, [&] { return channel_->closed || !channel_->toRead.empty(); });
        if(channel_->toRead.empty()) return std::nullopt;
        auto packet = std::move(channel_->toRead.front());
        channel_->toRead.pop_front();
        return packet;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        channel_->closed = true;
        owner_.changed_.notify_all();
    }

   private:
    bool push(DevicePacket packet) {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if(channel_->closed) return false;
        channel_->written.push_back(std::move(packet));
        owner_.changed_.notify_all();
        return true;
    }

    MemoryStreamLink& owner_;
    std::shared_ptr<Channel> channel_;
};

std::shared_ptr<MemoryStreamLink::Channel> MemoryStreamLink::channel(const std::string& name) {
    auto& slot = channels_[name];
    if(!slot) slot = std::make_shared<Channel>();
    return slot;
}

std::unique_ptr<DeviceStream> MemoryStreamLink::open(const std::string& name, std::size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = channel(name);
    c->closed = false;
    return std::make_unique<Stream>(*this, c);
}

std::optional<DevicePacket> MemoryStreamLink::take(const std::string& name, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto c = channel(name);
    if(!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !c->written.empty(); })) return std::nullopt;
    auto packet = std::move(c->written.front());
    c->written.pop_front();
    return packet;
}

void MemoryStreamLink::put(const std::string& name, std::vector<std::uint8_t> packet, OwnedDescriptor descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel(name)->toRead.push_back(DevicePacket{std::move(packet), std::move(descriptor)});
    changed_.notify_all();
}

std::vector<std::string> MemoryStreamLink::openedStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for(const auto& entry : channels_) names.push_back(entry.first);
    return names;
}

}  // namespace emulator
}  // namespace zel
