// The front-end's HTTP server against requests no browser sends, written byte for byte by
// tests/remote/http_raw.py (the oracle: RFC 9112's message syntax read by a client of its own), and
// against a listening socket whose accepts fail: the loop must rest between attempts, not spin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VisualizerFixture.hpp"
#include "remote_connection/FrontendServer.hpp"
#include "zelvio/utility/Resources.hpp"

namespace {

using nlohmann::json;

const std::string HttpRaw = std::string(ZELVIO_REMOTE_TEST_DIR) + "/http_raw.py";

json sendRaw(std::uint16_t port, const std::string& request, int answers, bool head = false) {
    const std::string output = zel::test::vis::runCommand("/usr/bin/python3 '" + HttpRaw + "' " + std::to_string(port) + " '" + request + "' "
                                                          + std::to_string(answers) + (head ? " head" : ""));
    return json::parse(output);
}

std::size_t startPageSize() {
    return zel::Resources::getInstance().getEmbeddedVisualizer().getFile("index/index.html")->size();
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The listening TCP socket of this process bound to `port`, found among its descriptors.
int listeningSocket(std::uint16_t port) {
    for(const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        if(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
        sockaddr_in inet{};
        std::memcpy(&inet, &address, sizeof inet);
        if(ntohs(inet.sin_port) == port) return fd;
    }
    return -1;
}

// Each odd request gets the answer the status codes name, with the connection kept or closed as
// the request asked, and the server goes on serving the next one.
TEST(FrontendRequests, OddRequestsGetTheirStatusAndTheServerGoesOn) {
    zel::FrontendServer server(zel::Resources::getInstance().getEmbeddedVisualizer());
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    server.start();
    const auto page = startPageSize();
    struct Answer {
        std::string status;
        std::size_t length;
    };
    struct Case {
        std::string request;
        std::vector<Answer> answers;
        bool closed;
        const char* why;
        bool head = false;
    };
    const std::string longHeader = "X-Filler: " + std::string(17 * 1024, 'x') + "\\r\\n";
    const std::vector<Case> cases{
        {"POST / HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: 3\\r\\n\\r\\nabc", {{"HTTP/1.1 405 Method Not Allowed", 0}}, true, "only GET and HEAD"},
        {"GET / HTTP/2.0\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "a version this server does not speak"},
        {"GET index.html HTTP/1.1\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "a target without its leading slash"},
        {"GET http://a/index.html HTTP/1.1\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "the absolute form, meant for proxies"},
        {"GET / HTTP/1.1\\r\\nno colon here\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "a header line without a colon"},
        {"GET /%zz HTTP/1.1\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "a malformed percent escape"},
        {"GET / HTTP/1.1 extra\\r\\n\\r\\n", {{"HTTP/1.1 400 Bad Request", 0}}, true, "a request line of four words"},
        {"GET / HTTP/1.1\\r\\n" + longHeader + "\\r\\n", {{"HTTP/1.1 431 Request Header Fields Too Large", 0}}, true, "a head over 16 KiB"},
        {"GET / HTTP/1.1\\r\\n\\r\\nGET /missing HTTP/1.1\\r\\n\\r\\n", {{"HTTP/1.1 200 OK", page}, {"HTTP/1.1 404 Not Found", 14}}, false,
         "two requests in one write, answered in order on a kept connection"},
        {"HEAD / HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n", {{"HTTP/1.1 200 OK", page}}, true, "HEAD: the page's length, no body", true},
        {"GET / HTTP/1.0\\r\\n\\r\\n", {{"HTTP/1.1 200 OK", page}}, true, "HTTP/1.0 closes after its answer"},
        {"GET / HTTP/1.1\\r\\nContent-Length: 5\\r\\n\\r\\nhello", {{"HTTP/1.1 200 OK", page}}, true, "a body is not read: the connection ends after the answer"},
    };
    for(const auto& c : cases) {
        const json report = sendRaw(server.port(), c.request, static_cast<int>(c.answers.size()), c.head);
        ASSERT_EQ(report["answers"].size(), c.answers.size()) << c.why << ": " << report.dump();
        for(std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(report["answers"][i]["status"], c.answers[i].status) << c.why;
            EXPECT_EQ(report["answers"][i]["length"], c.answers[i].length) << c.why;
        }
        EXPECT_EQ(report["closed"], c.closed) << c.why;
    }
    const json post = sendRaw(server.port(), "DELETE /index.html HTTP/1.1\\r\\n\\r\\n", 1);
    EXPECT_EQ(post["answers"][0]["allow"], "GET, HEAD") << "a refused method names the ones that are served";
    server.stop();
}

// Accepts that keep failing (here the listening socket is shut down, so every accept fails at once
// while the socket stays readable) make the loop rest between attempts instead of spinning a core
// on them; the server still stops at once.
TEST(FrontendRequests, FailingAcceptsRestInsteadOfSpinning) {
    zel::FrontendServer server(zel::Resources::getInstance().getEmbeddedVisualizer());
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    server.start();
    ASSERT_EQ(sendRaw(server.port(), "GET / HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n", 1)["answers"][0]["status"], "HTTP/1.1 200 OK");
    const int listener = listeningSocket(server.port());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);

    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = processCpuSeconds() - before;
    // A loop that spins takes the whole second (or what the machine's load leaves it); resting,
    // ten attempts cost next to nothing.
    EXPECT_LT(used, 0.1) << "CPU seconds taken in one second of failing accepts";
    server.stop();
}

}  // namespace
