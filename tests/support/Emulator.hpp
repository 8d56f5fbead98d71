// Test fixture for tests that need a device: starts zelvio-emulator as a separate process with a
// description, waits until it listens, steers it through its control channel and stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Wait.hpp"
#include "zelvio/device/DeviceInfo.hpp"

namespace zel {
namespace test {

struct EmulatorOptions {
    /// Laid over the emulator's built-in stereo device (JSON merge-patch: null removes a key).
    nlohmann::json description = nlohmann::json::object();
    /// Serve TCP on `address`:`port`.
    bool tcp = true;
    std::string address = "127.0.0.1";
    /// 0: the standard link port 11490 in a private network namespace (a host that finds the
    /// device by discovery connects there), else a free port.
    int port = 0;
    /// Serve the local shared-memory socket too (a path in the fixture's own directory).
    bool shm = false;
    /// The socket's path when it is not the fixture's own (an emulator started again where another was).
    std::string shmPath;
    /// Start unbooted (no link until an image is accepted).
    bool unbooted = false;
    /// Start in the flash bootloader (TCP only; the description's "bootloader" object sets it up).
    bool bootloader = false;
    /// Start as the program does without options: a network camera just powered on, in its flash
    /// bootloader, which a host boots with its firmware; it reboots into the bootloader when the
    /// host's link ends. Otherwise (and without `unbooted`, `bootloader` and `gate`) the firmware
    /// runs from the start and serves one host after the other.
    bool poweredOn = false;
    /// A QEL3/QEL4 device behind its gate (HTTP on `address`:11492; the description's "gate"
    /// object); the link comes up while a session runs.
    bool gate = false;
    /// Answer discovery requests on the discovery port, as the host's connection expects of a
    /// TCP/IP device (one answering emulator per network namespace).
    bool discovery = true;
    /// Move this test process into a network namespace of its own (loopback only) before the
    /// first emulator starts, so parallel tests never share the fixed discovery port.
    bool isolateNetwork = true;
    /// How long the start may take (the control channel coming up, then the link server listening).
    std::chrono::milliseconds startTimeout = patience();
};

/// The control channel of one emulator: each request is a JSON object, each reply too.
class EmulatorControl {
   public:
    explicit EmulatorControl(std::string socketPath);
    ~EmulatorControl();
    EmulatorControl(const EmulatorControl&) = delete;
    EmulatorControl& operator=(const EmulatorControl&) = delete;

    /// Sends one request; throws std::runtime_error when the channel fails.
    nlohmann::json request(const nlohmann::json& request);
    /// Like request(), and throws std::runtime_error with the emulator's error when "ok" is false.
    nlohmann::json command(const nlohmann::json& request);

    nlohmann::json status();
    /// The calls received so far, in order: {"name", "id", "args", "request" (hex of the bytes)}.
    nlohmann::json calls();
    std::vector<std::string> callNames();
    void clearCalls();
    void dropLink();
    void crash();
    /// Holds a crash dump while the firmware keeps running (the link stays up).
    void holdCrash();
    /// The firmware stops: "isRunning" answers false, and when the link next ends the device
    /// reboots unbooted (waiting for an image) holding a crash dump.
    void halt();
    void readPings(bool read);
    /// Calls are answered but their request packets stay unreleased, so the host's RPC stream
    /// fills up and its writes wait (as behind a device that stopped draining the stream).
    void holdRpcPackets(bool hold);
    /// The named call answers with `text` as its failure (in its own reply shape, or as a failure
    /// status when `asStatus`).
    void refuse(const std::string& name, const std::string& text, bool asStatus = false);
    /// The named call answers after `ms` milliseconds; a negative delay never answers.
    void delay(const std::string& name, std::int64_t ms);
    void clearFaults();
    void describe(const nlohmann::json& description);
    void log(int level, const std::string& text, const std::string& source = "emulator");
    void telemetry(const nlohmann::json& event);
    /// Sends `text` on the telemetry stream as it is (JSON or not).
    void telemetryText(const std::string& text);
    /// Boots an unbooted emulator with the image in `path`; returns the refusal text, empty when accepted.
    std::string boot(const std::string& path);

   private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

/// Moves the calling process into a new network namespace with loopback up; once per process,
/// later calls return the first result. Only threads started afterwards (by the calling thread)
/// share the namespace: construct the first emulator before the library starts its threads.
bool isolateNetwork();

class Emulator {
   public:
    explicit Emulator(EmulatorOptions options = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    /// The device's name for the host: the address alone on the standard port (the name discovery
    /// reports), else "address:port".
    const std::string& name() const;
    int port() const;
    const std::string& shmPath() const;
    const std::string& deviceId() const;
    /// The directory the emulator runs in (its log "emulator.log" and sockets live there).
    const std::string& directory() const;
    /// A booted device description of this emulator as the host finds it: TCP/IP when it serves
    /// TCP, else the shared-memory socket by its path (a `zel::Device` opens it as given; a bare
    /// link connection to it uses expected state any, since the shared-memory link has no search).
    DeviceInfo deviceInfo() const;

    EmulatorControl& control();
    /// Waits until the link server accepts a host again (after a drop or crash); false on time-out.
    bool waitListening(std::chrono::milliseconds timeout = patience());
    /// Ends the process (idempotent).
    void stop();
    /// Ends the process at once (SIGKILL), as a device that loses its power: nothing is taken down
    /// in order, and its socket file stays behind.
    void kill();
    /// Stops the process where it is (SIGSTOP), as a device whose firmware hangs: its sockets stay
    /// open and nothing answers on them, its control channel neither. stop() and kill() end it.
    void freeze();
    /// Boots an unbooted emulator with `image` (as a boot ROM would hand it over); returns the
    /// refusal text, empty when the image was accepted.
    std::string bootWith(const std::vector<std::uint8_t>& image);
    /// The emulator's standard error so far, for failure messages.
    std::string log() const;

    /// Path of the zelvio-emulator program.
    static std::string program();

   private:
    EmulatorOptions options_;
    std::string directory_;
    std::string name_;
    int port_ = 0;
    std::string shmPath_;
    std::string deviceId_;
    int pid_ = -1;
    int boots_ = 0;
    std::unique_ptr<EmulatorControl> control_;
};

}  // namespace test
}  // namespace zel
