// Pipeline debugging wiring: the aggregation and state merge nodes and their links, made while the
// pipeline builds (before the stream bridges), and the event links of the bridges (after them); the
// pipeline-wide record and replay set up at the start of a build and finished at destruction.
#pragma once

#include <map>
#include <memory>
#include <string>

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
    /// The application's stop of a recording pipeline: waits for its nodes and packs the recording
    /// at once, so that a recording which cannot be finished is an error thrown to the application
    /// (std::runtime_error "Recording could not be finished: <why>"); the files then stay.
    static void finishRecordOnStop(PipelineImpl& pipeline);

   private:
    /// Checks the recorded files and writes the archive; what went wrong, empty when it was written.
    static std::string packRecording(PipelineImpl& pipeline);
    static void removeRecordFiles(PipelineImpl& pipeline, bool packed);
};

}  // namespace utility
}  // namespace zel
