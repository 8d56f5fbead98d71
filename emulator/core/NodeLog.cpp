// The default logger's sink that hands the records of node threads to their scope's sink.
#include "NodeLog.hpp"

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

NodeLogScope::NodeLogScope(std::string source, NodeLogSink sink) : source_(std::move(source)), sink_(std::move(sink)), outer_(currentScope) {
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
            scope->sink_(static_cast<int>(msg.level), scope->source_, std::string(msg.payload.data(), msg.payload.size()));
        } catch(...) {
            // The host's copy is lost; the emulator's own log still has the record.
        }
        forwarding = false;
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

void forwardNodeLogs() {
    static std::once_flag once;
    std::call_once(once, [] { spdlog::default_logger()->sinks().push_back(std::make_shared<NodeLogForwarder>()); });
}

}  // namespace emulator
}  // namespace zel
