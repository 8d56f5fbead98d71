// The python3-opencv reference of the rectification tests: rectify_reference.py run on a request.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "betautil/NumpyOracle.hpp"

namespace zel {
namespace test {

/// What rectify_reference.py answers to `request` (its keys are the script's).
inline nlohmann::json rectifyReference(const nlohmann::json& request) {
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/tests/rectify/rectify_reference.py");
    std::stringstream script;
    script << file.rdbuf();
    const auto text = request.dump();
    return nlohmann::json::parse(runPython(script.str(), std::vector<std::uint8_t>(text.begin(), text.end())));
}

}  // namespace test
}  // namespace zel
