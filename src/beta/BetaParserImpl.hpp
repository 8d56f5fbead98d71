// The members of the BetaParser template; each parser's source includes this and instantiates it.
#pragma once

#include <chrono>

#include "beta/engine/BetaEngine.hpp"
#include "zelvio/beta/BetaNode.hpp"

namespace zel {
namespace beta {

// Supplies the build, configuration and run code of the parsers, calling through Derived so that
// each parser's own setConfig overloads and members are used. Building from a model resolves the
// archive, picks the parser's head, configures the node and only then links the output, so a model
// that fails to resolve or configure leaves no link behind. Running enters either the parser's own
// loop or the shared one, which takes in configurations, waits for network output, decodes it and
// sends the result.
template <typename Derived, typename Props, typename Engine>
std::shared_ptr<Derived> BetaParser<Derived, Props, Engine>::build(Node::Output& output, const BetaModel& model) {
    const NNArchive archive = decodeModel(model);
    auto& self = static_cast<Derived&>(*this);
    self.setConfig(archive.getVersionedConfig());
    output.link(self.input);
    return std::static_pointer_cast<Derived>(self.shared_from_this());
}

// Skips the head selection, so this is the way to build from an archive that has several heads for
// this parser. The node must already be owned by a shared_ptr, or shared_from_this throws.
template <typename Derived, typename Props, typename Engine>
std::shared_ptr<Derived> BetaParser<Derived, Props, Engine>::build(Node::Output& output, const nn_archive::v1::Head& head) {
    auto& self = static_cast<Derived&>(*this);
    self.setConfig(head);
    output.link(self.input);
    return std::static_pointer_cast<Derived>(self.shared_from_this());
}

template <typename Derived, typename Props, typename Engine>
void BetaParser<Derived, Props, Engine>::setNNArchive(const NNArchive& archive) {
    static_cast<Derived&>(*this).setConfig(archive.getVersionedConfig());
}

// Reduces the archive to the single matching head and passes it to Derived's head overload;
// selectHead throws when there is no such head or more than one.
template <typename Derived, typename Props, typename Engine>
void BetaParser<Derived, Props, Engine>::setConfig(const NNArchiveVersionedConfig& config) {
    static_cast<Derived&>(*this).setConfig(detail::selectHead(config, Derived::NAME, Derived::HEAD_ARTICLE));
}

template <typename Derived, typename Props, typename Engine>
void BetaParser<Derived, Props, Engine>::setNNArchiveHead(const nn_archive::v1::Head& head) {
    static_cast<Derived&>(*this).setConfig(head);
}

template <typename Derived, typename Props, typename Engine>
void BetaParser<Derived, Props, Engine>::run() {
    auto& self = static_cast<Derived&>(*this);
    // Decided at compile time, so only a parser whose engine has its own loop needs a runOwnLoop.
    if constexpr(engine::HasOwnLoop<Engine>::value) {
        // The feature trackers keep state between frames (or pair two inputs) and run their own loop.
        self.runOwnLoop();
    } else {
        runSharedLoop();
    }
}

template <typename Derived, typename Props, typename Engine>
void BetaParser<Derived, Props, Engine>::runSharedLoop() {
    using Clock = std::chrono::steady_clock;
    using State = engine::LoopState<Engine>;
    auto& self = static_cast<Derived&>(*this);
    auto& log = *this->logger;
    // The word follows where the loop really runs: a node without a device is on the host too.
    log.info("{} running on {}.", Derived::NAME, this->runOnHost() ? "host" : "device");
    engine::DecodeContext context;
    context.planarColour = self.planarColourResults();
    context.logger = this->logger.get();
    // A parser with a configuration starts from the copy of the current one its start took.
    State state = [&] {
        if constexpr(State::HasConfig) {
            return State(this->properties, self.startConfig);
        } else {
            return State(this->properties);
        }
    }();
    // Read once before the loop; changing the input's wait setting later does not affect a running
    // loop. Parsers without a configuration need no inputConfig, hence the compile-time test.
    bool waitForConfig = false;
    if constexpr(State::HasConfig) waitForConfig = self.inputConfig.getWaitForMessage();

    while(this->mainLoop()) {
        const auto t0 = Clock::now();
        std::shared_ptr<NNData> message;
        {
            auto event = this->inputBlockEvent(true);
            if constexpr(State::HasConfig) {
                using Config = typename Engine::Config;
                std::shared_ptr<Config> config;
                if(waitForConfig) {
                    // Blocks until a configuration arrives, so each network output is paired with
                    // one configuration.
                    config = self.inputConfig.template get<Config>();
                } else {
                    // Does not block. Only the last queued configuration is used: with three
                    // waiting, the first two are dropped.
                    auto all = self.inputConfig.template tryGetAll<Config>();
                    if(!all.empty()) config = std::move(all.back());
                }
                // A refused configuration is only logged, and the loop goes on to the next network
                // output.
                if(config && !state.offer(*config)) log.warn(engine::InvalidConfigText<Engine>::text());
            }
            // Read after the configuration, so one already queued applies to this very output. In
            // the non-waiting mode, one that arrives while this call blocks is picked up in the
            // next round.
            message = self.input.template get<NNData>();
            event.end();
        }
        // Nothing is sent or timed for this round, but a configuration taken above stays offered.
        if(!message) continue;
        const auto t1 = Clock::now();
        auto result = state.process(this->properties, message, context);
        // The level is asked first, because the argument would otherwise be built for each result
        // even with debug output off.
        if(log.should_log(spdlog::level::debug)) log.debug(Engine::created(*result));
        const auto t2 = Clock::now();
        {
            auto event = this->outputBlockEvent(true);
            self.out.send(result);
            event.end();
        }
        // The spans are t0 to t1 for waiting on input, t1 to t2 for decoding, and t2 to now for
        // sending.
        this->logTiming(this->logger, t0, t1, t2, Clock::now());
    }
}

}  // namespace beta
}  // namespace zel
