// Plays a video file, with the per-frame metadata recorded beside it, back as image frames, so
// that a recording can stand in for a camera sensor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace utility {
class HolisticReplayAccess;
}  // namespace utility
namespace node {

class ReplayVideo : public NodeCRTP<ThreadedHostNode, ReplayVideo, true> {
   public:
    static constexpr const char* NAME = "ReplayVideo";

    /// One frame per video frame, in file order, converted to the output frame type.
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};

    ReplayVideo& setReplayVideoFile(const std::filesystem::path& path);
    /// Empty when no file was set.
    std::string getReplayVideoFile() const;
    /// The MCAP file of the frames' metadata (image frames without pixels); empty plays the video alone.
    ReplayVideo& setReplayMetadataFile(const std::filesystem::path& path);
    std::filesystem::path getReplayMetadataFile() const;
    ReplayVideo& setOutFrameType(ImgFrame::Type type);
    ImgFrame::Type getOutFrameType() const;
    /// Frames are resized to this size; (0, 0) while unset keeps the file's size.
    ReplayVideo& setSize(std::tuple<int, int> size);
    ReplayVideo& setSize(int width, int height);
    std::tuple<int, int> getSize() const;
    /// A fixed playback rate; 0 while unset paces by the recorded timestamps (33 ms without metadata).
    ReplayVideo& setFps(float fps);
    float getFps() const;
    /// At the end of the recording start again (the default), or stop the pipeline.
    ReplayVideo& setLoop(bool loop);
    bool getLoop() const;

    void run() override;

   private:
    // The pipeline's replay of a recording gives every camera's pass the numbers and the time of the
    // longest one, so that the cameras' frames of one capture stay together from pass to pass.
    friend class utility::HolisticReplayAccess;
    std::optional<std::pair<std::int64_t, std::chrono::nanoseconds>> commonPass_;
    std::optional<std::pair<int, int>> size_;
    std::optional<float> fps_;
    std::filesystem::path videoFile_;
    std::filesystem::path metadataFile_;
    ImgFrame::Type outFrameType_ = ImgFrame::Type::YUV420p;
    bool loop_ = true;
};

}  // namespace node
}  // namespace zel
