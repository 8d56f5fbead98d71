// Runs a fuzz target without libFuzzer, for the test suite's short bounded runs: every seed named on
// the command line (files, or folders of files) first, then mutations of them drawn from a fixed
// random sequence (so a failing run repeats) until -seconds=N have passed or -runs=N inputs were
// tried. A sanitizer report, an abort or an exception out of the target fails the run; with
// -artifact=<path> each input is written there before it runs, so the one that failed is kept.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Mutated inputs stay this small: the targets' seeds are replies and requests of a few KiB.
constexpr std::size_t kMaxInputSize = 64 * 1024;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void collectSeeds(const fs::path& path, std::vector<Bytes>& seeds) {
    if(fs::is_directory(path)) {
        std::vector<fs::path> files;
        for(const auto& entry : fs::recursive_directory_iterator(path)) {
            if(entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for(const auto& file : files) seeds.push_back(readFile(file));
    } else if(fs::is_regular_file(path)) {
        seeds.push_back(readFile(path));
    } else {
        std::fprintf(stderr, "no seed at %s\n", path.c_str());
        std::exit(2);
    }
}

// Pieces of the formats the targets read: separators of their inputs, JSON and HTTP syntax, and
// numbers at the edges of the types they end up in.
const std::vector<std::string_view>& tokens() {
    static const std::vector<std::string_view> list = {
        "\n@@\n", "\r\n", "\r\n\r\n", ":", "{", "}", "[", "]", "\"", ",", "null", "true", "false", "0", "-1", "1e999", "-1e308", "4294967296",
        "18446744073709551616", "9223372036854775807", "Content-Length: ", "Transfer-Encoding: chunked", "HTTP/1.1 200 OK", "GET /", "..", "%00", "%2e%2e/",
        "\\u0000", "\xff\xfe",
    };
    return list;
}

class Mutator {
   public:
    explicit Mutator(const std::vector<Bytes>& seeds) : seeds_(seeds), random_(0x5eed) {}

    Bytes next() {
        Bytes input = seeds_.empty() ? Bytes() : seeds_[pick(seeds_.size())];
        const std::size_t steps = 1 + pick(4);
        for(std::size_t i = 0; i < steps; ++i) mutate(input);
        if(input.size() > kMaxInputSize) input.resize(kMaxInputSize);
        return input;
    }

   private:
    std::size_t pick(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    void mutate(Bytes& input) {
        switch(pick(7)) {
            case 0:  // flip a bit
                if(!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:  // any byte
                if(!input.empty()) input[pick(input.size())] = static_cast<std::uint8_t>(pick(256));
                break;
            case 2: {  // insert random bytes
                const std::size_t at = pick(input.size() + 1);
                Bytes added(1 + pick(8));
                for(auto& byte : added) byte = static_cast<std::uint8_t>(pick(256));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
                break;
            }
            case 3: {  // cut a range
                if(input.empty()) break;
                const std::size_t at = pick(input.size());
                const std::size_t length = 1 + pick(std::min<std::size_t>(input.size() - at, 64));
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + length));
                break;
            }
            case 4: {  // repeat a range
                if(input.empty()) break;
                const std::size_t at = pick(input.size());
                const std::size_t length = 1 + pick(std::min<std::size_t>(input.size() - at, 64));
                const Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + length));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), piece.begin(), piece.end());
                break;
            }
            case 5: {  // a token of the formats
                const auto token = tokens()[pick(tokens().size())];
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), token.begin(), token.end());
                break;
            }
            default: {  // the tail of another seed
                if(seeds_.empty()) break;
                const Bytes& other = seeds_[pick(seeds_.size())];
                input.resize(pick(input.size() + 1));
                input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(pick(other.size() + 1)), other.end());
                break;
            }
        }
    }

    const std::vector<Bytes>& seeds_;
    std::mt19937_64 random_;
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    unsigned long long runs = 0;
    std::string artifact;
    std::vector<Bytes> seeds;
    for(int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if(startsWith(argument, "-seconds=")) {
            seconds = std::strtod(argv[i] + 9, nullptr);
        } else if(startsWith(argument, "-runs=")) {
            runs = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if(startsWith(argument, "-artifact=")) {
            artifact = std::string(argument.substr(10));
        } else {
            collectSeeds(argv[i], seeds);
        }
    }
    const auto runOne = [&](const Bytes& input) {
        if(!artifact.empty()) std::ofstream(artifact, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        // A copy holds exactly the input's bytes (a mutated input may have room behind them), so ASan
        // sees a read past its end.
        const Bytes copy(input);
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
    };
    unsigned long long done = 0;
    for(const auto& seed : seeds) {
        runOne(seed);
        ++done;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Mutator mutator(seeds);
    while(runs == 0 ? std::chrono::steady_clock::now() < deadline : done < runs) {
        runOne(mutator.next());
        ++done;
    }
    std::printf("%zu seeds, %llu inputs run\n", seeds.size(), done);
    if(!artifact.empty()) std::remove(artifact.c_str());
    return 0;
}
