// The state merge node: numbers requests, forwards them to both aggregation sides, matches the
// answers to the current request and merges device and host states.
#include "zelvio/pipeline/node/PipelineStateMerge.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"

namespace zel {
namespace node {

PipelineStateMerge::~PipelineStateMerge() = default;

std::shared_ptr<PipelineStateMerge> PipelineStateMerge::build(bool hasDeviceNodes, bool hasHostNodes) {
    auto self = std::static_pointer_cast<PipelineStateMerge>(shared_from_this());
    hasDeviceNodes_ = hasDeviceNodes;
    hasHostNodes_ = hasHostNodes;
    return self;
}

PipelineStateMerge& PipelineStateMerge::setAllowConfiguration(bool allow) {
    allowConfiguration_ = allow;
    return *this;
}

void mergeStates(std::shared_ptr<PipelineState>& into, const std::shared_ptr<PipelineState>& from) {
    for(const auto& [id, state] : from->nodeStates) {
        if(into->nodeStates.count(id) != 0) throw std::runtime_error("PipelineStateMerge: Duplicate node state for nodeId " + std::to_string(id));
        into->nodeStates.emplace(id, state);
    }
}

std::shared_ptr<PipelineState> PipelineStateMerge::takeMatching(Input& input, bool matching, std::int64_t sequenceNum) {
    if(!matching) return input.get<PipelineState>();
    const auto wanted = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sequenceNum));
    // An answer to an earlier request (late, or a repeat) is dropped until this request's answer
    // comes. A request that arrives meanwhile replaces this one: whoever asked has given up (a
    // query that timed out), so this request's answer, late or never, is not sent.
    while(isRunning()) {
        if(input.isClosed() || request.isClosed()) throw MessageQueue::QueueException();
        while(const auto message = input.tryGet<ADatatype>()) {
            auto state = std::dynamic_pointer_cast<PipelineState>(message);
            if(state && state->requestSequenceNum == wanted) return state;
        }
        if(allowConfiguration_ && request.getSize() != 0) return nullptr;
        MessageQueue::waitAny({input, request});
    }
    return nullptr;
}

void PipelineStateMerge::run() {
    // The merge node's own waits and sends are no trace events.
    if(auto* dispatcher = getPipelineEventDispatcher()) dispatcher->eventsEnabled = false;
    if(!hasDeviceNodes_ && !hasHostNodes_) logger->warn("PipelineStateMerge: both device and host nodes are disabled. Have you built the node?");

    std::optional<PipelineEventAggregationConfig> current;
    std::uint32_t requestCounter = 0;
    std::uint32_t outputCounter = 0;

    const auto requestQueueEmpty = [this] {
        if(request.isClosed()) throw MessageQueue::QueueException();
        return request.getSize() == 0;
    };

    while(mainLoop()) {
        auto merged = std::make_shared<PipelineState>();
        bool matching = false;
        const bool repeat = allowConfiguration_ && current && current->repeatIntervalSeconds && requestQueueEmpty();
        const bool fixed = !allowConfiguration_ && current;
        if(!repeat && !fixed) {
            const auto message = request.get<ADatatype>();
            if(const auto config = std::dynamic_pointer_cast<PipelineEventAggregationConfig>(message)) {
                current = *config;
                current->sequenceNum = ++requestCounter;
                outRequest.send(std::make_shared<PipelineEventAggregationConfig>(*current));
                matching = true;
            }
        }
        const std::int64_t sequenceNum = current ? current->sequenceNum : 0;
        // Repeats answer the current request too: they carry its number, and a new request replaces them.
        matching = matching || repeat;

        if(hasDeviceNodes_) {
            const auto deviceState = takeMatching(inputDevice, matching, sequenceNum);
            if(matching && !deviceState) continue;  // replaced by a newer request
            if(deviceState) *merged = *deviceState;
        }
        if(hasHostNodes_) {
            const auto hostState = takeMatching(inputHost, matching, sequenceNum);
            if(matching && !hostState) continue;
            if(hostState) {
                if(hasDeviceNodes_) {
                    mergeStates(merged, hostState);
                    if(hostState->getTimestamp() < merged->getTimestamp()) merged->setTimestamp(hostState->getTimestamp());
                    merged->sequenceNum = outputCounter++;
                } else {
                    *merged = *hostState;
                }
            }
        }
        out.send(merged);
    }
}

}  // namespace node
}  // namespace zel
