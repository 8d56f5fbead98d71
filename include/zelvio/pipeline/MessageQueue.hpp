// The bounded, thread-safe FIFO of messages through which every message on the host travels.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zelvio/pipeline/LockingQueue.hpp"
#include "zelvio/pipeline/PipelineEventDispatcherInterface.hpp"
#include "zelvio/pipeline/WaitAnyNotifier.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"

namespace zel {

/// A bounded, thread-safe queue of messages: how an application reads what a node sends
/// (Output::createOutputQueue()) and what every node input is. A full queue either makes the sender wait
/// (blocking) or drops its oldest message (non-blocking, the default for application queues).
class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
   public:
    /// Every send and take on a closed queue throws this, with "MessageQueue was closed".
    class QueueException : public std::runtime_error {
       public:
        QueueException() : std::runtime_error("MessageQueue was closed") {}
    };

    /// Identifies a callback for removeCallback().
    using CallbackId = int;
    /// A callback given the queue's name and each message as it arrives.
    using Callback = std::function<void(std::string, std::shared_ptr<ADatatype>)>;

    /// A queue called `name` holding at most `maxSize` messages; `blocking` makes senders wait when it is
    /// full instead of dropping the oldest. The dispatcher, when given, traces the queue's waits.
    explicit MessageQueue(std::string name,
                          unsigned maxSize = 16,
                          bool blocking = false,
                          utility::PipelineEventDispatcherInterface* pipelineEventDispatcher = nullptr);
    /// An unnamed queue holding at most `maxSize` messages.
    explicit MessageQueue(unsigned maxSize = 16, bool blocking = false);
    /// A separate queue with the same name, settings, callbacks and queued messages.
    MessageQueue(const MessageQueue& other);
    /// Queues are not assigned: copy-construct a new one instead.
    MessageQueue& operator=(const MessageQueue&) = delete;
    /// Closes the queue, waking every waiter.
    virtual ~MessageQueue();

    /// The queue's name (for a node input, the input's name).
    std::string getName() const {
        return name_;
    }
    /// Renames the queue.
    void setName(std::string name) {
        name_ = std::move(name);
    }
    /// Whether a sender to a full queue waits (true) or the oldest message is dropped (false).
    bool getBlocking() const;
    /// Chooses between waiting for room (true) and dropping the oldest message (false) when the queue is
    /// full.
    void setBlocking(bool blocking);
    /// The most messages the queue holds.
    unsigned getMaxSize() const;
    /// Changes the most messages the queue holds; messages already queued stay, later sends see the new
    /// limit.
    void setMaxSize(unsigned maxSize);
    /// The number of messages waiting in the queue.
    unsigned getSize() const;
    /// Whether the queue holds its most messages.
    bool isFull() const;
    /// Whether close() has run.
    bool isClosed() const;
    /// Closes for good: wakes every waiter; every later send and take throws QueueException.
    void close();

    /// Calls the callbacks with `message`, then adds it; in a full blocking queue waits for room, in a full
    /// non-blocking one drops the oldest. Throws QueueException once closed.
    void send(const std::shared_ptr<ADatatype>& message);
    /// As send(), the queue taking the caller's share of `message` instead of a new one.
    void send(std::shared_ptr<ADatatype>&& message);
    /// Waits at most `timeout` for room in a full blocking queue; false when nothing was stored.
    bool send(const std::shared_ptr<ADatatype>& message, std::chrono::milliseconds timeout);
    /// Never waits: a full blocking queue refuses, a full non-blocking one drops its oldest.
    bool trySend(const std::shared_ptr<ADatatype>& message);

    /// Waits for the oldest message. A message of another class than T is consumed and yields null.
    template <typename T = ADatatype>
    std::shared_ptr<T> get() {
        auto event = openInputEvent();
        auto message = cast<T>(waitAndPop());
        closeInputEvent(event, false);
        return message;
    }
    /// Waits at most `timeout`; null with `timedOut` set when nothing came.
    template <typename T = ADatatype, typename Rep, typename Period>
    std::shared_ptr<T> get(std::chrono::duration<Rep, Period> timeout, bool& timedOut) {
        if(isClosed()) throw QueueException();
        auto event = openInputEvent();
        auto message = cast<T>(waitAndPop(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout), timedOut));
        closeInputEvent(event, message == nullptr);
        return message;
    }
    /// Never waits; null when the queue is empty.
    template <typename T = ADatatype>
    std::shared_ptr<T> tryGet() {
        if(isClosed()) throw QueueException();
        auto event = openInputEvent();
        std::shared_ptr<ADatatype> raw;
        queue_.tryPop(raw);
        auto message = cast<T>(std::move(raw));
        closeInputEvent(event, message == nullptr);
        return message;
    }
    /// Everything queued, oldest first; a message of another class becomes a null element.
    template <typename T = ADatatype>
    std::vector<std::shared_ptr<T>> tryGetAll() {
        std::vector<std::shared_ptr<T>> result;
        tryGetAll(result);
        return result;
    }

    /// As tryGetAll(), appending to `into` instead of a vector of its own: a reader that takes in
    /// passes keeps one vector and allocates nothing per pass. Returns the number taken.
    template <typename T = ADatatype>
    std::size_t tryGetAll(std::vector<std::shared_ptr<T>>& into) {
        if(isClosed()) throw QueueException();
        auto event = openInputEvent();
        const std::size_t taken = queue_.consumeAll([&](std::shared_ptr<ADatatype>&& m) { into.push_back(cast<T>(std::move(m))); });
        closeInputEvent(event, taken == 0);
        return taken;
    }

    /// Calls `callback` with the queue's name and each message as it arrives, on the sender's thread; returns
    /// an id for removeCallback(). The message still goes into the queue.
    CallbackId addCallback(Callback callback);
    /// Calls `callback` with each message as it arrives, on the sender's thread.
    CallbackId addCallback(const std::function<void(std::shared_ptr<ADatatype>)>& callback);
    /// Calls `callback` each time a message arrives, on the sender's thread.
    CallbackId addCallback(const std::function<void()>& callback);
    /// Removes a callback; false when the id is unknown.
    bool removeCallback(CallbackId id);
    /// Calls every callback with `message` (what send() does after storing it).
    void callCallbacks(const std::shared_ptr<ADatatype>& message);
    /// Calls `reached` on the sender's thread after every send that leaves at least `mark` messages
    /// in the queue, once the message is stored and a waiting taker woken: a reader that takes in
    /// passes can sleep until the queue fills that far, and a send below the mark runs nothing.
    /// One per queue, replaced by the next call; a mark of 0 or an empty function removes it.
    void setFillCallback(unsigned mark, std::function<void()> reached);

    /// Wakes `notifier` whenever a message arrives or the queue closes; returns an id for removeNotifier().
    int addNotifier(std::shared_ptr<utility::WaitAnyNotifier> notifier);
    /// Removes a notifier; false when the id is unknown.
    bool removeNotifier(int id);
    /// Wakes every notifier now.
    void notifyListeners();

    /// True when some queue holds a message; false at the time-out, or at once when no queue is open.
    static bool waitAny(const std::vector<std::reference_wrapper<MessageQueue>>& queues,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    /// One message from each ready queue, under its key.
    static std::unordered_map<std::string, std::shared_ptr<ADatatype>> getAny(const std::unordered_map<std::string, MessageQueue&>& queues,
                                                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

   protected:
    /// The dispatcher of the owning node, or null; inputs set it when they are built.
    utility::PipelineEventDispatcherInterface* pipelineEventDispatcher_ = nullptr;

   private:
    // A callback kept in the form it was added in, so that a send passes it only what it takes (a
    // callback that takes nothing costs no copy of the name and no share of the message).
    using StoredCallback = std::variant<Callback, std::function<void(std::shared_ptr<ADatatype>)>, std::function<void()>>;

    // A take as traced: the number its start event carried, none when events are off. The events
    // are a block guard's, reported without one (a guard copies the queue's name).
    using Guard = std::optional<std::int64_t>;

    template <typename T>
    static std::shared_ptr<T> cast(const std::shared_ptr<ADatatype>& message) {
        if constexpr(std::is_same_v<T, ADatatype>) {
            return message;
        } else {
            return std::dynamic_pointer_cast<T>(message);
        }
    }
    // A message taken out of the queue: as its base class it is handed on without a count of its own.
    template <typename T>
    static std::shared_ptr<T> cast(std::shared_ptr<ADatatype>&& message) {
        if constexpr(std::is_same_v<T, ADatatype>) {
            return std::move(message);
        } else {
            return std::dynamic_pointer_cast<T>(message);
        }
    }
    bool eventsOn() const noexcept {
        return pipelineEventDispatcher_ != nullptr && pipelineEventDispatcher_->isEnabled();
    }
    Guard openInputEvent();
    void closeInputEvent(Guard& event, bool cancelled);
    LockingQueue<std::shared_ptr<ADatatype>>::Observer observer();
    std::shared_ptr<ADatatype> waitAndPop();
    std::shared_ptr<ADatatype> waitAndPop(std::chrono::nanoseconds timeout, bool& timedOut);
    template <typename Message>
    void sendBlocking(Message&& message);
    bool sendTimed(const std::shared_ptr<ADatatype>& message, std::chrono::nanoseconds timeout);
    /// Whether the queue is open and not empty; throws when it closed between the two reads.
    bool ready() const;
    /// Makes the list a send runs from the table of callbacks; under the callback lock.
    void rebuildCallbackList();
    /// After a store that left `size` messages: the fill callback, when the size reached its mark.
    void checkFill(std::size_t size);
    void callFillCallback();

    LockingQueue<std::shared_ptr<ADatatype>> queue_;
    std::string name_;

    std::mutex notifierMutex_;
    std::map<int, std::shared_ptr<utility::WaitAnyNotifier>> notifiers_;
    int nextNotifierId_ = 0;
    // Lets a send skip the notifier lock when nobody waits; registration happens before the
    // waiter's readiness check under the queue lock, so a send that stored after it sees the count.
    std::atomic<int> notifierCount_{0};

    std::mutex callbackMutex_;
    CallbackId addStoredCallback(StoredCallback callback);

    std::map<CallbackId, StoredCallback> callbacks_;
    // The callbacks in the order they were added, rebuilt on every change: a send runs them from a
    // share of this list, so a callback may add or remove callbacks while the send goes on.
    std::shared_ptr<const std::vector<StoredCallback>> callbackList_;
    CallbackId nextCallbackId_ = 0;
    std::atomic<int> callbackCount_{0};
    // The fill callback, under the callback lock; a send calls it from a share, so that it may be
    // replaced or removed while it runs. Its mark is read without the lock, 0 when there is none.
    std::shared_ptr<const std::function<void()>> fillCallback_;
    std::atomic<unsigned> fillMark_{0};
};

}  // namespace zel
