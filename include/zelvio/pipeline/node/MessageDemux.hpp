// Splits each MessageGroup and sends every member on the output of its name.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/MessageDemuxProperties.hpp"

namespace zel {
namespace node {

// Takes message groups on one input and offers a map of outputs keyed by name; the processor
// choice lives in the properties, while the host choice is a plain member that changing the
// processor leaves untouched.
class MessageDemux : public DeviceNodeCRTP<DeviceNode, MessageDemux, MessageDemuxProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "MessageDemux";

    MessageDemux() = default;
    ~MessageDemux() override;

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::MessageGroup, false}}, false}};
    // Declared as Buffer, not one concrete type, since a group's members can differ in type.
    OutputMap outputs{*this, "outputs", {"", "", {{DatatypeEnum::Buffer, true}}}};

    void setProcessor(ProcessorType processor) {
        properties.processor = processor;
    }
    ProcessorType getProcessor() const {
        return properties.processor;
    }
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    void run() override;

   private:
    // Stays false until setRunOnHost is called, so host execution is opt-in.
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
