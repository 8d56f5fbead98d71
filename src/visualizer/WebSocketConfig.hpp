// The transport configurations of the visualizer server: websocketpp over Boost.Asio, plain or TLS,
// with permessage-deflate, our logger, outgoing frames that count themselves per connection, and
// reads that wait while a connection's messages wait for the server's workers.
//
// Why outgoing frames count themselves: the delivery policy measures each client's connection by
// the frames and bytes waiting in its send queue, not yet handed to the socket write. The transport
// prepares every outgoing frame (data, text, ping, pong, close) into a message from the
// connection's own message manager. Our message type adds its size to the connection's counters
// when it is marked prepared (right before the transport queues it, under the transport's write
// lock) and takes it off again when the transport first reads its header, which it does only as it
// takes the frame from the queue into a socket write (or in its destructor, for a frame the
// connection dropped unwritten). The counts are readable at any time without a lock. A frame being
// written does not count: a slow client is measured by what waits behind the write in progress.

// A message frame broadcast to many clients is built once: each client's message carries its own
// frame header and message header (they hold the subscription id) and shares the payload bytes with
// the others, already prepared, so the transport writes header and shared payload as they are.
//
// The transport's connection writes through our own write path (GatherWriteConnection below), which
// hands the socket all the frames of one write at once instead of 64 KiB at a time.
//
// A message frame is written by the thread that delivers it when it can go out at once: its
// connection's send queue held nothing else and no write was under way. The transport's write
// flag makes that thread the connection's one writer for the write, exactly as the I/O thread is
// for the writes it starts, so frames keep their order. The delivering thread writes only what the
// socket takes without waiting; the rest, a failure, and a frame that ends the connection go to the
// I/O thread as before. A TLS connection always hands its writes to the I/O thread: its stream is
// read there, and one TLS stream cannot be read and written from two threads at once.
//
// Why reads wait: the server hands every client message to the queue of its workers, which all
// clients share. A client that sent faster than the workers handled its messages filled that queue,
// and the messages of every other client were dropped with its own. Each connection counts the
// bytes of its messages from when they are handed over until they are handled (InputBacklog); past
// a mark the transport's next read of that connection is held, and it starts once the workers have
// brought the count below the mark again. The client's sends then wait in the network's buffers.
#pragma once

#ifndef _WEBSOCKETPP_CPP11_STL_
    #define _WEBSOCKETPP_CPP11_STL_
#endif

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/extensions/permessage_deflate/enabled.hpp>
#include <websocketpp/server.hpp>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::foxglove {

/// Frames a connection has queued and not yet written, and the sum of their payload sizes.
struct SendCounters {
    std::atomic<std::uint64_t> queuedFrames{0};
    std::atomic<std::uint64_t> bufferedBytes{0};
    /// The part of bufferedBytes that replies hold (every frame but the channel messages).
    std::atomic<std::uint64_t> replyBytes{0};
    /// The part of queuedFrames that are pongs: the server answers a ping only while few wait.
    std::atomic<std::uint64_t> queuedPongs{0};
    /// Set while the server drops this connection's replies for want of reading (one log line a
    /// run); the server's mark, changed through the connection's read-only view of the counters.
    mutable std::atomic<bool> droppingReplies{false};
};

/// The bytes of one connection's messages that the server has taken from the transport and not yet
/// handled, and the read of that connection held while they reach kHoldReadsAt. Messages are
/// counted on the I/O thread as the transport hands them over and taken off by the worker that
/// handled them (or dropped them); the held read starts on the I/O thread once the count is below
/// the mark. A connection so keeps at most one message of the largest size the transport takes
/// (32,000,000 bytes) and kHoldReadsAt before it waiting, and what one read of 16 KiB brought.
class InputBacklog {
   public:
    /// Small requests sent back to back go on being read; a large one holds the reads until it is
    /// handled.
    static constexpr std::size_t kHoldReadsAt = std::size_t{64} << 10;

    void add(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        waiting += bytes;
    }
    /// Takes `bytes` off; starts the held read (through the function it was held with) when the
    /// count falls below the mark.
    void release(std::size_t bytes) {
        std::function<void()> resume;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting -= std::min(bytes, waiting);
            if(waiting < kHoldReadsAt) resume.swap(heldRead);
        }
        if(resume) resume();
    }
    /// True when a read may start now. Otherwise keeps `makeResume()`, which starts the read, for
    /// release to call; made only then, so a read that starts at once costs no allocation.
    template <typename MakeResume>
    bool admitsRead(MakeResume&& makeResume) {
        std::lock_guard<std::mutex> lock(mutex);
        if(waiting < kHoldReadsAt) return true;
        heldRead = makeResume();
        return false;
    }

   private:
    std::mutex mutex;
    std::size_t waiting = 0;
    std::function<void()> heldRead;
};

/// One client message's share of its connection's InputBacklog, from when the transport hands the
/// message over until it is handled, or dropped unhandled (the share goes with the last copy).
class WaitingInput {
   public:
    WaitingInput(std::shared_ptr<InputBacklog> backlog, std::size_t bytes) : backlog(std::move(backlog)), bytes(bytes) {
        this->backlog->add(bytes);
    }
    ~WaitingInput() {
        release();
    }
    WaitingInput(const WaitingInput&) = delete;
    WaitingInput& operator=(const WaitingInput&) = delete;

    void release() {
        if(const auto owner = std::exchange(backlog, nullptr)) owner->release(bytes);
    }

   private:
    std::shared_ptr<InputBacklog> backlog;
    std::size_t bytes;
};

/// The write a thread delivering a message may make itself, for the send under way on that thread.
/// The server opens one around a message frame's send; the connection's transport takes it when the
/// send asks for a write to start, and keeps it while that write is being started.
class CallerWrite {
   public:
    CallerWrite() {
        state().requested = true;
    }
    ~CallerWrite() {
        state().requested = false;
    }
    CallerWrite(const CallerWrite&) = delete;
    CallerWrite& operator=(const CallerWrite&) = delete;

    /// True once per opened write: the request is used up by the first write start that takes it.
    static bool take() {
        State& s = state();
        if(!s.requested) return false;
        s.requested = false;
        s.starting = true;
        s.endsConnection = false;
        return true;
    }
    /// The write start that took the request is over.
    static void finish() {
        state().starting = false;
    }
    /// True while a write taken on this thread is being started.
    static bool starting() {
        return state().starting;
    }
    /// Noted as a frame is taken into the write being started: a frame that ends the connection
    /// (a close frame) makes the I/O thread write it, since its completion closes the connection.
    static void noteFrameTaken(bool terminal) {
        State& s = state();
        if(s.starting && terminal) s.endsConnection = true;
    }
    static bool endsConnection() {
        return state().endsConnection;
    }

   private:
    struct State {
        bool requested = false;
        bool starting = false;
        bool endsConnection = false;
    };
    static State& state() {
        static thread_local State value;
        return value;
    }
};

/// Open around the send of a reply (ReplySend reply; con->send(msg)): the frame the transport
/// prepares for it on this thread, a message of its own taken from the connection's manager,
/// counts among the connection's replies.
class ReplySend {
   public:
    ReplySend() {
        active() = true;
    }
    ~ReplySend() {
        active() = false;
    }
    ReplySend(const ReplySend&) = delete;
    ReplySend& operator=(const ReplySend&) = delete;

    static bool isActive() {
        return active();
    }

   private:
    static bool& active() {
        thread_local bool value = false;
        return value;
    }
};

/// A transport message that counts itself on its connection from preparation to release.
template <template <class> class ConMsgManager>
class CountedMessage {
   public:
    using ptr = std::shared_ptr<CountedMessage>;
    using con_msg_man_type = ConMsgManager<CountedMessage>;
    using con_msg_man_ptr = typename con_msg_man_type::ptr;
    using con_msg_man_weak_ptr = typename con_msg_man_type::weak_ptr;
    using opcode = websocketpp::frame::opcode::value;

    explicit CountedMessage(const con_msg_man_ptr& manager) : counters(manager->counters()) {}
    CountedMessage(const con_msg_man_ptr& manager, opcode op, std::size_t size = 128) : counters(manager->counters()), op(op) {
        payload.reserve(size);
    }
    CountedMessage(const CountedMessage&) = delete;
    CountedMessage& operator=(const CountedMessage&) = delete;
    ~CountedMessage() {
        uncount();
    }

    bool get_prepared() const {
        return prepared;
    }
    /// The transport marks a frame prepared as the last step before it queues it for writing.
    void set_prepared(bool value) {
        if(value && !countedBytes) {
            countedBytes = payload.size();
            counters->queuedFrames.fetch_add(1, std::memory_order_relaxed);
            counters->bufferedBytes.fetch_add(*countedBytes, std::memory_order_relaxed);
            if(reply) counters->replyBytes.fetch_add(*countedBytes, std::memory_order_relaxed);
            if(op == websocketpp::frame::opcode::pong) counters->queuedPongs.fetch_add(1, std::memory_order_relaxed);
        }
        prepared = value;
    }
    /// Counts the frame among the replies too; set before it is prepared.
    void set_reply() {
        reply = true;
    }
    bool get_compressed() const {
        return compressed;
    }
    void set_compressed(bool value) {
        compressed = value;
    }
    bool get_terminal() const {
        return terminal;
    }
    void set_terminal(bool value) {
        terminal = value;
    }
    bool get_fin() const {
        return fin;
    }
    void set_fin(bool value) {
        fin = value;
    }
    opcode get_opcode() const {
        return op;
    }
    void set_opcode(opcode value) {
        op = value;
    }
    /// Read by the transport as it hands the frame to the socket write: from then on the frame
    /// no longer waits in the send queue.
    const std::string& get_header() const {
        uncount();
        CallerWrite::noteFrameTaken(terminal);
        return header;
    }
    void set_header(const std::string& value) {
        header = value;
    }
    const std::string& get_extension_data() const {
        return extensionData;
    }
    const std::string& get_payload() const {
        return sharedPayload ? *sharedPayload : payload;
    }
    std::string& get_raw_payload() {
        return ownPayload();
    }
    void set_payload(const std::string& value) {
        sharedPayload.reset();
        payload = value;
    }
    void set_payload(const void* data, std::size_t size) {
        sharedPayload.reset();
        payload.assign(static_cast<const char*>(data), size);
    }
    void append_payload(const std::string& value) {
        ownPayload().append(value);
    }
    void append_payload(const void* data, std::size_t size) {
        ownPayload().append(static_cast<const char*>(data), size);
    }
    /// Makes this a prepared binary frame written as `header` (the frame header followed by the
    /// first `leadSize` bytes of the frame's data) and then `body`, which other frames may share.
    /// The frame counts as `leadSize` plus the body's size queued bytes.
    void prepareShared(std::string header, std::size_t leadSize, std::shared_ptr<const std::string> body) {
        this->header = std::move(header);
        payload.clear();
        sharedPayload = std::move(body);
        op = websocketpp::frame::opcode::binary;
        fin = true;
        compressed = false;
        if(!countedBytes) {
            countedBytes = leadSize + sharedPayload->size();
            counters->queuedFrames.fetch_add(1, std::memory_order_relaxed);
            counters->bufferedBytes.fetch_add(*countedBytes, std::memory_order_relaxed);
        }
        prepared = true;
    }
    /// Messages are not pooled: a released message is freed.
    bool recycle() {
        return false;
    }
    const std::shared_ptr<SendCounters>& sendCounters() const {
        return counters;
    }

   private:
    void uncount() const {
        if(!countedBytes || handedOver) return;
        handedOver = true;
        counters->queuedFrames.fetch_sub(1, std::memory_order_relaxed);
        counters->bufferedBytes.fetch_sub(*countedBytes, std::memory_order_relaxed);
        if(reply) counters->replyBytes.fetch_sub(*countedBytes, std::memory_order_relaxed);
        if(op == websocketpp::frame::opcode::pong) counters->queuedPongs.fetch_sub(1, std::memory_order_relaxed);
    }

    /// The payload to change: a shared one is copied first, so no other frame sees the change.
    std::string& ownPayload() {
        if(sharedPayload) {
            payload = *sharedPayload;
            sharedPayload.reset();
        }
        return payload;
    }

    std::shared_ptr<SendCounters> counters;
    std::optional<std::uint64_t> countedBytes;
    // Taken off the counters (once): handed to the socket write, or released unwritten.
    mutable bool handedOver = false;
    std::string header;
    std::string extensionData;
    std::string payload;
    std::shared_ptr<const std::string> sharedPayload;
    opcode op = websocketpp::frame::opcode::text;
    bool prepared = false;
    bool fin = true;
    bool terminal = false;
    bool compressed = false;
    bool reply = false;
};

/// One per connection (the transport makes it with the connection): hands out its messages and
/// owns the connection's send counters.
template <typename Message>
class CountingMessageManager : public std::enable_shared_from_this<CountingMessageManager<Message>> {
   public:
    using type = CountingMessageManager;
    using ptr = std::shared_ptr<CountingMessageManager>;
    using weak_ptr = std::weak_ptr<CountingMessageManager>;
    using message_ptr = typename Message::ptr;

    message_ptr get_message() {
        auto message = std::make_shared<Message>(this->shared_from_this());
        if(ReplySend::isActive()) message->set_reply();
        return message;
    }
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size) {
        return std::make_shared<Message>(this->shared_from_this(), op, size);
    }
    bool recycle(Message*) {
        return false;
    }
    const std::shared_ptr<SendCounters>& counters() const {
        return sendCounters;
    }

   private:
    std::shared_ptr<SendCounters> sendCounters = std::make_shared<SendCounters>();
};

/// Per connection, the counters of its message manager, fetched once when the socket is set up.
struct ConnectionSendState : public websocketpp::connection_base {
    std::shared_ptr<const SendCounters> sendCounters;
};

/// The logger type of both transport logs: writes to the user's log handler.
class CallbackLogger {
   public:
    using level = websocketpp::log::level;
    using hint = websocketpp::log::channel_type_hint::value;

    explicit CallbackLogger(hint channelType = websocketpp::log::channel_type_hint::access)
        : CallbackLogger(0xFFFFFFFF, channelType) {}
    CallbackLogger(level channels, hint channelType) : staticChannels(channels), dynamicChannels(0), channelType(channelType) {}

    void setCallback(LogCallback logCallback) {
        callback = std::move(logCallback);
    }
    void set_channels(level channels) {
        if(channels == 0) {
            clear_channels(0xFFFFFFFF);
            return;
        }
        dynamicChannels.fetch_or(channels & staticChannels);
    }
    void clear_channels(level channels) {
        dynamicChannels.fetch_and(~channels);
    }
    void write(level channel, const std::string& text) {
        write(channel, text.c_str());
    }
    void write(level channel, const char* text);
    constexpr bool static_test(level channel) const {
        return (channel & staticChannels) != 0;
    }
    bool dynamic_test(level channel) {
        return (channel & dynamicChannels.load()) != 0;
    }

   private:
    void forward(level channel, const char* text);

    level staticChannels;
    std::atomic<level> dynamicChannels;
    hint channelType;
    LogCallback callback = NoOpLogCallback;
};

/// Completion condition of a write that offers the socket every byte not yet written. Boost.Asio's
/// own conditions offer at most 64 KiB per call, so a 1 MiB frame left in 17 calls, each one more
/// round of the I/O thread's loop; offered everything, the kernel takes what its buffer holds.
struct AllRemainingBytes {
    std::size_t total;

    std::size_t operator()(const boost::system::error_code& ec, std::size_t written) const {
        return ec || written >= total ? 0 : total - written;
    }
};

/// The transport's connection with our write path: everything the transport hands over in one
/// write (the headers and payloads of all the frames it took from its queue, in order) goes to the
/// socket as one gather list, in as few calls as the socket takes. Its reads wait while the
/// connection's InputBacklog is at its mark. Everything else (the write queue and its order, the
/// reads themselves, timers, the TLS handshake and shutdown) is the transport's own.
template <typename Config>
class GatherWriteConnection : public websocketpp::transport::asio::connection<Config> {
    using base = websocketpp::transport::asio::connection<Config>;

   public:
    using write_handler = websocketpp::transport::write_handler;
    using elog_type = typename Config::elog_type;

    GatherWriteConnection(bool isServer, const std::shared_ptr<typename Config::alog_type>& alog, const std::shared_ptr<elog_type>& elog)
        : base(isServer, alog, elog), errorLog(elog) {}

    /// What the server counts the connection's messages in until it has handled them.
    const std::shared_ptr<InputBacklog>& inputBacklog() const {
        return backlog;
    }

   protected:
    using read_handler = websocketpp::transport::read_handler;
    using dispatch_handler = websocketpp::transport::dispatch_handler;

    /// The transport runs everything it dispatches on the I/O thread; only the write start a send
    /// asks for under an open CallerWrite runs on the calling thread.
    websocketpp::lib::error_code dispatch(dispatch_handler handler) {
        if(!kCallerWrites || !CallerWrite::take()) return base::dispatch(std::move(handler));
        struct Finish {
            ~Finish() {
                CallerWrite::finish();
            }
        } finish;
        handler();
        return {};
    }
    /// The transport asks for its next read here (on the I/O thread, after it has handed over the
    /// messages of the last one). Held while the backlog is at its mark, it starts from the worker's
    /// release, on the I/O thread again; a connection whose socket closed meanwhile reads no more.
    void async_read_at_least(std::size_t num_bytes, char* buf, std::size_t len, read_handler handler) {
        const bool now = backlog->admitsRead([&] {
            auto self = std::static_pointer_cast<GatherWriteConnection>(base::get_shared());
            return [self, num_bytes, buf, len, handler] {
                self->base::dispatch([self, num_bytes, buf, len, handler] {
                    if(self->base::socket_con_type::get_raw_socket().is_open()) self->base::async_read_at_least(num_bytes, buf, len, handler);
                });
            };
        });
        if(now) base::async_read_at_least(num_bytes, buf, len, std::move(handler));
    }
    void async_write(const char* data, std::size_t size, write_handler handler) {
        writeBuffers.emplace_back(data, size);
        beginWrite(std::move(handler));
    }
    void async_write(const std::vector<websocketpp::transport::buffer>& buffers, write_handler handler) {
        for(const auto& buffer : buffers) writeBuffers.emplace_back(buffer.buf, buffer.len);
        beginWrite(std::move(handler));
    }

   private:
    /// Plain connections only: a TLS stream is read on the I/O thread and cannot be written from
    /// another one at the same time.
    static constexpr bool kCallerWrites = std::is_same_v<typename Config::socket_type, websocketpp::transport::asio::basic_socket::endpoint>;
    /// Buffers offered to one sendmsg call; the rest go in the next.
    static constexpr std::size_t kBuffersPerCall = 64;

    void beginWrite(write_handler handler) {
        if constexpr(kCallerWrites) {
            if(CallerWrite::starting()) {
                if(CallerWrite::endsConnection()) return handOver(std::move(handler));
                return writeFromCaller(std::move(handler));
            }
        }
        startWrite(std::move(handler));
    }

    /// The I/O thread writes what is left of the write.
    void handOver(write_handler handler) {
        auto self = std::static_pointer_cast<GatherWriteConnection>(base::get_shared());
        base::dispatch([self, handler] { self->startWrite(handler); });
    }

    /// On the delivering thread: what the socket takes now is written, and the write completes
    /// here when that is everything. Otherwise the I/O thread writes the rest, or meets the failure,
    /// and completes the write as it does every other one.
    void writeFromCaller(write_handler handler) {
        boost::system::error_code ec;
        sendWithoutWaiting(ec);
        if(!ec && writeBuffers.empty()) {
            finishWrite(handler, ec);
            return;
        }
        if(!ec) return handOver(std::move(handler));
        auto self = std::static_pointer_cast<GatherWriteConnection>(base::get_shared());
        base::dispatch([self, handler, ec] { self->finishWrite(handler, ec); });
    }

    /// Writes from the front of the write what the socket takes without blocking, taking it off
    /// the write; `ec` set on a failure other than a full socket buffer.
    void sendWithoutWaiting(boost::system::error_code& ec) {
        const int fd = base::socket_con_type::get_socket().native_handle();
        std::array<iovec, kBuffersPerCall> pieces{};
        while(!writeBuffers.empty()) {
            const std::size_t count = std::min(writeBuffers.size(), kBuffersPerCall);
            std::size_t offered = 0;
            for(std::size_t i = 0; i < count; ++i) {
                // sendmsg only reads through the pointer; iovec has no const form.
                pieces[i] = iovec{const_cast<void*>(writeBuffers[i].data()), writeBuffers[i].size()};
                offered += writeBuffers[i].size();
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if(sent < 0) {
                if(errno == EINTR) continue;
                if(errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
                return;
            }
            dropWritten(static_cast<std::size_t>(sent));
            if(static_cast<std::size_t>(sent) < offered) return;  // the socket buffer is full
        }
    }

    /// Takes the first `written` bytes off the write.
    void dropWritten(std::size_t written) {
        std::size_t done = 0;
        while(done < writeBuffers.size() && written >= writeBuffers[done].size()) {
            written -= writeBuffers[done].size();
            ++done;
        }
        writeBuffers.erase(writeBuffers.begin(), writeBuffers.begin() + static_cast<std::ptrdiff_t>(done));
        if(written > 0 && !writeBuffers.empty()) writeBuffers.front() += written;
    }

    void startWrite(write_handler handler) {
        std::size_t total = 0;
        for(const auto& buffer : writeBuffers) total += buffer.size();
        auto self = std::static_pointer_cast<GatherWriteConnection>(base::get_shared());
        auto done = websocketpp::transport::asio::make_custom_alloc_handler(
            writeAllocator, [self, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                self->finishWrite(handler, ec);
            });
        if constexpr(Config::enable_multithreading) {
            boost::asio::async_write(base::socket_con_type::get_socket(), writeBuffers, AllRemainingBytes{total}, base::get_strand()->wrap(std::move(done)));
        } else {
            boost::asio::async_write(base::socket_con_type::get_socket(), writeBuffers, AllRemainingBytes{total}, std::move(done));
        }
    }

    /// As the transport's own write handler: a failed write is logged with its cause and reported
    /// to the connection as the transport's pass-through error.
    void finishWrite(const write_handler& handler, const boost::system::error_code& ec) {
        writeBuffers.clear();
        std::error_code result;
        if(ec) {
            errorLog->write(websocketpp::log::elevel::info, "asio async_write error: " + std::string(ec.category().name()) + ":" +
                                                                 std::to_string(ec.value()) + " (" + ec.message() + ")");
            result = websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through);
        }
        if(handler) handler(result);
    }

    std::shared_ptr<elog_type> errorLog;
    const std::shared_ptr<InputBacklog> backlog = std::make_shared<InputBacklog>();
    /// What the write under way sends; it stays untouched until the write completes.
    std::vector<boost::asio::const_buffer> writeBuffers;
    websocketpp::transport::asio::handler_allocator writeAllocator;
};

/// The transport's endpoint, making its connections with our write path.
template <typename Config>
class GatherWriteEndpoint : public websocketpp::transport::asio::endpoint<Config> {
   public:
    using transport_con_type = GatherWriteConnection<Config>;
    using transport_con_ptr = typename transport_con_type::ptr;
};

/// The transport's permessage-deflate extension with a bound on what one client message unpacks
/// to. The transport measures a message against its size limit by the bytes that arrive, so a
/// frame of a few kilobytes could unpack to gigabytes (deflate reaches about 1,000 to 1). This
/// unpacks a frame's bytes a slice at a time and fails the message once it outgrows the limit,
/// with the transport's own error for a message too big (the client gets close code 1009).
template <typename Config>
class BoundedDeflate : public websocketpp::extensions::permessage_deflate::enabled<Config> {
    using base = websocketpp::extensions::permessage_deflate::enabled<Config>;

   public:
    /// As the extension's own: unpacks `size` bytes of `data` onto `out`, which holds the message
    /// so far.
    std::error_code decompress(const std::uint8_t* data, std::size_t size, std::string& out) {
        // A slice of 1 KiB unpacks to about 1 MiB at most: that is all the limit can be passed by.
        constexpr std::size_t kSlice = 1024;
        for(std::size_t at = 0; at < size; at += kSlice) {
            if(const std::error_code ec = base::decompress(data + at, std::min(kSlice, size - at), out)) return ec;
            if(out.size() > Config::maxMessageSize) return websocketpp::processor::error::make_error_code(websocketpp::processor::error::message_too_big);
        }
        return {};
    }
};

/// A server transport configuration built on one of websocketpp's asio configurations.
template <typename Base>
struct ServerConfig : public Base {
    using type = ServerConfig;
    using base = Base;
    using concurrency_type = typename Base::concurrency_type;
    using request_type = typename Base::request_type;
    using response_type = typename Base::response_type;
    using message_type = CountedMessage<CountingMessageManager>;
    using con_msg_manager_type = CountingMessageManager<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
    using alog_type = CallbackLogger;
    using elog_type = CallbackLogger;
    using rng_type = typename Base::rng_type;
    // Every channel but the transport's "devel" ones can be written.
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::all ^ websocketpp::log::alevel::devel;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;

    struct transport_config : public Base::transport_config {
        using concurrency_type = typename type::concurrency_type;
        using alog_type = typename type::alog_type;
        using elog_type = typename type::elog_type;
        using request_type = typename type::request_type;
        using response_type = typename type::response_type;
    };
    using transport_type = GatherWriteEndpoint<transport_config>;
    using connection_base = ConnectionSendState;

    struct permessage_deflate_config {
        /// The transport's limit on one incoming message, applied to what compressed ones unpack to.
        static constexpr std::size_t maxMessageSize = Base::max_message_size;
    };
    using permessage_deflate_type = BoundedDeflate<permessage_deflate_config>;
};

using WebSocketNoTls = ServerConfig<websocketpp::config::asio>;
using WebSocketTls = ServerConfig<websocketpp::config::asio_tls>;

}  // namespace zel::foxglove
