// The visualizer WebSocket server: construction and TLS, start and stop, client sessions, request
// dispatch, subscriptions, client channels, services, prioritised delivery, statuses, channel
// advertisement, the connection graph, parameters, plain sends, time and assets.
#include "visualizer/Server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "utility/Descriptor.hpp"
#include "visualizer/JsonAccess.hpp"

namespace zel::foxglove {

using json = nlohmann::json;
using namespace json_access;
using alevel = websocketpp::log::alevel;
using elevel = websocketpp::log::elevel;
using Opcode = websocketpp::frame::opcode::value;

// Serves visualizer clients over WebSocket and connects their requests to the application's
// handlers. One I/O thread accepts connections and reads frames; handleMessage passes each message
// to callbackQueue, whose workers parse it, check it and call the handler. Messages go the other
// way from application threads through deliverMessage, which drops by priority limits, while
// replies stop when a client leaves too many unread. The tables of clients, channels, services,
// graph and parameters have a mutex each, and where two are held together their order must stay
// the same everywhere. Handlers are to be set before start.
void NoOpLogCallback(WebSocketLogLevel, const char*) {}

// A message passes when its channel bit is in the enabled set, which is loaded atomically because
// several threads log. Whatever the callback throws is swallowed.
void CallbackLogger::write(level channel, const char* text) {
    if((channel & dynamicChannels.load()) == 0) return;
    // The transport writes its log from inside its handlers and our code from inside its
    // steps: a log handler that throws must not cut either short.
    try {
        forward(channel, text);
    } catch(...) {
    }
}

// Maps transport channels to the callback's levels. An access logger reports everything as Info,
// while the error logger switches on the exact value, so a channel without a case, or several bits
// combined, is discarded.
void CallbackLogger::forward(level channel, const char* text) {
    if(channelType == websocketpp::log::channel_type_hint::access) {
        callback(WebSocketLogLevel::Info, text);
        return;
    }
    switch(channel) {
        case elevel::devel:
        case elevel::library:
            callback(WebSocketLogLevel::Debug, text);
            return;
        case elevel::info:
            callback(WebSocketLogLevel::Info, text);
            return;
        case elevel::warn:
            callback(WebSocketLogLevel::Warn, text);
            return;
        case elevel::rerror:
            callback(WebSocketLogLevel::Error, text);
            return;
        case elevel::fatal:
            callback(WebSocketLogLevel::Critical, text);
            return;
        default:
            return;
    }
}

// IPv6 text gets brackets so that a port can follow it: ::1 with port 8765 reads [::1]:8765, where
// the bare form would be ambiguous.
std::string IPAddressToString(const boost::asio::ip::address& addr) {
    if(addr.is_v6()) return "[" + addr.to_string() + "]";
    return addr.to_string();
}

namespace {

// The transport opens its sockets without close-on-exec: set here, a program the application
// starts holds neither the listening socket (the port would stay taken while it lives) nor a
// client's connection (the client would never see it end). An empty result is success.
std::string setCloseOnExec(int fd) {
    // errno is read only on failure and right after the call, before anything else can overwrite
    // it.
    return utility::setCloseOnExec(fd) ? std::string() : std::strerror(errno);
}

constexpr char kServerIdentification[] = "WebSocket++/0.8.3-dev";
constexpr int kListenBacklog = 128;
// Step and count make one second together: stop waits at most that long for the closing
// handshakes, and stopListening for the acceptor. forceStop also takes the count as its bound on
// polling rounds.
constexpr auto kShutdownStep = std::chrono::milliseconds(10);
constexpr int kShutdownSteps = 100;
/// Pause after a failed accept before the next one.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// One opcode byte, a 4-byte subscription id and an 8-byte timestamp: 1 + 4 + 8 = 13.
constexpr std::size_t kMessageDataHeaderSize = 13;
// The shortest service call accepted: the opcode byte and 12 bytes for ServiceResponse::read.
constexpr std::size_t kServiceCallHeaderSize = 13;
// One opcode byte and the 4-byte channel id that is read at offset 1.
constexpr std::size_t kClientMessageHeaderSize = 5;
// Opcode, 4-byte request id, status byte and 4-byte error length: 1 + 4 + 1 + 4 = 10.
constexpr std::size_t kFetchAssetHeaderSize = 10;

// The first byte of a binary frame. Each direction has its own numbering: 1 is MessageData from
// the server but ChannelMessage from a client.
enum class ServerBinaryOpcode : std::uint8_t { MessageData = 1, Time = 2, ServiceCallResponse = 3, FetchAssetResponse = 4 };
enum class ClientBinaryOpcode : std::uint8_t { ChannelMessage = 1, ServiceCall = 2 };

// Operations that need an advertised capability. subscribe and unsubscribe are not listed and so
// pass this check on any server; an unknown operation passes it too and is refused later by its
// hash. The local static is built once, even when several workers ask for it at the same time.
const std::unordered_map<std::string, std::string>& textOpCapabilities() {
    static const std::unordered_map<std::string, std::string> table{
        {"advertise", CAPABILITY_CLIENT_PUBLISH},
        {"unadvertise", CAPABILITY_CLIENT_PUBLISH},
        {"getParameters", CAPABILITY_PARAMETERS},
        {"setParameters", CAPABILITY_PARAMETERS},
        {"subscribeParameterUpdates", CAPABILITY_PARAMETERS_SUBSCRIBE},
        {"unsubscribeParameterUpdates", CAPABILITY_PARAMETERS_SUBSCRIBE},
        {"subscribeConnectionGraph", CAPABILITY_CONNECTION_GRAPH},
        {"unsubscribeConnectionGraph", CAPABILITY_CONNECTION_GRAPH},
        {"fetchAsset", CAPABILITY_ASSETS},
    };
    return table;
}

// An opcode outside this table passes the capability check and is refused by the switch in
// handleBinaryMessage.
const std::unordered_map<std::uint8_t, std::string>& binaryOpCapabilities() {
    static const std::unordered_map<std::uint8_t, std::string> table{
        {static_cast<std::uint8_t>(ClientBinaryOpcode::ChannelMessage), CAPABILITY_CLIENT_PUBLISH},
        {static_cast<std::uint8_t>(ClientBinaryOpcode::ServiceCall), CAPABILITY_SERVICES},
    };
    return table;
}

// Hashed at compile time so that an operation text can select a switch case. Two operations with
// the same hash would be duplicate case labels and not compile, so a new name is checked by the
// build.
constexpr std::uint32_t kSubscribe = operationHash("subscribe");
constexpr std::uint32_t kUnsubscribe = operationHash("unsubscribe");
constexpr std::uint32_t kAdvertise = operationHash("advertise");
constexpr std::uint32_t kUnadvertise = operationHash("unadvertise");
constexpr std::uint32_t kGetParameters = operationHash("getParameters");
constexpr std::uint32_t kSetParameters = operationHash("setParameters");
constexpr std::uint32_t kSubscribeParameterUpdates = operationHash("subscribeParameterUpdates");
constexpr std::uint32_t kUnsubscribeParameterUpdates = operationHash("unsubscribeParameterUpdates");
constexpr std::uint32_t kSubscribeConnectionGraph = operationHash("subscribeConnectionGraph");
constexpr std::uint32_t kUnsubscribeConnectionGraph = operationHash("unsubscribeConnectionGraph");
constexpr std::uint32_t kFetchAsset = operationHash("fetchAsset");

// Lowest byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02 01.
void appendUint32(std::string& out, std::uint32_t value) {
    for(int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Same order as appendUint32: the value 1 becomes the byte 01 and seven zero bytes.
void appendUint64(std::string& out, std::uint64_t value) {
    for(int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The caller must have checked that four bytes exist from offset on. The step through unsigned
// char matters: where char is signed, a byte of 0xFF would widen with its sign and set all the
// higher bits.
std::uint32_t readUint32(const std::string& in, std::size_t offset) {
    std::uint32_t value = 0;
    for(int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    return value;
}

// Adds the array check to requireKey. Without it a loop over an object would visit its values, and
// one over a single number would visit that number as if it were a list. The returned reference
// points into payload, which must outlive it.
const json& requireArray(const json& payload, const char* key) {
    const json& value = requireKey(payload, key);
    if(!value.is_array()) throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    return value;
}

// An element that is no string makes the conversion throw, so the caller gets the whole list or
// nothing.
std::vector<std::string> readStringArray(const json& payload, const char* key) {
    return requireArray(payload, key).get<std::vector<std::string>>();
}

// A missing id gives nullopt, but an id that is present must be a string: null or a number throws
// instead of counting as absent.
std::optional<std::string> readOptionalId(const json& payload) {
    const auto it = payload.find("id");
    if(it == payload.end()) return std::nullopt;
    return it->get<std::string>();
}

// Makes one object per name, in the order of names: "/tf" with ids a and b under publisherIds
// becomes {"name": "/tf", "publisherIds": ["a", "b"]}. Each name must be a key of entries, or at
// throws; updateConnectionGraph passes names that changedEntries took from the same map.
json idSetsToJson(const MapOfSets& entries, const char* idsKey, const std::vector<std::string>& names) {
    json list = json::array();
    for(const auto& name : names) {
        const auto& ids = entries.at(name);
        list.push_back({{"name", name}, {idsKey, std::vector<std::string>(ids.begin(), ids.end())}});
    }
    return list;
}

// The complete form, for a client that has just subscribed and has no earlier state to apply
// differences to. An empty map gives an empty array, not null.
json allIdSetsToJson(const MapOfSets& entries, const char* idsKey) {
    json list = json::array();
    for(const auto& [name, ids] : entries) list.push_back({{"name", name}, {idsKey, std::vector<std::string>(ids.begin(), ids.end())}});
    return list;
}

/// Names of `next` whose id set is new or differs from `previous`; every name goes into `current`.
std::vector<std::string> changedEntries(const MapOfSets& next, const MapOfSets& previous, std::unordered_set<std::string>& current) {
    std::vector<std::string> changed;
    for(const auto& [name, ids] : next) {
        const auto it = previous.find(name);
        if(it == previous.end() || it->second != ids) changed.push_back(name);
        // Unchanged names go in as well: the caller recognises removed names by their absence from
        // this set.
        current.insert(name);
    }
    return changed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, TLS and connection admission

template <typename C>
Server<C>::Server(std::string name, LogCallback logger, const ServerOptions& serverOptions)
    : serverName(std::move(name)), logCallback(std::move(logger)), options(serverOptions) {
    // Both loggers get the callback before anything else is set up, so that log lines of the steps
    // below reach it too.
    endpoint.get_alog().setCallback(logCallback);
    endpoint.get_elog().setCallback(logCallback);

    std::error_code ec;
    endpoint.init_asio(ec);
    if(ec) throw std::runtime_error("Failed to initialize websocket server: " + ec.message());
    // The timer needs the io_service that init_asio has just set up, so it cannot be made in the
    // initialiser list.
    acceptRetryTimer.emplace(endpoint.get_io_service());

    // The access log carries only the server's own progress lines.
    endpoint.clear_access_channels(alevel::all);
    endpoint.set_access_channels(alevel::app);
    // For a server this text goes out as the Server header of the handshake response.
    endpoint.set_user_agent(kServerIdentification);

    // The socket init handler runs when the connection is made, before its socket is accepted;
    // the TCP options are set once it is open, when the connection starts.
    endpoint.set_socket_init_handler([this](ConnHandle hdl, auto&) { socketInit(hdl); });
    endpoint.set_tcp_pre_init_handler([this](ConnHandle hdl) { setSocketOptions(hdl); });
    // Decided at compile time, because the plain endpoint type has no TLS handler to set.
    if constexpr(std::is_same_v<C, WebSocketTls>) {
        endpoint.set_tls_init_handler([this](ConnHandle hdl) { return tlsInit(hdl); });
    } else {
        logInfo("Server running without TLS");
    }
    endpoint.set_validate_handler([this](ConnHandle hdl) { return validateConnection(hdl); });
    endpoint.set_open_handler([this](ConnHandle hdl) { handleConnectionOpened(hdl); });
    endpoint.set_close_handler([this](ConnHandle hdl) { handleConnectionClosed(hdl); });
    endpoint.set_message_handler([this](ConnHandle hdl, MessagePtr msg) { handleMessage(hdl, std::move(msg)); });
    // The returned bool tells the transport whether to answer the ping with a pong.
    endpoint.set_ping_handler([this](ConnHandle hdl, const std::string&) { return answersPing(hdl); });
    // Runs after the acceptor is opened and before it is bound. A failure is logged and success
    // returned all the same, because an error code from here would make listen fail.
    endpoint.set_tcp_pre_bind_handler([this](const auto& acceptor) {
        const auto failure = setCloseOnExec(acceptor->native_handle());
        if(!failure.empty()) logError("Failed to mark the listening socket close-on-exec: " + failure);
        return std::error_code();
    });
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    endpoint.set_reuse_addr(true);
    endpoint.set_listen_backlog(kListenBacklog);

    // Created after the setup steps that can throw and before start can be called, so the first
    // client message finds its workers. The queue keeps its default bounds of 4096 callbacks and
    // 64 MiB.
    callbackQueue = std::make_unique<CallbackQueue>(logCallback, options.callbackThreadCount);
}

template <typename C>
Server<C>::~Server() {
    // A started server is stopped first, so its I/O thread never outlives it; then the client
    // request workers end before the state they use goes away.
    if(ioThread) stop();
    // Requests still waiting are destroyed unrun, while one that is running is waited for; a
    // handler that does not return would block here.
    callbackQueue.reset();
}

template <typename C>
void Server<C>::socketInit(ConnHandle hdl) {
    try {
        // The connection's send counters, read later by the delivery policy without any lock.
        const ConnectionPtr con = endpoint.get_con_from_hdl(hdl);
        // The message is made only to reach the counters. Should this fail, the pointer stays
        // empty and its readers allow for that: the load counts as zero, replies are not dropped
        // and pings are answered.
        con->sendCounters = con->get_message(websocketpp::frame::opcode::binary, 0)->sendCounters();
    } catch(const std::exception& e) {
        logError(std::string("Failed to set up a connection: ") + e.what());
    }
}

template <typename C>
void Server<C>::setSocketOptions(ConnHandle hdl) {
    try {
        // Frames go out as soon as they are written: the tail of a message never waits for an
        // acknowledgement of what went before it.
        boost::system::error_code socketError;
        endpoint.get_con_from_hdl(hdl)->get_raw_socket().set_option(Tcp::no_delay(true), socketError);
        // Logged and no more: the connection works without the option, only with more delay.
        if(socketError) logError("Failed to set TCP_NODELAY: " + socketError.message());
    } catch(const std::exception& e) {
        logError(std::string("Failed to set TCP_NODELAY: ") + e.what());
    }
}

template <typename C>
std::shared_ptr<boost::asio::ssl::context> Server<C>::tlsInit(ConnHandle) {
    namespace ssl = boost::asio::ssl;
    // In spite of its name this method negotiates the version with the peer; the options below
    // then rule out SSLv3 and TLS 1.0.
    auto ctx = std::make_shared<ssl::context>(ssl::context::sslv23);
    try {
        ctx->set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
        // This handler runs for each connection, so the files are read anew each time and a
        // replaced certificate serves the next client without a restart. A file that cannot be
        // loaded throws, which skips the rest of the setup and is logged below.
        ctx->use_certificate_chain_file(options.certificateChainFile);
        ctx->use_private_key_file(options.privateKeyFile, ssl::context::pem);
        // An OpenSSL cipher string in order of preference, ECDHE with AES-GCM first; entries with
        // an exclamation mark are excluded for good. It governs TLS 1.2 and older, as OpenSSL
        // configures the TLS 1.3 suites separately.
        constexpr char kCiphers[] =
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
            "DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:"
            "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:"
            "ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:"
            "DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";
        // OpenSSL reports success when at least one cipher could be selected, so names it does not
        // know are skipped without an error.
        if(SSL_CTX_set_cipher_list(ctx->native_handle(), kCiphers) != 1) logError("Error setting cipher list");
    } catch(const std::exception& e) {
        logError(std::string("Exception in TLS handshake: ") + e.what());
    }
    return ctx;
}

template <typename C>
bool Server<C>::validateConnection(ConnHandle hdl) {
    try {
        const ConnectionPtr con = endpoint.get_con_from_hdl(hdl);
        // The client offers its subprotocols in the handshake request. The match has to be
        // selected before true is returned, because the response that names it is written
        // afterwards.
        for(const auto& subprotocol : con->get_requested_subprotocols()) {
            if(subprotocol == SUPPORTED_SUBPROTOCOL) {
                con->select_subprotocol(subprotocol);
                return true;
            }
        }
        logInfo("Rejecting client " + remoteEndpointString(hdl) + " which did not declare support for subprotocol " + SUPPORTED_SUBPROTOCOL);
    } catch(const std::exception& e) {
        logError(std::string("Failed to validate a connection: ") + e.what());
    }
    // False makes the transport refuse the handshake, so the open handler does not run and the
    // client gets no entry in _clients. A lookup that throws ends here too.
    return false;
}

template <typename C>
void Server<C>::setHandlers(ServerHandlers<ConnHandle>&& newHandlers) {
    // Copied without a lock, and the workers and the I/O thread read the handlers without one: set
    // them before start. A handler may stay empty; handleTextMessage answers its operations with
    // an error status.
    handlers.onSubscribe = newHandlers.onSubscribe;
    handlers.onUnsubscribe = newHandlers.onUnsubscribe;
    handlers.onClientAdvertise = newHandlers.onClientAdvertise;
    handlers.onClientUnadvertise = newHandlers.onClientUnadvertise;
    handlers.onClientMessage = newHandlers.onClientMessage;
    handlers.onGetParameters = newHandlers.onGetParameters;
    handlers.onSetParameters = newHandlers.onSetParameters;
    handlers.onParameterSubscription = newHandlers.onParameterSubscription;
    handlers.onServiceRequest = newHandlers.onServiceRequest;
    handlers.onConnectionGraphSubscription = newHandlers.onConnectionGraphSubscription;
    handlers.onFetchAsset = newHandlers.onFetchAsset;
}

// ---------------------------------------------------------------------------------------------
// Start, stop and the I/O thread

template <typename C>
void Server<C>::start(const std::string& host, std::uint16_t port) {
    // The thread pointer is the mark of a started server, set by the last step of a start that
    // succeeds.
    if(ioThread) throw std::runtime_error("Server already started");
    const std::string portText = std::to_string(port);

    // An empty host is passed as absent, so it resolves to the loopback addresses.
    Tcp::resolver resolver(endpoint.get_io_service());
    // Leaving out the passive flag is what makes an empty host mean loopback and not all
    // interfaces. This overload throws for a name that does not resolve; the check below covers an
    // empty result.
    const auto results = resolver.resolve(host, portText, Tcp::resolver::flags());
    if(results.empty()) {
        endpoint.get_elog().write(elevel::library, "asio::listen could not resolve the supplied host or service");
        throw std::runtime_error("Failed to listen on port " + portText + ": Invalid host or service");
    }

    std::error_code ec;
    // Only the first address is bound: a host name with both an IPv6 and an IPv4 address listens
    // on whichever the resolver lists first.
    endpoint.listen(results.begin()->endpoint(), ec);
    if(ec) throw std::runtime_error("Failed to listen on port " + portText + ": " + ec.message());

    // Everything that can fail is done before the I/O thread starts: a start that throws leaves
    // no thread and no listening socket behind.
    const auto abandon = [this](const std::string& reason) {
        // An error from closing is ignored, since the reason that led here is the one to report.
        std::error_code closeError;
        endpoint.stop_listening(closeError);
        throw std::runtime_error(reason);
    };
    boost::system::error_code localError;
    // Asked of the socket and not taken from the arguments: with port 0 the system chooses, and
    // the log line below must show the real port.
    const auto local = endpoint.get_local_endpoint(localError);
    if(localError) abandon("Failed to resolve the local endpoint: " + localError.message());
    // An accept has to be pending before the loop runs, or endpoint.run would find no work and
    // return at once.
    if(const std::error_code acceptError = acceptNext()) abandon("Failed to start accepting connections: " + acceptError.message());

    const std::string scheme = options.tlsEnabled ? "wss" : "ws";
    logInfo("WebSocket server listening at " + scheme + "://" + IPAddressToString(local.address()) + ":" + std::to_string(local.port()));
    // From here on the acceptor, the retry timer and the state of the connections belong to this
    // thread; other threads post to the io_service to reach them.
    ioThread = std::make_unique<std::thread>(&Server::runLoop, this);
}

template <typename C>
std::error_code Server<C>::acceptNext() {
    // Arms one accept and returns without waiting; handleAccept follows on the I/O thread. It is
    // called from start, before that thread exists, and from resumeAccepting, which requires the
    // Idle state, so two accepts are not pending together.
    std::error_code ec;
    if(!endpoint.is_listening()) return websocketpp::error::make_error_code(websocketpp::error::async_accept_not_listening);
    const ConnectionPtr con = endpoint.get_connection();
    if(!con) return websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
    // The lambda holds con and so keeps the new connection alive while the accept waits.
    endpoint.async_accept(con, [this, con](const std::error_code& acceptError) { handleAccept(con, acceptError); }, ec);
    if(ec) {
        con->terminate(std::error_code());
        return ec;
    }
    acceptState = AcceptState::Accepting;
    return {};
}

template <typename C>
void Server<C>::handleAccept(const ConnectionPtr& con, const std::error_code& ec) {
    // The pending accept is over whatever its result, so the state changes before any return.
    // Should a later step throw, runLoop calls resumeAccepting, which finds Idle and arms the next
    // accept.
    acceptState = AcceptState::Idle;
    if(ec == websocketpp::error::operation_canceled) return;  // the listening socket was closed
    if(ec) {
        // Typically out of descriptors: the next accept would fail at once again, so the loop
        // pauses before it tries, instead of spinning on the I/O thread and flooding the log.
        con->terminate(std::error_code());
        // Logged for the first failure of a row only; the next accept that succeeds clears the
        // flag and logs the recovery.
        if(!acceptFailing) logError("Failed to accept a connection (" + ec.message() + "); accepting again every " + std::to_string(kAcceptRetryPause.count()) + " ms");
        acceptFailing = true;
        // This state keeps resumeAccepting, should runLoop call it meanwhile, from arming an
        // accept before the pause is over.
        acceptState = AcceptState::Pausing;
        acceptRetryTimer->expires_after(kAcceptRetryPause);
        // A cancelled timer also calls back, with an error: stopListening cancels it, and then no
        // accept is armed.
        acceptRetryTimer->async_wait([this](const boost::system::error_code& waitError) {
            acceptState = AcceptState::Idle;
            if(!waitError) resumeAccepting();
        });
        return;
    }
    if(acceptFailing) logInfo("Accepting connections again");
    acceptFailing = false;
    const auto failure = setCloseOnExec(con->get_raw_socket().native_handle());
    if(!failure.empty()) logError("Failed to mark a connection close-on-exec: " + failure);
    // This begins the handshake and returns, so a slow client does not hold up the accept armed
    // next.
    con->start();
    resumeAccepting();
}

template <typename C>
void Server<C>::resumeAccepting() {
    // Does nothing unless the accept loop is idle on a listening socket. That is why runLoop can
    // call it after any exception: an accept in flight or a running pause carries on by itself.
    if(acceptState != AcceptState::Idle || !endpoint.is_listening()) return;
    if(const std::error_code ec = acceptNext()) logError("Failed to accept connections again: " + ec.message());
}

template <typename C>
void Server<C>::runLoop() {
    logInfo("WebSocket server run loop started");
    // A handler's exception must not end the loop while clients are served: it is logged and the
    // loop goes on (the handlers catch their own; this is the last guard).
    for(;;) {
        try {
            // Returns normally when no work is left or the endpoint was stopped, which ends the
            // loop. After an exception from a handler asio allows run to be called again without a
            // restart.
            endpoint.run();
            break;
        } catch(const std::exception& e) {
            logError(std::string("Exception in the WebSocket server run loop: ") + e.what());
        } catch(...) {
            logError("Exception in the WebSocket server run loop");
        }
        // The exception may have cut the accept loop short: while listening, it is armed again.
        resumeAccepting();
    }
    logInfo("WebSocket server run loop stopped");
}

template <typename C>
void Server<C>::stop() {
    // Not to be called on the I/O thread, which this method waits for and joins.
    if(endpoint.stopped()) {
        // The loop may have ended by itself: its thread is still joined.
        if(ioThread && ioThread->joinable()) ioThread->join();
        ioThread.reset();
        return;
    }
    logInfo("Stopping WebSocket server");

    // Comes first, so that no further connection is accepted while the list of those to close is
    // gathered.
    stopListening();

    std::vector<ConnectionPtr> connections;
    {
        // The handles are resolved under the lock and the connections closed without it, because
        // the close handler needs clientsMutex exclusively.
        std::shared_lock<std::shared_mutex> lock(clientsMutex);
        connections.reserve(_clients.size());
        for(const auto& [hdl, client] : _clients) {
            std::error_code lookupError;
            // The lookup with an error code skips a connection that has gone meanwhile, instead of
            // throwing.
            if(auto con = endpoint.get_con_from_hdl(hdl, lookupError); !lookupError && con) connections.push_back(std::move(con));
        }
    }

    if(!connections.empty()) {
        logInfo("Closing " + std::to_string(connections.size()) + " client connection(s)");
        // A connection's state belongs to the I/O thread, which reads it while handling frames:
        // the closing handshakes start there.
        const auto closeAll = [this, connections] {
            for(const auto& con : connections) {
                // Reported for each connection by itself, so one that is already closing does not
                // keep the others from their closing handshake.
                std::error_code closeError;
                con->close(websocketpp::close::status::going_away, "server shutdown", closeError);
                if(closeError) logError("Failed to close connection: " + closeError.message());
            }
        };
        if(ioThread) {
            // The lambda has its own copy of the list, so the connections stay alive until it has
            // run.
            boost::asio::post(endpoint.get_io_service(), closeAll);
        } else {
            closeAll();
        }
    }

    // The I/O thread runs the closing handshakes; the loop ends by itself once no connection and
    // no accept is left. Bounded wait, then the loop is stopped whatever is still open.
    if(ioThread) {
        for(int step = 0; step < kShutdownSteps && !endpoint.stopped(); ++step) std::this_thread::sleep_for(kShutdownStep);
        if(!endpoint.stopped()) forceStop(connections);
    }
    logInfo("All WebSocket connections closed");

    if(ioThread) {
        logInfo("Waiting for WebSocket server run loop to terminate");
        // forceStop may have joined the thread already, which joinable tells. The reset makes the
        // server count as not started.
        if(ioThread->joinable()) ioThread->join();
        ioThread.reset();
        logInfo("WebSocket server run loop terminated");
    }
    {
        // The close handler removes a client's entry; what is left belongs to clients whose close
        // did not run, and goes without unsubscribe or unadvertise callbacks.
        std::unique_lock<std::shared_mutex> lock(clientsMutex);
        _clients.clear();
    }
}

template <typename C>
void Server<C>::stopListening() {
    // Without an I/O thread nothing else uses the acceptor, so it can be closed right here.
    if(!ioThread) {
        std::error_code ec;
        if(endpoint.is_listening()) endpoint.stop_listening(ec);
        return;
    }
    // The acceptor is the I/O thread's: it is closed there, with a bounded wait for it.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared with the posted lambda because the wait below can time out: the lambda
    // may then run after this method has returned and still needs it.
    std::future<void> closed = done->get_future();
    boost::asio::post(endpoint.get_io_service(), [this, done] {
        std::error_code ec;
        // A waiting retry timer counts as work and would keep the loop alive for the rest of its
        // pause. Once cancelled, its handler runs with an error and arms nothing.
        acceptRetryTimer->cancel();
        if(endpoint.is_listening()) endpoint.stop_listening(ec);
        done->set_value();
    });
    if(closed.wait_for(kShutdownStep * kShutdownSteps) != std::future_status::ready) logError("The listening socket was not closed in time");
}

template <typename C>
void Server<C>::forceStop(const std::vector<ConnectionPtr>& connections) {
    if(!connections.empty()) logError("Failed to close all connections, forcefully stopping");
    // The order matters: stop makes run return, the join proves that it has, and only then may
    // this thread touch the state of the connections.
    endpoint.stop();
    if(ioThread && ioThread->joinable()) ioThread->join();
    // No other thread runs the transport now: terminate each connection here, and let the
    // handlers that this makes ready (the close handler among them) run on this thread.
    for(const auto& con : connections) {
        logError("Terminating connection to " + remoteEndpointString(con->get_handle()));
        con->terminate(std::error_code());
    }
    // A stopped io_service runs no handler until it is restarted, so without this the polling
    // below would do nothing.
    endpoint.get_io_service().restart();
    // Runs the handlers that are ready, without blocking, until a round finds none. The bound
    // keeps handlers that go on making new work from holding stop for ever.
    for(int round = 0; round < kShutdownSteps && endpoint.poll() > 0; ++round) {
    }
    // Back to the stopped state, which the first check of a later stop relies on.
    endpoint.stop();
}

template <typename C>
std::uint16_t Server<C>::getPort() {
    // Reads the port from the listening socket, so it also gives the result of a start with port
    // 0. Before start, or after stop, there is no such socket and the call throws.
    boost::system::error_code ec;
    const auto local = endpoint.get_local_endpoint(ec);
    if(ec) throw std::runtime_error("Server not listening on any port. Has it been started before?");
    return local.port();
}

template <typename C>
std::string Server<C>::remoteEndpointString(ConnHandle clientHandle) {
    // Looks the client up without throwing, because log lines and error paths ask for clients that
    // may be gone already.
    std::error_code ec;
    const ConnectionPtr con = endpoint.get_con_from_hdl(clientHandle, ec);
    if(ec || !con) return "(unknown)";
    return con->get_remote_endpoint();
}

// ---------------------------------------------------------------------------------------------
// Client sessions

template <typename C>
void Server<C>::handleConnectionOpened(ConnHandle hdl) {
    // Runs on the I/O thread: an exception let through here would unwind endpoint.run and
    // interrupt the serving of all clients.
    try {
        openClient(hdl);
    } catch(const std::exception& e) {
        logError(std::string("Failed to open a client session: ") + e.what());
    } catch(...) {
        logError("Failed to open a client session");
    }
}

template <typename C>
void Server<C>::openClient(ConnHandle hdl) {
    const ConnectionPtr con = endpoint.get_con_from_hdl(hdl);
    const std::string endpointText = remoteEndpointString(hdl);
    logInfo("Client " + endpointText + " connected via " + con->get_resource());
    {
        std::unique_lock<std::shared_mutex> lock(clientsMutex);
        // Versions 7, 8 and 13 share the frame layout that deliverMessage writes by itself for
        // shared payloads. A client with any other version gets frames built by the transport.
        const std::string& version = con->get_request_header("Sec-WebSocket-Version");
        const bool sharesFrames = version == "7" || version == "8" || version == "13";
        // Registered before the channel snapshot is taken. addChannels fills its table first and
        // then walks the clients, so a channel added at this moment is found by one side or by
        // both: it may be announced twice, but not missed.
        _clients.emplace(hdl, ClientInfo{endpointText, hdl, {}, {}, false, sharesFrames});
    }

    // Starts as an object, so that a server without metadata sends {} and not null.
    json metadata = json::object();
    for(const auto& [key, value] : options.metadata) metadata[key] = value;
    const json serverInfo = {
        {"op", "serverInfo"},
        {"name", serverName},
        {"capabilities", options.capabilities},
        {"supportedEncodings", options.supportedEncodings},
        {"metadata", metadata},
        {"sessionId", options.sessionId},
    };
    sendJsonRaw(hdl, serverInfo.dump());

    std::vector<Channel> channelList;
    {
        // Copied under the lock; turning the list into text and sending it happen afterwards and
        // hold up no thread that adds or removes channels.
        std::shared_lock<std::shared_mutex> lock(channelsMutex);
        channelList.reserve(channels.size());
        for(const auto& [id, channel] : channels) channelList.push_back(channel);
    }
    sendJson(hdl, json{{"op", "advertise"}, {"channels", channelList}});

    std::vector<Service> serviceList;
    {
        std::shared_lock<std::shared_mutex> lock(servicesMutex);
        serviceList.reserve(services.size());
        // The table keeps the id as its key, so the two are joined here for the announcement.
        for(const auto& [id, service] : services) serviceList.emplace_back(service, id);
    }
    sendJson(hdl, json{{"op", "advertiseServices"}, {"services", serviceList}});
}

template <typename C>
void Server<C>::handleConnectionClosed(ConnHandle hdl) {
    try {
        closeClient(hdl);
    } catch(const std::exception& e) {
        logError(std::string("Failed to close a client session: ") + e.what());
    } catch(...) {
        logError("Failed to close a client session");
    }
}

template <typename C>
void Server<C>::closeClient(ConnHandle hdl) {
    std::string endpointName;
    std::unordered_map<ChannelId, SubscriptionId> subscriptions;
    std::unordered_set<ClientChannelId> advertisedIds;
    bool graphSubscribed = false;
    {
        // What the clean-up needs is moved out and the entry erased under one lock; the callbacks
        // then run without it and may call the server. A worker still busy with this client finds
        // no entry: _clients.at throws there, which ends that request.
        std::unique_lock<std::shared_mutex> lock(clientsMutex);
        const auto it = _clients.find(hdl);
        if(it == _clients.end()) {
            logError("Client " + remoteEndpointString(hdl) + " disconnected but not found in _clients");
            return;
        }
        endpointName = it->second.endpointName;
        logInfo("Client " + endpointName + " disconnected");
        subscriptions = std::move(it->second.channelSubscriptions);
        advertisedIds = std::move(it->second.advertisedChannelIds);
        graphSubscribed = it->second.connectionGraphSubscribed;
        _clients.erase(it);
    }

    // Each callback is guarded on its own, since an exception from one must not skip the clean-up
    // that follows.
    const auto guarded = [this](const auto& callback) {
        try {
            callback();
        } catch(const std::exception& e) {
            logError(std::string("Exception caught when closing connection: ") + e.what());
        } catch(...) {
            logError("Exception caught when closing connection");
        }
    };

    // The ids come from the client's entry and not from clientChannels, so clientChannelsMutex is
    // not held while the application is called.
    for(const ClientChannelId id : advertisedIds) {
        logInfo("Client " + endpointName + " unadvertising channel " + std::to_string(id) + " due to disconnect");
        if(handlers.onClientUnadvertise) guarded([&] { handlers.onClientUnadvertise(id, hdl); });
    }
    {
        // Taken after clientsMutex was released. handleAdvertise locks clientChannelsMutex first
        // and clientsMutex inside it, so nesting them the other way round here could deadlock.
        std::unique_lock<std::shared_mutex> lock(clientChannelsMutex);
        clientChannels.erase(hdl);
    }
    if(handlers.onUnsubscribe) {
        for(const auto& subscription : subscriptions) {
            const auto channelId = subscription.first;
            guarded([&] { handlers.onUnsubscribe(channelId, hdl); });
        }
    }

    std::unordered_set<std::string> parameterNames;
    {
        std::lock_guard<std::mutex> lock(clientParameterSubscriptionsMutex);
        // Removed before the test for orphaned names, which would otherwise count the leaving
        // client as a subscriber.
        if(const auto it = clientParameterSubscriptions.find(hdl); it != clientParameterSubscriptions.end()) {
            parameterNames = std::move(it->second);
            clientParameterSubscriptions.erase(it);
        }
    }
    unsubscribeParamsWithoutSubscriptions(hdl, parameterNames);

    if(graphSubscribed) {
        bool lastSubscriber = false;
        {
            std::unique_lock<std::shared_mutex> lock(connectionGraphMutex);
            // Each marked client adds one to this count. The mark was read in the step that erased
            // the entry, so handleUnsubscribeConnectionGraph cannot take the same subscription
            // back a second time.
            lastSubscriber = --connectionGraphSubscriberCount == 0;
        }
        // The callback runs without the graph lock, so it may hand the server a new graph.
        if(lastSubscriber && handlers.onConnectionGraphSubscription) {
            logInfo("Unsubscribing from connection graph updates.");
            guarded([&] { handlers.onConnectionGraphSubscription(false); });
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Incoming message dispatch

template <typename C>
void Server<C>::handleMessage(ConnHandle hdl, MessagePtr msg) {
    try {
        const Opcode opcode = msg->get_opcode();
        // Read before msg is moved into the lambda, which leaves this pointer empty.
        const std::size_t bytes = msg->get_payload().size();
        // Counted against its connection until handled: past a mark the connection reads no more
        // (InputBacklog), so one client's flood cannot fill the queue that every client shares.
        auto waiting = std::make_shared<WaitingInput>(endpoint.get_con_from_hdl(hdl)->inputBacklog(), bytes);
        // From here on a worker has the message. With several workers two messages of one client
        // can be handled at the same time, which is why the handlers decide anew under the
        // exclusive lock what they had only looked up before.
        callbackQueue->addCallback(
            [this, hdl, msg = std::move(msg), opcode, waiting = std::move(waiting)] {
                handleTask(hdl, msg, opcode);
                // Given back after the handler has returned, so the count covers the time in the
                // queue and the time of handling.
                waiting->release();
            },
            bytes);
    } catch(const std::exception& e) {
        logError(std::string("Failed to queue a client message: ") + e.what());
    }
}

template <typename C>
void Server<C>::handleTask(ConnHandle hdl, const MessagePtr& msg, Opcode opcode) {
    try {
        // Text frames carry JSON operations and binary frames the opcodes of ClientBinaryOpcode;
        // any other kind is ignored.
        if(opcode == websocketpp::frame::opcode::text) {
            handleTextMessage(hdl, msg);
        } else if(opcode == websocketpp::frame::opcode::binary) {
            handleBinaryMessage(hdl, msg);
        }
    } catch(const std::exception& e) {
        // Reached by messages that do not parse, have no op or name an unknown one. Errors of the
        // operation itself are caught in handleTextMessage, which can add its name.
        sendStatusAndLogMsg(hdl, StatusLevel::Error, e.what());
    } catch(...) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Exception occurred when executing message handler");
    }
}

template <typename C>
bool Server<C>::hasCapability(const std::string& capability) const {
    return std::find(options.capabilities.begin(), options.capabilities.end(), capability) != options.capabilities.end();
}

template <typename C>
void Server<C>::handleTextMessage(ConnHandle hdl, const MessagePtr& msg) {
    const std::string& text = msg->get_payload();
    const json payload = parseClientJson(text.begin(), text.end());
    // Throws when op is missing, is no string, or the payload is no object.
    const std::string op = payload.at("op").get<std::string>();

    // Checked before the handler, so that the client is told which of the two the server lacks.
    if(const auto it = textOpCapabilities().find(op); it != textOpCapabilities().end() && !hasCapability(it->second)) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Operation '" + op + "' not supported as server capability '" + it->second + "' is missing");
        return;
    }

    const std::uint32_t opHash = operationHash(op);
    bool callbackSet = false;
    // This switch only finds out whether the handler is set, and dispatchOperation switches over
    // the same hash again to run it. A new operation needs a case in both: missing here it is
    // refused as unknown, missing there it silently does nothing.
    switch(opHash) {
        case kSubscribe:
            callbackSet = static_cast<bool>(handlers.onSubscribe);
            break;
        case kUnsubscribe:
            callbackSet = static_cast<bool>(handlers.onUnsubscribe);
            break;
        case kAdvertise:
            callbackSet = static_cast<bool>(handlers.onClientAdvertise);
            break;
        case kUnadvertise:
            callbackSet = static_cast<bool>(handlers.onClientUnadvertise);
            break;
        case kGetParameters:
            callbackSet = static_cast<bool>(handlers.onGetParameters);
            break;
        case kSetParameters:
            callbackSet = static_cast<bool>(handlers.onSetParameters);
            break;
        case kSubscribeParameterUpdates:
        case kUnsubscribeParameterUpdates:
            // One handler serves both directions and is told by an argument which of them is
            // meant.
            callbackSet = static_cast<bool>(handlers.onParameterSubscription);
            break;
        case kSubscribeConnectionGraph:
        case kUnsubscribeConnectionGraph:
            callbackSet = static_cast<bool>(handlers.onConnectionGraphSubscription);
            break;
        case kFetchAsset:
            callbackSet = static_cast<bool>(handlers.onFetchAsset);
            break;
        default:
            // Thrown and not sent, as handleTask turns it into a status for the client.
            throw std::runtime_error("Unknown operation: " + std::to_string(opHash));
    }
    if(!callbackSet) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Operation '" + op + "' not supported as server handler function is missing");
        return;
    }

    try {
        // The handlers below throw without naming the operation; the catch clauses add it, so that
        // a client with several requests under way can tell which one failed.
        dispatchOperation(opHash, payload, hdl);
    } catch(const ExeptionWithId<std::uint32_t>& e) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, std::string(e.what()) + " (op: " + op + ", id: " + std::to_string(e.getId()) + ")");
    } catch(const std::exception& e) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, std::string(e.what()) + " (op: " + op + ")");
    } catch(...) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Failed to execute handler (op: " + op + ")");
    }
}

template <typename C>
void Server<C>::dispatchOperation(std::uint32_t opHash, const json& payload, ConnHandle hdl) {
    switch(opHash) {
        case kSubscribe:
            return handleSubscribe(payload, hdl);
        case kUnsubscribe:
            return handleUnsubscribe(payload, hdl);
        case kAdvertise:
            return handleAdvertise(payload, hdl);
        case kUnadvertise:
            return handleUnadvertise(payload, hdl);
        case kGetParameters:
            return handleGetParameters(payload, hdl);
        case kSetParameters:
            return handleSetParameters(payload, hdl);
        case kSubscribeParameterUpdates:
            return handleSubscribeParameterUpdates(payload, hdl);
        case kUnsubscribeParameterUpdates:
            return handleUnsubscribeParameterUpdates(payload, hdl);
        case kSubscribeConnectionGraph:
            return handleSubscribeConnectionGraph(hdl);
        case kUnsubscribeConnectionGraph:
            return handleUnsubscribeConnectionGraph(hdl);
        case kFetchAsset:
            return handleFetchAsset(payload, hdl);
        // Not reached through handleTextMessage, which throws for an unknown hash before it calls
        // this.
        default:
            return;
    }
}

template <typename C>
void Server<C>::handleBinaryMessage(ConnHandle hdl, const MessagePtr& msg) {
    const std::string& frame = msg->get_payload();
    // Reading the opcode needs one byte. The longer headers are checked by the handler of each
    // opcode.
    if(frame.empty()) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Received an empty binary message");
        return;
    }
    const auto opcode = static_cast<std::uint8_t>(frame[0]);
    if(const auto it = binaryOpCapabilities().find(opcode); it != binaryOpCapabilities().end() && !hasCapability(it->second)) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error,
                            "Binary operation '" + std::to_string(opcode) + "' not supported as server capability '" + it->second + "' is missing");
        return;
    }
    switch(opcode) {
        case static_cast<std::uint8_t>(ClientBinaryOpcode::ChannelMessage):
            // Without a handler a channel message is ignored and no status is sent, whereas a
            // service call goes on to handleServiceCall, which reports the missing handler itself.
            if(handlers.onClientMessage) handleClientMessageData(frame, hdl);
            return;
        case static_cast<std::uint8_t>(ClientBinaryOpcode::ServiceCall):
            handleServiceCall(frame, hdl);
            return;
        default:
            sendStatusAndLogMsg(hdl, StatusLevel::Error, "Unrecognized client opcode " + std::to_string(opcode));
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

template <typename C>
void Server<C>::handleSubscribe(const json& payload, ConnHandle hdl) {
    // Entries are handled one by one. A refused entry is reported and skipped, but a malformed one
    // throws: the rest of the list is then not looked at, while subscriptions made before it stay.
    for(const json& subscription : requireArray(payload, "subscriptions")) {
        const SubscriptionId subId = requireUint32(subscription, "id");
        const ChannelId channelId = requireUint32(subscription, "channelId");

        bool idUsed = false;
        bool channelSubscribed = false;
        {
            std::shared_lock<std::shared_mutex> lock(clientsMutex);
            const auto& subs = _clients.at(hdl).channelSubscriptions;
            // The map is keyed by channel, so an id has to be searched among the values. A client
            // thus has at most one subscription per channel, and its ids must differ from each
            // other.
            idUsed = std::any_of(subs.begin(), subs.end(), [&](const auto& entry) { return entry.second == subId; });
            channelSubscribed = subs.count(channelId) != 0;
        }
        if(idUsed) {
            sendStatusAndLogMsg(hdl, StatusLevel::Error, "Client subscription id " + std::to_string(subId) + " was already used; ignoring subscription");
            continue;
        }
        bool channelExists = false;
        {
            std::shared_lock<std::shared_mutex> lock(channelsMutex);
            channelExists = channels.count(channelId) != 0;
        }
        if(!channelExists) {
            sendStatusAndLogMsg(hdl, StatusLevel::Warning, "Channel " + std::to_string(channelId) + " is not available; ignoring subscription");
            continue;
        }
        if(channelSubscribed) {
            sendStatusAndLogMsg(hdl, StatusLevel::Warning,
                                "Client is already subscribed to channel " + std::to_string(channelId) + "; ignoring subscription");
            continue;
        }

        // Recorded first and reported only when this request inserted the entry; a failing
        // callback takes it out again.
        bool inserted = false;
        {
            std::unique_lock<std::shared_mutex> lock(clientsMutex);
            // The client may have closed since the first look, in which case at throws. emplace
            // yields false when another worker has subscribed the same channel in between.
            inserted = _clients.at(hdl).channelSubscriptions.emplace(channelId, subId).second;
        }
        // The request that did insert the entry calls the handler, so the application hears of the
        // subscription once.
        if(!inserted) continue;
        try {
            // Called without a lock, so the handler may use the server, for example to send the
            // channel's last message at once: deliverMessage already finds the subscription.
            handlers.onSubscribe(channelId, hdl);
        } catch(...) {
            std::unique_lock<std::shared_mutex> lock(clientsMutex);
            // Looked up with find, because the client may have closed while the callback ran.
            if(const auto it = _clients.find(hdl); it != _clients.end()) it->second.channelSubscriptions.erase(channelId);
            throw;
        }
    }
}

template <typename C>
void Server<C>::handleUnsubscribe(const json& payload, ConnHandle hdl) {
    for(const json& element : requireArray(payload, "subscriptionIds")) {
        const SubscriptionId subId = toUint32(element);
        std::optional<ChannelId> channelId;
        {
            // Search and removal share one exclusive lock: of two requests with the same id only
            // one finds the entry, so onUnsubscribe runs once for it.
            std::unique_lock<std::shared_mutex> lock(clientsMutex);
            auto& subs = _clients.at(hdl).channelSubscriptions;
            const auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& entry) { return entry.second == subId; });
            if(it != subs.end()) {
                channelId = it->first;
                subs.erase(it);
            }
        }
        if(!channelId) {
            sendStatusAndLogMsg(hdl, StatusLevel::Warning, "Client subscription id " + std::to_string(subId) + " did not exist; ignoring unsubscription");
            continue;
        }
        // The lock is released and the entry gone by now, so a message sent from inside the
        // handler no longer reaches this subscription.
        handlers.onUnsubscribe(*channelId, hdl);
    }
}

// ---------------------------------------------------------------------------------------------
// Client-published channels

template <typename C>
void Server<C>::handleAdvertise(const json& payload, ConnHandle hdl) {
    // Held for the whole request, handler calls included. Meanwhile messages on client channels
    // wait, for all clients, because handleClientMessageData needs this lock too. Where
    // clientsMutex is needed as well, it is taken inside this one.
    std::unique_lock<std::shared_mutex> channelsLock(clientChannelsMutex);
    auto& table = clientChannels[hdl];
    for(const json& channel : requireArray(payload, "channels")) {
        const ClientChannelId id = requireUint32(channel, "id");
        // Covers an id repeated within this request as well, since accepted channels enter the
        // table as the loop goes on.
        if(table.count(id) != 0) {
            sendStatusAndLogMsg(hdl, StatusLevel::Error, "Channel " + std::to_string(id) + " was already advertised");
            continue;
        }
        const std::string topic = requireString(channel, "topic");
        // Comes before the patterns are tried: common std::regex implementations recurse with the
        // length of the text, so a very long topic could exhaust the stack.
        if(topic.size() > kMaxClientTopicLength) {
            sendStatusAndLogMsg(hdl, StatusLevel::Error,
                                "Can't advertise channel " + std::to_string(id) + ", topic longer than " + std::to_string(kMaxClientTopicLength) + " bytes");
            continue;
        }
        // The whole topic must match: the pattern /cmd admits /cmd but not /cmd_vel. An empty
        // whitelist admits nothing.
        const bool whitelisted = std::any_of(options.clientTopicWhitelist.begin(), options.clientTopicWhitelist.end(),
                                             [&](const std::regex& pattern) { return std::regex_match(topic, pattern); });
        if(!whitelisted) {
            sendStatusAndLogMsg(hdl, StatusLevel::Error, "Can't advertise channel " + std::to_string(id) + ", topic '" + topic + "' not whitelisted");
            continue;
        }
        // All fields are read before the handler is called, so a missing one throws while nothing
        // is recorded yet.
        ClientAdvertisement advertisement{id, topic, requireString(channel, "encoding"), requireString(channel, "schemaName"), {}};
        // The handler comes before the records: when it throws, neither table lists the channel
        // and the rest of the request is abandoned.
        handlers.onClientAdvertise(advertisement, hdl);
        std::unique_lock<std::shared_mutex> clientsLock(clientsMutex);
        // The client's entry goes first because at throws for a client that has closed, and the
        // channel table is then left without this channel. closeClient later uses these ids to
        // tell the application what ended.
        _clients.at(hdl).advertisedChannelIds.insert(id);
        table.emplace(id, std::move(advertisement));
    }
}

template <typename C>
void Server<C>::handleUnadvertise(const json& payload, ConnHandle hdl) {
    std::unique_lock<std::shared_mutex> channelsLock(clientChannelsMutex);
    const auto entry = clientChannels.find(hdl);
    if(entry == clientChannels.end()) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Client has no advertised channels");
        return;
    }
    auto& table = entry->second;
    for(const json& element : requireArray(payload, "channelIds")) {
        const ClientChannelId id = toUint32(element);
        // An id that is not advertised is passed over without a status.
        if(table.count(id) == 0) continue;
        // The records are removed after the handler, so a handler that throws leaves the channel
        // advertised.
        handlers.onClientUnadvertise(id, hdl);
        std::unique_lock<std::shared_mutex> clientsLock(clientsMutex);
        _clients.at(hdl).advertisedChannelIds.erase(id);
        table.erase(id);
    }
}

template <typename C>
void Server<C>::handleClientMessageData(const std::string& frame, ConnHandle hdl) {
    // A frame of exactly 5 bytes is accepted: it is a message with an empty body.
    if(frame.size() < kClientMessageHeaderSize) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Invalid message length " + std::to_string(frame.size()));
        return;
    }
    // Taken before the lock, so that waiting for it does not shift the time. It is the time at
    // which a worker took up the message, and serves as both log time and publish time.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ClientChannelId channelId = readUint32(frame, 1);

    // Shared, so that several workers can pass messages on at once. It stays held during the
    // handler, which keeps the channel from being unadvertised under it.
    std::shared_lock<std::shared_mutex> lock(clientChannelsMutex);
    const auto entry = clientChannels.find(hdl);
    if(entry == clientChannels.end()) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Client has no advertised channels");
        return;
    }
    const auto channel = entry->second.find(channelId);
    if(channel == entry->second.end()) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Channel " + std::to_string(channelId) + " is not advertised");
        return;
    }
    ClientMessage message;
    message.logTime = now;
    message.publishTime = now;
    message.sequence = 0;
    message.advertisement = channel->second;
    // Length and data cover the whole frame, header included, so the body starts at offset 5: a
    // body of 8 bytes gives a dataLength of 13.
    message.dataLength = frame.size();
    message.data.assign(frame.begin(), frame.end());
    try {
        handlers.onClientMessage(message, hdl);
    } catch(const ClientChannelError& e) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, e.what());
    } catch(...) {
        // Any other exception is answered with this fixed text; its own does not reach the client.
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "clientPublish: Failed to execute handler");
    }
}

// ---------------------------------------------------------------------------------------------
// Services

template <typename C>
std::vector<ServiceId> Server<C>::addServices(const std::vector<ServiceWithoutId>& newServices) {
    if(newServices.empty()) return {};
    std::vector<ServiceId> ids;
    ids.reserve(newServices.size());
    // Held until the announcement is out, so that removeServices on another thread cannot announce
    // the end of a service before its beginning. Both methods take servicesMutex first and
    // clientsMutex inside it.
    std::unique_lock<std::shared_mutex> servicesLock(servicesMutex);
    json list = json::array();
    for(const auto& service : newServices) {
        if(!service.request && !service.requestSchema) {
            throw std::runtime_error("Invalid service definition: Either `request` or `requestSchema` must be defined");
        }
        if(!service.response && !service.responseSchema) {
            throw std::runtime_error("Invalid service definition: Either `response` or `responseSchema` must be defined");
        }
        // Ids come from a running counter and not from freed numbers, so a late call to a removed
        // service does not reach a newer one.
        const ServiceId id = ++nextServiceId;
        services.emplace(id, service);
        ids.push_back(id);
        list.push_back(Service(service, id));
    }
    const std::string text = json{{"op", "advertiseServices"}, {"services", std::move(list)}}.dump();
    std::shared_lock<std::shared_mutex> clientsLock(clientsMutex);
    // The text is made once and sent to each client in turn.
    for(const auto& [hdl, client] : _clients) sendJsonRaw(hdl, text);
    return ids;
}

template <typename C>
void Server<C>::removeServices(const std::vector<ServiceId>& serviceIds) {
    std::unique_lock<std::shared_mutex> servicesLock(servicesMutex);
    std::vector<ServiceId> removed;
    for(const ServiceId id : serviceIds) {
        // Only ids that were in the table are announced; unknown ids and repeats fall out here.
        if(services.erase(id) != 0) removed.push_back(id);
    }
    if(removed.empty()) return;
    const std::string text = json{{"op", "unadvertiseServices"}, {"serviceIds", removed}}.dump();
    std::shared_lock<std::shared_mutex> clientsLock(clientsMutex);
    for(const auto& [hdl, client] : _clients) sendJsonRaw(hdl, text);
}

template <typename C>
void Server<C>::sendServiceResponse(ConnHandle clientHandle, const ServiceResponse& response) {
    // Sized in advance, because write fills the memory behind the opcode byte and is given no
    // length.
    std::vector<std::uint8_t> frame(1 + response.size(), 0);
    frame[0] = static_cast<std::uint8_t>(ServerBinaryOpcode::ServiceCallResponse);
    response.write(frame.data() + 1);
    sendBinary(clientHandle, frame.data(), frame.size());
}

template <typename C>
void Server<C>::sendServiceFailure(ConnHandle clientHandle, ServiceId serviceId, std::uint32_t callId, const std::string& message) {
    // The text often quotes the caller's own bytes (a parse error of its payload names what it read),
    // which need not be UTF-8: those bytes go out as U+FFFD, so that the call is always answered.
    const json failure{{"op", "serviceCallFailure"}, {"serviceId", serviceId}, {"callId", callId}, {"message", message}};
    // The first three arguments are the defaults (compact, no ASCII escaping) and are there only
    // to reach the fourth. The default error handler would throw on such bytes.
    sendJsonRaw(clientHandle, failure.dump(-1, ' ', false, json::error_handler_t::replace));
}

template <typename C>
void Server<C>::handleServiceCall(const std::string& frame, ConnHandle hdl) {
    // The same type reads requests and writes responses, as both have one layout behind the
    // opcode.
    ServiceResponse request;
    if(frame.size() < kServiceCallHeaderSize) {
        const std::string text = "Invalid service call request length " + std::to_string(frame.size());
        // A frame this short holds no ids to read, so the failure carries 0 for both service and
        // call.
        sendServiceFailure(hdl, 0, 0, text);
        logError(text);
        return;
    }
    // Starts behind the opcode byte; the length check leaves at least 12 bytes here.
    request.read(reinterpret_cast<const std::uint8_t*>(frame.data()) + 1, frame.size() - 1);
    {
        // Released before the handler runs, so the application may add or remove services from
        // inside it.
        std::shared_lock<std::shared_mutex> lock(servicesMutex);
        if(services.count(request.serviceId) == 0) {
            const std::string text = "Service " + std::to_string(request.serviceId) + " is not advertised";
            sendServiceFailure(hdl, request.serviceId, request.callId, text);
            logError(text);
            return;
        }
    }
    try {
        // Thrown so that a missing handler is answered in the same way as one that fails.
        if(!handlers.onServiceRequest) throw ServiceError(request.serviceId, "No service handler");
        handlers.onServiceRequest(request, hdl);
    } catch(const std::exception& e) {
        sendServiceFailure(hdl, request.serviceId, request.callId, e.what());
        logError(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Prioritised message delivery

template <typename C>
DropReportLimiter& Server<C>::dropReportLimiter() {
    // One limiter per server type, shared by its instances and all their clients: a report about
    // one client also uses up the window for the others.
    static DropReportLimiter limiter;
    return limiter;
}

template <typename C>
void Server<C>::reportDrop(ConnHandle hdl, std::uint8_t priority) {
    if(dropReportLimiter().shouldReport()) {
        sendStatusAndLogMsg(hdl, StatusLevel::Warning, "Message dropped, priority level: " + std::to_string(priority));
    }
}

template <typename C>
void Server<C>::deliverMessage(ConnHandle hdl, ChannelId chanId, std::uint64_t timestamp, MessageBody& body, std::uint8_t priority, bool clientsLockHeld) {
    std::error_code ec;
    const ConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
    // A client that has gone is no error for the sender; the message is simply not sent.
    if(ec || !con) return;

    // The drop decision comes first and reads two atomics: it never waits for the I/O thread.
    ConnectionLoad load;
    if(const auto& counters = con->sendCounters) {
        // Relaxed loads suffice because the figures are a momentary estimate: two threads may both
        // still see room and together go a little past the limit.
        load.queuedFrames = counters->queuedFrames.load(std::memory_order_relaxed);
        load.bufferedBytes = counters->bufferedBytes.load(std::memory_order_relaxed);
    }
    // Throws std::out_of_range for a priority without a limit, and the exception goes on to the
    // caller of the send.
    if(exceedsLimit(options, priority, body.size, load)) {
        reportDrop(hdl, priority);
        return;
    }

    SubscriptionId subId = 0;
    bool sharedFrame = false;
    {
        std::shared_lock<std::shared_mutex> lock(clientsMutex, std::defer_lock);
        // A broadcast already holds this mutex. Locking a std::shared_mutex twice on one thread is
        // undefined and can deadlock as soon as a writer waits between the two.
        if(!clientsLockHeld) lock.lock();
        const auto client = _clients.find(hdl);
        if(client == _clients.end()) return;
        const auto subscription = client->second.channelSubscriptions.find(chanId);
        if(subscription == client->second.channelSubscriptions.end()) return;
        subId = subscription->second;
        // A compressed frame is the connection's own (its deflate context differs per client).
        sharedFrame = client->second.sharesMessageFrames && !options.compressMessages;
    }

    // The 13 header bytes count as message data: a body of 100 bytes makes a message of 113.
    const std::uint64_t dataSize = kMessageDataHeaderSize + static_cast<std::uint64_t>(body.size);
    if(sharedFrame) {
        // The first client on this path has the copy made, and the others of the same broadcast
        // find it in body. When nobody is subscribed, nothing is copied.
        if(!body.shared) body.shared = payloadPool.copy(body.data, body.size);
        namespace frame = websocketpp::frame;
        // The last two arguments say that the frame is final and not masked. Frames from a server
        // carry no mask, so the same body bytes suit all clients and only this short header
        // differs with the subscription id.
        std::string header = frame::prepare_header(frame::basic_header(frame::opcode::binary, dataSize, true, false), frame::extended_header(dataSize));
        header.push_back(static_cast<char>(ServerBinaryOpcode::MessageData));
        appendUint32(header, subId);
        appendUint64(header, timestamp);
        const MessagePtr msg = con->get_message(frame::opcode::binary, 0);
        // The string holds the WebSocket header followed by the 13 bytes that already belong to
        // the message, which is why their number is passed along. The body itself is shared and
        // not copied.
        msg->prepareShared(std::move(header), kMessageDataHeaderSize, body.shared);
        // With nothing queued before it, the frame goes to the socket from this thread.
        const CallerWrite callerWrite;
        // The result is not looked at: a connection that is closing just does not get the message.
        con->send(msg);
        return;
    }

    // For older protocol versions and for compression the transport builds the frame itself, from
    // a copy of the body made for this client.
    const MessagePtr msg = con->get_message(websocketpp::frame::opcode::binary, dataSize);
    std::string& frame = msg->get_raw_payload();
    frame.push_back(static_cast<char>(ServerBinaryOpcode::MessageData));
    appendUint32(frame, subId);
    appendUint64(frame, timestamp);
    // An empty body may come with a null pointer, which append must not be given.
    if(body.size > 0) frame.append(reinterpret_cast<const char*>(body.data), body.size);
    msg->set_compressed(options.compressMessages);
    const CallerWrite callerWrite;
    con->send(msg);
}

template <typename C>
void Server<C>::sendMessage(ConnHandle clientHandle,
                            ChannelId chanId,
                            std::uint64_t timestamp,
                            const std::uint8_t* payload,
                            std::size_t payloadSize,
                            std::uint8_t priority) {
    // The shared pointer starts empty: deliverMessage copies the bytes on either path, so payload
    // need only stay valid until this call returns.
    MessageBody body{payload, payloadSize, nullptr};
    deliverMessage(clientHandle, chanId, timestamp, body, priority, false);
}

template <typename C>
void Server<C>::broadcastMessage(ChannelId chanId, std::uint64_t timestamp, const std::uint8_t* payload, std::size_t payloadSize, std::uint8_t priority) {
    // One body for all clients, so that the shared copy made for the first of them serves the
    // rest.
    MessageBody body{payload, payloadSize, nullptr};
    // Held for the whole round, so no client is added or removed during the iteration; the last
    // argument below tells deliverMessage that it is held.
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) deliverMessage(hdl, chanId, timestamp, body, priority, true);
}

template <typename C>
void Server<C>::broadcastShared(ChannelId chanId, std::uint64_t timestamp, std::shared_ptr<const std::string> payload, std::uint8_t priority) {
    if(!payload) return;
    // Members of a braced list are initialised from left to right, so data and size are read
    // before the last one moves payload away. Moving the pointer does not move the string, so the
    // address stays valid.
    MessageBody body{reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size(), std::move(payload)};
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) deliverMessage(hdl, chanId, timestamp, body, priority, true);
}

// ---------------------------------------------------------------------------------------------
// Status messages

template <typename C>
void Server<C>::sendStatus(ConnHandle hdl, const Status& status) {
    json message = {{"op", "status"}, {"level", static_cast<std::uint8_t>(status.level)}, {"message", status.message}};
    // The optional id is the one by which removeStatus can later name this message.
    if(status.id) message["id"] = *status.id;
    sendJson(hdl, std::move(message));
}

template <typename C>
void Server<C>::sendStatus(const Status& status) {
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) sendStatus(hdl, status);
}

template <typename C>
void Server<C>::sendStatusAndLogMsg(ConnHandle hdl, StatusLevel level, const std::string& message, const std::optional<std::string>& id) {
    // The client's address goes to the log alone; the client gets the bare message.
    const std::string text = remoteEndpointString(hdl) + ": " + message;
    switch(level) {
        case StatusLevel::Info:
            logInfo(text);
            break;
        case StatusLevel::Warning:
            // Warnings go through the error logger too, on its warn channel, which CallbackLogger
            // maps to the Warn level.
            logError(text, elevel::warn);
            break;
        default:
            logError(text);
            break;
    }
    sendStatus(hdl, Status{level, message, id});
}

template <typename C>
void Server<C>::removeStatus(const std::vector<std::string>& statusIds) {
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) sendJson(hdl, json{{"op", "removeStatus"}, {"statusIds", statusIds}});
}

// ---------------------------------------------------------------------------------------------
// Channel advertisement

template <typename C>
std::vector<ChannelId> Server<C>::addChannels(const std::vector<ChannelWithoutId>& newChannels) {
    if(newChannels.empty()) return {};
    std::vector<ChannelId> ids;
    ids.reserve(newChannels.size());
    json list = json::array();
    {
        std::unique_lock<std::shared_mutex> lock(channelsMutex);
        for(const auto& description : newChannels) {
            const ChannelId id = ++nextChannelId;
            Channel channel(id, description);
            // Turned into JSON before the next line moves the channel into the table.
            list.push_back(channel);
            channels.emplace(id, std::move(channel));
            ids.push_back(id);
        }
    }
    // Needs no lock, because list has its own copy of each description.
    const std::string text = json{{"op", "advertise"}, {"channels", std::move(list)}}.dump();
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) sendJsonRaw(hdl, text);
    return ids;
}

template <typename C>
void Server<C>::removeChannels(const std::vector<ChannelId>& channelIds) {
    if(channelIds.empty()) return;
    {
        // The table is emptied first, so that a subscribe request that arrives now is refused
        // while the clients' subscriptions are still being cleared.
        std::unique_lock<std::shared_mutex> lock(channelsMutex);
        for(const ChannelId id : channelIds) channels.erase(id);
    }
    // The ids go out as they were passed in, including those that were not in the table.
    const std::string text = json{{"op", "unadvertise"}, {"channelIds", channelIds}}.dump();
    // Exclusive, because the subscriptions of the clients are changed. onUnsubscribe is not called
    // for subscriptions that end this way.
    std::unique_lock<std::shared_mutex> lock(clientsMutex);
    for(auto& [hdl, client] : _clients) {
        for(const ChannelId id : channelIds) client.channelSubscriptions.erase(id);
        sendJsonRaw(hdl, text);
    }
}

// ---------------------------------------------------------------------------------------------
// Connection graph

template <typename C>
void Server<C>::updateConnectionGraph(const MapOfSets& newPublishedTopics, const MapOfSets& newSubscribedTopics, const MapOfSets& newAdvertisedServices) {
    json published;
    json subscribed;
    json servicesJson;
    std::vector<std::string> removedTopics;
    std::vector<std::string> removedServices;
    {
        // Comparing with the old graph and replacing it happen under one lock, or two updates at
        // once could both be compared with the same old state.
        std::unique_lock<std::shared_mutex> lock(connectionGraphMutex);
        std::unordered_set<std::string> currentTopics;
        std::unordered_set<std::string> currentServices;
        // Both topic maps fill the same currentTopics, so a topic counts as removed only when
        // neither new map has it: one that changes from published to merely subscribed is not
        // listed as removed.
        published = idSetsToJson(newPublishedTopics, "publisherIds", changedEntries(newPublishedTopics, publishedTopics, currentTopics));
        subscribed = idSetsToJson(newSubscribedTopics, "subscriberIds", changedEntries(newSubscribedTopics, subscribedTopics, currentTopics));
        servicesJson = idSetsToJson(newAdvertisedServices, "providerIds", changedEntries(newAdvertisedServices, advertisedServices, currentServices));

        // The union of both old maps, so that a topic with publishers and subscribers is reported
        // as removed once and not twice.
        std::unordered_set<std::string> previousTopics;
        for(const auto& [name, ids] : publishedTopics) previousTopics.insert(name);
        for(const auto& [name, ids] : subscribedTopics) previousTopics.insert(name);
        for(const auto& name : previousTopics) {
            if(currentTopics.count(name) == 0) removedTopics.push_back(name);
        }
        for(const auto& [name, ids] : advertisedServices) {
            if(currentServices.count(name) == 0) removedServices.push_back(name);
        }
        // Replaced last, since everything above compares with the old values.
        publishedTopics = newPublishedTopics;
        subscribedTopics = newSubscribedTopics;
        advertisedServices = newAdvertisedServices;
    }
    // An update equal to the stored graph sends nothing.
    if(published.empty() && subscribed.empty() && servicesJson.empty() && removedTopics.empty() && removedServices.empty()) return;

    const std::string text = json{{"op", "connectionGraphUpdate"},
                                  {"publishedTopics", std::move(published)},
                                  {"subscribedTopics", std::move(subscribed)},
                                  {"advertisedServices", std::move(servicesJson)},
                                  {"removedTopics", removedTopics},
                                  {"removedServices", removedServices}}
                                 .dump();
    // The graph lock is released by now. handleSubscribeConnectionGraph takes clientsMutex first
    // and connectionGraphMutex inside it, so holding both here in the reverse order could
    // deadlock.
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    for(const auto& [hdl, client] : _clients) {
        if(!client.connectionGraphSubscribed) continue;
        // One client's failed send (a closing connection) does not keep the update from the rest.
        try {
            sendTextOrThrow(hdl, text);
        } catch(const std::exception& e) {
            logError("Failed to send the connection graph to " + client.endpointName + ": " + e.what());
        }
    }
}

template <typename C>
void Server<C>::handleSubscribeConnectionGraph(ConnHandle hdl) {
    std::uint32_t previousCount = 0;
    {
        // The client is marked and counted in one step: a second request of the same client, handled
        // by another worker at the same time, finds it counted, and a close sees both or neither.
        std::unique_lock<std::shared_mutex> lock(clientsMutex);
        auto& client = _clients.at(hdl);
        // A repeated request is ignored; it changes no count and brings no second snapshot.
        if(client.connectionGraphSubscribed) return;
        client.connectionGraphSubscribed = true;
        std::unique_lock<std::shared_mutex> graphLock(connectionGraphMutex);
        // Keeps the value from before the increment, so 0 marks the first subscriber.
        previousCount = connectionGraphSubscriberCount++;
    }
    try {
        if(previousCount == 0) {
            logInfo("Subscribing to connection graph updates.");
            // Called without a lock, so the application may hand over a graph with
            // updateConnectionGraph right here, and the snapshot below then contains it.
            handlers.onConnectionGraphSubscription(true);
        }
    } catch(...) {
        // A failed start leaves the client unsubscribed and the count as it was, unless the client
        // closed meanwhile (its close took the count back).
        bool counted = false;
        {
            std::unique_lock<std::shared_mutex> lock(clientsMutex);
            const auto it = _clients.find(hdl);
            if(it != _clients.end() && it->second.connectionGraphSubscribed) {
                it->second.connectionGraphSubscribed = false;
                counted = true;
            }
        }
        if(counted) {
            std::unique_lock<std::shared_mutex> lock(connectionGraphMutex);
            --connectionGraphSubscriberCount;
        }
        // Rethrown so that handleTextMessage reports the failure; the client gets no snapshot.
        throw;
    }

    json message;
    {
        std::shared_lock<std::shared_mutex> lock(connectionGraphMutex);
        // The full graph in the form of an update with nothing removed, so one message layout
        // serves both the snapshot and later changes.
        message = {{"op", "connectionGraphUpdate"},
                   {"publishedTopics", allIdSetsToJson(publishedTopics, "publisherIds")},
                   {"subscribedTopics", allIdSetsToJson(subscribedTopics, "subscriberIds")},
                   {"advertisedServices", allIdSetsToJson(advertisedServices, "providerIds")},
                   {"removedTopics", json::array()},
                   {"removedServices", json::array()}};
    }
    sendJsonRaw(hdl, message.dump());
}

template <typename C>
void Server<C>::handleUnsubscribeConnectionGraph(ConnHandle hdl) {
    bool wasSubscribed = false;
    {
        std::unique_lock<std::shared_mutex> lock(clientsMutex);
        auto& client = _clients.at(hdl);
        // Read and cleared under one lock: of two requests at once only one finds the mark set, so
        // the count goes down once.
        wasSubscribed = client.connectionGraphSubscribed;
        client.connectionGraphSubscribed = false;
    }
    if(!wasSubscribed) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Client was not subscribed to connection graph updates");
        return;
    }
    bool lastSubscriber = false;
    {
        std::unique_lock<std::shared_mutex> lock(connectionGraphMutex);
        // Of several clients leaving at once only the one that brings the count to 0 stops the
        // updates.
        lastSubscriber = --connectionGraphSubscriberCount == 0;
    }
    if(lastSubscriber) {
        logInfo("Unsubscribing from connection graph updates.");
        handlers.onConnectionGraphSubscription(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Parameter operations

template <typename C>
void Server<C>::handleGetParameters(const json& payload, ConnHandle hdl) {
    const auto names = readStringArray(payload, "parameterNames");
    const auto requestId = readOptionalId(payload);
    // Nothing is answered here. The request id is passed on so that the application can give it to
    // publishParameterValues, which returns it to the client.
    handlers.onGetParameters(names, requestId, hdl);
}

template <typename C>
void Server<C>::handleSetParameters(const json& payload, ConnHandle hdl) {
    // Each entry goes through from_json for Parameter. One entry without a name makes the whole
    // conversion throw, and the handler is then not called for any of them.
    const auto parameters = requireArray(payload, "parameters").get<std::vector<Parameter>>();
    const auto requestId = readOptionalId(payload);
    handlers.onSetParameters(parameters, requestId, hdl);
}

template <typename C>
void Server<C>::handleSubscribeParameterUpdates(const json& payload, ConnHandle hdl) {
    const auto requested = readStringArray(payload, "parameterNames");
    // A set, so that a name listed twice reaches the handler once.
    const std::unordered_set<std::string> names(requested.begin(), requested.end());
    std::vector<std::string> newNames;
    {
        std::lock_guard<std::mutex> lock(clientParameterSubscriptionsMutex);
        for(const auto& name : names) {
            // True when any client follows the name, this one included, so subscribing again does
            // not report it a second time.
            const bool subscribed = std::any_of(clientParameterSubscriptions.begin(), clientParameterSubscriptions.end(),
                                                [&](const auto& entry) { return entry.second.count(name) != 0; });
            if(!subscribed) newNames.push_back(name);
        }
        // Must follow the search above, or each name would find this client's own entry and none
        // would count as new.
        clientParameterSubscriptions[hdl].insert(names.begin(), names.end());
    }
    // Called after the mutex is released: updateParameterValues takes the same mutex, which is not
    // recursive, and the handler may well call it.
    if(!newNames.empty()) handlers.onParameterSubscription(newNames, ParameterSubscriptionChange::Subscribe, hdl);
}

template <typename C>
void Server<C>::handleUnsubscribeParameterUpdates(const json& payload, ConnHandle hdl) {
    const auto requested = readStringArray(payload, "parameterNames");
    const std::unordered_set<std::string> names(requested.begin(), requested.end());
    {
        // Released at the end of this block, because the call that follows locks the same mutex
        // again.
        std::lock_guard<std::mutex> lock(clientParameterSubscriptionsMutex);
        auto& subscribed = clientParameterSubscriptions[hdl];
        for(const auto& name : names) subscribed.erase(name);
    }
    unsubscribeParamsWithoutSubscriptions(hdl, names);
}

template <typename C>
void Server<C>::unsubscribeParamsWithoutSubscriptions(ConnHandle hdl, const std::unordered_set<std::string>& names) {
    // Collects the names that no client follows any more. The caller must have taken them out of
    // this client's own set before, or they would still count as followed.
    std::vector<std::string> orphaned;
    {
        std::lock_guard<std::mutex> lock(clientParameterSubscriptionsMutex);
        for(const auto& name : names) {
            const bool subscribed = std::any_of(clientParameterSubscriptions.begin(), clientParameterSubscriptions.end(),
                                                [&](const auto& entry) { return entry.second.count(name) != 0; });
            if(!subscribed) orphaned.push_back(name);
        }
    }
    if(!handlers.onParameterSubscription || orphaned.empty()) return;
    for(const auto& name : orphaned) logInfo("Unsubscribing from parameter '" + name + "'.");
    // Caught here because closeClient calls this without its guard and still has the graph
    // subscription to clean up.
    try {
        handlers.onParameterSubscription(orphaned, ParameterSubscriptionChange::Unsubscribe, hdl);
    } catch(const std::exception& e) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, e.what());
    } catch(...) {
        sendStatusAndLogMsg(hdl, StatusLevel::Error, "Failed to unsubscribe from one more more parameters");
    }
}

template <typename C>
void Server<C>::publishParameterValues(ConnHandle clientHandle, const std::vector<Parameter>& parameters, const std::optional<std::string>& requestId) {
    json list = json::array();
    for(const auto& parameter : parameters) {
        // An Empty parameter has no value to report, so it is left out instead of being sent as
        // null.
        if(parameter.getType() != ParameterValueKind::Empty) list.push_back(parameter);
    }
    json message = {{"op", "parameterValues"}, {"parameters", std::move(list)}};
    if(requestId) message["id"] = *requestId;
    sendJsonRaw(clientHandle, message.dump());
}

template <typename C>
void Server<C>::updateParameterValues(const std::vector<Parameter>& parameters) {
    // Held during the sends as well, so that the map does not change during the iteration; sending
    // does not need this mutex itself.
    std::lock_guard<std::mutex> lock(clientParameterSubscriptionsMutex);
    for(const auto& [hdl, names] : clientParameterSubscriptions) {
        // Each client gets one message with the parameters it follows, in the order given, and
        // none when nothing matches.
        std::vector<Parameter> selected;
        for(const auto& parameter : parameters) {
            if(names.count(parameter.getName()) != 0) selected.push_back(parameter);
        }
        if(!selected.empty()) publishParameterValues(hdl, selected, std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Plain sends, time and assets

template <typename C>
bool Server<C>::dropsReplies(ConnHandle hdl, const ConnectionPtr& con) {
    const auto& counters = con->sendCounters;
    if(!counters) return false;
    if(counters->replyBytes.load(std::memory_order_relaxed) < kMaxUnreadReplyBytes) {
        // Clears the mark once the client has read enough, so that a later backlog is logged anew.
        counters->droppingReplies.store(false, std::memory_order_relaxed);
        return false;
    }
    // exchange returns the previous value, so when several threads meet the full backlog together
    // only the first of them logs it.
    if(!counters->droppingReplies.exchange(true, std::memory_order_relaxed)) {
        logError("Client " + remoteEndpointString(hdl) + " leaves " + std::to_string(kMaxUnreadReplyBytes) + " bytes of replies unread; dropping replies until it reads",
                 elevel::warn);
    }
    return true;
}

template <typename C>
bool Server<C>::answersPing(ConnHandle hdl) {
    std::error_code ec;
    const ConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
    if(ec || !con) return false;
    // Bounds the pongs that wait for a client which pings without reading: at kMaxQueuedPongs
    // further pings go unanswered until some have been written.
    return !con->sendCounters || con->sendCounters->queuedPongs.load(std::memory_order_relaxed) < kMaxQueuedPongs;
}

template <typename C>
void Server<C>::sendTextOrThrow(ConnHandle hdl, const std::string& text) {
    // This lookup throws for a handle without a connection, and the error code of send is turned
    // into an exception too, so callers have one way of failure to handle.
    const ConnectionPtr con = endpoint.get_con_from_hdl(hdl);
    // A reply dropped for its backlog is no error: the method returns as if it had been sent.
    if(dropsReplies(hdl, con)) return;
    const MessagePtr msg = con->get_message(websocketpp::frame::opcode::text, text.size());
    msg->append_payload(text);
    // Permits compression; it takes effect only on a connection that has negotiated it.
    msg->set_compressed(true);
    const ReplySend reply;
    if(const std::error_code ec = con->send(msg)) throw std::system_error(ec);
}

template <typename C>
void Server<C>::sendJsonRaw(ConnHandle hdl, const std::string& text) {
    try {
        // Logging the failure instead of passing it on lets callers that walk over all clients
        // reach the remaining ones.
        sendTextOrThrow(hdl, text);
    } catch(const std::exception& e) {
        logError(e.what());
    }
}

template <typename C>
void Server<C>::sendJson(ConnHandle hdl, json&& payload) {
    try {
        // dump is inside the try as well, because it throws on strings that are not valid UTF-8.
        sendTextOrThrow(hdl, payload.dump());
    } catch(const std::exception& e) {
        logError(e.what());
    }
}

template <typename C>
void Server<C>::sendBinary(ConnHandle hdl, const std::uint8_t* data, std::size_t size) {
    try {
        const ConnectionPtr con = endpoint.get_con_from_hdl(hdl);
        if(dropsReplies(hdl, con)) return;
        const MessagePtr msg = con->get_message(websocketpp::frame::opcode::binary, size);
        msg->append_payload(data, size);
        const ReplySend reply;
        if(const std::error_code ec = con->send(msg)) throw std::system_error(ec);
    } catch(const std::exception& e) {
        logError(e.what());
    }
}

template <typename C>
void Server<C>::broadcastTime(std::uint64_t timestamp) {
    // One opcode byte and 8 bytes of time, 9 in all, built once for all clients.
    std::string frame;
    frame.push_back(static_cast<char>(ServerBinaryOpcode::Time));
    appendUint64(frame, timestamp);
    std::shared_lock<std::shared_mutex> lock(clientsMutex);
    // Sent like a reply, so a client that is over the limit for unread replies misses time updates
    // as well.
    for(const auto& [hdl, client] : _clients) sendBinary(hdl, reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
}

template <typename C>
void Server<C>::sendFetchAssetResponse(ConnHandle clientHandle, const FetchAssetResponse& response) {
    std::error_code ec;
    const ConnectionPtr con = endpoint.get_con_from_hdl(clientHandle, ec);
    if(ec || !con || dropsReplies(clientHandle, con)) return;
    const bool isError = response.status == FetchAssetStatus::Error;
    const bool isSuccess = response.status == FetchAssetStatus::Success;
    // An error carries its text and a success its data; with any other status the frame is the
    // bare 10-byte header.
    const std::size_t size = kFetchAssetHeaderSize + (isError ? response.errorMessage.size() : 0) + (isSuccess ? response.data.size() : 0);
    const MessagePtr msg = con->get_message(websocketpp::frame::opcode::binary, size);
    std::string& frame = msg->get_raw_payload();
    frame.push_back(static_cast<char>(ServerBinaryOpcode::FetchAssetResponse));
    appendUint32(frame, response.requestId);
    frame.push_back(static_cast<char>(response.status));
    // This length belongs to the error text alone: "not found", 9 bytes long, makes a frame of 19.
    // Asset data has no length field and simply fills the rest of the frame.
    appendUint32(frame, isError ? static_cast<std::uint32_t>(response.errorMessage.size()) : 0);
    if(isError) frame.append(response.errorMessage);
    if(isSuccess && !response.data.empty()) frame.append(reinterpret_cast<const char*>(response.data.data()), response.data.size());
    const ReplySend reply;
    con->send(msg);
}

template <typename C>
void Server<C>::handleFetchAsset(const json& payload, ConnHandle hdl) {
    // Both fields are read before the handler is called. The answer comes later through
    // sendFetchAssetResponse, whose response carries the request id.
    const std::string uri = requireString(payload, "uri");
    const std::uint32_t requestId = requireUint32(payload, "requestId");
    handlers.onFetchAsset(uri, requestId, hdl);
}

// ---------------------------------------------------------------------------------------------
// Logging

template <typename C>
void Server<C>::logInfo(const std::string& text) {
    // Uses the app channel, the only access channel that the constructor leaves switched on.
    endpoint.get_alog().write(alevel::app, text);
}

template <typename C>
void Server<C>::logError(const std::string& text, websocketpp::log::level channel) {
    endpoint.get_elog().write(channel, text);
}

// The member definitions stand in this source file, so these two instantiations are what other
// files can link against. A further transport type needs its own line here.
template class Server<WebSocketNoTls>;
template class Server<WebSocketTls>;

void broadcastShared(ServerInterface<ConnHandle>& server, ChannelId chanId, std::uint64_t timestamp, std::shared_ptr<const std::string> payload, std::uint8_t priority) {
    if(!payload) return;
    // The payload is shared through a method of the concrete class, so that type is found by a
    // cast; any other implementation of the interface gets the plain broadcast below.
    if(auto* plain = dynamic_cast<Server<WebSocketNoTls>*>(&server)) return plain->broadcastShared(chanId, timestamp, std::move(payload), priority);
    if(auto* tls = dynamic_cast<Server<WebSocketTls>*>(&server)) return tls->broadcastShared(chanId, timestamp, std::move(payload), priority);
    // The pointer is still intact here, because each move above happens only on a branch that
    // returns.
    server.broadcastMessage(chanId, timestamp, reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size(), priority);
}

template <>
std::unique_ptr<ServerInterface<ConnHandle>> ServerFactory::createServer(const std::string& name,
                                                                         const LogCallback& logHandler,
                                                                         const ServerOptions& options) {
    // TLS is part of the endpoint's type, so the option read at run time picks between two
    // instantiations.
    if(options.tlsEnabled) return std::make_unique<Server<WebSocketTls>>(name, logHandler, options);
    return std::make_unique<Server<WebSocketNoTls>>(name, logHandler, options);
}

}  // namespace zel::foxglove
