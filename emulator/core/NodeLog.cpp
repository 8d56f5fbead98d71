// The default logger's sink that hands the records of node threads to their scope's sink.
#include "NodeLog.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zel {
namespace emulator {

namespace {
thread_local NodeLogScope* currentScope = nullptr;
// A sink that logs would come back here: such records stay in the emulator's own log.
thread_local bool forwarding = false;
}  // namespace

NodeLogScope::NodeLogScope(std::int64_t nodeId, std::string source, NodeLogSink sink)
    : nodeId_(nodeId), source_(std::move(source)), sink_(std::move(sink)), outer_(currentScope) {
    currentScope = this;
}

NodeLogScope::~NodeLogScope() {
    currentScope = outer_;
}

// Reads only the calling thread's own state, so it needs no lock of its own.
class NodeLogForwarder final : public spdlog::sinks::sink {
   public:
    void log(const spdlog::details::log_msg& msg) override {
        NodeLogScope* scope = currentScope;
        if(scope == nullptr || !scope->sink_ || forwarding) return;
        forwarding = true;
        try {
            scope->sink_(static_cast<int>(msg.level), scope->nodeId_, scope->source_, std::string(msg.payload.data(), msg.payload.size()));
        } catch(...) {
            // The host's copy is lost; the emulator's own log still has the record.
        }
        forwarding = false;
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

namespace {
// The level the emulator's own output had before any node asked for less: its sinks keep it.
std::atomic<int> ownLevel{static_cast<int>(spdlog::level::info)};
}  // namespace

void forwardNodeLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto logger = spdlog::default_logger();
        ownLevel = static_cast<int>(logger->level());
        // The logger's level decides what reaches any sink, so the emulator's own sinks are given
        // that level themselves before the logger's is lowered for the nodes.
        for(const auto& sink : logger->sinks()) sink->set_level(logger->level());
        logger->sinks().push_back(std::make_shared<NodeLogForwarder>());
    });
}

void passNodeRecordsFrom(int level) {
    const int lowest = std::min(std::max(level, 0), ownLevel.load());
    spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(lowest));
}

}  // namespace emulator
}  // namespace zel
