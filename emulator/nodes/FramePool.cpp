// The frame pool of one output of a device node.
#include "nodes/FramePool.hpp"

#include <algorithm>
#include <utility>

namespace zel {
namespace emulator {

// Tracks an output's outstanding frames through weak references, so the pool keeps no frame alive
// and a place frees itself when the last holder lets go.
FramePool::FramePool(std::shared_ptr<RunnerObservations> observations, std::int64_t nodeId, std::string port, int frames, int defaultFrames)
    : observations_(std::move(observations)),
      nodeId_(nodeId),
      port_(std::move(port)),
      size_(static_cast<std::size_t>(frames > 0 ? frames : std::max(1, defaultFrames))) {
    if(observations_) observations_->framePool(nodeId_, port_, static_cast<int>(size_));
}

bool FramePool::full() {
    // Expired entries leave held_ only here, and hold() appends without checking size_, so the
    // limit works only if full() is asked before each hold().
    held_.erase(std::remove_if(held_.begin(), held_.end(), [](const std::weak_ptr<ImgFrame>& frame) { return frame.expired(); }), held_.end());
    return held_.size() >= size_;
}

void FramePool::hold(const std::shared_ptr<ImgFrame>& frame) {
    held_.push_back(frame);
}

void FramePool::note(bool sent) {
    if(observations_) observations_->framePoolUse(nodeId_, port_, sent);
}

}  // namespace emulator
}  // namespace zel
