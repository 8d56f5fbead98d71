// Test support for the visualizer server: a server with a captured log, and client processes
// (node with npm ws or the protocol's client class, python3-websockets, openssl) driven by JSON
// lines on their standard input and reporting every event as a JSON line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::test::vis {

/// Standard output of a shell command (fails the test when it exits non-zero).
std::string runCommand(const std::string& command);

/// The text python3's json module gives for `text` with sorted keys and compact separators.
std::string pythonSortedDump(const std::string& text);

/// A self-signed certificate for 127.0.0.1 and localhost with its key, made for each run by the
/// openssl command line in a scratch folder of its own, removed with the certificate.
struct TestCertificate {
    TestCertificate();
    ScratchDir scratch{"vis_tls"};
    std::string dir;
    std::string cert;
    std::string key;
};

/// Every line the server wrote to its log handler.
class LogCapture {
   public:
    foxglove::LogCallback callback();
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout = patience());
    bool contains(const std::string& fragment) const;
    std::size_t count(const std::string& fragment) const;
    std::vector<std::pair<foxglove::WebSocketLogLevel, std::string>> lines() const;

   private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<foxglove::WebSocketLogLevel, std::string>> lines;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

/// A child process whose standard output lines are JSON events; commands go to its standard input.
class ClientProcess {
   public:
    ClientProcess(const std::vector<std::string>& argv);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    void send(const nlohmann::json& command);
    /// The first event (from the start) that matches; null JSON when none came in time.
    nlohmann::json waitFor(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout = patience());
    nlohmann::json waitForEvent(const std::string& event, std::chrono::milliseconds timeout = patience());
    std::vector<nlohmann::json> events() const;
    /// Closes standard input and waits for the process; its exit status.
    int finish();

   private:
    void readLoop();

    int pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> received;
    bool ended = false;
};

/// The node client: "protocol" mode speaks through the protocol's client class, "raw" through ws.
std::unique_ptr<ClientProcess> startNodeClient(const std::string& url, const std::string& mode, const nlohmann::json& settings = nlohmann::json::object());

}  // namespace zel::test::vis
