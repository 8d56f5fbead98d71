// The input queue and its hidden forwarding node.
#include "zelvio/pipeline/InputQueue.hpp"

namespace zel {

InputQueue::InputQueueNode::InputQueueNode(unsigned maxSize, bool blocking) {
    input.setBlocking(blocking);
    input.setMaxSize(maxSize);
}

InputQueue::InputQueueNode::~InputQueueNode() = default;

void InputQueue::InputQueueNode::run() {
    while(mainLoop()) {
        auto message = input.get<ADatatype>();
        output.send(message);
    }
}

void InputQueue::InputQueueNode::send(const std::shared_ptr<ADatatype>& message) {
    input.send(message);
}

bool InputQueue::InputQueueNode::trySend(const std::shared_ptr<ADatatype>& message) {
    return input.trySend(message);
}

InputQueue::InputQueue(unsigned maxSize, bool blocking) : node_(std::make_shared<InputQueueNode>(maxSize, blocking)) {}

void InputQueue::send(const std::shared_ptr<ADatatype>& message) {
    node_->send(message);
}

bool InputQueue::trySend(const std::shared_ptr<ADatatype>& message) {
    return node_->trySend(message);
}

}  // namespace zel
