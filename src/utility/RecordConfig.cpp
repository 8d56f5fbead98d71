// The recording settings in JSON, and the check of a ZELVIO_RECORD target.
#include "zelvio/utility/RecordConfig.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "zelvio/utility/Platform.hpp"

namespace zel {

namespace {

using Profile = VideoEncoderProperties::Profile;

std::string profileName(Profile profile) {
    switch(profile) {
        case Profile::H264_BASELINE:
            return "H264_BASELINE";
        case Profile::H264_HIGH:
            return "H264_HIGH";
        case Profile::H264_MAIN:
            return "H264_MAIN";
        case Profile::H265_MAIN:
            return "H265_MAIN";
        case Profile::MJPEG:
            return "MJPEG";
    }
    return "";
}

Profile profileFromName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if(name == "h264_baseline" || name == "avc_baseline") return Profile::H264_BASELINE;
    if(name == "h264_high" || name == "avc_high") return Profile::H264_HIGH;
    if(name == "h264_main" || name == "avc_main" || name == "h264" || name == "avc") return Profile::H264_MAIN;
    if(name == "h265_main" || name == "hevc_main" || name == "h265" || name == "hevc") return Profile::H265_MAIN;
    return Profile::MJPEG;
}

// A JSON number (a fraction truncated toward zero) or a boolean, refused outside [low, high].
std::int64_t integerIn(const nlohmann::json& value, const char* key, std::int64_t low, std::int64_t high, bool booleanAllowed) {
    double number = 0.0;
    if(value.is_boolean() && booleanAllowed) {
        number = value.get<bool>() ? 1.0 : 0.0;
    } else if(value.is_number_integer() && value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if(v > static_cast<std::uint64_t>(high)) throw std::out_of_range(fmt::format("\"{}\" value {} is out of range", key, v));
        return static_cast<std::int64_t>(v);
    } else if(value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if(v < low || v > high) throw std::out_of_range(fmt::format("\"{}\" value {} is out of range", key, v));
        return v;
    } else if(value.is_number_float()) {
        number = std::trunc(value.get<double>());
    } else {
        throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" must be a number, not {}", key, value.type_name()), &value);
    }
    // Checked before the conversion: a float beyond the target's range has no integer value.
    if(!(number >= static_cast<double>(low) && number <= static_cast<double>(high))) {
        throw std::out_of_range(fmt::format("\"{}\" value {} is out of range", key, number));
    }
    return static_cast<std::int64_t>(number);
}

}  // namespace

void to_json(nlohmann::json& j, const RecordConfig& config) {
    const auto& video = config.videoEncoding;
    j = nlohmann::json{{"outputDir", config.outputDir.native()},
                       {"videoEncoding",
                        {{"enabled", video.enabled},
                         {"bitrate", video.bitrate},
                         {"profile", profileName(video.profile)},
                         {"lossless", video.lossless},
                         {"quality", video.quality}}},
                       {"compressionLevel", static_cast<unsigned>(config.compressionLevel)},
                       {"syncCameraOutputs", config.syncCameraOutputs}};
}

void from_json(const nlohmann::json& j, RecordConfig& config) {
    const auto& video = j.at("videoEncoding");
    config.videoEncoding.enabled = video.at("enabled").get<bool>();
    if(config.videoEncoding.enabled) {
        constexpr auto low = std::numeric_limits<std::int32_t>::min();
        constexpr auto high = std::numeric_limits<std::int32_t>::max();
        config.videoEncoding.bitrate = static_cast<std::int32_t>(integerIn(video.at("bitrate"), "bitrate", low, high, true));
        config.videoEncoding.profile = profileFromName(video.at("profile").get<std::string>());
        config.videoEncoding.lossless = video.at("lossless").get<bool>();
        config.videoEncoding.quality = static_cast<std::int32_t>(integerIn(video.at("quality"), "quality", low, high, true));
    }
    config.compressionLevel = static_cast<RecordConfig::CompressionLevel>(integerIn(j.at("compressionLevel"), "compressionLevel", 0, 255, false));
    config.syncCameraOutputs = j.at("syncCameraOutputs").get<bool>();
    config.outputDir = j.at("outputDir").get<std::string>();
}

namespace utility {

bool checkRecordConfig(std::filesystem::path& path, RecordConfig& config) {
    if(!platform::checkPathExists(path, false)) {
        if(path.extension() == ".json") {
            spdlog::warn("ZELVIO_RECORD path does not exist or is invalid. Record disabled.");
            return false;
        }
        std::filesystem::create_directories(path);
    }
    if(platform::checkPathExists(path, true)) {
        config.outputDir = path;
        return true;
    }
    if(path.extension() == ".json") {
        RecordConfig read;
        try {
            std::ifstream in(path);
            if(!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
            from_json(nlohmann::json::parse(in), read);
        } catch(const std::exception& e) {
            spdlog::warn("Error while processing ZELVIO_RECORD json file: {}. Record disabled.", e.what());
            return false;
        }
        config = read;
        if(platform::checkPathExists(config.outputDir, true)) {
            path = config.outputDir;
            return true;
        }
        spdlog::warn("ZELVIO_RECORD outputDir is not a directory. Record disabled.");
        return false;
    }
    spdlog::warn("ZELVIO_RECORD path is not a directory or a json file. Record disabled.");
    return false;
}

}  // namespace utility
}  // namespace zel
