// The XFeat mono and stereo parser nodes: settings, head and model-input configuration, and their loops.
#include <fmt/format.h>

#include <chrono>

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/decoding/XFeatDecoding.hpp"
#include "beta/node/HeadReading.hpp"
#include "zelvio/beta/node/XFeatMonoParser.hpp"
#include "zelvio/beta/node/XFeatStereoParser.hpp"

namespace zel {
namespace beta {

// The members of the shared template these parsers use (their loops are their own).
#define ZEL_XFEAT_MEMBERS(CLS, PROPS, ENGINE)                                                  \
    template void BetaParser<CLS, PROPS, ENGINE>::setNNArchive(const NNArchive&);             \
    template void BetaParser<CLS, PROPS, ENGINE>::setNNArchiveHead(const nn_archive::v1::Head&); \
    template void BetaParser<CLS, PROPS, ENGINE>::run();

// Implements two parsers that turn XFeat network output into TrackedFeatures messages. Both read a
// head through applyXFeatHead() and run a loop that takes a configuration, waits for input,
// decodes, sends and logs the timing. The mono parser reads one stream and matches against a
// reference frame chosen by a trigger; the stereo parser reads a reference and a target stream in
// step. The loop's working configuration is a local copy that changes when a valid configuration
// message arrives.
ZEL_XFEAT_MEMBERS(node::XFeatMonoParser, XFeatMonoParserProperties, engine::XFeatMonoEngine)
ZEL_XFEAT_MEMBERS(node::XFeatStereoParser, XFeatStereoParserProperties, engine::XFeatStereoEngine)
template std::shared_ptr<node::XFeatMonoParser> BetaParser<node::XFeatMonoParser, XFeatMonoParserProperties, engine::XFeatMonoEngine>::build(
    Node::Output&, const BetaModel&);
// The shared build() takes a single output and so is instantiated for the mono parser alone; the
// stereo parser defines its own versions with two outputs.
template std::shared_ptr<node::XFeatMonoParser> BetaParser<node::XFeatMonoParser, XFeatMonoParserProperties, engine::XFeatMonoEngine>::build(
    Node::Output&, const nn_archive::v1::Head&);
#undef ZEL_XFEAT_MEMBERS

namespace node {

namespace {

using Clock = std::chrono::steady_clock;

// The head steps both XFeat parsers share.
template <typename Parser>
void applyXFeatHead(Parser& parser, const nn_archive::v1::Head& head, const char* name, const char* article) {
    detail::checkHeadParser(head, name, article);
    const auto count = detail::outputCount(head);
    // This must come before the loop, which dereferences the optional output list.
    if(count != 3) throw std::runtime_error(fmt::format("Only three output layers supported for XFeat, got {} layers.", count));
    for(const auto& output : *head.outputs) {
        // The first matching part decides, so a name holding both "feats" and "keypoints" is taken
        // as feats. If two names match the same part, the later one replaces the earlier.
        if(output.find("feats") != std::string::npos) {
            parser.setOutputLayerFeats(output);
        } else if(output.find("keypoints") != std::string::npos) {
            parser.setOutputLayerKeypoints(output);
        } else if(output.find("heatmaps") != std::string::npos) {
            parser.setOutputLayerHeatmaps(output);
        }
    }
    const auto& metadata = head.metadata.extraParams;
    // Metadata that is not an object has no keys to look up. The layer names are already set at
    // this point and stay.
    if(!metadata.is_object()) return;
    if(const auto size = decoding::metadataSizePair(metadata, "original_size")) parser.setOriginalSize(size->first, size->second);
    if(const auto size = decoding::metadataSizePair(metadata, "input_size")) parser.setInputSize(size->first, size->second);
    if(const auto* value = detail::metadataValue(head, "max_keypoints")) {
        // JSON keeps integers and floats apart: 1000 is accepted, 1000.0 is refused although its
        // value is whole.
        if(!value->is_number_integer()) throw std::runtime_error("Maximum number of keypoints must be an int!");
        // A count beyond 32 bits is refused with the setter's text, not cut to its low bits.
        parser.setMaxKeypoints(decoding::checkedInt32(*value, "Maximum keypoints must be positive."));
    }
}

// The configuration step of one pass: the newest waiting configuration (or the one waited for)
// replaces `working` when it validates; otherwise the warning and `working` stays.
template <typename Config, typename Log>
void takeConfiguration(Node::Input& input, bool waitForConfig, Config& working, Log& log, const char* parser) {
    std::shared_ptr<Config> config;
    // When waiting, the call blocks and uses up one configuration message per pass, so a frame is
    // not read until its configuration has come.
    if(waitForConfig) {
        config = input.get<Config>();
    } else {
        // Empties the queue and keeps the last entry. With A, B and C waiting, C is the candidate;
        // if C is invalid, A and B are gone as well and the working configuration stays.
        auto all = input.tryGetAll<Config>();
        if(!all.empty()) config = std::move(all.back());
    }
    // Having nothing to take is the normal case without waiting, and passes without a warning.
    if(!config) return;
    if(config->validate()) {
        // Copied by value, so the loop does not depend on the message afterwards.
        working = *config;
    } else {
        log.warn("{} received an invalid configuration; retaining the previous configuration.", parser);
    }
}

template <typename Config>
Config startingConfig(const Config& initial, const char* parser) {
    // An invalid configuration is an error here and not a warning, because before the first pass
    // there is no previous one to fall back on.
    if(!initial.validate()) throw std::runtime_error(std::string(parser) + " initial configuration is invalid.");
    return initial;
}

}  // namespace

// ---- XFeatMonoParser

XFeatMonoParser::XFeatMonoParser() : XFeatMonoParser(std::make_unique<XFeatMonoParserProperties>()) {}
XFeatMonoParser::XFeatMonoParser(std::unique_ptr<XFeatMonoParserProperties> props) : BetaConfigParser(std::move(props)) {}
XFeatMonoParser::~XFeatMonoParser() = default;

// The trigger is stored before onDevice_ is read, while buildStage1() stores onDevice_ before
// reading the trigger. With these atomics at least one side sees the other's write, so the warning
// is not lost when the calls overlap; both may then log it. Swapping either pair would break this.
void XFeatMonoParser::setTrigger() {
    trigger_.store(true);
    if(onDevice_.load()) warnTriggerOnDevice();
}

// Whether the node runs on the host is recorded here, so a trigger set earlier is reported at this
// point and a later one by setTrigger() itself.
void XFeatMonoParser::buildStage1() {
    BetaNode::buildStage1();
    onDevice_.store(!runOnHost());
    if(onDevice_.load() && trigger_.load()) warnTriggerOnDevice();
}

// The flag lives on the host and no message carries it: the device takes the parser's properties only.
void XFeatMonoParser::warnTriggerOnDevice() {
    logger->warn("{} runs on the device, which receives its properties alone: the trigger takes effect only on the host (setRunOnHost(true)).", NAME);
}

void XFeatMonoParser::setOutputLayerFeats(const std::string& name) {
    properties.outputLayerFeats = name;
}
std::string XFeatMonoParser::getOutputLayerFeats() const {
    return properties.outputLayerFeats;
}
void XFeatMonoParser::setOutputLayerKeypoints(const std::string& name) {
    properties.outputLayerKeypoints = name;
}
std::string XFeatMonoParser::getOutputLayerKeypoints() const {
    return properties.outputLayerKeypoints;
}
void XFeatMonoParser::setOutputLayerHeatmaps(const std::string& name) {
    properties.outputLayerHeatmaps = name;
}
std::string XFeatMonoParser::getOutputLayerHeatmaps() const {
    return properties.outputLayerHeatmaps;
}
void XFeatMonoParser::setOriginalSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Original image size must be greater than 0.");
    // The original size is optional in the properties, unlike the input size: it has no value
    // until it is set, and getOriginalSize() can return an empty optional.
    properties.originalSize = std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> XFeatMonoParser::getOriginalSize() const {
    return properties.originalSize;
}
void XFeatMonoParser::setInputSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input image size must be greater than 0.");
    properties.inputSize = {width, height};
}
std::pair<std::uint32_t, std::uint32_t> XFeatMonoParser::getInputSize() const {
    return properties.inputSize;
}
// The limit belongs to currentConfig and not to the properties, and is passed on without a check
// at this level.
void XFeatMonoParser::setMaxKeypoints(int maxKeypoints) {
    currentConfig->setMaxKeypoints(maxKeypoints);
}
int XFeatMonoParser::getMaxKeypoints() const {
    return currentConfig->getMaxKeypoints();
}
// Applies the selected head first and then fills in the input size from the model if the head did
// not give one. If the model lookup throws, the settings from the head are already in place.
void XFeatMonoParser::setConfig(const NNArchiveVersionedConfig& config) {
    const auto head = detail::selectHead(config, NAME, HEAD_ARTICLE);
    setConfig(head);
    // A usable "input_size" in the head settles the input size; the model inputs are not read then.
    if(decoding::metadataSizePair(head.metadata.extraParams, "input_size")) return;
    const auto size = decoding::modelInputSizeOfOnlyInput(config.getConfig<nn_archive::v1::Config>().model, NAME);
    setInputSize(size.first, size.second);
}
// With a head alone there is no model to consult, so an input size missing from the metadata
// leaves the current one as it is.
void XFeatMonoParser::setConfig(const nn_archive::v1::Head& head) {
    applyXFeatHead(*this, head, NAME, HEAD_ARTICLE);
}

// Processes one message per pass until mainLoop() returns false. Each decoded message leads to one
// sent message, even when no keypoints were found, so receivers can count on an answer per frame.
void XFeatMonoParser::runOwnLoop() {
    auto& log = *logger;
    log.info("{} running on {}.", NAME, runOnHost() ? "host" : "device");
    XFeatMonoParserConfig config = startingConfig(startConfig, NAME);
    // The start checks (original size, tensor names, input size) come before any message.
    decoding::XFeatMonoDecoding decoder(properties);
    // Read once before the loop, so changing the flag while the loop runs has no effect on it.
    const bool waitForConfig = inputConfig.getWaitForMessage();
    while(mainLoop()) {
        const auto t0 = Clock::now();
        std::shared_ptr<NNData> message;
        {
            auto event = inputBlockEvent(true);
            // The configuration is taken before the blocking read of the frame. Without waiting
            // for configurations, one that arrives while the loop is blocked on the frame is
            // therefore applied to the frame after it.
            takeConfiguration(inputConfig, waitForConfig, config, log, NAME);
            message = input.get<NNData>();
            event.end();
        }
        // A message of another type comes back as null and is skipped with nothing sent. A
        // configuration taken in the same pass stays in force.
        if(!message) continue;
        const auto t1 = Clock::now();
        const XFeatMonoParserConfig frameConfig = config;
        auto step = decoder.decode(*message, frameConfig, properties);
        // An empty step.current affects the log text alone; step.message is sent in both cases.
        if(!step.current) {
            log.debug("XFeatMonoParser: no keypoints found, sending empty TrackedFeatures message");
        } else {
            log.debug("XFeatMonoParser created message with {} tracked features", step.message->trackedFeatures.size());
        }
        const auto t2 = Clock::now();
        {
            auto event = outputBlockEvent(true);
            out.send(step.message);
            event.end();
        }
        // A trigger set while this frame was decoded makes this frame the reference of the next ones.
        decoder.consumeTrigger(step, trigger_);
        // The four times split the pass into waiting for input (t0 to t1), decoding (t1 to t2) and
        // sending (t2 to now).
        logTiming(logger, t0, t1, t2, Clock::now());
    }
}

// ---- XFeatStereoParser

XFeatStereoParser::XFeatStereoParser() : XFeatStereoParser(std::make_unique<XFeatStereoParserProperties>()) {}
XFeatStereoParser::XFeatStereoParser(std::unique_ptr<XFeatStereoParserProperties> props) : BetaConfigParser(std::move(props)) {}
XFeatStereoParser::~XFeatStereoParser() = default;

// The head is applied before the inputs are linked, so a head that is refused leaves both outputs
// unconnected.
std::shared_ptr<XFeatStereoParser> XFeatStereoParser::build(Node::Output& reference, Node::Output& target, const nn_archive::v1::Head& head) {
    setConfig(head);
    reference.link(referenceInput);
    target.link(targetInput);
    return std::static_pointer_cast<XFeatStereoParser>(shared_from_this());
}

// Decodes the model to an archive and applies its full configuration, which unlike a head alone
// can supply the input size from the model. Linking again comes last, after everything that may
// throw on a bad model.
std::shared_ptr<XFeatStereoParser> XFeatStereoParser::build(Node::Output& reference, Node::Output& target, const BetaModel& model) {
    const NNArchive archive = decodeModel(model);
    setConfig(archive.getVersionedConfig());
    reference.link(referenceInput);
    target.link(targetInput);
    return std::static_pointer_cast<XFeatStereoParser>(shared_from_this());
}

void XFeatStereoParser::setOutputLayerFeats(const std::string& name) {
    properties.outputLayerFeats = name;
}
std::string XFeatStereoParser::getOutputLayerFeats() const {
    return properties.outputLayerFeats;
}
void XFeatStereoParser::setOutputLayerKeypoints(const std::string& name) {
    properties.outputLayerKeypoints = name;
}
std::string XFeatStereoParser::getOutputLayerKeypoints() const {
    return properties.outputLayerKeypoints;
}
void XFeatStereoParser::setOutputLayerHeatmaps(const std::string& name) {
    properties.outputLayerHeatmaps = name;
}
std::string XFeatStereoParser::getOutputLayerHeatmaps() const {
    return properties.outputLayerHeatmaps;
}
void XFeatStereoParser::setOriginalSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Original image size must be greater than 0.");
    properties.originalSize = std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> XFeatStereoParser::getOriginalSize() const {
    return properties.originalSize;
}
void XFeatStereoParser::setInputSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input image size must be greater than 0.");
    properties.inputSize = {width, height};
}
std::pair<std::uint32_t, std::uint32_t> XFeatStereoParser::getInputSize() const {
    return properties.inputSize;
}
void XFeatStereoParser::setMaxKeypoints(int maxKeypoints) {
    currentConfig->setMaxKeypoints(maxKeypoints);
}
int XFeatStereoParser::getMaxKeypoints() const {
    return currentConfig->getMaxKeypoints();
}
// Works like the mono version: the head comes first, and the model's input is consulted when the
// head has no usable size.
void XFeatStereoParser::setConfig(const NNArchiveVersionedConfig& config) {
    const auto head = detail::selectHead(config, NAME, HEAD_ARTICLE);
    setConfig(head);
    // A usable "input_size" in the head settles the input size; the model inputs are not read then.
    if(decoding::metadataSizePair(head.metadata.extraParams, "input_size")) return;
    const auto size = decoding::modelInputSizeOfOnlyInput(config.getConfig<nn_archive::v1::Config>().model, NAME);
    setInputSize(size.first, size.second);
}
void XFeatStereoParser::setConfig(const nn_archive::v1::Head& head) {
    applyXFeatHead(*this, head, NAME, HEAD_ARTICLE);
}

// Runs the same cycle as the mono loop but with two inputs and no trigger: the reference arrives
// as a message in every pass instead of being kept from an earlier frame.
void XFeatStereoParser::runOwnLoop() {
    auto& log = *logger;
    log.info("{} running on {}.", NAME, runOnHost() ? "host" : "device");
    // An invalid starting configuration throws here, before the decoder is created or any message
    // is read.
    XFeatStereoParserConfig config = startingConfig(startConfig, NAME);
    decoding::XFeatStereoDecoding decoder(properties);
    const bool waitForConfig = inputConfig.getWaitForMessage();
    while(mainLoop()) {
        const auto t0 = Clock::now();
        std::shared_ptr<NNData> reference;
        std::shared_ptr<NNData> target;
        {
            auto event = inputBlockEvent(true);
            takeConfiguration(inputConfig, waitForConfig, config, log, NAME);
            // Paired by position: the n-th message of each input; a foreign message drops its pair.
            reference = referenceInput.get<NNData>();
            // Both reads happen before either result is tested, so the inputs advance together. If
            // the third reference is of a foreign type, the third target is used up with it and
            // the fourth messages still meet.
            target = targetInput.get<NNData>();
            event.end();
        }
        if(!reference || !target) continue;
        const auto t1 = Clock::now();
        // The pair is decoded with its own constant copy of the configuration taken above.
        const XFeatStereoParserConfig pairConfig = config;
        auto step = decoder.decode(*reference, *target, pairConfig, properties);
        // The outcome selects the log line and nothing else. Each case goes on to the send below,
        // so a pair without keypoints still yields a message.
        switch(step.outcome) {
            case decoding::XFeatStereoDecoding::Outcome::NoReferenceKeypoints:
                log.debug("XFeatStereoParser: no reference keypoints found, sending empty TrackedFeatures message");
                break;
            case decoding::XFeatStereoDecoding::Outcome::NoTargetKeypoints:
                log.debug("XFeatStereoParser: no target keypoints found, sending empty TrackedFeatures message");
                break;
            case decoding::XFeatStereoDecoding::Outcome::Matched:
                log.debug("XFeatStereoParser created message with {} tracked features", step.message->trackedFeatures.size());
                break;
        }
        const auto t2 = Clock::now();
        {
            auto event = outputBlockEvent(true);
            out.send(step.message);
            event.end();
        }
        // Here the input time covers the wait for both streams, so a late target shows up as
        // waiting and not as decoding.
        logTiming(logger, t0, t1, t2, Clock::now());
    }
}

}  // namespace node
}  // namespace beta
}  // namespace zel
