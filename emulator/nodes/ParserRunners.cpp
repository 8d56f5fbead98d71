// The network-output parsers and their post-processing on the emulated device: DetectionParser,
// SegmentationParser and ImgDetectionsFilter run the engines the library's host nodes run
// (src/pipeline/node/host/detection, segmentation and detfilter).
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/detection/DetectionParsing.hpp"
#include "pipeline/node/host/detfilter/FilterRound.hpp"
#include "pipeline/node/host/segmentation/SegmentationParsing.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/properties/DetectionParserProperties.hpp"
#include "zelvio/properties/ImgDetectionsFilterProperties.hpp"
#include "zelvio/properties/SegmentationParserProperties.hpp"

namespace zel {
namespace emulator {
namespace {

namespace detection = utilities::DetectionParserUtils;
namespace segmentation = utilities::SegmentationParserUtils;

// A message the engine cannot decode costs that message only: the device reports it and goes on.
class DetectionParserRunner final : public ThreadedRunner {
   public:
    DetectionParserRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec), logger_(*spdlog::default_logger()), configWaits_(spec.waitsForMessage("", "inputConfig")) {
        properties_ = decodeProperties<DetectionParserProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "in", true, 5);
        declareOutput("", "out");
    }

   private:
    // Each turn takes one message, then at most one configuration, then parses, so a configuration
    // already queued applies to the message taken just before it. An exception from parsing or
    // sending is caught inside the turn and the loop goes on.
    void loop() override {
        // One parser object serves the whole loop, so thresholds set by one configuration stay in
        // force for later messages until another configuration replaces them.
        detection::DetectionParsing parsing(properties_, detection::inputImageSize(properties_, logger_), logger_);
        while(running()) {
            const auto message = in_->get<ADatatype>();
            // A null message leads back to the running() test, which decides whether the loop
            // ends.
            if(!message) continue;
            // This comes before the type check of the message, so in waiting mode a message that
            // is later skipped has still used up its configuration and the one-to-one pairing of
            // messages and configurations holds.
            if(configWaits_) {
                // An application that makes the configuration input wait sends one for every result.
                const auto received = config_->get<ADatatype>();
                if(const auto config = std::dynamic_pointer_cast<DetectionParserConfig>(received)) {
                    parsing.setThresholds(config->confidenceThreshold, config->iouThreshold);
                } else if(received) {
                    // The cast gives null for a missing message as well as for one of another
                    // type; testing received keeps the report to the second case. Either way the
                    // message is still parsed, with the thresholds in use.
                    spdlog::error("DetectionParser (id {}): Invalid input config.", spec_.id);
                }
            } else {
                // One per message, as on the host: configurations sent together apply in turn.
                if(const auto config = config_->tryGet<DetectionParserConfig>()) parsing.setThresholds(config->confidenceThreshold, config->iouThreshold);
            }
            auto nnData = std::dynamic_pointer_cast<NNData>(message);
            if(!nnData) {
                spdlog::warn("DetectionParser (id {}): a message that is not network output was skipped", spec_.id);
                continue;
            }
            try {
                send({"", "out"}, parsing.parse(*nnData, properties_.parser.nnFamily, properties_.parser.decodingFamily));
            } catch(const std::exception& e) {
                spdlog::warn("DetectionParser (id {}): message {} skipped: {}", spec_.id, nnData->getSequenceNum(), e.what());
            }
        }
    }

    spdlog::logger& logger_;
    // Read once from the node's description at construction; it selects between get and tryGet on
    // the configuration input for the whole life of the runner.
    const bool configWaits_;
    DetectionParserProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

class SegmentationParserRunner final : public ThreadedRunner {
   public:
    SegmentationParserRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec), logger_(*spdlog::default_logger()), configWaits_(spec.waitsForMessage("", "inputConfig")) {
        properties_ = decodeProperties<SegmentationParserProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        in_ = declareInput("", "in", true, 5);
        declareOutput("", "out");
    }

   private:
    void loop() override {
        // The last accepted configuration, default-constructed until one arrives. It lives outside
        // the loop so that it carries over from message to message.
        SegmentationParserConfig effective;
        while(running()) {
            const auto message = in_->get<ADatatype>();
            if(!message) continue;
            if(configWaits_) {
                // An application that makes the configuration input wait sends one for every message.
                const auto received = config_->get<ADatatype>();
                if(const auto config = std::dynamic_pointer_cast<SegmentationParserConfig>(received)) {
                    // adopt may turn the configuration down; the message is then parsed with the
                    // earlier one.
                    adopt(*config, effective);
                } else if(received) {
                    spdlog::error("SegmentationParser (id {}): Invalid input config.", spec_.id);
                }
            } else {
                // One per message, as on the host: configurations sent together apply in turn.
                if(const auto config = config_->tryGet<SegmentationParserConfig>()) adopt(*config, effective);
            }
            // Done after the configuration step, so a message of another type still counts as one
            // turn for the configurations.
            auto nnData = std::dynamic_pointer_cast<NNData>(message);
            if(!nnData) {
                spdlog::warn("SegmentationParser (id {}): a message that is not network output was skipped", spec_.id);
                continue;
            }
            try {
                send({"", "out"},
                     segmentation::parseSegmentation(*nnData, properties_, properties_.networkOutputName, properties_.classesInOneLayer, effective, logger_));
            } catch(const std::exception& e) {
                spdlog::warn("SegmentationParser (id {}): message {} skipped: {}", spec_.id, nnData->getSequenceNum(), e.what());
            }
        }
    }

    // A configuration the engine would refuse leaves the one in use.
    void adopt(const SegmentationParserConfig& config, SegmentationParserConfig& effective) const {
        // validate() reports by throwing, and it runs before the assignment, so effective is
        // either replaced whole or left untouched. Only std::invalid_argument is handled here;
        // another exception type would pass through to loop(), where adopt is called outside the
        // try block.
        try {
            config.validate();
            effective = config;
        } catch(const std::invalid_argument& e) {
            spdlog::warn("SegmentationParser (id {}): configuration refused: {}", spec_.id, e.what());
        }
    }

    spdlog::logger& logger_;
    const bool configWaits_;
    SegmentationParserProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

// The device runs the filter with one detection input and no source masks; a round is that input's
// next message. Configurations and reference frames are taken as the host loop takes them.
class ImgDetectionsFilterRunner final : public ThreadedRunner {
   public:
    ImgDetectionsFilterRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<ImgDetectionsFilterProperties>(spec);
        config_ = declareInput("", "inputConfig", false, 4);
        reference_ = declareInput("", "inputReference", false, 1);
        // The first port of the group "inputs" in the description's order becomes the detection
        // input; the !in_ test passes over the others. With ports "0" and "1" listed in that
        // order, only "0" is declared here.
        for(const auto& port : spec.ports) {
            if(port.input && port.group == "inputs" && !in_) in_ = declareInput("inputs", port.name, true, 3);
        }
        declareOutput("", "out");
    }

    // Covers a description that lists no port of the group: the detection input is then declared
    // when it is first asked for, under the name asked for. Once in_ is set, a request goes
    // straight to the base class.
    std::shared_ptr<MessageQueue> input(const PortKey& port) override {
        if(port.first == "inputs" && !in_) in_ = declareInput("inputs", port.second, true, 3);
        return ThreadedRunner::input(port);
    }

   private:
    void loop() override {
        // Without a detection input there is nothing to wait on, so the loop ends at once.
        if(!in_) return;
        ImgDetectionsFilterConfig config = properties_.initialConfig;
        // The reference follows the configurations until a usable reference frame arrives; from
        // then on only such frames change it, and referenceFrameSeen records the switch.
        std::optional<ImgTransformation> reference = config.reference;
        bool referenceFrameSeen = false;
        // Kept outside the loop and handed over by pointer, so that what one round stores in it is
        // there for the next.
        std::vector<impl::MaskRemapCache> caches;
        const std::vector<std::shared_ptr<ImgFrame>> noMasks;
        while(running()) {
            const auto message = in_->get<ADatatype>();
            if(!message) continue;
            auto detections = std::dynamic_pointer_cast<ImgDetections>(message);
            if(!detections) {
                spdlog::warn("ImgDetectionsFilter (id {}): a message that is not detections was skipped", spec_.id);
                continue;
            }
            // Unlike the two parsers, this drains the queue and keeps the newest configuration. If
            // three are waiting, the first two are dropped unvalidated, and if the third is
            // invalid the configuration already in use stays.
            std::shared_ptr<ImgDetectionsFilterConfig> last;
            while(auto next = config_->tryGet<ImgDetectionsFilterConfig>()) last = std::move(next);
            if(last && last->validate()) {
                config = *last;
                // A configuration without a reference changes the other settings and leaves the
                // current reference standing.
                if(!referenceFrameSeen && config.reference) reference = config.reference;
            } else if(last) {
                spdlog::warn("ImgDetectionsFilter (id {}): ignored invalid runtime config: check ranges, IoU threshold, and pixel ROI coordinates", spec_.id);
            }
            // Every waiting frame is taken and the last one with a valid transformation wins. A
            // frame without one is passed over and does not set referenceFrameSeen, so
            // configurations can still supply the reference.
            while(auto frame = reference_->tryGet<ImgFrame>()) {
                if(!frame->getTransformation().isValid()) continue;
                referenceFrameSeen = true;
                reference = frame->getTransformation();
            }
            try {
                // The round is a list of one detection message with an empty mask list; config and
                // reference are those settled above, so both already hold for this message.
                send({"", "out"}, impl::filterDetectionRound({detections}, config, reference, noMasks, &caches, spdlog::default_logger_raw()));
            } catch(const std::exception& e) {
                spdlog::warn("ImgDetectionsFilter (id {}): message {} skipped: {}", spec_.id, detections->getSequenceNum(), e.what());
            }
        }
    }

    ImgDetectionsFilterProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> reference_;
    std::shared_ptr<MessageQueue> in_;
};

}  // namespace

// The keys are node names as text. Assigning through the index replaces an entry already present
// under the same name.
void addParserRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["DetectionParser"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<DetectionParserRunner>(spec, context); };
    factories["ImgDetectionsFilter"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ImgDetectionsFilterRunner>(spec, context); };
    factories["SegmentationParser"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<SegmentationParserRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
