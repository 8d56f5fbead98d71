// A hand-made device for the link-layer tests: it speaks the wire protocol over TCP loopback itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "xlink/XLinkPrivateDefines.h"

namespace xlinktest {

// A hand-made device that speaks the wire protocol directly, to send what a real one never would.
class RawPeer {
   public:
    explicit RawPeer(int port) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener_, 1);
    }
    // The same on the shared-memory transport's socket at `path`.
    explicit RawPeer(const std::string& path) : path_(path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(path.c_str());
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener_, 1);
    }
    ~RawPeer() {
        if(conn_ >= 0) close(conn_);
        close(listener_);
        if(!path_.empty()) unlink(path_.c_str());
    }
    void accept() {
        conn_ = ::accept(listener_, nullptr, nullptr);
    }
    bool readHeader(eventHeader_t* h) {
        return recv(conn_, h, sizeof(*h), MSG_WAITALL) == static_cast<ssize_t>(sizeof(*h));
    }
    // Reads and drops the `size` bytes of a payload; false when the connection ends first.
    bool skip(uint64_t size) {
        std::vector<uint8_t> chunk(64 * 1024);
        while(size > 0) {
            const size_t want = size < chunk.size() ? static_cast<size_t>(size) : chunk.size();
            const ssize_t got = recv(conn_, chunk.data(), want, 0);
            if(got <= 0) return false;
            size -= static_cast<uint64_t>(got);
        }
        return true;
    }
    void send(const void* data, size_t size) {
        ::send(conn_, data, size, MSG_NOSIGNAL);
    }
    // Ends the connection from this side while another thread may still read from it.
    void hangUp() {
        shutdown(conn_, SHUT_RDWR);
    }
    void answer(const eventHeader_t& req, uint32_t respType) {
        eventHeader_t resp{};
        resp.id = req.id;
        resp.type = respType;
        resp.streamId = req.streamId;
        resp.flags.bitField.ack = 1;
        send(&resp, sizeof(resp));
    }
    // Asks the host to open a stream towards it, announcing 64 bytes per packet.
    void requestStream(const char* name) {
        eventHeader_t create{};
        create.id = 1;
        create.type = XLINK_CREATE_STREAM_REQ;
        std::strcpy(create.streamName, name);
        create.size = 64;
        create.streamId = INVALID_STREAM_ID;
        send(&create, sizeof(create));
    }

   private:
    std::string path_;
    int listener_ = -1;
    int conn_ = -1;
};

// Whatever assertion ends a test, the raw peer's device thread is ended (the peer hangs up) and
// joined.
struct JoinDevice {
    RawPeer& peer;
    std::thread& device;
    ~JoinDevice() {
        peer.hangUp();
        device.join();
    }
};

}  // namespace xlinktest
