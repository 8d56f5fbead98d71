// Platform utilities: list splitting, IPv4 text, host identity, cache and temporary folders, paths.
#include "zelvio/utility/Platform.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "PlatformDetail.hpp"

namespace zel {
namespace utility {
namespace {

// Wraps libc and std::filesystem calls in functions that keep no state of their own. Small helpers
// carry the shared rules: list items lose their outer blanks here, and an environment value must
// be non-empty before it can choose a folder. A failed lookup mostly yields a plain fallback such
// as false, 0, the loopback address or "Linux", while a temporary folder that cannot be made or a
// bad directory to list throws.
std::string trim(const std::string& text) {
    const char* const blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if(first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

// Empty text gives no items, but empty items between delimiters are kept: " a, b ,," split at ","
// gives "a", "b", "" and "".
std::vector<std::string> splitList(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> items;
    if(text.empty()) return items;
    // An empty delimiter would be found at `start` again and again without moving on, so the text
    // stays one item.
    if(delimiter.empty()) return {trim(text)};
    std::size_t start = 0;
    for(;;) {
        const auto found = text.find(delimiter, start);
        if(found == std::string::npos) {
            items.push_back(trim(text.substr(start)));
            break;
        }
        items.push_back(trim(text.substr(start, found - start)));
        start = found + delimiter.size();
    }
    return items;
}

}  // namespace utility

namespace platform {
namespace {

// An environment value that is set to the empty string counts as unset.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

std::uint32_t getIPv4AddressAsBinary(const std::string& address) {
    in_addr parsed{};
    if(address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
    return parsed.s_addr;
}

// Expects network byte order, as getIPv4AddressAsBinary returns it.
std::string getIPv4AddressAsString(std::uint32_t binary) {
    in_addr address{};
    address.s_addr = binary;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

bool isIPv4Address(const std::string& address) {
    in_addr parsed{};
    return !address.empty() && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Takes the first IPv4 address in the system's list that is not loopback, so with several
// interfaces the list order decides.
std::string getLocalIpAddress() {
    const std::string loopback = "127.0.0.1";
    ifaddrs* list = nullptr;
    if(getifaddrs(&list) != 0) return loopback;
    std::string result = loopback;
    for(const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test has to come before the family
        // is read.
        if(entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const std::string text = getIPv4AddressAsString(address->sin_addr.s_addr);
        const bool loopbackName = entry->ifa_name != nullptr && std::strncmp(entry->ifa_name, "lo", 2) == 0;
        if(text != loopback && !loopbackName) {
            result = text;
            break;
        }
    }
    // getifaddrs allocated the list; the loop leaves by break, not return, so that this is
    // reached.
    freeifaddrs(list);
    return result;
}

std::string getOSPlatform() {
    return "Linux";
}

namespace detail {

std::string readOsVersion(const std::filesystem::path& osRelease) {
    std::ifstream file(osRelease);
    if(!file) return "Linux";
    // In order of preference.
    const char* const keys[] = {"VERSION", "PRETTY_NAME", "VERSION_ID", "VERSION_CODENAME"};
    // Values are collected first and chosen afterwards, so the order of lines in the file does not
    // matter; of a repeated key the last one counts.
    std::string values[4];
    std::string line;
    while(std::getline(file, line)) {
        const auto equals = line.find('=');
        if(equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // Takes off one pair of double quotes; the size test keeps a lone quote from counting as
        // both ends.
        if(value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        for(int i = 0; i < 4; ++i) {
            if(key == keys[i]) values[i] = value;
        }
    }
    for(const auto& value : values) {
        if(!value.empty()) return value;
    }
    return "Linux";
}

}  // namespace detail

std::string getOSVersion() {
    return detail::readOsVersion("/etc/os-release");
}

// The first variable is used as the folder itself, while the next two get a subfolder added. The
// path is only put together, not created, and the last resort depends on the working directory.
std::filesystem::path getZelCacheDir() {
    if(const char* dir = nonEmptyEnv("ZELVIO_CACHE_DIR")) return std::filesystem::path(dir);
    if(const char* xdg = nonEmptyEnv("XDG_CACHE_HOME")) return std::filesystem::path(xdg) / "zelvio";
    if(const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / ".cache" / "zelvio";
    return std::filesystem::current_path() / ".cache";
}

std::filesystem::path getTempPath() {
    // The user's temporary folder when it names one by an absolute path, else /tmp.
    std::string base = "/tmp";
    if(const char* dir = nonEmptyEnv("TMPDIR"); dir != nullptr && dir[0] == '/') base = dir;
    while(base.size() > 1 && base.back() == '/') base.pop_back();
    // A base of "/" becomes empty so that the path does not begin with two slashes.
    std::string pattern = (base == "/" ? std::string() : base) + "/zelvio_XXXXXX";
    // mkdtemp creates the directory and writes its real name over the X's in `pattern`, which is
    // why the string must be writable and is returned below.
    if(mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Failed to create a unique temporary directory");
    return pattern + "/";
}

void setThreadName(JoiningThread& thread, const std::string& name) {
    // Linux refuses names over 15 bytes; the thread then keeps its name, which is fine for a label.
    pthread_setname_np(thread.native_handle(), name.c_str());
}

// Symbolic links are followed, so a link whose target is gone counts as missing.
bool checkPathExists(const std::filesystem::path& path, bool directory) {
    const auto status = std::filesystem::status(path);
    if(!std::filesystem::exists(status)) return false;
    return !directory || std::filesystem::is_directory(status);
}

// access tests the real user id, not the effective one, and a missing path gives false.
bool checkWritePermissions(const std::filesystem::path& path) {
    return access(path.c_str(), W_OK) == 0;
}

bool checkReadPermissions(const std::filesystem::path& path) {
    return access(path.c_str(), R_OK) == 0;
}

// An absolute `second` replaces `first`: "/a" and "/b" give "/b".
std::filesystem::path joinPaths(const std::filesystem::path& first, const std::filesystem::path& second) {
    return first / second;
}

// Made absolute first, so a bare file name yields the working directory instead of an empty path.
std::filesystem::path getDirFromPath(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).parent_path();
}

std::vector<std::string> getFilenamesInDirectory(const std::filesystem::path& directory) {
    if(!checkPathExists(directory, true)) {
        throw std::runtime_error("Path does not exist or is not a directory: " + directory.string());
    }
    std::vector<std::string> names;
    // Lists this level only, in no particular order.
    for(const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::error_code error;
        // With the error code, an entry that vanishes or cannot be examined is left out instead of
        // ending the listing with an exception.
        if(std::filesystem::is_regular_file(entry.path(), error)) names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace platform
}  // namespace zel
