// The threaded node runtime: one thread per started node, its logger and its event dispatcher.
#include "zelvio/pipeline/ThreadedNode.hpp"

#include <exception>
#include <future>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "utility/LibraryThreads.hpp"
#include "zelvio/pipeline/PipelineEventDispatcher.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

namespace {
// One logging pool for every node of the process: 8192 queued lines, one writer thread.
std::shared_ptr<spdlog::details::thread_pool> threadPool() {
    static const auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    return pool;
}
// Made during static initialisation so that it outlives every node logger.
const auto poolAtLoad = threadPool();

spdlog::level::level_enum nodeLevel() {
    auto& library = Logging::getInstance().logger;
    const auto text = utility::getEnvAs<std::string>("ZELVIO_LEVEL", "", library, true);
    if(text.empty()) return spdlog::level::warn;
    // A level name we cannot read must not make every node unconstructible: warn and go on.
    try {
        return Logging::parseLevel(text);
    } catch(const std::invalid_argument& e) {
        library.warn("ZELVIO_LEVEL value invalid: '{}' ({}), node loggers use 'warn'", text, e.what());
        return spdlog::level::warn;
    }
}
}  // namespace

ThreadedNode::ThreadedNode() {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    logger = std::make_shared<spdlog::async_logger>("ThreadedNode", std::move(sink), threadPool(), spdlog::async_overflow_policy::block);
    logger->set_level(nodeLevel());
    setPipelineEventDispatcher(std::make_unique<utility::PipelineEventDispatcher>(&id, &pipelineEventOutput));
}

ThreadedNode::~ThreadedNode() {
    // The node's own thread let go of it last, at the very end of its run: nothing of the node is
    // touched any more, and a thread cannot join itself.
    if(thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

void ThreadedNode::start() {
    if(running_) throw std::runtime_error(fmt::format("Node with id {} is already running. Cannot start it again. Node name: {}", id, getName()));
    onStart();
    running_ = true;
    // A start right after a stop waits for the previous run to end before the new one begins.
    if(thread_.joinable()) thread_.join();
    // The loop starts only once the thread carries its name, so everything it logs or reports
    // is seen under that name.
    // The thread keeps its node alive while it runs: were the node's last owner (its pipeline) to go
    // on this very thread, the node's loop would otherwise go on in a destroyed object.
    auto named = std::make_shared<std::promise<void>>();
    thread_ = std::thread([this, self = weak_from_this().lock(), ready = named->get_future()]() mutable {
        utility::markLibraryThread();
        ready.wait();
        threadBody();
    });
    // Best effort: Linux refuses names over 15 bytes and the thread then keeps its old name.
    platform::setThreadName(thread_, fmt::format("{}({})", getName(), id));
    named->set_value();
}

void ThreadedNode::threadBody() {
    const auto failed = [this](const std::string& what) {
        if(logger) {
            logger->error("Node threw exception, stopping the node. Exception message: {}", what);
        } else {
            spdlog::error("Node threw exception, stopping the node. Exception message: {}", what);
        }
        running_ = false;
        stopPipeline();
    };
    // Every exception ends here: a node must never take the process down with std::terminate.
    try {
        run();
    } catch(const MessageQueue::QueueException& e) {
        if(logger) {
            logger->trace("Node stopped with a queue exception: {}", e.what());
        } else {
            spdlog::trace("Node stopped with a queue exception: {}", e.what());
        }
        running_ = false;
    } catch(const std::exception& e) {
        try {
            failed(e.what());
        } catch(...) {
            spdlog::error("Node {} could not stop its pipeline", getName());
        }
    } catch(...) {
        try {
            failed("unknown exception");
        } catch(...) {
            spdlog::error("Node {} could not stop its pipeline", getName());
        }
    }
}

void ThreadedNode::stop() {
    onStop();
    running_ = false;
    for(auto* input : getInputRefs()) input->close();
}

void ThreadedNode::wait() {
    // Asked on the node's own thread (its pipeline's wait or end from its loop or a callback it runs),
    // there is nothing to wait for: the thread ends when the loop returns.
    if(thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ThreadedNode::isRunning() const {
    return running_;
}

bool ThreadedNode::mainLoop() {
    if(auto* dispatcher = getPipelineEventDispatcher(); dispatcher && dispatcher->isEnabled()) dispatcher->pingMainLoopEvent();
    return isRunning();
}

ThreadedNode::BlockPipelineEvent ThreadedNode::blockEvent(PipelineEvent::Type type, const std::string& source, bool startNow) {
    return getPipelineEventDispatcher()->blockEvent(type, source, std::nullopt, startNow);
}

ThreadedNode::BlockPipelineEvent ThreadedNode::inputBlockEvent(bool startNow) {
    return getPipelineEventDispatcher()->inputBlockEvent(startNow);
}

ThreadedNode::BlockPipelineEvent ThreadedNode::outputBlockEvent(bool startNow) {
    return getPipelineEventDispatcher()->outputBlockEvent(startNow);
}

void ThreadedNode::setLogLevel(LogLevel level) {
    logger->set_level(logLevelToSpdlogLevel(level, spdlog::level::warn));
}

LogLevel ThreadedNode::getLogLevel() const {
    return spdlogLevelToLogLevel(logger->level(), LogLevel::WARN);
}

}  // namespace zel
