// Feeds the bootloader client what a device's flash bootloader answers on its "__bootloader"
// stream. The first byte's low bits pick a run of client calls (set-up with its version, commit
// and type queries, configuration reads and writes, memory reads and writes, boot headers,
// details, the user bootloader, replacing the bootloader through a boot from memory); with its
// high bit the device answers the set-up's own queries as a current network bootloader, so that
// the script starts after them. Every other byte is the device's side: groups split by "\n@@\n",
// one per packet the host sends, whose packets (split by "\n##\n") go out in order; an empty
// group, and every packet past the last group, is answered with nothing (the client's answer time
// is short). The device is a scripted peer on the shared-memory link of this process, so the
// client runs its real set-up, link and keep-alive thread. The client reports failures through
// its return values and its exceptions; a crash, undefined behaviour, a write past a caller's
// buffer or a call that never returns is a fault.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/LinkServer.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/BootloaderMessages.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using zel::DeviceBootloader;
using zel::bootloader::Memory;
using zel::bootloader::Type;
using Bytes = std::vector<std::uint8_t>;
using Group = std::vector<Bytes>;

constexpr std::string_view kGroupSeparator = "\n@@\n";
constexpr std::string_view kPacketSeparator = "\n##\n";
// A custom read asks for this much, into a buffer of exactly this size (ASan sees a byte past it).
constexpr std::size_t kReadSize = 1500;

std::vector<std::string_view> split(std::string_view input, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while(start <= input.size()) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        parts.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    return parts;
}

std::deque<Group> groupsOf(std::string_view input) {
    std::deque<Group> groups;
    for(const auto group : split(input, kGroupSeparator)) {
        Group packets;
        // A link packet carries at least one byte.
        for(const auto packet : split(group, kPacketSeparator)) {
            if(!packet.empty()) packets.emplace_back(packet.begin(), packet.end());
        }
        groups.push_back(std::move(packets));
    }
    return groups;
}

// The device end of the link: one host at a time on a socket of its own, its packets answered from
// the script, its keep-alives read and its detach answered as a bootloader does.
class ScriptedBootloader {
   public:
    explicit ScriptedBootloader(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] { serve(); });
    }

    const std::string& path() const {
        return path_;
    }

    /// The answers for the next host; waits until the last one's link has ended. With
    /// `answerSetUp` the device answers the set-up's version, commit and type queries itself.
    void script(std::deque<Group> groups, bool answerSetUp) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !serving_; });
        groups_ = std::move(groups);
        answerSetUp_ = answerSetUp;
    }

    /// Waits until the link of the host that just closed has ended on this side too, and the
    /// device listens for the next one (a host that comes too early waits out a retry pause).
    void waitIdle() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [this] { return !serving_; });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while(!listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

   private:
    // Whether the kernel's table of Unix sockets has ours listening (the accepting flag set). The
    // table names a socket by the path it was bound to: the link's server binds beside the
    // well-known path (the path and ".new" and a number) and renames the socket onto it once it
    // listens.
    bool listening() const {
        std::ifstream table("/proc/net/unix");
        std::string line;
        const std::string staged = path_ + ".new";
        while(std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, references, protocol, flags, type, state, inode, name;
            fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
            if(name != path_ && name.compare(0, staged.size(), staged) != 0) continue;
            if(flags == "00010000") return true;
        }
        return false;
    }

    [[noreturn]] void serve() {
        std::string path = path_;
        for(;;) {
            XLinkHandler_t handler{};
            handler.devicePath = path.data();
            handler.protocol = X_LINK_LOCAL_SHDMEM;
            if(XLinkServerOnly(&handler) != X_LINK_SUCCESS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                serving_ = true;
            }
            const auto link = static_cast<linkId_t>(handler.linkId);
            // The host's links end in this process too: an id an ended link had seems to end already
            // unless its end is watched afresh, and could not be taken down.
            zel::emulator::watchLinkEnd(link);
            serveLink(link);
            zel::emulator::takeLinkDown(link);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                serving_ = false;
            }
            idle_.notify_all();
        }
    }

    void serveLink(linkId_t link) {
        const streamId_t stream = XLinkOpenStream(link, zel::bootloader::kBootloaderStreamName, static_cast<int>(zel::bootloader::kBootloaderStreamMaxWrite));
        if(stream == INVALID_STREAM_ID) return;
        std::atomic<bool> done{false};
        std::thread watchdog([link, &done] { serveWatchdog(link, done); });
        for(;;) {
            std::int32_t command = -1;
            std::uint32_t length = 0;
            if(!readWord(stream, command, length, std::nullopt)) break;
            // The set-up's queries are the request word alone.
            if(length != sizeof(command)) command = -1;
            Group answer;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if(answerSetUp_ && setUpAnswer(command, answer)) {
                } else if(groups_.empty()) {
                    continue;
                } else {
                    answer = std::move(groups_.front());
                    groups_.pop_front();
                }
            }
            bool written = true;
            for(const auto& bytes : answer) {
                if(XLinkWriteData(stream, bytes.data(), static_cast<int>(bytes.size())) != X_LINK_SUCCESS) {
                    written = false;
                    break;
                }
            }
            if(!written) break;
        }
        done = true;
        zel::emulator::takeLinkDown(link);
        watchdog.join();
    }

    // What a current network bootloader answers the set-up's queries.
    static bool setUpAnswer(std::int32_t command, Group& answer) {
        namespace request = zel::bootloader::request;
        namespace response = zel::bootloader::response;
        if(command == request::GetBootloaderVersion{}.cmd) {
            response::BootloaderVersion version;
            version.patch = 29;
            answer.push_back(bytesOf(version));
        } else if(command == request::GetBootloaderCommit{}.cmd) {
            response::BootloaderCommit commit;
            std::memcpy(commit.commit, "b1e2c3d4e5f6", 12);
            answer.push_back(bytesOf(commit));
        } else if(command == request::GetBootloaderType{}.cmd) {
            response::BootloaderType type;
            type.type = Type::NETWORK;
            answer.push_back(bytesOf(type));
        } else {
            return false;
        }
        return true;
    }

    // The first word of the stream's next packet (0 when shorter) and its length; false when the link
    // ends or, with a time-out, nothing came (`timedOut` set). The packet is moved out of the stream, so
    // that a link reset on another thread cannot free it while it is read.
    template <typename T>
    static bool readWord(streamId_t stream, T& word, std::uint32_t& length, std::optional<unsigned int> timeoutMs, bool* timedOut = nullptr) {
        streamPacketDesc_t packet{};
        packet.fd = -1;
        const XLinkError_t rc = timeoutMs ? XLinkReadMoveDataWithTimeout(stream, &packet, *timeoutMs) : XLinkReadMoveData(stream, &packet);
        if(timedOut) *timedOut = rc == X_LINK_TIMEOUT;
        if(rc != X_LINK_SUCCESS) return false;
        length = packet.length;
        word = T{};
        if(packet.length >= sizeof(word)) std::memcpy(&word, packet.data, sizeof(word));
        XLinkDeallocateMoveData(packet.data, packet.length);
        if(packet.fd >= 0) ::close(packet.fd);
        return true;
    }

    template <typename T>
    static Bytes bytesOf(const T& value) {
        Bytes out(sizeof(T));
        std::memcpy(out.data(), &value, sizeof(T));
        return out;
    }

    static void serveWatchdog(linkId_t link, const std::atomic<bool>& done) {
        const streamId_t stream = XLinkOpenStream(link, zel::bootloader::kWatchdogStreamName, static_cast<int>(zel::bootloader::kWatchdogStreamMaxWrite));
        if(stream == INVALID_STREAM_ID) return;
        while(!done) {
            std::uint32_t word = 0;
            std::uint32_t length = 0;
            bool timedOut = false;
            if(!readWord(stream, word, length, 20, &timedOut)) {
                if(timedOut) continue;
                return;
            }
            if(word == zel::bootloader::kWatchdogReset) {
                const std::uint32_t reply = 0;
                XLinkWriteData(stream, reinterpret_cast<const std::uint8_t*>(&reply), sizeof(reply));
            }
        }
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Group> groups_;
    bool answerSetUp_ = false;
    bool serving_ = false;
    std::thread thread_;
};

ScriptedBootloader& device() {
    // Made before the device end and removed at the process's end (a crash leaves it).
    static const zel::test::ScratchDir folder("zelvio-fuzz-bootloader");
    static ScriptedBootloader* const instance = [] {
        // Every answer the client waits for comes at once or never: a short answer time keeps a
        // script that stays silent quick. The link comes up at once too.
        setenv("ZELVIO_BOOTLOADER_TIMEOUT", "30", 1);
        setenv("ZELVIO_CONNECT_TIMEOUT", "5000", 1);
        // The link layer's own reports of a peer that went away are expected here.
        setenv("XLINK_LEVEL", "off", 0);
        // The link layer is up before the device end first listens.
        zel::initialize();
        return new ScriptedBootloader((folder.path() / "link.sock").string());
    }();
    return *instance;
}

// Given so that the client's progress reports run; the device's numbers are passed on as sent.
const DeviceBootloader::Progress kProgress = [](float) {};

Bytes pattern(std::size_t size) {
    Bytes out(size);
    for(std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

using Step = std::function<void(DeviceBootloader&)>;

struct Run {
    // Whether the client may replace the running bootloader (its set-up then boots the library's
    // image from memory and connects again).
    bool allowFlashing;
    std::vector<Step> steps;
};

// The calls a user (or the flashing tool) makes after the set-up, each step tried on its own.
const std::vector<Run>& runs() {
    static const std::vector<Run> table = {
        {false, {[](DeviceBootloader& bl) { (void)bl.isUserBootloaderSupported(); }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.readConfig(); }, [](DeviceBootloader& bl) { (void)bl.readConfigData(Memory::FLASH, Type::NETWORK); }}},
        {false,
         {[](DeviceBootloader& bl) {
             const auto buffer = std::make_unique<std::uint8_t[]>(kReadSize);
             (void)bl.readCustom(Memory::FLASH, 0, kReadSize, buffer.get(), kProgress);
         }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.readCustom(Memory::EMMC, 4096, kReadSize, kProgress); }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.flashCustom(Memory::FLASH, 0x1000, pattern(3000), kProgress); }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.flashConfig(DeviceBootloader::Config{}); }, [](DeviceBootloader& bl) { (void)bl.flashConfigClear(); }}},
        {false,
         {[](DeviceBootloader& bl) { (void)bl.readApplicationInfo(Memory::FLASH); },
          [](DeviceBootloader& bl) { (void)bl.getMemoryInfo(Memory::EMMC); },
          [](DeviceBootloader& bl) { (void)bl.isUserBootloader(); }}},
        {false,
         {[](DeviceBootloader& bl) { (void)bl.flashBootHeader(Memory::FLASH, 1, 2, 3, 4); },
          [](DeviceBootloader& bl) { (void)bl.flashGpioModeBootHeader(Memory::FLASH, 5); },
          [](DeviceBootloader& bl) { (void)bl.flashUsbRecoveryBootHeader(Memory::FLASH); }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.flashUserBootloader(kProgress); }}},
        {false, {[](DeviceBootloader& bl) { (void)bl.flashClear(); }}},
        {true, {[](DeviceBootloader& bl) { (void)bl.flashBootloader(kProgress); }}},
    };
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    auto& peer = device();
    // The low bits pick the run; with the high bit the device answers the set-up itself, so that
    // most inputs reach the calls after it (a set-up that fails waits out the keep-alive thread).
    const Run& run = runs()[(data[0] & 0x7F) % runs().size()];
    peer.script(groupsOf(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)), (data[0] & 0x80) != 0);
    const zel::DeviceInfo info(peer.path(), "BOOTLOADERFUZZ", X_LINK_BOOTLOADER, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    std::unique_ptr<DeviceBootloader> bootloader;
    try {
        bootloader = std::make_unique<DeviceBootloader>(info, run.allowFlashing);
    } catch(const std::exception&) {
        // A set-up the device's answers refused.
    }
    if(bootloader) {
        for(const auto& step : run.steps) {
            try {
                step(*bootloader);
            } catch(const std::exception&) {
                // A failure the client reports; the next step runs on whatever link is left.
            }
        }
        // Closed, and its threads joined, before the input ends. The leak check between inputs skips
        // a running thread whose kernel id an earlier thread of this process had (the ids wrap, at
        // 32768 by default, within minutes here), so a block that only such a thread's stack holds,
        // like the stream a keep-alive thread is still opening, would be reported as leaked.
        bootloader.reset();
    }
    peer.waitIdle();
    return 0;
}
