// Operating-system details kept out of the rest of the library: addresses, paths, thread names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/utility/JoiningThread.hpp"

namespace zel {
namespace utility {

/// Cuts `text` at every whole `delimiter` and trims white space off each item; empty items stay.
/// An empty text gives an empty list; an empty delimiter gives the trimmed text as the one item.
std::vector<std::string> splitList(const std::string& text, const std::string& delimiter);

}  // namespace utility

namespace platform {

/// The four address bytes in network order (first part at the lowest address); 0 for a bad text.
std::uint32_t getIPv4AddressAsBinary(const std::string& address);
std::string getIPv4AddressAsString(std::uint32_t binary);
bool isIPv4Address(const std::string& address);
/// The first IPv4 address that is not 127.0.0.1 on an interface whose name does not begin with
/// "lo"; "127.0.0.1" when there is none.
std::string getLocalIpAddress();

std::string getOSPlatform();
/// The version text from /etc/os-release, or "Linux".
std::string getOSVersion();

/// ZELVIO_CACHE_DIR, else $XDG_CACHE_HOME/zelvio, else $HOME/.cache/zelvio, else ./.cache; read
/// anew on every call; nothing is created.
std::filesystem::path getZelCacheDir();
/// Creates a new owner-only folder "zelvio_XXXXXX" in $TMPDIR (an absolute path) or else in /tmp and
/// returns its path with a trailing "/".
/// Throws std::runtime_error "Failed to create a unique temporary directory".
std::filesystem::path getTempPath();

/// Names the thread for the system; a name the system refuses (over 15 bytes) is ignored.
void setThreadName(JoiningThread& thread, const std::string& name);

/// True when `path` exists (links followed) and, with `directory`, is a directory.
bool checkPathExists(const std::filesystem::path& path, bool directory = false);
bool checkWritePermissions(const std::filesystem::path& path);
bool checkReadPermissions(const std::filesystem::path& path);
std::filesystem::path joinPaths(const std::filesystem::path& first, const std::filesystem::path& second);
/// The absolute form of `path` without its last element.
std::filesystem::path getDirFromPath(const std::filesystem::path& path);
/// Names of the regular files (links followed) directly inside `directory`, in directory order.
/// Throws std::runtime_error "Path does not exist or is not a directory: <path>".
std::vector<std::string> getFilenamesInDirectory(const std::filesystem::path& directory);

}  // namespace platform
}  // namespace zel
