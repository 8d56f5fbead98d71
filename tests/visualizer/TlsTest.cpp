// The TLS server: npm ws with our test CA reaches the protocol; openssl s_client shows which
// protocol versions are refused; a server without its certificate refuses handshakes and stays up.
// The certificate is made for each run by the openssl command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::vis::LogCapture;
using zel::test::vis::TestCertificate;
using zel::test::vis::runCommand;
using zel::test::vis::startNodeClient;
using nlohmann::json;

/// s_client's output for one protocol version, with its exit status appended.
std::string handshake(std::uint16_t port, const std::string& versionFlag, const std::string& caFile) {
    return runCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + versionFlag
                      + " -cipher DEFAULT@SECLEVEL=0 -CAfile '" + caFile + "' 2>&1; echo \"rc=$?\"");
}

TEST(VisualizerTls, WsClientWithTheCaAndProtocolVersions) {
    TestCertificate certificate;
    ServerOptions options;
    options.tlsEnabled = true;
    options.certificateChainFile = certificate.cert;
    options.privateKeyFile = certificate.key;
    LogCapture log;
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-tls", log.callback(), options);
    server->start("127.0.0.1", 0);
    const std::uint16_t port = server->getPort();
    EXPECT_FALSE(log.contains("Server running without TLS"));
    EXPECT_TRUE(log.contains("WebSocket server listening at wss://127.0.0.1:" + std::to_string(port)));

    auto client = startNodeClient("wss://127.0.0.1:" + std::to_string(port), "protocol", {{"ca", certificate.cert}});
    const json info = client->waitForEvent("serverInfo");
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["info"]["name"], "zelvio-tls");

    struct Case {
        const char* flag;
        bool accepted;
        const char* why;
    };
    // TLS 1.2 settles on an ECDHE-RSA suite of the server's fixed list (an RSA key serves no other).
    EXPECT_NE(handshake(port, "-tls1_2", certificate.cert).find("Cipher is ECDHE-RSA-AES"), std::string::npos);
    const std::vector<Case> cases{
        {"-tls1", false, "TLS 1.0 is switched off"},
        {"-tls1_2", true, "TLS 1.2 with the fixed cipher list"},
        {"-tls1_3", true, "TLS 1.3"},
    };
    for(const auto& c : cases) {
        const std::string out = handshake(port, c.flag, certificate.cert);
        const bool accepted = out.find("rc=0") != std::string::npos && out.find("Cipher is (NONE)") == std::string::npos;
        EXPECT_EQ(accepted, c.accepted) << c.why << "\n" << out;
    }
    server->stop();
}

TEST(VisualizerTls, MissingCertificateFailsEachHandshakeAndTheServerStaysUp) {
    ServerOptions options;
    options.tlsEnabled = true;
    options.certificateChainFile = ::testing::TempDir() + "no-such-cert.pem";
    options.privateKeyFile = ::testing::TempDir() + "no-such-key.pem";
    LogCapture log;
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-tls", log.callback(), options);
    server->start("127.0.0.1", 0);
    const std::string url = "wss://127.0.0.1:" + std::to_string(server->getPort());
    for(int attempt = 0; attempt < 2; ++attempt) {
        auto client = startNodeClient(url, "raw");
        EXPECT_FALSE(client->waitForEvent("error").is_null());
    }
    EXPECT_TRUE(log.waitFor("Exception in TLS handshake: "));
    EXPECT_GE(log.count("Exception in TLS handshake: "), 2u);
    for(const auto& [level, line] : log.lines()) {
        if(line.rfind("Exception in TLS handshake: ", 0) == 0) {
            EXPECT_EQ(level, WebSocketLogLevel::Error);
        }
    }
    EXPECT_NE(server->getPort(), 0);
    server->stop();
}

}  // namespace
