// The emulator's pipeline runner over the node runners: the device core hands over the schema and
// the link, and the nodes of the schema run against the device's description and calibration.
#include <memory>

#include "core/PipelineRunner.hpp"
#include "nodes/NodeGraph.hpp"

namespace zel {
namespace emulator {
namespace {

class NodePipelineRunner final : public PipelineRunner {
   public:
    std::string build(const PipelineContext& context) override {
        stop();
        link_ = std::make_unique<XLinkStreamLink>(context.link);
        RunnerContext runners;
        runners.link = link_.get();
        runners.cameras = context.description.cameras;
        runners.deviceId = context.description.deviceId;
        runners.platform = context.description.platform;
        runners.frameRing = context.description.frameRing;
        runners.lensDistortion = context.description.lensDistortion;
        runners.pipelineStateDelayMs = context.description.pipelineStateDelayMs;
        runners.cameraRotations = context.description.cameraRotations;
        runners.sensorFaults = context.description.sensorFaults;
        // A calibration that does not validate (or none): cameras fall back to the default lens.
        runners.calibration = handlerOf(context.description.runningCalibration);
        runners.rig = handlerOf(context.description.rigCalibration);
        runners.assetMap = context.assets.value("map", nlohmann::json::object());
        runners.assetStorage = context.assetStorage;
        runners.nnModels = context.description.nnModels;
        runners.supportedModels = context.description.supportedModels;
        runners.sceneStart = std::chrono::steady_clock::now();
        runners.sceneLayout = context.description.scene;
        if(!context.description.boardScene.empty()) {
            try {
                runners.boardScene = BoardScene::fromJson(context.description.boardScene);
            } catch(const std::invalid_argument& e) {
                return e.what();
            }
            // Devices that look at one board scene take their frames at the same moments: scene
            // time 0 is the last whole second of the machine's steady clock, which every emulator
            // and the host share, so frames of one rate fall on one grid and the host groups them.
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            runners.sceneStart = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::floor<std::chrono::seconds>(now)));
        }
        runners.calibrationAt = context.calibrationAt;
        runners.revisionAt = context.revisionAt;
        runners.calibrationStore = context.calibrationStore;
        runners.log = context.log;
        observations_ = runners.observations;
        graph_ = std::make_unique<NodeGraph>(std::move(runners));
        std::string error = graph_->build(context.schema);
        if(!error.empty()) graph_.reset();
        return error;
    }

    void start() override {
        if(graph_) graph_->start();
    }

    void stop() override {
        if(link_) link_->releaseHalt();
        if(graph_) graph_->stop();
        graph_.reset();
    }

    void halt() override {
        if(link_) link_->halt();
    }

    ~NodePipelineRunner() override {
        NodePipelineRunner::stop();
    }

    void status(nlohmann::json& s) const override {
        if(observations_) s["nodes"] = observations_->json();
    }

   private:
    std::shared_ptr<RunnerObservations> observations_;
    std::unique_ptr<XLinkStreamLink> link_;
    std::unique_ptr<NodeGraph> graph_;
};

}  // namespace

std::unique_ptr<PipelineRunner> makeNodePipelineRunner() {
    return std::make_unique<NodePipelineRunner>();
}

}  // namespace emulator
}  // namespace zel

// libx265 keeps two small blocks of its own until the process ends; leak checks of the emulator
// program leave them out. Weak: a test program linking the node runners may bring its own list.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
