// Access to the pipeline state that pipeline debugging gathers: where merged states arrive, where
// requests go, and which nodes the pipeline holds.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zel {

class InputQueue;
class MessageQueue;

class PipelineStateApi {
   public:
    PipelineStateApi(std::shared_ptr<MessageQueue> stateOutput, std::shared_ptr<InputQueue> stateRequest, std::vector<std::int64_t> nodeIds)
        : stateOutput_(std::move(stateOutput)), stateRequest_(std::move(stateRequest)), nodeIds_(std::move(nodeIds)) {}

   private:
    std::shared_ptr<MessageQueue> stateOutput_;
    std::shared_ptr<InputQueue> stateRequest_;
    std::vector<std::int64_t> nodeIds_;
};

}  // namespace zel
