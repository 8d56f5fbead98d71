// Feeds the emulated flash bootloader what a host sends on its "__bootloader" stream: the first
// byte sets the device up (bit 0: a network bootloader with its eMMC, else a USB one; bit 1: it
// runs as the user bootloader), the rest is the run of packets from the host, split by "\n@@\n"
// (requests with their command words, sizes and offsets, and the bulk data some of them
// announce), each followed by reading back whatever the device answers. Each input meets a device
// of its own, served over a TCP link on loopback as the emulator serves it. The device answers,
// refuses, ends the link or boots as its requests say; an exception out of its link loop, a crash,
// undefined behaviour, or memory taken by the size a request announces rather than by the bytes
// that came is a fault. Runs in a private network namespace.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LoopbackPort.hpp"
#include "core/Bootloader.hpp"
#include "core/LinkServer.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/BootloaderMessages.hpp"
#include "zelvio/utility/Initialization.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

namespace fs = std::filesystem;
using zel::emulator::BootloaderDevice;
using zel::emulator::BootloaderSettings;
using Bytes = std::vector<std::uint8_t>;

// More answers than any one packet of an input can draw: reaching it means the device answers
// without bound.
constexpr int kMaxAnswersPerPacket = 4096;
// One generous bound for the device to start listening, or to leave after a boot.
constexpr auto kDeadline = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_emulator_bootloader_requests: %s\n", what.c_str());
    std::abort();
}

std::vector<std::string_view> packetsOf(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::string_view> packets;
    std::size_t start = 0;
    while(start <= input.size()) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        // A link packet carries at least one byte.
        if(end > start) packets.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    return packets;
}

struct Bench {
    int port = 0;
    std::string address;
    // What the USB boot ROM is handed to bring a device sent there back into its bootloader.
    fs::path bootloaderImage;
};

const Bench& bench() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-emulated-bootloader");
    static const Bench made = [] {
        // The emulator's own reports of hosts that went away are expected here.
        setenv("XLINK_LEVEL", "off", 0);
        zel::initialize();
        Bench b;
        b.port = zel::fuzz::freeLoopbackPort();
        b.address = "127.0.0.1:" + std::to_string(b.port);
        b.bootloaderImage = folder.path() / "bootloader.cmd";
        const auto image = zel::Resources::getInstance().getBootloaderFirmware(zel::bootloader::Type::USB);
        std::ofstream(b.bootloaderImage, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return b;
    }();
    return made;
}

// The device's link loop on a thread of its own, as the emulator's main runs it.
class RunningDevice {
   public:
    RunningDevice(const Bench& b, std::uint8_t setup) {
        BootloaderSettings settings;
        settings.type = (setup & 1) != 0 ? zel::bootloader::Type::NETWORK : zel::bootloader::Type::USB;
        settings.userBootloader = (setup & 2) != 0;
        // Keep-alives are never judged: the host here sends none.
        settings.watchdogMs = 0;
        device_ = std::make_unique<BootloaderDevice>("EMULATEDBOOTLOADERFUZZ", X_LINK_MYRIAD_X, b.address, false, std::move(settings),
                                                     [](const Bytes&) { throw std::runtime_error("no firmware in this bench"); });
        thread_ = std::thread([this] {
            try {
                (void)device_->run();
            } catch(const std::exception& e) {
                fail(std::string("the bootloader's link loop threw: ") + e.what());
            }
            ended_ = true;
        });
    }
    ~RunningDevice() {
        thread_.join();
    }
    RunningDevice(const RunningDevice&) = delete;
    RunningDevice& operator=(const RunningDevice&) = delete;

    bool ended() const {
        return ended_;
    }
    BootloaderDevice& device() {
        return *device_;
    }

   private:
    std::unique_ptr<BootloaderDevice> device_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while(!done()) {
        if(std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A host link with the bootloader stream open; nothing when the device does not take it.
struct HostLink {
    linkId_t link = 0;
    streamId_t stream = INVALID_STREAM_ID;
};

std::optional<HostLink> connect(const Bench& b, RunningDevice& running) {
    if(!waitUntil([&] { return running.ended() || zel::emulator::tcpPortListening(b.port); })) fail("the device never listens");
    if(running.ended()) return std::nullopt;
    std::string path = b.address;
    XLinkHandler_t handler{};
    handler.devicePath = path.data();
    handler.protocol = X_LINK_TCP_IP;
    if(XLinkConnect(&handler) != X_LINK_SUCCESS) return std::nullopt;
    HostLink host;
    host.link = static_cast<linkId_t>(handler.linkId);
    // The host's links end in this process too: their end is watched afresh, or one that took an
    // ended link's id would seem to end already and could not be taken down.
    zel::emulator::watchLinkEnd(host.link);
    host.stream = XLinkOpenStream(host.link, zel::bootloader::kBootloaderStreamName, static_cast<int>(zel::bootloader::kBootloaderStreamMaxWrite));
    if(host.stream == INVALID_STREAM_ID) {
        zel::emulator::takeLinkDown(host.link);
        return std::nullopt;
    }
    return host;
}

// Reads every answer waiting; false when the device answers without end.
bool drain(const HostLink& host) {
    for(int answers = 0; answers < kMaxAnswersPerPacket; ++answers) {
        streamPacketDesc_t* packet = nullptr;
        if(XLinkReadDataWithTimeout(host.stream, &packet, 3) != X_LINK_SUCCESS) return true;
        XLinkReleaseData(host.stream);
    }
    return false;
}

// Pulls the host's cable and waits until its link is closed, as a host program's next open of the
// device begins after its last link closed.
void dropHost(const HostLink& host) {
    zel::emulator::takeLinkDown(host.link);
    waitUntil([&] { return !zel::emulator::linkRecordKept(host.link); });
}

// Ends a device that is still serving: one sent to its USB boot ROM is handed the bootloader image
// first, then a boot from memory of an application image makes its link loop return.
void finish(const Bench& b, RunningDevice& running) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while(!running.ended()) {
        if(std::chrono::steady_clock::now() > deadline) fail("the device does not leave for the application it was given");
        auto& device = running.device();
        if(device.control({{"cmd", "status"}}).at("status").value("mode", "") == "rom") {
            const auto reply = device.control({{"cmd", "boot"}, {"path", b.bootloaderImage.string()}});
            if(!reply.value("ok", false)) fail("the boot ROM refuses the bootloader image: " + reply.dump());
            // The ROM hands the image over and leaves on the device's own thread.
            waitUntil([&] { return device.control({{"cmd", "status"}}).at("status").value("mode", "") != "rom"; });
            continue;
        }
        if(!zel::emulator::tcpPortListening(b.port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const auto host = connect(b, running);
        if(!host) continue;
        const std::string application = "an application image";
        zel::bootloader::request::BootMemory boot;
        boot.totalSize = static_cast<std::uint32_t>(application.size());
        boot.numPackets = 1;
        XLinkWriteData(host->stream, reinterpret_cast<const std::uint8_t*>(&boot), sizeof(boot));
        XLinkWriteData(host->stream, reinterpret_cast<const std::uint8_t*>(application.data()), static_cast<int>(application.size()));
        // Before it leaves the device grants the host's last packet a grace to arrive: one more
        // ends that wait at once.
        const std::uint32_t last = 0;
        XLinkWriteData(host->stream, reinterpret_cast<const std::uint8_t*>(&last), sizeof(last));
        waitUntil([&] { return running.ended(); });
        dropHost(*host);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const Bench& b = bench();
    RunningDevice running(b, data[0]);
    if(const auto host = connect(b, running)) {
        for(const auto packet : packetsOf(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) {
            if(XLinkWriteData(host->stream, reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<int>(packet.size())) != X_LINK_SUCCESS) break;
            if(!drain(*host)) fail("the device answers one packet without end");
        }
        dropHost(*host);
    }
    finish(b, running);
    return 0;
}
