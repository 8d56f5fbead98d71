// The Sync node: build check and host loop.
#include "zelvio/pipeline/node/Sync.hpp"

#include <map>
#include <set>
#include <thread>

#include "pipeline/node/host/sync/MessageSync.hpp"
#include "zelvio/pipeline/DeviceAccess.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace zel {
namespace node {

using Source = SyncProperties::TimestampSource;
using namespace std::chrono_literals;

namespace {
// Takes one message from each participating input, replaces the oldest while the set is out of
// sync, and sends the set as one group. buildStage1 refuses timestamp sources that don't suit
// inputs from several devices; run then settles the source and the participants once and loops
// over turns. Waiting goes through a polling helper, so a stop or a lost device abandons the turn
// together with the messages it held. A set that runs out of attempts is sent as it is.
const char* kNoSystem = "Buffer does not have system timestamp, but Sync node is set to use system timestamps for synchronization.";

// Turns a missing stamp into an exception. run doesn't catch it, so one buffer without the needed
// stamp ends the loop.
std::int64_t timestampNs(Source source, const Buffer& buffer) {
    const auto stamp = engine::timestampNs(source, buffer);
    if(!stamp) throw InvalidTimestampException(kNoSystem);
    return *stamp;
}

double nowMs() {
    // The division is done in floating point and keeps the fraction: 1,500,000 ns gives 1.5 ms.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()) / 1e6;
}
}  // namespace

double getTimestampMs(Source source, const Buffer& buffer) {
    return static_cast<double>(timestampNs(source, buffer)) / 1e6;
}

Buffer* getNewerBuffer(Source source, Buffer* a, Buffer* b) {
    return const_cast<Buffer*>(engine::newerBuffer(source, a, b));
}

Sync::Sync(std::unique_ptr<SyncProperties> props) : DeviceNodeCRTP(std::move(props)) {}
Sync::~Sync() = default;

void Sync::setSyncThreshold(std::chrono::nanoseconds threshold) {
    properties.syncThresholdNs = threshold.count();
}
std::chrono::nanoseconds Sync::getSyncThreshold() const {
    return std::chrono::nanoseconds(properties.syncThresholdNs);
}
void Sync::setSyncAttempts(int attempts) {
    properties.syncAttempts = attempts;
}
int Sync::getSyncAttempts() const {
    return properties.syncAttempts;
}
void Sync::setProcessor(ProcessorType processor) {
    properties.processor = processor;
}
ProcessorType Sync::getProcessor() const {
    return properties.processor;
}
void Sync::setTimestampSource(Source source) {
    properties.timestampSource = source;
}
Source Sync::getTimestampSource() const {
    return properties.timestampSource;
}

// The set counts distinct devices, so two inputs from the same device count once and an input
// without a source device not at all. With one device or none, every timestamp source is accepted.
void Sync::buildStage1() {
    std::set<Device*> devices;
    for(const auto& entry : inputs) {
        if(auto device = entry.second.getSourceDevice()) devices.insert(device.get());
    }
    if(devices.size() <= 1) return;
    if(properties.timestampSource == Source::DEVICE) {
        throw std::runtime_error("Sync: TimestampSource::DEVICE cannot synchronize inputs from more than one device - use HOST or SYSTEM");
    }
    // On the host, DEFAULT passes this check and run replaces it with getDefaultTimestampSource().
    if(!runOnHost() && properties.timestampSource == Source::DEFAULT) {
        throw std::runtime_error(
            "Sync: inputs from more than one device with the default timestamp source require the node to run on the host (setRunOnHost(true)), or an "
            "explicit HOST/SYSTEM timestamp source");
    }
}

void Sync::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    // A local copy, resolved once: the property keeps DEFAULT, and a source set while the loop
    // runs has no effect on it. The threshold and the attempts are read again in each turn.
    Source source = properties.timestampSource;
    if(source == Source::DEFAULT) {
        source = getDefaultTimestampSource();
        logger->debug("Timestamp source set to DEFAULT, using {}", source == Source::DEVICE ? "DEVICE" : "HOST");
    }
    if(inputs.empty()) throw std::runtime_error("Sync node must have at least 1 input!");

    std::vector<std::pair<std::string, Input*>> participating;
    bool anyLinked = false;
    // If no input is linked, all of them take part. As soon as one is linked, the unlinked ones
    // are left out, because a turn needs a message from each participant and would wait on them
    // without end.
    for(auto& entry : inputs) anyLinked = anyLinked || entry.second.isConnected();
    for(auto& entry : inputs) {
        if(anyLinked && !entry.second.isConnected()) {
            logger->warn("Input '{}' is not linked, leaving it out of the synchronization", entry.second.getName());
            continue;
        }
        participating.emplace_back(entry.first.second, &entry.second);
    }
    logger->trace("Sync threshold: {}", properties.syncThresholdNs);

    // Weak pointers, so that the node doesn't keep a device alive; an expired one counts as
    // disconnected. If no input has a source device the list is empty and the check passes.
    std::vector<std::weak_ptr<Device>> watched;
    for(auto& [name, input] : participating) {
        (void)name;
        if(auto device = input->getSourceDevice()) watched.push_back(device);
    }
    const auto devicesConnected = [&] {
        for(const auto& weak : watched) {
            auto device = weak.lock();
            if(!device || deviceGetState(*device) != DeviceState::CONNECTED) return false;
        }
        return true;
    };
    // One message from `input`, polling so that a stop or a lost device is seen within 100 ms.
    const auto waitFor = [&](Input& input) -> std::shared_ptr<Buffer> {
        // A closed queue throws, while a stop or a lost device returns null. The queue is tried
        // before the device state, so messages that had already arrived are still delivered after
        // a loss. Messages that aren't a Buffer are dropped.
        while(mainLoop()) {
            if(input.isClosed()) throw MessageQueue::QueueException();
            if(auto message = input.tryGet<ADatatype>()) {
                if(auto buffer = std::dynamic_pointer_cast<Buffer>(message)) return buffer;
                continue;
            }
            if(!devicesConnected()) return nullptr;
            MessageQueue::waitAny({input}, 100ms);
        }
        return nullptr;
    };

    while(mainLoop()) {
        const auto turnStart = std::chrono::steady_clock::now();
        auto inputEvent = inputBlockEvent();
        std::map<std::string, std::shared_ptr<Buffer>> held;

        // While a device is away the queues are emptied, so that messages from before the return
        // aren't matched with those after it. The sleep keeps this branch from spinning, and a
        // closed queue still ends run.
        if(!devicesConnected()) {
            for(auto& [name, input] : participating) {
                (void)name;
                if(input->isClosed()) throw MessageQueue::QueueException();
                input->tryGetAll<ADatatype>();
            }
            std::this_thread::sleep_for(100ms);
            inputEvent.end();
            continue;
        }

        // Giving up a turn discards what it has taken: if the second of three inputs yields
        // nothing, the message of the first is gone and the next turn starts with an empty set.
        bool abandoned = false;
        for(auto& [name, input] : participating) {
            logger->trace("Receiving input: {}", name);
            auto message = waitFor(*input);
            if(!message) {
                abandoned = true;
                break;
            }
            held[name] = std::move(message);
        }
        if(abandoned) {
            inputEvent.end();
            continue;
        }
        for(const auto& [name, message] : held) logger->debug("Starting input {} timestamp is {} ms", name, getTimestampMs(source, *message));
        const auto gathered = std::chrono::steady_clock::now();

        const engine::SyncDecision decision(properties.syncThresholdNs, properties.syncAttempts);
        // Counts replaced messages, so the first comparison happens at 0.
        int attempts = 0;
        while(true) {
            logger->trace("There have been {} attempts to sync", attempts);
            // Only a warning, repeated on each pass from the 51st replacement on; it doesn't end
            // the loop.
            if(attempts > 50) {
                logger->warn("Sync node has been trying to sync for {} messages, but the messages are still not in sync.", attempts);
                for(const auto& [name, message] : held) logger->warn("Output {} timestamp is {} ms", name, getTimestampMs(source, *message));
                logger->warn("Current timestamp {} ms", nowMs());
            }
            // Tested before the timestamps are compared, so a set that is out of attempts goes out
            // whatever its spread. With syncAttempts at 0 that is expected and gives no warning.
            if(decision.outOfAttempts(attempts)) {
                if(properties.syncAttempts != 0) {
                    logger->warn("Sync node has been trying to sync for {} messages, but the messages are still not in sync. The node will send the messages anyway.",
                                 attempts);
                }
                break;
            }
            std::map<std::string, std::int64_t> timestamps;
            for(const auto& [name, message] : held) timestamps[name] = timestampNs(source, *message);
            const auto verdict = decision.decide(timestamps);
            // Whole milliseconds for the log only: 1,999,999 ns shows as 1.
            logger->debug("Diff: {} ms", verdict.spreadNs / 1000000);
            if(verdict.action == engine::SyncVerdict::Action::Send) break;

            logger->trace("Receiving input: {}", verdict.oldest);
            Input* input = nullptr;
            // The names being compared come from this same list, so the oldest one leads back to
            // its input.
            for(auto& [name, in] : participating) {
                if(name == verdict.oldest) input = in;
            }
            auto replacement = waitFor(*input);
            if(!replacement) {
                abandoned = true;
                break;
            }
            // Only the oldest message is swapped; the others stay held. With a at 100 ms and b at
            // 133 ms, a gets its next message and b is compared again.
            held[verdict.oldest] = std::move(replacement);
            ++attempts;
        }
        // Ended before the abandoned check, so both outcomes close the input event.
        inputEvent.end();
        if(abandoned) continue;

        const auto groupStart = std::chrono::steady_clock::now();
        // Built from participating to keep the order of the inputs; held is sorted by name.
        std::vector<std::string> names;
        for(const auto& [name, input] : participating) {
            (void)input;
            logger->trace("Sending output: {}", name);
            logger->trace("Timestamp: {} ms", getTimestampMs(source, *held[name]));
            names.push_back(name);
        }
        auto group = engine::makeSyncedGroup(names, held, source);
        {
            auto outputEvent = outputBlockEvent();
            out.send(group);
        }
        logTiming(logger, turnStart, gathered, groupStart, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
