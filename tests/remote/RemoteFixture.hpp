// Test support for the remote connection: a free loopback port, the library log captured line by
// line, and service calls through the protocol client with their answers read back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "VisualizerFixture.hpp"

namespace zel::test::remote {

/// A loopback TCP port nobody listens on right now (the system's choice).
std::uint16_t freePort();

/// Every line the library logger writes while the capture lives (at info level and above).
class LibraryLog {
   public:
    LibraryLog();
    ~LibraryLog();
    bool waitFor(const std::string& fragment);
    bool contains(const std::string& fragment) const;
    /// The level (spdlog's number) and text of the first line holding the fragment.
    std::optional<std::pair<int, std::string>> find(const std::string& fragment) const;

   private:
    class Sink;
    std::shared_ptr<Sink> sink;
    int previousLevel;
};

/// A protocol client connected to ws://127.0.0.1:port that has seen the greeting and services.
struct Client {
    explicit Client(std::uint16_t port, const nlohmann::json& settings = nlohmann::json::object());
    /// The id of the advertised service of that name (the last advertised one); 0 when none.
    std::uint32_t serviceId(const std::string& name);
    /// Calls and waits for the answer: {"ok": true, "text": ...} or {"ok": false, "message": ...}.
    nlohmann::json call(std::uint32_t serviceId, const std::string& payload, const std::string& encoding = "json");
    /// The channel advertised under the topic, null when none came in time.
    nlohmann::json channel(const std::string& topic);

    std::unique_ptr<vis::ClientProcess> process;
    std::uint32_t nextCallId = 1;
};

std::string hexOf(const std::string& bytes);
std::string bytesOfHex(const std::string& hex);

}  // namespace zel::test::remote
