// Nodes the library also runs on the host (Sync, MessageDemux, Gate, BenchmarkIn, BenchmarkOut) on
// the emulated device: each runner feeds its queues to the engine the library's node runs, so both
// sides decide, pace and report alike. Like the library's nodes running on the host, they read the
// host timestamps of the messages; the benchmark nodes stamp and measure on the device's timestamp,
// as the library's do when they run on the device.
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/benchmark/Benchmark.hpp"
#include "pipeline/node/host/gate/GateSchedule.hpp"
#include "pipeline/node/host/sync/MessageSync.hpp"
#include "zelvio/properties/BenchmarkInProperties.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"
#include "zelvio/properties/GateProperties.hpp"
#include "zelvio/properties/MessageDemuxProperties.hpp"
#include "zelvio/properties/SyncProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// The ports a node makes on demand, by name within one group (Sync's inputs, MessageDemux's outputs).
constexpr const char* SyncInputs = "inputs";
constexpr const char* DemuxOutputs = "outputs";

class SyncRunner final : public ThreadedRunner {
   public:
    explicit SyncRunner(const NodeSpec& spec) : ThreadedRunner(spec), properties_(decodeProperties<SyncProperties>(spec)) {
        declareOutput("", "out");
        for(const auto& port : spec.ports) {
            if(port.input && port.group == SyncInputs) addInput(port.name);
        }
    }

    std::shared_ptr<MessageQueue> input(const PortKey& port) override {
        if(port.first == SyncInputs && inputs_.count(port.second) == 0) addInput(port.second);
        return ThreadedRunner::input(port);
    }

   private:
    void addInput(const std::string& name) {
        inputs_[name] = declareInput(SyncInputs, name, false, 10);
    }

    // The next buffer of `input`; anything else that arrives there is passed over.
    static std::shared_ptr<Buffer> nextBuffer(MessageQueue& input) {
        while(true) {
            if(auto buffer = std::dynamic_pointer_cast<Buffer>(input.get<ADatatype>())) return buffer;
        }
    }

    void loop() override {
        if(inputs_.empty()) return;
        const auto source = properties_.timestampSource == engine::TimestampSource::DEFAULT ? engine::TimestampSource::HOST : properties_.timestampSource;
        const engine::SyncDecision decision(properties_.syncThresholdNs, properties_.syncAttempts);
        std::vector<std::string> names;
        for(const auto& entry : inputs_) names.push_back(entry.first);
        while(running()) {
            std::map<std::string, std::shared_ptr<Buffer>> held;
            for(const auto& [name, queue] : inputs_) held[name] = nextBuffer(*queue);
            for(int attempts = 0; !decision.outOfAttempts(attempts); ++attempts) {
                std::map<std::string, std::int64_t> timestamps;
                for(const auto& [name, message] : held) {
                    const auto stamp = engine::timestampNs(source, *message);
                    if(!stamp) return;  // a message without the clock asked for stops the node, as on the host
                    timestamps[name] = *stamp;
                }
                const auto verdict = decision.decide(timestamps);
                if(verdict.action == engine::SyncVerdict::Action::Send) break;
                // Let go before the wait: a camera's frame held while the next one is awaited would
                // take a frame of that camera's pool, which may then have none for the next one.
                held[verdict.oldest].reset();
                held[verdict.oldest] = nextBuffer(*inputs_.at(verdict.oldest));
            }
            send({"", "out"}, engine::makeSyncedGroup(names, held, source));
        }
    }

    SyncProperties properties_;
    std::map<std::string, std::shared_ptr<MessageQueue>> inputs_;
};

// Serves every output the schema lists, linked or not, as the host node serves every output of its
// map, and says so in the host node's words when a group holds no member of an output's name.
class MessageDemuxRunner final : public ThreadedRunner {
   public:
    explicit MessageDemuxRunner(const NodeSpec& spec) : ThreadedRunner(spec) {
        input_ = declareInput("", "input", true, 3);
        for(const auto& port : spec.ports) {
            if(!port.input && port.group == DemuxOutputs) addOutput(port.name);
        }
    }

    bool connect(const PortKey& port, std::shared_ptr<MessageQueue> consumer) override {
        if(port.first == DemuxOutputs) addOutput(port.second);
        return ThreadedRunner::connect(port, std::move(consumer));
    }

   private:
    void addOutput(const std::string& name) {
        if(names_.insert(name).second) declareOutput(DemuxOutputs, name);
    }

    void loop() override {
        while(running()) {
            const auto message = input_->get<ADatatype>();
            if(!message) continue;
            const auto group = std::dynamic_pointer_cast<MessageGroup>(message);
            if(!group) {
                spdlog::error("Received message is not a message group - skipping");
                continue;
            }
            for(const auto& name : names_) {
                if(auto member = engine::groupMember(*group, name)) {
                    send({DemuxOutputs, name}, member);
                } else {
                    spdlog::error("Message group does not contain message with name: {}", name);
                }
            }
        }
    }

    std::shared_ptr<MessageQueue> input_;
    std::set<std::string> names_;
};

class GateRunner final : public ThreadedRunner {
   public:
    GateRunner(const NodeSpec& spec, RunnerContext& context)
        : ThreadedRunner(spec), schedule_(decodeProperties<GateProperties>(spec).initialConfig), observations_(context.observations) {
        input_ = declareInput("", "input", false, 1);
        control_ = declareInput("", "inputControl", false, 4);
        declareOutput("", "output");
    }

   private:
    void loop() override {
        while(running()) {
            // A closed gate leaves its input queued and waits for commands alone.
            if(!schedule_.isOpen()) {
                if(auto command = std::dynamic_pointer_cast<GateControl>(control_->get<ADatatype>())) follow(*command);
                continue;
            }
            MessageQueue::waitAny({*control_, *input_});
            // A command always goes before the data that arrived with it.
            if(auto command = std::dynamic_pointer_cast<GateControl>(control_->tryGet<ADatatype>())) {
                follow(*command);
                continue;
            }
            if(auto message = input_->tryGet<ADatatype>()) {
                if(const auto slot = schedule_.pass(std::chrono::steady_clock::now())) {
                    if(!sleepUntil(*slot)) return;
                }
                send({"", "output"}, message);
            }
        }
    }

    void follow(const GateControl& command) {
        schedule_.follow(command);
        observations_->gateCommand(spec_.id, command);
    }

    engine::GateSchedule schedule_;
    std::shared_ptr<RunnerObservations> observations_;
    std::shared_ptr<MessageQueue> input_;
    std::shared_ptr<MessageQueue> control_;
};

class BenchmarkOutRunner final : public ThreadedRunner {
   public:
    BenchmarkOutRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), properties_(decodeProperties<BenchmarkOutProperties>(spec)) {
        // A scripted rate stands in for the host's setting (a link of a known throughput).
        const float scripted = context.sensorFaults.value("benchmarkFps", 0.0f);
        if(scripted > 0.0f) properties_.fps = scripted;
        input_ = declareInput("", "input", true, 1);
        declareOutput("", "out");
    }

   private:
    void loop() override {
        // Frames made on the device carry the device's timestamp of their send.
        engine::BenchmarkSource source(input_->get<ADatatype>(), properties_.fps, properties_.numMessages, false, engine::BenchmarkClock::now());
        while(source.more() && running()) {
            send({"", "out"}, source.next());
            if(const auto deadline = source.nextDeadline()) {
                if(!sleepUntil(*deadline)) return;
            }
        }
    }

    BenchmarkOutProperties properties_;
    std::shared_ptr<MessageQueue> input_;
};

class BenchmarkInRunner final : public ThreadedRunner {
   public:
    explicit BenchmarkInRunner(const NodeSpec& spec) : ThreadedRunner(spec), properties_(decodeProperties<BenchmarkInProperties>(spec)) {
        input_ = declareInput("", "input", false, 4);
        declareOutput("", "passthrough");
        declareOutput("", "report");
    }

   private:
    void loop() override {
        engine::BenchmarkWindow window(properties_.reportEveryNMessages, properties_.attachLatencies);
        if(const auto notice = window.zeroWindowNotice()) spdlog::warn("{}", *notice);
        while(running()) {
            const auto message = std::dynamic_pointer_cast<Buffer>(input_->get<ADatatype>());
            std::optional<float> latency;
            // A node on the device measures against the device's timestamp.
            if(message) latency = engine::benchmarkLatency(*message, false);
            if(auto report = window.arrive(engine::BenchmarkClock::now(), latency)) send({"", "report"}, report);
            if(message) send({"", "passthrough"}, message);
        }
    }

    BenchmarkInProperties properties_;
    std::shared_ptr<MessageQueue> input_;
};

template <typename Runner>
RunnerFactory factory() {
    return [](const NodeSpec& spec, RunnerContext&) -> std::unique_ptr<NodeRunner> { return std::make_unique<Runner>(spec); };
}

}  // namespace

void addHostNodeRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Sync"] = factory<SyncRunner>();
    factories["MessageDemux"] = factory<MessageDemuxRunner>();
    factories["Gate"] = [](const NodeSpec& spec, RunnerContext& context) -> std::unique_ptr<NodeRunner> { return std::make_unique<GateRunner>(spec, context); };
    factories["BenchmarkIn"] = factory<BenchmarkInRunner>();
    factories["BenchmarkOut"] = [](const NodeSpec& spec, RunnerContext& context) -> std::unique_ptr<NodeRunner> {
        return std::make_unique<BenchmarkOutRunner>(spec, context);
    };
}

}  // namespace emulator
}  // namespace zel
