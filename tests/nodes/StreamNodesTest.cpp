// The host stream writer and reader end to end through the test device's echo stream: message forms,
// the write-size boundary, losing the link, reconnecting, disconnecting and stopping.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "TestPipeline.hpp"
#include "connection/DeviceTestSupport.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/node/internal/XLinkInHost.hpp"
#include "zelvio/pipeline/node/internal/XLinkOutHost.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using zel::node::internal::XLinkInHost;
using zel::node::internal::XLinkOutHost;

namespace {

// Each byte depends on its position and on the sequence number, so shifted or mixed-up payloads do
// not compare equal. With sequence 1 the bytes begin 1, 8, 15 and wrap at 256. A size of 0 gives
// an empty payload.
std::shared_ptr<zel::Buffer> buffer(std::int64_t seq, std::size_t payloadSize = 0) {
    auto b = std::make_shared<zel::Buffer>();
    b->setSequenceNum(seq);
    Bytes payload(payloadSize);
    for(std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + seq);
    b->setData(std::move(payload));
    return b;
}

// Writer and reader use the same echo stream over one connection, so a message sent to writer_->in
// comes back through received_. A test calls startDevice, changes settings if it needs to, and
// then calls startNodes.
class StreamNodes : public ::testing::Test {
   protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs. That is why it
        // has to cope with members that were not set.
        if(!conntest::isolateNetwork()) GTEST_SKIP() << "cannot make a private network namespace";
    }
    // Builds the device, the connection and both nodes but leaves the nodes stopped. The links
    // argument is 2 in the test that connects a second time and 1 elsewhere.
    void startDevice(int links) {
        device_ = std::make_unique<conntest::Device>("tcp", "0.0.0.0:11490", "ZELNODES01", links);
        ASSERT_TRUE(device_->ready());
        connection_ = connect();
        pipeline_ = std::make_shared<zel::test::TestPipeline>();
        writer_ = std::make_shared<XLinkOutHost>();
        reader_ = std::make_shared<XLinkInHost>();
        pipeline_->add(writer_);
        pipeline_->add(reader_);
        for(auto* node : {static_cast<XLinkOutHost*>(writer_.get())}) node->setStreamName("echo");
        reader_->setStreamName("echo");
        writer_->setConnection(connection_);
        reader_->setConnection(connection_);
        // The queue is made before the nodes start, so the first echoed message already has
        // somewhere to go.
        received_ = reader_->out.createOutputQueue(64, true);
    }
    static std::shared_ptr<zel::XLinkConnection> connect() {
        return std::make_shared<zel::XLinkConnection>(zel::DeviceInfo(std::string("127.0.0.1")), X_LINK_BOOTED);
    }
    void startNodes() {
        writer_->start();
        reader_->start();
    }
    // Returns null when the time runs out. The timedOut flag is dropped, so callers tell a timeout
    // by the pointer alone.
    std::shared_ptr<zel::ADatatype> next(std::chrono::milliseconds timeout = zel::test::patience()) {
        bool timedOut = false;
        return received_->get<zel::ADatatype>(timeout, timedOut);
    }
    // Asks the device over a separate control stream to drop the link. The stream is opened
    // outside the try block, so a failure to open it still reaches the test; just a failed write
    // is accepted.
    void resetLink() {
        zel::XLinkStream ctl(connection_, "ctl", 16);
        const std::string command = "RESET";
        try {
            ctl.write(command.data(), command.size());
        } catch(const zel::XLinkWriteError&) {
            // The device may reset the link before the write is acknowledged.
        }
    }
    // The order is stop, close, wait, release. Waiting before the close could hang on a reader
    // that is still blocked, and releasing the connections before the wait would take them away
    // from running nodes. WriteSizeBoundary also calls this by hand, so the steps must stand being
    // repeated.
    void TearDown() override {
        if(pipeline_) pipeline_->stop();
        // A reader waits inside a link read: closing the links ends it.
        for(auto& c : {connection_, connection2_}) {
            if(c) c->close();
        }
        if(writer_) writer_->wait();
        if(reader_) reader_->wait();
        connection_.reset();
        connection2_.reset();
        device_.reset();
    }

    std::unique_ptr<conntest::Device> device_;
    std::shared_ptr<zel::XLinkConnection> connection_;
    std::shared_ptr<zel::XLinkConnection> connection2_;
    std::shared_ptr<zel::test::TestPipeline> pipeline_;
    std::shared_ptr<XLinkOutHost> writer_;
    std::shared_ptr<XLinkInHost> reader_;
    std::shared_ptr<zel::MessageQueue> received_;
};

// Gives -1 for null and for messages that are not a Buffer. A next() that timed out therefore
// shows up as a wrong number and not as a null dereference.
std::int64_t seqOf(const std::shared_ptr<zel::ADatatype>& m) {
    auto b = std::dynamic_pointer_cast<zel::Buffer>(m);
    return b ? b->getSequenceNum() : -1;
}

}  // namespace

TEST_F(StreamNodes, MessagesAndGroupsMakeTheRoundTrip) {
    startDevice(1);
    startNodes();
    // The test keeps its own pointer to this message so that the bytes can be compared after the
    // echo.
    auto withPayload = buffer(1, 1000);
    writer_->in.send(withPayload);
    writer_->in.send(buffer(2));  // empty payload: the trailer alone
    auto group = std::make_shared<zel::MessageGroup>();
    // The members are added as b and then a, with different sizes and numbers, so a mix-up of the
    // names would show in the checks below.
    group->add("b", buffer(3, 10));
    group->add("a", buffer(4, 20));
    writer_->in.send(group);

    auto first = next();
    // This has to be an ASSERT, because the lines after it dereference the message.
    ASSERT_EQ(seqOf(first), 1);
    const auto got = first->data->getData();
    const auto sent = withPayload->data->getData();
    // The form with four iterators also compares the lengths, so a truncated payload fails.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin(), sent.end()));
    auto second = next();
    EXPECT_EQ(seqOf(second), 2);
    EXPECT_EQ(second->data->getData().size(), 0U);
    auto echoed = std::dynamic_pointer_cast<zel::MessageGroup>(next());
    ASSERT_TRUE(echoed);
    EXPECT_EQ(seqOf(echoed->group.at("a")), 4);
    EXPECT_EQ(echoed->group.at("a")->data->getData().size(), 20U);
    EXPECT_EQ(seqOf(echoed->group.at("b")), 3);
}

TEST_F(StreamNodes, WriteSizeBoundary) {
    // What goes over the link is the payload followed by the trailer, so the trailer's length is
    // taken off the write size. It is measured on an empty buffer with number 0, and the boundary
    // is exact as long as the trailer of message 9 has the same length.
    const auto trailer = zel::StreamMessageParser::serializeMetadata(*buffer(0)).size();
    const std::size_t fits = XLinkOutHost::DefaultBufferSize - trailer;
    struct Case {
        const char* why;
        bool resize;
        std::size_t payload;
        bool arrives;
    };
    const std::vector<Case> cases = {
        {"exactly the default write size needs no resize", false, fits, true},
        {"one byte more without resize is refused", false, fits + 1, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        startDevice(1);
        writer_->allowStreamResize(c.resize);
        startNodes();
        writer_->in.send(buffer(9, c.payload));
        // That nothing arrives can only be shown by waiting, so the refused case uses a short
        // fixed time instead of the full patience.
        auto m = next(c.arrives ? zel::test::patience() : 1500ms);
        if(c.arrives) {
            ASSERT_EQ(seqOf(m), 9);
            EXPECT_EQ(m->data->getData().size(), c.payload);
        } else {
            EXPECT_FALSE(m);
        }
        // The next case starts a device on the same address, so this one must be gone first.
        TearDown();
        // With the nodes and the pipeline released, the TearDown that the framework runs at the
        // end finds nothing left to stop or wait for.
        pipeline_.reset();
        writer_.reset();
        reader_.reset();
    }
}

// Both nodes stay running across the loss of the link and open their streams again on the
// connection they are handed.
TEST_F(StreamNodes, ReconnectReopensBothEnds) {
    startDevice(2);
    startNodes();
    writer_->in.send(buffer(1, 8));
    ASSERT_EQ(seqOf(next()), 1);

    resetLink();
    connection2_ = connect();
    // Each node holds its own connection, so both must be given the new one; with just one of them
    // switched, no message could make the round trip.
    writer_->setConnection(connection2_);
    reader_->setConnection(connection2_);
    // Messages taken while the writer finds out about the loss are lost; keep sending until one comes back.
    std::shared_ptr<zel::ADatatype> back;
    // Numbering starts at 100 so that an echo of message 1 could not be taken for proof that the
    // new link works.
    int sequence = 100;
    zel::test::waitUntil(
        [&] {
            // Each round sends one fresh message and waits up to 200 ms for an echo. A null result
            // means another round, until the overall patience runs out.
            writer_->in.send(buffer(sequence++, 8));
            return (back = next(200ms)) != nullptr;
        },
        zel::test::patience(), 0ms);
    ASSERT_TRUE(back) << "nothing came back on the new link";
    EXPECT_GE(seqOf(back), 100);
    EXPECT_TRUE(reader_->isRunning());
    EXPECT_TRUE(writer_->isRunning());
}

TEST_F(StreamNodes, DisconnectEndsTheReaderAndTheWriterDrains) {
    startDevice(1);
    startNodes();
    writer_->in.send(buffer(1));
    ASSERT_EQ(seqOf(next()), 1);
    // Both nodes are told to disconnect before the link is broken, so when the read fails the
    // reader ends instead of waiting for a new connection.
    reader_->disconnect();
    writer_->disconnect();
    resetLink();

    // The reader parks, sees the disconnection and ends; the pipeline was not stopped.
    reader_->wait();
    // The reader's end is its own affair: it must not stop the whole pipeline.
    EXPECT_EQ(pipeline_->stops.load(), 0);

    // The writer keeps taking what producers send, so a blocking producer never hangs.
    auto producer = std::async(std::launch::async, [this] {
        for(int i = 0; i < 20; ++i) writer_->in.send(buffer(i));
    });
    EXPECT_EQ(producer.wait_for(zel::test::patience()), std::future_status::ready);
    EXPECT_TRUE(writer_->isRunning());
}

TEST_F(StreamNodes, StopWhileParkedEndsPromptly) {
    startDevice(1);
    // No connection yet: both ends fail to open and park until told otherwise.
    writer_->setConnection(nullptr);
    reader_->setConnection(nullptr);
    startNodes();
    // Gives both nodes time to fail to open and reach the parked state. The check after it shows
    // that the reader did not simply end.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reader_->isRunning());
    // The limit of 2 s covers the stop and both waits together.
    const auto start = std::chrono::steady_clock::now();
    pipeline_->stop();
    reader_->wait();
    writer_->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(pipeline_->stops.load(), 1) << "only the test's own stop";
}
