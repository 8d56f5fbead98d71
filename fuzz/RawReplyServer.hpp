// A plain TCP server on one loopback address for the fuzz targets of HTTP clients: each connection's
// request is read (headers and the body its Content-Length announces), then answered with the next
// scripted reply's bytes exactly as given, and closed. With no reply left a connection is closed
// unanswered. Requests are kept for the target's checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Interrupted.hpp"

namespace zel::fuzz {

class RawReplyServer {
   public:
    /// Listens on `address`:`port`; aborts when it cannot (run inside a network namespace with lo up).
    RawReplyServer(const char* address, std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        if(listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || ::listen(listener_, 16) != 0) {
            std::fprintf(stderr, "cannot listen on %s:%u (run inside a network namespace with lo up)\n", address, port);
            std::abort();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~RawReplyServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;

    /// The replies of the next connections, in order; replaces what was left.
    void script(std::vector<std::string> replies) {
        const std::lock_guard<std::mutex> lock(mutex_);
        replies_.assign(replies.begin(), replies.end());
        requests_.clear();
    }

    /// The request heads (request line and headers) read since the last script.
    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

   private:
    void serve() {
        while(!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if(fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }

    // Reads until `done` says the request is whole, the peer stops sending or a second passes
    // without a byte.
    static bool readMore(int fd, std::string& text) {
        pollfd ready{fd, POLLIN, 0};
        if(unlessInterrupted([&] { return ::poll(&ready, 1, 1000); }) <= 0) return false;
        char buffer[16384];
        const ssize_t got = unlessInterrupted([&] { return ::recv(fd, buffer, sizeof(buffer), 0); });
        if(got <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    static std::size_t contentLength(const std::string& head) {
        std::string lower;
        for(const char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        const auto at = lower.find("\r\ncontent-length:");
        if(at == std::string::npos) return 0;
        return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
    }

    void answer(int fd) {
        std::string text;
        std::size_t headEnd = std::string::npos;
        while((headEnd = text.find("\r\n\r\n")) == std::string::npos) {
            if(!readMore(fd, text)) return;
        }
        const std::string head = text.substr(0, headEnd);
        const std::size_t body = contentLength(head);
        // Read the body too: closing with unread bytes resets the connection, and the client would
        // lose the reply.
        while(text.size() - (headEnd + 4) < body) {
            if(!readMore(fd, text)) break;
        }
        std::string reply;
        bool answered = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(head);
            if(!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
                answered = true;
            }
        }
        if(!answered) return;
        std::size_t sent = 0;
        while(sent < reply.size()) {
            const ssize_t n = unlessInterrupted([&] { return ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL); });
            if(n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Wait for the client to close its end, so the reply is read before the connection goes.
        std::string rest;
        while(readMore(fd, rest) && rest.size() < (1u << 20)) {
        }
    }

    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::deque<std::string> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace zel::fuzz
