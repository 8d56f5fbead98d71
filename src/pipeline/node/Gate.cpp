// The Gate node's host loop: open without limit, open for a count, closed; paced by a fixed schedule.
#include "zelvio/pipeline/node/Gate.hpp"

#include <thread>

#include "pipeline/node/host/gate/GateSchedule.hpp"

namespace zel {
namespace node {

Gate::Gate() : Gate(std::make_unique<GateProperties>()) {}

Gate::Gate(std::unique_ptr<GateProperties> props)
    : DeviceNodeCRTP(std::move(props)), initialConfig(std::make_shared<GateControl>(properties.initialConfig)) {}

Gate::~Gate() = default;

GateProperties& Gate::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void Gate::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    auto command = std::make_shared<GateControl>(*initialConfig);
    while(mainLoop() && command) {
        switch(engine::gateModeOf(*command)) {
            case engine::GateMode::Open:
                command = sendMessages(command->fps);
                break;
            case engine::GateMode::OpenForCount:
                command = sendMessages(command->numMessages, command->fps);
                break;
            case engine::GateMode::Closed:
                command = waitForCommand();
                break;
        }
    }
}

std::shared_ptr<GateControl> Gate::sendMessages(int fps) {
    bool started = false;
    while(mainLoop()) {
        if(!MessageQueue::waitAny({inputControl, input})) continue;
        // A command always goes before the data that arrived with it.
        if(auto control = inputControl.tryGet<ADatatype>()) {
            if(auto command = std::dynamic_pointer_cast<GateControl>(control)) return command;
        }
        if(auto message = input.tryGet<ADatatype>()) {
            if(fps > 0) sleepUntilNextSending(fps, started);
            output.send(message);
        }
    }
    return nullptr;
}

std::shared_ptr<GateControl> Gate::sendMessages(int count, int fps) {
    bool started = false;
    int sent = 0;
    while(sent < count && mainLoop()) {
        if(!MessageQueue::waitAny({inputControl, input})) continue;
        if(!mainLoop()) break;
        if(auto control = inputControl.tryGet<ADatatype>()) {
            if(auto command = std::dynamic_pointer_cast<GateControl>(control)) return command;
        }
        if(auto message = input.tryGet<ADatatype>()) {
            if(fps > 0) sleepUntilNextSending(fps, started);
            output.send(message);
            ++sent;
        }
    }
    return GateControl::closeGate();
}

std::shared_ptr<GateControl> Gate::waitForCommand() {
    // Anything that is not a command is ignored: the gate stays closed and waits on.
    while(true) {
        if(auto command = std::dynamic_pointer_cast<GateControl>(inputControl.get<ADatatype>())) return command;
    }
}

void Gate::sleepUntilNextSending(int fps, bool& started) {
    if(const auto slot = engine::nextSlot(fps, started, std::chrono::steady_clock::now(), nextSendTime_)) std::this_thread::sleep_until(*slot);
}

}  // namespace node
}  // namespace zel
