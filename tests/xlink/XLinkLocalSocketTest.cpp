// The local socket's receive: one descriptor per packet is handed on, every other one that comes along
// is closed (counted in /proc/self/fd, the kernel's own list of the process's open descriptors).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/local_memshd.h"

namespace {

// Exercises the local socket's read with real descriptors sent as SCM_RIGHTS control data over a
// socket pair. Both suites send through pair[1] from this process and read through a key made from
// pair[0]. Each sent descriptor is a memory file of its own size, so the size of what comes out
// tells which one arrived although its number changed. Open descriptors are counted once the pair
// and key exist and again after the reads, so one left open shows as a difference. The first suite
// packs descriptors into one packet, the second spreads them over parts queued before reading.
size_t openDescriptorCount() {
    size_t count = 0;
    // The iterator's own descriptor on the directory is counted too, but each call adds the same
    // one, so differences between two counts stay right.
    for([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A descriptor whose size tells which one it is.
int markedDescriptor(off_t size) {
    const int fd = memfd_create("marked", MFD_CLOEXEC);
    // The size belongs to the file, not to the descriptor number, so it survives the trip through
    // the socket, where the receiver gets a new number.
    if(fd >= 0 && ftruncate(fd, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

off_t sizeOf(int fd) {
    struct stat st {};
    // The -1 of a failed fstat cannot match a marker, since markers are positive multiples of
    // 4096.
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Sends the bytes with the descriptors split over the given control headers (one entry per header).
bool sendWithDescriptors(int sock, const std::string& bytes, const std::vector<std::vector<int>>& headers) {
    std::vector<char> control;
    // CMSG_SPACE includes the padding up to the next header: on 64-bit Linux one descriptor takes
    // 24 bytes, so {1, 1} needs 48. resize also zeroes the new bytes, which CMSG_NXTHDR may depend
    // on when it looks at a header not yet filled in.
    for(const auto& fds : headers) control.resize(control.size() + CMSG_SPACE(fds.size() * sizeof(int)));
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if(!control.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        for(const auto& fds : headers) {
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
            // This steps on by the cmsg_len set above, so it has to come last. After the final
            // header it gives null, and the loop ends without using it.
            cmsg = CMSG_NXTHDR(&msg, cmsg);
        }
    }
    // A partial send counts as failure. Empty bytes give 0 == 0, which is success with nothing
    // queued on a stream socket.
    return sendmsg(sock, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

struct DescriptorCase {
    // Also becomes the suffix of the test's name, so it must be unique in its suite and made of
    // letters and digits.
    const char* name;
    // Each message of the packet: the number of descriptors in each of its control headers.
    std::vector<std::vector<int>> messages;
    const char* reason;
};

// GoogleTest finds this operator and prints the case by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const DescriptorCase& c) {
    return out << c.name;
}

class LocalSocketDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(LocalSocketDescriptors, KeepsTheFirstAndClosesTheRest) {
    const DescriptorCase& c = GetParam();
    SCOPED_TRACE(c.reason);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    void* key = createPlatformDeviceFdKey(fdToHandleValue(pair[0]));
    ASSERT_NE(key, nullptr);

    const size_t before = openDescriptorCount();
    constexpr size_t kPartSize = 8;
    std::string packet;
    // Sizes go up by one step per descriptor: TwoThenOne sends 4096 and 8192, then 12288, and the
    // read must hand on the one of 4096.
    off_t nextSize = 4096;
    off_t firstSize = -1;
    for(const auto& headers : c.messages) {
        std::vector<std::vector<int>> fds;
        for(const int count : headers) {
            fds.emplace_back();
            for(int i = 0; i < count; ++i) {
                const int fd = markedDescriptor(nextSize);
                ASSERT_GE(fd, 0);
                if(firstSize < 0) firstSize = nextSize;
                nextSize += 4096;
                fds.back().push_back(fd);
            }
        }
        // Part k is eight copies of one letter, "aaaaaaaa" and then "bbbbbbbb", so lost or swapped
        // parts show in the comparison.
        const std::string part(kPartSize, static_cast<char>('a' + packet.size() / kPartSize));
        ASSERT_TRUE(sendWithDescriptors(pair[1], part, fds));
        packet += part;
        // The socket holds its own references now; the sender's copies go.
        for(const auto& header : fds)
            for(const int fd : header) close(fd);
    }

    std::vector<char> received(packet.size());
    long passed = -1;
    // One call has to fill the whole packet. For OnePerMessage that is 16 bytes from two messages,
    // so both descriptors turn up within the same read.
    ASSERT_EQ(shdmemPlatformRead(key, received.data(), static_cast<int>(received.size()), &passed), 0);
    EXPECT_EQ(std::string(received.begin(), received.end()), packet);
    if(firstSize < 0) {
        EXPECT_EQ(passed, -1);
    } else {
        ASSERT_GE(passed, 0);
        EXPECT_EQ(sizeOf(static_cast<int>(passed)), firstSize) << "the first descriptor of the packet is the one handed on";
        EXPECT_EQ(openDescriptorCount(), before + 1) << "only the handed-on descriptor stays open";
        close(static_cast<int>(passed));
    }
    EXPECT_EQ(openDescriptorCount(), before);

    // Here the test closes pair[0] itself after destroying the key; the read-ahead test leaves
    // that to shdmemPlatformClose.
    destroyPlatformDeviceFdKey(key);
    close(pair[0]);
    close(pair[1]);
}

// In "None", {{}} is one message without control headers, not an empty packet: its eight bytes are
// still sent and read.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    LocalSocketDescriptors,
    ::testing::Values(DescriptorCase{"None", {{}}, "a packet without a descriptor hands none on"},
                      DescriptorCase{"One", {{1}}, "the ordinary shared-memory packet"},
                      DescriptorCase{"TwoInOneHeader", {{2}}, "two descriptors fit the receive buffer: the second was kept open before"},
                      DescriptorCase{"ThreeInOneHeader", {{3}}, "more than the buffer holds: the kernel drops what does not fit"},
                      DescriptorCase{"TwoHeaders", {{1, 1}}, "two control headers in one message"},
                      DescriptorCase{"OnePerMessage", {{1}, {1}}, "the packet's bytes come in two messages, each with a descriptor"},
                      DescriptorCase{"TwoThenOne", {{2}, {1}}, "extra descriptors in the first message and one more later"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

}  // namespace

// The link reads ahead: one receive can take several messages, and a message that carries a
// descriptor ends it. Each descriptor must still reach the read of the bytes it was sent with,
// whether those bytes were read ahead, cut at the end of a receive or received in place.
struct ReadAheadPart {
    // Length of one send and of the read that matches it.
    size_t bytes;
    bool withDescriptor;
};

struct ReadAheadCase {
    const char* name;
    std::vector<ReadAheadPart> parts;
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const ReadAheadCase& c) {
    return out << c.name;
}

class LocalSocketReadAhead : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(LocalSocketReadAhead, EachDescriptorGoesWithItsBytes) {
    const ReadAheadCase& c = GetParam();
    SCOPED_TRACE(c.reason);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    void* key = createPlatformDeviceFdKey(fdToHandleValue(pair[0]));
    ASSERT_NE(key, nullptr);
    shdmemPlatformReadAhead(key);

    const size_t before = openDescriptorCount();
    // Every part is sent before the first read, so that the reads find them queued together.
    std::vector<std::string> sent;
    std::vector<off_t> sizes;
    off_t nextSize = 4096;
    for(size_t i = 0; i < c.parts.size(); ++i) {
        std::string bytes(c.parts[i].bytes, '\0');
        // Each part starts five letters after the one before (A, F, K), so bytes taken from a
        // neighbouring part do not match.
        for(size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>('A' + (i * 5 + j) % 26);
        std::vector<std::vector<int>> fds;
        if(c.parts[i].withDescriptor) {
            const int fd = markedDescriptor(nextSize);
            ASSERT_GE(fd, 0);
            fds.push_back({fd});
        }
        // Nothing reads yet, so all parts must fit the socket's buffer or this blocking send would
        // hang. The largest case totals 9176 bytes.
        ASSERT_TRUE(sendWithDescriptors(pair[1], bytes, fds));
        for(const auto& header : fds) close(header[0]);
        // HeaderThenDescriptor gives -1, 4096, -1, 8192, -1, where -1 stands for a part without a
        // descriptor.
        sizes.push_back(c.parts[i].withDescriptor ? nextSize : -1);
        if(c.parts[i].withDescriptor) nextSize += 4096;
        sent.push_back(bytes);
    }
    for(size_t i = 0; i < sent.size(); ++i) {
        std::vector<char> received(sent[i].size());
        // Set anew for each part, so that a number left from an earlier read cannot pass for a new
        // descriptor.
        long passed = -1;
        ASSERT_EQ(shdmemPlatformRead(key, received.data(), static_cast<int>(received.size()), &passed), 0) << "part " << i;
        EXPECT_EQ(std::string(received.begin(), received.end()), sent[i]) << "part " << i;
        if(sizes[i] < 0) {
            EXPECT_EQ(passed, -1) << "part " << i << " was sent without a descriptor";
        } else {
            ASSERT_GE(passed, 0) << "part " << i << " lost its descriptor";
            EXPECT_EQ(sizeOf(static_cast<int>(passed)), sizes[i]) << "part " << i << " got another part's descriptor";
            close(static_cast<int>(passed));
        }
    }
    // Counted before the close below, which drops what the link still holds and would hide a
    // leftover descriptor.
    EXPECT_EQ(openDescriptorCount(), before) << "a descriptor stayed open";

    close(pair[1]);
    EXPECT_EQ(shdmemPlatformClose(key), 0);  // closes pair[0] and drops what the link read ahead
}

// The 5000 bytes of DescriptorCutByTheReceive must stay more than one receive takes, or the case
// no longer tests a cut message.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    LocalSocketReadAhead,
    ::testing::Values(ReadAheadCase{"HeaderThenDescriptor", {{84, false}, {8, true}, {84, false}, {8, true}, {84, false}},
                                    "an event header and its descriptor's bytes, twice: the descriptors are read ahead with the bytes before them"},
                      ReadAheadCase{"DescriptorCutByTheReceive", {{84, false}, {5000, true}, {84, false}},
                                    "the descriptor's message is longer than one receive holds: the rest comes in place"},
                      ReadAheadCase{"ManySmallBeforeADescriptor", {{84, false}, {64, false}, {84, false}, {64, false}, {84, false}, {8, true}, {20, false}},
                                    "plain messages read ahead in one receive, the descriptor's one last"},
                      ReadAheadCase{"EmptyPayload", {{84, false}, {0, false}, {8, true}},
                                    "an empty payload reads nothing: the descriptor after it stays with its own bytes"},
                      ReadAheadCase{"LargeThenDescriptor", {{84, false}, {9000, false}, {84, false}, {8, true}},
                                    "a payload received in place, then a descriptor"}),
    [](const ::testing::TestParamInfo<ReadAheadCase>& info) { return std::string(info.param.name); });
