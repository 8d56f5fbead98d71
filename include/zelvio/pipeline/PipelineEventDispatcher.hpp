// The pipeline event dispatcher of one node: numbers, stamps and sends its trace events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zelvio/pipeline/Node.hpp"
#include "zelvio/pipeline/PipelineEventDispatcherInterface.hpp"
#include "zelvio/pipeline/PipelineEventSink.hpp"

namespace zel {
namespace utility {

std::string typeToString(PipelineEvent::Type type);
/// "{type}#{name}", the key of a keyed event.
std::string makeKey(PipelineEvent::Type type, const std::string& name);
/// The event output's own sends never produce events.
bool blacklist(PipelineEvent::Type type, const std::string& name);

class PipelineEventDispatcher : public PipelineEventDispatcherInterface {
   public:
    struct EventStatus {
        PipelineEvent event;
        bool ongoing = false;
    };

    /// Sends on `output`; the node id is read through `ownerId` at every event because nodes get
    /// their id after construction. Neither pointer is owned.
    PipelineEventDispatcher(const std::int64_t* ownerId, Node::Output* output);
    /// Hands its events to `sink` (not owned; it outlives the dispatcher).
    PipelineEventDispatcher(const std::int64_t* ownerId, PipelineEventSink* sink);
    ~PipelineEventDispatcher() override;

    void startEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void startInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void startOutputEvent(const std::string& source) override;
    void startCustomEvent(const std::string& source) override;
    void endEvent(PipelineEvent::Type type, const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void endInputEvent(const std::string& source, std::optional<std::uint32_t> queueSize) override;
    void endOutputEvent(const std::string& source) override;
    void endCustomEvent(const std::string& source) override;
    void startTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) override;
    void startTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) override;
    void endTrackedEvent(PipelineEvent event, std::optional<TimePoint> time) override;
    void endTrackedEvent(PipelineEvent::Type type, const std::string& source, std::int64_t sequenceNum, std::optional<TimePoint> time) override;
    /// Made in its message at once, where endTrackedEvent(PipelineEvent, time) copies the event
    /// made for it once more.
    void endTrackedEvent(PipelineEvent::Type type,
                         const std::string& source,
                         std::int64_t sequenceNum,
                         PipelineEvent::Status status,
                         std::optional<std::uint32_t> queueSize,
                         std::optional<TimePoint> time) override;
    void pingEvent(PipelineEvent::Type type, const std::string& source) override;
    void pingMainLoopEvent() override;
    void pingCustomEvent(const std::string& source) override;
    void pingInputEvent(const std::string& source, PipelineEvent::Status status, std::optional<std::uint32_t> queueSize) override;
    BlockPipelineEvent blockEvent(PipelineEvent::Type type, const std::string& source, std::optional<TimePoint> start, bool startNow) override;
    BlockPipelineEvent inputBlockEvent(bool startNow) override;
    BlockPipelineEvent outputBlockEvent(bool startNow) override;
    BlockPipelineEvent customBlockEvent(const std::string& source, bool startNow) override;

    /// Throws while the owner has no id yet.
    void checkNodeId() const;

   private:
    bool admit(PipelineEvent::Type type, const std::string& source) const;
    EventStatus& statusOf(PipelineEvent::Type type, const std::string& source);
    void ping(EventStatus& status, PipelineEvent::Type type, const std::string& source, TimePoint now);
    void send(const PipelineEvent& event);
    void sendTracked(PipelineEvent& event, std::optional<TimePoint> time, PipelineEvent::Interval interval);
    void deliver(std::shared_ptr<ADatatype>&& message);
    void sendTrackedInPlace(PipelineEvent::Type type,
                            const std::string& source,
                            std::int64_t sequenceNum,
                            std::optional<TimePoint> time,
                            PipelineEvent::Interval interval,
                            PipelineEvent::Status status = PipelineEvent::Status::OK,
                            std::optional<std::uint32_t> queueSize = std::nullopt);

    const std::int64_t* ownerId_;
    std::unordered_map<std::string, EventStatus> events_;
    // The main loop's entry of the map once it has one, and the number of INPUT keys in it (an
    // input's arrival ping looks up its key only when there is one).
    EventStatus* mainLoop_ = nullptr;
    std::size_t inputKeys_ = 0;
    // The node's event output when the dispatcher was made with one: events go straight onto it.
    Node::Output* output_ = nullptr;
    PipelineEventSink* sink_ = nullptr;
    std::mutex mutex_;
};

}  // namespace utility
}  // namespace zel
