// Timestamps by source, the sync decision and the groups it sends.
#include "pipeline/node/host/sync/MessageSync.hpp"

#include <stdexcept>

#include "pipeline/datatype/TimeSpan.hpp"

namespace zel {
namespace engine {

namespace {
// Being noreturn, it can end the DEFAULT cases below without a break: control cannot fall through
// into DEVICE.
[[noreturn]] void defaultSource() {
    throw std::runtime_error("Invalid timestamp source: DEFAULT. This should not happen.");
}
}  // namespace

// The clock's tick count goes out unconverted, so the unit rests on the duration type of Buffer's
// timestamps. Only SYSTEM can give an empty result.
std::optional<std::int64_t> timestampNs(TimestampSource source, const Buffer& buffer) {
    switch(source) {
        case TimestampSource::DEFAULT:
            defaultSource();
        case TimestampSource::DEVICE:
            return buffer.getTimestampDevice().time_since_epoch().count();
        case TimestampSource::HOST:
            return buffer.getTimestamp().time_since_epoch().count();
        case TimestampSource::SYSTEM: {
            const auto stamp = buffer.getTimestampSystem();
            if(!stamp) return std::nullopt;
            return stamp->time_since_epoch().count();
        }
    }
    // Reached only when `source` holds a value outside the enumerators.
    return 0;
}

// Equal stamps favour `b`. makeSyncedGroup passes its running newest as `a`, so among equal
// members the later name wins.
const Buffer* newerBuffer(TimestampSource source, const Buffer* a, const Buffer* b) {
    // Null sides are settled before the source is looked at: DEFAULT throws here only when both
    // messages exist.
    if(a == nullptr) return b;
    if(b == nullptr) return a;
    switch(source) {
        case TimestampSource::DEFAULT:
            defaultSource();
        case TimestampSource::DEVICE:
        case TimestampSource::HOST:
            // The optionals are dereferenced unchecked because DEVICE and HOST always fill them.
            return *timestampNs(source, *b) >= *timestampNs(source, *a) ? b : a;
        case TimestampSource::SYSTEM: {
            const auto ta = a->getTimestampSystem();
            const auto tb = b->getTimestampSystem();
            if(ta && tb) return *tb >= *ta ? b : a;
            if(tb) return b;
            // Either `a` alone has a stamp or neither has, and then the earlier candidate stays.
            return a;
        }
    }
    return a;
}

// With a threshold of 25, stamps A=100, B=130, C=110 spread over 30, so A is to be replaced. Once
// A is 125, C is the oldest, the spread is 20 and the group is sent.
SyncVerdict SyncDecision::decide(const std::map<std::string, std::int64_t>& timestamps) const {
    SyncVerdict verdict;
    std::int64_t oldest = 0, newest = 0;
    bool first = true;
    for(const auto& [name, t] : timestamps) {
        // The strict comparison keeps the first name in map order when several share the oldest
        // stamp.
        if(first || t < oldest) {
            oldest = t;
            verdict.oldest = name;
        }
        if(first || t > newest) newest = t;
        first = false;
    }
    // Capped at the largest int64 for messages stamped near both ends of the clock, which are
    // never in sync.
    verdict.spreadNs = zel::impl::spanNs(oldest, newest);
    // A spread equal to the threshold is not in sync. A threshold of 0 or less never is, even for
    // identical stamps, which leaves outOfAttempts as the only way to send.
    const bool inSync = thresholdNs_ > 0 && verdict.spreadNs < thresholdNs_;
    verdict.action = inSync ? SyncVerdict::Action::Send : SyncVerdict::Action::ReplaceOldest;
    return verdict;
}

std::shared_ptr<MessageGroup> makeSyncedGroup(const std::vector<std::string>& names,
                                              const std::map<std::string, std::shared_ptr<Buffer>>& held,
                                              TimestampSource source) {
    auto group = std::make_shared<MessageGroup>();
    const Buffer* newest = nullptr;
    for(const auto& name : names) {
        // Throws std::out_of_range when a name has no held message.
        const auto& message = held.at(name);
        group->add(name, message);
        newest = newerBuffer(source, newest, message.get());
    }
    group->setBufferMetadataFrom(newest);
    group->timestampSource = source;
    return group;
}

std::shared_ptr<ADatatype> groupMember(const MessageGroup& group, const std::string& name) {
    // Looked up without operator[], which would add the name to a group others may share.
    const auto member = group.group.find(name);
    // A member stored as null looks the same to the caller as an absent one.
    return member == group.group.end() ? nullptr : member->second;
}

}  // namespace engine
}  // namespace zel
