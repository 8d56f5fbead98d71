// The device-side dispatcher answering the client over an in-memory pipe, and its failure replies.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;
namespace exc = nanorpc::core::exception;

// Joins a client and a server in one process: the client's executor passes the request bytes to
// the server and returns its answer, so a call runs the handler synchronously yet crosses the wire
// format both ways. Tests first bind handlers by name on the server, then call them through the
// client. What goes wrong in dispatch or in a handler has to come back as a failure reply. Broken
// requests skip the client and go straight to the server, with Python reading the answer.
struct Pipe {
    zel::rpc::Server server;
    // The executor holds the address of this Pipe, so the object must not be copied or moved while
    // its client is in use.
    std::shared_ptr<zel::rpc::Client> client = std::make_shared<zel::rpc::Client>([this](Bytes request) { return server.execute(request); });
};

// Subtraction shows the order of the arguments: 10 and 3 give 7, swapped they would give -7.
int freeFunction(int a, int b) {
    return a - b;
}
}  // namespace

TEST(RpcServer, AnswersTypedHandlers) {
    Pipe pipe;
    int lastLevel = -1;
    pipe.server.handle("onInit", [] { return std::make_tuple(true, std::string()); });
    // The handler captures `lastLevel` by reference, so the variable has to outlive the calls that
    // reach it.
    pipe.server.handle("setLogLevel", [&](int level) {
        lastLevel = level;
        return std::make_tuple(true, std::string());
    });
    // The socket number comes back as the first byte, which proves that the argument reached the
    // handler.
    pipe.server.handle("readFromEepromRaw", [](std::int32_t socket) { return std::make_tuple(true, std::string(), Bytes{static_cast<std::uint8_t>(socket), 0xFF}); });
    pipe.server.handle("sub", &freeFunction);
    bool strobe = false;
    // A handler that returns nothing still gets a reply, with nil as its value.
    pipe.server.handle("setExternalStrobeEnable", [&](bool enable) { strobe = enable; });
    // The result has no ok flag, so this one is read with plain call and not with callChecked.
    pipe.server.handle("echo", [](const std::string& text, const std::vector<float>& values) { return std::make_pair(text, values); });

    zel::rpc::callCheckedVoid(pipe.client, "onInit");
    zel::rpc::callCheckedVoid(pipe.client, "setLogLevel", 4);
    EXPECT_EQ(lastLevel, 4);
    EXPECT_EQ(zel::rpc::callChecked<Bytes>(pipe.client, "readFromEepromRaw", 2), (Bytes{2, 0xFF}));
    EXPECT_EQ(zel::rpc::call(pipe.client, "sub", 10, 3).as<int>(), 7);
    EXPECT_TRUE(zel::rpc::call(pipe.client, "setExternalStrobeEnable", true).as<nlohmann::json>().is_null());
    EXPECT_TRUE(strobe);
    auto echoed = zel::rpc::call(pipe.client, "echo", std::string("a"), std::vector<float>{0.5f}).as<std::pair<std::string, std::vector<float>>>();
    EXPECT_EQ(echoed.first, "a");
    EXPECT_EQ(echoed.second, std::vector<float>{0.5f});
    // Rebinding a name replaces it; a different name with the same id is refused.
    pipe.server.handle("sub", [](int a, int b) { return b - a; });
    // 3 - 10 = -7 shows that the lambda replaced the free function.
    EXPECT_EQ(zel::rpc::call(pipe.client, "sub", 10, 3).as<int>(), -7);
    // Both names hash alike: 65 * 31 + 97 and 66 * 31 + 66 are both 2112, and the start value adds
    // the same amount to each.
    ASSERT_EQ(nanorpc::core::hash_id("Aa"), nanorpc::core::hash_id("BB"));
    pipe.server.handle("Aa", [] { return 1; });
    EXPECT_THROW(pipe.server.handle("BB", [] { return 2; }), std::invalid_argument);
    // The refused binding left the first handler in place.
    EXPECT_EQ(zel::rpc::call(pipe.client, "Aa").as<int>(), 1);
    EXPECT_TRUE(pipe.server.has("echo"));
    EXPECT_FALSE(pipe.server.has("nothing"));
}

// Every refusal comes back as a failure reply, which the client raises as the logic exception.
TEST(RpcServer, FailuresBecomeFailureReplies) {
    Pipe pipe;
    // The return type is spelled out because a body that just throws would be deduced as void.
    pipe.server.handle("throws", []() -> int { throw std::runtime_error("sensor gone"); });
    pipe.server.handle("twoInts", [](int a, int b) { return a + b; });
    pipe.server.handle("flag", [](bool b) { return b; });

    struct Case {
        const char* why;
        std::function<void()> call;
        std::string text;
    };
    // The server writes the text and the client adds the name in parentheses. For an unknown
    // method the server has the id alone, so its part shows a number.
    const Case cases[] = {
        {"handler throws", [&] { zel::rpc::call(pipe.client, "throws"); }, "sensor gone (throws)"},
        {"unknown method", [&] { zel::rpc::call(pipe.client, "missing"); },
         "Unknown method id " + std::to_string(nanorpc::core::hash_id("missing")) + " (missing)"},
        {"too few arguments", [&] { zel::rpc::call(pipe.client, "twoInts", 1); }, "Expected 2 arguments, got 1 (twoInts)"},
        {"too many arguments", [&] { zel::rpc::call(pipe.client, "twoInts", 1, 2, 3); }, "Expected 2 arguments, got 3 (twoInts)"},
        {"wrong kind", [&] { zel::rpc::call(pipe.client, "flag", 1); },
         "[json.exception.type_error.302] key 'argument 0': type must be boolean, but is number (1) (flag)"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            // The result is not read: the exception has to come from the call itself.
            c.call();
            ADD_FAILURE() << "accepted";
        } catch(const exc::logic& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(RpcServer, MalformedRequestsStillGetAnAnswer) {
    zel::rpc::Server server;
    server.handle("x", [] { return 1; });
    const Bytes requests[] = {
        {},                                   // nothing
        {0xC1},                               // never-used MessagePack byte
        {0x94, 0x02, 0x01, 0x00, 0x90},       // version 2
        {0x94, 0x01, 0x02, 0x00, 0x90},       // a reply sent as request
        {0x94, 0x01, 0x01, 0x00, 0x01},       // arguments not an array
        {0x92, 0x01, 0x01},                   // cut short
        Bytes(100000, 0x91),                  // nesting that would exhaust the stack
    };
    for(const auto& request : requests) {
        // The answer must be returned, not thrown: an exception here would end the test before the
        // remaining requests.
        const auto reply = server.execute(request);
        // python3-msgpack reads the answer: a four-item failure reply with a text message.
        const auto text = zel::test::runPython(
            "import msgpack, sys\n"
            "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
            "print(len(v), v[0], v[1], v[2], type(v[3]).__name__)\n",
            zel::test::toHex(reply));
        // The fields are four items, version 1, type 2, status 0 and a text. The wording of the
        // message is left open.
        EXPECT_EQ(text, "4 1 2 0 str\n") << zel::test::toHex(request);
    }
}
