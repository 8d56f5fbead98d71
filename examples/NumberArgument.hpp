// The examples' reading of a whole-number command-line argument.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace example {

// A number given on the command line, or `fallback` when it was left out; anything else is an error
// that names the argument, so the example ends with a message instead of a wrong value.
inline int numberArgument(int argc, char** argv, int index, int fallback) {
    if(argc <= index) return fallback;
    std::size_t used = 0;
    try {
        const int value = std::stoi(argv[index], &used);
        if(argv[index][used] == '\0') return value;
    } catch(const std::exception&) {
        // reported below
    }
    throw std::runtime_error("argument " + std::to_string(index) + " is not a whole number: '" + argv[index] + "'");
}

}  // namespace example
