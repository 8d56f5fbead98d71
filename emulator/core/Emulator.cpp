// The emulated camera: its parts wired together, the control commands that span them, and the
// answer to one device call (logged, then refused, delayed or crashed on as the fault plan says).
#include "Emulator.hpp"

#include "NodeLog.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zel {
namespace emulator {

using json = nlohmann::json;

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for(auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

Emulator::Emulator(Description description, Options options)
    : calls_(lock_),
      link_(lock_,
            options,
            LinkServer::Hooks{[this](const std::shared_ptr<Session>& session) { streams_.open(session); },
                              [this] { pipeline_.stop(); },
                              [this] {
                                  streams_.dropPending();
                                  return faults_.rebootHalted();
                              },
                              [this] { return std::make_pair(settings_.description().deviceId, settings_.description().platform); }}),
      settings_(lock_, std::move(description), link_),
      faults_(lock_, settings_, link_),
      streams_(lock_, settings_, faults_, link_, [this](const std::vector<std::uint8_t>& request) { return handleRequest(request); }),
      pipeline_(lock_, settings_, faults_, link_, streams_, std::move(options.runnerFactory)) {
    settings_.registerCalls(calls_);
    faults_.registerCalls(calls_);
    streams_.registerCalls(calls_);
    pipeline_.registerCalls(calls_);
    registerCommands();
    forwardNodeLogs();
}

Emulator::~Emulator() {
    quit();
}

bool Emulator::run() {
    return link_.run();
}

void Emulator::quit() {
    link_.quit();
}

json Emulator::status() {
    json s;
    link_.status(s);
    settings_.status(s);
    faults_.status(s);
    streams_.status(s);
    pipeline_.status(s);
    return s;
}

void Emulator::boot(const std::vector<std::uint8_t>& image) {
    {
        Guard guard(lock_.mutex);
        link_.acceptImage(image);
        faults_.rebootHalted();
    }
    link_.restartDiscovery();
}

void Emulator::gateSession(bool running) {
    {
        Guard guard(lock_.mutex);
        link_.setGateSessionRunning(running);
    }
    if(!running) link_.dropLink("the gate session ended");
    link_.restartDiscovery();
}

std::optional<std::vector<std::uint8_t>> Emulator::handleRequest(const std::vector<std::uint8_t>& request) {
    std::string name;
    json entry = {{"name", ""}, {"request", hex(request)}};
    try {
        auto items = nanorpc::packer::nlohmann_msgpack::unpack(request);
        items.next();
        items.next();
        const auto id = items.unpack<std::uint64_t>("method id");
        entry["id"] = id;
        entry["args"] = items.next();
        name = calls_.nameOf(id);
    } catch(const std::exception& e) {
        entry["error"] = e.what();
    }
    entry["name"] = name;
    FaultPlan::Fault fault;
    std::shared_ptr<Session> session;
    {
        Guard guard(lock_.mutex);
        fault = faults_.admit(name, std::move(entry));
        session = link_.session();
    }
    if(fault.delayMs != 0) {
        UniqueGuard guard(lock_.mutex);
        auto gone = [&] { return link_.quitting() || !session || !session->up; };
        if(fault.delayMs < 0) {
            lock_.changed.wait(guard, gone);
            return std::nullopt;
        }
        lock_.changed.wait_for(guard, std::chrono::milliseconds(fault.delayMs), gone);
    }
    if(fault.refusal) {
        const ReplyKind kind = calls_.kindOf(name);
        if(fault.statusFailure || kind == ReplyKind::Raw) return nanorpc::packer::nlohmann_msgpack::pack(json::array({1, 2, 0, *fault.refusal}));
        json value = kind == ReplyKind::Checked ? json::array({false, *fault.refusal, nullptr}) : json::array({false, *fault.refusal});
        return nanorpc::packer::nlohmann_msgpack::pack(json::array({1, 2, 1, std::move(value)}));
    }
    if(name == "crashDevice") {
        // The firmware dies without answering; the host sees the link go down.
        faults_.crash();
        return std::nullopt;
    }
    return calls_.execute(request);
}

json Emulator::control(const json& request) {
    return calls_.control(request);
}

// The commands that span parts or steer the whole device.
void Emulator::registerCommands() {
    calls_.command("status", [this](const json&, json& reply) {
        Guard guard(lock_.mutex);
        reply["status"] = status();
    });
    calls_.command("drop", [this](const json&, json&) { link_.dropLink("asked to by the control channel"); });
    calls_.command("boot", [this](const json& request, json&) {
        std::ifstream file(request.at("path").get<std::string>(), std::ios::binary);
        if(!file) throw std::runtime_error("cannot read the image file");
        std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        try {
            boot(image);
        } catch(const ImageError& e) {
            throw std::runtime_error(std::string("image refused: ") + e.what());
        }
    });
    // A hung firmware: its pipeline freezes (no frame leaves, no input is taken) and its pings stay
    // unread, so the host's watchdog finds it.
    calls_.command("halt", [this](const json&, json&) {
        faults_.halt();
        pipeline_.halt();
    });
    calls_.command("quit", [this](const json&, json&) { quit(); });
}

}  // namespace emulator
}  // namespace zel
