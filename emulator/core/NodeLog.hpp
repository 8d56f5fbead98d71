// What the emulated device's nodes log on their own threads reaches the host as well: on the
// device's log stream, under the node's name, as the firmware sends the records of its nodes.
#pragma once

#include <functional>
#include <string>

namespace zel {
namespace emulator {

/// Takes one record for the host: its level (numbered as the shared log levels), source and text.
using NodeLogSink = std::function<void(int level, const std::string& source, const std::string& text)>;

/// While it lives, records the calling thread logs through the process's default logger also go
/// to `sink` under `source`. Scopes nest; the innermost one is used.
class NodeLogScope {
   public:
    NodeLogScope(std::string source, NodeLogSink sink);
    ~NodeLogScope();
    NodeLogScope(const NodeLogScope&) = delete;
    NodeLogScope& operator=(const NodeLogScope&) = delete;

   private:
    friend class NodeLogForwarder;
    std::string source_;
    NodeLogSink sink_;
    NodeLogScope* outer_;
};

/// Adds the forwarding sink to the process's default logger, once per process; later calls do
/// nothing. Call it before threads that log start.
void forwardNodeLogs();

}  // namespace emulator
}  // namespace zel
