// Grouping messages by timestamp: the clock a source names, the decision whether the messages held
// lie close enough together, and the group they go out as. Shared by the Sync node on the host and
// the emulated device; how messages are waited for is the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/properties/SyncProperties.hpp"

namespace zel {
namespace engine {

using TimestampSource = SyncProperties::TimestampSource;

/// The message's time in nanoseconds on the clock `source` names; nothing when the source is
/// SYSTEM and the message has no system timestamp. DEFAULT throws std::runtime_error: the caller
/// resolves it first.
std::optional<std::int64_t> timestampNs(TimestampSource source, const Buffer& buffer);

/// The later of two messages on the clock `source` names; a null side yields the other. With
/// SYSTEM a message without a system timestamp loses to one that has it.
const Buffer* newerBuffer(TimestampSource source, const Buffer* a, const Buffer* b);

/// What to do with the messages held, one per input.
struct SyncVerdict {
    enum class Action {
        /// Their timestamps lie within the threshold: send them as one group.
        Send,
        /// Replace the oldest with the next message of its input and decide again.
        ReplaceOldest,
    };
    Action action = Action::Send;
    /// The input whose message is the oldest.
    std::string oldest;
    /// Newest minus oldest timestamp, in nanoseconds.
    std::int64_t spreadNs = 0;
};

class SyncDecision {
   public:
    /// `thresholdNs`: the spread below which messages are in sync; `maxAttempts`: how many
    /// replacements are tried before sending anyway (-1: without limit).
    SyncDecision(std::int64_t thresholdNs, int maxAttempts) : thresholdNs_(thresholdNs), maxAttempts_(maxAttempts) {}

    /// True when `attempts` replacements are more than allowed: the messages go as they are.
    bool outOfAttempts(int attempts) const {
        return maxAttempts_ < attempts && maxAttempts_ != -1;
    }

    /// Decides over the held messages' timestamps, by input name.
    SyncVerdict decide(const std::map<std::string, std::int64_t>& timestamps) const;

   private:
    std::int64_t thresholdNs_;
    int maxAttempts_;
};

/// The group of the held messages (by input name), named in the order of `names`; it takes the
/// sequence number and timestamps of its newest member and records `source`.
std::shared_ptr<MessageGroup> makeSyncedGroup(const std::vector<std::string>& names,
                                              const std::map<std::string, std::shared_ptr<Buffer>>& held,
                                              TimestampSource source);

/// The member `name` of `group`, or null when the group has none of that name (the group is left
/// unchanged either way: others may share it).
std::shared_ptr<ADatatype> groupMember(const MessageGroup& group, const std::string& name);

}  // namespace engine
}  // namespace zel
