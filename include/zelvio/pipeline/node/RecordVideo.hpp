// The host node that records a video stream while the pipeline runs: the frames to a video file,
// each frame's metadata to an MCAP file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace node {

/// How a record node's stop hands what its input still holds to the node's own thread.
class RecordStopHandOff;

class RecordVideo : public NodeCRTP<ThreadedHostNode, RecordVideo, true> {
   public:
    static constexpr const char* NAME = "RecordVideo";

    RecordVideo();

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
    /// Fixes the video's frame rate; without it the rate is measured over the first ten frames
    /// (fewer when the stream ends sooner), which are held meanwhile and then recorded first.
    RecordVideo& setFps(unsigned fps);
    /// The rate to record at when the measured one has no meaning (the first and the tenth frame
    /// carry equal or falling device timestamps), usually the source camera's; 0 means 30.
    RecordVideo& setFallbackFps(unsigned fps);
    unsigned getFallbackFps() const;

    void run() override;
    void onStart() override;
    /// Has the node's thread take what the input still holds when the pipeline stops: the frames the
    /// recorder had not reached yet go into the files, after those before them, before they close.
    void onStop() override;

   private:
    std::shared_ptr<RecordStopHandOff> handOff_;
    std::filesystem::path metadataFile_;
    std::filesystem::path videoFile_;
    RecordConfig::CompressionLevel compressionLevel_ = RecordConfig::CompressionLevel::DEFAULT;
    std::optional<unsigned> fps_;
    unsigned fallbackFps_ = 0;
    unsigned fpsDetectionFrames_ = 10;
};

}  // namespace node
}  // namespace zel
