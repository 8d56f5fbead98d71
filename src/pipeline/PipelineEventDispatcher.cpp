// The per-node pipeline event dispatcher and the block-event guard.
#include "zelvio/pipeline/PipelineEventDispatcher.hpp"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>

#include "utility/RecycledBlocks.hpp"
#include "zelvio/utility/Memory.hpp"

namespace zel {
namespace utility {

using Type = PipelineEvent::Type;
using Interval = PipelineEvent::Interval;
using TimePoint = PipelineEventDispatcherInterface::TimePoint;

namespace {
TimePoint steadyNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}
// Every event a node sends is freed by the aggregation on its own thread: made from recycled blocks,
// neither side takes the heap's lock for it (a block of an event's size is beyond the heap's
// lock-free bins, so each was a locked allocation here and a locked, consolidating free there).
template <typename... Args>
std::shared_ptr<PipelineEvent> makeEvent(Args&&... args) {
    return std::allocate_shared<PipelineEvent>(RecycledAllocator<PipelineEvent>(), std::forward<Args>(args)...);
}
// One clock read per event: the wall-clock stamp is the steady one moved by the distance between
// the two clocks, taken once per process (a trace event's wall time is for reading, not for order).
std::chrono::nanoseconds systemMinusSteady() {
    static const std::chrono::nanoseconds offset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                                                   - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return offset;
}
// The host and device stamps are one split of the same clock read.
void stamp(PipelineEvent& event, TimePoint steady) {
    // Split once in a local: reading the stamp back from the event right after its two halves were
    // stored there stalls the load behind the stores.
    Timestamp host;
    host.set(steady);
    event.ts = host;
    event.tsDevice = host;
    Timestamp system;
    system.set(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(steady.time_since_epoch() + systemMinusSteady()));
    event.tsSystem = system;
}
const char* typeName(Type type) {
    switch(type) {
        case Type::CUSTOM:
            return "CUSTOM";
        case Type::LOOP:
            return "LOOP";
        case Type::INPUT:
            return "INPUT";
        case Type::OUTPUT:
            return "OUTPUT";
        case Type::INPUT_BLOCK:
            return "INPUT_BLOCK";
        case Type::OUTPUT_BLOCK:
            return "OUTPUT_BLOCK";
    }
    return "UNKNOWN";
}
// The key of an event's status, built in a buffer of the calling thread: no allocation once the
// buffer has grown to the longest key.
const std::string& keyOf(Type type, const std::string& name) {
    thread_local std::string key;
    key.assign(typeName(type));
    key += '#';
    key += name;
    return key;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Guard

PipelineEventDispatcherInterface::BlockPipelineEvent::BlockPipelineEvent(PipelineEventDispatcherInterface& dispatcher,
                                                                         Type type,
                                                                         std::string source,
                                                                         std::int64_t sequenceNum)
    : type(type), source(std::move(source)), sequenceNum(sequenceNum), dispatcher_(&dispatcher) {}

PipelineEventDispatcherInterface::BlockPipelineEvent::BlockPipelineEvent(BlockPipelineEvent&& other) noexcept
    : type(other.type),
      source(std::move(other.source)),
      sequenceNum(other.sequenceNum),
      cancelled(other.cancelled),
      queueSize(other.queueSize),
      endTimestamp(other.endTimestamp),
      dispatcher_(other.dispatcher_),
      finished_(other.finished_) {
    other.dispatcher_ = nullptr;
}

PipelineEventDispatcherInterface::BlockPipelineEvent::~BlockPipelineEvent() {
    // Leaving the scope ends a guard its owner did not end; with events off there is nothing to send.
    if(dispatcher_ == nullptr || finished_ || !dispatcher_->isEnabled()) return;
    try {
        end();
    } catch(const std::exception& e) {
        spdlog::error("Pipeline event could not be ended: {}", e.what());
    }
}

void PipelineEventDispatcherInterface::BlockPipelineEvent::start(std::optional<TimePoint> time) {
    dispatcher_->startTrackedEvent(type, source, sequenceNum, time);
}

void PipelineEventDispatcherInterface::BlockPipelineEvent::end() {
    if(dispatcher_ == nullptr || std::uncaught_exceptions() > 0) return;
    // An end of status OK with no queue size is the plain tracked end.
    if(!cancelled && !queueSize) {
        cancelled = true;
        finished_ = true;
        dispatcher_->endTrackedEvent(type, source, sequenceNum, endTimestamp);
        return;
    }
    const auto status = cancelled ? PipelineEvent::Status::CANCELLED : PipelineEvent::Status::OK;
    cancelled = true;
    finished_ = true;
    dispatcher_->endTrackedEvent(type, source, sequenceNum, status, queueSize, endTimestamp);
}

// An implementation with no cheaper way is handed the event made here, straight into the call's
// argument; node id -1 until the dispatcher puts in its own.
void PipelineEventDispatcherInterface::endTrackedEvent(
    Type type, const std::string& source, std::int64_t sequenceNum, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize, std::optional<TimePoint> time) {
    endTrackedEvent(PipelineEvent(-1, type, Interval::NONE, status, queueSize, source, sequenceNum), time);
}

// ---------------------------------------------------------------------------------------------
// Free functions

std::string typeToString(Type type) {
    return typeName(type);
}

std::string makeKey(Type type, const std::string& name) {
    return typeToString(type) + "#" + name;
}

bool blacklist(Type type, const std::string& name) {
    // The lengths first, so that an output of another name costs one comparison; the bytes then
    // with a length known here, which the compiler compares in a few words instead of calling
    // memcmp (the event output asks this at every event it carries).
    constexpr std::string_view eventOutput = "pipelineEventOutput";
    return type == Type::OUTPUT && name.size() == eventOutput.size() && std::memcmp(name.data(), eventOutput.data(), eventOutput.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

// The status of a keyed event, made on first use with the events' shared payload. Entries of the
// map stay where they are when it grows, so a pointer to one stays good for the dispatcher's life.
PipelineEventDispatcher::EventStatus& PipelineEventDispatcher::statusOf(Type type, const std::string& source) {
    const std::string& key = keyOf(type, source);
    auto entry = events_.find(key);
    if(entry != events_.end()) return entry->second;
    if(type == Type::INPUT) ++inputKeys_;
    return events_.emplace(key, EventStatus{PipelineEvent(-1, type, Interval::NONE, PipelineEvent::Status::OK, std::nullopt, source, 0), false}).first->second;
}

PipelineEventDispatcher::PipelineEventDispatcher(const std::int64_t* ownerId, Node::Output* output) : ownerId_(ownerId), output_(output) {}

PipelineEventDispatcher::PipelineEventDispatcher(const std::int64_t* ownerId, PipelineEventSink* sink) : ownerId_(ownerId), sink_(sink) {}

PipelineEventDispatcher::~PipelineEventDispatcher() = default;

void PipelineEventDispatcher::checkNodeId() const {
    if(ownerId_ == nullptr || *ownerId_ == -1) throw std::runtime_error("Node ID not set on PipelineEventDispatcher");
}

bool PipelineEventDispatcher::admit(Type type, const std::string& source) const {
    if(!isEnabled()) return false;
    if(blacklist(type, source)) return false;
    checkNodeId();
    return true;
}

// Every event leaves here, made as the message it becomes: each share handed on by value or
// converted to its base on the way was a pointer pair stored in two halves and loaded whole a moment
// later, a load the processor cannot take from its pending stores and waits out; by reference, the
// queue's slot reads a pair stored long before.
void PipelineEventDispatcher::deliver(std::shared_ptr<ADatatype>&& message) {
    if(output_ != nullptr) {
        try {
            output_->send(std::move(message));
        } catch(const MessageQueue::QueueException&) {
            // A consumer that closed only loses trace events; the node goes on.
        }
        return;
    }
    if(sink_ == nullptr) throw std::runtime_error("PipelineEventDispatcher output is null");
    // The sink is given the only share.
    auto event = std::static_pointer_cast<PipelineEvent>(message);
    message.reset();
    sink_->sendEvent(std::move(event));
}

void PipelineEventDispatcher::send(const PipelineEvent& event) {
    deliver(std::shared_ptr<ADatatype>(makeEvent(event)));
}

void PipelineEventDispatcher::startEvent(Type type, const std::string& source, std::optional<std::uint32_t> queueSize) {
    if(!admit(type, source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& status = statusOf(type, source);
    stamp(status.event, steadyNow());
    status.event.sequenceNum += 1;
    status.event.interval = Interval::START;
    status.event.type = type;
    status.event.nodeId = *ownerId_;
    status.event.queueSize = queueSize;
    status.event.source = source;
    status.ongoing = true;
    send(status.event);
}

void PipelineEventDispatcher::endEvent(Type type, const std::string& source, std::optional<std::uint32_t> queueSize) {
    if(!admit(type, source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = steadyNow();
    auto& status = statusOf(type, source);
    if(!status.ongoing) throw std::runtime_error("Event with name " + source + " has not been started");
    stamp(status.event, now);
    status.event.interval = Interval::END;
    status.event.type = type;
    status.event.nodeId = *ownerId_;
    status.event.queueSize = queueSize;
    status.event.source = source;
    status.ongoing = false;
    try {
        send(status.event);
    } catch(...) {
        status.event.queueSize.reset();
        throw;
    }
    status.event.queueSize.reset();
}

void PipelineEventDispatcher::pingEvent(Type type, const std::string& source) {
    if(!admit(type, source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = steadyNow();
    ping(statusOf(type, source), type, source, now);
}

// Every pass of the node's loop pings this one key: its status is looked up once, not built into a
// key and hashed at every pass.
void PipelineEventDispatcher::pingMainLoopEvent() {
    const std::string source = "_mainLoop";
    if(!admit(Type::LOOP, source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = steadyNow();
    if(mainLoop_ == nullptr) mainLoop_ = &statusOf(Type::LOOP, source);
    ping(*mainLoop_, Type::LOOP, source, now);
}

void PipelineEventDispatcher::ping(EventStatus& status, Type type, const std::string& source, TimePoint now) {
    if(status.ongoing) throw std::runtime_error("Event with name " + source + " is already ongoing");
    stamp(status.event, now);
    status.event.sequenceNum += 1;
    status.event.interval = Interval::NONE;
    status.event.type = type;
    status.event.nodeId = *ownerId_;
    status.event.source = source;
    send(status.event);
}

void PipelineEventDispatcher::pingInputEvent(const std::string& source, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize) {
    if(!admit(Type::INPUT, source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = steadyNow();
    // Of the input's status only its number shows in the ping (every other field is set here); an
    // input that never had one numbers its pings 0, as a fresh status does.
    std::int64_t sequenceNum = 0;
    if(inputKeys_ != 0) {
        const auto entry = events_.find(keyOf(Type::INPUT, source));
        if(entry != events_.end()) sequenceNum = entry->second.event.sequenceNum;
    }
    std::shared_ptr<ADatatype> message = makeEvent(*ownerId_, Type::INPUT, Interval::NONE, status, queueSize, source, sequenceNum);
    stamp(static_cast<PipelineEvent&>(*message), now);
    deliver(std::move(message));
}

// `event` is the caller's own copy: it moves into the message instead of being copied again.
void PipelineEventDispatcher::sendTracked(PipelineEvent& event, std::optional<TimePoint> time, Interval interval) {
    if(!admit(event.type, event.source)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    stamp(event, time ? *time : steadyNow());
    event.interval = interval;
    event.nodeId = *ownerId_;
    deliver(std::shared_ptr<ADatatype>(makeEvent(std::move(event))));
}

void PipelineEventDispatcher::startTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) {
    sendTracked(event, time, Interval::START);
}

void PipelineEventDispatcher::endTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) {
    sendTracked(event, time, Interval::END);
}

// A tracked event made in its message at once, with its fields: no event of its own to copy from
// and to free.
void PipelineEventDispatcher::sendTrackedInPlace(Type type,
                                                 const std::string& source,
                                                 std::int64_t sequenceNum,
                                                 std::optional<TimePoint> time,
                                                 Interval interval,
                                                 PipelineEvent::Status status,
                                                 std::optional<std::uint32_t> queueSize) {
    if(!admit(type, source)) return;
    std::shared_ptr<ADatatype> message = makeEvent(*ownerId_, type, interval, status, queueSize, source, sequenceNum);
    std::lock_guard<std::mutex> lock(mutex_);
    stamp(static_cast<PipelineEvent&>(*message), time ? *time : steadyNow());
    deliver(std::move(message));
}

void PipelineEventDispatcher::startTrackedEvent(Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) {
    sendTrackedInPlace(type, source, sequenceNum, time, Interval::START);
}

void PipelineEventDispatcher::endTrackedEvent(Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) {
    sendTrackedInPlace(type, source, sequenceNum, time, Interval::END);
}

void PipelineEventDispatcher::endTrackedEvent(
    Type type, const std::string& source, std::int64_t sequenceNum, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize, std::optional<TimePoint> time) {
    sendTrackedInPlace(type, source, sequenceNum, time, Interval::END, status, queueSize);
}

void PipelineEventDispatcher::startInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) {
    startEvent(Type::INPUT, source, queueSize);
}
void PipelineEventDispatcher::startOutputEvent(const std::string& source) {
    startEvent(Type::OUTPUT, source, std::nullopt);
}
void PipelineEventDispatcher::startCustomEvent(const std::string& source) {
    startEvent(Type::CUSTOM, source, std::nullopt);
}
void PipelineEventDispatcher::endInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) {
    endEvent(Type::INPUT, source, queueSize);
}
void PipelineEventDispatcher::endOutputEvent(const std::string& source) {
    endEvent(Type::OUTPUT, source, std::nullopt);
}
void PipelineEventDispatcher::endCustomEvent(const std::string& source) {
    endEvent(Type::CUSTOM, source, std::nullopt);
}
void PipelineEventDispatcher::pingCustomEvent(const std::string& source) {
    pingEvent(Type::CUSTOM, source);
}

PipelineEventDispatcherInterface::BlockPipelineEvent PipelineEventDispatcher::blockEvent(Type type,
                                                                                       const std::string& source,
                                                                                       std::optional<TimePoint> start,
                                                                                       bool startNow) {
    BlockPipelineEvent guard(*this, type, source, trackedSequence.fetch_add(1));
    if(!isEnabled()) {
        guard.cancelled = true;
        return guard;
    }
    if(startNow) guard.start(start);
    return guard;
}

PipelineEventDispatcherInterface::BlockPipelineEvent PipelineEventDispatcher::inputBlockEvent(bool startNow) {
    return blockEvent(Type::INPUT_BLOCK, "getInputs", std::nullopt, startNow);
}
PipelineEventDispatcherInterface::BlockPipelineEvent PipelineEventDispatcher::outputBlockEvent(bool startNow) {
    return blockEvent(Type::OUTPUT_BLOCK, "sendOutputs", std::nullopt, startNow);
}
PipelineEventDispatcherInterface::BlockPipelineEvent PipelineEventDispatcher::customBlockEvent(const std::string& source, bool startNow) {
    return blockEvent(Type::CUSTOM, source, std::nullopt, startNow);
}

}  // namespace utility
}  // namespace zel
