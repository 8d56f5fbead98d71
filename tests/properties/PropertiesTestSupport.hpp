// Table-driven checks of a settings struct: its libnop bytes and JSON text against the expected forms,
// its MessagePack form read by an independent decoder (Debian's python3-msgpack) against the JSON text,
// a round trip through libnop's pedantic reader, and its copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/Oracle.hpp"
#include "zelvio/properties/Properties.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace test {

using Bytes = std::vector<std::uint8_t>;

/// "B9 02 7F" -> {0xB9, 0x02, 0x7F}.
inline Bytes hexBytes(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string item;
    while(in >> item) bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    return bytes;
}

inline std::string toHex(const Bytes& bytes) {
    std::string text;
    char buffer[4];
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof(buffer), "%02X", bytes[i]);
        if(i) text += ' ';
        text += buffer;
    }
    return text;
}

inline Bytes encode(const Properties& properties, SerializationType type, Bytes data = {}) {
    properties.serialize(data, type);
    return data;
}

inline std::string jsonText(const Properties& properties) {
    const auto bytes = encode(properties, SerializationType::JSON);
    return {bytes.begin(), bytes.end()};
}

/// Runs a python3 script with a scratch folder holding `files`; returns "" when it exits with 0,
/// else what it printed.
inline std::string runPythonCheck(const std::string& script, const std::vector<std::pair<std::string, Bytes>>& files) {
    const ScratchDir scratch;
    for(const auto& [name, bytes] : files) scratch.write(name, bytes);
    const auto run = runCommand("/usr/bin/python3 '" + scratch.write("check.py", script) + "' '" + scratch.path().string() + "' 2>&1");
    if(!run.ok()) return run.output.empty() ? "python3 failed" : run.output;
    return "";
}

/// "" when python3-msgpack reads the MessagePack form as the same value that python's json module
/// reads from the JSON text, and every object of the text lists its keys in ascending order.
inline std::string checkMsgpackAgainstJson(const Properties& properties) {
    const auto text = encode(properties, SerializationType::JSON);
    const auto msgpack = encode(properties, SerializationType::JSON_MSGPACK);
    return runPythonCheck(R"PY(
import json, sys, msgpack
base = sys.argv[1]
def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise SystemExit("keys not sorted: %r" % keys)
    return dict(pairs)
with open(base + "/value.json", "rb") as f:
    from_json = json.loads(f.read().decode("utf-8"), object_pairs_hook=sorted_pairs)
with open(base + "/value.msgpack", "rb") as f:
    from_msgpack = msgpack.unpackb(f.read(), raw=False, strict_map_key=False)
def same(a, b):
    # json reads 1.0 as a float and 1 as an int; MessagePack keeps the same distinction.
    if type(a) != type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
if not same(from_json, from_msgpack):
    raise SystemExit("differ:\n%r\n%r" % (from_json, from_msgpack))
)PY",
                          {{"value.json", text}, {"value.msgpack", msgpack}});
}

/// One row of a properties table. `hex` and `json` are the expected libnop bytes and JSON text; an
/// empty one is not compared (rows that only exercise the round trip and the oracle).
struct PropertiesCase {
    std::string name;
    std::function<std::unique_ptr<Properties>()> make;
    std::string hex;
    std::string json;
    /// Decodes libnop bytes with the pedantic reader into a default struct and encodes that again.
    std::function<Bytes(const Bytes&)> reencode;
};

template <typename T>
PropertiesCase propertiesCase(std::string name, T value, std::string hex = {}, std::string json = {}) {
    PropertiesCase row;
    row.name = std::move(name);
    row.make = [value]() -> std::unique_ptr<Properties> { return std::make_unique<T>(value); };
    row.hex = std::move(hex);
    row.json = std::move(json);
    row.reencode = [](const Bytes& bytes) {
        T decoded{};
        utility::deserializeNop(bytes, decoded);
        return encode(decoded, SerializationType::LIBNOP);
    };
    return row;
}

inline void checkPropertiesCase(const PropertiesCase& row) {
    SCOPED_TRACE(row.name);
    const auto properties = row.make();
    const auto bytes = encode(*properties, SerializationType::LIBNOP);
    if(!row.hex.empty()) {
        EXPECT_EQ(toHex(bytes), toHex(hexBytes(row.hex)));
    }
    if(!row.json.empty()) {
        EXPECT_EQ(jsonText(*properties), row.json);
    }
    EXPECT_EQ(checkMsgpackAgainstJson(*properties), "");

    Bytes again;
    ASSERT_NO_THROW(again = row.reencode(bytes)) << toHex(bytes);
    EXPECT_EQ(toHex(again), toHex(bytes)) << "libnop round trip";

    const auto copy = properties->clone();
    EXPECT_EQ(typeid(*copy), typeid(*properties));
    EXPECT_EQ(toHex(encode(*copy, SerializationType::LIBNOP)), toHex(bytes)) << "clone";
    EXPECT_EQ(jsonText(*copy), jsonText(*properties)) << "clone";
}

inline void checkPropertiesTable(const std::vector<PropertiesCase>& table) {
    for(const auto& row : table) checkPropertiesCase(row);
}

}  // namespace test
}  // namespace zel
