// The remote-call client: method ids, request bytes, the strict reply parse with its exact failure
// texts, the convert-once result, and the three call helpers. python3-msgpack is the independent
// MessagePack reader and writer.
#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
namespace exc = nanorpc::core::exception;

// Drives the remote-call client without a link: a test stores reply bytes in a canned device,
// makes a call, then checks the converted value, the recorded request or the exception it raises.
// The reply has to be set before the call, because the executor returns what the field holds at
// that moment. Messages are MessagePack arrays: version 1, then type 1 with method id and
// arguments for a request, or type 2 with status and value for a reply. The checked helpers expect
// that value to be an array itself, of ok flag, error text and, for a typed call, the result.
// Python writes the replies where the encoding of a value matters, so the client's decoder is not
// measured against its own encoder.
enum class Socket : std::int32_t { AUTO = -1, CAM_A = 0, CAM_C = 2 };

// A client whose executor records the request and answers with fixed bytes.
struct CannedDevice {
    // Overwritten by each call, so it holds the bytes of the latest request.
    Bytes lastRequest;
    // Copied out on each call, not consumed, so one stored reply can serve several calls in a row.
    Bytes reply;
    int calls = 0;
    // The executor captures the address of this object. A copied or moved CannedDevice would share
    // a client that still reads and writes the first object, so tests keep it as a local and leave
    // it in place. Declared last, it is built after the fields it uses and destroyed before them.
    std::shared_ptr<zel::rpc::Client> client = std::make_shared<zel::rpc::Client>([this](Bytes request) {
        ++calls;
        lastRequest = std::move(request);
        return reply;
    });
};

// A good reply whose value is `depth` arrays nested in each other.
Bytes nested(std::size_t depth) {
    // 0x91 is an array of one item. Four bytes go to the header and one to the closing nil, which
    // leaves exactly `depth` array bytes: nested(2) gives 94 01 02 01 91 91 C0.
    Bytes bytes(depth + 5, 0x91);
    // Four items follow: version 1, type 2 for a reply, status 1 for success, and the value, which
    // starts right after these bytes.
    const Bytes head{0x94, 0x01, 0x02, 0x01};
    std::copy(head.begin(), head.end(), bytes.begin());
    // The innermost array needs its one item. Without this nil the bytes would be a truncated
    // message and fail in the JSON parser, not in the depth check.
    bytes.back() = 0xC0;
    return bytes;
}

// `expression` is pasted into the script as Python source, so it can use msgpack.ExtType as well
// as literals. The result travels as hex because it passes through text output. use_bin_type makes
// Python bytes arrive as MessagePack bin, which the refusal of bin as a byte list depends on.
Bytes packWithPython(const std::string& expression) {
    return zel::test::fromHex(zel::test::runPython("import msgpack, sys\nsys.stdout.write(msgpack.packb(" + expression + ", use_bin_type=True).hex())\n"));
}
}  // namespace

TEST(RpcMethodId, KnownNames) {
    struct Case {
        const char* name;
        std::uint64_t id;
    };
    // An empty name runs no hashing step, so its id is the bare start value: 0x3FFFFFFFFFFE5 is
    // the 1125899906842597 that the Python version below begins with.
    const Case cases[] = {
        {"", 0x3FFFFFFFFFFE5ULL},
        {"onInit", 0xED03FFFB2F529FB4ULL},
    };
    for(const auto& c : cases) EXPECT_EQ(nanorpc::core::hash_id(c.name), c.id) << c.name;
    static_assert(nanorpc::core::hash_id("") == 0x3FFFFFFFFFFE5ULL, "usable at compile time");

    // Bytes above 0x7F count as negative: computed independently with Python's unbounded integers.
    const std::string name = "caf\xC3\xA9";
    // Two bytes of the name are above 127: 0xC3 counts as 195 - 256 = -61 and 0xA9 as -87.
    // Python's modulo of a negative number is not negative, so it matches the wrap-around of
    // unsigned 64-bit arithmetic. A hash that read these bytes as unsigned would give another id.
    const auto expected = zel::test::runPython(
        "h = 1125899906842597\n"
        "for b in bytes([0x63, 0x61, 0x66, 0xC3, 0xA9]):\n"
        "    h = (h * 31 + (b - 256 if b > 127 else b)) % (1 << 64)\n"
        "print(h)\n");
    // Python's print ends the line, hence the newline added to our side.
    EXPECT_EQ(std::to_string(nanorpc::core::hash_id(name)) + "\n", expected);
}

TEST(RpcClient, OnInitRequestAndGoodReply) {
    CannedDevice device;
    // The value is 92 C3 A0, the pair of true and an empty text. A call without a result needs no
    // third item.
    device.reply = {0x94, 0x01, 0x02, 0x01, 0x92, 0xC3, 0xA0};
    zel::rpc::callCheckedVoid(device.client, "onInit");
    // CF announces an unsigned 64-bit integer, followed by the id of "onInit" with its highest
    // byte first. The final 90 is an empty argument array: it is sent even when there are no
    // arguments.
    EXPECT_EQ(device.lastRequest, (Bytes{0x94, 0x01, 0x01, 0xCF, 0xED, 0x03, 0xFF, 0xFB, 0x2F, 0x52, 0x9F, 0xB4, 0x90}));
}

TEST(RpcClient, ArgumentsReadByIndependentDecoder) {
    CannedDevice device;
    device.reply = {0x94, 0x01, 0x02, 0x01, 0xC0};
    // One entry keeps the expected text independent of the map's iteration order.
    std::unordered_map<Socket, std::string> names{{Socket::CAM_C, "imx"}};
    // This overload takes the id explicitly. The request carries 77 and not the name "mixed". The
    // largest unsigned 64-bit value shows that integers are not squeezed through a signed type or
    // a double.
    device.client->call("mixed", 77, true, -1, 0.1f, std::string("text"), Bytes{0, 255}, Socket::AUTO, std::make_pair(1, std::string("x")),
                        std::optional<int>{}, std::optional<int>{5}, names, std::uint64_t{18446744073709551615ULL});

    // Python reads the request; bin would come back as bytes and make json.dumps fail.
    const auto text = zel::test::runPython(
        "import json, msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False, strict_map_key=False)\n"
        "print(json.dumps(v, separators=(',', ':')))\n",
        zel::test::toHex(device.lastRequest));
    // Python widens the 32-bit 0.1 to a double, which prints as 0.10000000149011612. The enum goes
    // out as its number, the empty optional as null, and the map with enum keys as a list of key
    // and value pairs, not as a MessagePack map.
    EXPECT_EQ(text,
              "[1,1,77,[true,-1,0.10000000149011612,\"text\",[0,255],-1,[1,\"x\"],null,5,[[2,\"imx\"]],18446744073709551615]]\n");
    // A float argument stays a 32-bit float on the wire (CA), a byte vector an array (92 00 CC FF).
    const Bytes float32{0xCA, 0x3D, 0xCC, 0xCC, 0xCD};
    // The bytes are searched for anywhere in the request, so the check does not depend on the
    // sizes of the arguments before them.
    EXPECT_NE(std::search(device.lastRequest.begin(), device.lastRequest.end(), float32.begin(), float32.end()), device.lastRequest.end());
    // 0 fits in a single byte, but 255 is above 127 and takes the CC prefix. As bin the same
    // vector would read C4 02 00 FF.
    const Bytes byteArray{0x92, 0x00, 0xCC, 0xFF};
    EXPECT_NE(std::search(device.lastRequest.begin(), device.lastRequest.end(), byteArray.begin(), byteArray.end()), device.lastRequest.end());
}

TEST(RpcClient, RepliesWrittenByIndependentEncoder) {
    CannedDevice device;
    // The text beside a true flag must not turn the call into a failure.
    device.reply = packWithPython("[1, 2, 1, [True, 'ignored', 42]]");
    EXPECT_EQ(zel::rpc::callChecked<std::int32_t>(device.client, "getXLinkChunkSize"), 42);

    // A map with number keys is read from a list of pairs, the same shape the client sends: 2
    // becomes CAM_C and 0 becomes CAM_A.
    device.reply = packWithPython("[1, 2, 1, [True, '', [[2, 'IMX378'], [0, 'OV9282']]]]");
    auto names = zel::rpc::callChecked<std::unordered_map<Socket, std::string>>(device.client, "getCameraSensorNames");
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(Socket::CAM_C), "IMX378");

    device.reply = packWithPython("[1, 2, 1, [True, '', [True, 0.5]]]");
    // Python sends 0.5 as a 64-bit float. It has an exact 32-bit form, so it can be compared for
    // equality.
    EXPECT_EQ((zel::rpc::callChecked<std::tuple<bool, float>>(device.client, "getIMUFirmwareUpdateStatus")), std::make_tuple(true, 0.5f));

    device.reply = packWithPython("[1, 2, 1, [True, '', [1, 2, 255]]]");
    EXPECT_EQ(zel::rpc::callChecked<Bytes>(device.client, "readFromEepromRaw"), (Bytes{1, 2, 255}));

    // Byte lists must be arrays of numbers; MessagePack bin is refused.
    device.reply = packWithPython("[1, 2, 1, [True, '', b'\\x01\\x02']]");
    try {
        zel::rpc::callChecked<Bytes>(device.client, "readFromEepromRaw");
        ADD_FAILURE() << "bin accepted as a byte list";
    } catch(const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        // The path counts items of the reply value: [0] is the ok flag, [1] the error text and [2]
        // the result.
        EXPECT_STREQ(e.what(),
                     "[json.exception.type_error.302] key 'readFromEepromRaw[2]': type must be array, but is binary "
                     "({\"bytes\":[1,2],\"subtype\":null})");
    }
}

// A typed reply value that does not fit its field is refused, naming the item and the value; Python's
// msgpack writes the replies, so the encodings of the large numbers are not ours. Records name
// their own member.
TEST(RpcClient, ReplyValuesOutsideTheirFieldAreRefused) {
    // `reply` is Python source for packWithPython, `call` fixes the result type to convert to, and
    // `what` is the message after the prefix that these cases share.
    struct Case {
        const char* why;
        const char* reply;
        std::function<void(const std::shared_ptr<zel::rpc::Client>&)> call;
        std::string what;
    };
    // The path gains one index per level entered. In getCameraSensorNames[2][0][0] these are the
    // result, its first pair and that pair's key, where 2**33 = 8589934592 exceeds the 32-bit
    // limit of 2147483647.
    const Case cases[] = {
        {"chunk size beyond 32 bits", "[1, 2, 1, [True, '', 2**40]]",
         [](const auto& client) { zel::rpc::callChecked<std::int32_t>(client, "getXLinkChunkSize"); },
         "key 'getXLinkChunkSize[2]': 1099511627776 is out of the range of a signed 32-bit integer (-2147483648 to 2147483647)"},
        {"byte of 2e66", "[1, 2, 1, [True, '', [1, 2e66]]]", [](const auto& client) { zel::rpc::callChecked<Bytes>(client, "readFromEepromRaw"); },
         "key 'readFromEepromRaw[2][1]': 2e+66 is out of the range of an unsigned 8-bit integer (0 to 255)"},
        {"negative memory size as float", "[1, 2, 1, [True, '', {'remaining': -1e30, 'used': 0, 'total': 0}]]",
         [](const auto& client) { zel::rpc::callChecked<zel::MemoryInfo>(client, "getDdrUsage"); },
         "key 'remaining': -1e+30 is out of the range of a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)"},
        {"socket of a sensor name beyond 32 bits", "[1, 2, 1, [True, '', [[2**33, 'x']]]]",
         [](const auto& client) { zel::rpc::callChecked<std::unordered_map<Socket, std::string>>(client, "getCameraSensorNames"); },
         "key 'getCameraSensorNames[2][0][0]': 8589934592 is out of the range of a signed 32-bit integer (-2147483648 to 2147483647)"},
        {"temperature beyond a float", "[1, 2, 1, [True, '', {'css': 1e300, 'mss': 0, 'upa': 0, 'dss': 0, 'average': 0}]]",
         [](const auto& client) { zel::rpc::callChecked<zel::ChipTemperature>(client, "getChipTemperature"); },
         "key 'css': 1e+300 is out of the range of a 32-bit float"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        CannedDevice device;
        device.reply = packWithPython(c.reply);
        try {
            c.call(device.client);
            ADD_FAILURE() << "accepted";
        } catch(const json::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "[json.exception.out_of_range.406] " + c.what);
        }
    }
}

// Each malformed or failing reply, with the exception type and the exact text it must raise.
TEST(RpcClient, ReplyParseFailures) {
    // One enumerator for each catch clause below, so that a mismatch shows as a wrong kind and not
    // as an escaped exception.
    enum class Kind { Client, Logic, Packer, JsonType, JsonRange, JsonParse };
    struct Case {
        const char* why;
        Bytes reply;
        Kind kind;
        std::string text;  // exact what(); empty when only the kind is fixed (parse texts are the JSON library's)
    };
    // A short reply fails in two ways. 92 01 02 is a complete array with too few items, so reading
    // the status finds an empty stream, while 94 01 02 promises four items and stops after two,
    // which is a parse error. Client and logic texts end with the method name in parentheses;
    // packer and JSON texts do not.
    const Case cases[] = {
        {"version 2", {0x94, 0x02, 0x02, 0x01, 0xC0}, Kind::Client,
         "[nanorpc::core::client::call] [getUsbSpeed] Unsupported protocol version \"2\". (getUsbSpeed)"},
        {"request type in a reply", {0x94, 0x01, 0x01, 0x01, 0xC0}, Kind::Client, "[nanorpc::core::client::call] Bad response type. (getUsbSpeed)"},
        {"failure status with message", {0x94, 0x01, 0x02, 0x00, 0xA2, 'n', 'o'}, Kind::Logic, "no (getUsbSpeed)"},
        {"status 7 is a failure too", {0x94, 0x01, 0x02, 0x07, 0xA1, 'x'}, Kind::Logic, "x (getUsbSpeed)"},
        {"failure without message", {0x93, 0x01, 0x02, 0x00}, Kind::Packer, "[nanorpc::packer::nlohmann_msgpack::deserializer] Empty stream."},
        {"empty array", {0x90}, Kind::Packer, "[nanorpc::packer::nlohmann_msgpack::deserializer] Empty stream."},
        {"header cut after type", {0x92, 0x01, 0x02}, Kind::Packer, "[nanorpc::packer::nlohmann_msgpack::deserializer] Empty stream."},
        {"not an array", {0x05}, Kind::JsonType, "[json.exception.type_error.302] type must be array, but is number"},
        {"a map", {0x80}, Kind::JsonType, "[json.exception.type_error.302] type must be array, but is object"},
        {"version as text", {0x94, 0xA1, '1', 0x02, 0x01, 0xC0}, Kind::JsonType, "[json.exception.type_error.302] key 'protocol version': type must be number, but is string (\"1\")"},
        {"version a float far beyond 64 bits", {0x94, 0xCB, 0xC7, 0x80, 0x02, 0x61, 0x01, 0x02, 0x78, 0x6E, 0x02, 0x01, 0xC0}, Kind::JsonRange,
         "[json.exception.out_of_range.406] key 'protocol version': -2.66e+36 is out of the range of a signed 64-bit integer "
         "(-9223372036854775808 to 9223372036854775807)"},
        {"reply type beyond a signed 64-bit integer", {0x94, 0x01, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xC0}, Kind::JsonRange,
         "[json.exception.out_of_range.406] key 'reply type': 18446744073709551615 is out of the range of a signed 64-bit integer "
         "(-9223372036854775808 to 9223372036854775807)"},
        {"failure message not text", {0x94, 0x01, 0x02, 0x00, 0x05}, Kind::JsonType, "[json.exception.type_error.302] key 'failure message': type must be string, but is number (5)"},
        {"truncated array", {0x94, 0x01, 0x02}, Kind::JsonParse, ""},
        {"trailing byte", {0x94, 0x01, 0x02, 0x01, 0xC0, 0x00}, Kind::JsonParse, ""},
        {"empty reply", {}, Kind::JsonParse, ""},
        {"array claiming 4 billion items", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Kind::JsonParse, ""},
        {"string claiming 4 GiB", {0x94, 0x01, 0x02, 0x00, 0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, Kind::JsonParse, ""},
        {"nesting that would exhaust the stack", nested(100000), Kind::Packer,
         "[nanorpc::packer::nlohmann_msgpack::deserializer] Nesting deeper than 256 levels."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        CannedDevice device;
        device.reply = c.reply;
        // The catch clause that fires supplies the kind, and the table says which one was due.
        auto check = [&](Kind kind, const char* what) {
            EXPECT_EQ(kind, c.kind) << what;
            if(!c.text.empty()) {
                EXPECT_EQ(std::string(what), c.text);
            }
        };
        // No clause hides a later one: the three nanorpc types are on separate branches, and so
        // are the three JSON types. A clause for a shared base would have to come last.
        try {
            // The id goes into the request; the name serves the error texts.
            device.client->call("getUsbSpeed", nanorpc::core::hash_id("getUsbSpeed"));
            ADD_FAILURE() << "reply accepted";
        } catch(const exc::client& e) {
            check(Kind::Client, e.what());
        } catch(const exc::logic& e) {
            check(Kind::Logic, e.what());
        } catch(const exc::packer& e) {
            check(Kind::Packer, e.what());
        } catch(const json::type_error& e) {
            check(Kind::JsonType, e.what());
        } catch(const json::out_of_range& e) {
            check(Kind::JsonRange, e.what());
        } catch(const json::parse_error& e) {
            check(Kind::JsonParse, e.what());
        }
    }
}

TEST(RpcClient, DeepButReasonableNestingIsRead) {
    CannedDevice device;
    // 250 arrays plus the reply array around them stay below the limit of 256 levels.
    device.reply = nested(250);
    auto value = device.client->call("get", 1).as<json>();
    // value.at(0) refers into `value` itself, so the item is copied before the assignment replaces
    // its parent. Braces instead of parentheses could wrap the item in a new array.
    for(int level = 0; level < 250; ++level) value = json(value.at(0));
    EXPECT_TRUE(value.is_null());
    // Maps, strings, binaries and extension values nested inside are walked over correctly.
    device.reply = packWithPython("[1, 2, 1, [{'k': [b'\\x91\\x91', 'x' * 300, 1.5, -200, 2**40]}, msgpack.ExtType(1, b'\\x91' * 20)]]");
    // The 0x91 bytes inside the binary and the extension look like array headers. A depth walk
    // that misjudged a payload length would count them as levels. The 300 characters need a
    // two-byte length field.
    EXPECT_EQ(device.client->call("get", 1).as<json>()[0]["k"][1].get<std::string>().size(), 300u);
}

TEST(RpcClient, ExceptionTree) {
    // Callers may catch std::runtime_error or the common base, so a changed base class has to stop
    // the build.
    static_assert(std::is_base_of_v<std::runtime_error, exc::nanorpc>);
    static_assert(std::is_base_of_v<exc::nanorpc, exc::packer>);
    static_assert(std::is_base_of_v<exc::nanorpc, exc::logic>);
    static_assert(std::is_base_of_v<exc::nanorpc, exc::transport>);
    // A handler for transport also takes client errors, so a client clause has to stand before it.
    static_assert(std::is_base_of_v<exc::transport, exc::client>);
    SUCCEED();
}

TEST(RpcResult, ConvertsOnceAndKeepsTheValue) {
    CannedDevice device;
    device.reply = {0x95, 0x01, 0x02, 0x01, 0x2A, 0x07};  // value 42, then an extra item that is ignored
    auto result = device.client->call("get", 1);
    EXPECT_EQ(result.as<int>(), 42);
    EXPECT_EQ(result.as<int>(), 42) << "a second ask returns the kept value, not the next item";
    // The kept value can be fetched as the type of the first conversion. Asking for another type
    // throws and does not convert 42 again.
    EXPECT_THROW(result.as<double>(), std::bad_any_cast);

    // Good status but no value item: the call itself succeeds, and the error comes when a value is
    // asked for.
    device.reply = {0x93, 0x01, 0x02, 0x01};
    auto empty = device.client->call("get", 1);
    try {
        empty.as<int>();
        ADD_FAILURE();
    } catch(const exc::packer& e) {
        EXPECT_STREQ(e.what(), "[nanorpc::packer::nlohmann_msgpack::deserializer] Empty stream.");
    }

    // A default-built result has no reply behind it and raises the client exception, unlike a
    // reply that lacks a value.
    zel::rpc::Result noData;
    try {
        noData.as<int>();
        ADD_FAILURE();
    } catch(const exc::client& e) {
        EXPECT_STREQ(e.what(), "[nanorpc::core::client::result::as] No data.");
    }
}

TEST(RpcCallHelpers, ClosedDeviceNeverTouchesTheLink) {
    // A null client pointer stands for a closed device.
    std::shared_ptr<zel::rpc::Client> closed;
    try {
        zel::rpc::call(closed, "getMxId");
        ADD_FAILURE();
    } catch(const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 107);
        EXPECT_EQ(e.code().category(), std::generic_category());
        // rfind from position 0 matches nothing but a prefix. std::system_error may append the
        // system's own wording after it, so the tail is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Device already closed or disconnected", 0), 0u);
    }
    EXPECT_THROW(zel::rpc::callChecked<std::string>(closed, "getMxId"), std::system_error);
    EXPECT_THROW(zel::rpc::callCheckedVoid(closed, "onInit"), std::system_error);
}

TEST(RpcCallHelpers, CheckedFailuresAndKinds) {
    struct Case {
        const char* why;
        Bytes reply;
        std::string text;
    };
    // Failure replies with and without a value item both report the device's error text.
    const Case failures[] = {
        {"pair", {0x94, 0x01, 0x02, 0x01, 0x92, 0xC2, 0xA3, 'b', 'a', 'd'}, "RPC 'setLogLevel' failed: bad"},
        {"triple", {0x94, 0x01, 0x02, 0x01, 0x93, 0xC2, 0xA3, 'b', 'a', 'd', 0xC0}, "RPC 'setLogLevel' failed: bad"},
    };
    for(const auto& c : failures) {
        SCOPED_TRACE(c.why);
        CannedDevice device;
        device.reply = c.reply;
        // Both checked forms run against the same stored reply, first the void one, then the typed
        // one.
        for(int form = 0; form < 2; ++form) {
            try {
                if(form == 0) {
                    zel::rpc::callCheckedVoid(device.client, "setLogLevel", 3);
                } else {
                    // With the pair reply there is no third item, so the flag has to be tested
                    // before the result is read. Otherwise the device's text would be lost behind
                    // an out-of-range error.
                    zel::rpc::callChecked<int>(device.client, "setLogLevel", 3);
                }
                ADD_FAILURE() << "failure reported as success";
            } catch(const std::runtime_error& e) {
                // The JSON library's exceptions do not derive from std::runtime_error, so one of
                // those would escape this clause and fail the test.
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        }
    }

    // The ok flag must be a JSON boolean.
    CannedDevice device;
    // The triple is 1, an empty text and 5: a nonzero number must not pass for true.
    device.reply = {0x94, 0x01, 0x02, 0x01, 0x93, 0x01, 0xA0, 0x05};
    try {
        zel::rpc::callChecked<int>(device.client, "getXLinkChunkSize");
        ADD_FAILURE();
    } catch(const json::type_error& e) {
        EXPECT_STREQ(e.what(), "[json.exception.type_error.302] key 'getXLinkChunkSize[0]': type must be boolean, but is number (1)");
    }
    // A checked value whose triple is too short is the JSON library's out-of-range error.
    device.reply = {0x94, 0x01, 0x02, 0x01, 0x92, 0xC3, 0xA0};
    // The same pair satisfies callCheckedVoid in the onInit test; here the flag is true, but item
    // 2 does not exist.
    EXPECT_THROW(zel::rpc::callChecked<int>(device.client, "getXLinkChunkSize"), json::out_of_range);
}
