// Test support for the remote connection.
#include "RemoteFixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>

#include "support/FreePort.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel::test::remote {

std::uint16_t freePort() { return freeTcpPort(); }

class LibraryLog::Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    bool waitFor(const std::string& fragment) {
        std::unique_lock<std::mutex> lock(linesMutex);
        return changed.wait_for(lock, patience(), [&] { return has(fragment); });
    }
    bool contains(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(linesMutex);
        return has(fragment);
    }
    std::optional<std::pair<int, std::string>> find(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(linesMutex);
        for(std::size_t i = 0; i < lines.size(); ++i) {
            if(lines[i].find(fragment) != std::string::npos) return std::make_pair(levels[i], lines[i]);
        }
        return std::nullopt;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.emplace_back(message.payload.data(), message.payload.size());
        levels.push_back(static_cast<int>(message.level));
        changed.notify_all();
    }
    void flush_() override {}

   private:
    bool has(const std::string& fragment) const {
        for(const auto& line : lines) {
            if(line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    std::mutex linesMutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<int> levels;
};

LibraryLog::LibraryLog() : sink(std::make_shared<Sink>()) {
    auto& logger = Logging::getInstance().logger;
    previousLevel = static_cast<int>(logger.level());
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::info);
}

LibraryLog::~LibraryLog() {
    auto& logger = Logging::getInstance().logger;
    auto& sinks = logger.sinks();
    for(auto it = sinks.begin(); it != sinks.end(); ++it) {
        if(*it == sink) {
            sinks.erase(it);
            break;
        }
    }
    logger.set_level(static_cast<spdlog::level::level_enum>(previousLevel));
}

bool LibraryLog::waitFor(const std::string& fragment) {
    return sink->waitFor(fragment);
}

bool LibraryLog::contains(const std::string& fragment) const {
    return sink->contains(fragment);
}

std::optional<std::pair<int, std::string>> LibraryLog::find(const std::string& fragment) const {
    return sink->find(fragment);
}

Client::Client(std::uint16_t port, const nlohmann::json& settings)
    : process(vis::startNodeClient("ws://127.0.0.1:" + std::to_string(port), "protocol", settings)) {
    EXPECT_FALSE(process->waitForEvent("serverInfo").is_null());
    EXPECT_FALSE(process->waitForEvent("advertiseServices").is_null());
}

std::uint32_t Client::serviceId(const std::string& name) {
    std::uint32_t id = 0;
    for(const auto& event : process->events()) {
        if(event.value("event", "") != "advertiseServices") continue;
        for(const auto& service : event["services"]) {
            if(service["name"] == name) id = service["id"].get<std::uint32_t>();
        }
    }
    return id;
}

nlohmann::json Client::call(std::uint32_t serviceId, const std::string& payload, const std::string& encoding) {
    const auto callId = nextCallId++;
    process->send({{"do", "callService"}, {"serviceId", serviceId}, {"callId", callId}, {"encoding", encoding}, {"hex", hexOf(payload)}});
    const auto answer = process->waitFor([&](const nlohmann::json& e) {
        const auto kind = e.value("event", "");
        return (kind == "serviceCallResponse" || kind == "serviceCallFailure") && e.value("callId", 0u) == callId;
    });
    if(answer.is_null()) return {{"ok", false}, {"message", "no answer"}};
    if(answer["event"] == "serviceCallFailure") return {{"ok", false}, {"message", answer["message"]}, {"serviceId", answer["serviceId"]}};
    return {{"ok", true}, {"text", bytesOfHex(answer["hex"])}, {"encoding", answer["encoding"]}, {"serviceId", answer["serviceId"]}};
}

nlohmann::json Client::channel(const std::string& topic) {
    nlohmann::json found;
    process->waitFor([&](const nlohmann::json& e) {
        if(e.value("event", "") != "advertise") return false;
        for(const auto& c : e["channels"]) {
            if(c["topic"] == topic) found = c;
        }
        return !found.is_null();
    });
    return found;
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for(std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace zel::test::remote
