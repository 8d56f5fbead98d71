// The front-end's HTTP server checked with curl: files of the embedded archive with their content
// types, the start page at the root, 404 for anything else, and the printed instructions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RemoteFixture.hpp"
#include "remote_connection/FrontendServer.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"
#include "zelvio/utility/Platform.hpp"

namespace {

using zel::RemoteConnection;
using namespace zel::test::remote;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FrontendServer, ContentTypesByExtensionCaseSensitive) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"index/index.html", "text/html"},   {"a.htm", "text/html"},         {"s.css", "text/css"},
        {"app.js", "application/javascript"}, {"i.png", "image/png"},        {"i.jpg", "image/jpeg"},
        {"i.jpeg", "image/jpeg"},             {"i.gif", "image/gif"},        {"i.svg", "image/svg+xml"},
        {"d.json", "application/json"},       {"t.txt", "text/plain"},       {"theme.CSS", "application/octet-stream"},
        {"index/NOTICE", "application/octet-stream"}, {"archive.tar.xz", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
    };
    for(const auto& [path, type] : cases) EXPECT_EQ(zel::getMimeType(path), type) << path;
}

TEST(FrontendServer, ServesTheEmbeddedFrontEndToCurl) {
    const auto wsPort = freePort();
    const auto httpPort = freePort();
    testing::internal::CaptureStdout();
    RemoteConnection connection("127.0.0.1", wsPort, true, httpPort);
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("If you are opening the visualizer locally, open http://localhost:" + std::to_string(httpPort) + " in your browser\n"), std::string::npos);
    EXPECT_NE(printed.find("set the http port to 8082. Your current port setting is: " + std::to_string(httpPort)), std::string::npos) << printed;

    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    const zel::test::ScratchDir scratch("frontend_body");
    const std::string body = (scratch.path() / "body").string();
    struct Case {
        std::string path;
        std::string status;
        std::string type;
        std::string source;  // the file under resources/visualizer/index it must equal, or the body text
        const char* why;
    };
    const std::vector<Case> cases{
        {"/", "200", "text/html", "@index.html", "the root is the start page"},
        {"/index.html", "200", "text/html", "@index.html", "the start page by name"},
        {"/app.js", "200", "application/javascript", "@app.js", "scripts"},
        {"/style.css", "200", "text/css", "@style.css", "styles"},
        {"/NOTICE", "200", "application/octet-stream", "@NOTICE", "a name without a dot"},
        {"/missing.png", "404", "text/plain", "File not found", "not in the archive"},
        {"/index/index.html", "404", "text/plain", "File not found", "the folder is not part of the path"},
        {"/../resources/visualizer/index/app.js", "404", "text/plain", "File not found", "no path reaches the file system"},
        {"/app.js?x=1", "200", "application/javascript", "@app.js", "the query is not part of the name"},
    };
    for(const auto& c : cases) {
        const auto result = zel::test::vis::runCommand("curl -s --path-as-is -o '" + body + "' -w '%{http_code} %{content_type}' '" + base + c.path + "'");
        EXPECT_EQ(result, c.status + " " + c.type) << c.why;
        const auto expected = c.source[0] == '@' ? fileText(ZELVIO_SOURCE_DIR "/resources/visualizer/index/" + c.source.substr(1)) : c.source;
        EXPECT_EQ(fileText(body), expected) << c.why;
    }
}

// The same handler over an archive that GNU tar packed: a nested path, an upper-case extension
// (the table is case-sensitive) and a name without a dot, each through curl.
TEST(FrontendServer, FilesOfAnyArchiveByExactNameThroughCurl) {
    const zel::test::ScratchDir scratch("frontend_archive");
    const auto dir = (scratch.path() / "tree").string();
    const std::vector<std::pair<std::string, std::string>> files{
        {"index/index.html", "<p>start</p>"}, {"index/assets/app.js", "let a = 1;"}, {"index/theme.CSS", "p {}"}, {"index/LICENSE", "terms"}, {"other/secret.txt", "no"}};
    for(const auto& [name, text] : files) {
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
        std::ofstream(dir + "/" + name) << text;
    }
    zel::test::vis::runCommand("tar -C '" + dir + "' -cJf '" + dir + ".tar.xz' index other");
    const auto packed = fileText(dir + ".tar.xz");
    zel::TarXzAccessor archive(std::vector<std::uint8_t>(packed.begin(), packed.end()));

    zel::FrontendServer server(archive);
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    const int port = server.port();
    ASSERT_GT(port, 0);
    server.start();

    struct Case {
        std::string path;
        std::string status;
        std::string type;
        std::string body;
        const char* why;
    };
    const std::vector<Case> cases{
        {"/", "200", "text/html", "<p>start</p>", "the root is index.html"},
        {"/assets/app.js", "200", "application/javascript", "let a = 1;", "a nested file"},
        {"/theme.CSS", "200", "application/octet-stream", "p {}", "upper-case extension: not in the table"},
        {"/LICENSE", "200", "application/octet-stream", "terms", "a name without a dot"},
        {"/other/secret.txt", "404", "text/plain", "File not found", "only the index folder is served"},
        {"/../other/secret.txt", "404", "text/plain", "File not found", "a dot-dot step is part of the name, never a step up"},
        {"/%2e%2e/other/secret.txt", "404", "text/plain", "File not found", "nor when it is percent-encoded"},
        {"/assets/..%2F..%2Fother/secret.txt", "404", "text/plain", "File not found", "nor with encoded slashes inside a folder"},
        {"/assets/app.js%00.html", "404", "text/plain", "File not found", "an encoded NUL does not cut the name short"},
    };
    const std::string body = dir + ".body";
    for(const auto& c : cases) {
        const auto result = zel::test::vis::runCommand("curl -s --path-as-is -o '" + body + "' -w '%{http_code} %{content_type}' 'http://127.0.0.1:"
                                                       + std::to_string(port) + c.path + "'");
        EXPECT_EQ(result, c.status + " " + c.type) << c.why;
        EXPECT_EQ(fileText(body), c.body) << c.why;
    }
    server.stop();
}

// On every interface and the port 8082, the instructions name the machine's own address (the test's
// private network namespace has only loopback, so the library's choice is the oracle here).
TEST(FrontendServer, InstructionsForEveryInterfaceOnPort8082) {
    testing::internal::CaptureStdout();
    {
        RemoteConnection connection("0.0.0.0", freePort(), true, 8082);
    }
    const auto printed = testing::internal::GetCapturedStdout();
    const auto local = zel::platform::getLocalIpAddress();
    const std::string expected = "To connect to the VEK visualizer use the following:\n"
                                 "If you are opening the visualizer locally, open http://localhost:8082 in your browser\n"
                                 "If you are using peripheral mode and viewing from another machine, open http://" + local + ":8082 in your browser\n"
                                 "If you are using vekapp base image, open https://" + local + ":9000 in your browser\n";
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
}

// A connection closed as soon as it is made: the HTTP server's stop must reach its accept loop
// even when that loop had not begun yet (the close then waited for ever).
TEST(FrontendServer, ClosingRightAfterOpeningReturns) {
    std::string failure;
    testing::internal::CaptureStdout();
    for(int round = 0; round < 100 && failure.empty(); ++round) {
        try {
            RemoteConnection connection("127.0.0.1", freePort(), true, freePort());
        } catch(const std::exception& e) {
            failure = "round " + std::to_string(round) + ": " + e.what();
        }
    }
    // Captured output swallows a failure's report, so it is made after the capture ends.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "");
}

TEST(FrontendServer, TakenHttpPortFailsTheSecondConnection) {
    LibraryLog log;
    const auto httpPort = freePort();
    testing::internal::CaptureStdout();
    RemoteConnection first("127.0.0.1", freePort(), true, httpPort);
    try {
        RemoteConnection second("127.0.0.1", freePort(), true, httpPort);
        ADD_FAILURE() << "two servers on one port";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize http server");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("Failed to bind the http server to port " + std::to_string(httpPort)));
    // And why, with what to do.
    EXPECT_TRUE(log.contains("The visualizer page cannot be served at 127.0.0.1:" + std::to_string(httpPort) + ": Address already in use"));
    EXPECT_TRUE(log.contains("pass another http port"));
}

// Stopped while a client is connected and after pages were fetched, then started again on the same
// two ports at once, three times over: both ports bind again (the first server's closed connections
// still wait out their time), a newcomer is greeted with the services and the page is served.
TEST(FrontendServer, StartedAgainOnTheSamePortsAfterServingClients) {
    const auto webSocketPort = freePort();
    const auto httpPort = freePort();
    const std::string page = "curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(httpPort) + "/'";
    testing::internal::CaptureStdout();
    for(int round = 0; round < 3; ++round) {
        auto connection = std::make_unique<RemoteConnection>("127.0.0.1", webSocketPort, true, httpPort);
        Client client(webSocketPort);
        EXPECT_NE(client.serviceId("libraryVersion"), 0u) << "round " << round;
        EXPECT_EQ(zel::test::vis::runCommand(page), "200") << "round " << round;
        connection.reset();
    }
    testing::internal::GetCapturedStdout();
}

TEST(FrontendServer, NoHttpServerWhenNotAsked) {
    const auto httpPort = freePort();
    RemoteConnection connection("127.0.0.1", freePort(), false, httpPort);
    const auto result = zel::test::vis::runCommand("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(httpPort) + "/' || true");
    EXPECT_EQ(result, "000") << "nothing listens on the HTTP port";
}

}  // namespace
