// The record tests' independent reader of MCAP files: @mcap/core, run in Node.js by mcap_check.js
// beside this file, from the test tools the set-up installs.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/Oracle.hpp"

namespace zel::test {

/// Whether the set-up installed the reader; tests that need it skip without it.
inline bool haveMcapReader() {
    return std::filesystem::exists(std::filesystem::path(ZELVIO_RECORD_NODE_TOOLS) / "@mcap" / "core");
}

/// The shell command that runs the reader's `verb` on `arguments`, each quoted.
inline std::string mcapCommand(const std::string& verb, std::initializer_list<std::string> arguments) {
    std::string command = std::string("NODE_PATH='") + ZELVIO_RECORD_NODE_TOOLS + "' node '" + ZELVIO_MCAP_SCRIPT + "' " + verb;
    for(const auto& argument : arguments) command += " '" + argument + "'";
    return command;
}

/// What the reader's `verb` printed on `arguments` and its exit code (0 when it read them).
inline std::pair<std::string, int> runMcapReader(const std::string& verb, std::initializer_list<std::string> arguments) {
    return runShell(mcapCommand(verb, arguments));
}

}  // namespace zel::test
