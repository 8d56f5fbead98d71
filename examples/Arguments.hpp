// The examples' reading of their command-line arguments: each is checked before any device is
// sought, so a wrong one ends the example at once with a message that names it.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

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

// What an example takes on its command line, and what it says about itself under --help.
struct Usage {
    const char* synopsis;  // the name and the arguments, each in brackets: all may be left out
    const char* summary;   // what the example does and what each argument means
    int arguments;         // how many arguments it reads at most
};

// Reads the command line's shape before anything else: --help (or -h) prints the usage and says the
// example is to end (false); an option it does not know, or more arguments than it reads, is a mistake
// (a name or a number in the wrong place, a flag from another program) that ends it with the usage,
// not something taken for a folder or a device name. An argument that starts with '-' and a digit is
// a number, checked where it is read.
inline bool readCommandLine(int argc, char** argv, const Usage& usage) {
    for(int i = 1; i < argc; ++i) {
        const std::string given = argv[i];
        if(given == "--help" || given == "-h") {
            std::cout << "usage: " << usage.synopsis << "\n" << usage.summary;
            return false;
        }
        if(given.size() > 1 && given[0] == '-' && (given[1] < '0' || given[1] > '9') && given[1] != '.') {
            throw std::runtime_error("unknown option '" + given + "' (usage: " + usage.synopsis + "; --help says more)");
        }
    }
    if(argc - 1 > usage.arguments) {
        throw std::runtime_error("unexpected argument " + std::to_string(usage.arguments + 1) + ": '" + argv[usage.arguments + 1] + "' (usage: " + usage.synopsis
                                 + ")");
    }
    return true;
}

// The folder the example writes into, made now (with its parents) and known to be writable, so that
// a folder it cannot use ends the example before the device is opened, not after its first frames.
inline std::filesystem::path outputFolderArgument(int argc, char** argv, int index, const char* fallback) {
    const std::string given = argc > index ? argv[index] : fallback;
    if(given.empty()) throw std::runtime_error("argument " + std::to_string(index) + " is empty: it names the output folder");
    std::error_code error;
    const auto folder = std::filesystem::absolute(given, error);
    if(!error) std::filesystem::create_directories(folder, error);
    if(!error && !std::filesystem::is_directory(folder, error)) error = std::make_error_code(std::errc::not_a_directory);
    if(!error && ::access(folder.c_str(), W_OK | X_OK) != 0) error = std::error_code(errno, std::generic_category());
    if(error) throw std::runtime_error("cannot write into the output folder '" + given + "': " + error.message());
    return folder;
}

// The file the example writes, opened now for the same reason.
inline std::ofstream outputFileArgument(int argc, char** argv, int index, const char* fallback, std::filesystem::path& path) {
    const std::string given = argc > index ? argv[index] : fallback;
    if(given.empty()) throw std::runtime_error("argument " + std::to_string(index) + " is empty: it names the output file");
    std::error_code error;
    path = std::filesystem::absolute(given, error);
    std::error_code absent;  // a file not there yet is what is expected
    if(!error && std::filesystem::is_directory(path, absent)) error = std::make_error_code(std::errc::is_a_directory);
    std::ofstream file;
    if(!error) {
        file.open(path, std::ios::binary);
        if(!file) error = std::error_code(errno, std::generic_category());
    }
    if(error) throw std::runtime_error("cannot write the output file '" + given + "': " + error.message());
    return file;
}

// A file the example reads (`what` names it in the message), known to be there and readable; empty
// when the argument was left out.
inline std::filesystem::path inputFileArgument(int argc, char** argv, int index, const std::string& what) {
    if(argc <= index) return {};
    const std::string given = argv[index];
    if(given.empty()) return {};
    std::error_code error;
    const auto status = std::filesystem::status(given, error);
    if(!error && !std::filesystem::exists(status)) error = std::make_error_code(std::errc::no_such_file_or_directory);
    if(!error && std::filesystem::is_directory(status)) error = std::make_error_code(std::errc::is_a_directory);
    if(!error && ::access(given.c_str(), R_OK) != 0) error = std::error_code(errno, std::generic_category());
    if(error) throw std::runtime_error("cannot read the " + what + " '" + given + "': " + error.message());
    return std::filesystem::absolute(given);
}

}  // namespace example
