// Which toolkit versions can run a blob of a given blob version, and version names.
#include "zelvio/device/OpenVINO.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

using BlobVersion = std::pair<std::uint32_t, std::uint32_t>;

// Tells which toolkit versions can run a blob, from two constant tables keyed by the blob's major
// and minor version. This one lists every match and serves getBlobSupportedVersions and
// areVersionsBlobCompatible; the next picks a single version for getBlobVersion. Both hold the
// same keys, so a new blob version needs an entry in each. The name functions are separate and
// build on getVersions.
const std::map<BlobVersion, std::vector<OpenVINO::Version>> blobVersionToOpenvinoMapping = {
    {{5, 0}, {OpenVINO::VERSION_2020_3, OpenVINO::VERSION_UNIVERSAL}},
    {{6, 0},
     {OpenVINO::VERSION_2020_4,
      OpenVINO::VERSION_2021_1,
      OpenVINO::VERSION_2021_2,
      OpenVINO::VERSION_2021_3,
      OpenVINO::VERSION_2021_4,
      OpenVINO::VERSION_2022_1,
      OpenVINO::VERSION_UNIVERSAL}},
    {{2020, 3}, {OpenVINO::VERSION_2020_3, OpenVINO::VERSION_UNIVERSAL}},
    {{2020, 4}, {OpenVINO::VERSION_2020_4, OpenVINO::VERSION_UNIVERSAL}},
    {{2021, 1}, {OpenVINO::VERSION_2021_1, OpenVINO::VERSION_UNIVERSAL}},
    {{2021, 2}, {OpenVINO::VERSION_2021_2, OpenVINO::VERSION_UNIVERSAL}},
    {{2021, 3}, {OpenVINO::VERSION_2021_3, OpenVINO::VERSION_UNIVERSAL}},
    {{2021, 4}, {OpenVINO::VERSION_2021_4, OpenVINO::VERSION_UNIVERSAL}},
    {{2022, 1}, {OpenVINO::VERSION_2022_1, OpenVINO::VERSION_UNIVERSAL}},
};

// One answer per blob version. Blob version 6.0 fits six numbered toolkits, and the newest of
// them, 2022.1, is chosen.
const std::map<BlobVersion, OpenVINO::Version> blobVersionToOpenvinoGuessMapping = {
    {{5, 0}, OpenVINO::VERSION_2020_3},
    {{6, 0}, OpenVINO::VERSION_2022_1},
    {{2020, 3}, OpenVINO::VERSION_2020_3},
    {{2020, 4}, OpenVINO::VERSION_2020_4},
    {{2021, 1}, OpenVINO::VERSION_2021_1},
    {{2021, 2}, OpenVINO::VERSION_2021_2},
    {{2021, 3}, OpenVINO::VERSION_2021_3},
    {{2021, 4}, OpenVINO::VERSION_2021_4},
    {{2022, 1}, OpenVINO::VERSION_2022_1},
};

bool contains(const std::vector<OpenVINO::Version>& list, OpenVINO::Version version) {
    for(auto v : list) {
        if(v == version) return true;
    }
    return false;
}

}  // namespace

// VERSION_UNIVERSAL is left out, so parseVersionName, which searches this list, does not accept
// "universal".
std::vector<OpenVINO::Version> OpenVINO::getVersions() {
    return {VERSION_2020_3, VERSION_2020_4, VERSION_2021_1, VERSION_2021_2, VERSION_2021_3, VERSION_2021_4, VERSION_2022_1};
}

std::string OpenVINO::getVersionName(Version version) {
    switch(version) {
        case VERSION_2020_3:
            return "2020.3";
        case VERSION_2020_4:
            return "2020.4";
        case VERSION_2021_1:
            return "2021.1";
        case VERSION_2021_2:
            return "2021.2";
        case VERSION_2021_3:
            return "2021.3";
        case VERSION_2021_4:
            return "2021.4";
        case VERSION_2022_1:
            return "2022.1";
        case VERSION_UNIVERSAL:
            return "universal";
    }
    // Reached only by a value outside the enumerators above, such as a cast integer.
    throw std::logic_error("OpenVINO - Unknown version enum specified");
}

// Needs an exact match: "2021.4" is found, "2021.4.0" throws.
OpenVINO::Version OpenVINO::parseVersionName(const std::string& versionString) {
    for(auto version : getVersions()) {
        if(getVersionName(version) == versionString) return version;
    }
    throw std::logic_error("OpenVINO - Cannot parse version name: " + versionString);
}

// An unknown blob version gives an empty list, where getBlobVersion throws.
std::vector<OpenVINO::Version> OpenVINO::getBlobSupportedVersions(std::uint32_t majorVersion, std::uint32_t minorVersion) {
    const auto it = blobVersionToOpenvinoMapping.find({majorVersion, minorVersion});
    if(it == blobVersionToOpenvinoMapping.end()) return {};
    return it->second;
}

OpenVINO::Version OpenVINO::getBlobVersion(std::uint32_t majorVersion, std::uint32_t minorVersion) {
    // at() throws std::out_of_range for an unknown pair; the Blob constructor lets that through.
    return blobVersionToOpenvinoGuessMapping.at({majorVersion, minorVersion});
}

OpenVINO::Version OpenVINO::getBlobLatestSupportedVersion(std::uint32_t, std::uint32_t) {
    return VERSION_UNIVERSAL;
}

// The map iterates in key order, so 5.0 and 6.0 come before the 2020.x to 2022.x entries, and the
// result relies on it. 2020.4 with 2022.1 meets first in 6.0, which lists both: true. 2020.3 with
// 2021.1 stops at 5.0, which lists only the first: false. If the 2020.4 entry came before 6.0, the
// first pair would fail.
bool OpenVINO::areVersionsBlobCompatible(Version v1, Version v2) {
    if(v1 == VERSION_UNIVERSAL || v2 == VERSION_UNIVERSAL) return true;
    // The first blob version that knows either toolkit decides: both in its list, or neither runs the other's blobs.
    for(const auto& entry : blobVersionToOpenvinoMapping) {
        const bool has1 = contains(entry.second, v1);
        const bool has2 = contains(entry.second, v2);
        if(has1 && has2) return true;
        if(has1 || has2) return false;
    }
    // Only reached when no entry lists either version.
    logger::error("OpenVINO - version compatibility check with invalid values or unknown blob version");
    return false;
}

}  // namespace zel
