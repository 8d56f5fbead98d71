// The emulated flash bootloader: its link loop, its request handlers and its memories.
#include "Bootloader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "LinkServer.hpp"
#include "xlink/XLinkPrivateFields.h"
#include "zelvio/device/BootloaderStructure.hpp"
#include "zelvio/device/Version.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using namespace bootloader;
using Clock = std::chrono::steady_clock;

namespace {

// The type in the settings picks the flash size once, in the constructor. An image booted later
// may change the type, but nothing here resizes the memories to match.
constexpr std::uint64_t kFlashSizeUsb = 16ull * 1024 * 1024;
constexpr std::uint64_t kFlashSizeNetwork = 32ull * 1024 * 1024;
// SparseMemory allocates a page only when it is written, so 8 GiB of eMMC costs nothing until
// used. A USB type device gets an eMMC of size 0, which refuses a write of even one byte.
constexpr std::uint64_t kEmmcSize = 8ull * 1024 * 1024 * 1024;
// One size serves three ends: the write size the bootloader stream is opened with, the step in
// which flash progress is reported and the packet size of flash reads.
constexpr std::size_t kChunk = kBootloaderStreamMaxWrite;
// The largest bulk transfer taken (a boot image, a flash or eMMC write, a configuration): far
// beyond any image the host sends, and bounded so an announced size cannot claim gigabytes.
constexpr std::uint64_t kBulkLimit = 256ull * 1024 * 1024;
// A stored configuration: its length as a 32-bit word, then the document; an erased length
// (all bits set) means none is stored.
constexpr std::uint32_t kNoConfig = 0xFFFFFFFF;
// The region includes the four bytes of the length word, so the largest document that can be
// stored is 16384 - 4 = 16380 bytes.
constexpr std::size_t kConfigRegion = 0x4000;
constexpr const char* kBootloaderImageMark = "MA2x\nZELVIO STAND-IN BOOTLOADER\n";

// Copies the request's fixed part out of the raw bytes. A packet shorter than the struct is
// refused with `out` untouched; a longer one is taken and its extra bytes are ignored. The copy
// avoids any demand on the alignment of the packet buffer.
template <typename T>
bool readRequest(const std::vector<std::uint8_t>& bytes, T& out) {
    if(bytes.size() < sizeof(T)) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

// Fills a fixed text field of an answer. The whole field is zeroed first and at most N - 1
// characters are copied, so the text is always terminated: "abcdef" in a field of 4 becomes "abc".
// Text that is too long is cut without an error.
template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The spelling must match exactly, capitals included. Throwing here makes a wrong description fail
// while it is read, before any device is made from it.
Type typeFromName(const std::string& name) {
    if(name == "USB") return Type::USB;
    if(name == "NETWORK") return Type::NETWORK;
    throw std::invalid_argument("description key \"bootloader.type\": \"" + name + "\" is neither USB nor NETWORK");
}

// The header of a stand-in bootloader image names its type and version.
std::optional<std::pair<Type, std::string>> bootloaderImageIdentity(const std::vector<std::uint8_t>& image) {
    const std::string mark = kBootloaderImageMark;
    // The size is tested first, so memcmp never reads past a short image. An image without the
    // mark is no error: the callers take it for an application or firmware image.
    if(image.size() < mark.size() || std::memcmp(image.data(), mark.data(), mark.size()) != 0) return std::nullopt;
    // Only the first 512 bytes, the mark included, are searched for the header, so a large image
    // is not copied as a whole.
    const std::string head(image.begin(), image.begin() + static_cast<long>(std::min<std::size_t>(image.size(), 512)));
    std::istringstream lines(head.substr(mark.size()));
    std::string line, type, version;
    // The header ends at the first empty line or where the 512 bytes end. If a key is given twice,
    // the later line wins.
    while(std::getline(lines, line) && !line.empty()) {
        if(line.rfind("type: ", 0) == 0) type = line.substr(6);
        if(line.rfind("version: ", 0) == 0) version = line.substr(9);
    }
    if(version.empty()) return std::nullopt;
    // The version is the device's from now on: one that does not read is no bootloader image.
    try {
        (void)Version(version);
    } catch(const std::exception&) {
        return std::nullopt;
    }
    // Only the lower-case word "network" selects NETWORK. Any other type, or none at all, gives
    // USB, whereas a missing version makes the image no bootloader image.
    return std::make_pair(type == "network" ? Type::NETWORK : Type::USB, version);
}

int portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 11490 : std::stoi(address.substr(colon + 1));
}

// The next packet of `stream` into `bytes`; false when the link ends. The packet is moved out of the
// stream, so a host that resets the link meanwhile cannot free it under the copy.
bool readPacket(streamId_t stream, std::vector<std::uint8_t>& bytes) {
    streamPacketDesc_t packet{};
    // Zero is a valid descriptor number, so the field starts at -1. Otherwise a packet that brings
    // no descriptor could lead to the close of descriptor 0 below.
    packet.fd = -1;
    if(XLinkReadMoveData(stream, &packet) != X_LINK_SUCCESS) return false;
    // The bytes must be copied before the packet is deallocated on the next line. assign()
    // replaces what the vector held, so a caller can use one vector for packet after packet.
    bytes.assign(packet.data, packet.data + packet.length);
    XLinkDeallocateMoveData(packet.data, packet.length);
    if(packet.fd >= 0) ::close(packet.fd);
    return true;
}

}  // namespace

// ---- Memories ------------------------------------------------------------------------------------

bool SparseMemory::write(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    // The length is compared with the room left, not added to the offset, so a huge offset cannot
    // wrap around. With a size of 16777216 and an offset of 16777200, 16 bytes fit and 17 are
    // refused. A refused write changes nothing.
    if(offset > size_ || length > size_ - offset) return false;
    for(std::size_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        auto& page = pages_[at / kPage];
        // A page made by the lookup above is still empty. It is filled with 0xFF first, so the
        // bytes around the written part read as erased.
        if(page.empty()) page.assign(kPage, 0xFF);
        const std::size_t inPage = static_cast<std::size_t>(at % kPage);
        // Each round stops at the end of a page. A write that starts 10 bytes before that end
        // copies 10 bytes, and the next round begins at position 0 of the following page.
        const std::size_t n = std::min<std::size_t>(length - done, kPage - inPage);
        std::memcpy(page.data() + inPage, data + done, n);
        done += n;
    }
    return true;
}

std::vector<std::uint8_t> SparseMemory::read(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> out(length);
    read(offset, out.data(), length);
    return out;
}

// There is no range check and no failure result. Since write() never makes a page beyond the size,
// such bytes read as 0xFF. A caller that must refuse an out-of-range read compares with size()
// itself, as readFlash does.
void SparseMemory::read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    for(std::size_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        const std::size_t inPage = static_cast<std::size_t>(at % kPage);
        const std::size_t n = std::min<std::size_t>(length - done, kPage - inPage);
        // find() is used instead of the index operator so that reading stays const and does not
        // allocate pages for areas that were never written.
        const auto page = pages_.find(at / kPage);
        if(page != pages_.end()) {
            std::memcpy(out + done, page->second.data() + inPage, n);
        } else {
            std::memset(out + done, 0xFF, n);
        }
        done += n;
    }
}

// Erasing is a write of 0xFF bytes, so it obeys the same range check and is all or nothing. It
// allocates the pages it touches, and a buffer as long as the erased range.
bool SparseMemory::erase(std::uint64_t offset, std::size_t length) {
    const std::vector<std::uint8_t> erased(length, 0xFF);
    return write(offset, erased.data(), erased.size());
}

// A null description yields the default settings; any other value that is not an object throws, as
// do a wrong type name and a version that does not parse.
BootloaderSettings BootloaderSettings::fromJson(const json& j) {
    BootloaderSettings s;
    if(j.is_null()) return s;
    if(!j.is_object()) throw std::invalid_argument("description key \"bootloader\": an object");
    using utility::readJsonKeyIfPresent;
    readJsonKeyIfPresent(j, "version", s.version);
    // handle() builds a Version from this text for the requests it answers, so a text that does
    // not parse has to be stopped here.
    Version(s.version);  // must parse
    // The type passes through its text form: the default is written as a name, the key may replace
    // it, and typeFromName turns the result back and checks it.
    std::string type = s.type == Type::NETWORK ? "NETWORK" : "USB";
    readJsonKeyIfPresent(j, "type", type);
    s.type = typeFromName(type);
    readJsonKeyIfPresent(j, "commit", s.commit);
    readJsonKeyIfPresent(j, "userBootloader", s.userBootloader);
    readJsonKeyIfPresent(j, "watchdogMs", s.watchdogMs);
    readJsonKeyIfPresent(j, "application", s.application);
    readJsonKeyIfPresent(j, "faults", s.faults);
    // Later code calls find() and value() on the faults by key, and value() throws on JSON that is
    // not an object.
    if(!s.faults.is_object()) throw std::invalid_argument("description key \"bootloader.faults\": an object");
    return s;
}

// ---- Serving -------------------------------------------------------------------------------------

BootloaderDevice::BootloaderDevice(std::string deviceId,
                                   XLinkPlatform_t platform,
                                   std::string tcpAddress,
                                   bool discovery,
                                   BootloaderSettings settings,
                                   FirmwareBoot bootFirmware)
    : deviceId_(std::move(deviceId)),
      platform_(platform),
      tcpAddress_(std::move(tcpAddress)),
      discovery_(discovery),
      bootFirmware_(std::move(bootFirmware)),
      settings_(std::move(settings)),
      flash_(settings_.type == Type::NETWORK ? kFlashSizeNetwork : kFlashSizeUsb),
      emmc_(settings_.type == Type::NETWORK ? kEmmcSize : 0) {}

BootloaderDevice::~BootloaderDevice() {
    if(discovery_) XLinkDiscoveryServiceStop();
}

// Called from control() while run() is busy in another thread. It has to wake each place where
// run() can wait: the boot ROM wait by the condition variable, the wait for a host by
// xlinkStopServing, and a served link by taking it down.
void BootloaderDevice::quit() {
    std::optional<linkId_t> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        romWake_.notify_all();
        // The id counts only while linkUp_ is set; otherwise it may belong to a link that has
        // ended. It is copied here and used after the lock is released, so the link is not taken
        // down with mutex_ held.
        if(linkUp_) link = currentLink_;
    }
    // Ends the wait for a host and every read and write on the current link, so that run() returns.
    xlinkStopServing();
    if(link) takeLinkDown(*link);
}

// The service is stopped before it is started anew. A failed start is only printed: the device
// goes on serving hosts that know its address.
void BootloaderDevice::restartDiscovery() {
    if(!discovery_) return;
    XLinkDiscoveryServiceStop();
    if(!startDiscovery(tcpAddress_, deviceId_, X_LINK_BOOTLOADER, platform_)) std::fprintf(stderr, "emulator: discovery service did not start\n");
}

// Serves one link after another until something ends the bootloader: a quit gives an empty
// outcome, an application image is handed back to the caller, and firmware booted from the ROM
// gives BootedFromRom. The memories and counters are members, so they carry over from link to
// link.
BootloaderDevice::Outcome BootloaderDevice::run() {
    bool startInRom = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startInRom = settings_.startInRom;
    }
    if(startInRom) {
        RomBoot booted = RomBoot::None;
        // False means a quit. If the ROM took a bootloader image instead of firmware, control
        // falls through to normal serving with the new version and type.
        if(!waitInRom(booted)) return {};
        if(booted == RomBoot::Firmware) return {Outcome::Kind::BootedFromRom, {}};
    }
    restartDiscovery();
    // The handler takes a writable char pointer, so it is given a copy and not tcpAddress_, which
    // restartDiscovery still needs.
    std::string path = tcpAddress_;
    for(;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(quit_) return {};
            serving_ = true;
        }
        XLinkHandler_t handler{};
        handler.devicePath = path.data();
        handler.protocol = X_LINK_TCP_IP;
        const XLinkError_t rc = XLinkServerOnly(&handler);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serving_ = false;
            // The quit is tested again after the wait, before the link is recorded, because
            // xlinkStopServing makes the wait itself return.
            if(quit_) return {};
            if(rc == X_LINK_SUCCESS) {
                linkUp_ = true;
                // The flag and the id are set under one lock, so quit() never sees linkUp_ with
                // the id of an earlier link.
                currentLink_ = static_cast<linkId_t>(handler.linkId);
                ++links_;
            }
        }
        if(rc != X_LINK_SUCCESS) {
            // The pause keeps a failure that repeats at once from turning this loop into a busy
            // one.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const auto link = static_cast<linkId_t>(handler.linkId);
        std::vector<std::uint8_t> image;
        const LinkEnd end = serveLink(link, image);
        // When the bootloader stream does not open, serveLink returns without having taken the
        // link down, and this call does it. On its other paths this is the second call for the
        // same link.
        takeLinkDown(link);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            linkUp_ = false;
        }
        switch(end) {
            case LinkEnd::Lost: break;
            // The new version and type are already in settings_, so the loop simply goes on to
            // wait for the next host as the new bootloader.
            case LinkEnd::BootBootloader: restartDiscovery(); break;
            case LinkEnd::BootApplication:
                if(discovery_) XLinkDiscoveryServiceStop();
                return {Outcome::Kind::BootApplication, std::move(image)};
            case LinkEnd::UsbRomBoot: {
                // Unbooted: nothing answers discovery or the link until the boot ROM takes an image.
                if(discovery_) XLinkDiscoveryServiceStop();
                RomBoot booted = RomBoot::None;
                if(!waitInRom(booted)) return {};
                if(booted == RomBoot::Firmware) return {Outcome::Kind::BootedFromRom, {}};
                restartDiscovery();
                break;
            }
        }
    }
}

// Blocks until bootFromRom reports an accepted image or quit() is called. The wait releases
// mutex_, which both of them need to get in. On a quit the result is false, whatever `booted`
// holds.
bool BootloaderDevice::waitInRom(RomBoot& booted) {
    std::unique_lock<std::mutex> lock(mutex_);
    inRom_ = true;
    // The result is cleared before the wait, so that an old one cannot end it at once, and again
    // afterwards, so that the next stay in the ROM starts fresh.
    romBoot_ = RomBoot::None;
    romWake_.wait(lock, [this] { return quit_ || romBoot_ != RomBoot::None; });
    inRom_ = false;
    booted = romBoot_;
    romBoot_ = RomBoot::None;
    return !quit_;
}

// The boot ROM's image: a bootloader image restarts the bootloader with its version and type (the
// memories keep what they hold), any other image goes to the firmware, which may refuse it.
json BootloaderDevice::bootFromRom(const json& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The second condition covers the short time in which an image has been accepted but run()
        // has not yet woken to take it: a second image is refused then.
        if(!inRom_ || romBoot_ != RomBoot::None) return {{"ok", false}, {"error", "the device is not waiting in its USB boot ROM"}};
    }
    std::ifstream file(request.value("path", std::string()), std::ios::binary);
    if(!file) return {{"ok", false}, {"error", "cannot read the image file"}};
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    RomBoot booted = RomBoot::Bootloader;
    const auto identity = bootloaderImageIdentity(image);
    if(!identity) {
        try {
            // The firmware refuses an image by throwing. romBoot_ is still None in that case, so
            // the device stays in its ROM and another image can be tried.
            bootFirmware_(image);
        } catch(const std::exception& e) {
            return {{"ok", false}, {"error", std::string("image refused: ") + e.what()}};
        }
        booted = RomBoot::Firmware;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if(identity) {
        // The settings change before romBoot_ is set and under the same lock, so run() wakes to
        // the new version and type together.
        settings_.type = identity->first;
        settings_.version = identity->second;
    }
    romBoot_ = booted;
    romWake_.notify_all();
    return {{"ok", true}};
}

// Serves one link with two threads: this one answers requests, the other watches the keep-alives.
// `end` stays Lost unless a boot request sets it, so a broken request or a failed write ends the
// link like a host that went away.
BootloaderDevice::LinkEnd BootloaderDevice::serveLink(linkId_t link, std::vector<std::uint8_t>& image) {
    watchLinkEnd(link);
    const streamId_t stream = XLinkOpenStream(link, kBootloaderStreamName, static_cast<int>(kChunk));
    if(stream == INVALID_STREAM_ID) return LinkEnd::Lost;
    std::atomic<bool> done{false};
    std::thread watchdog([this, link, &done] { serveWatchdog(link, done); });
    LinkEnd end = LinkEnd::Lost;
    std::vector<std::uint8_t> request;
    while(readPacket(stream, request)) {
        if(!handle(stream, request, end, image)) break;
    }
    if(end != LinkEnd::Lost) {
        // The host's last data packet is still being acknowledged: a short grace before the device
        // leaves, so that the host sees its writes complete and only its read fail.
        // A read that is withdrawn when late: its time running out is no fault, and is not logged.
        streamPacketDesc_t packet{};
        packet.fd = -1;
        if(XLinkReadMoveDataWithTimeout(stream, &packet, 300) == X_LINK_SUCCESS) XLinkDeallocateMoveData(packet.data, packet.length);
    }
    // The order matters: the flag tells the watchdog thread to stop and the takedown ends what it
    // may be waiting for on the link. The thread must be joined before the return because it
    // refers to `done`, a local of this function.
    done = true;
    takeLinkDown(link);
    watchdog.join();
    return end;
}

void BootloaderDevice::serveWatchdog(linkId_t link, std::atomic<bool>& done) {
    const streamId_t stream = XLinkOpenStream(link, kWatchdogStreamName, static_cast<int>(kWatchdogStreamMaxWrite));
    if(stream == INVALID_STREAM_ID) return;
    std::uint32_t limitMs = 0;
    // Scripted: after this many keep-alives the device reads no more of them, while the link and the
    // bootloader stream stay up.
    std::int64_t stallAfter = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The limit and the stall count are read once per link, so a watchdogStallAfter set by a
        // "fault" request during a link takes effect on the next one.
        limitMs = settings_.watchdogMs;
        // The times start afresh with each link, while the keepAlives_ count runs on over all
        // links.
        keepAliveTimes_ = json::array();
        watchdogStalledAt_ = nullptr;
        const auto fault = settings_.faults.find("watchdogStallAfter");
        if(fault != settings_.faults.end() && fault->is_number_integer()) stallAfter = fault->get<std::int64_t>();
    }
    const auto steadyMs = [] { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); };
    std::int64_t received = 0;
    // The time runs from here, so a host that never sends a keep-alive is dropped after the limit
    // too.
    auto last = Clock::now();
    while(!done) {
        // A value of 3 stalls after the third keep-alive, 0 before the first, and a negative one
        // never. From then on the time limit is not tested either, so the device does not drop the
        // link itself.
        if(stallAfter >= 0 && received >= stallAfter) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                watchdogStalledAt_ = steadyMs();
            }
            while(!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // Keep-alives are awaited by reads withdrawn when late, which log nothing when none came.
        streamPacketDesc_t packet{};
        packet.fd = -1;
        const XLinkError_t rc = XLinkReadMoveDataWithTimeout(stream, &packet, 100);
        if(rc == X_LINK_TIMEOUT) {
            // The limit is tested only when a 100 ms read came back empty, so with a limit of 1500
            // ms the link falls roughly 1500 to 1600 ms after the last keep-alive. A limit of 0
            // turns the test off.
            if(limitMs != 0 && Clock::now() - last > std::chrono::milliseconds(limitMs)) {
                std::fprintf(stderr, "emulator: bootloader keep-alives stopped, dropping the link\n");
                takeLinkDown(link);
                return;
            }
            continue;
        }
        if(rc != X_LINK_SUCCESS) return;
        std::uint32_t word = 0;
        // A packet shorter than four bytes leaves the word at 0 instead of being read past its
        // end.
        if(packet.length >= sizeof(word)) std::memcpy(&word, packet.data, sizeof(word));
        XLinkDeallocateMoveData(packet.data, packet.length);
        if(word == kWatchdogReset) {
            // The host detaches; it waits for one reply.
            const std::uint32_t reply = 0;
            XLinkWriteData(stream, reinterpret_cast<const std::uint8_t*>(&reply), sizeof(reply));
            // After a reset, silence no longer drops this link. The reset is not counted as a
            // keep-alive, as the loop goes on before the counters below.
            limitMs = 0;
            continue;
        }
        last = Clock::now();
        ++received;
        std::lock_guard<std::mutex> lock(mutex_);
        ++keepAlives_;
        keepAliveTimes_.push_back(steadyMs());
    }
}

// Looks the command number up as a text key in the "refuse" fault: {"refuse": {"3": "locked"}}
// refuses command 3 with the text "locked". It locks mutex_, which is not recursive, so a handler
// must call it outside its own locked blocks.
std::optional<std::string> BootloaderDevice::refusal(int command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto refuse = settings_.faults.find("refuse");
    if(refuse == settings_.faults.end() || !refuse->is_object()) return std::nullopt;
    const auto text = refuse->find(std::to_string(command));
    if(text == refuse->end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

// Sends an answer after applying the scripted faults that list its id. The id is taken from the
// first four bytes, so every answer must be at least that long and begin with it.
bool BootloaderDevice::send(streamId_t stream, const void* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    std::int32_t id = 0;
    std::memcpy(&id, bytes.data(), sizeof(id));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const json& f = settings_.faults;
        // Each fault is an array of answer ids: {"short": [5]} damages only answers with id 5. A
        // fault that is absent or not an array does nothing.
        auto names = [&](const char* fault) { return f.contains(fault) && f[fault].is_array() && std::find(f[fault].begin(), f[fault].end(), id) != f[fault].end(); };
        // A broken answer is all the device sends: no data packets follow it.
        if(names("short") || names("tiny") || names("foreign")) dataFollows_ = false;
        else dataFollows_ = true;
        // A 20-byte answer becomes 19 bytes when short, 36 when long and 3 when tiny, which is
        // less than the id itself. A long answer still lets its data packets follow.
        if(names("short")) bytes.pop_back();
        if(names("long")) bytes.insert(bytes.end(), 16, 0xAB);
        if(names("tiny")) bytes.resize(3);
        if(names("foreign")) {
            const std::int32_t foreign = 0x7F;
            std::memcpy(bytes.data(), &foreign, sizeof(foreign));
        }
    }
    return XLinkWriteData(stream, bytes.data(), static_cast<int>(bytes.size())) == X_LINK_SUCCESS;
}

// The announced size is the host's word: the buffer grows with the packets that arrive, and a
// transfer larger than the cap, or packets that run past the announced size, end the request.
bool BootloaderDevice::receiveBulk(streamId_t stream, std::uint32_t totalSize, std::uint32_t numPackets, std::vector<std::uint8_t>& out) {
    out.clear();
    // A transfer over 256 MiB is refused before any of its packets is read. The false result
    // passes through the handler and ends the link, so unread packets are never taken for
    // requests.
    if(totalSize > kBulkLimit) return false;
    std::vector<std::uint8_t> packet;
    for(std::uint32_t i = 0; i < numPackets; ++i) {
        // With 10 bytes announced, two packets of 6 bytes fail at the second, since 12 is more
        // than 10. The number of packets decides when the transfer is over, and the total is its
        // upper bound.
        if(!readPacket(stream, packet) || out.size() + packet.size() > totalSize) return false;
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return true;
}

// Any value other than EMMC means the flash, so a request with an unknown memory number works on
// the flash.
SparseMemory& BootloaderDevice::memoryOf(bootloader::Memory memory) {
    return memory == bootloader::Memory::EMMC ? emmc_ : flash_;
}

// A negative offset asks for the configuration section of the current bootloader type. The
// function takes no lock itself, because its callers already hold mutex_.
std::int64_t BootloaderDevice::configOffset(std::int64_t requested) const {
    return requested >= 0 ? requested : getStructure(settings_.type).offset.at(Section::BOOTLOADER_CONFIG);
}

// Progress after each packet's worth of writing, then the completion.
bool BootloaderDevice::flashWrite(streamId_t stream, bootloader::Memory memory, std::uint64_t offset, const std::vector<std::uint8_t>& data) {
    std::int64_t updateBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        updateBytes = settings_.faults.value("statusUpdateBytes", 0);
    }
    // With this fault the host gets one status update cut to 4 to 7 bytes; nothing is written and
    // no completion follows.
    if(updateBytes >= 4 && updateBytes < 8) {
        response::FlashStatusUpdate update;
        return XLinkWriteData(stream, reinterpret_cast<const std::uint8_t*>(&update), static_cast<int>(updateBytes)) == X_LINK_SUCCESS;
    }
    bool written = false;
    // Rounds up: data of two and a half chunks gives 3 steps with progress 1/3, 2/3 and 1. Empty
    // data still gives one step, so at least one update comes before the completion.
    const std::size_t steps = std::max<std::size_t>(1, (data.size() + kChunk - 1) / kChunk);
    for(std::size_t i = 0; i < steps; ++i) {
        response::FlashStatusUpdate update;
        update.progress = static_cast<float>(i + 1) / static_cast<float>(steps);
        if(!sendResponse(stream, update)) return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The data is written in one go after all progress has been sent. If the host goes away
        // during the updates the memory is unchanged, and a write out of range is reported only
        // after progress has reached 1.
        written = memoryOf(memory).write(offset, data.data(), data.size());
    }
    response::FlashComplete complete;
    complete.success = written ? 1 : 0;
    if(!written) setText(complete.errorMsg, "Write beyond the end of the memory");
    return sendResponse(stream, complete);
}

// Returns true to keep reading requests and false to end the link; `end` then tells run() what
// comes next.
bool BootloaderDevice::handle(streamId_t stream, const std::vector<std::uint8_t>& request, LinkEnd& end, std::vector<std::uint8_t>& image) {
    std::int32_t command = -1;
    if(request.size() >= sizeof(command)) std::memcpy(&command, request.data(), sizeof(command));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before it is looked at, so "status" also shows requests that are
        // unknown or left unanswered.
        requests_.push_back(hex(request));
        // A bootloader that hangs: it reads on, the keep-alives still count, nothing answers.
        if(settings_.faults.value("silent", false)) return true;
    }
    const Version version(settings_.version);
    switch(command) {
        // The parameter named `request` does not hide the namespace here, because a name before ::
        // is looked up among namespaces and types only. The case values come from the default
        // command number in each request struct.
        case request::UsbRomBoot{}.cmd:
            end = LinkEnd::UsbRomBoot;
            return false;
        case request::GetBootloaderVersion{}.cmd: {
            response::BootloaderVersion reply;
            reply.major = version.getMajor();
            reply.minor = version.getMinor();
            reply.patch = version.getPatch();
            return sendResponse(stream, reply);
        }
        case request::GetBootloaderCommit{}.cmd: {
            response::BootloaderCommit reply;
            setText(reply.commit, settings_.commit);
            return sendResponse(stream, reply);
        }
        case request::GetBootloaderType{}.cmd: {
            response::BootloaderType reply;
            reply.type = settings_.type;
            return sendResponse(stream, reply);
        }
        case request::BootMemory{}.cmd: {
            request::BootMemory boot;
            // If the request is short or the transfer fails, `end` is still Lost, so a partly
            // received image is never booted.
            if(!readRequest(request, boot) || !receiveBulk(stream, boot.totalSize, boot.numPackets, image)) return false;
            if(const auto identity = bootloaderImageIdentity(image)) {
                std::lock_guard<std::mutex> lock(mutex_);
                settings_.type = identity->first;
                settings_.version = identity->second;
                end = LinkEnd::BootBootloader;
            } else {
                end = LinkEnd::BootApplication;
            }
            return false;
        }
        case request::UpdateFlash{}.cmd: return updateFlash(stream, request);
        case request::UpdateFlashEx2{}.cmd: return updateFlashEx2(stream, request);
        case request::SetBootloaderConfig{}.cmd: return setConfig(stream, request);
        case request::GetBootloaderConfig{}.cmd: return getConfig(stream, request);
        case request::UpdateFlashBootHeader{}.cmd: return bootHeader(stream, request);
        case request::ReadFlash{}.cmd: return readFlash(stream, request);
        case request::GetApplicationDetails{}.cmd: return applicationDetails(stream, request);
        case request::GetMemoryDetails{}.cmd: return memoryDetails(stream, request);
        case request::IsUserBootloader{}.cmd: {
            response::IsUserBootloader reply;
            reply.isUserBootloader = settings_.userBootloader ? 1 : 0;
            return sendResponse(stream, reply);
        }
        default:
            // An unknown request gets no answer.
            return true;
    }
}

bool BootloaderDevice::updateFlash(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::UpdateFlash r;
    std::vector<std::uint8_t> data;
    // The data is received even for a request that is about to be refused. Packets left in the
    // stream would otherwise be read as the next requests.
    if(!readRequest(request, r) || !receiveBulk(stream, r.totalSize, r.numPackets, data)) return false;
    if(const auto text = refusal(r.cmd)) {
        response::FlashComplete complete;
        setText(complete.errorMsg, *text);
        return sendResponse(stream, complete);
    }
    // This older form names no target: the data goes to the bootloader section of the flash, as
    // laid out for the current type.
    return flashWrite(stream, bootloader::Memory::FLASH, static_cast<std::uint64_t>(getStructure(settings_.type).offset.at(Section::BOOTLOADER)), data);
}

bool BootloaderDevice::updateFlashEx2(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::UpdateFlashEx2 r;
    std::vector<std::uint8_t> data;
    if(!readRequest(request, r) || !receiveBulk(stream, r.totalSize, r.numPackets, data)) return false;
    if(const auto text = refusal(r.cmd)) {
        response::FlashComplete complete;
        setText(complete.errorMsg, *text);
        return sendResponse(stream, complete);
    }
    // Memory and offset come from the host. They are not checked here: SparseMemory::write refuses
    // what does not fit, and flashWrite turns that into the error text.
    return flashWrite(stream, r.memory, r.offset, data);
}

bool BootloaderDevice::setConfig(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::SetBootloaderConfig r;
    if(!readRequest(request, r)) return false;
    std::vector<std::uint8_t> document;
    // A clear request has no document, so no packets are awaited; waiting for them would block the
    // link.
    if(r.clearConfig == 0 && !receiveBulk(stream, r.totalSize, r.numPackets, document)) return false;
    response::FlashComplete complete;
    if(const auto text = refusal(r.cmd)) {
        setText(complete.errorMsg, *text);
        return sendResponse(stream, complete);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto offset = static_cast<std::uint64_t>(configOffset(r.offset));
    SparseMemory& memory = memoryOf(r.memory);
    if(r.clearConfig != 0) {
        // Erasing sets the length word to 0xFFFFFFFF as well, which is what getConfig recognises
        // as no configuration.
        complete.success = memory.erase(offset, kConfigRegion) ? 1 : 0;
        if(complete.success == 0) setText(complete.errorMsg, "Clear beyond the end of the memory");
    } else if(document.size() + sizeof(std::uint32_t) > kConfigRegion) {
        setText(complete.errorMsg, "Configuration too large");
    } else {
        const auto length = static_cast<std::uint32_t>(document.size());
        // The length is taken before it is put in front: a document of 5 bytes is stored as 9. Old
        // bytes behind a shorter document may stay, as the length word limits what is read back.
        document.insert(document.begin(), reinterpret_cast<const std::uint8_t*>(&length), reinterpret_cast<const std::uint8_t*>(&length) + sizeof(length));
        complete.success = memory.write(offset, document.data(), document.size()) ? 1 : 0;
        if(complete.success == 0) setText(complete.errorMsg, "Write beyond the end of the memory");
    }
    const std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(&complete), reinterpret_cast<const std::uint8_t*>(&complete) + sizeof(complete));
    // mutex_ is still held here and send() would lock it again, so the answer is written directly.
    // The faults that send() applies therefore do not touch it.
    return XLinkWriteData(stream, bytes.data(), static_cast<int>(bytes.size())) == X_LINK_SUCCESS;
}

bool BootloaderDevice::getConfig(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::GetBootloaderConfig r;
    if(!readRequest(request, r)) return false;
    response::GetBootloaderConfig reply;
    std::vector<std::uint8_t> document;
    bool broken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken = settings_.faults.value("brokenConfig", false);
        const auto offset = static_cast<std::uint64_t>(configOffset(r.offset));
        const SparseMemory& memory = memoryOf(r.memory);
        const auto head = memory.read(offset, sizeof(std::uint32_t));
        std::uint32_t length = 0;
        std::memcpy(&length, head.data(), sizeof(length));
        // The stored length is checked before it is used, since a host can write any bytes there
        // by a flash update. A length of 16380 is read; 16381 counts as damaged.
        if(length != kNoConfig && length + sizeof(std::uint32_t) <= kConfigRegion) document = memory.read(offset + sizeof(std::uint32_t), length);
        else if(length == kNoConfig) setText(reply.errorMsg, "No configuration stored");
        else setText(reply.errorMsg, "Stored configuration is damaged");
    }
    if(const auto text = refusal(r.cmd)) {
        setText(reply.errorMsg, *text);
        document.clear();
        return sendResponse(stream, reply);
    }
    // The document is halved before its size is put in the reply, so the size announced matches
    // the data sent and only the content is cut: 101 bytes become 50.
    if(broken && !document.empty()) document.resize(document.size() / 2);
    // Covers a configuration that is missing, damaged or of zero length: the reply goes out alone,
    // without the success mark, and no data packet follows.
    if(document.empty()) return sendResponse(stream, reply);
    reply.success = 1;
    reply.totalSize = static_cast<std::uint32_t>(document.size());
    reply.numPackets = 1;
    if(!sendResponse(stream, reply)) return false;
    // The flag was set when the reply went out. After a reply cut short or given a foreign id, the
    // host must get no data, yet the link stays up.
    if(!dataFollows_) return true;
    return XLinkWriteData(stream, document.data(), static_cast<int>(document.size())) == X_LINK_SUCCESS;
}

bool BootloaderDevice::readFlash(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::ReadFlash r;
    if(!readRequest(request, r)) return false;
    response::ReadFlash reply;
    std::uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t extra = settings_.faults.value("readFlashExtra", 0u);
        const SparseMemory& memory = memoryOf(r.memory);
        // The sum is formed in 64 bits, so an offset and a size near 4 GiB cannot wrap around and
        // pass the check.
        if(static_cast<std::uint64_t>(r.offset) + r.totalSize > memory.size()) {
            setText(reply.errorMsg, "Read beyond the end of the memory");
        } else {
            // The fault adds bytes beyond those asked for, after the range check. Where they pass
            // the end of the memory they read as 0xFF.
            total = r.totalSize + extra;
        }
    }
    if(const auto text = refusal(r.cmd)) {
        setText(reply.errorMsg, *text);
        return sendResponse(stream, reply);
    }
    // The error text doubles as the failure flag, as the range check above sets nothing else.
    if(reply.errorMsg[0] != '\0') return sendResponse(stream, reply);
    reply.success = 1;
    reply.totalSize = static_cast<std::uint32_t>(total);
    // Rounds up, so kChunk + 1 bytes are announced as 2 packets and 0 bytes as none. The loop
    // below must send exactly this many.
    reply.numPackets = static_cast<std::uint32_t>((total + kChunk - 1) / kChunk);
    if(!sendResponse(stream, reply)) return false;
    if(!dataFollows_) return true;
    // A packet's worth at a time through one buffer: the host may ask for gigabytes of eMMC, which
    // are sent but never held whole.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total)));
    for(std::uint64_t done = 0; done < total; done += kChunk) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - done));
        {
            // The lock is held for each copy but not during the send, so a slow host does not
            // block control().
            std::lock_guard<std::mutex> lock(mutex_);
            memoryOf(r.memory).read(r.offset + done, chunk.data(), n);
        }
        if(XLinkWriteData(stream, chunk.data(), static_cast<int>(n)) != X_LINK_SUCCESS) return false;
    }
    return true;
}

bool BootloaderDevice::bootHeader(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::UpdateFlashBootHeader r;
    if(!readRequest(request, r)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The fields are only recorded for "status", even when the request is then refused; no
        // header is written to the flash.
        bootHeaders_.push_back({{"kind", r.kind}, {"setting1", r.setting1}, {"setting2", r.setting2}, {"setting3", r.setting3}, {"setting4", r.setting4}, {"gpioMode", r.gpioMode}});
    }
    response::FlashComplete complete;
    if(const auto text = refusal(r.cmd)) {
        setText(complete.errorMsg, *text);
    } else {
        complete.success = 1;
    }
    return sendResponse(stream, complete);
}

bool BootloaderDevice::applicationDetails(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::GetApplicationDetails r;
    if(!readRequest(request, r)) return false;
    response::ApplicationDetails reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto offset = static_cast<std::uint64_t>(getStructure(settings_.type).offset.at(Section::APPLICATION));
        const SparseMemory& memory = memoryOf(r.memory);
        reply.success = 1;
        // An application counts as present when the first byte of its section is not 0xFF, the
        // erased value. The size test gives 0 for a memory that ends before the section, such as
        // the empty eMMC of a USB type.
        reply.hasApplication = memory.size() > offset && memory.read(offset, 1)[0] != 0xFF ? 1 : 0;
        // Version and name come from the settings and not from the memory, so they can be reported
        // even when hasApplication is 0.
        if(settings_.application.contains("firmwareVersion")) {
            reply.hasFirmwareVersion = 1;
            setText(reply.firmwareVersion, settings_.application["firmwareVersion"].get<std::string>());
        }
        if(settings_.application.contains("name")) {
            reply.hasApplicationName = 1;
            setText(reply.applicationName, settings_.application["name"].get<std::string>());
        }
    }
    if(const auto text = refusal(r.cmd)) {
        reply.success = 0;
        setText(reply.errorMsg, *text);
    }
    return sendResponse(stream, reply);
}

bool BootloaderDevice::memoryDetails(streamId_t stream, const std::vector<std::uint8_t>& request) {
    request::GetMemoryDetails r;
    if(!readRequest(request, r)) return false;
    response::MemoryDetails reply;
    const SparseMemory& memory = memoryOf(r.memory);
    // The number is returned as the host sent it, even one that memoryOf maps to the flash. This
    // handler does not consult the "refuse" fault.
    reply.memory = static_cast<std::int32_t>(r.memory);
    reply.hasMemory = memory.size() > 0 ? 1 : 0;
    reply.memorySize = static_cast<std::int64_t>(memory.size());
    setText(reply.memoryInfo, r.memory == bootloader::Memory::EMMC ? "emulated eMMC" : "emulated NOR flash");
    return sendResponse(stream, reply);
}

// Handles the control requests of the emulator's user while run() serves in another thread. "boot"
// and "quit" lock mutex_ themselves, so they must be dealt with before the lock that covers the
// rest.
json BootloaderDevice::control(const json& request) {
    const std::string cmd = request.value("cmd", "");
    // The firmware's check of an image runs without this device's lock.
    if(cmd == "boot") return bootFromRom(request);
    json reply = {{"ok", true}};
    if(cmd == "quit") {
        quit();
        return reply;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if(cmd == "status") {
        json s;
        s["mode"] = inRom_ ? "rom" : "bootloader";
        // serving_ is set just before the wait for a host begins, so the port is also checked to
        // be really listening. With an empty address that check is skipped.
        s["listening"] = !inRom_ && serving_ && !linkUp_ && (tcpAddress_.empty() || tcpPortListening(portOf(tcpAddress_)));
        s["linkUp"] = linkUp_;
        s["links"] = links_;
        s["keepAlives"] = keepAlives_;
        s["keepAliveTimes"] = keepAliveTimes_;
        s["watchdogStalledAt"] = watchdogStalledAt_;
        s["version"] = settings_.version;
        s["type"] = settings_.type == Type::NETWORK ? "NETWORK" : "USB";
        s["requests"] = requests_;
        s["bootHeaders"] = bootHeaders_;
        reply["status"] = s;
    } else if(cmd == "description") {
        reply["description"] = {{"deviceId", deviceId_}};
    } else if(cmd == "fault") {
        // A merge patch changes only the keys it names: {"silent": true} adds that fault and
        // {"silent": null} removes it again. A request without "faults" makes at() throw.
        settings_.faults.merge_patch(request.at("faults"));
    } else {
        reply = {{"ok", false}, {"error", "unknown request \"" + cmd + "\" in bootloader mode"}};
    }
    return reply;
}

}  // namespace emulator
}  // namespace zel
