// Serving links one host at a time, taking them down on request, and answering discovery.
#include "LinkServer.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "xlink/tcpip_host.h"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

namespace {

int portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    if(colon == std::string::npos) return 11490;
    try {
        return std::stoi(address.substr(colon + 1));
    } catch(const std::exception&) {
        return -1;
    }
}

}  // namespace

// The link layer binds the TCP server socket itself; the kernel's socket table tells whether that
// port is listening yet, without connecting (a connect would be taken as the host).
bool tcpPortListening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while(std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if(colon == std::string::npos || state != "0A") continue;
        if(std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

namespace {

// The links whose dispatcher has stopped, by id. The link layer says so before it wakes the requests
// still waiting on the link, and before it frees the link's record: from then on the link is ending,
// and nothing is to be asked of it.
std::array<std::atomic<bool>, 256> linkEnded{};

bool ending(linkId_t id) {
    return linkEnded[id].load();
}

}  // namespace

void watchLinkEnd(linkId_t id) {
    static const int registered = XLinkAddLinkDownCb([](linkId_t ended) { linkEnded[ended] = true; });
    (void)registered;
    linkEnded[id] = false;
}

void takeLinkDown(linkId_t id) {
    if(ending(id)) return;
    // Like a pulled cable: the transport under the link is shut down, the dispatchers on both
    // ends see it fail and close the link. (A reset request would wait for the dispatcher's end,
    // which a link closing at the same time from the host side may never signal.)
    // The record may be freed (and its handle cleared) by a dispatcher closing the link right now:
    // read the handle under the table's lock, and only while the record is still this link's.
    xLinkDeviceHandle_t handle{};
    bool linkUp = false;
    if(linkDesc_t* link = getLinkById(id)) {
        std::lock_guard<std::mutex> guard(availableXLinksMutex);
        if(link->id == id) {
            handle = link->deviceHandle;
            linkUp = handle.xLinkFD != nullptr;
        }
    }
    if(linkUp) DispatcherDeviceFdDown(&handle);
}

bool linkRecordKept(linkId_t id) {
    linkDesc_t* link = getLinkById(id);
    if(link == nullptr) return false;
    std::lock_guard<std::mutex> guard(availableXLinksMutex);
    return link->id == id;
}

bool streamLinked(streamId_t stream) {
    const auto id = static_cast<linkId_t>(stream >> 24);
    if(ending(id)) return false;
    linkDesc_t* link = getLinkById(id);
    if(link == nullptr) return false;
    std::lock_guard<std::mutex> guard(availableXLinksMutex);
    return link->id == id && link->deviceHandle.xLinkFD != nullptr && link->peerState == XLINK_UP;
}

void closeStreamWhileLinked(streamId_t stream) {
    if(streamLinked(stream)) XLinkCloseStream(stream);
}

bool startDiscovery(const std::string& tcpAddress, const std::string& deviceId, XLinkDeviceState_t state, XLinkPlatform_t platform, bool (*answering)()) {
    tcpip_set_discovery_service_answer_check(answering);
    const auto colon = tcpAddress.rfind(':');
    const std::string host = colon == std::string::npos ? tcpAddress : tcpAddress.substr(0, colon);
    // Serving every address, the device has no address of its own to answer from.
    const std::string own = host == "0.0.0.0" ? std::string() : host;
    return tcpip_start_discovery_service_at(deviceId.c_str(), state, platform, own.c_str(), portOf(tcpAddress) == 11490) == 0;
}

namespace {

// The discovery responder calls plain functions on a reset request and before each answer; one
// emulator per process.
std::atomic<LinkServer*> resetTarget{nullptr};

void onResetRequest() {
    if(LinkServer* server = resetTarget.load()) server->dropLink("asked to by the control channel");
}

bool answerSearch() {
    LinkServer* server = resetTarget.load();
    return server == nullptr || server->answersSearches();
}

// Whether the host at the other end of link `id` has closed its end (or the link is gone).
bool hostClosed(linkId_t id) {
    linkDesc_t* link = getLinkById(id);
    if(link == nullptr) return true;
    // Under the table's lock, as for a take-down: a dispatcher closing the link frees the record.
    std::lock_guard<std::mutex> guard(availableXLinksMutex);
    if(link->id != id || link->deviceHandle.xLinkFD == nullptr) return true;
    return XLinkPlatformPeerClosed(&link->deviceHandle);
}

}  // namespace

LinkServer::LinkServer(DeviceLock& lock, const Options& options, Hooks hooks)
    : lock_(lock), tcpAddress_(options.tcpAddress), shmPath_(options.shmPath), discovery_(options.discovery), gate_(options.gate),
      rebootIntoBootloader_(options.rebootIntoBootloader), hooks_(std::move(hooks)) {
    booted_ = !options.unbooted;
}

LinkServer::~LinkServer() {
    quit();
    if(discovery_) XLinkDiscoveryServiceStop();
    LinkServer* self = this;
    resetTarget.compare_exchange_strong(self, nullptr);
}

void LinkServer::quit() {
    std::shared_ptr<Session> session;
    {
        Guard guard(lock_.mutex);
        quit_ = true;
        lock_.changed.notify_all();
        session = session_;
    }
    // A wait for a host ends, and so does every stream call on the current link (an open of the
    // service streams waits for the host's answer), so that run() returns and joins them.
    xlinkStopServing();
    if(session) resetLink(*session);
}

void LinkServer::restartDiscovery() {
    if(!discovery_) return;
    std::pair<std::string, XLinkPlatform_t> identity;
    XLinkDeviceState_t state;
    {
        Guard guard(lock_.mutex);
        identity = hooks_.identity();
        // A boot configuration may ask for a device other hosts can share.
        state = !booted_ ? X_LINK_UNBOOTED : bootImage_ && bootImage_->boardConfig.nonExclusiveMode ? X_LINK_BOOTED_NON_EXCLUSIVE : X_LINK_BOOTED;
        if(gate_) state = booted_ ? X_LINK_GATE_BOOTED : X_LINK_GATE;
    }
    XLinkDiscoveryServiceStop();
    resetTarget = this;
    XLinkDiscoveryServiceSetCallbackReset(onResetRequest);
    if(!startDiscovery(tcpAddress_, identity.first, state, identity.second, rebootIntoBootloader_ ? answerSearch : nullptr)) {
        std::fprintf(stderr, "emulator: discovery service did not start\n");
    }
}

bool LinkServer::run() {
    answeringFor_ = kNoHost;
    restartDiscovery();
    const bool tcp = !tcpAddress_.empty();
    const bool shm = !shmPath_.empty();
    std::string path = tcp ? tcpAddress_ : shmPath_;
    for(;;) {
        {
            UniqueGuard guard(lock_.mutex);
            lock_.changed.wait(guard, [&] { return quit_ || booted_; });
            if(quit_) return true;
            serving_ = true;
        }
        XLinkHandler_t handler{};
        handler.devicePath = path.data();
        handler.protocol = tcp && shm ? X_LINK_TCP_IP_OR_LOCAL_SHDMEM : tcp ? X_LINK_TCP_IP : X_LINK_LOCAL_SHDMEM;
        const XLinkError_t rc = XLinkServerOnly(&handler);
        {
            Guard guard(lock_.mutex);
            serving_ = false;
            if(quit_) return true;
        }
        if(rc != X_LINK_SUCCESS) {
            std::fprintf(stderr, "emulator: serving a link failed: %s\n", XLinkErrorToStr(rc));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serveLink(static_cast<linkId_t>(handler.linkId));
        if(rebootIntoBootloader_) {
            // The bootloader answers discovery from now on, in its own state.
            if(discovery_) XLinkDiscoveryServiceStop();
            Guard guard(lock_.mutex);
            booted_ = false;
            return false;
        }
        UniqueGuard guard(lock_.mutex);
        const std::int64_t delay = std::exchange(reopenDelayMs_, 0);
        if(delay < 0) lock_.changed.wait(guard, [&] { return quit_; });
        if(delay > 0) lock_.changed.wait_for(guard, std::chrono::milliseconds(delay), [&] { return quit_; });
        if(quit_) return true;
    }
}

void LinkServer::delayNextReopen(std::int64_t ms) {
    Guard guard(lock_.mutex);
    reopenDelayMs_ = ms;
}

bool LinkServer::answersSearches() const {
    const int link = answeringFor_.load();
    if(link == kNoHost) return true;
    return link != kHostGone && !hostClosed(static_cast<linkId_t>(link));
}

void LinkServer::serveLink(linkId_t link) {
    watchLinkEnd(link);
    auto session = std::make_shared<Session>();
    session->link = link;
    answeringFor_ = static_cast<int>(link);
    {
        Guard guard(lock_.mutex);
        session_ = session;
        ++linksServed_;
    }
    hooks_.open(session);
    {
        UniqueGuard guard(lock_.mutex);
        lock_.changed.wait(guard, [&] { return !session->up || quit_; });
    }
    // A camera whose host's link ends reboots, and a rebooting camera answers no search: the
    // firmware stops answering at once, not after its nodes have wound down, so that a host
    // searching meanwhile waits for the bootloader instead of linking to a firmware on its way out
    // (which the bootloader's server then takes, and the host's first request times out).
    if(rebootIntoBootloader_ && discovery_) XLinkDiscoveryServiceStop();
    // The link is gone (or we are ending): make sure every blocked stream call returns.
    resetLink(*session);
    {
        Guard guard(lock_.mutex);
        session->up = false;
        lock_.changed.notify_all();
    }
    hooks_.lost();
    for(auto& t : session->threads) t.join();
    {
        Guard guard(lock_.mutex);
        session_.reset();
        if(!hooks_.closed()) return;
        booted_ = false;
    }
    restartDiscovery();
}

void LinkServer::dropLink(const char* why) {
    std::shared_ptr<Session> session;
    {
        Guard guard(lock_.mutex);
        session = session_;
    }
    if(!session) return;
    std::fprintf(stderr, "emulator: dropping the link: %s\n", why);
    resetLink(*session);
    Guard guard(lock_.mutex);
    session->up = false;
    lock_.changed.notify_all();
}

void LinkServer::resetLink(Session& session) {
    {
        Guard guard(lock_.mutex);
        if(session.resetStarted) return;
        session.resetStarted = true;
    }
    // A camera that reboots when its host goes answers no search from the moment it drops the link,
    // before the host sees the drop.
    answeringFor_ = kHostGone;
    takeLinkDown(session.link);
}

void LinkServer::acceptImage(const std::vector<std::uint8_t>& image) {
    ++bootAttempts_;
    try {
        bootImage_ = checkFirmwareImage(image);
        lastBootError_.clear();
    } catch(const ImageError& e) {
        lastBootError_ = e.what();
        throw;
    }
    booted_ = true;
    lock_.changed.notify_all();
}

void LinkServer::setGateSessionRunning(bool running) {
    booted_ = running;
    lock_.changed.notify_all();
}

bool LinkServer::listening() const {
    if(!serving_ || (session_ && session_->up)) return false;
    if(!tcpAddress_.empty() && tcpPortListening(portOf(tcpAddress_))) return true;
    struct stat st {};
    return !shmPath_.empty() && stat(shmPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void LinkServer::status(nlohmann::json& s) const {
    s["booted"] = booted_;
    s["listening"] = listening();
    s["linkUp"] = session_ && session_->up;
    s["links"] = linksServed_;
    s["bootAttempts"] = bootAttempts_;
    s["lastBootError"] = lastBootError_;
    s["bootConfig"] = bootImage_ ? nlohmann::json(bootImage_->boardConfig) : nlohmann::json(nullptr);
    s["bootOpenvino"] = bootImage_ ? nlohmann::json(bootImage_->openvinoVersion) : nlohmann::json(nullptr);
}

}  // namespace emulator
}  // namespace zel
