// Message queue: sending with callbacks and events, taking, wait-any across queues, closing.
#include "zelvio/pipeline/MessageQueue.hpp"

#include <exception>

#include <spdlog/spdlog.h>

namespace zel {

using utility::PipelineEventDispatcherInterface;

namespace {
void checkMessage(const std::shared_ptr<ADatatype>& message) {
    if(!message) throw std::invalid_argument("Message passed is not valid (nullptr)");
}
const LockingQueue<std::shared_ptr<ADatatype>>::Observer noObserver;
PipelineEvent::Status toStatus(LockingQueueState state) {
    switch(state) {
        case LockingQueueState::QUEUED:
            return PipelineEvent::Status::OK;
        case LockingQueueState::BLOCKED:
            return PipelineEvent::Status::BLOCKED;
        case LockingQueueState::TIMED_OUT:
            break;
    }
    return PipelineEvent::Status::CANCELLED;
}
}  // namespace

MessageQueue::MessageQueue(std::string name, unsigned maxSize, bool blocking, utility::PipelineEventDispatcherInterface* pipelineEventDispatcher)
    : pipelineEventDispatcher_(pipelineEventDispatcher), queue_(maxSize, blocking), name_(std::move(name)) {}

MessageQueue::MessageQueue(unsigned maxSize, bool blocking) : queue_(maxSize, blocking) {}

MessageQueue::MessageQueue(const MessageQueue& other)
    : std::enable_shared_from_this<MessageQueue>(),
      pipelineEventDispatcher_(other.pipelineEventDispatcher_),
      queue_(other.queue_),
      name_(other.name_) {
    std::lock_guard<std::mutex> lock(const_cast<MessageQueue&>(other).callbackMutex_);
    callbacks_ = other.callbacks_;
    callbackList_ = other.callbackList_;
    nextCallbackId_ = other.nextCallbackId_;
    callbackCount_ = static_cast<int>(callbacks_.size());
    fillCallback_ = other.fillCallback_;
    fillMark_.store(other.fillMark_.load());
}

MessageQueue::~MessageQueue() {
    close();
}

bool MessageQueue::getBlocking() const {
    return queue_.getBlocking();
}
void MessageQueue::setBlocking(bool blocking) {
    queue_.setBlocking(blocking);
}
unsigned MessageQueue::getMaxSize() const {
    return queue_.getMaxSize();
}
void MessageQueue::setMaxSize(unsigned maxSize) {
    queue_.setMaxSize(maxSize);
}
unsigned MessageQueue::getSize() const {
    return static_cast<unsigned>(queue_.getSize());
}
bool MessageQueue::isFull() const {
    return queue_.isFull();
}
bool MessageQueue::isClosed() const {
    return queue_.isClosed();
}

void MessageQueue::close() {
    queue_.close();
    notifyListeners();
    if(!name_.empty()) spdlog::debug("MessageQueue ({}) closed", name_);
}

LockingQueue<std::shared_ptr<ADatatype>>::Observer MessageQueue::observer() {
    if(!eventsOn()) return {};
    return [this](LockingQueueState state, std::size_t size) {
        pipelineEventDispatcher_->pingInputEvent(name_, toStatus(state), static_cast<std::uint32_t>(size));
    };
}

// The path of every message between nodes: with no callbacks, listeners or events it takes the
// queue's lock once and calls nothing else that could be skipped. Inlined into each send, with the
// non-blocking store inlined into it: one call per message where there were three.
template <typename Message>
inline void MessageQueue::sendBlocking(Message&& message) {
    checkMessage(message);
    if(queue_.isClosed()) throw QueueException();
    // A callback may let go of the last share of the queue (a sender may hold a plain pointer, as an
    // output does): a queue owned through shared pointers lives on until its send has returned.
    const auto alive = callbackCount_.load() != 0 ? weak_from_this().lock() : nullptr;
    if(callbackCount_.load() != 0) callCallbacks(message);
    std::size_t size = 0;
    const bool stored =
        eventsOn() ? queue_.push(std::forward<Message>(message), observer(), &size) : queue_.push(std::forward<Message>(message), noObserver, &size);
    if(notifierCount_.load() != 0) notifyListeners();
    if(!stored) throw QueueException();
    checkFill(size);
}

void MessageQueue::send(const std::shared_ptr<ADatatype>& message) {
    sendBlocking(message);
}

// The queue's slot takes the caller's share: no count is raised here and dropped by the caller.
void MessageQueue::send(std::shared_ptr<ADatatype>&& message) {
    sendBlocking(std::move(message));
}

bool MessageQueue::send(const std::shared_ptr<ADatatype>& message, std::chrono::milliseconds timeout) {
    checkMessage(message);
    const auto alive = callbackCount_.load() != 0 ? weak_from_this().lock() : nullptr;
    callCallbacks(message);
    if(isClosed()) throw QueueException();
    return sendTimed(message, timeout);
}

bool MessageQueue::trySend(const std::shared_ptr<ADatatype>& message) {
    checkMessage(message);
    if(isClosed()) throw QueueException();
    const auto alive = callbackCount_.load() != 0 ? weak_from_this().lock() : nullptr;
    callCallbacks(message);
    return sendTimed(message, std::chrono::nanoseconds(0));
}

bool MessageQueue::sendTimed(const std::shared_ptr<ADatatype>& message, std::chrono::nanoseconds timeout) {
    std::size_t size = 0;
    const bool stored = queue_.tryPush(message, timeout, observer(), &size);
    if(!stored) return false;
    notifyListeners();
    checkFill(size);
    return true;
}

// Last in a send: nothing of the queue is touched once the callback runs, which may let go of it.
inline void MessageQueue::checkFill(std::size_t size) {
    const unsigned mark = fillMark_.load(std::memory_order_acquire);
    if(mark != 0 && size >= mark) callFillCallback();
}

void MessageQueue::callFillCallback() {
    std::shared_ptr<const std::function<void()>> reached;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        reached = fillCallback_;
    }
    if(reached) (*reached)();
}

void MessageQueue::setFillCallback(unsigned mark, std::function<void()> reached) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if(mark == 0 || !reached) {
        fillMark_.store(0, std::memory_order_release);
        fillCallback_.reset();
        return;
    }
    fillCallback_ = std::make_shared<const std::function<void()>>(std::move(reached));
    fillMark_.store(mark, std::memory_order_release);
}

MessageQueue::Guard MessageQueue::openInputEvent() {
    if(!eventsOn()) return std::nullopt;
    const std::int64_t sequenceNum = pipelineEventDispatcher_->trackedSequence.fetch_add(1);
    pipelineEventDispatcher_->startTrackedEvent(PipelineEvent::Type::INPUT, name_, sequenceNum, std::nullopt);
    return sequenceNum;
}

// A take that threw (the queue closed) never comes here: its start has no end, as with a guard.
void MessageQueue::closeInputEvent(Guard& event, bool cancelled) {
    if(!event || std::uncaught_exceptions() > 0) return;
    const auto status = cancelled ? PipelineEvent::Status::CANCELLED : PipelineEvent::Status::OK;
    pipelineEventDispatcher_->endTrackedEvent(PipelineEvent::Type::INPUT, name_, *event, status, static_cast<std::uint32_t>(queue_.getSize()), std::nullopt);
}

std::shared_ptr<ADatatype> MessageQueue::waitAndPop() {
    std::shared_ptr<ADatatype> message;
    if(!queue_.waitAndPop(message)) throw QueueException();
    return message;
}

std::shared_ptr<ADatatype> MessageQueue::waitAndPop(std::chrono::nanoseconds timeout, bool& timedOut) {
    std::shared_ptr<ADatatype> message;
    switch(queue_.tryWaitAndPop(message, timeout)) {
        case LockingQueuePop::VALUE:
            timedOut = false;
            return message;
        case LockingQueuePop::TIMED_OUT:
            timedOut = true;
            return nullptr;
        case LockingQueuePop::CLOSED:
            break;
    }
    timedOut = true;
    throw QueueException();
}

MessageQueue::CallbackId MessageQueue::addStoredCallback(StoredCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    const auto id = nextCallbackId_++;
    callbacks_[id] = std::move(callback);
    rebuildCallbackList();
    return id;
}

MessageQueue::CallbackId MessageQueue::addCallback(Callback callback) {
    return addStoredCallback(std::move(callback));
}

MessageQueue::CallbackId MessageQueue::addCallback(const std::function<void(std::shared_ptr<ADatatype>)>& callback) {
    return addStoredCallback(callback);
}

MessageQueue::CallbackId MessageQueue::addCallback(const std::function<void()>& callback) {
    return addStoredCallback(callback);
}

bool MessageQueue::removeCallback(CallbackId id) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    const bool removed = callbacks_.erase(id) > 0;
    if(removed) rebuildCallbackList();
    return removed;
}

void MessageQueue::rebuildCallbackList() {
    if(callbacks_.empty()) {
        callbackList_.reset();
    } else {
        auto list = std::make_shared<std::vector<StoredCallback>>();
        list->reserve(callbacks_.size());
        for(const auto& entry : callbacks_) list->push_back(entry.second);
        callbackList_ = std::move(list);
    }
    callbackCount_.store(static_cast<int>(callbacks_.size()));
}

void MessageQueue::callCallbacks(const std::shared_ptr<ADatatype>& message) {
    if(callbackCount_.load() == 0) return;
    // A callback may add or remove callbacks or close the queue: the callbacks run from a share of
    // the list as it was, without the lock. Sharing it costs a count where copying the callbacks cost
    // a copy of each (an allocation for one that holds more than two pointers, as the event
    // intake's wake-up does).
    std::shared_ptr<const std::vector<StoredCallback>> list;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        list = callbackList_;
    }
    if(!list) return;
    for(const auto& callback : *list) {
        if(const auto* bare = std::get_if<std::function<void()>>(&callback)) {
            (*bare)();
        } else if(const auto* withMessage = std::get_if<std::function<void(std::shared_ptr<ADatatype>)>>(&callback)) {
            (*withMessage)(message);
        } else {
            std::get<Callback>(callback)(name_, message);
        }
    }
}

int MessageQueue::addNotifier(std::shared_ptr<utility::WaitAnyNotifier> notifier) {
    std::lock_guard<std::mutex> lock(notifierMutex_);
    const int id = nextNotifierId_++;
    notifiers_[id] = std::move(notifier);
    notifierCount_.store(static_cast<int>(notifiers_.size()));
    return id;
}

bool MessageQueue::removeNotifier(int id) {
    std::lock_guard<std::mutex> lock(notifierMutex_);
    const bool removed = notifiers_.erase(id) > 0;
    notifierCount_.store(static_cast<int>(notifiers_.size()));
    return removed;
}

void MessageQueue::notifyListeners() {
    if(notifierCount_.load() == 0) return;
    std::lock_guard<std::mutex> lock(notifierMutex_);
    for(auto& entry : notifiers_) {
        auto& notifier = *entry.second;
        bool wasNotified = false;
        {
            std::lock_guard<std::mutex> notifierLock(notifier.mutex);
            wasNotified = notifier.notified;
            notifier.notified = true;
        }
        if(!wasNotified) notifier.cv.notify_one();
    }
}

bool MessageQueue::ready() const {
    if(queue_.isClosed()) return false;
    return queue_.inspect([](bool closed, std::size_t size) {
        if(closed) throw QueueException();
        return size > 0;
    });
}

namespace {
struct Readiness {
    bool anyOpen = false;
    bool anyReady = false;
};

Readiness readiness(const std::vector<std::reference_wrapper<MessageQueue>>& queues, bool (*ready)(const MessageQueue&)) {
    Readiness r;
    for(const auto& q : queues) {
        if(q.get().isClosed()) continue;
        r.anyOpen = true;
        if(ready(q.get())) r.anyReady = true;
    }
    return r;
}
}  // namespace

bool MessageQueue::waitAny(const std::vector<std::reference_wrapper<MessageQueue>>& queues, std::optional<std::chrono::milliseconds> timeout) {
    const auto isReady = [](const MessageQueue& q) { return q.ready(); };
    // A queue that holds a message already needs no listener: a caller that drains its queues in
    // passes (the event intake) finds one ready nearly every time.
    if(readiness(queues, isReady).anyReady) return true;
    auto notifier = std::make_shared<utility::WaitAnyNotifier>();
    std::vector<std::pair<MessageQueue*, int>> registered;
    registered.reserve(queues.size());
    // Removes the notifier from every queue on every way out, exceptions included.
    struct Unregister {
        std::vector<std::pair<MessageQueue*, int>>& list;
        ~Unregister() {
            for(auto& [queue, id] : list) queue->removeNotifier(id);
        }
    } unregister{registered};
    for(const auto& q : queues) registered.emplace_back(&q.get(), q.get().addNotifier(notifier));

    auto state = readiness(queues, isReady);
    if(state.anyOpen && !state.anyReady) {
        if(notifier->waiting.exchange(true)) throw std::runtime_error("WaitAnyNotifier: Multiple threads waiting on the same notifier is not supported");
        struct ClearWaiting {
            utility::WaitAnyNotifier& n;
            ~ClearWaiting() {
                n.waiting = false;
            }
        } clearWaiting{*notifier};
        // Used only with a time-out (a plain time point: GCC 12 reports an optional one as maybe-uninitialized).
        const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
        while(true) {
            try {
                state = readiness(queues, isReady);
            } catch(const QueueException&) {
                break;
            }
            if(!state.anyOpen || state.anyReady) break;
            std::unique_lock<std::mutex> lock(notifier->mutex);
            if(timeout) {
                if(!notifier->cv.wait_until(lock, deadline, [&] { return notifier->notified; })) {
                    lock.unlock();
                    break;
                }
            } else {
                notifier->cv.wait(lock, [&] { return notifier->notified; });
            }
            notifier->notified = false;
        }
    }
    state = readiness(queues, isReady);
    return state.anyReady;
}

std::unordered_map<std::string, std::shared_ptr<ADatatype>> MessageQueue::getAny(const std::unordered_map<std::string, MessageQueue&>& queues,
                                                                                 std::optional<std::chrono::milliseconds> timeout) {
    std::vector<std::reference_wrapper<MessageQueue>> list;
    list.reserve(queues.size());
    for(const auto& entry : queues) list.emplace_back(entry.second);
    std::unordered_map<std::string, std::shared_ptr<ADatatype>> result;
    if(!waitAny(list, timeout)) return result;
    for(const auto& entry : queues) {
        auto message = entry.second.tryGet<ADatatype>();
        if(message) result.emplace(entry.first, std::move(message));
    }
    return result;
}

}  // namespace zel
