// The beta parsers on the emulated device: one runner template over the library's own parser
// engines (src/beta/engine), built from the properties the host serialized for the node. A parser
// family is added with one line in addBetaRunners.
#pragma once

#include <spdlog/spdlog.h>

#include "beta/engine/BetaEngine.hpp"
#include "nodes/Runners.hpp"

namespace zel {
namespace emulator {

template <typename Engine>
class BetaParserRunner final : public ThreadedRunner {
   public:
    using State = beta::engine::LoopState<Engine>;

    BetaParserRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<typename Engine::Properties>(spec);
        if constexpr(State::HasConfig) config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "input", true, 3);
        declareOutput("", "out");
    }

    void prepare() override {
        // The host's start check: a configuration that does not validate never starts the loop.
        State check(properties_);
        (void)check;
    }

   private:
    void loop() override {
        State state(properties_);
        while(running()) {
            const auto input = in_->get<ADatatype>();
            if(!input) continue;
            if constexpr(State::HasConfig) {
                using Config = typename Engine::Config;
                auto all = config_->tryGetAll<Config>();
                if(!all.empty() && all.back() && !state.offer(*all.back())) {
                    spdlog::warn(beta::engine::InvalidConfigText<Engine>::text());
                }
            }
            auto nnData = std::dynamic_pointer_cast<NNData>(input);
            if(!nnData) continue;
            // A message the parser cannot decode ends the parser, as on the host: the error leaves
            // the loop and the runner reports it.
            send({"", "out"}, state.process(properties_, nnData, {}));
        }
    }

    typename Engine::Properties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

template <typename Engine>
void addBetaRunner(std::map<std::string, RunnerFactory>& factories) {
    factories[Engine::NAME] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<BetaParserRunner<Engine>>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
