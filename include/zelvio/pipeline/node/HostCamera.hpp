// Frames from the first camera of the host machine, 640 x 480 BGR, shown in a preview window when
// a display is there.
#pragma once

#include <functional>
#include <memory>

#include <opencv2/videoio.hpp>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/node/WindowSystem.hpp"

namespace zel {
namespace node {

class HostCamera : public NodeCRTP<ThreadedHostNode, HostCamera, true> {
   public:
    /// The name the node reports, shared with Display.
    static constexpr const char* NAME = "HostNode";

    using CaptureOpener = std::function<std::unique_ptr<cv::VideoCapture>()>;

    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Replaces camera 0 as the source (a video file, for instance), before the pipeline starts.
    void setCaptureOpener(CaptureOpener opener);
    /// Replaces the desktop preview (before the pipeline starts).
    void setWindowSystem(std::shared_ptr<WindowSystem> windows);

    /// Throws std::runtime_error "Couldn't open camera" or "Couldn't capture frame".
    void run() override;

   private:
    CaptureOpener opener_;
    std::shared_ptr<WindowSystem> windows_;
};

}  // namespace node
}  // namespace zel
