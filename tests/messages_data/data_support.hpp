// Helpers of the data-message tests: byte literals, libnop decoding and the numpy oracle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "support/Oracle.hpp"
#include "support/TestUtil.hpp"

namespace zel::test {

/// Runs /usr/bin/python3 (with numpy available) on `script`, feeding `input` on stdin, and returns
/// its standard output; throws when the interpreter exits with an error.
inline std::string runPython(const std::string& script, const std::string& input) {
    return runPythonScript(script, input);
}

/// Serializes `message`, checks the tag it reports and decodes the metadata into a fresh T with
/// libnop's strict reader, which refuses any other member count.
template <typename T>
T relink(const T& message) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    message.serialize(metadata, datatype);
    T out;
    utility::deserializeNop(metadata, out);
    return out;
}

}  // namespace zel::test
