// The frame pool of one output of a device node: the frames it sent that consumers which wait for
// room still hold, a frame that finds them all taken dropped at the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/RunnerObservations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace emulator {

/// The frames of one output still held downstream: waiting in a consumer's queue or being written
/// to the host. A frame that finds every frame of the pool taken is dropped at the node, as a real
/// node drops it, instead of queueing behind frames its consumers have not taken yet: when the node
/// outruns them, the frames they get stay fresh. Only consumers whose input blocks count (a stream
/// to the host, a blocking device input): a non-blocking input drops its oldest frame on its own,
/// so one that holds frames while its node waits (depth waiting for a detection) would otherwise
/// take the pool and get only old frames. The runner that owns the output uses it on its thread
/// alone; the figures go to the emulator's status.
class FramePool {
   public:
    /// Output `port` of node `nodeId`, holding `frames` frames; below one (which would send
    /// nothing) stands for `defaultFrames`.
    FramePool(std::shared_ptr<RunnerObservations> observations, std::int64_t nodeId, std::string port, int frames, int defaultFrames);

    std::size_t size() const {
        return size_;
    }

    /// Whether every frame of the pool is still held.
    bool full();
    /// Counts `frame` against the pool until every holder lets it go. The pool's own object: a
    /// frame object held elsewhere too would count for them as well.
    void hold(const std::shared_ptr<ImgFrame>& frame);
    /// A frame of this output went to its consumers (`sent`), or was dropped at the node.
    void note(bool sent);

   private:
    std::shared_ptr<RunnerObservations> observations_;
    std::int64_t nodeId_;
    std::string port_;
    std::size_t size_;
    std::vector<std::weak_ptr<ImgFrame>> held_;
};

}  // namespace emulator
}  // namespace zel
