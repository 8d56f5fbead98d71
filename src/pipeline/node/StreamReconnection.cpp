// The connection of a host stream node and the wait for its replacement.
#include "zelvio/pipeline/node/internal/StreamReconnection.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace zel {
namespace node {
namespace internal {

// Passes a replacement connection, or word of a final loss, to a thread waiting in park. One mutex
// guards the connection and both flags; setConnection and disconnect set a flag and notify, and
// park sleeps until a flag is up or the node stops. start lowers the replacement flag, so a
// connection set before it doesn't count as a reconnection.
void StreamReconnection::setConnection(std::shared_ptr<XLinkConnection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = std::move(connection);
    connectionChanged_ = true;
    changed_.notify_all();
}

void StreamReconnection::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_ = true;
    changed_.notify_all();
}

std::shared_ptr<XLinkConnection> StreamReconnection::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

void StreamReconnection::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionChanged_ = false;
}

StreamReconnection::Outcome StreamReconnection::park(const std::shared_ptr<XLinkConnection>& inUse,
                                                     bool streamOpenFailed,
                                                     std::chrono::seconds healthyTimeout,
                                                     const std::string& who,
                                                     const std::function<bool()>& running,
                                                     const std::function<void()>& whileWaiting) {
    const auto entry = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // running() is called with the mutex held, so it must not call back into this object.
    while(running() && !disconnected_ && !connectionChanged_) {
        // The timeout applies only while the connection in use is open; with a null or closed one
        // the wait has no limit.
        if(inUse && !inUse->isClosed() && std::chrono::steady_clock::now() - entry > healthyTimeout) {
            throw std::runtime_error(
                fmt::format("{}: stream {} although the device connection is healthy", who, streamOpenFailed ? "could not be opened" : "failed"));
        }
        // Stopping the node clears its running flag without a notification: poll for it.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        if(whileWaiting) {
            // Unlocked so that setConnection and disconnect can get in during the callback; the
            // loop condition rereads the flags afterwards.
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
    // A stop outranks a loss, and a loss outranks a replacement that arrived as well.
    if(!running()) return Outcome::Stopped;
    if(disconnected_) return Outcome::Lost;
    // Uses up the replacement, so the next park waits for a newer one.
    connectionChanged_ = false;
    return Outcome::Reconnected;
}

}  // namespace internal
}  // namespace node
}  // namespace zel
