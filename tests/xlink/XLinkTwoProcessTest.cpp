// Host here, device side in a child process: TCP loopback, the shared-memory socket and both at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "XLinkRawPeer.hpp"
#include "XLinkTestUtil.hpp"
#include "xlink/XLinkPrivateDefines.h"
#include "xlink/XLinkPrivateFields.h"
#include "xlink/local_memshd.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;
using xlinktest::ChildPeer;
using xlinktest::RawPeer;

struct Transport {
    const char* name;      // protocol name for the peer
    XLinkProtocol_t host;  // protocol the host asks for
    XLinkProtocol_t used;  // protocol the link ends up on
};

std::ostream& operator<<(std::ostream& out, const Transport& t) {
    return out << t.name;
}

std::string addressFor(const Transport& t) {
    if(t.used == X_LINK_LOCAL_SHDMEM && t.host == X_LINK_LOCAL_SHDMEM) return shdmemSocketPath();
    return "127.0.0.1:" + std::to_string(xlinktest::uniquePort(2));
}

class TwoProcess : public ::testing::TestWithParam<Transport> {
   protected:
    void SetUp() override {
        // Each test process has its own well-known socket, so tests can run side by side.
        setenv("XLINK_SHDMEM_SOCKET", xlinktest::uniqueSocketPath("well-known").c_str(), 1);
        xlinktest::initialize();
        connectToNewPeer();
    }
    void connectToNewPeer() {
        unlink(shdmemSocketPath());
        address_ = addressFor(GetParam());
        peer_ = std::make_unique<ChildPeer>(std::vector<std::string>{"server", GetParam().name, address_});
        if(GetParam().host == X_LINK_TCP_IP_OR_LOCAL_SHDMEM) {
            // The combined connect would settle on TCP if the socket were not there yet.
            xlinktest::waitFor([] { return access(shdmemSocketPath(), F_OK) == 0; });
        }
        XLinkHandler_t h{};
        h.devicePath = address_.data();
        h.protocol = GetParam().host;
        ASSERT_EQ(xlinktest::connectWithRetry(h), X_LINK_SUCCESS);
        link_ = static_cast<linkId_t>(h.linkId);
        EXPECT_EQ(h.protocol, GetParam().host);
        echo_ = XLinkOpenStream(link_, "echo", 4 * 1024 * 1024);
        ASSERT_NE(echo_, INVALID_STREAM_ID);
    }
    void TearDown() override {
        if(getLinkById(link_) != nullptr) XLinkResetRemoteTimeout(link_, 2000);
        peer_.reset();
        unlink(shdmemSocketPath());
    }

    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& data) {
        EXPECT_EQ(XLinkWriteData(echo_, data.data(), static_cast<int>(data.size())), X_LINK_SUCCESS);
        return readOne();
    }
    std::vector<uint8_t> readOne() {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(echo_, &p) != X_LINK_SUCCESS) return {};
        std::vector<uint8_t> out(p->data, p->data + p->length);
        EXPECT_EQ(XLinkReleaseData(echo_), X_LINK_SUCCESS);
        return out;
    }

    std::string address_;
    std::unique_ptr<ChildPeer> peer_;
    linkId_t link_ = 0;
    streamId_t echo_ = INVALID_STREAM_ID;
};

TEST_P(TwoProcess, EchoesPacketsBothWays) {
    for(size_t size : {size_t{1}, size_t{1000}, size_t{64 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
        std::vector<uint8_t> data(size);
        for(size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + size);
        EXPECT_EQ(roundTrip(data), data) << size;
    }
    linkDesc_t* link = getLinkById(link_);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->deviceHandle.protocol, GetParam().used);
}

TEST_P(TwoProcess, ManyThreadsShareTheLink) {
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for(int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            std::vector<uint8_t> data(4096 + t, static_cast<uint8_t>(t));
            for(int i = 0; i < 20; ++i) {
                if(XLinkWriteData(echo_, data.data(), static_cast<int>(data.size())) != X_LINK_SUCCESS) ++failures;
            }
        });
    }
    size_t received = 0;
    for(int i = 0; i < 160; ++i) received += readOne().size();
    for(auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(received, size_t{20} * (4096 * 8 + 28));
}

TEST_P(TwoProcess, PeerKilledMidTransferEndsTheLink) {
    std::promise<linkId_t> down;
    auto downFuture = down.get_future();
    std::atomic<bool> once{false};
    const int cb = XLinkAddLinkDownCb([&](linkId_t id) {
        if(id == link_ && !once.exchange(true)) down.set_value(id);
    });
    // A reader waits on the echo stream while the peer dies under it.
    auto reader = std::async(std::launch::async, [this] {
        streamPacketDesc_t* p = nullptr;
        return XLinkReadData(echo_, &p);
    });
    const char die[] = "CMD:DIE";
    // The peer can take the packet and die before its side has acknowledged the write, so the write
    // itself may already see the link end.
    const XLinkError_t written = XLinkWriteData(echo_, reinterpret_cast<const uint8_t*>(die), sizeof(die));
    ASSERT_TRUE(written == X_LINK_SUCCESS || written == X_LINK_ERROR) << written;
    ASSERT_EQ(downFuture.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(downFuture.get(), link_);
    ASSERT_EQ(reader.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(reader.get(), X_LINK_ERROR);
    EXPECT_EQ(peer_->wait(zel::test::patience()), 7);
    std::vector<uint8_t> data(10);
    EXPECT_EQ(XLinkWriteData(echo_, data.data(), 10), X_LINK_ERROR);
    XLinkRemoveLinkDownCb(cb);
}

// Where the stream's packets are: waiting to be read, or read and not yet released.
struct StreamCounts {
    uint32_t available = 0;
    uint32_t held = 0;
};

StreamCounts countsOf(streamId_t id) {
    linkDesc_t* link = getLinkById(static_cast<linkId_t>(id >> 24));
    if(link == nullptr) return {};
    streamDesc_t* stream = getStreamById(link->deviceHandle.xLinkFD, id & 0xFFFFFF);
    if(stream == nullptr) return {};
    StreamCounts counts{stream->availableCount, stream->heldCount};
    releaseStream(stream);
    return counts;
}

streamId_t gapStream = INVALID_STREAM_ID;
std::atomic<bool> gapClosedTheLink{false};

// A moving read is answered, then the link ends before its caller waits: the caller holds the only
// reference to the moved packet. The process's leak check finds it if the read does not free it.
TEST_P(TwoProcess, ReadAnsweredAsTheLinkEndsFreesTheMovedPacket) {
    const std::vector<uint8_t> data(3000, 7);
    ASSERT_EQ(XLinkWriteData(echo_, data.data(), static_cast<int>(data.size())), X_LINK_SUCCESS);
    ASSERT_TRUE(xlinktest::waitFor([this] { return countsOf(echo_).available == 1; }));
    gapStream = echo_;
    xlinkSetBeforeWaitHookForTesting([] {
        xlinkSetBeforeWaitHookForTesting(nullptr);
        const linkId_t link = static_cast<linkId_t>(gapStream >> 24);
        if(!xlinktest::waitFor([] { return countsOf(gapStream).held == 1; })) return;
        std::thread([] {
            const char die[] = "CMD:DIE";
            XLinkWriteData(gapStream, reinterpret_cast<const uint8_t*>(die), sizeof(die));
        }).join();
        gapClosedTheLink = xlinktest::waitFor([link] { return getLinkById(link) == nullptr; });
    });
    streamPacketDesc_t packet{};
    EXPECT_EQ(XLinkReadMoveData(echo_, &packet), X_LINK_ERROR);
    xlinkSetBeforeWaitHookForTesting(nullptr);
    EXPECT_TRUE(gapClosedTheLink) << "the link did not end while the read's answer waited";
    EXPECT_EQ(packet.data, nullptr);
    EXPECT_EQ(peer_->wait(zel::test::patience()), 7);
    // The next link takes over the dispatcher's slot and clears its queue, which held the last copy
    // of the event; from then on only a leak keeps the packet.
    connectToNewPeer();
    EXPECT_EQ(roundTrip({4, 5, 6}), (std::vector<uint8_t>{4, 5, 6}));
}

TEST_P(TwoProcess, DeviceSideResetEndsTheHostLink) {
    const char reset[] = "CMD:RESET";
    // The peer may reset before this write's answer is in, so the write itself may report the loss.
    XLinkWriteData(echo_, reinterpret_cast<const uint8_t*>(reset), sizeof(reset));
    EXPECT_EQ(peer_->wait(zel::test::patience()), 0);
    xlinktest::waitFor([this] { return getLinkById(link_) == nullptr; });
    EXPECT_EQ(getLinkById(link_), nullptr);
}

TEST_P(TwoProcess, HostResetEndsThePeer) {
    // One echo first: the peer has then opened its side and sits in its read loop.
    ASSERT_EQ(roundTrip({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(XLinkResetRemote(link_), X_LINK_SUCCESS);
    EXPECT_EQ(peer_->wait(zel::test::patience()), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoProcess,
                         ::testing::Values(Transport{"tcp", X_LINK_TCP_IP, X_LINK_TCP_IP}, Transport{"shm", X_LINK_LOCAL_SHDMEM, X_LINK_LOCAL_SHDMEM},
                                           Transport{"tcpshd", X_LINK_TCP_IP_OR_LOCAL_SHDMEM, X_LINK_LOCAL_SHDMEM}),
                         [](const auto& info) { return std::string(info.param.name); });

class SharedMemoryLink : public TwoProcess {};

TEST_P(SharedMemoryLink, DescriptorsTravelWithTheirPackets) {
    const int fd = memfd_create("xlink-test-frame", 0);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> frame(4 * 1024 * 1024);
    for(size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_EQ(XLinkWriteFd(echo_, fd), X_LINK_SUCCESS);
    EXPECT_EQ(readOne(), frame) << "the peer read the frame through the descriptor it received";
    const uint8_t meta[5] = {9, 8, 7, 6, 5};
    ASSERT_EQ(XLinkWriteFdData(echo_, fd, meta, 5), X_LINK_SUCCESS);
    EXPECT_EQ(readOne(), frame);
    EXPECT_EQ(XLinkWriteFd(echo_, -1), X_LINK_ERROR) << "a header announcing a descriptor needs one";
    close(fd);
}

// A descriptor with no data bytes still needs a byte on the socket to carry it; the packet's header
// must count what goes with it, or the peer reads those bytes as the next header and the link breaks.
TEST_P(SharedMemoryLink, DescriptorWithEmptyDataKeepsTheLinkInStep) {
    const int fd = memfd_create("xlink-test-frame", 0);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> frame(100 * 1024, 0x3C);
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    const uint8_t none[1] = {};
    for(int round = 0; round < 3; ++round) {
        ASSERT_EQ(XLinkWriteFdData(echo_, fd, none, 0), X_LINK_SUCCESS) << round;
        EXPECT_EQ(readOne(), frame) << "the peer got the descriptor with its packet, round " << round;
        EXPECT_EQ(roundTrip({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3})) << "the next packet is intact, round " << round;
    }
    close(fd);
}

TEST_P(SharedMemoryLink, SocketIsPrivateToItsOwner) {
    struct stat st {};
    ASSERT_EQ(stat(shdmemSocketPath(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SharedMemoryLink, ::testing::Values(Transport{"shm", X_LINK_LOCAL_SHDMEM, X_LINK_LOCAL_SHDMEM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SharedMemoryCredentials, ServerRefusesAnotherUser) {
    if(getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    xlinktest::initialize();
    const std::string path = xlinktest::uniqueSocketPath("creds");
    std::promise<int> result;
    auto future = result.get_future();
    std::atomic<bool> abort{false};
    std::thread server([&] {
        void* handle = nullptr;
        result.set_value(shdmemPlatformServer(nullptr, path.c_str(), &handle, &abort));
    });
    while(access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(2ms);
    chmod(path.c_str(), 0666);  // let the other user reach the socket, so only the credential check stands
    const pid_t child = fork();
    if(child == 0) {
        if(setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        void* handle = nullptr;
        _exit(shdmemPlatformConnect(nullptr, path.c_str(), &handle) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << "the stranger's connection must not be taken";
    abort = true;
    server.join();
    EXPECT_EQ(future.get(), -2);
    unlink(path.c_str());
}

// A client that finds the socket's file connects at once (the combined connect settles on TCP when
// that fails), so the file must not show before the socket listens, nor with a wider mode.
TEST(SharedMemoryServer, SocketFileShowsOnlyOnceItListens) {
    xlinktest::initialize();
    const std::string path = xlinktest::uniqueSocketPath("appears");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for(int round = 0; round < 40; ++round) {
        unlink(path.c_str());
        std::promise<int> result;
        auto future = result.get_future();
        void* handle = nullptr;
        std::thread server([&] { result.set_value(shdmemPlatformServer(nullptr, path.c_str(), &handle)); });
        struct stat st {};
        while(stat(path.c_str(), &st) != 0) {
        }
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "round " << round;
        const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "round " << round << ": " << std::strerror(errno);
        if(future.wait_for(5s) != std::future_status::ready) {
            close(sock);  // the server still waits for a client: let it fail and end
            const int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            server.join();
            close(other);
            FAIL() << "round " << round << ": the server took no connection";
        }
        server.join();
        ASSERT_EQ(future.get(), 0);
        shdmemPlatformClose(handle);
        close(sock);
        if(HasFailure()) break;
    }
    unlink(path.c_str());
    // The name the socket was made under is gone: only the well-known path is left in the folder.
    const std::string staged = path.substr(path.rfind('/') + 1) + ".new";
    for(const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        EXPECT_NE(entry.path().filename().string().rfind(staged, 0), 0u) << entry.path();
    }
}

TEST(CombinedProtocol, ConnectFailsWithNeitherServer) {
    setenv("XLINK_SHDMEM_SOCKET", xlinktest::uniqueSocketPath("nobody").c_str(), 1);
    xlinktest::initialize();
    std::string address = "127.0.0.1:" + std::to_string(xlinktest::uniquePort(3));
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
    EXPECT_EQ(XLinkConnect(&h), X_LINK_ERROR);
    deviceDesc_t req{};
    req.protocol = X_LINK_LOCAL_SHDMEM;
    deviceDesc_t out{};
    unsigned count = 0;
    EXPECT_EQ(XLinkFindAllSuitableDevices(req, &out, 1, &count, 10), X_LINK_ERROR) << "no socket file, no device";
}

struct Misbehaviour {
    const char* why;
    uint32_t size;        // size announced by the peer's write
    bool knownStream;     // whether the write names the stream the peer opened
};

std::ostream& operator<<(std::ostream& out, const Misbehaviour& m) {
    return out << m.why;
}

class MisbehavingPeer : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingPeer, EndsTheLinkInsteadOfTrustingTheHeader) {
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(4);
    RawPeer peer(port);
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::promise<linkId_t> down;
    auto downFuture = down.get_future();
    std::atomic<bool> once{false};
    const int cb = XLinkAddLinkDownCb([&](linkId_t id) {
        if(!once.exchange(true)) down.set_value(id);
    });
    std::thread device([&] {
        peer.accept();
        eventHeader_t h{};
        if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return;
        peer.answer(h, XLINK_PING_RESP);
        // The device opens a stream towards the host announcing 64 bytes per packet...
        peer.requestStream("victim");
        eventHeader_t resp{};
        if(!peer.readHeader(&resp) || resp.type != XLINK_CREATE_STREAM_RESP) return;
        // ...then writes something else. The payload looks like a header asking to create a stream.
        eventHeader_t write{};
        write.id = 2;
        write.type = XLINK_WRITE_REQ;
        write.streamId = GetParam().knownStream ? resp.streamId : resp.streamId + 5;
        write.size = GetParam().size;
        peer.send(&write, sizeof(write));
        eventHeader_t smuggled{};
        smuggled.id = 3;
        smuggled.type = XLINK_CREATE_STREAM_REQ;
        std::strcpy(smuggled.streamName, "smuggled");
        smuggled.size = 64;
        smuggled.streamId = INVALID_STREAM_ID;
        peer.send(&smuggled, sizeof(smuggled));
        std::this_thread::sleep_for(300ms);
    });
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    ASSERT_EQ(XLinkConnect(&h), X_LINK_SUCCESS);
    const linkId_t link = static_cast<linkId_t>(h.linkId);
    ASSERT_EQ(downFuture.wait_for(zel::test::patience()), std::future_status::ready) << GetParam().why;
    EXPECT_EQ(downFuture.get(), link);
    device.join();
    EXPECT_EQ(getLinkById(link), nullptr);
    XLinkRemoveLinkDownCb(cb);
}

INSTANTIATE_TEST_SUITE_P(Writes, MisbehavingPeer,
                         ::testing::Values(Misbehaviour{"more than announced", 84, true},
                                           Misbehaviour{"near 4 GiB, which would wrap when rounded in 32 bits", 0xFFFFFFF0u, true},
                                           Misbehaviour{"to a stream that does not exist", 84, false}));

// The process's standard output sent to a file while the object lives, so that the link layer's
// log lines can be read back while the link runs.
class StdoutToFile {
   public:
    StdoutToFile() : path_("/tmp/zelvio_xlink_log_" + std::to_string(getpid())) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

   private:
    std::string path_;
    int saved_ = -1;
};

// A release is a request the peer answers: the host's release returns only with the answer, a
// refusal (nack) is the release's failure, and an answer no release waits for (a stray or a
// duplicate one) is reported and dropped while the link goes on.
TEST(ReleaseAnswer, AReleaseWaitsForTheAnswerANackFailsItAndAStrayAnswerIsReported) {
    xlinktest::initialize();
    StdoutToFile log;
    const int port = xlinktest::uniquePort(4);
    RawPeer peer(port);
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::promise<eventHeader_t> firstRelease;
    auto firstReleaseFuture = firstRelease.get_future();
    std::promise<void> answerFirst;
    auto answerFirstFuture = answerFirst.get_future();
    std::thread device([&] {
        peer.accept();
        eventHeader_t h{};
        if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return;
        peer.answer(h, XLINK_PING_RESP);
        peer.requestStream("rel");
        eventHeader_t created{};
        if(!peer.readHeader(&created) || created.type != XLINK_CREATE_STREAM_RESP) return;
        eventHeader_t first{};
        // Three packets: the first release answered with ack once the test says so, the second
        // refused with nack, then the first answer again as a stray before the third packet.
        for(uint32_t packet = 0; packet < 3; ++packet) {
            eventHeader_t write{};
            write.id = 2 + packet;
            write.type = XLINK_WRITE_REQ;
            write.streamId = created.streamId;
            write.size = 8 * (packet + 1);
            const std::vector<uint8_t> payload(write.size, static_cast<uint8_t>(0xA0 + packet));
            peer.send(&write, sizeof(write));
            peer.send(payload.data(), payload.size());
            eventHeader_t resp{};
            if(!peer.readHeader(&resp) || resp.type != XLINK_WRITE_RESP) return;
            eventHeader_t release{};
            if(!peer.readHeader(&release) || release.type != XLINK_READ_REL_REQ) return;
            if(packet == 0) {
                first = release;
                firstRelease.set_value(release);
                if(answerFirstFuture.wait_for(zel::test::patience()) != std::future_status::ready) return;
                peer.answer(release, XLINK_READ_REL_RESP);
            } else if(packet == 1) {
                eventHeader_t refusal{};
                refusal.id = release.id;
                refusal.type = XLINK_READ_REL_RESP;
                refusal.streamId = release.streamId;
                refusal.flags.bitField.nack = 1;
                peer.send(&refusal, sizeof(refusal));
                peer.answer(first, XLINK_READ_REL_RESP);  // the stray: its release was answered long ago
            } else {
                peer.answer(release, XLINK_READ_REL_RESP);
            }
        }
        // Stays connected until the host has seen everything.
        eventHeader_t rest{};
        peer.readHeader(&rest);
    });
    xlinktest::JoinDevice joinDevice{peer, device};
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    ASSERT_EQ(XLinkConnect(&h), X_LINK_SUCCESS);
    const linkId_t link = static_cast<linkId_t>(h.linkId);
    streamId_t stream = INVALID_STREAM_ID;
    ASSERT_TRUE(xlinktest::waitFor([&] { return (stream = XLinkOpenStream(link, "rel", 0)) != INVALID_STREAM_ID; }));

    streamPacketDesc_t* packet = nullptr;
    ASSERT_EQ(XLinkReadData(stream, &packet), X_LINK_SUCCESS);
    ASSERT_EQ(packet->length, 8u);
    auto releasing = std::async(std::launch::async, [stream] { return XLinkReleaseData(stream); });
    ASSERT_EQ(firstReleaseFuture.wait_for(zel::test::patience()), std::future_status::ready);
    const eventHeader_t firstRequest = firstReleaseFuture.get();
    EXPECT_EQ(firstRequest.size, 8u) << "the release gives back the packet's bytes";
    // The request is on the wire and the peer has not answered: the release has not returned.
    EXPECT_EQ(releasing.wait_for(200ms), std::future_status::timeout);
    answerFirst.set_value();
    ASSERT_EQ(releasing.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_EQ(releasing.get(), X_LINK_SUCCESS);

    ASSERT_EQ(XLinkReadData(stream, &packet), X_LINK_SUCCESS);
    ASSERT_EQ(packet->length, 16u);
    EXPECT_NE(XLinkReleaseData(stream), X_LINK_SUCCESS) << "a refused release is a failure";

    ASSERT_EQ(XLinkReadData(stream, &packet), X_LINK_SUCCESS);
    ASSERT_EQ(packet->length, 24u);
    EXPECT_EQ(packet->data[23], 0xA2);
    EXPECT_TRUE(xlinktest::waitFor([&] { return log.text().find("no request for this response: XLINK_READ_REL_RESP " + std::to_string(firstRequest.id)) != std::string::npos; }))
        << log.text();
    EXPECT_EQ(XLinkReleaseData(stream), X_LINK_SUCCESS);
    EXPECT_NE(getLinkById(link), nullptr) << "the stray answer ended the link";
    peer.hangUp();
    EXPECT_TRUE(xlinktest::waitFor([&] { return getLinkById(link) == nullptr; }));
}

// A reset with a time-out gives the call back within its bound even when the peer stops answering
// after the link came up (it reads nothing and keeps its end open): the transport is shut down
// once the reset's deadline passes, and a close that is held up beyond that (here a link-down
// callback that does not return) ends the call after one more time-out, with an error that says so.
// Either way the unanswered reset is X_LINK_TIMEOUT, a value of the enumeration. A write whose
// answer was still awaited when the peer stopped (its thread waiting in the socket's receive)
// fails once the transport is shut down, instead of waiting on after the link has gone.
struct StalledReset {
    const char* why;
    bool closeHeldUp;
    bool writeWaits;
};

void PrintTo(const StalledReset& c, std::ostream* out) {
    *out << c.why;
}

class StalledPeer : public ::testing::TestWithParam<StalledReset> {};

TEST_P(StalledPeer, TheResetReturnsWithinItsBound) {
    const StalledReset& c = GetParam();
    xlinktest::initialize();
    StdoutToFile log;
    const int port = xlinktest::uniquePort(8);
    RawPeer peer(port);
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::promise<void> writeOnWire;
    std::thread device([&] {
        peer.accept();
        eventHeader_t h{};
        if(!peer.readHeader(&h) || h.type != XLINK_PING_REQ) return;
        peer.answer(h, XLINK_PING_RESP);
        if(c.writeWaits) {
            eventHeader_t open{};
            if(!peer.readHeader(&open) || open.type != XLINK_CREATE_STREAM_REQ) return;
            peer.answer(open, XLINK_CREATE_STREAM_RESP);
            eventHeader_t write{};
            if(!peer.readHeader(&write) || write.type != XLINK_WRITE_REQ || !peer.skip(write.size)) return;
            writeOnWire.set_value();
        }
        // From here on the device reads nothing and answers nothing.
    });
    struct JoinDevice {
        RawPeer& peer;
        std::thread& device;
        ~JoinDevice() {
            device.join();
            peer.hangUp();
        }
    } joinDevice{peer, device};
    XLinkHandler_t h{};
    h.devicePath = address.data();
    h.protocol = X_LINK_TCP_IP;
    ASSERT_EQ(XLinkConnect(&h), X_LINK_SUCCESS);
    const linkId_t link = static_cast<linkId_t>(h.linkId);
    std::future<XLinkError_t> writing;
    if(c.writeWaits) {
        const streamId_t stream = XLinkOpenStream(link, "stalled", 1024);
        ASSERT_NE(stream, INVALID_STREAM_ID);
        writing = std::async(std::launch::async, [stream] {
            const std::vector<uint8_t> payload(64, 0x5C);
            return XLinkWriteData(stream, payload.data(), static_cast<int>(payload.size()));
        });
        ASSERT_EQ(writeOnWire.get_future().wait_for(zel::test::patience()), std::future_status::ready);
    }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    const int cb = XLinkAddLinkDownCb([&, released](linkId_t id) {
        if(!c.closeHeldUp || id != link) return;
        held = true;
        released.wait_for(zel::test::patience());
    });
    constexpr int kBoundMs = 300;
    auto resetting = std::async(std::launch::async, [link] {
        const auto start = std::chrono::steady_clock::now();
        const XLinkError_t rc = XLinkResetRemoteTimeout(link, kBoundMs);
        return std::make_pair(rc, std::chrono::steady_clock::now() - start);
    });
    const bool returned = resetting.wait_for(zel::test::patience()) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(returned) << "the reset waits without bound";
    const auto [rc, took] = resetting.get();
    EXPECT_EQ(rc, X_LINK_TIMEOUT) << XLinkErrorToStr(rc);
    EXPECT_LT(took, 2 * std::chrono::milliseconds(kBoundMs) + zel::test::scaled(1000ms)) << "within the reset's deadline and one more time-out for the close";
    if(c.closeHeldUp) {
        EXPECT_TRUE(held);
        EXPECT_NE(log.text().find("Link " + std::to_string(link) + " was not closed within 300 ms of its reset"), std::string::npos) << log.text();
    }
    EXPECT_TRUE(xlinktest::waitFor([&] { return getLinkById(link) == nullptr; })) << "the record is freed once the close goes on";
    if(c.writeWaits) {
        ASSERT_EQ(writing.wait_for(zel::test::patience()), std::future_status::ready) << "the write waits on after its link has gone";
        EXPECT_NE(writing.get(), X_LINK_SUCCESS);
    }
    XLinkRemoveLinkDownCb(cb);
}

INSTANTIATE_TEST_SUITE_P(Resets, StalledPeer,
                         ::testing::Values(StalledReset{"the peer stops answering", false, false},
                                           StalledReset{"the link's close is held up as well", true, false},
                                           StalledReset{"the peer stops answering a write that waits for its answer", false, true}));

// A hand-made host that speaks the wire protocol to a device-side link, to ask what a real host never would.
class RawHost {
   public:
    explicit RawHost(int port) : port_(port) {}
    ~RawHost() {
        if(conn_ >= 0) close(conn_);
    }
    bool connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        return xlinktest::waitFor([&] {
            if(conn_ >= 0) close(conn_);
            conn_ = socket(AF_INET, SOCK_STREAM, 0);
            return ::connect(conn_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        });
    }
    // Sends a request and reads the answer to it.
    bool ask(const eventHeader_t& req, eventHeader_t* resp) {
        return ::send(conn_, &req, sizeof(req), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(req))
               && recv(conn_, resp, sizeof(*resp), MSG_WAITALL) == static_cast<ssize_t>(sizeof(*resp)) && resp->id == req.id;
    }
    bool createStream(uint32_t requestId, const char* name, streamId_t forcedId, eventHeader_t* resp) {
        eventHeader_t create{};
        create.id = requestId;
        create.type = XLINK_CREATE_STREAM_REQ;
        std::strcpy(create.streamName, name);
        create.size = 64;
        create.streamId = forcedId;
        return ask(create, resp) && resp->type == XLINK_CREATE_STREAM_RESP;
    }

   private:
    int port_;
    int conn_ = -1;
};

// The host names the ids of the streams it creates; one already in use is refused, and the link stays.
TEST(PeerStreamCreate, ForcedIdInUseIsRefusedAndTheLinkKept) {
    xlinktest::initialize();
    const int port = xlinktest::uniquePort(6);
    std::string address = "127.0.0.1:" + std::to_string(port);
    std::promise<linkId_t> linked;
    auto linkedFuture = linked.get_future();
    std::thread device([&] {
        XLinkHandler_t h{};
        h.devicePath = address.data();
        h.protocol = X_LINK_TCP_IP;
        linked.set_value(XLinkServerOnly(&h) == X_LINK_SUCCESS ? static_cast<linkId_t>(h.linkId) : INVALID_LINK_ID);
    });
    RawHost host(port);
    ASSERT_TRUE(host.connect());
    eventHeader_t ping{};
    ping.id = 1;
    ping.type = XLINK_PING_REQ;
    eventHeader_t resp{};
    ASSERT_TRUE(host.ask(ping, &resp));
    device.join();
    const linkId_t link = linkedFuture.get();
    ASSERT_NE(link, INVALID_LINK_ID);

    ASSERT_TRUE(host.createStream(2, "first", 7, &resp));
    EXPECT_EQ(resp.flags.bitField.ack, 1u);
    EXPECT_EQ(resp.streamId, 7u);
    ASSERT_TRUE(host.createStream(3, "second", 7, &resp));
    EXPECT_EQ(resp.flags.bitField.ack, 0u) << "id 7 belongs to \"first\"";
    EXPECT_EQ(resp.streamId, INVALID_STREAM_ID);
    ASSERT_TRUE(host.createStream(4, "third", 8, &resp)) << "the link goes on after the refusal";
    EXPECT_EQ(resp.flags.bitField.ack, 1u);
    EXPECT_EQ(resp.streamId, 8u);

    EXPECT_NE(getLinkById(link), nullptr);
    EXPECT_EQ(XLinkOpenStream(link, "first", 0) & 0xFFFFFF, 7u);
    EXPECT_EQ(XLinkOpenStream(link, "third", 0) & 0xFFFFFF, 8u);
    EXPECT_EQ(XLinkOpenStream(link, "second", 0), INVALID_STREAM_ID) << "the refused create left no stream";
}

}  // namespace
