// Helpers of the device-node tests: the settings a node would send, and port descriptions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvio/pipeline/DeviceNode.hpp"

namespace zel {
namespace test {

/// The node's settings in the form the device receives them, as spaced hex.
inline std::string propertiesHex(DeviceNode& node) {
    std::vector<std::uint8_t> bytes;
    node.getProperties().serialize(bytes, SerializationType::LIBNOP);
    std::string text;
    char buffer[4];
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        // Two hex digits and the terminating zero take three characters, so the four-byte buffer
        // holds any byte value. The zero padding matters: byte 1 becomes "01", which keeps two
        // digits per byte.
        std::snprintf(buffer, sizeof(buffer), "%02X", bytes[i]);
        // The space goes before each byte but the first, so there is no trailing space and n bytes
        // give 3n - 1 characters. An empty buffer gives an empty string.
        if(i) text += ' ';
        text += buffer;
    }
    return text;
}

inline std::string propertiesJson(DeviceNode& node) {
    std::vector<std::uint8_t> bytes;
    node.getProperties().serialize(bytes, SerializationType::JSON);
    // The iterator pair copies the serialized bytes unchanged, so callers can compare the exact
    // text or parse it.
    return {bytes.begin(), bytes.end()};
}

struct ExpectedInput {
    const char* name;
    bool blocking;
    unsigned queueSize;
    bool waitForMessage;
    std::vector<Node::DatatypeHierarchy> types;
};

// Checks that the group is empty and that the types come in the same order as expected, since they
// are compared index by index.
inline void expectInput(const Node::Input& input, const ExpectedInput& expected) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(input.getName(), expected.name);
    EXPECT_EQ(input.getGroup(), "");
    EXPECT_EQ(input.getBlocking(), expected.blocking);
    EXPECT_EQ(input.getMaxSize(), expected.queueSize);
    EXPECT_EQ(input.getWaitForMessage(), expected.waitForMessage);
    const auto types = input.getPossibleDatatypes();
    // A mismatch returns from this helper before the loop could index past the shorter list. The
    // calling test still goes on.
    ASSERT_EQ(types.size(), expected.types.size());
    for(std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(types[i].datatype, expected.types[i].datatype);
        EXPECT_EQ(types[i].descendants, expected.types[i].descendants);
    }
}

// The same ordered comparison as expectInput, without the queue settings that an output does not
// have.
inline void expectOutput(const Node::Output& output, const char* name, std::vector<Node::DatatypeHierarchy> expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(output.getName(), name);
    EXPECT_EQ(output.getGroup(), "");
    const auto types = output.getPossibleDatatypes();
    ASSERT_EQ(types.size(), expected.size());
    for(std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(types[i].datatype, expected[i].datatype);
        EXPECT_EQ(types[i].descendants, expected[i].descendants);
    }
}

}  // namespace test
}  // namespace zel
