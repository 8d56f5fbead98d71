// Shared plumbing of the device-side node runners.
#include "nodes/NodeRunner.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "nodes/ImageLike.hpp"

namespace zel {
namespace emulator {

bool NodeSpec::waitsForMessage(const std::string& group, const std::string& name) const {
    for(const auto& port : ports) {
        if(port.input && port.group == group && port.name == name) return port.waitForMessage;
    }
    return false;
}

CalibrationHandler handlerOf(const std::optional<EepromData>& data) {
    if(!data) return CalibrationHandler();
    try {
        return CalibrationHandler(*data);
    } catch(const std::exception&) {
        return CalibrationHandler();
    }
}

const CalibrationHandler& CalibrationInUse::now() {
    return at(std::chrono::steady_clock::now());
}

const CalibrationHandler& CalibrationInUse::at(std::chrono::steady_clock::time_point when) {
    // Without a device core the build's calibration holds for good.
    if(!context_.calibrationAt) return handler_;
    // The record is copied only when its revision moved.
    if(revision_ && context_.revisionAt && context_.revisionAt(when) == *revision_) return handler_;
    CalibrationState state = context_.calibrationAt(when);
    if(revision_ && *revision_ == state.revision) return handler_;
    handler_ = handlerOf(state.running);
    revision_ = state.revision;
    return handler_;
}

namespace {
const PortKey EventOutput{"", "pipelineEventOutput"};
// The runner whose loop this thread runs, so that sends from other threads open no section.
thread_local const ThreadedRunner* workerOf = nullptr;
const std::string InputsSection = "getInputs";
const std::string OutputsSection = "sendOutputs";

RunnerEventSink::TimePoint now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}
}  // namespace

ThreadedRunner::ThreadedRunner(const NodeSpec& spec)
    : spec_(spec),
      eventSink_([this](const std::shared_ptr<PipelineEvent>& event) {
          const auto found = outputs_.find(EventOutput);
          if(found != outputs_.end()) sendTo(found->second, event);
      }),
      events_(std::make_unique<utility::PipelineEventDispatcher>(&spec_.id, &eventSink_)) {
    // Reporting starts switched off; start() switches it on when the event output is linked.
    events_->eventsEnabled = false;
    // Every node has the event output; it carries events only while something consumes them.
    declareOutput(EventOutput.first, EventOutput.second);
}

ThreadedRunner::~ThreadedRunner() {
    ThreadedRunner::stop();
}

std::shared_ptr<MessageQueue> ThreadedRunner::declareInput(const std::string& group, const std::string& name, bool blocking, int queueSize) {
    for(const auto& port : spec_.ports) {
        if(port.input && port.group == group && port.name == name) {
            blocking = port.blocking;
            queueSize = port.queueSize;
        }
    }
    auto queue = std::make_shared<MessageQueue>(name, static_cast<unsigned>(std::max(1, queueSize)), blocking, events_.get());
    inputs_[{group, name}] = queue;
    return queue;
}

void ThreadedRunner::declareOutput(const std::string& group, const std::string& name) {
    outputs_[{group, name}];
}

std::shared_ptr<MessageQueue> ThreadedRunner::input(const PortKey& port) {
    const auto found = inputs_.find(port);
    return found == inputs_.end() ? nullptr : found->second;
}

bool ThreadedRunner::connect(const PortKey& port, std::shared_ptr<MessageQueue> consumer) {
    const auto found = outputs_.find(port);
    if(found == outputs_.end()) return false;
    found->second.push_back(std::move(consumer));
    return true;
}

void ThreadedRunner::inputConnected(const PortKey& port) {
    connectedInputs_.insert(port);
}

bool ThreadedRunner::isConnected(const PortKey& port) const {
    return connectedInputs_.count(port) != 0;
}

bool ThreadedRunner::hasConsumers(const PortKey& port) const {
    const auto found = outputs_.find(port);
    return found != outputs_.end() && !found->second.empty();
}

void ThreadedRunner::send(const PortKey& port, const std::shared_ptr<ADatatype>& message) {
    const auto found = outputs_.find(port);
    if(found == outputs_.end()) return;
    inSendSection(port, [&] { sendTo(found->second, message); });
}

void ThreadedRunner::inSendSection(const PortKey& port, const std::function<void()>& sends) {
    if(events_->isEnabled() && port != EventOutput) {
        if(onWorker()) beginSends();
        // One output section per send: its time is how long the consumers held the sender.
        auto section = events_->blockEvent(PipelineEvent::Type::OUTPUT, port.second, std::nullopt, true);
        sends();
        return;
    }
    sends();
}

bool ThreadedRunner::poolPasses(const PortKey& port, FramePool& pool) {
    const auto found = outputs_.find(port);
    if(found == outputs_.end() || found->second.empty()) return false;
    const auto& consumers = found->second;
    if(std::any_of(consumers.begin(), consumers.end(), [](const std::shared_ptr<MessageQueue>& consumer) { return !consumer->getBlocking(); })) return true;
    return !pool.full();
}

void ThreadedRunner::sendPooled(const PortKey& port, FramePool& pool, const std::shared_ptr<ImgFrame>& frame) {
    const auto found = outputs_.find(port);
    if(found == outputs_.end() || found->second.empty()) return;
    std::vector<std::shared_ptr<MessageQueue>> blocking, others;
    for(const auto& consumer : found->second) (consumer->getBlocking() ? blocking : others).push_back(consumer);
    std::shared_ptr<ImgFrame> pooled;
    if(!blocking.empty() && !pool.full()) {
        // The pool's own object: what the non-blocking consumers hold of the frame does not count.
        pooled = sharingPixels(*frame);
        pool.hold(pooled);
    }
    pool.note(blocking.empty() || pooled != nullptr);
    inSendSection(port, [&] {
        if(pooled) sendTo(blocking, pooled);
        if(!others.empty()) sendTo(others, frame);
    });
}

void ThreadedRunner::sendTo(const std::vector<std::shared_ptr<MessageQueue>>& consumers, const std::shared_ptr<ADatatype>& message) {
    for(const auto& consumer : consumers) {
        try {
            consumer->send(message);
        } catch(const MessageQueue::QueueException&) {
            // A consumer that stopped first: the pipeline is going down.
        }
    }
}

bool ThreadedRunner::running() {
    if(events_->isEnabled()) {
        const bool worker = onWorker();
        if(worker) endPass();
        events_->pingMainLoopEvent();
        if(worker && running_) beginPass();
    }
    return running_;
}

bool ThreadedRunner::onWorker() const {
    return workerOf == this;
}

void ThreadedRunner::beginPass() {
    pass_.start = now();
    if(connectedInputs_.empty()) return;
    pass_.inputSequence = events_->trackedSequence.fetch_add(1);
    events_->startTrackedEvent(PipelineEvent::Type::INPUT_BLOCK, InputsSection, pass_.inputSequence, pass_.start);
    pass_.inputOpen = true;
}

void ThreadedRunner::closeInputSection() {
    if(!pass_.inputOpen) return;
    pass_.inputOpen = false;
    // The wait ended with the pass's last read; a pass that read nothing waited all along.
    const auto lastRead = eventSink_.lastInputRead();
    const auto end = lastRead && *lastRead >= pass_.start ? *lastRead : now();
    events_->endTrackedEvent(PipelineEvent::Type::INPUT_BLOCK, InputsSection, pass_.inputSequence, end);
}

void ThreadedRunner::beginSends() {
    if(pass_.outputOpen) return;
    closeInputSection();
    pass_.outputSequence = events_->trackedSequence.fetch_add(1);
    events_->startTrackedEvent(PipelineEvent::Type::OUTPUT_BLOCK, OutputsSection, pass_.outputSequence, now());
    pass_.outputOpen = true;
}

void ThreadedRunner::endPass() {
    closeInputSection();
    if(!pass_.outputOpen) return;
    pass_.outputOpen = false;
    events_->endTrackedEvent(PipelineEvent::Type::OUTPUT_BLOCK, OutputsSection, pass_.outputSequence, now());
}

bool ThreadedRunner::sleepUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    wake_.wait_until(lock, when, [&] { return !running_; });
    return running_;
}

void ThreadedRunner::logTo(NodeLogSink sink) {
    logSink_ = std::move(sink);
}

void ThreadedRunner::start() {
    if(running_.exchange(true)) return;
    events_->eventsEnabled = !silent_ && hasConsumers(EventOutput);
    worker_ = std::thread([this] {
        workerOf = this;
        // What the node logs here, its stop included, reaches the host under the node's name.
        const NodeLogScope logScope(spec_.id, spec_.name, logSink_);
        spdlog::debug("{} (id {}) running on the device", spec_.name, spec_.id);
        try {
            loop();
        } catch(const MessageQueue::QueueException&) {
            // An input closed: the node stops.
        } catch(const std::exception& e) {
            fail(e.what());
        } catch(...) {
            fail("unknown exception");
        }
        if(events_->isEnabled()) endPass();
    });
}

void ThreadedRunner::fail(const char* what) {
    // Only this node ends: its inputs close, so that its producers go on serving their other consumers
    // instead of waiting for room in a queue nobody reads, and the rest of the pipeline keeps running.
    spdlog::error("{} (id {}) stopped: {}", spec_.name, spec_.id, what);
    for(auto& entry : inputs_) entry.second->close();
}

void ThreadedRunner::stop() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        running_ = false;
    }
    wake_.notify_all();
    for(auto& entry : inputs_) entry.second->close();
    for(auto& entry : outputs_) {
        for(auto& consumer : entry.second) consumer->close();
    }
    if(worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::optional<std::vector<std::uint8_t>> nodeAsset(const RunnerContext& context, std::int64_t nodeId, const std::string& uri) {
    static const std::string Scheme = "asset:";
    if(uri.rfind(Scheme, 0) != 0) return std::nullopt;
    const std::string rest = uri.substr(Scheme.size());
    const std::string key = !rest.empty() && rest.front() == '/' ? rest : "/node/" + std::to_string(nodeId) + "/" + rest;
    const auto entry = context.assetMap.find(key);
    if(entry == context.assetMap.end()) return std::nullopt;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    try {
        offset = entry->at("offset").get<std::uint64_t>();
        size = entry->at("size").get<std::uint64_t>();
    } catch(const nlohmann::json::exception&) {
        throw std::runtime_error("asset " + key + " has no readable offset and size");
    }
    const std::uint64_t stored = context.assetStorage ? context.assetStorage->size() : 0;
    // Both numbers come from the host: compare without adding them.
    if(offset > stored || size > stored - offset) throw std::runtime_error("asset " + key + " lies outside the asset storage");
    const auto begin = context.assetStorage->begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(size));
}

}  // namespace emulator
}  // namespace zel
