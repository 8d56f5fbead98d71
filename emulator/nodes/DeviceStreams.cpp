// Device-side streams over the link layer and in memory.
#include "nodes/DeviceStreams.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {
namespace {

class XLinkDeviceStream final : public DeviceStream {
   public:
    XLinkDeviceStream(streamId_t id, std::string name) : id_(id), name_(std::move(name)) {}
    ~XLinkDeviceStream() override {
        close();
    }
    bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) override {
        if(first.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - second.size()) return false;
        // The two-part write refuses an empty part, and messages without a payload (IMU batches,
        // metadata-only streams, the header of a split transfer) have an empty first part.
        if(first.empty() || second.empty()) {
            const auto& only = first.empty() ? second : first;
            return !only.empty() && XLinkWriteData(id_, only.data(), static_cast<int>(only.size())) == X_LINK_SUCCESS;
        }
        return XLinkWriteData2(id_, first.data(), static_cast<int>(first.size()), second.data(), static_cast<int>(second.size())) == X_LINK_SUCCESS;
    }
    std::optional<std::vector<std::uint8_t>> read() override {
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(id_, &packet) != X_LINK_SUCCESS || packet == nullptr) return std::nullopt;
        std::vector<std::uint8_t> bytes(packet->data, packet->data + packet->length);
        XLinkReleaseData(id_);
        return bytes;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if(closed_) return;
        closed_ = true;
        XLinkCloseStream(id_);
    }

   private:
    streamId_t id_;
    std::string name_;
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace

XLinkStreamLink::XLinkStreamLink(linkId_t link) : link_(link) {}

std::unique_ptr<DeviceStream> XLinkStreamLink::open(const std::string& name, std::size_t writeSize) {
    const int size = static_cast<int>(std::min<std::size_t>(writeSize, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    const streamId_t id = XLinkOpenStream(link_, name.c_str(), size);
    if(id == INVALID_STREAM_ID || id == INVALID_STREAM_ID_OUT_OF_MEMORY) throw std::runtime_error("cannot open stream '" + name + "' on the host link");
    return std::make_unique<XLinkDeviceStream>(id, name);
}

class MemoryStreamLink::Stream final : public DeviceStream {
   public:
    Stream(MemoryStreamLink& owner, std::shared_ptr<Channel> channel) : owner_(owner), channel_(std::move(channel)) {}
    ~Stream() override {
        close();
    }
    bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) override {
        std::vector<std::uint8_t> packet(first.begin(), first.end());
        packet.insert(packet.end(), second.begin(), second.end());
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if(channel_->closed) return false;
        channel_->written.push_back(std::move(packet));
        owner_.changed_.notify_all();
        return true;
    }
    std::optional<std::vector<std::uint8_t>> read() override {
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

std::optional<std::vector<std::uint8_t>> MemoryStreamLink::take(const std::string& name, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto c = channel(name);
    if(!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !c->written.empty(); })) return std::nullopt;
    auto packet = std::move(c->written.front());
    c->written.pop_front();
    return packet;
}

void MemoryStreamLink::put(const std::string& name, std::vector<std::uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel(name)->toRead.push_back(std::move(packet));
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
