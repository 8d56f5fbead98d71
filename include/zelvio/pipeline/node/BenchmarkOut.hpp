// Sends one received message again and again at a set rate.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/BenchmarkOutProperties.hpp"

namespace zel {
namespace node {

class BenchmarkOut : public DeviceNodeCRTP<DeviceNode, BenchmarkOut, BenchmarkOutProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "BenchmarkOut";

    BenchmarkOut() = default;
    ~BenchmarkOut() override;

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
    Input input{*this, {"input", "", true, 1, {{DatatypeEnum::Buffer, true}}, false}};

    /// -1 sends until stopped.
    void setNumMessagesToSend(int num) {
        properties.numMessages = num;
    }
    /// 0 or less sends back to back.
    void setFps(float fps) {
        properties.fps = fps;
    }
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    void run() override;

   private:
    bool runOnHost_ = false;
};

}  // namespace node
}  // namespace zel
