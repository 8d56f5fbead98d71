// Helpers of the configuration message tests: hex byte vectors, metadata of a message, and the
// independent MessagePack reader (Debian's python3-msgpack) used as an oracle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"

namespace zel {
namespace test {

inline std::vector<std::uint8_t> metadataOf(const ADatatype& message) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message.serialize(metadata, datatype);
    return metadata;
}

/// Decodes `msgpack` with python3-msgpack and `jsonText` with python's json module and tells
/// whether both give the same value; also checks that every JSON object lists its keys sorted.
/// Returns "" on agreement, else python's explanation.
inline std::string checkMsgpackAgainstJson(const std::vector<std::uint8_t>& msgpack, const std::string& jsonText) {
    char dir[] = "/tmp/configmsgs-XXXXXX";
    if(!mkdtemp(dir)) return "cannot make a temporary folder";
    const std::string base(dir);
    std::ofstream(base + "/value.msgpack", std::ios::binary).write(reinterpret_cast<const char*>(msgpack.data()), static_cast<std::streamsize>(msgpack.size()));
    std::ofstream(base + "/value.json") << jsonText;
    std::ofstream(base + "/check.py") << R"PY(
import json, sys, msgpack
base = sys.argv[1]
def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise SystemExit("keys not sorted: %r" % keys)
    return dict(pairs)
with open(base + "/value.json") as f:
    from_json = json.loads(f.read(), object_pairs_hook=sorted_pairs)
with open(base + "/value.msgpack", "rb") as f:
    from_msgpack = msgpack.unpackb(f.read(), raw=False)
if from_json != from_msgpack:
    raise SystemExit("differ:\n%r\n%r" % (from_json, from_msgpack))
)PY";
    const std::string command = "/usr/bin/python3 " + base + "/check.py " + base + " > " + base + "/out.txt 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream output;
    output << std::ifstream(base + "/out.txt").rdbuf();
    std::system(("rm -rf " + base).c_str());
    if(status != 0) return output.str().empty() ? "python3 failed" : output.str();
    return "";
}

}  // namespace test
}  // namespace zel

namespace zel {
namespace test {

/// A libnop value as a tree: its prefix byte, its elements (structure members, array elements,
/// variant value) and, for integers, its value. Written from the encoding rules, independent of the
/// library's writer, to check the shape of metadata.
struct NopNode {
    std::uint8_t prefix = 0;
    long long integer = 0;
    std::vector<NopNode> children;
};

class NopWalker {
   public:
    explicit NopWalker(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    NopNode parse() {
        NopNode node = value();
        if(pos_ != bytes_.size()) throw std::runtime_error("trailing bytes");
        return node;
    }

   private:
    std::uint8_t next() {
        if(pos_ >= bytes_.size()) throw std::runtime_error("short input");
        return bytes_[pos_++];
    }
    unsigned long long little(int size) {
        unsigned long long v = 0;
        for(int i = 0; i < size; ++i) v |= static_cast<unsigned long long>(next()) << (8 * i);
        return v;
    }
    long long integerValue(NopNode& node) {
        const std::uint8_t p = node.prefix;
        if(p <= 0x7F) return p;
        if(p >= 0xC0) return static_cast<long long>(p) - 256;
        switch(p) {
            case 0x80: return static_cast<long long>(little(1));
            case 0x81: return static_cast<long long>(little(2));
            case 0x82: return static_cast<long long>(little(4));
            case 0x83: return static_cast<long long>(little(8));
            case 0x84: return static_cast<std::int8_t>(little(1));
            case 0x85: return static_cast<std::int16_t>(little(2));
            case 0x86: return static_cast<std::int32_t>(little(4));
            case 0x87: return static_cast<long long>(little(8));
            default: throw std::runtime_error("not an integer");
        }
    }
    long long count() {
        NopNode n;
        n.prefix = next();
        return integerValue(n);
    }
    NopNode value() {
        NopNode node;
        node.prefix = next();
        const std::uint8_t p = node.prefix;
        if(p <= 0x87 || p >= 0xC0) {
            node.integer = integerValue(node);
        } else if(p == 0x88) {
            little(4);
        } else if(p == 0x89) {
            little(8);
        } else if(p == 0xB8) {
            node.integer = count();
            node.children.push_back(value());
        } else if(p == 0xB9 || p == 0xBA) {
            const long long n = count();
            for(long long i = 0; i < n; ++i) node.children.push_back(value());
        } else if(p == 0xBC || p == 0xBD) {
            const long long n = count();
            node.integer = n;
            for(long long i = 0; i < n; ++i) next();
        } else if(p == 0xBE) {
        } else {
            throw std::runtime_error("unexpected prefix");
        }
        return node;
    }

    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
};

}  // namespace test
}  // namespace zel
