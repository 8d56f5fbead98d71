// The one warning a node of the emulated device gives for a run of pairs, frames or groups it skips
// for one reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace zel {
namespace emulator {

// A fault every pair meets alike (a configuration the pairs cannot take, a camera that sends frames
// without a picture, a wiring that never fills a group) would otherwise log a warning per pair, ten
// a second, and bury every other line of the device's log. The node says the reason once, naming
// the first pair it skipped, and says it again only once the reason changes, a configuration
// arrives or a pair passes.
class SkipWarning {
   public:
    /// `node`: the node's type name as its log lines start with it; `id`: its id in the pipeline.
    SkipWarning(std::string node, std::int64_t id) : node_(std::move(node)), id_(id) {}

    /// `what` (a "pair", "frame" or "group") numbered `sequence` was skipped for `why`: said unless
    /// the one before was skipped for the same reason.
    void skipped(const char* what, std::int64_t sequence, const std::string& why) {
        if(last_ == why) return;
        spdlog::warn("{} (id {}): {} {} skipped, and the {}s after it for the same reason: {}", node_, id_, what, sequence, what, why);
        last_ = why;
    }

    /// A pair passed, or a configuration arrived: the next skip is said again.
    void clear() {
        last_.reset();
    }

   private:
    std::string node_;
    std::int64_t id_;
    // Why the last one was skipped; empty when it was not.
    std::optional<std::string> last_;
};

}  // namespace emulator
}  // namespace zel
