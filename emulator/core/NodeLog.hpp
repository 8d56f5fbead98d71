// What the emulated device's nodes log on their own threads reaches the host as well: on the
// device's log stream, under the node's name, as the firmware sends the records of its nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zel {
namespace emulator {

/// Takes one record for the host: its level (numbered as the shared log levels), the id of the node
/// that logged it (its id in the pipeline schema), its source and text.
using NodeLogSink = std::function<void(int level, std::int64_t nodeId, const std::string& source, const std::string& text)>;

/// While it lives, records the calling thread logs through the process's default logger also go
/// to `sink` as node `nodeId`'s, under `source`. Scopes nest; the innermost one is used.
class NodeLogScope {
   public:
    NodeLogScope(std::int64_t nodeId, std::string source, NodeLogSink sink);
    ~NodeLogScope();
    NodeLogScope(const NodeLogScope&) = delete;
    NodeLogScope& operator=(const NodeLogScope&) = delete;

   private:
    friend class NodeLogForwarder;
    std::int64_t nodeId_;
    std::string source_;
    NodeLogSink sink_;
    NodeLogScope* outer_;
};

/// Adds the forwarding sink to the process's default logger, once per process; later calls do
/// nothing. Call it before threads that log start.
void forwardNodeLogs();

/// Lets the records the nodes log from `level` up reach the forwarding sink (whose sink decides
/// which go to the host); the emulator's own output keeps the level it had. One emulated device per
/// process: the lowest level its log levels let through.
void passNodeRecordsFrom(int level);

}  // namespace emulator
}  // namespace zel
