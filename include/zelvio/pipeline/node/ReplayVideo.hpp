// Plays a video file back as image frames, so that a recording can stand in for a camera sensor.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

class ReplayVideo : public NodeCRTP<ThreadedHostNode, ReplayVideo, true> {
   public:
    static constexpr const char* NAME = "ReplayVideo";

    /// One frame per video frame, in file order, converted to the output frame type.
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};

    ReplayVideo& setReplayVideoFile(const std::filesystem::path& path);
    /// Empty when no file was set.
    std::string getReplayVideoFile() const;
    ReplayVideo& setOutFrameType(ImgFrame::Type type);
    ImgFrame::Type getOutFrameType() const;
    /// Frames are resized to this size; (0, 0) keeps the file's size.
    ReplayVideo& setSize(std::tuple<int, int> size);
    std::tuple<int, int> getSize() const;
    /// Playback rate; 0 plays at the file's own rate.
    ReplayVideo& setFps(float fps);
    float getFps() const;

    void run() override;

   private:
    std::filesystem::path videoFile_;
    ImgFrame::Type outFrameType_ = ImgFrame::Type::YUV420p;
    std::tuple<int, int> size_{0, 0};
    float fps_ = 0.0f;
};

}  // namespace node
}  // namespace zel
