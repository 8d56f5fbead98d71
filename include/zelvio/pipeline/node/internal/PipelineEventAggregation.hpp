// The node that turns the trace events of a pipeline's nodes into pipeline states: per-node
// statistics, answers to state requests and, in trace mode, periodic states.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/PipelineEventAggregationProperties.hpp"

namespace zel {
namespace node {
namespace internal {

class PipelineEventAggregation : public DeviceNodeCRTP<DeviceNode, PipelineEventAggregation, PipelineEventAggregationProperties, true>,
                                 public HostRunnable {
   public:
    static constexpr const char* NAME = "PipelineEventAggregation";

    PipelineEventAggregation();
    explicit PipelineEventAggregation(const std::shared_ptr<Device>& device);
    ~PipelineEventAggregation() override;

    /// One input per linked event source.
    InputMap inputs{*this, "inputs", {"", "", false, 32, {{DatatypeEnum::PipelineEvent, false}}, false}};
    Input request{*this, {"request", "", true, 3, {{DatatypeEnum::PipelineEventAggregationConfig, false}}, false}};
    /// Answers to requests, and their repeats.
    Output out{*this, {"out", "", {{DatatypeEnum::PipelineState, false}}}};
    /// Periodic states once a repeating request arrived while trace output is on.
    Output outTrace{*this, {"outTrace", "", {{DatatypeEnum::PipelineState, false}}}};

    bool runOnHost() const override {
        return runOnHost_;
    }
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    PipelineEventAggregation& setTraceOutput(bool enable);
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
