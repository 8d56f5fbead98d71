// Member access, timestamp spread and link form of message groups.
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "pipeline/datatype/TimeSpan.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

MessageGroup::~MessageGroup() = default;

std::shared_ptr<ADatatype> MessageGroup::operator[](const std::string& name) {
    return group.at(name);
}

void MessageGroup::add(const std::string& name, std::shared_ptr<ADatatype> message) {
    group[name] = std::move(message);
}

MessageGroup::Members::iterator MessageGroup::begin() {
    return group.begin();
}

MessageGroup::Members::iterator MessageGroup::end() {
    return group.end();
}

std::size_t MessageGroup::getNumMessages() const {
    return group.size();
}

std::vector<std::string> MessageGroup::getMessageNames() const {
    std::vector<std::string> names;
    names.reserve(group.size());
    for(const auto& entry : group) names.push_back(entry.first);
    return names;
}

namespace {

std::optional<std::int64_t> memberTimestampNs(const Buffer& member, SyncProperties::TimestampSource source) {
    using Source = SyncProperties::TimestampSource;
    switch(source) {
        case Source::HOST:
            return member.getTimestamp().time_since_epoch().count();
        case Source::DEFAULT:
        case Source::DEVICE:
            return member.getTimestampDevice().time_since_epoch().count();
        case Source::SYSTEM: {
            const auto system = member.getTimestampSystem();
            if(!system) return std::nullopt;
            return std::chrono::duration_cast<std::chrono::nanoseconds>(system->time_since_epoch()).count();
        }
    }
    return std::nullopt;
}

}  // namespace

std::int64_t MessageGroup::getIntervalNs() const {
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
    for(const auto& entry : group) {
        const auto* member = dynamic_cast<const Buffer*>(entry.second.get());
        if(member == nullptr) continue;
        const auto ns = memberTimestampNs(*member, timestampSource);
        if(!ns) continue;
        minimum = minimum ? std::min(*minimum, *ns) : *ns;
        maximum = maximum ? std::max(*maximum, *ns) : *ns;
    }
    // Capped at the largest int64 for members stamped near both ends of the clock.
    return minimum ? impl::spanNs(*minimum, *maximum) : 0;
}

bool MessageGroup::isSynced(std::int64_t thresholdNs) const {
    return getIntervalNs() <= thresholdNs;
}

void MessageGroup::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MessageGroup::getDatatype() const {
    return DatatypeEnum::MessageGroup;
}

}  // namespace zel
