// PCIe transport over fake device files: state query, port lookup, boot with its reset rule, link
// bytes through the dispatch, and the close that resets the card.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xlink/PcieDeviceFiles.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkTestUtil.hpp"
#include "xlink/pcie_host.h"

namespace {

// Drives the PCIe host functions, and the platform dispatch above them, against fake device files:
// a path names a card record, and an open descriptor is one end of a socket pair. A test installs
// the fake, sets up cards by path, calls the host code, then checks the ioctls the card recorded
// and the count of open descriptors. An ioctl finds its card through the descriptor's path, so it
// works only between open and close. The last test uses the system's files on a FIFO instead,
// since it needs a wait that really blocks.
constexpr unsigned long kReset = 0x5A80;
constexpr unsigned long kBoot = 0x40105A81;
constexpr unsigned long kStatus = 0x80045A82;

// Settings and record in one: tests set the flags before a call and read ioctls and bootedImage
// after it. The host code takes status 1 as booted and 2 as unbooted, so a card left at its
// defaults is a booted one.
struct FakeCard {
    uint32_t status = 1;
    bool openElsewhere = false;
    bool statusFails = false;
    bool resetFails = false;
    std::vector<unsigned long> ioctls;
    std::vector<uint8_t> bootedImage;
    int peer = -1;  // the card's end of the data path
};

// Device files of a driver with cards behind them. Open descriptors are real sockets, so readiness,
// reads and writes behave as a character device's would.
class FakeDeviceFiles final : public zel::xlink::PcieDeviceFiles {
   public:
    // Keyed by full path, while listing holds bare names such as "mxlk0". Indexing with [] creates
    // a card, so a path named that way exists from then on.
    std::map<std::string, FakeCard> cards;
    std::vector<std::string> listing;
    bool driverLoaded = true;
    // Back at 0 after a call means the host code closed each descriptor it was given.
    int openDescriptors = 0;

    ~FakeDeviceFiles() override {
        for(auto& [path, card] : cards) {
            if(card.peer >= 0) ::close(card.peer);
        }
    }
    int open(const char* path, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cards.find(path);
        // The two errors must stay apart: EBUSY is a card in use, which the state query reports as
        // booted, and ENOENT is no card at all.
        if(it == cards.end() || it->second.openElsewhere) {
            errno = it == cards.end() ? ENOENT : EBUSY;
            return -1;
        }
        int sv[2];
        if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        // The record holds one peer, so a second open of the same path would leak the former one.
        // Closing a host descriptor leaves the peer open until here or the destructor.
        if(it->second.peer >= 0) ::close(it->second.peer);
        it->second.peer = sv[1];
        paths_[sv[0]] = path;
        ++openDescriptors;
        return sv[0];
    }
    int close(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A descriptor that open did not hand out leaves the count alone. The entry goes under the
        // same lock as the close, because the kernel may give the number to the very next open.
        if(paths_.erase(fd) == 1) --openDescriptors;
        return ::close(fd);
    }
    // Ready at once: the sockets are blocking, so the read or write that follows does the waiting.
    int waitReady(int, bool) override {
        return 1;
    }
    // Read and write take no lock, since a blocked transfer holding it would stop an open, ioctl
    // or close on another thread.
    ssize_t read(int fd, void* data, size_t size) override {
        return ::read(fd, data, size);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return ::write(fd, data, size);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // at() throws for a descriptor that is not open, so an ioctl after close cannot pass
        // unnoticed.
        auto& card = cards.at(paths_.at(fd));
        // Recorded before it is served, so a request that fails is in the list too; the close test
        // relies on this for its failing reset.
        card.ioctls.push_back(request);
        switch(request) {
            case kStatus:
                if(card.statusFails) return -1;
                *static_cast<uint32_t*>(argument) = card.status;
                return 0;
            case kReset:
                return card.resetFails ? -1 : 0;
            case kBoot: {
                // The argument is two 64-bit words, the image's address and its length in bytes.
                // The image is copied so that the test can compare it after the call.
                const auto* block = static_cast<const uint64_t*>(argument);
                const auto* image = reinterpret_cast<const uint8_t*>(block[0]);
                card.bootedImage.assign(image, image + block[1]);
                card.status = 1;
                return 0;
            }
            default: return -1;
        }
    }
    bool listDirectory(const char* path, std::vector<std::string>& names) override {
        if(!driverLoaded || std::string(path) != "/sys/class/mxlk/") return false;
        names = listing;
        return true;
    }
    std::string pathOf(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = paths_.find(fd);
        return it == paths_.end() ? std::string() : it->second;
    }

   private:
    // Guards paths_, the open count and the cards inside the overrides. Test bodies touch the
    // cards without it, between host calls.
    std::mutex mutex_;
    std::map<int, std::string> paths_;
};

// Each call installs a new set, so no card or open count carries over from another test. The
// returned pointer shares the object the host code uses, which lets a test change cards under it.
std::shared_ptr<FakeDeviceFiles> installFiles() {
    auto files = std::make_shared<FakeDeviceFiles>();
    zel::xlink::pcieSetDeviceFiles(files);
    xlinktest::initialize();
    return files;
}

TEST(Pcie, StateQuery) {
    auto files = installFiles();
    files->cards["/dev/mxlk0"].openElsewhere = true;
    files->cards["/dev/mxlk1"].status = 1;
    files->cards["/dev/mxlk2"].status = 2;
    files->cards["/dev/mxlk3"].statusFails = true;
    struct Case {
        const char* path;
        int result;
        pciePlatformState_t state;
        const char* why;
    };
    for(const Case& c : {Case{"/dev/mxlk0", 0, PCIE_PLATFORM_BOOTED, "a file held open elsewhere is a device in use"},
                         Case{"/dev/mxlk1", 0, PCIE_PLATFORM_BOOTED, "status 1"}, Case{"/dev/mxlk2", 0, PCIE_PLATFORM_UNBOOTED, "status 2"},
                         Case{"/dev/mxlk3", -1, PCIE_PLATFORM_ANY_STATE, "the status request fails"}}) {
        // Starts as a value that three of the four cases do not expect, so the query must write
        // the state itself, even when it returns -1.
        pciePlatformState_t state = PCIE_PLATFORM_UNBOOTED;
        EXPECT_EQ(pcie_get_device_state(c.path, &state), c.result) << c.why;
        EXPECT_EQ(state, c.state) << c.why;
    }
    // The open was refused, so the booted answer came without a status request.
    EXPECT_TRUE(files->cards["/dev/mxlk0"].ioctls.empty());
    EXPECT_EQ(files->openDescriptors, 0);
    pciePlatformState_t state;
    EXPECT_EQ(pcie_get_device_state(nullptr, &state), PCIE_INVALID_PARAMETERS);
    EXPECT_EQ(pcie_get_device_state("/dev/mxlk1", nullptr), PCIE_INVALID_PARAMETERS);
}

TEST(Pcie, PortLookup) {
    auto files = installFiles();
    files->cards["/dev/mxlk0"].status = 1;
    files->cards["/dev/mxlk1"].status = 2;
    files->cards["/dev/mxlk7"].status = 2;
    files->listing = {".", "..", "mxlk0", "unrelated", "mxlk1", "mxlk7"};
    struct Case {
        int index;
        std::string name;
        pciePlatformState_t required;
        int result;
        std::string expected;
        const char* why;
    };
    // The index counts only cards in the required state. With statuses 1, 2 and 2, index 1 among
    // the unbooted passes over mxlk0, counts mxlk1 as 0 and stops at mxlk7. In the last case index
    // 5 has no effect, as the name decides.
    const Case cases[] = {
        {1, "", PCIE_PLATFORM_UNBOOTED, 0, "/dev/mxlk7", "the second unbooted device"},
        {0, "", PCIE_PLATFORM_ANY_STATE, 0, "/dev/mxlk0", "any state"},
        {1, "", PCIE_PLATFORM_BOOTED, -1, "", "only one booted device"},
        {5, "/dev/mxlk1", PCIE_PLATFORM_ANY_STATE, 0, "/dev/mxlk1", "a name given is found by itself"},
    };
    for(const Case& c : cases) {
        char name[64] = {};
        // The buffer is both input and output: an empty name asks for a search, and the path found
        // is written over it.
        std::strncpy(name, c.name.c_str(), sizeof(name) - 1);
        EXPECT_EQ(pcie_find_device_port(c.index, name, sizeof(name), c.required), c.result) << c.why;
        if(c.result == 0) {
            EXPECT_EQ(std::string(name), c.expected) << c.why;
        }
    }
    char name[64] = {};
    EXPECT_EQ(pcie_find_device_port(-1, name, sizeof(name), PCIE_PLATFORM_ANY_STATE), PCIE_INVALID_PARAMETERS);
    EXPECT_EQ(pcie_find_device_port(0, name, 0, PCIE_PLATFORM_ANY_STATE), PCIE_INVALID_PARAMETERS);
    EXPECT_EQ(pcie_find_device_port(0, nullptr, 64, PCIE_PLATFORM_ANY_STATE), PCIE_INVALID_PARAMETERS);
    files->driverLoaded = false;
    EXPECT_EQ(pcie_find_device_port(0, name, sizeof(name), PCIE_PLATFORM_ANY_STATE), PCIE_HOST_DRIVER_NOT_LOADED);
}

TEST(Pcie, BootResetsAnUnbootedCardFirst) {
    auto files = installFiles();
    files->cards["/dev/mxlk0"].status = 2;
    files->cards["/dev/mxlk1"].status = 1;
    std::vector<char> image(5000);
    for(size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
    deviceDesc_t desc{};
    desc.protocol = X_LINK_PCIE;

    std::strncpy(desc.name, "/dev/mxlk0", sizeof(desc.name) - 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(XLinkPlatformBootFirmware(&desc, image.data(), image.size()), 0);
    // The reset path takes at least three seconds, so a shorter run means its wait was lost.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(files->cards["/dev/mxlk0"].ioctls, (std::vector<unsigned long>{kStatus, kReset, kBoot}));
    EXPECT_EQ(files->cards["/dev/mxlk0"].bootedImage, std::vector<uint8_t>(image.begin(), image.end()));

    std::strncpy(desc.name, "/dev/mxlk1", sizeof(desc.name) - 1);
    EXPECT_EQ(XLinkPlatformBootFirmware(&desc, image.data(), image.size()), 0);
    // A booted card gets the image with no reset before it.
    EXPECT_EQ(files->cards["/dev/mxlk1"].ioctls, (std::vector<unsigned long>{kStatus, kBoot}));
    EXPECT_EQ(files->openDescriptors, 0) << "the boot closes the file it opened";

    EXPECT_EQ(pcie_reset_device(0), PCIE_INVALID_PARAMETERS);
    std::strncpy(desc.name, "/dev/missing", sizeof(desc.name) - 1);
    EXPECT_EQ(XLinkPlatformBootFirmware(&desc, image.data(), image.size()), X_LINK_PLATFORM_ERROR);
}

TEST(Pcie, LinkBytesThroughTheDispatchAndCloseResets) {
    auto files = installFiles();
    files->cards["/dev/mxlk0"].status = 1;
    files->cards["/dev/mxlk0"].resetFails = true;
    char path[] = "/dev/mxlk0";
    XLinkProtocol_t protocol = X_LINK_PCIE;
    void* fd = nullptr;
    ASSERT_EQ(XLinkPlatformConnect(nullptr, path, &protocol, &fd), 0);
    xLinkDeviceHandle_t handle{X_LINK_PCIE, fd};
    const int peer = files->cards["/dev/mxlk0"].peer;

    std::vector<uint8_t> out(100000);
    // A period of 253 does not divide the usual block sizes, so a lost or repeated block shows:
    // 4096 bytes would shift the pattern by 48.
    for(size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i % 253);
    std::vector<uint8_t> received(out.size());
    // The peer is drained while the write runs, because the socket's buffer may be smaller than
    // the payload and the write would then block for good.
    std::thread reader([&] {
        size_t done = 0;
        while(done < received.size()) {
            const ssize_t n = ::read(peer, received.data() + done, received.size() - done);
            if(n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(XLinkPlatformWrite(&handle, out.data(), static_cast<int>(out.size())), 0);
    reader.join();
    EXPECT_EQ(received, out);

    const uint8_t reply[5] = {1, 2, 3, 4, 5};
    // Two bytes now and three about 20 ms later, so a read that returned after the first piece
    // would leave the last three bytes of the buffer at zero.
    ASSERT_EQ(::write(peer, reply, 2), 2);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(peer, reply + 2, 3), 3);
    });
    uint8_t in[5] = {};
    EXPECT_EQ(XLinkPlatformRead(&handle, in, 5, nullptr), 0) << "a read gathers the whole size";
    late.join();
    EXPECT_EQ(std::memcmp(in, reply, 5), 0);

    // A failed reset is only logged; the close still happens.
    EXPECT_EQ(XLinkPlatformCloseRemote(&handle), 0);
    // The reset is the first request the card ever saw, so connecting sent none.
    EXPECT_EQ(files->cards["/dev/mxlk0"].ioctls.front(), kReset);
    EXPECT_EQ(files->openDescriptors, 0);
}

// At file scope because a signal handler can capture nothing, and atomic because it changes on the
// reader's thread.
std::atomic<int> signalsHandled{0};

// The system's device files on a FIFO, which waits like a device file does: a signal handled on the
// waiting thread (no restart, as select never restarts) must not end the transfer.
TEST(Pcie, SignalDuringAWaitDoesNotEndTheTransfer) {
    // Without this, a fake installed by an earlier test in the process would still serve the
    // calls.
    zel::xlink::pcieSetDeviceFiles(nullptr);
    xlinktest::initialize();
    const std::string path = "/tmp/zelvio-pcie-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    struct sigaction action {};
    action.sa_handler = [](int) { ++signalsHandled; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    void* fd = nullptr;
    // This must return with no writer on the FIFO, as the same thread opens the writer further
    // down.
    ASSERT_EQ(pcie_init(path.c_str(), &fd), 0);
    char received[5] = {};
    std::atomic<int> result{1};
    std::thread reader([&] { result = pcie_read(fd, received, sizeof(received)); });
    // Several signals, so that some arrive while the reader waits for data.
    for(int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Aimed at the reader's thread; a signal sent to the process could be handled on another
        // one and interrupt nothing.
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the
    // test.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "hello", 5), 5);
    reader.join();
    EXPECT_GT(signalsHandled, 0);
    // pcie_read returns the byte count, where XLinkPlatformRead returns 0 for a full read.
    EXPECT_EQ(result, 5);
    EXPECT_EQ(std::string(received, 5), "hello");
    ::close(writer);
    EXPECT_EQ(pcie_close(fd), 0);
    sigaction(SIGUSR1, &previous, nullptr);
    unlink(path.c_str());
}

}  // namespace
