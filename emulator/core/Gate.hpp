// The emulated session service (gate) of a QEL3 or QEL4 device: its sessions and their states, the
// firmware package upload, the core dump of a crashed session, and the faults a test asks for. One
// logic answers both the HTTP interface and the USB gate endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace zel {
namespace emulator {

/// The description's "gate" object: {"versionGate": "0.0.14", "versionOs": "1.4.0",
/// "fwpExists": false, "faults": {...}}.
/// Faults: "status" {operation: HTTP status}, "body" {operation: text} (operations: create, upload,
/// start, stop, destroy, delete, state, file), "lowerCaseState", "noFilename", "noReply"
/// [operation...], and for USB "bodyLength" (the reply header's length word) and "shortTransfer"
/// (the reply header cut to 4 bytes).
struct GateSettings {
    std::string versionGate = "0.0.14";
    std::string versionOs = "1.4.0";
    bool fwpExists = false;
    nlohmann::json faults = nlohmann::json::object();

    static GateSettings fromJson(const nlohmann::json& json);
};

struct GateReply {
    GateReply() = default;
    GateReply(int status_, std::string body_) : status(status_), body(std::move(body_)) {}

    int status = 200;
    std::string body;
    std::optional<std::string> filename;
    std::vector<std::uint8_t> file;
    /// The gate says nothing at all.
    bool noReply = false;
};

class GateService {
   public:
    /// Called (without the lock) when a session starts running or ends.
    using SessionHook = std::function<void(bool running)>;

    GateService(GateSettings settings, SessionHook hook);

    GateReply status();
    GateReply version();
    GateReply create(const std::string& body);
    GateReply upload(const std::string& id, const std::string& package, const std::string& filename);
    GateReply start(const std::string& id);
    GateReply stop(const std::string& id);
    GateReply destroy(const std::string& id);
    GateReply remove(const std::string& id);
    GateReply state(const std::string& id);
    GateReply coreDump(const std::string& id);

    /// Control requests: "status", "fault" ({"faults": {...}} merged), "crash" (the running session
    /// crashes and leaves a core dump; with "packMs" the session reads DESTROYED and has no dump
    /// until the gate has packed it that many milliseconds later, then reads CRASHED).
    std::optional<nlohmann::json> control(const nlohmann::json& request);
    /// The settings the USB endpoint reads its own faults from.
    nlohmann::json faults() const;

   private:
    struct Session {
        std::string state = "CREATED";
        bool hasPackage = false;
        bool isProtected = false;
        std::vector<std::uint8_t> coreDump;
        /// A dump still being packed, and when it is done.
        std::vector<std::uint8_t> packing;
        std::chrono::steady_clock::time_point packedAt;
    };
    /// Finishes the packing of a dump whose time has come; the caller holds the lock.
    static void settle(Session& session);
    /// The normal reply, unless a fault names the operation.
    GateReply shaped(const char* operation, GateReply normal) const;
    GateReply changeState(const char* operation, const std::string& id, const char* state, bool running);

    mutable std::mutex mutex_;
    GateSettings settings_;
    SessionHook hook_;
    std::map<std::string, Session> sessions_;
    std::uint64_t nextId_ = 1;
    nlohmann::json uploads_ = nlohmann::json::array();
    nlohmann::json creates_ = nlohmann::json::array();
};

/// The HTTP interface of the gate on `address`:11492 under /api/v1.
class GateHttpServer {
   public:
    GateHttpServer(GateService& service, const std::string& address, int port = 11492);
    ~GateHttpServer();
    bool listening() const;

   private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

/// Whether `bytes` are a tar archive compressed with xz, and the number of its entries.
std::optional<std::size_t> tarXzEntries(const std::string& bytes);

}  // namespace emulator
}  // namespace zel
