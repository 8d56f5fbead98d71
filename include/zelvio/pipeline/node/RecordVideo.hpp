// The host node that records a video stream while the pipeline runs: the frames to a video file,
// each frame's metadata to an MCAP file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace node {

class RecordVideo : public NodeCRTP<ThreadedHostNode, RecordVideo, true> {
   public:
    static constexpr const char* NAME = "RecordVideo";

    /// Raw image frames, or encoded frames from a video encoder's "out".
    Input input{*this, {"input", "", true, 15, {{DatatypeEnum::ImgFrame, false}, {DatatypeEnum::EncodedFrame, false}}, false}};

    /// Empty: no metadata is recorded.
    RecordVideo& setRecordMetadataFile(const std::filesystem::path& path);
    std::filesystem::path getRecordMetadataFile() const;
    /// Must be set before the node runs (".mp4" for encoded frames, ".avi" or ".mkv" for raw ones).
    RecordVideo& setRecordVideoFile(const std::filesystem::path& path);
    std::filesystem::path getRecordVideoFile() const;
    RecordVideo& setCompressionLevel(RecordConfig::CompressionLevel level);
    RecordConfig::CompressionLevel getCompressionLevel() const;
    /// Fixes the video's frame rate; without it the rate is measured over the first ten frames,
    /// which are not recorded.
    RecordVideo& setFps(unsigned fps);

    void run() override;

   private:
    std::filesystem::path metadataFile_;
    std::filesystem::path videoFile_;
    RecordConfig::CompressionLevel compressionLevel_ = RecordConfig::CompressionLevel::DEFAULT;
    std::optional<unsigned> fps_;
    unsigned fpsDetectionFrames_ = 10;
};

}  // namespace node
}  // namespace zel
