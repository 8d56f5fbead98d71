// A broadcast of a payload the caller hands over, so that the clients' frames share it uncopied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::foxglove {

/// Broadcasts `payload` as this library's server shares it (no copy) when `server` is one, else
/// through broadcastMessage, which copies it. The caller changes the buffer only once it holds the
/// last share again.
void broadcastShared(ServerInterface<ConnHandle>& server, ChannelId chanId, std::uint64_t timestamp, std::shared_ptr<const std::string> payload, std::uint8_t priority);

/// The buffers one publishing thread encodes its messages into before it broadcasts them shared: a
/// buffer no frame holds any more is filled again, so a message's bytes go into memory already
/// mapped and warm (for large messages fresh pages cost more than the encoding itself).
class SharedPayloads {
   public:
    /// A buffer only the caller holds: an idle kept one, else a new one (kept while there is room).
    std::shared_ptr<std::string> take() {
        for(auto& buffer : buffers_) {
            // Only the owning thread hands out shares: one it alone holds stays its own.
            if(buffer.use_count() == 1) return buffer;
        }
        auto fresh = std::make_shared<std::string>();
        if(buffers_.size() < Kept) buffers_.push_back(fresh);
        return fresh;
    }

   private:
    // A frame being written, one waiting behind it, and the one being encoded.
    static constexpr std::size_t Kept = 3;
    std::vector<std::shared_ptr<std::string>> buffers_;
};

}  // namespace zel::foxglove
