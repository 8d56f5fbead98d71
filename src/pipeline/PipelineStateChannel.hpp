// The two queues between the state queries of one pipeline and its state merge node, with the
// lock that runs those queries one at a time and their time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

namespace zel {

class PipelineStateChannel {
   public:
    PipelineStateChannel(std::shared_ptr<MessageQueue> stateOutput, std::shared_ptr<InputQueue> stateRequest, std::chrono::milliseconds timeout)
        : stateOutput_(std::move(stateOutput)), stateRequest_(std::move(stateRequest)), timeoutMs_(timeout.count()) {}

    /// Sends `request` and returns the next state; drops states queued before the request.
    /// Throws std::runtime_error when none arrives within the time-out or another message comes.
    std::shared_ptr<PipelineState> query(const std::shared_ptr<PipelineEventAggregationConfig>& request);
    void send(const std::shared_ptr<PipelineEventAggregationConfig>& request);
    MessageQueue& stateOutput() {
        return *stateOutput_;
    }
    void setTimeout(std::chrono::milliseconds timeout) {
        timeoutMs_ = timeout.count();
    }
    std::chrono::milliseconds getTimeout() const {
        return std::chrono::milliseconds(timeoutMs_.load());
    }

   private:
    void checkQueues() const;

    std::shared_ptr<MessageQueue> stateOutput_;
    std::shared_ptr<InputQueue> stateRequest_;
    std::atomic<std::int64_t> timeoutMs_;
    std::mutex queryMutex_;
};

}  // namespace zel
