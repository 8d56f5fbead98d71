// Our own semantic-version grammar: numbers of at most 16 bits, pre-release words alpha, beta and rc.
#include "zelvio/device/Version.hpp"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace zel {

struct Version::Impl {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    PreReleaseType type = PreReleaseType::NONE;
    std::optional<std::uint16_t> number;
    std::string buildInfo;
};

namespace {

constexpr const char* InvalidVersion = "Invalid version string";

// Reads one decimal number of at most 65535 at `pos`; leading zeros are allowed.
bool readNumber(const std::string& text, std::size_t& pos, std::uint16_t& out) {
    const std::size_t start = pos;
    std::uint32_t value = 0;
    while(pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        if(value > 65535) return false;
        ++pos;
    }
    if(pos == start) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool readChar(const std::string& text, std::size_t& pos, char c) {
    if(pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

std::string lower(std::string s) {
    for(auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* typeWord(Version::PreReleaseType type) {
    switch(type) {
        case Version::PreReleaseType::ALPHA:
            return "alpha";
        case Version::PreReleaseType::BETA:
            return "beta";
        case Version::PreReleaseType::RC:
            return "rc";
        default:
            return "";
    }
}

}  // namespace

Version::Version(const std::string& version) : pimpl(makePimpl<Impl>()) {
    std::string semantic = version;
    const auto plus = version.find('+');
    if(plus != std::string::npos) {
        semantic = version.substr(0, plus);
        pimpl->buildInfo = version.substr(plus + 1);
    }
    if(semantic.size() < 5) throw std::invalid_argument(InvalidVersion);

    std::size_t pos = 0;
    auto& v = *pimpl;
    if(!readNumber(semantic, pos, v.major) || !readChar(semantic, pos, '.') || !readNumber(semantic, pos, v.minor)
       || !readChar(semantic, pos, '.') || !readNumber(semantic, pos, v.patch)) {
        throw std::invalid_argument(InvalidVersion);
    }
    if(readChar(semantic, pos, '-')) {
        std::size_t end = pos;
        while(end < semantic.size() && std::isalpha(static_cast<unsigned char>(semantic[end]))) ++end;
        const auto word = lower(semantic.substr(pos, end - pos));
        if(word == "alpha") {
            v.type = PreReleaseType::ALPHA;
        } else if(word == "beta") {
            v.type = PreReleaseType::BETA;
        } else if(word == "rc") {
            v.type = PreReleaseType::RC;
        } else {
            throw std::invalid_argument(InvalidVersion);
        }
        pos = end;
        if(readChar(semantic, pos, '.')) {
            std::uint16_t number = 0;
            if(!readNumber(semantic, pos, number)) throw std::invalid_argument(InvalidVersion);
            v.number = number;
        }
    }
    if(pos != semantic.size()) throw std::invalid_argument(InvalidVersion);
}

Version::Version(std::uint32_t major,
                 std::uint32_t minor,
                 std::uint32_t patch,
                 PreReleaseType type,
                 std::optional<std::uint16_t> preReleaseNumber,
                 std::string buildInfo)
    : pimpl(makePimpl<Impl>()) {
    if(static_cast<std::uint16_t>(type) > 3) throw std::invalid_argument("Invalid pre-release type");
    pimpl->major = static_cast<std::uint16_t>(major);
    pimpl->minor = static_cast<std::uint16_t>(minor);
    pimpl->patch = static_cast<std::uint16_t>(patch);
    pimpl->type = type;
    if(type != PreReleaseType::NONE) pimpl->number = preReleaseNumber;
    pimpl->buildInfo = std::move(buildInfo);
}

bool Version::operator==(const Version& other) const {
    const auto& a = *pimpl;
    const auto& b = *other.pimpl;
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.type == b.type && a.number == b.number;
}

bool Version::operator<(const Version& other) const {
    const auto& a = *pimpl;
    const auto& b = *other.pimpl;
    if(a.major != b.major) return a.major < b.major;
    if(a.minor != b.minor) return a.minor < b.minor;
    if(a.patch != b.patch) return a.patch < b.patch;
    if(a.type != b.type) return static_cast<std::uint16_t>(a.type) < static_cast<std::uint16_t>(b.type);
    if(a.number && b.number) return *a.number < *b.number;
    return !a.number && b.number;
}

std::string Version::toStringSemver() const {
    const auto& v = *pimpl;
    auto text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if(v.type != PreReleaseType::NONE) {
        text += fmt::format("-{}", typeWord(v.type));
        if(v.number) text += fmt::format(".{}", *v.number);
    }
    return text;
}

std::string Version::toString() const {
    auto text = toStringSemver();
    if(!pimpl->buildInfo.empty()) text += "+" + pimpl->buildInfo;
    return text;
}

std::string Version::getBuildInfo() const {
    return pimpl->buildInfo;
}
std::uint16_t Version::getMajor() const {
    return pimpl->major;
}
std::uint16_t Version::getMinor() const {
    return pimpl->minor;
}
std::uint16_t Version::getPatch() const {
    return pimpl->patch;
}
Version::PreReleaseType Version::getPreReleaseType() const {
    return pimpl->type;
}
std::optional<std::uint16_t> Version::getPreReleaseNumber() const {
    return pimpl->number;
}

SemverPreReleaseKind convertPreReleaseToSemver(Version::PreReleaseType type) {
    if(static_cast<std::uint16_t>(type) > 3) throw std::invalid_argument("Invalid pre-release type");
    return static_cast<SemverPreReleaseKind>(type);
}

}  // namespace zel
