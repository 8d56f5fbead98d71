// The emulated device's logged requests, decoded by Debian's python3-msgpack rather than by our own
// MessagePack code.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"

namespace pipetest {

// Decodes one logged request (hex) with python3-msgpack and returns its argument list as JSON
// (byte strings become arrays of numbers).
inline nlohmann::json argumentsOf(const std::string& requestHex, const std::filesystem::path& dir) {
    const std::filesystem::path in = dir / "request.hex";
    const std::filesystem::path out = dir / "request.json";
    std::ofstream(in) << requestHex;
    const std::string script =
        "import sys, json, msgpack\n"
        "data = bytes.fromhex(open(sys.argv[1]).read().strip())\n"
        "u = msgpack.Unpacker(raw=False, strict_map_key=False)\n"
        "u.feed(data)\n"
        "items = list(u)\n"
        "if len(items) == 1 and isinstance(items[0], list): items = items[0]\n"
        "def plain(o):\n"
        "    if isinstance(o, (bytes, bytearray)): return list(o)\n"
        "    raise TypeError(type(o))\n"
        "json.dump({'args': items[-1]}, open(sys.argv[2], 'w'), default=plain)\n";
    const std::filesystem::path py = dir / "decode.py";
    std::ofstream(py) << script;
    const std::string command = "/usr/bin/python3 '" + py.string() + "' '" + in.string() + "' '" + out.string() + "'";
    if(std::system(command.c_str()) != 0) throw std::runtime_error("python3-msgpack could not read the request");
    return nlohmann::json::parse(std::ifstream(out)).at("args");
}

inline nlohmann::json loggedArguments(zel::test::Emulator& emu, const std::string& name) {
    for(const auto& call : emu.control().calls()) {
        if(call.at("name") == name) return argumentsOf(call.at("request").get<std::string>(), emu.directory());
    }
    throw std::runtime_error("no call " + name);
}

}  // namespace pipetest
