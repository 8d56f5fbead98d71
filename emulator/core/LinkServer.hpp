// The emulated device's link server: it boots (or waits for a firmware image), offers its link
// over TCP and/or the shared-memory socket, answers discovery, and serves one host at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceLock.hpp"
#include "FirmwareImage.hpp"
#include "Options.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

/// Whether a TCP server socket listens on `port` on this machine (read from the kernel's table).
bool tcpPortListening(int port);
/// Starts watching for the end of link `id`, a link about to be served.
void watchLinkEnd(linkId_t id);
/// Takes a link down like a pulled cable (nothing when it is gone already or ending).
void takeLinkDown(linkId_t id);
/// Whether the link layer still keeps link `id`'s record: a link taken down keeps it until both
/// of its dispatchers have closed it.
bool linkRecordKept(linkId_t id);
/// Whether the link of `stream` is still up. A call on a stream of a link that has ended is only
/// refused (the stream went with the link), and refused loudly.
bool streamLinked(streamId_t stream);
/// Closes `stream` while its link is up.
void closeStreamWhileLinked(streamId_t stream);
/// Starts answering discovery as the device served at `tcpAddress` ("IP:PORT"): answers come from
/// that IP, and a search of every device hears it only when it serves the standard port 11490, the
/// port a host links to for a device such a search lists; on another port it answers a search by its
/// address (a host opening "IP:PORT"). `answering`, when given, is asked before each answer (false:
/// none). True when the responder started.
bool startDiscovery(const std::string& tcpAddress, const std::string& deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform,
                    bool (*answering)() = nullptr);

/// One connected host: its link and the threads serving its streams.
struct Session {
    linkId_t link = 0;
    bool up = true;
    // Only one reset per link: a second one would wait for a dispatcher end that is already
    // taken by the first.
    bool resetStarted = false;
    std::chrono::steady_clock::time_point lastPing = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
};

class LinkServer {
   public:
    /// What the other parts do as links come and go.
    struct Hooks {
        /// A host is connected: start serving its streams (no lock held).
        std::function<void(const std::shared_ptr<Session>&)> open;
        /// The link has been reset; called before the session's threads are joined (no lock held).
        std::function<void()> lost;
        /// The session is over (lock held). Returns true when the device reboots into the
        /// unbooted state now.
        std::function<bool()> closed;
        /// The identity discovery answers with (lock held).
        std::function<std::pair<std::string, XLinkPlatform_t>()> identity;
    };

    LinkServer(DeviceLock& lock, const Options& options, Hooks hooks);
    ~LinkServer();

    /// Serves links one after the other; returns once quit() has been called, or (rebooting into
    /// the bootloader) once the first link has ended, unbooted again. True when it ended on quit().
    bool run();
    void quit();
    /// Takes the link down like a pulled cable (nothing when no host is connected).
    void dropLink(const char* why);
    /// Once the current link has ended, no new link is served for `ms` milliseconds (negative:
    /// never again), as a device that is slow to come back, or does not.
    void delayNextReopen(std::int64_t ms);
    /// Starts (again) answering discovery with the device's current identity and boot state.
    void restartDiscovery();

    /// Checks an image and, when it passes, comes up booted with its boot configuration (lock
    /// held). Throws ImageError when refused (the device stays as it was).
    void acceptImage(const std::vector<std::uint8_t>& image);
    /// A gate session starts (true: the firmware comes up without an image) or ends (lock held).
    void setGateSessionRunning(bool running);

    // With the lock held:
    std::shared_ptr<Session> session() const {
        return session_;
    }
    bool quitting() const {
        return quit_;
    }
    /// The boot configuration of the accepted image, if any.
    const BootImage* bootImage() const {
        return bootImage_ ? &*bootImage_ : nullptr;
    }
    void status(nlohmann::json& status) const;
    /// Whether discovery is answered now (asked by the responder's thread; no lock). A camera that
    /// reboots when its host goes answers no search once that host has closed its end, which the
    /// link's socket shows the moment the host's close is done: a host that opens the camera again
    /// at once waits for the bootloader instead of linking to a firmware on its way out.
    bool answersSearches() const;

   private:
    void serveLink(linkId_t link);
    void resetLink(Session& session);
    bool listening() const;

    DeviceLock& lock_;
    const std::string tcpAddress_;
    const std::string shmPath_;
    const bool discovery_;
    const bool gate_;
    const bool rebootIntoBootloader_;
    Hooks hooks_;

    // Guarded by the device lock.
    bool booted_ = true;
    std::optional<BootImage> bootImage_;
    std::uint32_t bootAttempts_ = 0;
    std::string lastBootError_;
    bool quit_ = false;
    std::int64_t reopenDelayMs_ = 0;
    bool serving_ = false;
    std::shared_ptr<Session> session_;
    std::uint64_t linksServed_ = 0;
    // The link a host holds while discovery answers for the firmware; kNoHost before a host
    // links, kHostGone once its link has ended (read by the discovery responder without the lock).
    static constexpr int kNoHost = -1;
    static constexpr int kHostGone = -2;
    std::atomic<int> answeringFor_{kNoHost};
};

}  // namespace emulator
}  // namespace zel
