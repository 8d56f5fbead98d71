// Both ends of a link write large packets at once, in two processes. A link end whose reader waits
// in a send stops draining its socket; when the other end's reader does the same, each waits for the
// other and the link stalls for good. Every packet must arrive whole and in order, and the whole
// exchange must end: a watchdog turns a stall into a failure that says where each stream stood.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "XLinkDuplexExchange.hpp"
#include "XLinkTestUtil.hpp"
#include "xlink/local_memshd.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;
using duplextest::Side;

// A healthy exchange takes a few seconds under the address sanitizer, several times that under the
// thread sanitizer or on a busy machine; a stall never ends.
const auto kDeadline = zel::test::scaled(60s);
// Time for the threads to return once the peer is gone and the link with it.
const auto kUnwindTime = zel::test::patience();

struct Transport {
    const char* name;
    XLinkProtocol_t protocol;
};

std::ostream& operator<<(std::ostream& out, const Transport& t) {
    return out << t.name;
}

class DuplexLink : public ::testing::TestWithParam<Transport> {};

TEST_P(DuplexLink, BothEndsWriteLargePacketsAtOnce) {
    setenv("XLINK_SHDMEM_SOCKET", xlinktest::uniqueSocketPath("duplex").c_str(), 1);
    xlinktest::initialize();
    unlink(shdmemSocketPath());
    std::string address = GetParam().protocol == X_LINK_LOCAL_SHDMEM ? std::string(shdmemSocketPath()) : "127.0.0.1:" + std::to_string(xlinktest::uniquePort(5));
    xlinktest::ChildPeer peer({"duplex", GetParam().name, address});
    XLinkHandler_t handler{};
    handler.devicePath = address.data();
    handler.protocol = GetParam().protocol;
    ASSERT_EQ(xlinktest::connectWithRetry(handler), X_LINK_SUCCESS);
    const auto link = static_cast<linkId_t>(handler.linkId);

    const auto ids = duplextest::openStreams(link);
    const streamId_t control = XLinkOpenStream(link, "control", 64 * 1024);
    ASSERT_NE(control, INVALID_STREAM_ID);
    duplextest::Progress progress;
    auto exchange = std::async(std::launch::async, [&] { return duplextest::runExchange(ids, Side::Host, progress); });
    auto verdict = std::async(std::launch::async, [&] {
        streamPacketDesc_t* p = nullptr;
        if(XLinkReadData(control, &p) != X_LINK_SUCCESS) return std::string("no verdict: the link ended");
        std::string text(reinterpret_cast<const char*>(p->data), p->length);
        XLinkReleaseData(control);
        return text;
    });

    // The watchdog: a stall fails here with where each stream stood, then the peer is killed so that
    // the link ends and every call blocked in it returns.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    const bool finished = exchange.wait_until(end) == std::future_status::ready && verdict.wait_until(end) == std::future_status::ready;
    if(!finished) {
        ADD_FAILURE() << "the exchange over " << GetParam().name << " did not end within " << kDeadline.count()
                      << " ms: the link stalled with both ends writing. Host side: " << progress.describe();
        kill(peer.pid(), SIGKILL);
        const auto unwind = std::chrono::steady_clock::now() + kUnwindTime;
        if(exchange.wait_until(unwind) != std::future_status::ready || verdict.wait_until(unwind) != std::future_status::ready) {
            // The futures would wait for their threads forever on the way out; end the process instead.
            std::fprintf(stderr, "the link's calls did not return after the peer was killed; giving up\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        return;
    }
    EXPECT_EQ(exchange.get(), "") << progress.describe();
    EXPECT_EQ(verdict.get(), "DONE");
    EXPECT_EQ(XLinkResetRemote(link), X_LINK_SUCCESS);
    EXPECT_EQ(peer.wait(zel::test::patience()), 0) << "the peer ends once the host ends the link, with 0 when all it read was right";
    unlink(shdmemSocketPath());
}

INSTANTIATE_TEST_SUITE_P(Transports, DuplexLink,
                         ::testing::Values(Transport{"tcp", X_LINK_TCP_IP}, Transport{"shm", X_LINK_LOCAL_SHDMEM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
