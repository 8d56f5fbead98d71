// The MessageDemux host loop.
#include "zelvio/pipeline/node/MessageDemux.hpp"

#include "pipeline/node/host/sync/MessageSync.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace zel {
namespace node {

MessageDemux::~MessageDemux() = default;

void MessageDemux::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    while(mainLoop()) {
        std::shared_ptr<ADatatype> message;
        {
            auto event = inputBlockEvent();
            message = input.get<ADatatype>();
        }
        auto group = std::dynamic_pointer_cast<MessageGroup>(message);
        if(!group) {
            logger->error("Received message is not a message group - skipping");
            continue;
        }
        auto event = outputBlockEvent();
        for(auto& entry : outputs) {
            const auto& name = entry.first.second;
            auto member = engine::groupMember(*group, name);
            if(!member) {
                logger->error("Message group does not contain message with name: {}", name);
                continue;
            }
            entry.second.send(member);
        }
    }
}

}  // namespace node
}  // namespace zel
