// The front-end's HTTP server: non-blocking sockets under one epoll loop, request heads read up to
// a size and time bound, answers written from shared copies of the archive's files.
#include "remote_connection/FrontendServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote_connection/RemoteConnectionImpl.hpp"
#include "utility/Descriptor.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

using Clock = std::chrono::steady_clock;
using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

namespace {

// Finding this text gives the length of the head without its blank line. For "GET / HTTP/1.1"
// followed by it, the position is 14 and takeRequest removes 14 + 4 = 18 bytes.
constexpr std::string_view HeadEnd = "\r\n\r\n";
// How often the loop looks for connections past their deadlines when nothing else happens.
constexpr int SweepMs = 100;

using utility::Descriptor;

// The bytes of a %XX escape, or nothing when `text` holds a malformed one.
std::optional<std::string> percentDecoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if(c >= '0' && c <= '9') return c - '0';
        if(c >= 'a' && c <= 'f') return c - 'a' + 10;
        if(c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for(std::size_t i = 0; i < text.size(); ++i) {
        if(text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has i + 2 = 2 with size 2 and is refused,
        // while "%41" has size 3 and passes.
        if(i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if(high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is not scanned again, so "%2541"
        // becomes "%41" and not "A".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// The size test comes first because std::equal takes only the start of b and would read past a
// shorter one. The casts matter too: std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmed(std::string_view text) {
    while(!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while(!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const char* reasonOf(int status) {
    switch(status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

}  // namespace

// Holds the state of the server and the loop that works on it. A connection alternates between two
// states: read collects bytes until takeRequest finds a head, answer and queueAnswer prepare the
// reply, and write sends it and then returns to reading. After start, the loop thread uses these
// members without a lock, so other threads may touch them only before the thread starts or after
// stop has joined it.
struct FrontendServer::Impl {
    // The body must be set before the answer reaches queueAnswer, which reads its size even for a
    // HEAD request.
    struct Answer {
        int status = 200;
        std::string type = "text/plain";
        Body body;
        bool headOnly = false;
        bool close = false;
    };

    struct Connection {
        Descriptor socket;
        std::string in;
        std::string head;  // the status line and headers being written
        Body body;         // then the body, shared with the file cache
        // Counts head and body bytes as one sequence, so a partial send can resume in either of
        // them.
        std::size_t written = 0;
        bool bodyToo = false;
        bool closeAfter = false;
        // Ends the wait for a request head while reading, and a stalled send while writing; sweep
        // applies both with the same test.
        Clock::time_point deadline;
        Clock::time_point waitingSince;
        // A non-empty head is the only mark of the writing state. Clearing it is what puts the
        // connection back to reading.
        bool writing() const {
            return !head.empty();
        }
    };

    TarXzAccessor archive;
    Limits limits;
    Descriptor listener;
    Descriptor epoll;
    Descriptor wake;
    std::uint16_t boundPort = 0;
    // After an accept fails (typically out of descriptors) the listener stays readable: watched at
    // once again it would spin the loop. It rests until the next sweep; the failure is logged once.
    bool listenerResting = false;
    // Unlike listenerResting, this stays set through the retries until an accept succeeds, which
    // keeps the log to one error for a whole run of failures.
    bool acceptFailing = false;
    // Keyed by socket number, which is also what each epoll event carries.
    std::unordered_map<int, Connection> connections;
    std::unordered_map<std::string, Body> files;
    std::string extraHeaders;  // "\r\nName: value" for each added header
    Body notFound = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'F', 'i', 'l', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'});
    Body empty = std::make_shared<const std::vector<std::uint8_t>>();

    Impl(const TarXzAccessor& files, Limits chosen) : archive(files), limits(chosen) {}

    // Returns the file from the cache, or reads it from the archive once and keeps it for the life
    // of the Impl. A null result means there is no such file; misses are not cached, so each one
    // asks the archive again.
    Body file(const std::string& name) {
        const auto cached = files.find(name);
        if(cached != files.end()) return cached->second;
        auto found = archive.getFile(name);
        if(!found) return nullptr;
        Body body = std::make_shared<const std::vector<std::uint8_t>>(std::move(*found));
        files.emplace(name, body);
        return body;
    }

    // The answer to one request head (request line and header lines, without the blank line).
    Answer answer(std::string_view head) {
        // Shared by every malformed case below. It closes the connection, since the bytes after a
        // request that cannot be parsed have no known meaning.
        Answer refused;
        refused.status = 400;
        refused.body = empty;
        refused.close = true;
        const auto lineEnd = head.find("\r\n");
        const std::string_view requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = firstSpace == std::string_view::npos ? std::string_view::npos : requestLine.find(' ', firstSpace + 1);
        // Exactly two spaces are accepted: "GET /a HTTP/1.1" splits into three parts, while "GET
        // /a b HTTP/1.1" has a third space and gets 400.
        if(secondSpace == std::string_view::npos || requestLine.find(' ', secondSpace + 1) != std::string_view::npos) return refused;
        const auto method = requestLine.substr(0, firstSpace);
        const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const auto version = requestLine.substr(secondSpace + 1);
        if(version != "HTTP/1.1" && version != "HTTP/1.0") return refused;

        // HTTP/1.1 connections persist unless told otherwise, and HTTP/1.0 ones close. A
        // Connection header below can change either default.
        bool keepAlive = version == "HTTP/1.1";
        bool hasBody = false;
        std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while(at < head.size()) {
            auto end = head.find("\r\n", at);
            // The last header line has no line end, because takeRequest cut the head before it. It
            // runs to the end of the head, and at then passes head.size() and ends the loop.
            if(end == std::string_view::npos) end = head.size();
            const std::string_view line = head.substr(at, end - at);
            at = end + 2;
            const auto colon = line.find(':');
            if(colon == std::string_view::npos || colon == 0) return refused;
            const auto name = line.substr(0, colon);
            const auto value = trimmed(line.substr(colon + 1));
            if(equalsIgnoringCase(name, "Connection")) {
                if(equalsIgnoringCase(value, "close")) keepAlive = false;
                if(equalsIgnoringCase(value, "keep-alive")) keepAlive = true;
            } else if(equalsIgnoringCase(name, "Transfer-Encoding") || (equalsIgnoringCase(name, "Content-Length") && value != "0")) {
                // Bodies are not read: the connection ends after the answer instead.
                hasBody = true;
            }
        }

        Answer result;
        // An unread body would otherwise be taken for the next request head.
        result.close = !keepAlive || hasBody;
        if(method != "GET" && method != "HEAD") {
            result.status = 405;
            result.body = empty;
            result.close = true;
            return result;
        }
        result.headOnly = method == "HEAD";
        if(target.empty() || target.front() != '/') return refused;
        // The query and fragment are not part of the name.
        const auto pathEnd = target.find_first_of("?#");
        // The query is cut off before decoding, so an escaped "%3F" stays part of the name. For
        // "/a?x", pathEnd is 2 and one character, "a", is taken; for "/?x" nothing is left, and
        // index.html is served.
        const auto decoded = percentDecoded(target.substr(1, pathEnd == std::string_view::npos ? std::string_view::npos : pathEnd - 1));
        if(!decoded) return refused;
        // The archive is looked up by exact name: no path reaches the file system.
        const std::string name = "index/" + (decoded->empty() || *decoded == "/" ? std::string("index.html") : *decoded);
        result.body = file(name);
        if(!result.body) {
            // A missing file is an ordinary answer: the connection stays open if the client asked
            // for that, and HEAD still gets no body.
            result.status = 404;
            result.body = notFound;
            return result;
        }
        result.type = getMimeType(name);
        return result;
    }

    // Puts the connection into the writing state by filling its head. Content-Length is the full
    // body size even for HEAD, where bodyToo keeps the body itself from being sent. The body is
    // shared with the cache, not copied.
    void queueAnswer(Connection& connection, const Answer& answer) {
        connection.head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\nContent-Type: " + answer.type
                          + "\r\nContent-Length: " + std::to_string(answer.body->size()) + "\r\nConnection: " + (answer.close ? "close" : "keep-alive")
                          + (answer.status == 405 ? "\r\nAllow: GET, HEAD" : "") + extraHeaders + "\r\n\r\n";
        connection.body = answer.body;
        connection.bodyToo = !answer.headOnly;
        connection.written = 0;
        connection.closeAfter = answer.close;
        connection.deadline = Clock::now() + limits.writeTimeout;
    }

    // Replaces the events of a socket that is already registered. Without EPOLLET the watch is
    // level-triggered, so data left unread is reported again.
    void watch(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll.fd, EPOLL_CTL_MOD, fd, &event);
    }

    // Erasing destroys the Connection, so references to it dangle afterwards. That is why
    // takeRequest, write and read return false once it has been called, and callers must not touch
    // the connection then.
    void drop(int fd) {
        ::epoll_ctl(epoll.fd, EPOLL_CTL_DEL, fd, nullptr);
        connections.erase(fd);
    }

    // The next request in the buffer, when its head is complete; false when the connection ended.
    bool takeRequest(int fd, Connection& connection) {
        const auto end = connection.in.find(HeadEnd);
        // A head over the limit is refused however fast it came: read in one go, it is found whole.
        if(end == std::string::npos || end > limits.maxHeaderBytes) {
            // No end yet and still within the limit: keep the bytes and wait for more.
            if(end == std::string::npos && connection.in.size() <= limits.maxHeaderBytes) return true;
            Answer tooLarge;
            tooLarge.status = 431;
            tooLarge.body = empty;
            tooLarge.close = true;
            queueAnswer(connection, tooLarge);
            connection.in.clear();
            watch(fd, EPOLLOUT);
            return write(fd, connection);
        }
        const auto result = answer(std::string_view(connection.in).substr(0, end));
        // Only this head is removed, so requests sent behind it stay for the next round. The
        // answer owns its strings and holds no view into the buffer, which makes the erase
        // possible here.
        connection.in.erase(0, end + HeadEnd.size());
        queueAnswer(connection, result);
        watch(fd, EPOLLOUT);
        // write calls back into this method when an answer is finished. The recursion ends because
        // each round removes at least the four bytes of HeadEnd, clears the buffer or finds no
        // complete head.
        return write(fd, connection);
    }

    // Writes what the socket takes; false when the connection ended.
    bool write(int fd, Connection& connection) {
        while(connection.writing()) {
            const std::size_t headSize = connection.head.size();
            const std::size_t total = headSize + (connection.bodyToo ? connection.body->size() : 0);
            if(connection.written >= total) break;
            const char* data = nullptr;
            std::size_t size = 0;
            if(connection.written < headSize) {
                data = connection.head.data() + connection.written;
                size = headSize - connection.written;
            } else {
                // With a head of 120 bytes, a body of 1000 and 300 written, the offset is 180 and
                // 820 bytes remain.
                const std::size_t offset = connection.written - headSize;
                data = reinterpret_cast<const char*>(connection.body->data()) + offset;
                size = connection.body->size() - offset;
            }
            // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which
            // by default ends the process.
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            // The socket is full. EPOLLOUT is still watched, so the loop calls again and sending
            // resumes at written.
            if(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if(sent < 0 && errno == EINTR) continue;
            if(sent <= 0) {
                drop(fd);
                return false;
            }
            connection.written += static_cast<std::size_t>(sent);
            // Each bit of progress renews the deadline: writeTimeout limits a stall, not the whole
            // transfer.
            connection.deadline = Clock::now() + limits.writeTimeout;
        }
        if(connection.closeAfter) {
            drop(fd);
            return false;
        }
        connection.head.clear();
        connection.body.reset();
        connection.written = 0;
        connection.deadline = Clock::now() + limits.headerTimeout;
        connection.waitingSince = Clock::now();
        // Must come before takeRequest, which may find another request and switch the socket to
        // EPOLLOUT again.
        watch(fd, EPOLLIN);
        // A pipelined request may wait in the buffer already.
        return takeRequest(fd, connection);
    }

    // Reads until the socket is empty or the buffer is over its limit. The deadline is not moved
    // here, so headerTimeout covers the whole head, however many pieces it arrives in.
    bool read(int fd, Connection& connection) {
        char buffer[8192];
        for(;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if(got < 0 && errno == EINTR) continue;
            if(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if(got <= 0) {
                drop(fd);
                return false;
            }
            connection.in.append(buffer, static_cast<std::size_t>(got));
            // Bounds the memory one client can use. The size of HeadEnd is added so that a head of
            // exactly maxHeaderBytes still fits with its blank line.
            if(connection.in.size() > limits.maxHeaderBytes + HeadEnd.size()) break;
        }
        return takeRequest(fd, connection);
    }

    // Room for one more connection: the one waiting longest for its request goes when all are taken.
    bool makeRoom() {
        if(connections.size() < limits.maxConnections) return true;
        auto oldest = connections.end();
        for(auto it = connections.begin(); it != connections.end(); ++it) {
            // A connection in the middle of an answer is never the one to go. If all of them are
            // writing, the result is false and accept gives up the new socket instead.
            if(it->second.writing()) continue;
            if(oldest == connections.end() || it->second.waitingSince < oldest->second.waitingSince) oldest = it;
        }
        if(oldest == connections.end()) return false;
        drop(oldest->first);
        return true;
    }

    void watchListener(bool watched) {
        if(watched) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listener.fd;
            ::epoll_ctl(epoll.fd, EPOLL_CTL_ADD, listener.fd, &event);
        } else {
            // Removed, not only muted: the system reports a hang-up even on a socket watched for nothing.
            ::epoll_ctl(epoll.fd, EPOLL_CTL_DEL, listener.fd, nullptr);
        }
        listenerResting = !watched;
    }

    // Takes every waiting connection in one call. Until the move into the map, the local
    // Descriptor owns the socket, so each continue below gives that connection up.
    void accept() {
        for(;;) {
            Descriptor socket(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if(socket.fd < 0) {
                if(errno == EINTR || errno == ECONNABORTED) continue;
                if(errno == EAGAIN || errno == EWOULDBLOCK) return;  // no more waiting
                // Tested before the flag is set, so only the first failure in a row is logged.
                if(!acceptFailing) {
                    logger::error("The front-end's HTTP server cannot accept a connection ({}); it tries again every {} ms", std::strerror(errno), SweepMs);
                }
                acceptFailing = true;
                watchListener(false);
                return;
            }
            if(acceptFailing) logger::info("The front-end's HTTP server accepts connections again");
            acceptFailing = false;
            if(!makeRoom()) continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = socket.fd;
            if(::epoll_ctl(epoll.fd, EPOLL_CTL_ADD, socket.fd, &event) != 0) continue;
            const int fd = socket.fd;
            Connection& connection = connections[fd];
            connection.socket = std::move(socket);
            connection.waitingSince = Clock::now();
            connection.deadline = connection.waitingSince + limits.headerTimeout;
        }
    }

    void sweep() {
        if(listenerResting) watchListener(true);
        const auto now = Clock::now();
        // The numbers are collected first, because drop erases from the map and would invalidate
        // the iterator of a loop over it.
        std::vector<int> late;
        for(const auto& [fd, connection] : connections) {
            if(connection.deadline <= now) late.push_back(fd);
        }
        for(const int fd : late) drop(fd);
    }

    // The body of the server thread. It returns when stop signals wake or when epoll_wait fails
    // for a reason other than an interrupting signal.
    void run() {
        std::vector<epoll_event> events(64);
        auto nextSweep = Clock::now();
        for(;;) {
            const int count = ::epoll_wait(epoll.fd, events.data(), static_cast<int>(events.size()), SweepMs);
            // After EINTR the count is -1, so the event loop below runs zero times and the sweep
            // still gets its turn.
            if(count < 0 && errno != EINTR) {
                logger::error("The front-end's HTTP server stopped: epoll_wait failed ({})", std::strerror(errno));
                return;
            }
            for(int i = 0; i < count; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if(fd == wake.fd) return;
                if(fd == listener.fd) {
                    accept();
                    continue;
                }
                const auto found = connections.find(fd);
                // An earlier event of the same batch may have dropped this connection, as accept
                // does when it makes room.
                if(found == connections.end()) continue;
                Connection& connection = found->second;
                const auto happened = events[static_cast<std::size_t>(i)].events;
                // The connection's state chooses the action. While reading, an error or hang-up
                // needs no test here, since recv reports it and read drops the connection.
                if(connection.writing()) {
                    if((happened & (EPOLLERR | EPOLLHUP)) != 0) {
                        drop(fd);
                        continue;
                    }
                    write(fd, connection);
                } else {
                    read(fd, connection);
                }
            }
            const auto now = Clock::now();
            // The clock is checked after each round, because on a busy server epoll_wait may never
            // reach its timeout and late connections would stay.
            if(now >= nextSweep) {
                sweep();
                nextSweep = now + std::chrono::milliseconds(SweepMs);
            }
        }
    }
};

FrontendServer::FrontendServer(const TarXzAccessor& archive) : FrontendServer(archive, Limits{}) {}

FrontendServer::FrontendServer(const TarXzAccessor& archive, Limits limits) : impl_(std::make_unique<Impl>(archive, limits)) {}

// The thread holds a plain pointer to the Impl, so it must be joined before impl_ is destroyed.
FrontendServer::~FrontendServer() {
    stop();
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on.
// False means that none could, or that the host did not resolve.
bool FrontendServer::bind(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A null host together with AI_PASSIVE gives the wildcard address, so an empty host listens on
    // all interfaces.
    if(::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for(const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // The listener must be non-blocking: accept loops until it gets EAGAIN, and a blocking
        // socket would hold up the whole loop there.
        Descriptor socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
        if(socket.fd < 0) continue;
        // Address reuse only: with port reuse a second server would bind the same port and the
        // system would split the browsers between the two.
        const int yes = 1;
        ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if(::bind(socket.fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(socket.fd, SOMAXCONN) != 0) continue;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // With port 0 the system picks a free port, so the real number is read back from the
        // socket for port().
        if(::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
        impl_->boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        impl_->listener = std::move(socket);
        return true;
    }
    return false;
}

// The header goes into every answer, errors included. Call it before start, since the loop thread
// reads the string without a lock.
void FrontendServer::addHeader(const std::string& name, const std::string& value) {
    impl_->extraHeaders += "\r\n" + name + ": " + value;
}

// Zero until bind has succeeded.
std::uint16_t FrontendServer::port() const {
    return impl_->boundPort;
}

// Does nothing when a thread already exists or when no listener is bound, so bind has to come
// first.
void FrontendServer::start() {
    if(thread_.joinable() || impl_->listener.fd < 0) return;
    impl_->epoll = Descriptor(::epoll_create1(EPOLL_CLOEXEC));
    impl_->wake = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if(impl_->epoll.fd < 0 || impl_->wake.fd < 0) {
        logger::error("The front-end's HTTP server cannot start: {}", std::strerror(errno));
        return;
    }
    for(const int fd : {impl_->listener.fd, impl_->wake.fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(impl_->epoll.fd, EPOLL_CTL_ADD, fd, &event);
    }
    thread_ = std::thread([impl = impl_.get()] { impl->run(); });
}

// Wakes the loop and joins it before touching the connections, which belong to that thread while
// it runs. A second call finds no joinable thread and only repeats the clean-up.
void FrontendServer::stop() {
    if(thread_.joinable()) {
        // An eventfd takes writes of eight bytes, hence the 64-bit type. The write makes wake
        // readable, which ends epoll_wait at once.
        const std::uint64_t one = 1;
        if(::write(impl_->wake.fd, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write; the loop reads nothing from it.
        }
        thread_.join();
    }
    impl_->connections.clear();
    impl_->listener.reset();
}

}  // namespace zel
