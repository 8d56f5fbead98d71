// The emulated gate's sessions and its HTTP interface.
#include "Gate.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace emulator {

using json = nlohmann::json;

// Keeps the emulated sessions in memory and answers gate operations with a GateReply, which the
// HTTP server here turns into a response. An operation on a session takes the one mutex, looks the
// session up, builds the normal answer and passes it through shaped, where configured faults may
// change it; several operations then change the session only if the shaped answer still reports
// success. Unknown ids get a 404 without that step. The session hook runs after the mutex is
// released. The HTTP server works on its own thread and holds the service by reference, so the
// service must outlive it.
GateSettings GateSettings::fromJson(const json& j) {
    GateSettings s;
    if(j.is_null()) return s;
    if(!j.is_object()) throw std::invalid_argument("description key \"gate\": an object");
    using utility::readJsonKeyIfPresent;
    readJsonKeyIfPresent(j, "versionGate", s.versionGate);
    readJsonKeyIfPresent(j, "versionOs", s.versionOs);
    readJsonKeyIfPresent(j, "fwpExists", s.fwpExists);
    readJsonKeyIfPresent(j, "faults", s.faults);
    if(!s.faults.is_object()) throw std::invalid_argument("description key \"gate.faults\": an object");
    return s;
}

// Walks the whole archive, so damage behind the first header is noticed too. An unreadable archive
// gives nullopt, while a readable one without entries gives 0; upload refuses both but records
// them differently.
std::optional<std::size_t> tarXzEntries(const std::string& bytes) {
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
    if(!reader) return std::nullopt;
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    // libarchive also reads uncompressed input, so without this test a plain tar would pass. The
    // literal is split to keep the 7 out of the hex escape, and its length is given because it
    // contains a NUL.
    if(bytes.size() < 6 || bytes.compare(0, 6, std::string("\xFD" "7zXZ\0", 6)) != 0) return std::nullopt;
    if(archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::nullopt;
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for(;;) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if(rc == ARCHIVE_EOF) break;
        if(rc != ARCHIVE_OK) return std::nullopt;
        // Skipping reads through the entry's data, so a package cut off inside an entry fails here
        // and is not counted.
        if(archive_read_data_skip(reader.get()) != ARCHIVE_OK) return std::nullopt;
        ++entries;
    }
    return entries;
}

GateService::GateService(GateSettings settings, SessionHook hook) : settings_(std::move(settings)), hook_(std::move(hook)) {}

json GateService::faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.faults;
}

// The caller must hold mutex_. The three faults are independent: with {"status": {"start": 500}} a
// normal 200 from start leaves here as 500 with its body unchanged. The contains tests are needed
// because operator[] on a const json must not be given a missing key.
GateReply GateService::shaped(const char* operation, GateReply normal) const {
    const json& f = settings_.faults;
    if(f.contains("noReply") && f["noReply"].is_array() && std::find(f["noReply"].begin(), f["noReply"].end(), operation) != f["noReply"].end()) {
        normal.noReply = true;
    }
    if(f.contains("status") && f["status"].contains(operation)) normal.status = f["status"][operation].get<int>();
    if(f.contains("body") && f["body"].contains(operation)) normal.body = f["body"][operation].get<std::string>();
    return normal;
}

GateReply GateService::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shaped("status", {200, json({{"status", true}}).dump()});
}

GateReply GateService::version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shaped("version", {200, json({{"version_gate", settings_.versionGate}, {"version_os", settings_.versionOs}}).dump()});
}

GateReply GateService::create(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    json request;
    try {
        request = json::parse(body);
    } catch(const json::exception& e) {
        return {400, std::string("session request is no JSON: ") + e.what()};
    }
    if(!request.is_object() || !request.contains("fwp_version") || !request["fwp_version"].is_string()) return {400, "fwp_version missing"};
    // From here on the session exists whatever the faults make of the reply, so a client may be
    // told of a failure while gateStatus lists the session.
    creates_.push_back(request);
    // The counter only grows, so an id is not reused after a delete; the first is session-1.
    const std::string id = "session-" + std::to_string(nextId_++);
    Session session;
    session.hasPackage = settings_.fwpExists;
    session.isProtected = request.value("protected", false);
    sessions_[id] = session;
    return shaped("create", {200, json({{"id", id}, {"fwp_exists", settings_.fwpExists}}).dump()});
}

GateReply GateService::upload(const std::string& id, const std::string& package, const std::string& filename) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(id);
    if(it == sessions_.end()) return {404, "no such session"};
    const auto entries = tarXzEntries(package);
    // Recorded before the verdict, so refused packages show up in gateStatus too, with entries
    // null for an unreadable archive.
    uploads_.push_back({{"id", id}, {"size", package.size()}, {"filename", filename}, {"entries", entries ? json(*entries) : json(nullptr)}});
    if(!entries || *entries == 0) return shaped("upload", {400, "the firmware package is no tar.xz archive"});
    const GateReply reply = shaped("upload", {200, ""});
    // An upload turned into a failure by a fault does not count, and start may still answer 409.
    // With noReply alone the package is kept although the client gets no answer.
    if(reply.status == 200) it->second.hasPackage = true;
    return reply;
}

GateReply GateService::changeState(const char* operation, const std::string& id, const char* state, bool running) {
    bool notify = false;
    GateReply reply;
    {
        // The inner block ends the lock before the hook runs, so a hook may call back into the
        // service without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sessions_.find(id);
        if(it == sessions_.end()) return {404, "no such session"};
        if(std::string(operation) == "start" && !it->second.hasPackage) return shaped(operation, {409, "no firmware package"});
        reply = shaped(operation, {200, ""});
        // A faulted answer means the operation did not take place: the old state stays and the
        // hook is not called.
        if(reply.status == 200 && !reply.noReply) {
            const bool wasRunning = it->second.state == "RUNNING";
            it->second.state = state;
            // Reports only a change: stopping a session that is merely CREATED compares false with
            // false and stays quiet, as does a second start.
            notify = running != wasRunning;
        }
    }
    if(notify && hook_) hook_(running);
    return reply;
}

GateReply GateService::start(const std::string& id) {
    return changeState("start", id, "RUNNING", true);
}

GateReply GateService::stop(const std::string& id) {
    return changeState("stop", id, "STOPPED", false);
}

GateReply GateService::destroy(const std::string& id) {
    return changeState("destroy", id, "DESTROYED", false);
}

// Erases the session itself, unlike destroy, which keeps it readable as DESTROYED. Its fault key
// is "delete", not the method's name.
GateReply GateService::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if(sessions_.find(id) == sessions_.end()) return {404, "no such session"};
    const GateReply reply = shaped("delete", {200, ""});
    if(reply.status == 200 && !reply.noReply) sessions_.erase(id);
    return reply;
}

// No timer runs for the packing; state and coreDump call this first, so the switch to CRASHED
// happens on the first of them after packedAt.
void GateService::settle(Session& session) {
    if(session.packing.empty() || std::chrono::steady_clock::now() < session.packedAt) return;
    session.coreDump = std::move(session.packing);
    // A moved-from vector has no promised content, and an empty packing is what marks that nothing
    // is pending.
    session.packing.clear();
    session.state = "CRASHED";
}

GateReply GateService::state(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(id);
    if(it == sessions_.end()) return {404, "no such session"};
    settle(it->second);
    std::string text = it->second.state;
    if(settings_.faults.value("lowerCaseState", false)) std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return shaped("state", {200, json({{"state", text}}).dump()});
}

GateReply GateService::coreDump(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(id);
    if(it == sessions_.end()) return {404, "no such session"};
    settle(it->second);
    if(it->second.coreDump.empty()) return shaped("file", {404, "no core dump"});
    // The bytes are carried twice: HTTP sends body, and a non-empty file picks its content type,
    // while the USB endpoint builds its answer from file.
    GateReply reply{200, std::string(it->second.coreDump.begin(), it->second.coreDump.end())};
    reply.file = it->second.coreDump;
    if(!settings_.faults.value("noFilename", false)) reply.filename = "core-" + id + ".tar.gz";
    return shaped("file", reply);
}

std::optional<json> GateService::control(const json& request) {
    const std::string cmd = request.value("cmd", "");
    if(cmd == "gateStatus") {
        std::lock_guard<std::mutex> lock(mutex_);
        json sessions = json::object();
        for(const auto& [id, s] : sessions_) sessions[id] = {{"state", s.state}, {"hasPackage", s.hasPackage}, {"protected", s.isProtected}};
        return json{{"ok", true}, {"gate", {{"sessions", sessions}, {"uploads", uploads_}, {"creates", creates_}}}};
    }
    if(cmd == "gateFault") {
        std::lock_guard<std::mutex> lock(mutex_);
        // Merge-patch rules apply: keys not named stay as they are, and a null value removes one,
        // so {"noReply": null} ends that fault.
        settings_.faults.merge_patch(request.at("faults"));
        return json{{"ok", true}};
    }
    if(cmd == "gateCrash") {
        // One hook call covers all sessions that crash in this request, made after the lock is
        // released.
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto packMs = request.value("packMs", 0);
            for(auto& [id, s] : sessions_) {
                if(s.state != "RUNNING") continue;
                // A small gzip-looking dump: its bytes are what a test compares.
                const std::string text = request.value("dump", std::string("core of ") + id);
                if(packMs > 0) {
                    // The session is gone at once; the dump appears only once it is packed.
                    s.state = "DESTROYED";
                    s.packing.assign(text.begin(), text.end());
                    s.packedAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(packMs);
                } else {
                    s.state = "CRASHED";
                    s.coreDump.assign(text.begin(), text.end());
                }
                notify = true;
            }
        }
        // "drop": false keeps the link up, as a session whose crash the host has not seen yet.
        if(notify && hook_ && request.value("drop", true)) hook_(false);
        return json{{"ok", true}};
    }
    return std::nullopt;
}

// ---- HTTP ----------------------------------------------------------------------------------------

namespace {

void answer(const GateReply& reply, httplib::Response& res) {
    res.status = reply.status;
    if(reply.noReply) {
        // The headers go out, the body never does: the client sees a broken answer, as from a gate
        // that did the work and went away before it could tell.
        res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    if(reply.filename) res.set_header("X-Filename", *reply.filename);
    if(!reply.file.empty()) {
        res.set_content(reply.body, "application/octet-stream");
    } else {
        res.set_content(reply.body, "application/json");
    }
}

}  // namespace

GateHttpServer::GateHttpServer(GateService& service, const std::string& address, int port) : server_(std::make_unique<httplib::Server>()) {
    auto& s = *server_;
    const std::string api = "/api/v1";
    // The path must match as a whole, so the bare session pattern does not catch /start or
    // /core_dump; the group is what the handlers read as matches[1].
    const std::string session = api + R"(/sessions/([A-Za-z0-9_-]+))";
    s.Get(api + "/status", [&service](const httplib::Request&, httplib::Response& res) { answer(service.status(), res); });
    s.Get(api + "/version", [&service](const httplib::Request&, httplib::Response& res) { answer(service.version(), res); });
    s.Post(api + "/sessions", [&service](const httplib::Request& req, httplib::Response& res) { answer(service.create(req.body), res); });
    s.Post(session + "/fwp", [&service](const httplib::Request& req, httplib::Response& res) {
        if(!req.has_file("file")) {
            res.status = 400;
            res.set_content("no file part", "text/plain");
            return;
        }
        const auto file = req.get_file_value("file");
        answer(service.upload(req.matches[1], file.content, file.filename), res);
    });
    s.Post(session + "/start", [&service](const httplib::Request& req, httplib::Response& res) { answer(service.start(req.matches[1]), res); });
    s.Post(session + "/stop", [&service](const httplib::Request& req, httplib::Response& res) { answer(service.stop(req.matches[1]), res); });
    s.Post(session + "/destroy", [&service](const httplib::Request& req, httplib::Response& res) { answer(service.destroy(req.matches[1]), res); });
    s.Delete(session, [&service](const httplib::Request& req, httplib::Response& res) { answer(service.remove(req.matches[1]), res); });
    s.Get(session, [&service](const httplib::Request& req, httplib::Response& res) { answer(service.state(req.matches[1]), res); });
    s.Get(session + "/core_dump", [&service](const httplib::Request& req, httplib::Response& res) { answer(service.coreDump(req.matches[1]), res); });
    // The server's own default also shares the port with any other process that asks (SO_REUSEPORT):
    // a second gate on the same address would then take part of the first one's requests.
    s.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Binding here, before the thread exists, lets a port in use surface as an exception from the
    // constructor with no thread to join.
    if(!s.bind_to_port(address, port)) throw std::runtime_error("the gate cannot listen on " + address + ":" + std::to_string(port));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop has begun is lost, and the loop would then never end.
    while(!server_->is_running()) std::this_thread::yield();
}

GateHttpServer::~GateHttpServer() {
    // stop makes listen_after_bind return; joining first would block, and destroying the thread
    // while still joinable would end the program.
    server_->stop();
    if(thread_.joinable()) thread_.join();
}

bool GateHttpServer::listening() const {
    return server_->is_running();
}

}  // namespace emulator
}  // namespace zel
