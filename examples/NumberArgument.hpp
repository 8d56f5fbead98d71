// The examples' reading of a whole-number command-line argument.
#pragma once

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace example {

// A number from `lowest` to `highest` given on the command line, or `fallback` when it was left out;
// anything else is an error that names the argument, so the example ends with a message instead of
// a wrong value (a negative count never reached, a lens position past 255 wrapped round).
inline int numberArgument(int argc, char** argv, int index, int fallback, int lowest = 1, int highest = INT_MAX) {
    if(argc <= index) return fallback;
    std::size_t used = 0;
    try {
        const int value = std::stoi(argv[index], &used);
        if(argv[index][used] == '\0' && value >= lowest && value <= highest) return value;
    } catch(const std::exception&) {
        // reported below
    }
    throw std::runtime_error("argument " + std::to_string(index) + " is not a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest)
                             + ": '" + argv[index] + "'");
}

}  // namespace example
