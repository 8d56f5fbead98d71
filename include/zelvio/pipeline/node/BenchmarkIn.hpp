// Measures rate and latency of the messages it passes on, with a report every N messages.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/BenchmarkInProperties.hpp"

namespace zel {
namespace node {

class BenchmarkIn : public DeviceNodeCRTP<DeviceNode, BenchmarkIn, BenchmarkInProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "BenchmarkIn";

    BenchmarkIn() = default;
    ~BenchmarkIn() override;

    Input input{*this, {"input", "", false, 4, {{DatatypeEnum::Buffer, true}}, false}};
    Output passthrough{*this, {"passthrough", "", {{DatatypeEnum::Buffer, true}}}};
    Output report{*this, {"report", "", {{DatatypeEnum::BenchmarkReport, false}}}};

    void sendReportEveryNMessages(unsigned int num) {
        properties.reportEveryNMessages = num;
    }
    void measureIndividualLatencies(bool attach) {
        properties.attachLatencies = attach;
    }
    void logReportsAsWarnings(bool asWarnings) {
        properties.logReportsAsWarnings = asWarnings;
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
