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
#include <vector>

#include "zelvio/pipeline/LockingQueue.hpp"
#include "zelvio/pipeline/PipelineEventDispatcherInterface.hpp"
#include "zelvio/pipeline/WaitAnyNotifier.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"

namespace zel {

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
   public:
    /// Every send and take on a closed queue throws this, with "MessageQueue was closed".
    class QueueException : public std::runtime_error {
       public:
        QueueException() : std::runtime_error("MessageQueue was closed") {}
    };

    using CallbackId = int;
    using Callback = std::function<void(std::string, std::shared_ptr<ADatatype>)>;

    explicit MessageQueue(std::string name,
                          unsigned maxSize = 16,
                          bool blocking = false,
                          utility::PipelineEventDispatcherInterface* pipelineEventDispatcher = nullptr);
    explicit MessageQueue(unsigned maxSize = 16, bool blocking = false);
    /// A separate queue with the same name, settings, callbacks and queued messages.
    MessageQueue(const MessageQueue& other);
    MessageQueue& operator=(const MessageQueue&) = delete;
    virtual ~MessageQueue();

    std::string getName() const {
        return name_;
    }
    void setName(std::string name) {
        name_ = std::move(name);
    }
    bool getBlocking() const;
    void setBlocking(bool blocking);
    unsigned getMaxSize() const;
    void setMaxSize(unsigned maxSize);
    unsigned getSize() const;
    bool isFull() const;
    bool isClosed() const;
    /// Closes for good: wakes every waiter; every later send and take throws QueueException.
    void close();

    void send(const std::shared_ptr<ADatatype>& message);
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
        auto message = cast<T>(raw);
        closeInputEvent(event, message == nullptr);
        return message;
    }
    /// Everything queued, oldest first; a message of another class becomes a null element.
    template <typename T = ADatatype>
    std::vector<std::shared_ptr<T>> tryGetAll() {
        if(isClosed()) throw QueueException();
        auto event = openInputEvent();
        std::vector<std::shared_ptr<T>> result;
        queue_.consumeAll([&](std::shared_ptr<ADatatype>&& m) { result.push_back(cast<T>(m)); });
        closeInputEvent(event, result.empty());
        return result;
    }

    CallbackId addCallback(Callback callback);
    CallbackId addCallback(const std::function<void(std::shared_ptr<ADatatype>)>& callback);
    CallbackId addCallback(const std::function<void()>& callback);
    bool removeCallback(CallbackId id);
    void callCallbacks(const std::shared_ptr<ADatatype>& message);

    int addNotifier(std::shared_ptr<utility::WaitAnyNotifier> notifier);
    bool removeNotifier(int id);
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
    using Guard = std::optional<utility::PipelineEventDispatcherInterface::BlockPipelineEvent>;

    template <typename T>
    static std::shared_ptr<T> cast(const std::shared_ptr<ADatatype>& message) {
        if constexpr(std::is_same_v<T, ADatatype>) {
            return message;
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
    bool sendTimed(const std::shared_ptr<ADatatype>& message, std::chrono::nanoseconds timeout);
    /// Whether the queue is open and not empty; throws when it closed between the two reads.
    bool ready() const;

    LockingQueue<std::shared_ptr<ADatatype>> queue_;
    std::string name_;

    std::mutex notifierMutex_;
    std::map<int, std::shared_ptr<utility::WaitAnyNotifier>> notifiers_;
    int nextNotifierId_ = 0;
    // Lets a send skip the notifier lock when nobody waits; registration happens before the
    // waiter's readiness check under the queue lock, so a send that stored after it sees the count.
    std::atomic<int> notifierCount_{0};

    std::mutex callbackMutex_;
    std::map<CallbackId, Callback> callbacks_;
    CallbackId nextCallbackId_ = 0;
    std::atomic<int> callbackCount_{0};
};

}  // namespace zel
