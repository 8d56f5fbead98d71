// The device connection a host stream node uses, replaced when the device reconnects, and the wait
// for that replacement: the part the stream reader and writer share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zelvio/device/XLinkConnection.hpp"

namespace zel {
namespace node {
namespace internal {

class StreamReconnection {
   public:
    enum class Outcome {
        /// A new connection is in place: open the stream on it.
        Reconnected,
        /// The node stopped.
        Stopped,
        /// The device is gone for good.
        Lost,
    };

    /// Puts `connection` in place and wakes a waiting node.
    void setConnection(std::shared_ptr<XLinkConnection> connection);
    /// Marks the device as gone for good and wakes a waiting node.
    void disconnect();
    /// The connection in place now.
    std::shared_ptr<XLinkConnection> current();
    /// Forgets replacements made before the node started.
    void start();

    /// Waits until a new connection is in place, the device is gone or `running` turns false.
    /// `whileWaiting` runs about every 100 ms without the lock held. Throws std::runtime_error,
    /// naming `who`, when `inUse` stays open longer than `healthyTimeout`: then the stream failed
    /// on a healthy connection and no reconnection will come.
    Outcome park(const std::shared_ptr<XLinkConnection>& inUse,
                 bool streamOpenFailed,
                 std::chrono::seconds healthyTimeout,
                 const std::string& who,
                 const std::function<bool()>& running,
                 const std::function<void()>& whileWaiting = {});

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<XLinkConnection> connection_;
    bool disconnected_ = false;
    bool connectionChanged_ = false;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
