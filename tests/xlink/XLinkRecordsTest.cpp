// The link layer's records and small facilities: wire header, names, copies, semaphores, keys, cache.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/Oracle.hpp"
#include "xlink/PlatformDeviceFd.h"
#include "xlink/XLinkDispatcher.h"
#include "xlink/XLinkLog.h"
#include "xlink/XLinkPlatform.h"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/xlink/XLink.h"

namespace {

// Pins small behaviours of the link layer by calling its functions directly: the header's bytes,
// names, bounded copies, log levels, semaphores, callback ids, handle keys, the serial cache, and
// the dispatch's refusals, searches and payload blocks. Much of this is process-wide state. The id
// and key tests expect the first numbers given out, so nothing in the process may register a
// callback or create a key before them. The logger and cache tests replace a global level or clock
// and put it back at their end. Only the header test needs an outside program, whose output has
// its line ends cut before comparing.
std::string runPython(const std::string& code) {
    // The code goes to the shell between single quotes, so it cannot contain one itself; the
    // caller below uses double quotes for its strings.
    auto out = zel::test::checkedOutput("/usr/bin/python3 -c '" + code + "'");
    while(!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string hex(const void* data, size_t size) {
    std::string s;
    // Two digits and the terminator that snprintf writes for each byte.
    char b[3];
    for(size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t*>(data)[i]);
        s += b;
    }
    return s;
}

TEST(EventHeader, GoldenVectorMatchesTheWireLayout) {
    eventHeader_t header{};
    header.id = 11;
    header.type = XLINK_WRITE_REQ;
    header.streamId = 3;
    header.size = 1000;
    header.flags.bitField.ack = 1;
    // The fields add up with no padding: 4 + 4 + 52 + 4 + 8 + 4 + 4 + 4 = 84. A size change here
    // breaks the exchange with any peer that uses this layout.
    ASSERT_EQ(sizeof(header), 84u);
    uint8_t bytes[84];
    std::memcpy(bytes, &header, sizeof(bytes));
    // Copies four bytes out by offset, which avoids an unaligned or wrongly typed access to the
    // array.
    auto word = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    EXPECT_EQ(word(0), 11u);
    EXPECT_EQ(word(4), 0u);
    // The stream id follows two words, the 52-byte name, one more word and one 8-byte field: 8 +
    // 52 + 4 + 8 = 72.
    EXPECT_EQ(word(72), 3u);
    EXPECT_EQ(word(76), 1000u);
    EXPECT_EQ(word(80), 1u);
    // Independent oracle: Python's struct module packs the same little-endian layout.
    const std::string expected = runPython("import struct; print(struct.pack(\"<II52sIQIII\", 11, 0, b\"\", 0, 0, 3, 1000, 1).hex())");
    EXPECT_EQ(hex(bytes, sizeof(bytes)), expected);
}

TEST(EventHeader, FlagBitsFollowTheWireOrder) {
    const std::array<std::pair<const char*, uint32_t>, 9> bits{{{"ack", 0}, {"nack", 1}, {"block", 2}, {"localServe", 3}, {"terminate", 4},
                                                                {"bufferFull", 5}, {"sizeTooBig", 6}, {"noSuchStream", 7}, {"moveData", 8}}};
    for(const auto& [name, bit] : bits) {
        eventFlags_t f{};
        const std::string n = name;
        // A bit-field has no address to keep in the table, so the flag is chosen by its name. A
        // name matching no branch leaves raw at 0 and fails the check.
        if(n == "ack") f.bitField.ack = 1;
        if(n == "nack") f.bitField.nack = 1;
        if(n == "block") f.bitField.block = 1;
        if(n == "localServe") f.bitField.localServe = 1;
        if(n == "terminate") f.bitField.terminate = 1;
        if(n == "bufferFull") f.bitField.bufferFull = 1;
        if(n == "sizeTooBig") f.bitField.sizeTooBig = 1;
        if(n == "noSuchStream") f.bitField.noSuchStream = 1;
        if(n == "moveData") f.bitField.moveData = 1;
        // One flag is set in a zeroed value each round, so raw must be exactly that bit: moveData,
        // bit 8, gives 256.
        EXPECT_EQ(f.raw, 1u << bit) << name;
    }
}

TEST(Names, EnumerationsAndPlatformCodes) {
    EXPECT_STREQ(XLinkPlatformToStr(X_LINK_MYRIAD_X), "X_LINK_MYRIAD_X");
    // A value without an enumerator yields this text, so callers can print the result without a
    // null check.
    EXPECT_STREQ(XLinkPlatformToStr(static_cast<XLinkPlatform_t>(1)), "INVALID_ENUM_VALUE");
    EXPECT_STREQ(XLinkErrorToStr(static_cast<XLinkError_t>(17)), "INVALID_ENUM_VALUE");
    EXPECT_STREQ(XLinkErrorToStr(static_cast<XLinkError_t>(-1)), "INVALID_ENUM_VALUE");
    EXPECT_STREQ(XLinkErrorToStr(X_LINK_INIT_PCIE_ERROR), "X_LINK_INIT_PCIE_ERROR");
    EXPECT_STREQ(XLinkProtocolToStr(X_LINK_ANY_PROTOCOL), "X_LINK_ANY_PROTOCOL");
    EXPECT_STREQ(XLinkDeviceStateToStr(X_LINK_GATE_SETUP), "X_LINK_GATE_SETUP");
    EXPECT_STREQ(XLinkDeviceStateToStr(static_cast<XLinkDeviceState_t>(8)), "INVALID_ENUM_VALUE");
    EXPECT_STREQ(XLinkPCIEBootloaderToStr(-1), "INVALID_ENUM_VALUE");
    EXPECT_STREQ(TypeToStr(XLINK_WRITE_FD_RESP), "XLINK_WRITE_FD_REQ");
    // Unlike the enumeration names above, an unknown event type or platform code gives an empty
    // string.
    EXPECT_STREQ(TypeToStr(20), "");
    // Only some "driver not loaded" codes have a name.
    EXPECT_STREQ(XLinkPlatformErrorToStr(-122), "X_LINK_PLATFORM_LOCAL_SHDMEM_DRIVER_NOT_LOADED");
    for(int code : {-127, -125, -121, -5, 1}) EXPECT_STREQ(XLinkPlatformErrorToStr(code), "") << code;
}

TEST(StringCopy, BoundedCopiesTable) {
    struct Case {
        const char* why;
        size_t destSize;
        const char* src;
        size_t count;
        int rc;
        const char* result;
    };
    const std::string sixty(60, 'x');
    // The count excludes the terminator: 51 characters fit a size of 52, while 6 characters in a
    // size of 4 are refused with 5 and leave an empty string. A null result means that the content
    // is not compared here.
    const Case cases[] = {
        {"a long source is cut at count", 52, sixty.c_str(), 51, 0, nullptr},
        {"a short source is copied whole", 8, "abc", 7, 0, "abc"},
        {"no room for count and terminator", 4, "abcdef", 6, 5, ""},
        {"size above 4096", 5000, "abc", 3, 3, nullptr},
        {"zero destination size", 0, "abc", 3, 2, nullptr},
    };
    for(const auto& c : cases) {
        // One byte more than the size passed on, so that even size 0 has storage behind it. The
        // fill holds no zero byte, so a terminator found afterwards was written by the copy.
        std::vector<char> dest(c.destSize + 1, 'z');
        EXPECT_EQ(mv_strncpy(dest.data(), c.destSize, c.src, c.count), c.rc) << c.why;
        if(c.result != nullptr) {
            EXPECT_STREQ(dest.data(), c.result) << c.why;
        }
    }
    char dest[52];
    ASSERT_EQ(mv_strncpy(dest, sizeof(dest), sixty.c_str(), 51), 0);
    EXPECT_EQ(std::strlen(dest), 51u);
    EXPECT_EQ(mv_strncpy(nullptr, 4, "a", 1), 1);
    char overlap[16] = "abcdefgh";
    // The source starts inside the destination's 16 bytes. That is refused with 4, and the
    // destination is emptied, so its old text is lost.
    EXPECT_EQ(mv_strncpy(overlap, sizeof(overlap), overlap + 2, 4), 4);
    EXPECT_STREQ(overlap, "");
}

TEST(Logger, UnitAndDefaultLevels) {
    const int saved = mvLogLevel_default;
    mvLogLevel_default = MVLOG_ERROR;
    // MVLOG_LAST as the unit level means the default level decides, here ERROR: errors pass and
    // warnings do not.
    EXPECT_TRUE(mvLogWouldPrint(MVLOG_LAST, MVLOG_ERROR));
    EXPECT_FALSE(mvLogWouldPrint(MVLOG_LAST, MVLOG_WARN));
    EXPECT_TRUE(mvLogWouldPrint(MVLOG_DEBUG, MVLOG_DEBUG)) << "unit level 0 writes everything";
    EXPECT_TRUE(mvLogWouldPrint(6, MVLOG_DEBUG)) << "unit level above 5 writes everything";
    // The unit's own level wins over the default, which would have let this error through.
    EXPECT_FALSE(mvLogWouldPrint(MVLOG_FATAL, MVLOG_ERROR));
    mvLogLevel_default = saved;
}

TEST(Semaphore, DestroyedSemaphoreRefusesPostAndWait) {
    XLink_sem_t sem;
    ASSERT_EQ(XLink_sem_init(&sem, 0, 0), 0);
    ASSERT_EQ(XLink_sem_destroy(&sem), 0);
    // After destroy both calls return -1 at once; a wait on the count of 0 would otherwise block
    // this thread for good.
    EXPECT_EQ(XLink_sem_post(&sem), -1);
    EXPECT_EQ(XLink_sem_wait(&sem), -1);
    EXPECT_EQ(XLink_sem_destroy(&sem), -1);
    EXPECT_EQ(XLink_sem_set_refs(&sem, -2), -1);
}

TEST(Semaphore, DestroyWaitsForTheWaiterToLeave) {
    XLink_sem_t sem;
    ASSERT_EQ(XLink_sem_init(&sem, 0, 0), 0);
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        EXPECT_EQ(XLink_sem_wait(&sem), 0);
        waiterDone = true;
    });
    // The reference count rises when the waiter is inside its wait. Going on earlier could let
    // destroy run first, and the waiter would then get -1 instead of 0.
    int refs = 0;
    while(XLink_sem_get_refs(&sem, &refs) == 0 && refs == 0) std::this_thread::yield();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        EXPECT_EQ(XLink_sem_destroy(&sem), 0);
        destroyed = true;
    });
    // Gives destroy time to return too early. On a slow machine the check may prove less, but it
    // cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed) << "destroy must wait while a thread is inside a wait";
    // The post must still work while a destroy is pending: it lets the waiter out, and only then
    // can the destroy finish.
    ASSERT_EQ(XLink_sem_post(&sem), 0);
    waiter.join();
    destroyer.join();
    EXPECT_TRUE(waiterDone);
    EXPECT_TRUE(destroyed);
}

TEST(LinkDownCallbacks, IdsCountUpAndWrapPastRegisteredOnes) {
    // This process registers nothing else, so ids start at 0.
    const int first = XLinkAddLinkDownCb([](linkId_t) {});
    const int second = XLinkAddLinkDownCb([](linkId_t) {});
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // Frees id 0 for the wrap below; removing the same id twice gives -1.
    EXPECT_EQ(XLinkRemoveLinkDownCb(0), 0);
    EXPECT_EQ(XLinkRemoveLinkDownCb(0), -1);
    // Registrations 2..65535 are added and removed again; id 1 stays registered.
    for(int i = 2; i <= 65535; ++i) ASSERT_EQ(XLinkRemoveLinkDownCb(XLinkAddLinkDownCb([](linkId_t) {})), 0);
    EXPECT_EQ(XLinkAddLinkDownCb([](linkId_t) {}), 0) << "the counter wraps to the free id 0";
    // The failed call still uses up number 1, which is why the next registration gets 2 and does
    // not fail as well.
    EXPECT_EQ(XLinkAddLinkDownCb([](linkId_t) {}), -1) << "id 1 is still registered";
    std::atomic<int> seen{-1};
    const int id = XLinkAddLinkDownCb([&](linkId_t link) { seen = link; });
    EXPECT_EQ(id, 2);
    XLinkPlatformLinkDownNotify(7);
    // Checked right after the notification, so the callbacks must have run before it returned.
    EXPECT_EQ(seen, 7);
}

TEST(HandleKeys, KeysStartAt85AndAreNeverReused) {
    void* first = createPlatformDeviceFdKey(fdToHandleValue(3));
    void* second = createPlatformDeviceFdKey(fdToHandleValue(4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first), 85u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 86u);
    void* value = nullptr;
    EXPECT_EQ(getPlatformDeviceFdFromKey(second, &value), 0);
    EXPECT_EQ(handleValueToFd(value), 4);
    EXPECT_EQ(destroyPlatformDeviceFdKey(first), 0);
    // The lookup tells its failures apart: 1 for a key that does not exist, -1 for a missing
    // output pointer.
    EXPECT_EQ(getPlatformDeviceFdFromKey(first, &value), 1);
    EXPECT_EQ(destroyPlatformDeviceFdKey(first), -1);
    EXPECT_EQ(getPlatformDeviceFdFromKey(second, nullptr), -1);
    // Key 85 is free again but the count goes on to 87, so a stale key cannot come to name a newer
    // device. A null value still gets a key.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(createPlatformDeviceFdKey(nullptr)), 87u);
}

// Time in seconds, moved only by the test, so ages are exact without sleeping.
double fakeNow = 100.0;
double fakeClock() {
    return fakeNow;
}

TEST(SerialCache, EntriesLiveHalfASecond) {
    usbMxIdCacheSetClockForTesting(fakeClock);
    usb_mx_id_cache_init();
    ASSERT_EQ(usb_mx_id_cache_store_entry("SERIAL1", "1.4.2"), 0);
    char out[33] = {};
    fakeNow += 0.4;
    EXPECT_TRUE(usb_mx_id_cache_get_entry("1.4.2", out));
    EXPECT_STREQ(out, "SERIAL1");
    fakeNow += 0.1;
    EXPECT_FALSE(usb_mx_id_cache_get_entry("1.4.2", out)) << "an entry aged exactly 0.5 s has expired";
    // Storing returns the slot used. The expired entry's slot is taken again, so sixteen stores
    // fill slots 0 to 15; the clock stands still meanwhile, none expires and the next store is
    // refused.
    for(int i = 0; i < 16; ++i) ASSERT_EQ(usb_mx_id_cache_store_entry("S", ("p" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(usb_mx_id_cache_store_entry("S17", "p17"), -1);
    // Paths are compared over 35 characters.
    fakeNow += 1.0;
    // The two paths share 35 characters and differ only in the 36th, so they count as one path.
    const std::string base(35, 'a');
    ASSERT_EQ(usb_mx_id_cache_store_entry("LONG", (base + "X").c_str()), 0);
    EXPECT_TRUE(usb_mx_id_cache_get_entry((base + "Y").c_str(), out));
    EXPECT_STREQ(out, "LONG");
    usbMxIdCacheSetClockForTesting(nullptr);
}

TEST(PlatformDispatch, RefusalsBeforeAnyTransport) {
    // Static, so the handler stays valid after the test returns.
    static XLinkGlobalHandler_t handler{};
    ASSERT_EQ(XLinkInitialize(&handler), X_LINK_SUCCESS);
    char buf[4];
    xLinkDeviceHandle_t ipc{X_LINK_IPC, nullptr};
    EXPECT_EQ(XLinkPlatformRead(&ipc, buf, 4, nullptr), X_LINK_PLATFORM_INVALID_PARAMETERS);
    // Makes the PCIe driver look absent, so the read is refused with -126 before the null
    // descriptor matters. It is set back below for later calls in the process.
    xlinkSetProtocolInitialized(X_LINK_PCIE, 0);
    xLinkDeviceHandle_t pcie{X_LINK_PCIE, nullptr};
    EXPECT_EQ(XLinkPlatformRead(&pcie, buf, 4, nullptr), -126);
    xlinkSetProtocolInitialized(X_LINK_PCIE, 1);

    deviceDesc_t req{};
    req.protocol = X_LINK_TCP_IP;
    req.state = X_LINK_UNBOOTED;
    deviceDesc_t found[2];
    // Starts nonzero, so the 0 checked below must have been written by the refused search.
    unsigned count = 9;
    EXPECT_EQ(XLinkPlatformFindDevices(req, found, 2, &count, 100), -1);
    EXPECT_EQ(count, 0u);
    // The state is made acceptable first, so that the next refusal, -2, can only be about the
    // platform.
    req.state = X_LINK_ANY_STATE;
    req.platform = X_LINK_MYRIAD_2;
    EXPECT_EQ(XLinkPlatformFindDevices(req, found, 2, &count, 100), -2);
    req.protocol = X_LINK_LOCAL_SHDMEM;
    req.platform = X_LINK_ANY_PLATFORM;
    EXPECT_EQ(XLinkPlatformFindDevicesDynamic(req, found, 2, &count, 100, nullptr), -4) << "the dynamic search never lists shared memory";

    EXPECT_EQ(XLinkPlatformAllocateData(64, 3), nullptr) << "an alignment that is not a power of two";
    void* p = XLinkPlatformAllocateData(128, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    XLinkPlatformDeallocateData(p, 128, 64);

    const std::string empty = std::string("/tmp/xlink-empty-") + std::to_string(getpid());
    std::fclose(std::fopen(empty.c_str(), "wb"));
    deviceDesc_t usb{};
    usb.protocol = X_LINK_USB_VSC;
    // An empty firmware file and one that cannot be opened give different codes, -3 and -7.
    EXPECT_EQ(XLinkPlatformBootRemote(&usb, empty.c_str()), -3);
    EXPECT_EQ(XLinkPlatformBootRemote(&usb, "/nonexistent/firmware.bin"), -7);
    std::remove(empty.c_str());
}

// A received payload's block, given back, serves the next payload of about its size, so that a
// stream of acknowledged writes receives into pages already mapped. Each taken block is filled
// whole (ASan sees a block smaller than asked for) and then freed past the cache, so that every
// case starts from what the cases before it left kept.
TEST(PayloadBlocks, GivenBackBlocksServeTheNextPayloadOfAboutTheirSize) {
    struct Case {
        uint32_t freed;
        uint32_t asked;
        bool sameBlock;
        const char* reason;
    };
    // The limit is twice the size asked: 1024 KiB serves 600 KiB, as 1024 is under 1200, but not
    // 64 KiB, where the limit is 128. In the last case the 64 KiB block left by the case before
    // may serve instead.
    const Case cases[] = {
        {16 * 1024, 16 * 1024, true, "the smallest size kept"},
        {64 * 1024, 64 * 1024, true, "64 KiB writes: the allocator alone gave these pages back every time"},
        {1024 * 1024, 1024 * 1024, true, "a large payload"},
        {1024 * 1024, 600 * 1024, true, "a block at most twice the size asked serves"},
        {64 * 1024, 128 * 1024, false, "a block smaller than the payload never serves"},
        {1024 * 1024, 64 * 1024, false, "a block more than twice the payload stays for a payload of its size"},
    };
    for(const Case& c : cases) {
        void* freed = XLinkPlatformAllocateData(c.freed, 64);
        ASSERT_NE(freed, nullptr) << c.reason;
        XLinkPlatformDeallocateData(freed, c.freed, 64);
        void* taken = XLinkPlatformAllocateData(c.asked, 64);
        ASSERT_NE(taken, nullptr) << c.reason;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(taken) % 64, 0u) << c.reason;
        // Only the addresses are compared; the freed block's content is not read.
        EXPECT_EQ(taken == freed, c.sameBlock) << c.reason;
        std::memset(taken, 0x5A, c.asked);
        std::free(taken);
    }
}

TEST(PlatformDispatch, DynamicSearchRunsPacedCycles) {
    static XLinkGlobalHandler_t handler{};
    ASSERT_EQ(XLinkInitialize(&handler), X_LINK_SUCCESS);
    deviceDesc_t req{};
    req.protocol = X_LINK_TCP_IP_OR_LOCAL_SHDMEM;
    std::strcpy(req.name, "127.0.0.1");  // unicast only: nothing leaves loopback
    deviceDesc_t found[4];
    unsigned count = 0;
    const auto start = std::chrono::steady_clock::now();
    // A timeout of 0 still runs a whole cycle, which takes at least 330 ms, before the search
    // gives up.
    EXPECT_EQ(XLinkPlatformFindDevicesDynamic(req, found, 4, &count, 0, nullptr), X_LINK_PLATFORM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(330));
    // Here the callback ends the search by returning true, and the result is 0 instead of a
    // timeout.
    EXPECT_EQ(XLinkPlatformFindDevicesDynamic(req, found, 4, &count, -1, [](deviceDesc_t*, unsigned) { return true; }), 0);
}

}  // namespace
