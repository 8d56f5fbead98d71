// An xz-compressed tar archive unpacked once in memory, served member by member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class TarXzAccessor {
   public:
    /// Unpacks every member; throws std::runtime_error when the bytes do not open as tar.xz.
    explicit TarXzAccessor(const std::vector<std::uint8_t>& archiveData);

    /// A copy of the member stored under exactly `path`, or nothing.
    std::optional<std::vector<std::uint8_t>> getFile(const std::string& path) const;

   private:
    std::map<std::string, std::vector<std::uint8_t>> resourceMap;
};

}  // namespace zel
