// Registration of the beta parsers the emulated device runs: one line per parser engine.
#include "beta/engine/ClassificationEngine.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/engine/MPPalmDetectionEngine.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/decoding/XFeatDecoding.hpp"
#include "nodes/BetaRunner.hpp"

namespace zel {
namespace emulator {

namespace {

// The newest waiting configuration replaces `working` when it validates.
template <typename Config>
void takeConfiguration(MessageQueue& queue, Config& working, const char* parser) {
    auto all = queue.tryGetAll<Config>();
    if(all.empty() || !all.back()) return;
    if(all.back()->validate()) {
        working = *all.back();
    } else {
        spdlog::warn("{} received an invalid configuration; retaining the previous configuration.", parser);
    }
}

// The feature tracker of one camera on the device, on the library's own run decoder. The trigger is a
// host-side flag that no message carries, so on the device no reference is ever taken and every frame
// gets its empty message.
class XFeatMonoRunner final : public ThreadedRunner {
   public:
    XFeatMonoRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<beta::XFeatMonoParserProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "input", true, 3);
        declareOutput("", "out");
    }
    void prepare() override {
        if(!properties_.initialConfig.validate()) throw std::runtime_error("XFeatMonoParser initial configuration is invalid.");
        beta::decoding::XFeatMonoDecoding check(properties_);
        (void)check;
    }

   private:
    void loop() override {
        auto config = properties_.initialConfig;
        beta::decoding::XFeatMonoDecoding decoder(properties_);
        while(running()) {
            const auto input = in_->get<ADatatype>();
            if(!input) continue;
            takeConfiguration(*config_, config, "XFeatMonoParser");
            auto nnData = std::dynamic_pointer_cast<NNData>(input);
            if(!nnData) continue;
            // A message it cannot decode ends the parser, as on the host.
            send({"", "out"}, decoder.decode(*nnData, config, properties_).message);
        }
    }
    beta::XFeatMonoParserProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

// The pair matcher on the device: the n-th reference message with the n-th target message.
class XFeatStereoRunner final : public ThreadedRunner {
   public:
    XFeatStereoRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<beta::XFeatStereoParserProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        reference_ = declareInput("", "referenceInput", true, 3);
        target_ = declareInput("", "targetInput", true, 3);
        declareOutput("", "out");
    }
    void prepare() override {
        if(!properties_.initialConfig.validate()) throw std::runtime_error("XFeatStereoParser initial configuration is invalid.");
        beta::decoding::XFeatStereoDecoding check(properties_);
        (void)check;
    }

   private:
    void loop() override {
        auto config = properties_.initialConfig;
        beta::decoding::XFeatStereoDecoding decoder(properties_);
        while(running()) {
            takeConfiguration(*config_, config, "XFeatStereoParser");
            auto reference = std::dynamic_pointer_cast<NNData>(reference_->get<ADatatype>());
            auto target = std::dynamic_pointer_cast<NNData>(target_->get<ADatatype>());
            if(!reference || !target) continue;
            // A pair it cannot decode ends the parser, as on the host.
            send({"", "out"}, decoder.decode(*reference, *target, config, properties_).message);
        }
    }
    beta::XFeatStereoParserProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> reference_;
    std::shared_ptr<MessageQueue> target_;
};

}  // namespace

void addBetaRunners(std::map<std::string, RunnerFactory>& factories) {
    using namespace beta::engine;
    addBetaRunner<ClassificationEngine>(factories);
    addBetaRunner<ClassificationSequenceEngine>(factories);
    addBetaRunner<EmbeddingsEngine>(factories);
    addBetaRunner<FastSAMEngine>(factories);
    addBetaRunner<HRNetEngine>(factories);
    addBetaRunner<ImageOutputEngine>(factories);
    addBetaRunner<KeypointEngine>(factories);
    addBetaRunner<LaneDetectionEngine>(factories);
    addBetaRunner<MapOutputEngine>(factories);
    addBetaRunner<MLSDEngine>(factories);
    addBetaRunner<MPPalmDetectionEngine>(factories);
    addBetaRunner<PPTextDetectionEngine>(factories);
    addBetaRunner<RegressionEngine>(factories);
    addBetaRunner<RFDETREngine>(factories);
    addBetaRunner<SCRFDEngine>(factories);
    addBetaRunner<SuperAnimalEngine>(factories);
    addBetaRunner<YuNetEngine>(factories);
    factories["XFeatMonoParser"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<XFeatMonoRunner>(spec, context); };
    factories["XFeatStereoParser"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<XFeatStereoRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
