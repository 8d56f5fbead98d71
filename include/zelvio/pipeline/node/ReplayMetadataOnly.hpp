// Plays an MCAP file of protobuf messages of one kind back as the library's messages, paced by
// their recorded device timestamps or a fixed rate; and the functions that rebuild those messages.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace zel {
namespace utility {
class BytePlayer;
class HolisticReplayAccess;
}  // namespace utility

namespace node {

class ReplayMetadataOnly : public NodeCRTP<ThreadedHostNode, ReplayMetadataOnly, true> {
   public:
    static constexpr const char* NAME = "ReplayMetadataOnly";

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};

    ReplayMetadataOnly& setReplayFile(const std::filesystem::path& path);
    std::filesystem::path getReplayFile() const;
    /// A fixed playback rate; 0 while unset paces by the recorded device timestamps.
    ReplayMetadataOnly& setFps(float fps);
    float getFps() const;
    ReplayMetadataOnly& setLoop(bool loop);
    bool getLoop() const;

    void run() override;

   private:
    // The pipeline's replay of a recording gives every stream's pass the time of the longest one, so
    // that the stream's messages keep their recorded times to the frames from pass to pass; 0
    // while none is given (each pass then starts one interval after its own last message).
    friend class utility::HolisticReplayAccess;
    std::chrono::nanoseconds commonPassDuration_{0};
    std::filesystem::path replayFile_;
    std::optional<float> fps_;
    bool loop_ = true;
};

/// The player's next record as the protobuf message of `type` (one of the ten replayable kinds);
/// empty at the end of the recording or for a value outside the enumeration; "Cannot replay
/// message type: N" for any other kind.
std::shared_ptr<google::protobuf::Message> getProtoMessage(utility::BytePlayer& player, DatatypeEnum type);
/// The library message of `type` rebuilt from its protobuf form, payload included.
std::shared_ptr<Buffer> getMessage(const std::shared_ptr<google::protobuf::Message>& message, DatatypeEnum type);
/// Shifts the sequence numbers and timestamps of the colour and depth frames inside an RGBD message.
void offsetRGBDChildFrameMetadata(const std::shared_ptr<Buffer>& message,
                                  long sequenceOffset,
                                  std::chrono::nanoseconds timestampOffset,
                                  std::chrono::nanoseconds deviceTimestampOffset);

}  // namespace node
}  // namespace zel
