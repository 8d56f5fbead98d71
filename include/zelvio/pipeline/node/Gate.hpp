// Lets a message stream through, counted and paced, or holds it back, on command.
#pragma once

#include <chrono>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/GateProperties.hpp"

namespace zel {
namespace node {

class Gate : public DeviceNodeCRTP<DeviceNode, Gate, GateProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Gate";

    Gate();
    explicit Gate(std::unique_ptr<GateProperties> props);
    ~Gate() override;

    /// The command in force when the node starts; the application may change it until then.
    std::shared_ptr<GateControl> initialConfig;

    Input input{*this, {"input", "", false, 1, {{DatatypeEnum::Buffer, true}}, false}};
    Output output{*this, {"output", "", {{DatatypeEnum::Buffer, true}}}};
    Input inputControl{*this, {"inputControl", "", false, 4, {{DatatypeEnum::GateControl, false}}, false}};

    /// The properties with the current `initialConfig` copied in, as the device receives them.
    GateProperties& getProperties() override;
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    void run() override;

    std::shared_ptr<GateControl> sendMessages(int fps);
    std::shared_ptr<GateControl> sendMessages(int count, int fps);
    std::shared_ptr<GateControl> waitForCommand();
    void sleepUntilNextSending(int fps, bool& started);

   private:
    std::chrono::steady_clock::time_point nextSendTime_{};
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
