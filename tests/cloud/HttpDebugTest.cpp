// The HTTP client's debug seam: what it hands on of a transfer to the loopback stand-in, and what it
// masks. Oracle: the stand-in's record of the request as it arrived (the secrets did travel) against
// every line the callback saw (none of them shows a secret, a body or a line end).
#include <gtest/gtest.h>

#include <mutex>

#include "cloud/CloudFixture.hpp"

namespace zel {
namespace {

// Checks maskedDebugLine by itself, without a transfer. A secret header keeps its name as written
// and loses its whole value; a query keeps its question mark and loses the rest up to a blank, a
// quote or the end of the line. So "/upload/a?X-Signature=s3cr3t&e=1 HTTP/1.1" becomes
// "/upload/a?*** HTTP/1.1", with the protocol version kept.
TEST(HttpDebug, CredentialHeadersAndQueriesAreMaskedLineByLine) {
    struct Case {
        const char* line;
        const char* shown;
        // Goes into the failure message, so a failing row names the rule it breaks; the loop still
        // runs the rows after it.
        const char* why;
    };
    const Case cases[] = {
        {"Authorization: Bearer zk_live_key", "Authorization: ***", "a bearer key"},
        {"authorization:Basic dXNlcjpwdw==", "authorization: ***", "any letter case, no blank after the colon"},
        {"Proxy-Authorization: Basic eDp5", "Proxy-Authorization: ***", "proxy credentials"},
        {"Cookie: session=abc", "Cookie: ***", "a session cookie sent"},
        {"Set-Cookie: session=abc; Path=/", "Set-Cookie: ***", "a session cookie received"},
        {"X-Api-Key: k123", "X-Api-Key: ***", "a key header"},
        {"X-Authorization-Hint: none", "X-Authorization-Hint: none", "only the exact names are secrets"},
        {"Content-Type: text/plain", "Content-Type: text/plain", "an ordinary header"},
        {"Host: localhost:4431", "Host: localhost:4431", "no query, no secret"},
        {"PUT /upload/a?X-Signature=s3cr3t&e=1 HTTP/1.1", "PUT /upload/a?*** HTTP/1.1", "a signed request line"},
        {"Location: https://h/p?sig=1", "Location: https://h/p?***", "a signed redirect"},
        {"Issue another request to this URL: 'https://h/p?sig=1'", "Issue another request to this URL: 'https://h/p?***'", "libcurl's text about a redirect"},
        {"GET /what? HTTP/1.1", "GET /what? HTTP/1.1", "an empty query stays empty"},
    };
    for(const auto& c : cases) EXPECT_EQ(http::maskedDebugLine(c.line), c.shown) << c.why;
}

class HttpDebugTransfer : public test::CloudTest {};

TEST_F(HttpDebugTransfer, TheCallbackSeesHeadersAndTextButNoSecretAndNoBody) {
    standIn->script("/probe", {}, {200, "ANSWER-BODY-7", "text/plain"});
    std::mutex mutex;
    std::vector<std::pair<http::DebugKind, std::string>> seen;
    http::Session session;
    // The four planted secrets share the word "secret", so one search at the end finds them all,
    // and the digit tells which one leaked. X-Plain is the counterpart whose value has to come
    // through unmasked.
    session.setUrl(standIn->base() + "/probe?token=q-secret-1");
    session.setHeader(http::Header{{"Authorization", "Bearer h-secret-2"}, {"Cookie", "c=h-secret-3"}, {"X-Api-Key", "h-secret-4"}, {"X-Plain", "visible"}});
    session.setBody("REQUEST-BODY-5");
    // The lambda holds references to the mutex and the list; both are declared before the session
    // and so outlive it. The checks further down read the list without the lock, after Post has
    // returned.
    session.setDebugCallback([&](http::DebugKind kind, const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(kind, line);
    });
    const auto response = session.Post();
    ASSERT_EQ(response.status_code, 200) << response.error.message;
    EXPECT_EQ(response.text, "ANSWER-BODY-7") << "the seam does not take the body from its reader";

    // The secrets did reach the server: only the log view is masked.
    const auto requests = standIn->requests("/probe");
    // Ends the test if the count is off, because the next lines index the first record.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/probe?token=q-secret-1");
    EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer h-secret-2");
    EXPECT_EQ(requests[0].body, "REQUEST-BODY-5");

    // Compares kind and whole line, so a hit on "Cookie: ***" also proves that nothing follows the
    // mask. The order of the lines plays no part.
    const auto has = [&](http::DebugKind kind, const std::string& line) {
        for(const auto& [k, l] : seen) {
            if(k == kind && l == line) return true;
        }
        return false;
    };
    EXPECT_TRUE(has(http::DebugKind::HeaderOut, "POST /probe?*** HTTP/1.1"));
    EXPECT_TRUE(has(http::DebugKind::HeaderOut, "Authorization: ***"));
    EXPECT_TRUE(has(http::DebugKind::HeaderOut, "Cookie: ***"));
    EXPECT_TRUE(has(http::DebugKind::HeaderOut, "X-Api-Key: ***"));
    EXPECT_TRUE(has(http::DebugKind::HeaderOut, "X-Plain: visible"));
    EXPECT_TRUE(has(http::DebugKind::HeaderIn, "HTTP/1.1 200 OK"));
    bool text = false;
    for(const auto& [kind, line] : seen) {
        text = text || kind == http::DebugKind::Text;
        for(const char* hidden : {"secret", "REQUEST-BODY", "ANSWER-BODY"}) EXPECT_EQ(line.find(hidden), std::string::npos) << line;
        // The blank line that ends an HTTP header block is empty once its line end is stripped, so
        // it must not be handed on.
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "one line at a time: " << line;
    }
    EXPECT_TRUE(text) << "libcurl's informational text comes too";

    // Without a callback the same session traces nothing more.
    const auto before = seen.size();
    // The empty function replaces a callback that was already in use, so the count must stand
    // still through a second successful Post.
    session.setDebugCallback({});
    EXPECT_EQ(session.Post().status_code, 200);
    EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace zel
