// The settings of a recording: record or replay, where to, how camera streams are encoded, how
// strongly the MCAP files are compressed and whether camera outputs are synchronised first.
#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/properties/VideoEncoderProperties.hpp"

namespace zel {

/// How a pipeline records itself (Pipeline::enableHolisticRecord()): where to, whether camera streams are
/// video-encoded on the device, how the MCAP files are compressed, and whether the cameras' frames are
/// matched by capture time.
struct RecordConfig {
    /// Whether the pipeline records, replays or does neither.
    enum class State : std::int32_t { RECORD = 0, REPLAY = 1, NONE = 2 };
    /// MCAP chunk compression; every level compresses (LZ4). Values above SLOWEST act as DEFAULT.
    enum class CompressionLevel : std::uint8_t { UNSPECIFIED = 0, FASTEST = 1, FAST = 2, DEFAULT = 3, SLOW = 4, SLOWEST = 5 };

    /// How camera streams are encoded before they are stored.
    struct VideoEncoding {
        /// Camera streams pass through the device's video encoder; false records raw frames.
        bool enabled = true;
        /// The target bitrate in bits per second (0: the encoder chooses).
        std::int32_t bitrate = 0;
        /// The codec and profile of the recorded video.
        VideoEncoderProperties::Profile profile = VideoEncoderProperties::Profile::H264_MAIN;
        /// Codes MJPEG without loss.
        bool lossless = false;
        /// The coding quality, 1 to 100.
        std::int32_t quality = 80;
    };

    /// Whether the configuration records, replays or does neither.
    State state = State::NONE;
    /// The folder the recording is written to (and packed into one archive there by the
    /// application's Pipeline::stop(), or else when the pipeline object is destroyed).
    std::filesystem::path outputDir;
    /// How camera streams are encoded.
    VideoEncoding videoEncoding;
    /// How strongly the MCAP chunks are compressed.
    CompressionLevel compressionLevel = CompressionLevel::DEFAULT;
    /// Matches the cameras' frames by capture time, so a replay gives frames of the same moments together.
    bool syncCameraOutputs = true;
};

/// Every key but the state; "profile" as its name ("" for a value outside the enumeration).
void to_json(nlohmann::json& j, const RecordConfig& config);
/// Every key is required; the encoder's four settings are read only when "enabled" is true.
void from_json(const nlohmann::json& j, RecordConfig& config);

namespace utility {

/// Decides from the value of ZELVIO_RECORD whether recording goes ahead: a directory (created when
/// missing) or an existing JSON file holding a configuration whose outputDir exists. On true `path`
/// is the directory to record into and `config` the configuration; on false the reason was logged.
bool checkRecordConfig(std::filesystem::path& path, RecordConfig& config);

}  // namespace utility
}  // namespace zel
