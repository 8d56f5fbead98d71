// Named streams end to end: typed reads and writes, time-outs, split writes, shared-memory
// payloads and the read and write errors, against the test device.
#include <chrono>

#include <unistd.h>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using zel::XLinkStream;

namespace {

// Runs XLinkStream against a test device in a separate process, reached over TCP loopback or a
// shared-memory socket, inside a private network namespace. A test first calls one of the connect
// helpers, which starts the device, waits until it is ready and only then opens the connection
// that the streams are built on. The stream name selects what the device does: "echo" returns each
// packet, "sizes" answers with packet lengths, "shm" sends shared-memory objects and "ctl" takes
// the command that ends the link. TearDown also runs after a skipped or failed start, so it copes
// with members that were never set.
class Stream : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!conntest::isolateNetwork()) GTEST_SKIP() << "cannot make a private network namespace";
    }
    void connectTcp() {
        device_ = std::make_unique<conntest::Device>("tcp", "0.0.0.0:11490", "ZELSTREAM01");
        ASSERT_TRUE(device_->ready());
        connection_ = std::make_shared<zel::XLinkConnection>(zel::DeviceInfo(std::string("127.0.0.1")), X_LINK_BOOTED);
    }
    void connectShm() {
        socket_ = "/tmp/zel-connection-" + std::to_string(getpid()) + ".sock";
        device_ = std::make_unique<conntest::Device>("shm", socket_, "-");
        ASSERT_TRUE(device_->ready());
        zel::DeviceInfo info(socket_, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
        connection_ = std::make_shared<zel::XLinkConnection>(info, X_LINK_ANY_STATE);
    }
    void TearDown() override {
        // The connection goes before the device it talks to, and the socket file is removed last,
        // once neither side uses it. Only connectShm sets the socket path, so there is nothing to
        // unlink after a TCP test.
        connection_.reset();
        device_.reset();
        if(!socket_.empty()) unlink(socket_.c_str());
    }
    std::unique_ptr<conntest::Device> device_;
    std::shared_ptr<zel::XLinkConnection> connection_;
    std::string socket_;
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The period of 251 does not divide the usual power-of-two block sizes, so a lost, repeated or
    // shifted block shows up: byte 4096 is 80, not 0.
    for(std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

std::uint32_t le32(const Bytes& b) {
    // The lowest byte comes first, and the answer must hold at least four bytes.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

TEST_F(Stream, OpeningRules) {
    connectTcp();
    try {
        XLinkStream s(connection_, "", 16);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot create XLinkStream using empty stream name");
    }
    try {
        XLinkStream s(nullptr, "echo", 16);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot create XLinkStream using unconnected XLinkConnection");
    }
    // The link layer refuses names of 52 characters or more: five attempts 50 ms apart, then the error.
    const auto start = std::chrono::steady_clock::now();
    try {
        XLinkStream s(connection_, std::string(52, 'n'), 16);
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't open stream");
    }
    // The bound lies above the 200 ms that four waits of 50 ms take and 10 ms under the 250 ms of
    // five, so giving up early fails the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
}

TEST_F(Stream, WritesAndReadsOfEveryForm) {
    connectTcp();
    XLinkStream echo(connection_, "echo", 1 << 20);
    EXPECT_EQ(echo.getStreamName(), "echo");
    EXPECT_NE(echo.getStreamId(), INVALID_STREAM_ID);

    const Bytes data = pattern(100000);
    echo.write(data);
    XLinkTimespec received{};
    EXPECT_EQ(echo.read(received), data);
    // The structure starts as zeros, so a value in either field proves that the read filled it in.
    EXPECT_TRUE(received.tv_sec > 0 || received.tv_nsec > 0);

    // Two spans travel as one packet, in order.
    echo.write(zel::span<const std::uint8_t>(data.data(), 10), zel::span<const std::uint8_t>(data.data() + 50, 5));
    Bytes joined(data.begin(), data.begin() + 10);
    joined.insert(joined.end(), data.begin() + 50, data.begin() + 55);
    // The buffer and the descriptor start with values the read must replace: the stale byte may
    // not remain in front of the data, and 99 has to become -1, which stands for no descriptor
    // received.
    Bytes out{0xEE};
    long fd = 99;
    echo.read(out, fd);
    EXPECT_EQ(out, joined);
    EXPECT_EQ(fd, -1);

    echo.write("abc", 3);
    auto packet = echo.readMove();
    ASSERT_EQ(packet.length, 3u);
    // Ownership of the packet passes to this object, and the source pointer becomes null, which
    // leaves one owner to release it.
    zel::StreamPacketMemory memory(std::move(packet));
    EXPECT_EQ(packet.data, nullptr);  // moved from
    EXPECT_EQ(memory.getMaxSize(), 3u);
    EXPECT_EQ(memory.getOffset(), 0u);
    EXPECT_EQ(std::string(memory.getData().begin(), memory.getData().end()), "abc");
    // Shrinking changes only the visible size. The limit stays at the packet's 3 bytes, so 2 is
    // accepted and 4 is refused below.
    memory.setSize(2);
    EXPECT_EQ(memory.getData().size(), 2u);
    try {
        memory.setSize(4);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot set size larger than max size");
    }

    EXPECT_TRUE(echo.write(Bytes{5, 6}, zel::test::patience()));
    streamPacketDesc_t* raw = nullptr;
    ASSERT_TRUE(echo.readRaw(raw, zel::test::patience()));
    // The bytes are copied out of the packet before readRawRelease gives it back, and raw is not
    // used afterwards.
    EXPECT_EQ(Bytes(raw->data, raw->data + raw->length), (Bytes{5, 6}));
    echo.readRawRelease();

    echo.write(Bytes{8});
    zel::StreamPacketDesc desc;
    ASSERT_TRUE(echo.readMove(desc, zel::test::patience()));
    EXPECT_EQ(desc.length, 1u);
    echo.write(Bytes{9, 9});
    EXPECT_TRUE(echo.readMove(desc, zel::test::patience()));  // a packet still held is released, not lost
    EXPECT_EQ(desc.length, 2u);
}

TEST_F(Stream, TimedReads) {
    connectTcp();
    XLinkStream echo(connection_, "echo", 1024);
    Bytes untouched{1, 2, 3};
    // A time-out is an ordinary result for the forms that return a bool: they report false and
    // leave the caller's buffer as it was.
    EXPECT_FALSE(echo.read(untouched, 50ms));
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
    zel::StreamPacketDesc desc;
    EXPECT_FALSE(echo.readMove(desc, 20ms));
    EXPECT_EQ(desc.data, nullptr);
    try {
        // This form returns the data itself and has no value to spare for a time-out, so it throws
        // with the status and the stream name.
        echo.read(30ms);
        ADD_FAILURE();
    } catch(const zel::XLinkReadError& e) {
        EXPECT_EQ(e.status, X_LINK_TIMEOUT);
        EXPECT_EQ(e.streamName, "echo");
        EXPECT_STREQ(e.what(), "Couldn't read data from stream: 'echo' (X_LINK_TIMEOUT)");
    }
    echo.write(Bytes{4});
    // The three time-outs before this must not have damaged the stream: the next packet still
    // arrives.
    EXPECT_EQ(echo.read(zel::test::patience()), (Bytes{4}));
}

TEST_F(Stream, SplitWrites) {
    connectTcp();
    XLinkStream sizes(connection_, "sizes", 1024);
    const Bytes ten = pattern(10);
    sizes.writeSplit(ten, 4);
    // Ten bytes in pieces of at most 4 make packets of 4, 4 and 2. The device reports each
    // packet's length, so the answers show where the data was cut.
    for(std::uint32_t expected : {4u, 4u, 2u}) EXPECT_EQ(le32(sizes.read()), expected);
    sizes.writeSplit(Bytes{}, 4);  // nothing is sent
    Bytes none;
    EXPECT_FALSE(sizes.read(none, 50ms));
    // Pieces of 0 bytes could never use up the data, so the size is refused.
    EXPECT_THROW(sizes.writeSplit(ten, 0), std::invalid_argument);
}

TEST_F(Stream, SharedMemoryObjectsArriveWhole) {
    connectShm();
    XLinkStream shm(connection_, "shm", 1024);
    for(std::uint32_t n : {0u, 1u, 4095u, 4096u, 100000u}) {
        SCOPED_TRACE(n);
        // The request is the wanted object size, lowest byte first: 100000 is sent as A0 86 01 00.
        // The last byte is fixed at 0, so sizes must stay below 2^24.
        const Bytes request = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16), 0};
        shm.write(request);
        Bytes expected = {'H', 'E', 'A', 'D'};
        const auto body = pattern(n);
        expected.insert(expected.end(), body.begin(), body.end());
        // The plain read joins the packet's own bytes and the object's contents into one buffer.
        // With a size of 0, only HEAD is left.
        EXPECT_EQ(shm.read(), expected);
    }
    // The descriptor form hands the descriptor over instead of reading the object.
    shm.write(Bytes{16, 0, 0, 0});
    Bytes head;
    long fd = -1;
    shm.read(head, fd);
    EXPECT_EQ(head, (Bytes{'H', 'E', 'A', 'D'}));
    ASSERT_GE(fd, 0);
    // Seeking to the end gives the object's size, the 16 bytes asked for. The descriptor now
    // belongs to the caller, hence the close below.
    EXPECT_EQ(lseek(static_cast<int>(fd), 0, SEEK_END), 16);
    close(static_cast<int>(fd));
}

TEST_F(Stream, LinkDownGivesTypedErrors) {
    connectTcp();
    XLinkStream echo(connection_, "echo", 1024);
    XLinkStream ctl(connection_, "ctl", 1024);
    ctl.write("DIE", 3);
    try {
        // This read has no time-out, so the broken link itself has to wake it with an error.
        echo.read();
        ADD_FAILURE();
    } catch(const zel::XLinkReadError& e) {
        EXPECT_EQ(e.streamName, "echo");
        EXPECT_NE(e.status, X_LINK_SUCCESS);
        // A result of 0 from rfind with position 0 means the message starts with this text. The
        // status that follows is left open, since the test does not fix which one a broken link
        // gives.
        EXPECT_EQ(std::string(e.what()).rfind("Couldn't read data from stream: 'echo' (X_LINK_", 0), 0u) << e.what();
    }
    try {
        // The error need not come on the first write, but it must come within 100.
        for(int i = 0; i < 100; ++i) echo.write(Bytes{1});
        ADD_FAILURE();
    } catch(const zel::XLinkWriteError& e) {
        EXPECT_EQ(e.streamName, "echo");
        EXPECT_EQ(std::string(e.what()).rfind("Couldn't write data to stream: 'echo' (X_LINK_", 0), 0u) << e.what();
    }
}

TEST_F(Stream, MovedFromStreamHoldsNothing) {
    connectTcp();
    XLinkStream a(connection_, "echo", 1024);
    const auto id = a.getStreamId();
    XLinkStream b(std::move(a));
    // Looking at a moved-from stream is deliberate here: it must give up both its id and its name,
    // so that only the new owner closes the stream.
    EXPECT_EQ(a.getStreamId(), INVALID_STREAM_ID);
    EXPECT_EQ(a.getStreamName(), "");
    EXPECT_EQ(b.getStreamId(), id);
    XLinkStream c(connection_, "sizes", 1024);
    c = std::move(b);  // the target's own stream is closed, not leaked
    EXPECT_EQ(c.getStreamName(), "echo");
    c.write(Bytes{3});
    // Getting the byte 3 back shows that the echo stream is in use; "sizes" would have answered
    // with a four-byte length of 1.
    EXPECT_EQ(c.read(), (Bytes{3}));
}
