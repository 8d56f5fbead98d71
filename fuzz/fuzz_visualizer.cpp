// Feeds client messages to the visualizer's WebSocket server over loopback, as a browser would send
// them: text operations (JSON) and binary ones (client channel data, service calls). Two endpoints
// listen: a bare server offering every capability, and the remote connection with its own services
// (key presses, topic groups, library version) and a JSON and a binary service of the application.
// An input is a run of messages split by "\n@@\n"; each one's first byte picks the endpoint (bit 1)
// and the frame kind (bit 0: binary). After the run, a service call to "fuzz.sync" on each endpoint
// must be answered: the server has then handled every message before it (one callback thread, in
// order). A refusal is a status message or a closed connection; a crash, undefined behaviour or a
// server that stops answering is a fault. Runs in a private network namespace (scripts/fuzz.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Interrupted.hpp"
#include "LoopbackPort.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

namespace fg = zel::foxglove;

// Both endpoints register a service under this name, and open() finds its id by looking for this
// name in the advertised list.
constexpr char kSyncService[] = "fuzz.sync";

// Ends the process with abort(), so the fuzzer records the current input as a failure. Used for
// whatever the harness treats as a fault, and for set-up steps without which nothing after them
// has a meaning.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_visualizer: %s\n", what.c_str());
    std::abort();
}

// A plain blocking WebSocket client: the handshake with the protocol's subprotocol, masked frames
// out, unmasked frames in.
class Client {
   public:
    explicit Client(std::uint16_t port) : port_(port) {}
    ~Client() {
        disconnect();
    }

    bool connected() const {
        return fd_ >= 0;
    }

    // Drops any earlier connection first, so it serves for the first connection and for each
    // reconnect. It returns only once the upgrade is accepted; every failure on the way ends the
    // process, since a server that no longer accepts connections is itself a finding.
    void connect() {
        disconnect();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(fd_ < 0 || zel::fuzz::connectFully(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            fail(std::string("cannot connect to the server: ") + std::strerror(errno));
        }
        // Frames go out at once instead of waiting to be merged with later small writes; sync()
        // waits for an answer each time, so such a delay would slow every run.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Bounds each receive to 20 seconds. receiveAll() turns the resulting EAGAIN into a
        // failure, which is how a hung server is told from one that closed the connection.
        const timeval patience{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_)
                                    + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
        if(!sendAll(request.data(), request.size())) fail("handshake not sent");
        std::string reply;
        char c = 0;
        // Reads one byte at a time up to the blank line that ends the HTTP header. A larger read
        // could swallow the start of the first WebSocket frame, which receive() would then miss.
        // The size test comes first because size() - 4 would wrap around for a shorter reply.
        while(reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
            const ssize_t got = zel::fuzz::unlessInterrupted([&] { return ::recv(fd_, &c, 1, 0); });
            if(got != 1) fail(std::string("no handshake answer: ") + (got == 0 ? "closed" : std::strerror(errno)));
            reply.push_back(c);
        }
        // rfind with position 0 can only match at the start, so this is a prefix test for the
        // status 101 (switching protocols).
        if(reply.rfind("HTTP/1.1 101", 0) != 0) fail("handshake refused: " + reply);
    }

    void disconnect() {
        if(fd_ >= 0) ::close(fd_);
        // The reset makes a second call do nothing, so the destructor and connect() may call this
        // freely and never close a descriptor number that has since been given to something else.
        fd_ = -1;
    }

    // False when the connection is gone (the server may close it for a bad message).
    bool send(std::uint8_t opcode, std::string_view payload) {
        // The top bit marks the frame as the final one of its message, so each payload travels as
        // a single unfragmented frame: opcode 0x1 gives 0x81.
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(0x80 | opcode)};
        // The length takes the shortest of three forms, each with the mask bit 0x80 set. Up to 125
        // it sits in the second byte; up to 65535 the marker 126 and two big-endian bytes follow,
        // so 300 becomes 126, 0x01, 0x2C; beyond that it is the marker 127 and eight bytes.
        if(payload.size() < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else if(payload.size() <= 0xFFFF) {
            frame.insert(frame.end(), {0x80 | 126, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())});
        } else {
            frame.push_back(0x80 | 127);
            for(int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
        }
        // The protocol requires client frames to be masked. The mask is constant, so the same
        // input puts the same bytes on the wire in every run; the server undoes it, so the payload
        // it sees is the input's own.
        const std::array<std::uint8_t, 4> mask{0x37, 0xA1, 0x5C, 0x09};
        frame.insert(frame.end(), mask.begin(), mask.end());
        for(std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
        return sendAll(frame.data(), frame.size());
    }

    // The next data frame (opcode, payload); empty when the connection ended. A receive time-out
    // means the server stopped answering.
    std::optional<std::pair<std::uint8_t, std::string>> receive() {
        while(true) {
            std::uint8_t head[2];
            // The server's first two bytes hold the opcode and the short length; a connection that
            // ends here or later in the frame gives an empty result, never a partial payload.
            if(!receiveAll(head, 2)) return std::nullopt;
            std::uint64_t length = head[1] & 0x7F;
            if(length >= 126) {
                std::uint8_t extended[8];
                const std::size_t count = length == 126 ? 2 : 8;
                if(!receiveAll(extended, count)) return std::nullopt;
                // The marker is replaced by the real length, built from the big-endian bytes:
                // 0x01, 0x2C gives (1 << 8) | 0x2C = 300.
                length = 0;
                for(std::size_t i = 0; i < count; ++i) length = (length << 8) | extended[i];
            }
            std::string payload(length, '\0');
            if(!receiveAll(payload.data(), payload.size())) return std::nullopt;
            const std::uint8_t opcode = head[0] & 0x0F;
            // The socket stays open here, so connected() still says true; the caller has to call
            // open() again, which closes it before reconnecting.
            if(opcode == 0x8) return std::nullopt;  // close
            if(opcode == 0x9) {                     // ping: answer, keep reading
                // The pong must carry the ping's own payload back.
                if(!send(0xA, payload)) return std::nullopt;
                continue;
            }
            // Frames with other opcodes, such as a pong, are dropped and the loop reads on.
            if(opcode == 0x1 || opcode == 0x2) return std::pair{opcode, std::move(payload)};
        }
    }

   private:
    // Loops because send() may take only part of the data. On failure it also disconnects, so
    // connected() tells later callers to open the endpoint again.
    bool sendAll(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while(size > 0) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and kill the fuzzer; with it the call just returns an error.
            const ssize_t sent = zel::fuzz::unlessInterrupted([&] { return ::send(fd_, bytes, size, MSG_NOSIGNAL); });
            if(sent <= 0) {
                disconnect();
                return false;
            }
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Fills the whole range or reports the connection as gone. A size of 0 returns true without
    // touching the socket, so a frame with an empty payload does not block.
    bool receiveAll(void* data, std::size_t size) {
        auto* bytes = static_cast<char*>(data);
        while(size > 0) {
            const ssize_t got = zel::fuzz::unlessInterrupted([&] { return ::recv(fd_, bytes, size, 0); });
            // Has to be tested before the general case below: a time-out is a fault, while an end
            // of stream or a reset is an allowed refusal.
            if(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("the server stopped answering");
            if(got <= 0) {
                disconnect();
                return false;
            }
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    std::uint16_t port_;
    int fd_ = -1;
};

// Writes the lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void appendU32(std::string& out, std::uint32_t value) {
    for(int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The inverse of appendU32. The caller must make sure that at + 4 does not exceed the size, as
// sync() does with its length test.
std::uint32_t readU32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended over the
    // bytes already collected.
    for(int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

// One listening endpoint and the client talking to it.
struct Endpoint {
    explicit Endpoint(std::uint16_t port) : client(port) {}
    Client client;
    // 0 stands for "not advertised yet" and keeps the loop in open() reading.
    std::uint32_t syncServiceId = 0;
    // Keeps counting across reconnects, so a late answer to the previous sync is not taken for the
    // answer to the current one.
    std::uint32_t nextCallId = 1;

    // Connects and reads the greeting until the sync service is advertised.
    void open() {
        client.connect();
        // Only the first connection reads here. On a reconnect both conditions are already met, so
        // open() ends after the handshake with the id learned before, and sync() skips the new
        // greeting's frames while it waits for its answer.
        while(syncServiceId == 0 || !greeted) {
            const auto frame = client.receive();
            if(!frame) fail("connection closed during the greeting");
            if(frame->first != 0x1) continue;
            // With exceptions turned off, invalid text gives a discarded value, which the next
            // line reports together with the text itself.
            const auto message = nlohmann::json::parse(frame->second, nullptr, false);
            if(message.is_discarded()) fail("greeting is not JSON: " + frame->second);
            if(message.value("op", "") == "serverInfo") greeted = true;
            if(message.value("op", "") != "advertiseServices") continue;
            // The services may arrive in more than one message, so a list without the wanted name
            // just lets the loop read on. A missing field makes at() throw, and nothing here
            // catches it.
            for(const auto& service : message.at("services")) {
                if(service.at("name") == kSyncService) syncServiceId = service.at("id").get<std::uint32_t>();
            }
        }
    }

    // A service call the server must answer, after every message sent before it.
    void sync() {
        // A message sent earlier in the run may have failed and left the client disconnected.
        if(!client.connected()) open();
        const std::uint32_t callId = nextCallId++;
        // Builds the binary request: opcode 2, service id, call id, the encoding name's length 4,
        // then "json" and the body "{}". That is 1 + 4 + 4 + 4 + 4 + 2 = 19 bytes.
        std::string call(1, '\x02');
        appendU32(call, syncServiceId);
        appendU32(call, callId);
        appendU32(call, 4);
        call += "json{}";
        // The server may have closed the connection without the client noticing until this write.
        // The retry goes through sync() again and so takes a new call id.
        if(!client.send(0x2, call)) {
            open();
            sync();
            return;
        }
        while(true) {
            const auto frame = client.receive();
            if(!frame) {  // closed for an earlier message: the next run starts afresh
                open();
                sync();
                return;
            }
            // In a response, byte 0 is the opcode 3, bytes 1 to 4 the service id and bytes 5 to 8
            // the call id, hence at least 9 bytes. Answers to the input's own messages do not
            // match and are skipped.
            if(frame->first == 0x2 && frame->second.size() >= 9 && frame->second[0] == '\x03' && readU32(frame->second, 5) == callId) return;
            // A text frame that names this call id is the server reporting the call as failed,
            // which must not happen for a valid request.
            if(frame->first == 0x1 && frame->second.find("\"callId\":" + std::to_string(callId)) != std::string::npos) {
                fail("sync call failed: " + frame->second);
            }
        }
    }

    // Never reset, like syncServiceId: the servers outlive the connections, so what the first
    // greeting told stays valid.
    bool greeted = false;
};

struct Harness {
    // Both servers live as long as the process, so state such as the stored parameters carries
    // over from one input to the next. The handlers capture this, so the object must stay where it
    // was built.
    std::unique_ptr<fg::ServerInterface<fg::ConnHandle>> bare;
    std::unique_ptr<zel::RemoteConnection> remote;
    std::unique_ptr<Endpoint> endpoints[2];
    std::vector<fg::Parameter> parameters;

    Harness() {
        fg::ServerOptions options;
        options.capabilities = {fg::CAPABILITY_CLIENT_PUBLISH, fg::CAPABILITY_PARAMETERS, fg::CAPABILITY_PARAMETERS_SUBSCRIBE,
                                fg::CAPABILITY_SERVICES, fg::CAPABILITY_CONNECTION_GRAPH, fg::CAPABILITY_ASSETS};
        options.supportedEncodings = {"json", "binary"};
        options.clientTopicWhitelist = {std::regex(".*")};
        bare = fg::ServerFactory::createServer<fg::ConnHandle>("fuzz", fg::NoOpLogCallback, options);
        fg::ServerHandlers<fg::ConnHandle> handlers;
        handlers.onSubscribe = [](fg::ChannelId, fg::ConnHandle) {};
        handlers.onUnsubscribe = [](fg::ChannelId, fg::ConnHandle) {};
        handlers.onClientAdvertise = [](const fg::ClientAdvertisement&, fg::ConnHandle) {};
        handlers.onClientUnadvertise = [](fg::ClientChannelId, fg::ConnHandle) {};
        handlers.onClientMessage = [](const fg::ClientMessage&, fg::ConnHandle) {};
        // Ignores the requested names and answers with the whole stored set, passing on the
        // request's id.
        handlers.onGetParameters = [this](const std::vector<std::string>&, const std::optional<std::string>& id, fg::ConnHandle client) {
            bare->publishParameterValues(client, parameters, id);
        };
        handlers.onSetParameters = [this](const std::vector<fg::Parameter>& values, const std::optional<std::string>& id, fg::ConnHandle client) {
            // A larger set is not stored, so one input cannot make the answers of later ones grow
            // without bound. It still goes to the update call below.
            if(values.size() <= 16) parameters = values;
            bare->updateParameterValues(values);
            if(id) bare->publishParameterValues(client, parameters, id);
        };
        handlers.onParameterSubscription = [](const std::vector<std::string>&, fg::ParameterSubscriptionChange, fg::ConnHandle) {};
        // Sends the request back as its own response. The ids come back unchanged, which is what
        // lets sync() recognise its call id.
        handlers.onServiceRequest = [this](const fg::ServiceResponse& request, fg::ConnHandle client) { bare->sendServiceResponse(client, request); };
        handlers.onConnectionGraphSubscription = [](bool) {};
        // Every asset request gets an error answer that repeats the client's URI, so text from the
        // input also passes through the server's encoding of replies.
        handlers.onFetchAsset = [this](const std::string& uri, std::uint32_t requestId, fg::ConnHandle client) {
            fg::FetchAssetResponse response;
            response.requestId = requestId;
            response.status = fg::FetchAssetStatus::Error;
            response.errorMessage = "no asset " + uri;
            bare->sendFetchAssetResponse(client, response);
        };
        bare->setHandlers(std::move(handlers));
        // One channel, so that subscribe messages have something to refer to.
        bare->addChannels({fg::ChannelWithoutId{"frames", "json", "Frame", "{}", std::nullopt}});
        fg::ServiceWithoutId service;
        service.name = kSyncService;
        service.type = "sync";
        service.requestSchema = "";
        service.responseSchema = "";
        bare->addServices({service});
        const std::uint16_t barePort = zel::fuzz::freeLoopbackPort();
        bare->start("127.0.0.1", barePort);

        const std::uint16_t remotePort = zel::fuzz::freeLoopbackPort();
        remote = std::make_unique<zel::RemoteConnection>("127.0.0.1", remotePort, false);
        // Returns the request as it came; only the fact that an answer arrives matters to sync().
        remote->registerService(kSyncService, [](const nlohmann::json& request) { return request; });
        remote->registerService("fuzz.echo", [](const nlohmann::json& request) { return nlohmann::json{{"got", request}}; });
        remote->registerBinaryService("fuzz.bytes", [](const std::vector<std::uint8_t>& request) { return request; });

        // The position is the selector: bit 1 of a message's first byte indexes this array.
        endpoints[0] = std::make_unique<Endpoint>(barePort);
        endpoints[1] = std::make_unique<Endpoint>(remotePort);
        // Comes last because open() waits for the sync service, which has to be registered by
        // then.
        for(auto& endpoint : endpoints) endpoint->open();
    }
};

// Built on the first input and reused afterwards, so the servers are started and greeted once, not
// for every input.
Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view separator = "\n@@\n";
    std::size_t start = 0;
    while(start < input.size()) {
        std::size_t end = input.find(separator, start);
        // The last message has no separator after it and runs to the end; start then lands beyond
        // the size and ends the loop.
        if(end == std::string_view::npos) end = input.size();
        const std::string_view chunk = input.substr(start, end - start);
        start = end + separator.size();
        if(chunk.empty()) continue;
        // Only bits 0 and 1 count. A first byte of 3 gives (3 >> 1) & 1 = 1, the remote
        // connection, with a binary frame; the character '2' (0x32) selects the same endpoint with
        // a text frame.
        Endpoint& endpoint = *h.endpoints[(static_cast<std::uint8_t>(chunk[0]) >> 1) & 1];
        if(!endpoint.client.connected()) endpoint.open();
        (void)endpoint.client.send((chunk[0] & 1) ? 0x2 : 0x1, chunk.substr(1));
    }
    // Syncs both endpoints, even one the input did not address, before returning, so that a crash
    // in a server's thread falls within the input that caused it.
    for(auto& endpoint : h.endpoints) endpoint->sync();
    return 0;
}
