// The Stitching node placed on the emulated device: its synchronised groups go through the library's
// stitching session, the engine the host node runs, with the settings of its libnop properties.
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/stitching/StitchingSession.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace emulator {
namespace {

class StitchingRunner final : public ThreadedRunner {
   public:
    explicit StitchingRunner(const NodeSpec& spec) : ThreadedRunner(spec), properties_(decodeProperties<StitchingProperties>(spec)) {
        synced_ = declareInput("", "inSync", false, 4);
        declareOutput("", "out");
        for(std::uint32_t i = 0; i < properties_.numInputs; ++i) inputNames_.push_back("input" + std::to_string(i));
    }

   private:
    void loop() override {
        // Source masks are the host's alone: the host refuses to place a node that sends them.
        const utilities::stitching::StitchingSession::MaskSender noMasks = [](std::size_t, const std::shared_ptr<ImgFrame>&) {};
        while(running()) {
            const auto group = synced_->get<MessageGroup>();
            if(!group) continue;
            // A group without one of the inputs, or with a message that is no frame, ends the node
            // as it ends the host loop.
            if(auto panorama = session_.process(*group, inputNames_, properties_, {}, noMasks, spdlog::default_logger_raw())) send({"", "out"}, panorama);
        }
    }

    StitchingProperties properties_;
    std::vector<std::string> inputNames_;
    utilities::stitching::StitchingSession session_;
    std::shared_ptr<MessageQueue> synced_;
};

}  // namespace

void addStitchingRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Stitching"] = [](const NodeSpec& spec, RunnerContext&) { return std::make_unique<StitchingRunner>(spec); };
}

}  // namespace emulator
}  // namespace zel
