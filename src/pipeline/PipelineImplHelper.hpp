// Pipeline debugging wiring: the aggregation and state merge nodes and their links, made while the
// pipeline builds (before the stream bridges), and the event links of the bridges (after them).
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
};

}  // namespace utility
}  // namespace zel
