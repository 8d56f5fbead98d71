// Nodes, ports, port maps, links and the fan-out of sent messages.
#include "zelvio/pipeline/Node.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvio/pipeline/InputQueue.hpp"
#include "utility/LibraryThreads.hpp"
#include "zelvio/pipeline/ParentPipeline.hpp"
#include "zelvio/pipeline/PipelineEventDispatcher.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/utility/InternalError.hpp"

namespace zel {

using utility::PipelineEventDispatcherInterface;

namespace {
std::string portText(const Node::Output& out) {
    return fmt::format("{}.{}", out.getParent().getName(), out.toString());
}
std::string portText(const Node::Input& in) {
    return fmt::format("{}.{}", in.getParent().getName(), in.toString());
}
std::string portString(const std::string& group, const std::string& name) {
    if(group.empty()) return name;
    return fmt::format("{}[\"{}\"]", group, name);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections

Node::ConnectionInternal::ConnectionInternal(Output& out, Input& in)
    : outputNode(out.getParent().shared_from_this()),
      outputName(out.getName()),
      outputGroup(out.getGroup()),
      inputNode(in.getParent().shared_from_this()),
      inputName(in.getName()),
      inputGroup(in.getGroup()),
      outputPort(&out),
      inputPort(&in) {}

bool Node::ConnectionInternal::operator==(const ConnectionInternal& other) const {
    return outputNode.lock() == other.outputNode.lock() && outputName == other.outputName && outputGroup == other.outputGroup
           && inputNode.lock() == other.inputNode.lock() && inputName == other.inputName && inputGroup == other.inputGroup;
}

std::size_t Node::ConnectionInternal::Hash::operator()(const ConnectionInternal& c) const {
    const std::size_t a = std::hash<std::shared_ptr<Node>>()(c.outputNode.lock());
    const std::size_t b = std::hash<std::string>()(c.outputName);
    const std::size_t d = std::hash<std::shared_ptr<Node>>()(c.inputNode.lock());
    return a ^ (b << 1) ^ (d << 2);
}

Node::Connection::Connection(Output out, Input in)
    : outputId(out.getParent().id),
      outputName(out.getName()),
      outputGroup(out.getGroup()),
      inputId(in.getParent().id),
      inputName(in.getName()),
      inputGroup(in.getGroup()) {}

Node::Connection::Connection(const ConnectionInternal& record) {
    auto out = record.outputNode.lock();
    auto in = record.inputNode.lock();
    if(!out || !in) throw std::invalid_argument("Connection points to non existing node");
    outputId = out->id;
    outputName = record.outputName;
    outputGroup = record.outputGroup;
    inputId = in->id;
    inputName = record.inputName;
    inputGroup = record.inputGroup;
}

bool Node::Connection::operator==(const Connection& o) const {
    return std::tie(outputId, outputName, outputGroup, inputId, inputName, inputGroup)
           == std::tie(o.outputId, o.outputName, o.outputGroup, o.inputId, o.inputName, o.inputGroup);
}

// ---------------------------------------------------------------------------------------------
// Input

std::string Node::Input::nameFor(Node& parent, const InputDescription& description) {
    return description.name.empty() ? parent.createUniqueInputName() : description.name;
}

Node::Input::Input(Node& parent, InputDescription description, bool ref)
    : MessageQueue(nameFor(parent, description),
                   static_cast<unsigned>(std::max<std::int32_t>(description.queueSize, 0)),
                   description.blocking,
                   parent.getPipelineEventDispatcher()),
      parent_(parent),
      waitForMessage_(description.waitForMessage),
      group_(std::move(description.group)),
      possibleDatatypes_(std::move(description.types)) {
    if(ref) parent.setInputRefs(this);
}

Node::Input::Input(const Input& other) = default;
Node::Input::~Input() = default;

std::string Node::Input::toString() const {
    return portString(group_, getName());
}

std::shared_ptr<InputQueue> Node::Input::createInputQueue(unsigned maxSize, bool blocking) {
    auto pipeline = parent_.getParentPipelineImpl();
    if(pipeline->isBuilt()) throw std::runtime_error("Cannot create input queue after pipeline is built");
    auto queue = std::make_shared<InputQueue>(maxSize, blocking);
    pipeline->add(queue->getNode());
    queue->getNode()->output.link(*this);
    return queue;
}

std::shared_ptr<Device> Node::Input::getSourceDevice() const {
    std::shared_ptr<ParentPipeline> pipeline;
    try {
        pipeline = parent_.getParentPipelineImpl();
    } catch(const std::runtime_error&) {
        return nullptr;
    }
    // A copy of an input stands for the registered input of the same group and name.
    const Input* registered = nullptr;
    for(const Input* candidate : std::as_const(parent_).getInputRefs()) {
        if(candidate == this) {
            registered = candidate;
            break;
        }
        if(candidate->getGroup() == group_ && candidate->getName() == getName()) registered = candidate;
    }
    return pipeline->getInputSourceDevice(registered ? *registered : *this);
}

// ---------------------------------------------------------------------------------------------
// Output

Node::Output::Output(Node& parent, OutputDescription description, bool ref)
    : parent_(parent),
      name_(std::move(description.name)),
      group_(std::move(description.group)),
      possibleDatatypes_(std::move(description.types)),
      pipelineEventDispatcher_(parent.getPipelineEventDispatcher()) {
    if(ref) parent.setOutputRefs(this);
    if(name_.empty()) name_ = parent.createUniqueOutputName();
}

std::string Node::Output::toString() const {
    return portString(group_, name_);
}

bool Node::Output::canConnect(const Input& in) const {
    if((type_ == 0 && in.getType() == 1) || (type_ == 1 && in.getType() == 0)) return false;
    const auto& inTypes = in.possibleDatatypes_;
    if(possibleDatatypes_.empty() || inTypes.empty()) return false;
    for(const auto& o : possibleDatatypes_) {
        for(const auto& i : inTypes) {
            if(o.datatype == i.datatype) return true;
            if(o.descendants && isDatatypeSubclassOf(o.datatype, i.datatype)) return true;
            if(i.descendants && isDatatypeSubclassOf(i.datatype, o.datatype)) return true;
        }
    }
    return false;
}

bool Node::Output::isSamePipeline(const Input& in) const {
    auto a = parent_.parent_.lock();
    auto b = in.getParent().parent_.lock();
    return a && b && a == b;
}

void Node::Output::link(Input& in) {
    auto a = parent_.parent_.lock();
    auto b = in.getParent().parent_.lock();
    if(a && b && a != b) {
        throw std::runtime_error(fmt::format("Cannot link '{}' to '{}' - nodes are part of different pipelines", portText(*this), portText(in)));
    }
    if(!canConnect(in)) throw std::runtime_error(fmt::format("Cannot link '{}' to '{}'", portText(*this), portText(in)));
    ConnectionInternal record(*this, in);
    if(parent_.connections_.count(record)) throw std::logic_error(fmt::format("'{}' already linked to '{}'", portText(*this), portText(in)));
    parent_.connections_.insert(record);
    queues_.push_back(&in);
    in.connectedOutputs_.push_back(this);
}

void Node::Output::link(std::shared_ptr<Node> node) {
    std::cout << "Output to node linking\n" << std::flush;
    if(!node) throw utility::internalError(__FILE__, __LINE__);
    for(auto& [input, capability] : node->getRequiredInputs()) {
        (void)capability;
        if(canConnect(input)) link(input);
    }
}

void Node::Output::unlink(Input& in) {
    ConnectionInternal record(*this, in);
    auto it = parent_.connections_.find(record);
    if(it == parent_.connections_.end()) throw std::logic_error(fmt::format("'{}' not linked to '{}'", portText(*this), portText(in)));
    parent_.connections_.erase(it);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), static_cast<MessageQueue*>(&in)), queues_.end());
    auto& outs = in.connectedOutputs_;
    outs.erase(std::remove(outs.begin(), outs.end(), this), outs.end());
}

namespace {
// Every queue but the last gets a share of its own; the last one gets the caller's when it was given up.
void sendToQueues(const std::vector<MessageQueue*>& queues, const std::shared_ptr<ADatatype>& message) {
    for(auto* queue : queues) queue->send(message);
}
void sendToQueues(const std::vector<MessageQueue*>& queues, std::shared_ptr<ADatatype>&& message) {
    if(queues.empty()) return;
    for(std::size_t i = 0; i + 1 < queues.size(); ++i) queues[i]->send(message);
    queues.back()->send(std::move(message));
}
}  // namespace

template <typename Message>
void Node::Output::sendToAll(Message&& message) {
    // The event output's own sends make no events.
    if(pipelineEventDispatcher_ != nullptr && pipelineEventDispatcher_->isEnabled() && !utility::blacklist(PipelineEvent::Type::OUTPUT, name_)) {
        // The start and end a block guard reports, without a guard: it would copy the output's
        // name and be moved and ended through calls of its own, on the path of every message.
        // As with a guard, a send that throws, or a send while an exception unwinds, reports no end.
        auto& dispatcher = *pipelineEventDispatcher_;
        const std::int64_t sequenceNum = dispatcher.trackedSequence.fetch_add(1);
        dispatcher.startTrackedEvent(PipelineEvent::Type::OUTPUT, name_, sequenceNum, std::nullopt);
        sendToQueues(queues_, std::forward<Message>(message));
        if(std::uncaught_exceptions() == 0) dispatcher.endTrackedEvent(PipelineEvent::Type::OUTPUT, name_, sequenceNum, std::nullopt);
        return;
    }
    sendToQueues(queues_, std::forward<Message>(message));
}

void Node::Output::send(const std::shared_ptr<ADatatype>& message) {
    sendToAll(message);
}

void Node::Output::send(std::shared_ptr<ADatatype>&& message) {
    sendToAll(std::move(message));
}

bool Node::Output::trySend(const std::shared_ptr<ADatatype>& message) {
    const auto sendAll = [&] {
        bool all = true;
        for(auto* queue : queues_) all = queue->trySend(message) && all;
        return all;
    };
    if(pipelineEventDispatcher_ != nullptr && pipelineEventDispatcher_->isEnabled()) {
        auto event = pipelineEventDispatcher_->blockEvent(PipelineEvent::Type::OUTPUT, name_, std::nullopt, true);
        const bool all = sendAll();
        if(!all) event.cancelled = true;
        event.end();
        return all;
    }
    return sendAll();
}

std::shared_ptr<MessageQueue> Node::Output::createOutputQueue(unsigned maxSize, bool blocking) {
    auto pipeline = parent_.getParentPipelineImpl();
    if(pipeline->isBuilt()) throw std::runtime_error("Cannot create queue after pipeline is built");
    auto queue = std::make_shared<MessageQueue>(maxSize, blocking);
    queues_.push_back(queue.get());
    queueConnections_.push_back(QueueConnection{this, queue});
    pipeline->registerOutputQueue(queue);
    return queue;
}

std::vector<Node::ConnectionInternal> Node::Output::getConnections() const {
    std::vector<ConnectionInternal> result;
    for(const auto& c : parent_.connections_) {
        if(c.outputPort == this) result.push_back(c);
    }
    return result;
}

void Node::Output::removeQueue(MessageQueue* queue) {
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

void Node::Output::addQueue(MessageQueue* queue) {
    queues_.push_back(queue);
}

void Node::Output::moveQueueTo(MessageQueue* queue, Output& other) {
    removeQueue(queue);
    other.addQueue(queue);
    for(auto it = queueConnections_.begin(); it != queueConnections_.end();) {
        if(it->queue.get() == queue) {
            other.queueConnections_.push_back({&other, it->queue});
            it = queueConnections_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Maps

Node::InputMap::InputMap(Node& parent, std::string name, InputDescription defaultInput)
    : parent_(parent), defaultInput_(std::move(defaultInput)), name_(std::move(name)) {
    parent.setInputMapRefs(this);
}

Node::InputMap::InputMap(Node& parent, InputDescription defaultInput) : InputMap(parent, "", std::move(defaultInput)) {}

Node::Input& Node::InputMap::operator[](const std::string& name) {
    auto key = std::make_pair(name_, name);
    auto it = find(key);
    if(it != end()) return it->second;
    auto description = defaultInput_;
    description.group = name_;
    description.name = name;
    return emplace(std::move(key), Input(parent_, std::move(description), false)).first->second;
}

Node::Input& Node::InputMap::operator[](std::pair<std::string, std::string> key) {
    auto it = find(key);
    if(it != end()) return it->second;
    auto description = defaultInput_;
    description.group = fmt::format("{}\t{}", name_, key.first);
    description.name = key.second;
    return emplace(std::move(key), Input(parent_, std::move(description), false)).first->second;
}

bool Node::InputMap::has(const std::string& name) const {
    return find(std::make_pair(name_, name)) != end();
}

std::map<std::string, std::shared_ptr<Device>> Node::InputMap::getSourceDevices() const {
    std::map<std::string, std::shared_ptr<Device>> result;
    for(const auto& [key, input] : *this) {
        const auto text = key.first == name_ ? key.second : key.first + "/" + key.second;
        result[text] = input.getSourceDevice();
    }
    return result;
}

Node::OutputMap::OutputMap(Node& parent, std::string name, const OutputDescription& defaultOutput, bool ref)
    : parent_(parent), defaultOutput_(defaultOutput), name_(std::move(name)) {
    if(ref) parent.setOutputMapRefs(this);
}

Node::OutputMap::OutputMap(Node& parent, OutputDescription defaultOutput, bool ref) : OutputMap(parent, "", defaultOutput, ref) {}

Node::Output& Node::OutputMap::operator[](const std::string& name) {
    auto key = std::make_pair(name_, name);
    auto it = find(key);
    if(it != end()) return it->second;
    auto description = defaultOutput_;
    description.group = name_;
    description.name = name;
    return emplace(std::move(key), Output(parent_, std::move(description), false)).first->second;
}

Node::Output& Node::OutputMap::operator[](std::pair<std::string, std::string> key) {
    auto it = find(key);
    if(it != end()) return it->second;
    auto description = defaultOutput_;
    description.group = fmt::format("{}\t{}", name_, key.first);
    description.name = key.second;
    return emplace(std::move(key), Output(parent_, std::move(description), false)).first->second;
}

// ---------------------------------------------------------------------------------------------
// Node

Node::~Node() = default;

std::shared_ptr<ParentPipeline> Node::getParentPipelineImpl() const {
    auto pipeline = parent_.lock();
    if(!pipeline) throw std::runtime_error("Pipeline is null");
    return pipeline;
}

Pipeline Node::getParentPipeline() const {
    auto pipeline = std::dynamic_pointer_cast<PipelineImpl>(getParentPipelineImpl());
    if(!pipeline) throw std::runtime_error("Pipeline is null");
    return Pipeline(std::move(pipeline));
}

void Node::setParentPipeline(std::weak_ptr<ParentPipeline> pipeline) {
    parent_ = std::move(pipeline);
}

void Node::link(std::shared_ptr<Node> node) {
    std::cout << "Node to node linking\n" << std::flush;
    if(!node) throw utility::internalError(__FILE__, __LINE__);
    const bool onHost = node->runOnHost();
    for(auto& [input, capability] : node->getRequiredInputs()) {
        if(auto* output = requestOutput(*capability, onHost)) output->link(input);
    }
}

Node::Output* Node::requestOutput(const Capability&, bool) {
    throw std::runtime_error(fmt::format("Node '{}' doesn't support node to node linking. Please link outputs <--> inputs manually.", getName()));
}

std::vector<std::pair<Node::Input&, std::shared_ptr<Capability>>> Node::getRequiredInputs() {
    throw std::runtime_error(fmt::format("Node '{}' doesn't support node to node linking. Please link outputs <--> inputs manually.", getName()));
}

void Node::add(const std::shared_ptr<Node>& node) {
    node->parentId = static_cast<std::int32_t>(id);
    nodes_.push_back(node);
    if(auto pipeline = parent_.lock()) pipeline->adoptSubtree(node);
}

void Node::remove(const std::shared_ptr<Node>& node) {
    auto pipeline = getParentPipelineImpl();
    if(pipeline->isBuilt()) throw std::runtime_error("Cannot remove node from pipeline once it is built.");
    for(const auto& top : pipeline->getTopLevelNodes()) {
        for(const auto& child : node->nodes_) top->removeConnectionToNode(child);
        top->removeConnectionToNode(node);
    }
    // The removed node's inputs leave every output's fan-out too, so nothing sends into a
    // node that is gone.
    std::vector<Node*> removed{node.get()};
    for(const auto& child : node->getAllNodes()) removed.push_back(child.get());
    std::vector<std::shared_ptr<Node>> all = pipeline->getTopLevelNodes();
    for(const auto& top : pipeline->getTopLevelNodes()) {
        auto sub = top->getAllNodes();
        all.insert(all.end(), sub.begin(), sub.end());
    }
    const auto isRemoved = [&](const Node* n) { return std::find(removed.begin(), removed.end(), n) != removed.end(); };
    for(const auto& other : all) {
        if(isRemoved(other.get())) continue;
        for(auto* out : other->getOutputRefs()) {
            for(auto* queue : std::vector<MessageQueue*>(out->getQueues())) {
                auto* in = dynamic_cast<Input*>(queue);
                if(in && isRemoved(&in->getParent())) out->removeQueue(queue);
            }
        }
        for(auto* in : other->getInputRefs()) {
            auto& outs = in->connectedOutputs_;
            outs.erase(std::remove_if(outs.begin(), outs.end(), [&](Output* o) { return isRemoved(&o->getParent()); }), outs.end());
        }
    }
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

std::shared_ptr<Node> Node::getNode(Id wanted) {
    if(id == wanted) return shared_from_this();
    for(const auto& child : nodes_) {
        if(auto found = child->getNode(wanted)) return found;
    }
    return nullptr;
}

std::shared_ptr<const Node> Node::getNode(Id wanted) const {
    if(id == wanted) return shared_from_this();
    for(const auto& child : nodes_) {
        if(auto found = std::as_const(*child).getNode(wanted)) return found;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Node>> Node::getAllNodes() const {
    std::vector<std::shared_ptr<Node>> all;
    for(const auto& child : nodes_) {
        all.push_back(child);
        auto sub = child->getAllNodes();
        all.insert(all.end(), sub.begin(), sub.end());
    }
    return all;
}

void Node::setOutputRefs(std::initializer_list<Output*> outputs) {
    outputRefs_.insert(outputRefs_.end(), outputs);
}
void Node::setOutputRefs(Output* output) {
    outputRefs_.push_back(output);
}
void Node::setInputRefs(std::initializer_list<Input*> inputs) {
    inputRefs_.insert(inputRefs_.end(), inputs);
}
void Node::setInputRefs(Input* input) {
    inputRefs_.push_back(input);
}
void Node::setOutputMapRefs(std::initializer_list<OutputMap*> maps) {
    outputMapRefs_.insert(outputMapRefs_.end(), maps);
}
void Node::setOutputMapRefs(OutputMap* map) {
    outputMapRefs_.push_back(map);
}
void Node::setInputMapRefs(std::initializer_list<InputMap*> maps) {
    inputMapRefs_.insert(inputMapRefs_.end(), maps);
}
void Node::setInputMapRefs(InputMap* map) {
    inputMapRefs_.push_back(map);
}
void Node::setNodeRefs(std::initializer_list<std::pair<std::string, std::shared_ptr<Node>*>> nodes) {
    for(const auto& entry : nodes) nodeRefs_.push_back(entry.second);
}
void Node::setNodeRefs(std::pair<std::string, std::shared_ptr<Node>*> node) {
    nodeRefs_.push_back(node.second);
}
void Node::setNodeRefs(std::string, std::shared_ptr<Node>* node) {
    nodeRefs_.push_back(node);
}

std::vector<Node::Output*> Node::getOutputRefs() {
    std::vector<Output*> result = outputRefs_;
    for(auto* map : outputMapRefs_) {
        for(auto& entry : *map) result.push_back(&entry.second);
    }
    return result;
}

std::vector<const Node::Output*> Node::getOutputRefs() const {
    std::vector<const Output*> result(outputRefs_.begin(), outputRefs_.end());
    for(auto* map : outputMapRefs_) {
        for(const auto& entry : *map) result.push_back(&entry.second);
    }
    return result;
}

std::vector<Node::Input*> Node::getInputRefs() {
    std::vector<Input*> result = inputRefs_;
    for(auto* map : inputMapRefs_) {
        for(auto& entry : *map) result.push_back(&entry.second);
    }
    return result;
}

std::vector<const Node::Input*> Node::getInputRefs() const {
    std::vector<const Input*> result(inputRefs_.begin(), inputRefs_.end());
    for(auto* map : inputMapRefs_) {
        for(const auto& entry : *map) result.push_back(&entry.second);
    }
    return result;
}

Node::Output* Node::getOutputRef(const std::string& name) {
    return getOutputRef("", name);
}
Node::Output* Node::getOutputRef(const std::string& group, const std::string& name) {
    for(auto* out : getOutputRefs()) {
        if(out->getGroup() == group && out->getName() == name) return out;
    }
    return nullptr;
}
Node::Input* Node::getInputRef(const std::string& name) {
    return getInputRef("", name);
}
Node::Input* Node::getInputRef(const std::string& group, const std::string& name) {
    for(auto* in : getInputRefs()) {
        if(in->getGroup() == group && in->getName() == name) return in;
    }
    return nullptr;
}
Node::OutputMap* Node::getOutputMapRef(const std::string& name) {
    for(auto* map : outputMapRefs_) {
        if(map->getName() == name) return map;
    }
    return nullptr;
}
Node::InputMap* Node::getInputMapRef(const std::string& name) {
    for(auto* map : inputMapRefs_) {
        if(map->getName() == name) return map;
    }
    return nullptr;
}

std::vector<Node::Output> Node::getOutputs() {
    std::vector<Output> result;
    for(auto* out : getOutputRefs()) result.push_back(*out);
    return result;
}

std::vector<Node::Input> Node::getInputs() {
    std::vector<Input> result;
    for(auto* in : getInputRefs()) result.push_back(*in);
    return result;
}

std::string Node::createUniqueInputName() {
    return fmt::format("_{}_input_{}", getName(), inputNameCounter_++);
}

std::string Node::createUniqueOutputName() {
    return fmt::format("_{}_output_{}", getName(), outputNameCounter_++);
}

std::vector<std::uint8_t> Node::loadResource(const std::filesystem::path& uri) {
    return getParentPipelineImpl()->loadResourceCwd(uri, fmt::format("/node/{}/", id), false);
}

std::vector<std::uint8_t> Node::moveResource(const std::filesystem::path& uri) {
    return getParentPipelineImpl()->loadResourceCwd(uri, fmt::format("/node/{}/", id), true);
}

void Node::stopPipeline() {
    std::shared_ptr<ParentPipeline> pipeline;
    try {
        pipeline = getParentPipelineImpl();
    } catch(const std::runtime_error& e) {
        if(std::string(e.what()) == "Pipeline is null") return;
        throw;
    }
    // Detached so that a node thread may ask for the stop that will join it. The reference moves
    // into the stopping thread: were the node's thread to hold the last one when it lets go of it,
    // the pipeline's end would join that very thread from itself.
    std::thread([pipeline = std::move(pipeline)]() {
        utility::markLibraryThread();
        try {
            pipeline->stop();
        } catch(const std::exception& e) {
            spdlog::error("Pipeline stop failed in detached shutdown thread: {}", e.what());
        } catch(...) {
            spdlog::error("Pipeline stop failed in detached shutdown thread with an unknown exception");
        }
    }).detach();
}

std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> Node::getConnectionMap() {
    std::unordered_map<std::shared_ptr<Node>, ConnectionSet> result;
    result[shared_from_this()] = connections_;
    for(const auto& child : nodes_) {
        for(auto& entry : child->getConnectionMap()) result[entry.first] = entry.second;
    }
    return result;
}

void Node::removeConnectionToNode(const std::shared_ptr<Node>& node) {
    for(auto it = connections_.begin(); it != connections_.end();) {
        if(it->inputNode.lock() == node || it->outputNode.lock() == node) {
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    for(const auto& child : nodes_) child->removeConnectionToNode(node);
}

}  // namespace zel
