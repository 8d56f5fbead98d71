// Read-ahead for the link's socket transports: one receive takes whatever the socket has, and the
// reads of headers and payloads that follow are served from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// What a link's socket delivered beyond the read at hand. An event is an 84-byte header and most
// often a small payload, and the peer's events tend to come in twos (an answer, then the reply that
// follows it): one receive of whatever is there takes them together, where reading each part on its
// own cost a system call apiece. Only the thread reading the link (one at a time) touches it.
class SocketReadAhead {
   public:
    // One receive of at most `size` bytes with the given flags; a descriptor that came with the
    // bytes goes to `fd` (left alone when none came). Its result as recv's.
    using Receive = ssize_t (*)(int sock, void* data, size_t size, int flags, int* fd);

    explicit SocketReadAhead(Receive receive);
    ~SocketReadAhead();
    SocketReadAhead(const SocketReadAhead&) = delete;
    SocketReadAhead& operator=(const SocketReadAhead&) = delete;

    // Fills `size` bytes: first from what was read ahead, then from the socket. A descriptor that came
    // with the bytes this read takes goes to `fd` (-1 when none; later ones of the same read are
    // closed). -1 when the peer closed or the socket failed first.
    int read(int sock, uint8_t* out, size_t size, int* fd);
    bool holdsBytes() const {
        return begin_ < end_;
    }
    // Whether a read would find something now (bytes, the peer's close or an error) without waiting
    // for it: what the socket has is taken into the buffer by the same system call that asks.
    bool readyNow(int sock);

   private:
    static constexpr size_t kCapacity = 4 * 1024;

    size_t take(uint8_t* out, size_t size, int* fd);
    bool refill(int sock, int flags, ssize_t* result);

    Receive receive_;
    std::unique_ptr<uint8_t[]> data_;
    size_t begin_ = 0;
    size_t end_ = 0;
    // A descriptor that came with the bytes held. A receive that meets one ends with the message
    // that carried it, so it belongs to the last bytes held: the read that takes those gets it.
    int heldFd_ = -1;
};

// The read-ahead of each link socket, by the link's handle key (never reused within a process). A
// reader holds a share, so that a close on another thread cannot free the buffer under its read.
void xlinkAddSocketReadAhead(void* key, SocketReadAhead::Receive receive);
std::shared_ptr<SocketReadAhead> xlinkSocketReadAheadOf(void* key);
void xlinkRemoveSocketReadAhead(void* key);
