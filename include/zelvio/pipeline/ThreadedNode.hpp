// The base of every node that runs a loop on a thread of its own inside the library.
#pragma once

#include <atomic>
#include <memory>

#include <spdlog/async_logger.h>

#include "zelvio/LogLevel.hpp"
#include "zelvio/utility/JoiningThread.hpp"
#include "zelvio/pipeline/Node.hpp"
#include "zelvio/utility/Pimpl.hpp"

namespace zel {

class ThreadedNode : public Node {
   public:
    using BlockPipelineEvent = utility::PipelineEventDispatcherInterface::BlockPipelineEvent;

    ThreadedNode();
    ~ThreadedNode() override;

    void start() override;
    void wait() override;
    void stop() override;

    virtual void onStart() {}
    virtual void onStop() {}
    /// The node's loop: while mainLoop(), take inputs, process, send outputs.
    virtual void run() = 0;
    virtual void setLogLevel(LogLevel level);
    virtual LogLevel getLogLevel() const;

    bool isRunning() const;
    /// Pings the main-loop event, then answers whether the node still runs.
    bool mainLoop();

    BlockPipelineEvent blockEvent(PipelineEvent::Type type, const std::string& source, bool startNow = true);
    BlockPipelineEvent inputBlockEvent(bool startNow = true);
    BlockPipelineEvent outputBlockEvent(bool startNow = true);

    /// Carries this node's trace events; accepts PipelineEvent only.
    Output pipelineEventOutput{*this, {"pipelineEventOutput", "", {{DatatypeEnum::PipelineEvent, false}}}};

   protected:
    /// The node's asynchronous logger; every line of a derived node goes through it.
    std::shared_ptr<spdlog::async_logger> logger;

   private:
    void threadBody();

    JoiningThread thread_;
    std::atomic<bool> running_{false};
};

namespace node {

/// A threaded node that always runs on the host.
class ThreadedHostNode : public ThreadedNode {
   public:
    bool runOnHost() const override {
        return true;
    }
};

}  // namespace node

/// Supplies getName (Derived::NAME) and isBuiltInNode of a host node class.
template <typename Base, typename Derived, bool BuiltIn = false>
class NodeCRTP : public Base {
   public:
    using Base::Base;
    const char* getName() const override {
        return Derived::NAME;
    }
    bool isBuiltInNode() const override {
        return BuiltIn;
    }
};

}  // namespace zel
