// Pipeline debugging wiring: the aggregation and state merge nodes and their links, made while the
// pipeline builds (before the stream bridges), and the event links of the bridges (after them); the
// pipeline-wide record and replay set up at the start of a build and finished at destruction.
#pragma once

#include <map>
#include <memory>

#include "zelvio/pipeline/Node.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

namespace zel {

class PipelineImpl;

namespace utility {

class PipelineImplHelper {
   public:
    static void setupPipelineDebuggingPre(const std::weak_ptr<PipelineImpl>& pipeline);
    static void setupPipelineDebuggingPost(const std::weak_ptr<PipelineImpl>& pipeline,
                                           const std::map<Node::Output*, node::internal::XLinkOutBridge>& outputBridges,
                                           const std::map<Node::Input*, node::internal::XLinkInBridge>& inputBridges);
    /// Records or replays from ZELVIO_RECORD / ZELVIO_REPLAY or the application's enable call.
    static void setupHolisticRecordAndReplay(const std::weak_ptr<PipelineImpl>& pipeline);
    /// Packs a recording into its archive and removes the files of a recording or replayed archive.
    static void finishHolisticRecordAndReplay(PipelineImpl* pipeline);
};

}  // namespace utility
}  // namespace zel
