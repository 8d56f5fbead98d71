// Whole links over the PCIe transport. The card is a fake driver whose device file carries the link
// bytes to a device-side link in a child process; it reads the events off the wire in both directions
// and notes what the host asks of the driver, so that the tests can see what crossed the card.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xlink/PcieDeviceFiles.h"
#include "xlink/XLinkPrivateFields.h"
#include "xlink/XLinkTestUtil.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kResetIoctl = 0x5A80;
constexpr unsigned long kStatusIoctl = 0x80045A82;
constexpr const char* kCardPath = "/dev/mxlk0";
// The fake driver moves at most this much per read or write, so large packets take many calls.
constexpr size_t kDriverChunk = 256 * 1024 - 3;
constexpr size_t kHeaderSize = 84;
constexpr size_t kHeldReadSize = 20;

// Event types as they appear on the wire.
enum WireType : uint32_t {
    WriteReq = 0,
    CreateStreamReq = 3,
    CloseStreamReq = 4,
    PingReq = 5,
    ResetReq = 6,
    CloseStreamResp = 12,
    PingResp = 13,
    WriteFdReq = 25,
};

const char* wireName(uint32_t type) {
    static const std::map<uint32_t, const char*> names = {
        {0, "WRITE_REQ"},         {2, "READ_REL_REQ"},        {3, "CREATE_STREAM_REQ"}, {4, "CLOSE_STREAM_REQ"}, {5, "PING_REQ"},
        {6, "RESET_REQ"},         {8, "WRITE_RESP"},          {10, "READ_REL_RESP"},    {11, "CREATE_STREAM_RESP"},
        {12, "CLOSE_STREAM_RESP"}, {13, "PING_RESP"},         {14, "RESET_RESP"},       {25, "WRITE_FD_REQ"},
    };
    const auto it = names.find(type);
    return it == names.end() ? "?" : it->second;
}

struct WireEvent {
    uint32_t type;
    uint32_t streamId;
    uint32_t size;
    uint32_t flags;
};

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Cuts one direction's bytes into event headers, stepping over the payloads of writes.
class WireReader {
   public:
    std::vector<WireEvent> feed(const uint8_t* data, size_t size) {
        std::vector<WireEvent> events;
        while(size > 0) {
            if(payloadLeft_ > 0) {
                const size_t n = std::min<uint64_t>(payloadLeft_, size);
                payloadLeft_ -= n;
                data += n;
                size -= n;
                continue;
            }
            const size_t n = std::min(kHeaderSize - header_.size(), size);
            header_.insert(header_.end(), data, data + n);
            data += n;
            size -= n;
            if(header_.size() < kHeaderSize) break;
            const WireEvent event{le32(&header_[4]), le32(&header_[72]), le32(&header_[76]), le32(&header_[80])};
            if(event.type == WriteReq || event.type == WriteFdReq) payloadLeft_ = event.size;
            events.push_back(event);
            header_.clear();
        }
        return events;
    }

   private:
    std::vector<uint8_t> header_;
    uint64_t payloadLeft_ = 0;
};

size_t count(const std::vector<std::string>& timeline, const std::string& entry) {
    return static_cast<size_t>(std::count(timeline.begin(), timeline.end(), entry));
}

// A booted card whose link end is a TCP connection to the device-side peer. Its reset restarts the
// card: whatever the card's end of the link was connected to goes away.
class BridgedCard final : public zel::xlink::PcieDeviceFiles {
   public:
    explicit BridgedCard(int peerPort) : port_(peerPort) {}

    // Called before each write with the link bytes the host has sent so far. Set while the link
    // runs: its scheduler thread may be writing a control event at that moment.
    void setBeforeWrite(std::function<void(uint64_t)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeWrite_ = std::move(hook);
    }

    int open(const char* path, int flags) override {
        if(std::string(path) != kCardPath) {
            errno = ENOENT;
            return -1;
        }
        if((flags & O_ACCMODE) == O_RDONLY) {
            // Opened for a status request only: no link behind it.
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::lock_guard<std::mutex> lock(mutex_);
            statusOnly_.push_back(fd);
            return fd;
        }
        const int fd = connectToPeer();
        if(fd < 0) {
            errno = ENODEV;
            return -1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        linkFds_.push_back(fd);
        toCard_ = WireReader();
        fromCard_ = WireReader();
        timeline_.emplace_back("open");
        return fd;
    }
    int close(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if(forget(linkFds_, fd)) timeline_.emplace_back("close");
        forget(statusOnly_, fd);
        return ::close(fd);
    }
    int waitReady(int fd, bool write) override {
        pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        int rc;
        do {
            rc = poll(&p, 1, -1);
        } while(rc < 0 && errno == EINTR);
        if(rc < 0 || (p.revents & POLLNVAL) != 0) return -1;
        return p.revents != 0 ? 1 : 0;
    }
    ssize_t read(int fd, void* data, size_t size) override {
        const bool hold = holdNextRead_.exchange(false);
        const size_t resetsBefore = hold ? count(timeline(), "reset") : 0;
        const ssize_t n = ::read(fd, data, std::min(size, hold ? kHeldReadSize : kDriverChunk));
        if(n > 0) note("< ", fromCard_, fromCardEvents_, static_cast<const uint8_t*>(data), static_cast<size_t>(n));
        if(hold) {
            // The bytes are in, but the call comes back only after the card was reset meanwhile.
            std::unique_lock<std::mutex> lock(mutex_);
            resetSeen_.wait_for(lock, zel::test::patience(), [&] { return count(timeline_, "reset") > resetsBefore; });
            lock.unlock();
            std::this_thread::sleep_for(100ms);
        }
        return n;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        std::function<void(uint64_t)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = beforeWrite_;
        }
        if(hook) hook(bytesToCard_.load());
        // The driver takes a whole chunk per call. It is noted before it leaves: the peer's answer
        // comes in on another thread and must never be noted ahead of the request.
        const auto* bytes = static_cast<const uint8_t*>(data);
        const size_t chunk = std::min(size, kDriverChunk);
        note("> ", toCard_, toCardEvents_, bytes, chunk);
        size_t sent = 0;
        while(sent < chunk) {
            const ssize_t n = ::send(fd, bytes + sent, chunk - sent, MSG_NOSIGNAL);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : n;
            sent += static_cast<size_t>(n);
        }
        bytesToCard_ += sent;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writeSizes_.push_back(sent);
        }
        return static_cast<ssize_t>(sent);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if(request == kStatusIoctl) {
            *static_cast<uint32_t*>(argument) = 1;
            return 0;
        }
        if(request == kResetIoctl) {
            timeline_.emplace_back("reset");
            resetSeen_.notify_all();
            // The restarting card drops its end of the link; transfers pending on it end.
            if(std::find(linkFds_.begin(), linkFds_.end(), fd) != linkFds_.end()) shutdown(fd, SHUT_RDWR);
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
    bool listDirectory(const char* path, std::vector<std::string>& names) override {
        if(std::string(path) != "/sys/class/mxlk/") return false;
        names = {"mxlk0"};
        return true;
    }
    std::string pathOf(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(linkFds_.begin(), linkFds_.end(), fd) != linkFds_.end() ? kCardPath : "";
    }

    // What happened at the card, in order: "open", "> TYPE" sent by the host, "< TYPE" sent by the
    // peer, "reset" and "close".
    std::vector<std::string> timeline() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeline_;
    }
    std::vector<WireEvent> toCardEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        return toCardEvents_;
    }
    std::vector<WireEvent> fromCardEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fromCardEvents_;
    }
    // Sizes of the host's writes to the device file since the last call.
    std::vector<size_t> takeWriteSizes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(writeSizes_, {});
    }
    size_t openDescriptors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return linkFds_.size() + statusOnly_.size();
    }
    uint64_t bytesToCard() const {
        return bytesToCard_;
    }
    // The next read takes a few bytes and returns them only once the card has been reset.
    void holdNextReadUntilReset() {
        holdNextRead_ = true;
    }

   private:
    int connectToPeer() const {
        const auto end = Clock::now() + zel::test::patience();
        while(Clock::now() < end) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return s;
            ::close(s);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void note(const char* direction, WireReader& reader, std::vector<WireEvent>& events, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for(const WireEvent& e : reader.feed(data, size)) {
            events.push_back(e);
            timeline_.push_back(std::string(direction) + wireName(e.type));
        }
    }
    static bool forget(std::vector<int>& fds, int fd) {
        const auto it = std::find(fds.begin(), fds.end(), fd);
        if(it == fds.end()) return false;
        fds.erase(it);
        return true;
    }

    const int port_;
    std::mutex mutex_;
    std::function<void(uint64_t)> beforeWrite_;
    std::vector<int> linkFds_;
    std::vector<int> statusOnly_;
    WireReader toCard_;
    WireReader fromCard_;
    std::vector<WireEvent> toCardEvents_;
    std::vector<WireEvent> fromCardEvents_;
    std::vector<std::string> timeline_;
    std::vector<size_t> writeSizes_;
    std::atomic<uint64_t> bytesToCard_{0};
    std::atomic<bool> holdNextRead_{false};
    std::condition_variable resetSeen_;
};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for(size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11) + seed);
    return out;
}

std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for(const auto& e : entries) out += e + ", ";
    return out;
}

// The peer echoes every packet of the "echo" stream back to the host.
class PcieLink : public ::testing::Test {
   protected:
    void SetUp() override {
        port_ = xlinktest::uniquePort(5);
        card_ = std::make_shared<BridgedCard>(port_);
        zel::xlink::pcieSetDeviceFiles(card_);
        xlinktest::initialize();
        connectToNewPeer();
    }
    void connectToNewPeer() {
        peer_ = std::make_unique<xlinktest::ChildPeer>(std::vector<std::string>{"server", "tcp", "127.0.0.1:" + std::to_string(port_)});
        std::string path = kCardPath;
        XLinkHandler_t handler{};
        handler.devicePath = path.data();
        handler.protocol = X_LINK_PCIE;
        ASSERT_EQ(XLinkConnect(&handler), X_LINK_SUCCESS);
        EXPECT_EQ(handler.protocol, X_LINK_PCIE);
        link_ = static_cast<linkId_t>(handler.linkId);
        echo_ = XLinkOpenStream(link_, "echo", 4 * 1024 * 1024);
        ASSERT_NE(echo_, INVALID_STREAM_ID);
    }
    void TearDown() override {
        if(getLinkById(link_) != nullptr) XLinkResetRemoteTimeout(link_, 2000);
        // A link that failed is still being taken down by its dispatcher, which uses the card.
        xlinktest::waitFor([this] { return getLinkById(link_) == nullptr; });
        peer_.reset();
    }

    std::vector<uint8_t> readOne() {
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadData(echo_, &packet) != X_LINK_SUCCESS) return {};
        std::vector<uint8_t> out(packet->data, packet->data + packet->length);
        EXPECT_EQ(XLinkReleaseData(echo_), X_LINK_SUCCESS);
        return out;
    }
    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& data) {
        EXPECT_EQ(XLinkWriteData(echo_, data.data(), static_cast<int>(data.size())), X_LINK_SUCCESS);
        return readOne();
    }

    int port_ = 0;
    std::shared_ptr<BridgedCard> card_;
    std::unique_ptr<xlinktest::ChildPeer> peer_;
    linkId_t link_ = 0;
    streamId_t echo_ = INVALID_STREAM_ID;
};

TEST_F(PcieLink, ConnectOpensTheCardAndExchangesTheFirstPing) {
    const auto timeline = card_->timeline();
    ASSERT_GE(timeline.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(timeline.begin(), timeline.begin() + 3), (std::vector<std::string>{"open", "> PING_REQ", "< PING_RESP"}))
        << joined(timeline);
    linkDesc_t* link = getLinkById(link_);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->deviceHandle.protocol, X_LINK_PCIE);
    EXPECT_EQ(link->peerState, XLINK_UP);

    // A card that is not there: the device file does not open, and the link slot is given back.
    std::string missing = "/dev/mxlk9";
    XLinkHandler_t handler{};
    handler.devicePath = missing.data();
    handler.protocol = X_LINK_PCIE;
    EXPECT_EQ(XLinkConnect(&handler), X_LINK_DEVICE_NOT_FOUND);
}

TEST_F(PcieLink, PacketsTravelBothWaysByteForByte) {
    struct Case {
        size_t size;
        const char* why;
    };
    const Case cases[] = {
        {1, "a single byte"},
        {kHeaderSize, "a payload as long as a header is not taken for one"},
        {1000, "a small packet"},
        {3 * 1024 * 1024 + 7, "many times what the driver moves per call, in both directions"},
    };
    uint8_t seed = 1;
    for(const Case& c : cases) {
        const auto data = pattern(c.size, seed++);
        card_->takeWriteSizes();
        EXPECT_EQ(roundTrip(data), data) << c.why;
        const auto writes = card_->takeWriteSizes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), kHeaderSize) << "the header goes out on its own";
    }

    // Two pieces go out as they are: the header, the first piece, the second piece.
    const auto first = pattern(1500, 40);
    const auto second = pattern(700, 41);
    card_->takeWriteSizes();
    ASSERT_EQ(XLinkWriteData2(echo_, first.data(), 1500, second.data(), 700), X_LINK_SUCCESS);
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(readOne(), expected);
    const auto writes = card_->takeWriteSizes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(std::vector<size_t>(writes.begin(), writes.begin() + 3), (std::vector<size_t>{kHeaderSize, 1500, 700}));

    // The peer's release reached the host as credit: a full write size can go out again at once.
    const auto full = pattern(4 * 1024 * 1024, 9);
    EXPECT_EQ(roundTrip(full), full);
}

TEST_F(PcieLink, ClosedStreamTakesNoMoreWrites) {
    const streamId_t spare = XLinkOpenStream(link_, "spare", 100);
    ASSERT_NE(spare, INVALID_STREAM_ID);
    EXPECT_EQ(spare >> 24, static_cast<streamId_t>(link_));
    auto sent = card_->toCardEvents();
    const auto create = std::find_if(sent.begin(), sent.end(), [](const WireEvent& e) { return e.type == CreateStreamReq && e.size != 4 * 1024 * 1024; });
    ASSERT_NE(create, sent.end());
    EXPECT_EQ(create->size, 128u) << "the write size is announced rounded up to 64";
    EXPECT_EQ(create->streamId, spare & 0xFFFFFF);

    ASSERT_EQ(XLinkCloseStream(spare), X_LINK_SUCCESS);
    sent = card_->toCardEvents();
    ASSERT_EQ(sent.back().type, CloseStreamReq);
    EXPECT_EQ(sent.back().streamId, spare & 0xFFFFFF);
    const auto answers = card_->fromCardEvents();
    const auto answer = std::find_if(answers.begin(), answers.end(), [](const WireEvent& e) { return e.type == CloseStreamResp; });
    ASSERT_NE(answer, answers.end());
    EXPECT_EQ(answer->flags & 1u, 1u) << "the peer held nothing of the stream and accepted";

    const uint8_t data[16] = {};
    EXPECT_EQ(XLinkWriteData(spare, data, sizeof(data)), X_LINK_ERROR);
    EXPECT_EQ(card_->toCardEvents().size(), sent.size()) << "a write on a closed stream is refused here, not sent";
    EXPECT_EQ(roundTrip({7, 8, 9}), (std::vector<uint8_t>{7, 8, 9})) << "the other stream stays open";
}

TEST_F(PcieLink, ResetPingsThePeerAndTheCloseResetsTheCard) {
    ASSERT_EQ(roundTrip({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(XLinkResetRemote(link_), X_LINK_SUCCESS);
    const auto timeline = card_->timeline();
    ASSERT_GE(timeline.size(), 4u);
    // The card is never asked to reboot over the link: a ping goes instead, the last thing the host
    // sends, and closing the link then resets the card through its driver before its file is
    // closed. Whether the peer's answer to that ping is still read before the reset is not
    // promised: the host stops reading once the ping is out.
    EXPECT_EQ(std::vector<std::string>(timeline.end() - 2, timeline.end()), (std::vector<std::string>{"reset", "close"})) << joined(timeline);
    const auto lastSent = std::find_if(timeline.rbegin(), timeline.rend(), [](const std::string& entry) { return entry.rfind("> ", 0) == 0; });
    ASSERT_NE(lastSent, timeline.rend()) << joined(timeline);
    EXPECT_EQ(*lastSent, "> PING_REQ") << joined(timeline);
    EXPECT_EQ(count(timeline, "> RESET_REQ"), 0u) << joined(timeline);
    EXPECT_EQ(count(timeline, "reset"), 1u);
    EXPECT_EQ(card_->openDescriptors(), 0u);
    EXPECT_EQ(getLinkById(link_), nullptr);
    EXPECT_EQ(peer_->wait(zel::test::patience()), 0) << "the peer's link ends with the card's reset";

    // The reset card carries the next link.
    connectToNewPeer();
    EXPECT_EQ(roundTrip({4, 5, 6}), (std::vector<uint8_t>{4, 5, 6}));
    ASSERT_EQ(XLinkResetRemote(link_), X_LINK_SUCCESS);
    EXPECT_EQ(count(card_->timeline(), "reset"), 2u);
    EXPECT_EQ(peer_->wait(zel::test::patience()), 0);
}

TEST_F(PcieLink, PeerLostMidTransferEndsTheLinkAndResetsTheCard) {
    std::promise<bool> down;
    auto downFuture = down.get_future();
    std::atomic<bool> once{false};
    const linkId_t link = link_;
    const int cb = XLinkAddLinkDownCb([&](linkId_t id) {
        // Callbacks run before the link's record is freed.
        if(id == link && !once.exchange(true)) down.set_value(getLinkById(id) != nullptr);
    });
    auto reader = std::async(std::launch::async, [this] {
        streamPacketDesc_t* packet = nullptr;
        return XLinkReadData(echo_, &packet);
    });

    // One MiB into a 3 MiB payload, the peer's process dies.
    const uint64_t start = card_->bytesToCard();
    std::atomic<int> peerStatus{-2};
    card_->setBeforeWrite([&](uint64_t sent) {
        if(sent >= start + 1024 * 1024 && peerStatus == -2) {
            kill(peer_->pid(), SIGKILL);
            peerStatus = peer_->wait(zel::test::patience());
        }
    });
    const auto big = pattern(3 * 1024 * 1024, 3);
    // What the cut-off write itself reports is the next test's matter.
    XLinkWriteData(echo_, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(peerStatus, 128 + SIGKILL);
    EXPECT_LT(card_->bytesToCard(), start + kHeaderSize + big.size()) << "the payload did not get through";

    ASSERT_EQ(downFuture.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_TRUE(downFuture.get()) << "the link-down callback ran after the record was freed";
    ASSERT_EQ(reader.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(reader.get(), X_LINK_ERROR);

    xlinktest::waitFor([link] { return getLinkById(link) == nullptr; });
    EXPECT_EQ(getLinkById(link), nullptr);
    const auto timeline = card_->timeline();
    ASSERT_GE(timeline.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(timeline.end() - 2, timeline.end()), (std::vector<std::string>{"reset", "close"}))
        << "a lost link still resets the card before its file is closed: " << joined(timeline);
    EXPECT_EQ(card_->openDescriptors(), 0u);
    const uint8_t data[8] = {};
    EXPECT_EQ(XLinkWriteData(echo_, data, sizeof(data)), X_LINK_ERROR);
    XLinkRemoveLinkDownCb(cb);
}

// A write whose credit was granted must not keep that grant's ack when the link is lost under its
// send: its caller would see success for a packet that never reached the peer.
TEST_F(PcieLink, WriteCutOffByTheLostPeerFails) {
    const uint64_t start = card_->bytesToCard();
    std::atomic<bool> killed{false};
    card_->setBeforeWrite([&](uint64_t sent) {
        if(sent < start + 1024 * 1024 || killed.exchange(true)) return;
        kill(peer_->pid(), SIGKILL);
        peer_->wait(zel::test::patience());
    });
    const auto big = pattern(3 * 1024 * 1024, 5);
    EXPECT_EQ(XLinkWriteData(echo_, big.data(), static_cast<int>(big.size())), X_LINK_ERROR) << "two thirds of the payload never left";
}

// A timed-out reset shuts the link down while its reader may be inside a read: the card's handle
// must stay until the reader has left it (AddressSanitizer reports the use of a freed handle).
TEST_F(PcieLink, ReaderOutlivingTheTimedResetDoesNotUseTheFreedHandle) {
    ASSERT_EQ(roundTrip({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    // The ping's answer comes in part, and that read returns only after the deadline closed the card.
    card_->holdNextReadUntilReset();
    XLinkResetRemoteTimeout(link_, 300);
    EXPECT_EQ(getLinkById(link_), nullptr);
    EXPECT_EQ(card_->openDescriptors(), 0u);
    EXPECT_EQ(count(card_->timeline(), "close"), 1u);
    EXPECT_EQ(count(card_->timeline(), "reset"), 1u) << "the close after the shut-down does not reset the card again";
}

}  // namespace
