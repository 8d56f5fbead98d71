// USB transport on the in-process fake bus: search, serial query and cache, boot ROM download with
// re-enumeration, links carried over bulk endpoints, open failures, read chunks, bootloader and gate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "xlink/PlatformDeviceFd.h"
#include "xlink/UsbBus.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/testing/FakeUsbBus.hpp"
#include "xlink/usb_host.h"
#include "xlink/XLinkTestUtil.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace zel::xlink;
using namespace zel::xlink::testing;
using Clock = std::chrono::steady_clock;

// Three tests compare mxid with this reply spelled out as a hex string, so a change to these bytes
// has to be carried over to those literals.
constexpr std::array<uint8_t, 9> kSerialReply = {0x18, 0x44, 0x30, 0x11, 0x21, 0xA0, 0xC3, 0x0F, 0x7B};

// The fake bus goes in before initialize(), so that start-up already finds it in place. The test
// keeps the returned pointer to plug devices and to read back opens and transfers.
std::shared_ptr<FakeUsbBus> startOnFakeBus() {
    auto bus = std::make_shared<FakeUsbBus>();
    usbSetBus(bus);
    xlinktest::initialize();
    return bus;
}

// The bus number and the ports make up the name a search reports: bus 1 with ports {4, 2} is
// listed as "1.4.2". The vendor is fixed here, so a test that needs another one overwrites the
// field afterwards.
FakeUsbDeviceSpec spec(uint16_t product, uint8_t busNumber, std::vector<uint8_t> ports, std::string serial = "") {
    FakeUsbDeviceSpec s;
    s.vendorId = 0x03E7;
    s.productId = product;
    s.bus = busNumber;
    s.ports = std::move(ports);
    s.serial = std::move(serial);
    return s;
}

// A booted device that never carries a link: enough for searches.
std::shared_ptr<FakePipeDevice> quietDevice(int openResult = 0) {
    // The factory returns a default Pipes, so nothing stands behind the endpoints. A nonzero
    // openResult is a libusb code, which the refusal tests use to make opening the device fail.
    return std::make_shared<FakePipeDevice>([] { return FakePipeDevice::Pipes{}; }, openResult);
}

// Replacing the first reply byte gives several boot ROMs on one bus different serials. The second
// argument supplies the device that takes over once an image has been booted.
std::shared_ptr<FakeBootRom> bootRom(uint8_t first = kSerialReply[0]) {
    auto reply = kSerialReply;
    reply[0] = first;
    return std::make_shared<FakeBootRom>(reply, [] { return quietDevice(); });
}

// Value-initialisation zeroes name and mxid. The tests then copy at most sizeof - 1 characters
// into them, so the last byte stays zero and the string stays terminated.
deviceDesc_t request(XLinkDeviceState_t state = X_LINK_ANY_STATE) {
    deviceDesc_t d{};
    d.protocol = X_LINK_USB_VSC;
    d.platform = X_LINK_ANY_PLATFORM;
    d.state = state;
    return d;
}

// Offers room for 16 results and trims the vector to the number reported. A failing search is
// recorded without ending the test, so callers that index the result check its size first or use
// at().
std::vector<deviceDesc_t> search(const deviceDesc_t& req) {
    std::vector<deviceDesc_t> found(16);
    unsigned count = 0;
    EXPECT_EQ(XLinkPlatformFindDevices(req, found.data(), 16, &count, 100), 0);
    found.resize(count);
    return found;
}

std::vector<std::string> names(const std::vector<deviceDesc_t>& devices) {
    std::vector<std::string> out;
    for(const auto& d : devices) out.emplace_back(d.name);
    return out;
}

TEST(UsbSearch, ListsKnownDevicesByPortPath) {
    auto bus = startOnFakeBus();
    auto rom = bootRom();
    bus->plug(spec(0x2485, 1, {4, 2}), rom);
    // Neither this vendor nor this product belongs to a known device, so the expected list below
    // must not contain a "1.5".
    auto unknown = spec(0x5678, 1, {5});
    unknown.vendorId = 0x1234;
    bus->plug(unknown, quietDevice());
    bus->plug(spec(0xF63B, 2, {1}, "14442C10D13EABCE00"), quietDevice());
    // Without ports the name is just the bus number and the dot, "3.".
    bus->plug(spec(0xF63C, 3, {}, "BL0001"), quietDevice());
    // With eight port numbers the name comes out as "<error>", but the device is still listed and
    // still counts as a match for the filters below.
    bus->plug(spec(0xF63B, 4, {1, 2, 3, 4, 5, 6, 7, 1}, "DEEP"), quietDevice());

    // The comparison covers the order as well, which here is the order of plugging. It is an
    // ASSERT because the lines after it index the result.
    const auto all = search(request());
    ASSERT_EQ(names(all), (std::vector<std::string>{"1.4.2", "2.1", "3.", "<error>"}));
    const deviceDesc_t& unbooted = all[0];
    EXPECT_EQ(unbooted.state, X_LINK_UNBOOTED);
    EXPECT_EQ(unbooted.protocol, X_LINK_USB_VSC);
    EXPECT_EQ(unbooted.platform, X_LINK_MYRIAD_X);
    EXPECT_EQ(unbooted.status, X_LINK_SUCCESS);
    // Nine reply bytes as upper-case hex, the low half of the last one cleared.
    EXPECT_STREQ(unbooted.mxid, "1844301121A0C30F70");
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list. The same form is used in the boot tests.
    EXPECT_TRUE(rom->problems().empty()) << rom->problems().front();
    EXPECT_EQ(all[1].state, X_LINK_BOOTED);
    EXPECT_STREQ(all[1].mxid, "14442C10D13EABCE00");
    EXPECT_EQ(all[2].state, X_LINK_BOOTLOADER);

    // Each row sets filters for one more search over the same four listed devices. An empty
    // expected list means that the search succeeds and finds nothing, since search() also checks
    // the return code.
    struct Case {
        const char* why;
        XLinkDeviceState_t state;
        const char* name;
        bool hintOnly;
        const char* mxid;
        XLinkPlatform_t platform;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"state filter", X_LINK_UNBOOTED, "", false, "", X_LINK_ANY_PLATFORM, {"1.4.2"}},
        {"the table has no gate-booted product", X_LINK_GATE_BOOTED, "", false, "", X_LINK_ANY_PLATFORM, {}},
        {"name", X_LINK_ANY_STATE, "2.1", false, "", X_LINK_ANY_PLATFORM, {"2.1"}},
        {"unknown name", X_LINK_ANY_STATE, "9.9", false, "", X_LINK_ANY_PLATFORM, {}},
        {"a name that is only a hint never excludes", X_LINK_ANY_STATE, "9.9", true, "", X_LINK_ANY_PLATFORM, {"1.4.2", "2.1", "3.", "<error>"}},
        {"serial", X_LINK_ANY_STATE, "", false, "14442C10D13EABCE00", X_LINK_ANY_PLATFORM, {"2.1"}},
        {"platform", X_LINK_ANY_STATE, "", false, "", X_LINK_MYRIAD_X, {"1.4.2", "2.1", "3.", "<error>"}},
        {"newer platforms are asked through the gate, which these devices lack", X_LINK_ANY_STATE, "", false, "", X_LINK_QEL3, {}},
    };
    for(const Case& c : cases) {
        deviceDesc_t req = request(c.state);
        std::strncpy(req.name, c.name, sizeof(req.name) - 1);
        std::strncpy(req.mxid, c.mxid, sizeof(req.mxid) - 1);
        req.nameHintOnly = c.hintOnly;
        req.platform = c.platform;
        EXPECT_EQ(names(search(req)), c.expected) << c.why;
    }
}

// A device that cannot be opened must still show up, with the libusb code turned into a status:
// ACCESS becomes insufficient permissions and BUSY becomes already in use. The serials given to
// the fake devices must not leak into the results.
TEST(UsbSearch, RefusedDevicesAreListedWithTheirStatusAndNoSerial) {
    auto bus = startOnFakeBus();
    bus->plug(spec(0xF63B, 1, {1}, "SECRET1"), quietDevice(LIBUSB_ERROR_ACCESS));
    bus->plug(spec(0xF63B, 1, {2}, "SECRET2"), quietDevice(LIBUSB_ERROR_BUSY));
    const auto start = Clock::now();
    const auto found = search(request());
    // The serial query keeps trying for about a second per device.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].status, X_LINK_INSUFFICIENT_PERMISSIONS);
    EXPECT_EQ(found[1].status, X_LINK_DEVICE_ALREADY_IN_USE);
    EXPECT_STREQ(found[0].mxid, "");
    EXPECT_STREQ(found[1].mxid, "");
}

// Time in seconds for the serial cache, moved by hand so that the test need not sleep. It lives at
// namespace scope so that the clock lambda can read it without a capture.
double fakeNow = 1000.0;

TEST(UsbSearch, SerialIsCachedForHalfASecond) {
    usbMxIdCacheSetClockForTesting([] { return fakeNow; });
    auto bus = startOnFakeBus();
    auto rom = bootRom();
    const int id = bus->plug(spec(0x2485, 1, {3}), rom);
    EXPECT_EQ(search(request()).size(), 1u);
    fakeNow += 0.4;
    EXPECT_STREQ(search(request()).at(0).mxid, "1844301121A0C30F70");
    EXPECT_EQ(bus->opens(id), 1) << "the second search within 0.5 s must take the cached serial";
    // The clock now stands at 1000.5, half a second after the serial was stored, and that age
    // already counts as expired. The hit at 1000.4 did not renew the entry: otherwise its age
    // would be 0.1 s and the device would not be opened a second time.
    fakeNow += 0.1;
    EXPECT_EQ(search(request()).size(), 1u);
    EXPECT_EQ(bus->opens(id), 2);
    // The clock hook is not tied to this test's scope, so it is taken out again before other tests
    // search.
    usbMxIdCacheSetClockForTesting(nullptr);
}

TEST(UsbSearch, RetriedSerialQueryFlushesTheBootRomFirst) {
    auto bus = startOnFakeBus();
    auto rom = bootRom();
    // The first query goes unanswered and the second gets its reply. One drop must therefore lead
    // to exactly one flush, and the search must still end with the serial and a success status.
    rom->dropSerialQueries(1);
    bus->plug(spec(0x2485, 1, {3}), rom);
    const auto found = search(request());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].mxid, "1844301121A0C30F70");
    EXPECT_EQ(found[0].status, X_LINK_SUCCESS);
    EXPECT_EQ(rom->nopFlushes(), 1);
    EXPECT_TRUE(rom->problems().empty()) << rom->problems().front();
}

// Byte i is (i * 7 + 1) modulo 256, giving 1, 8, 15 and so on; index 36 gives 253 and index 37
// wraps to 4. Neighbouring bytes always differ, so a transfer shifted by one byte shows up in a
// comparison.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> out(size);
    for(size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

TEST(UsbBoot, ImageFollowsThePreambleAndTheDeviceComesBackBooted) {
    auto bus = startOnFakeBus();
    constexpr int MiB = 1024 * 1024;
    // A USB bulk transfer ends at a packet shorter than the endpoint's maximum, here 512 bytes.
    // 1000 is 512 + 488 and ends by itself, while 1024 is two full packets and needs the empty
    // one. 3 MiB + 5 ends with a 5-byte packet.
    struct Case {
        size_t size;
        std::vector<int> transfers;
        bool zeroLengthPacket;
    };
    // Transfers of at most 1 MiB; a zero-length packet closes an image whose size is a multiple of 512.
    const Case cases[] = {
        {1000, {1000}, false},
        {1024, {1024}, true},
        {3 * MiB + 5, {MiB, MiB, MiB, 5}, false},
        {2 * MiB, {MiB, MiB}, true},
    };
    // Booted devices from earlier rounds stay on the bus, so each round takes a new port. The same
    // number becomes the first serial byte, which lets the search by serial at the end match one
    // device only.
    uint8_t port = 1;
    for(const Case& c : cases) {
        auto rom = bootRom(port);
        const int id = bus->plug(spec(0x2485, 5, {port}), rom);
        // The increment comes last: the boot ROM, the plugged port and this name must all use the
        // same number.
        const std::string name = "5." + std::to_string(port++);
        deviceDesc_t req = request(X_LINK_UNBOOTED);
        std::strncpy(req.name, name.c_str(), sizeof(req.name) - 1);
        const auto found = search(req);
        ASSERT_EQ(found.size(), 1u);

        const auto image = pattern(c.size);
        // Drops what the search recorded, so that the first transfer in the list below belongs to
        // the download.
        bus->clearTransfers();
        ASSERT_EQ(XLinkBootMemory(&found[0], image.data(), image.size()), X_LINK_SUCCESS) << c.size;
        EXPECT_TRUE(rom->problems().empty()) << rom->problems().front();
        EXPECT_EQ(rom->image(), image);
        EXPECT_EQ(rom->imageTransfers(), c.transfers) << c.size;
        EXPECT_EQ(rom->zeroLengthPacketSeen(), c.zeroLengthPacket) << c.size;
        const auto transfers = bus->transfers();
        ASSERT_FALSE(transfers.empty());
        EXPECT_EQ(transfers.front().length, usb_boot_preamble_size()) << "the preamble goes first";

        // Re-enumeration: the unbooted device is gone, a booted one with its serial took the port.
        EXPECT_FALSE(bus->present(id));
        // Searches by serial and state instead of by name, so that the name check below really
        // proves that the booted device sits on the old port.
        deviceDesc_t booted = request(X_LINK_BOOTED);
        std::strncpy(booted.mxid, rom->serial().c_str(), sizeof(booted.mxid) - 1);
        const auto after = search(booted);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(std::string(after[0].name), name);
        EXPECT_EQ(after[0].state, X_LINK_BOOTED);
    }
}

TEST(UsbBoot, FailedDownloadIsACommunicationFailure) {
    auto bus = startOnFakeBus();
    struct Case {
        int transferError;
        const char* why;
    };
    // Failed devices stay plugged in, and they all have the same serial here. Separate ports keep
    // the search by name down to one result.
    uint8_t port = 1;
    for(const Case& c : {Case{LIBUSB_ERROR_PIPE, "stall"}, Case{LIBUSB_ERROR_TIMEOUT, "time-out"}, Case{LIBUSB_ERROR_NO_DEVICE, "unplugged"}}) {
        auto rom = bootRom();
        const int id = bus->plug(spec(0x2485, 6, {port}), rom);
        deviceDesc_t req = request(X_LINK_UNBOOTED);
        const std::string name = "6." + std::to_string(port++);
        std::strncpy(req.name, name.c_str(), sizeof(req.name) - 1);
        const auto found = search(req);
        ASSERT_EQ(found.size(), 1u);
        // Armed only after the search, so that finding the device and reading its serial still
        // work and the error hits the download alone.
        rom->failBootTransfers(c.transferError);
        const auto image = pattern(4096);
        EXPECT_EQ(XLinkBootMemory(&found[0], image.data(), image.size()), X_LINK_COMMUNICATION_FAIL) << c.why;
        // No re-enumeration may follow a failed download: the device is still there under its old
        // id, even where the transfer error was NO_DEVICE.
        EXPECT_TRUE(bus->present(id)) << c.why;
    }
}

// The device side: a link-layer TCP server in this process that echoes the "echo" stream.
class EchoServer {
   public:
    explicit EchoServer(int port) : address_("127.0.0.1:" + std::to_string(port)) {
        // The thread uses address_ through this. That works because address_ is declared before
        // thread_ and is thus complete when the thread starts, and because the class can be
        // neither copied nor moved.
        thread_ = std::thread([this] {
            XLinkHandler_t link{};
            link.devicePath = address_.data();
            link.protocol = X_LINK_TCP_IP;
            if(XLinkServerOnly(&link) != X_LINK_SUCCESS) return;
            const streamId_t echo = XLinkOpenStream(static_cast<linkId_t>(link.linkId), "echo", 4 * 1024 * 1024);
            if(echo == INVALID_STREAM_ID) return;
            for(;;) {
                streamPacketDesc_t* packet = nullptr;
                if(XLinkReadData(echo, &packet) != X_LINK_SUCCESS) return;
                // The payload is copied before the packet is released, since the echo is written
                // only after the release and must not read from the packet any more.
                std::vector<uint8_t> copy(packet->data, packet->data + packet->length);
                if(XLinkReleaseData(echo) != X_LINK_SUCCESS) return;
                if(XLinkWriteData(echo, copy.data(), static_cast<int>(copy.size())) != X_LINK_SUCCESS) return;
            }
        });
    }
    // The join returns only when the echo loop has ended, which takes a failing read or write. A
    // test therefore has to end the link before the server goes out of scope.
    ~EchoServer() {
        thread_.join();
    }

   private:
    std::string address_;
    std::thread thread_;
};

// Reaches the server once it listens.
std::shared_ptr<FakePipeDevice> bridgeTo(int port) {
    // The server's thread may not be listening yet, so the connection is tried again every 10 ms
    // until patience() runs out. After that the default Pipes is returned.
    return std::make_shared<FakePipeDevice>([port] {
        const auto end = Clock::now() + zel::test::patience();
        FakePipeDevice::Pipes pipes;
        while(Clock::now() < end) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                // A TCP socket carries both directions, so one descriptor serves as both pipes. It
                // stays open here and leaves with the returned Pipes.
                pipes.toDevice = pipes.toHost = s;
                return pipes;
            }
            // A socket whose connect failed is not reused: it is closed, and the next round makes
            // a new one.
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pipes;
    });
}

// Finds `lengths` as consecutive transfers to `endpoint`.
bool containsRun(const std::vector<FakeUsbTransfer>& transfers, uint8_t endpoint, const std::vector<int>& lengths) {
    // Only lengths on the given endpoint are kept, so reads recorded between two writes do not
    // break up the run. Transfers before and after the run are allowed.
    std::vector<int> seen;
    for(const auto& t : transfers) {
        if(t.endpoint == endpoint) seen.push_back(t.length);
    }
    return std::search(seen.begin(), seen.end(), lengths.begin(), lengths.end()) != seen.end();
}

TEST(UsbLink, PacketsTravelOverBulkEndpointsInTheirChunks) {
    auto bus = startOnFakeBus();
    const int port = xlinktest::uniquePort();
    const int id = bus->plug(spec(0xF63B, 1, {7}, "LINKDEV"), bridgeTo(port));
    EchoServer server(port);

    // devicePath points to non-const characters, so the path is a writable array rather than a
    // string literal.
    char path[] = "1.7";
    XLinkHandler_t handler{};
    handler.devicePath = path;
    handler.protocol = X_LINK_USB_VSC;
    ASSERT_EQ(XLinkConnect(&handler), X_LINK_SUCCESS);
    const auto link = static_cast<linkId_t>(handler.linkId);
    const streamId_t echo = XLinkOpenStream(link, "echo", 4 * 1024 * 1024);
    ASSERT_NE(echo, INVALID_STREAM_ID);

    // A two-piece write goes out in whole 1024-byte transfers and the rest.
    const auto first = pattern(1500);
    // 1500 + 700 is 2200 bytes, or 2 * 1024 + 152. Sent piece by piece, the first would end in a
    // transfer of 476 bytes, so the expected run proves that the pieces are joined. The 84 bytes
    // ahead of them travel in a transfer of their own.
    const auto second = pattern(700);
    bus->clearTransfers();
    ASSERT_EQ(XLinkWriteData2(echo, first.data(), 1500, second.data(), 700), X_LINK_SUCCESS);
    streamPacketDesc_t* packet = nullptr;
    ASSERT_EQ(XLinkReadData(echo, &packet), X_LINK_SUCCESS);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(packet->data, packet->data + packet->length), expected);
    ASSERT_EQ(XLinkReleaseData(echo), X_LINK_SUCCESS);
    EXPECT_TRUE(containsRun(bus->transfers(), 0x01, {84, 1024, 1024, 152}));

    // Large packets: writes in 1 MiB transfers.
    const auto big = pattern(3 * 1024 * 1024 + 64);
    bus->clearTransfers();
    ASSERT_EQ(XLinkWriteData(echo, big.data(), static_cast<int>(big.size())), X_LINK_SUCCESS);
    ASSERT_EQ(XLinkReadData(echo, &packet), X_LINK_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(packet->data, packet->data + packet->length), big);
    ASSERT_EQ(XLinkReleaseData(echo), X_LINK_SUCCESS);
    EXPECT_TRUE(containsRun(bus->transfers(), 0x01, {84, 1 << 20, 1 << 20, 1 << 20, 64}));

    // This also makes the echo server's pending read fail, which lets its thread finish and its
    // destructor return.
    ASSERT_EQ(XLinkResetRemote(link), X_LINK_SUCCESS);
    // The handle may be closed a little after the reset call returns, so the test waits. The
    // result is not checked here because the next line reports it with a message.
    xlinktest::waitFor([&] { return bus->openHandles(id) == 0; });
    EXPECT_EQ(bus->openHandles(id), 0) << "the link's handle is closed with the link";
}

TEST(UsbLink, OpenFailuresKeepTheirOwnErrors) {
    auto bus = startOnFakeBus();
    // Bit 7 of an endpoint address marks the direction towards the host. 0x81 is therefore a bulk
    // endpoint for reading, and 0x02 points towards the device but is of the interrupt type, which
    // leaves no bulk endpoint for writing.
    FakeUsbDeviceSpec noEndpoint = spec(0xF63B, 1, {3}, "NOEP");
    // Interface 0 offers nothing to write to.
    noEndpoint.interfaces[0].endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64}};
    bus->plug(spec(0xF63B, 1, {1}, "A"), quietDevice(LIBUSB_ERROR_ACCESS));
    bus->plug(spec(0xF63B, 1, {2}, "B"), quietDevice(LIBUSB_ERROR_BUSY));
    bus->plug(noEndpoint, quietDevice());
    struct Case {
        const char* path;
        XLinkError_t expected;
        const char* why;
    };
    for(const Case& c : {Case{"1.1", X_LINK_INSUFFICIENT_PERMISSIONS, "access refused"}, Case{"1.2", X_LINK_DEVICE_ALREADY_IN_USE, "claimed elsewhere"},
                         Case{"1.3", X_LINK_ERROR, "no bulk endpoint towards the device is not a permission problem"}}) {
        std::string path = c.path;
        XLinkHandler_t handler{};
        handler.devicePath = path.data();
        handler.protocol = X_LINK_USB_VSC;
        EXPECT_EQ(XLinkConnect(&handler), c.expected) << c.why;
    }
}

// The device side of a USB link serves on the gadget's endpoint files; here they are named pipes that
// the fake bus's device carries to and from the host's bulk endpoints.
TEST(UsbServer, DeviceSideServesOverGadgetEndpointFiles) {
    auto bus = startOnFakeBus();
    // mkdtemp() replaces the X characters in place, so the template must be a writable array, and
    // dir is copied from it only after the call.
    char dirTemplate[] = "/tmp/zelvio-ffs-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // Both named pipes must exist before the child process starts, because it is handed the
    // directory and opens them itself.
    ASSERT_EQ(mkfifo((dir + "/ep1").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir + "/ep2").c_str(), 0600), 0);
    xlinktest::ChildPeer device({"server", "usb", dir});
    // Opening a named pipe for one direction blocks until the other side opens it for the opposite
    // one. If this side began with ep2 while the device waits on ep1, neither open would return.
    bus->plug(spec(0xF63B, 1, {8}, "GADGET"), std::make_shared<FakePipeDevice>([dir] {
                  FakePipeDevice::Pipes pipes;
                  // The device opens ep1 for writing first, then ep2 for reading: the same order here.
                  pipes.toHost = open((dir + "/ep1").c_str(), O_RDONLY | O_CLOEXEC);
                  pipes.toDevice = open((dir + "/ep2").c_str(), O_WRONLY | O_CLOEXEC);
                  return pipes;
              }));

    char path[] = "1.8";
    XLinkHandler_t handler{};
    handler.devicePath = path;
    handler.protocol = X_LINK_USB_VSC;
    ASSERT_EQ(XLinkConnect(&handler), X_LINK_SUCCESS);
    const auto link = static_cast<linkId_t>(handler.linkId);
    const streamId_t echo = XLinkOpenStream(link, "echo", 4 * 1024 * 1024);
    ASSERT_NE(echo, INVALID_STREAM_ID);
    // The sizes cover a single byte, a length that is no multiple of 1024 (100000 is 97 * 1024 +
    // 672) and a packet of several MiB.
    for(const size_t size : {size_t{1}, size_t{100000}, size_t{3 * 1024 * 1024}}) {
        const auto data = pattern(size);
        ASSERT_EQ(XLinkWriteData(echo, data.data(), static_cast<int>(size)), X_LINK_SUCCESS);
        streamPacketDesc_t* packet = nullptr;
        ASSERT_EQ(XLinkReadData(echo, &packet), X_LINK_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(packet->data, packet->data + packet->length), data) << size;
        ASSERT_EQ(XLinkReleaseData(echo), X_LINK_SUCCESS);
    }
    EXPECT_EQ(XLinkResetRemote(link), X_LINK_SUCCESS);
    EXPECT_EQ(device.wait(zel::test::patience()), 0) << "the device side ends with its link";
    // rmdir() removes only an empty directory, so both pipes are unlinked first.
    unlink((dir + "/ep1").c_str());
    unlink((dir + "/ep2").c_str());
    rmdir(dir.c_str());
}

// A device whose reads fail for lack of memory above a size.
class ShortOfMemory final : public FakeUsbDeviceModel {
   public:
    // Public so that the test can lower it between two reads on the same open device.
    int limit = 4 * 1024 * 1024;
    // A request above the limit fails without moving any data. A smaller one is filled completely,
    // so the recorded lengths show exactly how the reader divided its request.
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned) override {
        if(endpoint != 0x81) return LIBUSB_ERROR_PIPE;
        if(length > limit) return LIBUSB_ERROR_NO_MEM;
        std::memset(data, 0x5A, static_cast<size_t>(length));
        transferred = length;
        return 0;
    }
};

TEST(UsbLink, ReadChunkShrinksWhenTheHostIsShortOfMemory) {
    auto bus = startOnFakeBus();
    auto model = std::make_shared<ShortOfMemory>();
    bus->plug(spec(0xF63B, 1, {9}, "MEM"), model);
    void* key = nullptr;
    // Connects at the platform layer, without a link on top, because this device answers with
    // filler bytes and could not take part in a link's handshake.
    ASSERT_EQ(usbPlatformConnect(X_LINK_USB_VSC, nullptr, "1.9", &key), 0);
    constexpr int MiB = 1024 * 1024;
    std::vector<uint8_t> buffer(8 * MiB);
    ASSERT_EQ(usbReadChunkForTesting(), 8u * MiB);

    bus->clearTransfers();
    // The 8 MiB request fails and the chunk drops to 4 MiB, which fits the limit; two such reads
    // then fill the buffer. Lengths are recorded for failed requests too, hence three entries.
    ASSERT_EQ(usbPlatformRead(X_LINK_USB_VSC, key, buffer.data(), 8 * MiB), 0);
    EXPECT_EQ(usbReadChunkForTesting(), 4u * MiB);
    std::vector<int> asked;
    for(const auto& t : bus->transfers()) asked.push_back(t.length);
    EXPECT_EQ(asked, (std::vector<int>{8 * MiB, 4 * MiB, 4 * MiB}));

    // The chunk is still 4 MiB from the read before, so the 2 MiB are asked for in one go. That
    // fails, the chunk drops to 1 MiB, that fails as well, and the error goes to the caller
    // instead of a still smaller try.
    model->limit = 512 * 1024;
    bus->clearTransfers();
    EXPECT_EQ(usbPlatformRead(X_LINK_USB_VSC, key, buffer.data(), 2 * MiB), LIBUSB_ERROR_NO_MEM);
    asked.clear();
    for(const auto& t : bus->transfers()) asked.push_back(t.length);
    EXPECT_EQ(asked, (std::vector<int>{2 * MiB, 1 * MiB})) << "4 MiB, then 1 MiB, then the error";
    EXPECT_EQ(usbReadChunkForTesting(), 1u * MiB);
    EXPECT_EQ(usbPlatformClose(X_LINK_USB_VSC, key), 0);
}

// Unset, zero, negative and non-numeric text all give the default of 8 MiB, which is also the
// upper bound: "64" is cut down to 8.
TEST(UsbLink, ReadChunkSettingTable) {
    constexpr uint32_t MiB = 1024 * 1024;
    struct Case {
        const char* text;
        uint32_t chunk;
    };
    for(const Case& c : {Case{nullptr, 8 * MiB}, Case{"0", 8 * MiB}, Case{"-3", 8 * MiB}, Case{"many", 8 * MiB}, Case{"3", 3 * MiB}, Case{"1", MiB},
                         Case{"8", 8 * MiB}, Case{"64", 8 * MiB}}) {
        EXPECT_EQ(usbReadChunkFromText(c.text), c.chunk) << (c.text != nullptr ? c.text : "unset");
    }
}

TEST(UsbLink, BootloaderRequestIsOneControlTransfer) {
    auto bus = startOnFakeBus();
    bus->plug(spec(0xF63B, 1, {4}, "BLREQ"), quietDevice());
    deviceDesc_t desc = request();
    std::strncpy(desc.name, "1.4", sizeof(desc.name) - 1);
    bus->clearTransfers();
    EXPECT_EQ(XLinkBootBootloader(&desc), X_LINK_SUCCESS);
    const auto transfers = bus->transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].request, 0xF5);
    EXPECT_EQ(transfers[0].value, 0x0DA1);
    // The same descriptor now names a port with nothing plugged in, which must be reported as not
    // found.
    std::strncpy(desc.name, "1.5", sizeof(desc.name) - 1);
    EXPECT_EQ(XLinkBootBootloader(&desc), X_LINK_DEVICE_NOT_FOUND);
}

// The gate service: answers the identity command with its serial and three words.
class GateService final : public FakeUsbDeviceModel {
   public:
    // The length goes into the header and is also the real size of the body. The header carries
    // just its low byte, so values above 255 would not be announced correctly.
    explicit GateService(uint32_t announcedLength) : announced_(announcedLength) {}
    // Forgets a half-finished exchange, so that whoever opens the device next has to send the
    // command again.
    void close() override {
        asked_ = false;
        headerSent_ = false;
    }
    // The exchange has three steps: an 8-byte command on 0x03 whose first byte is 12, a read of
    // the 8-byte header on 0x83, then a read of the body. Any other write is accepted but clears
    // the request, and a read without a request times out.
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned) override {
        if(endpoint == 0x03) {
            asked_ = length == 8 && data[0] == 12;
            transferred = length;
            return 0;
        }
        if(endpoint != 0x83 || !asked_) return LIBUSB_ERROR_TIMEOUT;
        std::vector<uint8_t> reply;
        if(!headerSent_) {
            reply = {12, 0, 0, 0, static_cast<uint8_t>(announced_), 0, 0, 0};
            headerSent_ = true;
        } else {
            reply.assign(announced_, 0);
            const char serial[] = "GATE-7";
            // The last 12 bytes belong to the words, so a 32-byte body leaves 20 for the serial.
            // Below 12 the subtraction would wrap around, so the size is checked first, and an
            // 8-byte body stays all zero.
            std::memcpy(reply.data(), serial, std::min<size_t>(sizeof(serial), announced_ >= 12 ? announced_ - 12 : 0));
            const uint32_t words[3] = {X_LINK_BOOTED, X_LINK_USB_EP, 4};
            if(announced_ >= 12) std::memcpy(reply.data() + announced_ - 12, words, 12);
            asked_ = false;
            headerSent_ = false;
        }
        if(static_cast<int>(reply.size()) > length) return LIBUSB_ERROR_OVERFLOW;
        std::memcpy(data, reply.data(), reply.size());
        transferred = static_cast<int>(reply.size());
        return 0;
    }

   private:
    uint32_t announced_;
    bool asked_ = false;
    bool headerSent_ = false;
};

TEST(UsbGate, GateDevicesIdentifyThemselves) {
    auto bus = startOnFakeBus();
    // Built without spec() because vendor and product differ. The bus number keeps its default,
    // which the expected name "1.1" shows to be 1, and the gate interface is added to those the
    // spec already has.
    auto gateSpec = [](uint8_t port) {
        FakeUsbDeviceSpec s;
        s.vendorId = 0x05C6;
        s.productId = 0x901D;
        s.ports = {port};
        UsbInterfaceDesc gate;
        gate.number = 2;
        gate.endpoints = {{0x03, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x83, LIBUSB_TRANSFER_TYPE_BULK, 512}};
        s.interfaces.push_back(gate);
        return s;
    };
    bus->plug(gateSpec(1), std::make_shared<GateService>(32));
    // A reply shorter than its three words is no identity.
    bus->plug(gateSpec(2), std::make_shared<GateService>(8));
    const auto found = search(request());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].name, "1.1");
    EXPECT_STREQ(found[0].mxid, "GATE-7");
    // State, protocol and platform come from the three words at the end of the body; the 4 sent
    // there is reported as X_LINK_QEL4.
    EXPECT_EQ(found[0].state, X_LINK_BOOTED);
    EXPECT_EQ(found[0].protocol, X_LINK_USB_EP);
    EXPECT_EQ(found[0].platform, X_LINK_QEL4);

    // Nothing to read: the gate read times out with libusb's code.
    uint8_t buffer[16];
    // The platform call passes on libusb's own code, while the public call below turns the same
    // time-out into X_LINK_ERROR. A name that matches no device is an invalid parameter, not a
    // time-out.
    EXPECT_EQ(XLinkPlatformGateRead("1.2", buffer, sizeof(buffer), 10, nullptr), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(XLinkGateRead("1.2", buffer, sizeof(buffer), 10), X_LINK_ERROR);
    EXPECT_EQ(XLinkPlatformGateRead("9.9", buffer, sizeof(buffer), 10, nullptr), X_LINK_PLATFORM_INVALID_PARAMETERS);
}

// Start-up without a usable USB stack: a warning, and every other transport stays usable.
std::string startAndCaptureLog() {
    auto stream = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
    zel::Logging::getInstance().logger.sinks().push_back(sink);
    // Start-up has to report success even when USB cannot start.
    EXPECT_TRUE(zel::initialize());
    zel::Logging::getInstance().logger.flush();
    return stream->str();
}

// Both start-up tests look for this text inside the log, so whatever the logger puts around it
// does not matter, but the wording has to match exactly.
constexpr const char* kWarning =
    "USB protocol not available - If running in a container, make sure that the following is set: "
    "\"-v /dev/bus/usb:/dev/bus/usb --device-cgroup-rule='c 189:* rmw'\"";

TEST(UsbStartup, WarnsWhenLibusbCannotStart) {
    // libusb built with udev starts even without usbfs; only a machine where it refuses shows the path.
    libusb_context* probe = nullptr;
    if(libusb_init(&probe) == 0) {
        libusb_exit(probe);
        GTEST_SKIP() << "libusb starts on this machine";
    }
    const std::string log = startAndCaptureLog();
    EXPECT_NE(log.find(kWarning), std::string::npos) << log;
    EXPECT_FALSE(XLinkIsProtocolInitialized(X_LINK_USB_VSC));
    EXPECT_FALSE(XLinkIsProtocolInitialized(X_LINK_USB_EP));
    EXPECT_TRUE(XLinkIsProtocolInitialized(X_LINK_TCP_IP));
    deviceDesc_t desc = request();
    deviceDesc_t found[4];
    unsigned count = 0;
    // A search limited to USB must return the start-up error here, so that a caller can tell it
    // from a search that found no device.
    EXPECT_EQ(XLinkFindAllSuitableDevices(desc, found, 4, &count, 100), X_LINK_INIT_USB_ERROR);
}

TEST(UsbStartup, WarnsWhenTheBusFailsToStart) {
    auto bus = std::make_shared<FakeUsbBus>();
    bus->setInitResult(LIBUSB_ERROR_OTHER);
    // The bus is installed directly instead of through startOnFakeBus(), which would initialize
    // the library before the log is being captured.
    usbSetBus(bus);
    const std::string log = startAndCaptureLog();
    EXPECT_NE(log.find(kWarning), std::string::npos) << log;
    EXPECT_FALSE(XLinkIsProtocolInitialized(X_LINK_USB_VSC));
    EXPECT_TRUE(XLinkIsProtocolInitialized(X_LINK_USB_CDC)) << "only the vendor-class and endpoint protocols depend on it";
}

}  // namespace
