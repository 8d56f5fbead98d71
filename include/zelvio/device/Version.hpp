// Semantic versions of device firmware and bootloaders: parse, build from numbers, compare, print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/utility/Pimpl.hpp"

namespace zel {

class Version {
   public:
    enum class PreReleaseType : std::uint16_t { ALPHA = 0, BETA = 1, RC = 2, NONE = 3 };

    /// Parses "major.minor.patch[-alpha|beta|rc[.n]][+build]"; throws std::invalid_argument
    /// "Invalid version string" for anything else.
    explicit Version(const std::string& version);
    /// Each number keeps its low 16 bits; with type NONE the pre-release number is dropped.
    Version(std::uint32_t major,
            std::uint32_t minor,
            std::uint32_t patch,
            PreReleaseType type = PreReleaseType::NONE,
            std::optional<std::uint16_t> preReleaseNumber = std::nullopt,
            std::string buildInfo = "");

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const {
        return !(*this == other);
    }
    bool operator<(const Version& other) const;
    bool operator>(const Version& other) const {
        return other < *this;
    }
    bool operator<=(const Version& other) const {
        return !(other < *this);
    }
    bool operator>=(const Version& other) const {
        return !(*this < other);
    }

    /// Semantic text plus "+" and the build info when there is one.
    std::string toString() const;
    /// Semantic text alone, e.g. 2.1.0-rc.4.
    std::string toStringSemver() const;
    std::string getBuildInfo() const;

    std::uint16_t getMajor() const;
    std::uint16_t getMinor() const;
    std::uint16_t getPatch() const;
    PreReleaseType getPreReleaseType() const;
    std::optional<std::uint16_t> getPreReleaseNumber() const;

   private:
    struct Impl;
    Pimpl<Impl> pimpl;
};

/// The numbering of pre-release kinds in the semantic-version parser we use (same numbers 0 to 3).
enum class SemverPreReleaseKind : std::uint16_t { ALPHA = 0, BETA = 1, RC = 2, NONE = 3 };

/// Throws std::invalid_argument "Invalid pre-release type" above 3.
SemverPreReleaseKind convertPreReleaseToSemver(Version::PreReleaseType type);

}  // namespace zel
