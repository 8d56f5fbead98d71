// Where a node's pipeline event dispatcher delivers the events it has numbered and stamped.
#pragma once

#include <memory>

#include "zelvio/pipeline/datatype/PipelineEvent.hpp"

namespace zel {
namespace utility {

class PipelineEventSink {
   public:
    virtual ~PipelineEventSink() = default;

    /// Takes one finished event, and with it the dispatcher's share (the only one) of it. Called with
    /// the dispatcher's lock held: a sink never calls back into the dispatcher that feeds it.
    virtual void sendEvent(std::shared_ptr<PipelineEvent> event) = 0;
};

}  // namespace utility
}  // namespace zel
