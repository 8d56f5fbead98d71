// The DetectionParser node: settings, placement at build time, and the host loop over the shared
// detection decoders.
#include "zelvio/pipeline/node/DetectionParser.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "pipeline/node/host/detection/DetectionParsing.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

namespace {

namespace utils = utilities::DetectionParserUtils;

std::vector<std::int32_t> toInt32(const std::vector<int>& values) {
    return {values.begin(), values.end()};
}

}  // namespace

// Returns the options to their defaults except for the network family, the coordinate count and
// the IoU threshold. Classes, anchors, masks, strides and keypoint settings of an earlier model
// are thereby dropped. The confidence threshold in the options is reset as well, but the value in
// the node's initialConfig is not touched here, and getProperties and run copy that one back.
void resetParser(DetectionParserOptions& options) {
    const auto family = options.nnFamily;
    const auto coordinates = options.coordinates;
    const auto iou = options.iouThreshold;
    options = DetectionParserOptions{};
    options.nnFamily = family;
    options.coordinates = coordinates;
    options.iouThreshold = iou;
}

DetectionParser::DetectionParser() : DetectionParser(std::make_unique<DetectionParserProperties>()) {}

DetectionParser::DetectionParser(std::unique_ptr<DetectionParserProperties> props) : DeviceNodeCRTP(std::move(props)) {
    // Both thresholds exist twice, in initialConfig and in the properties. They start out equal
    // here; the setters write both places and the getters read initialConfig.
    initialConfig = std::make_shared<DetectionParserConfig>();
    // Read from properties, because props was moved into the base class and is null by now.
    initialConfig->setConfidenceThreshold(properties.parser.confidenceThreshold);
    initialConfig->setIouThreshold(properties.parser.iouThreshold);
}

DetectionParser::~DetectionParser() = default;

void DetectionParser::setNumFramesPool(int numFramesPool) {
    properties.numFramesPool = numFramesPool;
}
int DetectionParser::getNumFramesPool() const {
    return properties.numFramesPool;
}
void DetectionParser::setNNFamily(DetectionNetworkType type) {
    properties.parser.nnFamily = type;
}
DetectionNetworkType DetectionParser::getNNFamily() const {
    return properties.parser.nnFamily;
}
void DetectionParser::setConfidenceThreshold(float threshold) {
    initialConfig->setConfidenceThreshold(threshold);
    properties.parser.confidenceThreshold = threshold;
}
float DetectionParser::getConfidenceThreshold() const {
    return initialConfig->getConfidenceThreshold();
}
void DetectionParser::setIouThreshold(float threshold) {
    initialConfig->setIouThreshold(threshold);
    properties.parser.iouThreshold = threshold;
}
float DetectionParser::getIouThreshold() const {
    return initialConfig->getIouThreshold();
}
// Changes the count and leaves stored class names alone; setClasses is the call that keeps the two
// in step.
void DetectionParser::setNumClasses(int numClasses) {
    properties.parser.classes = numClasses;
}
int DetectionParser::getNumClasses() const {
    return properties.parser.classes;
}
void DetectionParser::setClasses(const std::vector<std::string>& classes) {
    // The count follows from the list: three names give classes = 3, and an empty list gives 0.
    properties.parser.classes = static_cast<std::int32_t>(classes.size());
    properties.parser.classNames = classes;
}
std::optional<std::vector<std::string>> DetectionParser::getClasses() const {
    return properties.parser.classNames;
}
void DetectionParser::setCoordinateSize(int coordinates) {
    properties.parser.coordinates = coordinates;
}
int DetectionParser::getCoordinateSize() const {
    return properties.parser.coordinates;
}
// The flat list and the nested list of the other overload are separate fields. Setting one does
// not clear the other, and getAnchors returns the flat one.
void DetectionParser::setAnchors(const std::vector<float>& anchors) {
    properties.parser.anchors = anchors;
}
std::vector<float> DetectionParser::getAnchors() const {
    return properties.parser.anchors;
}
void DetectionParser::setAnchors(std::vector<std::vector<std::vector<float>>> anchors) {
    properties.parser.anchorsV2 = std::move(anchors);
}
void DetectionParser::setAnchorMasks(const std::map<std::string, std::vector<int>>& anchorMasks) {
    // Cleared first, so the given map replaces the old masks; without this, names missing from the
    // new map would survive.
    properties.parser.anchorMasks.clear();
    for(const auto& [name, mask] : anchorMasks) properties.parser.anchorMasks[name] = toInt32(mask);
}
std::map<std::string, std::vector<int>> DetectionParser::getAnchorMasks() const {
    std::map<std::string, std::vector<int>> masks;
    for(const auto& [name, mask] : properties.parser.anchorMasks) masks[name] = {mask.begin(), mask.end()};
    return masks;
}
void DetectionParser::setStrides(const std::vector<int>& strides) {
    properties.parser.strides = toInt32(strides);
}
std::vector<int> DetectionParser::getStrides() const {
    return {properties.parser.strides.begin(), properties.parser.strides.end()};
}
void DetectionParser::setKeypointEdges(const std::vector<std::array<std::uint32_t, 2>>& edges) {
    properties.parser.keypointEdges = edges;
}
void DetectionParser::setNumKeypoints(int numKeypoints) {
    properties.parser.nKeypoints = numKeypoints;
    // Giving a count also switches keypoint decoding on. To keep the count but not decode, call
    // setDecodeKeypoints(false) afterwards.
    properties.parser.decodeKeypoints = true;
}
int DetectionParser::getNKeypoints() const {
    // Zero is returned both for a count that was never set and for one set to zero.
    return properties.parser.nKeypoints.value_or(0);
}
void DetectionParser::setDecodeKeypoints(bool decode) {
    // Switching on needs a count from before; switching off is accepted at any time and keeps the
    // count.
    if(decode && !properties.parser.nKeypoints) throw std::runtime_error("Number of keypoints not set. Please also specify number of keypoints");
    properties.parser.decodeKeypoints = decode;
}
bool DetectionParser::getDecodeKeypoints() const {
    return properties.parser.decodeKeypoints;
}
void DetectionParser::setDecodeSegmentation(bool decode) {
    properties.parser.decodeSegmentation = decode;
}
bool DetectionParser::getDecodeSegmentation() const {
    return properties.parser.decodeSegmentation;
}
// The string is kept as given, while the decoding family is worked out at once. The family is what
// picks the decoder later, so changing the subtype field directly would leave it out of step.
void DetectionParser::setSubtype(const std::string& subtype) {
    properties.parser.subtype = subtype;
    properties.parser.decodingFamily = yoloDecodingFamilyResolver(subtype);
}
std::string DetectionParser::getSubtype() const {
    return properties.parser.subtype;
}
void DetectionParser::setRunOnHost(bool runOnHost) {
    runOnHostFlag_ = runOnHost;
    // Records that the placement was chosen, even when the choice is false, so buildStage1 will
    // not override it.
    runOnHostExplicit_ = true;
}
bool DetectionParser::runOnHost() const {
    return runOnHostFlag_;
}

void DetectionParser::setBlob(const OpenVINO::Blob& blob) {
    // Just the input descriptions are kept from the blob, replacing earlier ones; buildStage1
    // takes the image size from them.
    properties.networkInputs = blob.networkInputs;
}
void DetectionParser::setBlob(const std::filesystem::path& path) {
    setBlob(OpenVINO::Blob(path));
}
void DetectionParser::setBlobPath(const std::filesystem::path& path) {
    setBlob(OpenVINO::Blob(path));
}

void DetectionParser::setInputImageSize(int width, int height) {
    TensorInfo input;
    input.order = TensorInfo::StorageOrder::NCHW;
    input.dataType = TensorInfo::DataType::FP16;
    input.numDimensions = 2;
    // Width comes first: a 640 by 352 image gives dims {640, 352}.
    input.dims = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    // An existing entry wins, whether it came from a blob or from an earlier call here; the new
    // size is logged as an error and dropped without an exception.
    if(!properties.networkInputs.empty()) {
        logger->error("setInputImageSize(...) can only be used if setBlob(...) is not in use. Otherwise input sizes are parsed from the blob.");
        return;
    }
    properties.networkInputs.emplace("input", input);
}
void DetectionParser::setInputImageSize(const std::tuple<int, int>& size) {
    setInputImageSize(std::get<0>(size), std::get<1>(size));
}

// Matches the whole name after lowering its case. "YOLOv8" becomes "yolov8" and gives TLBR, and
// "yolov5-u" gives v5AB. A name that merely starts like a row, such as "yolov5s", finds none, so
// it is logged and falls back to TLBR. A new variant with another decoding therefore needs its own
// row.
YoloDecodingFamily DetectionParser::yoloDecodingFamilyResolver(const std::string& subtype) {
    std::string lower = subtype;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Row {
        const char* subtype;
        YoloDecodingFamily family;
    };
    static const Row rows[] = {
        {"yolov6r1", YoloDecodingFamily::R1AF},    {"yolov6", YoloDecodingFamily::R1AF},     {"yolov6r2", YoloDecodingFamily::TLBR},
        {"yolov8n", YoloDecodingFamily::TLBR},     {"yolov8", YoloDecodingFamily::TLBR},     {"yolov10", YoloDecodingFamily::TLBR},
        {"yolov11", YoloDecodingFamily::TLBR},     {"yolov12", YoloDecodingFamily::TLBR},    {"yolov3", YoloDecodingFamily::v3AB},
        {"yolov3-tiny", YoloDecodingFamily::v3AB}, {"yolov5", YoloDecodingFamily::v5AB},     {"yolov7", YoloDecodingFamily::v5AB},
        {"yolo-p", YoloDecodingFamily::v5AB},      {"yolov5-u", YoloDecodingFamily::v5AB},   {"yolo26", YoloDecodingFamily::YOLO26},
    };
    for(const auto& row : rows) {
        if(lower == row.subtype) return row.family;
    }
    logger->error("Unknown YOLO subtype '{}', defaulting to TLBR decoding family.", subtype);
    return YoloDecodingFamily::TLBR;
}

bool DetectionParser::decodeSegmentationResolver(const std::vector<std::string>& outputs) {
    // The text may stand anywhere in the name: "output1_masks" counts, "masks" without the
    // underscore does not. An empty list gives false.
    return std::any_of(outputs.begin(), outputs.end(), [](const std::string& name) { return name.find("_masks") != std::string::npos; });
}

// Refreshes the thresholds from initialConfig before handing the properties out, so a change made
// directly on that object is included.
DetectionParserProperties& DetectionParser::getProperties() {
    properties.parser.confidenceThreshold = initialConfig->getConfidenceThreshold();
    properties.parser.iouThreshold = initialConfig->getIouThreshold();
    return properties;
}

void DetectionParser::buildStage1() {
    for(const auto& [name, info] : properties.networkInputs) inputTensorInfos_.push_back(info);
    // The size is optional. Without one, imageSizeKnown_ keeps its value and run can still learn
    // the size from the messages.
    if(const auto size = utils::inputImageSize(properties, *logger)) {
        imageWidth_ = static_cast<std::int32_t>(size->width);
        imageHeight_ = static_cast<std::int32_t>(size->height);
        imageSizeKnown_ = true;
    }
    // Returns after the size has been worked out, so an explicit placement skips the platform rule
    // but not the size.
    if(runOnHostExplicit_) return;
    const auto device = getDevice();
    // Segmentation must be switched on before this stage for the rule to apply. Without a device
    // the placement stays as it is.
    if(device && device->getPlatform() == Platform::QEL2 && properties.parser.decodeSegmentation) {
        setRunOnHost(true);
        logger->info("YOLO segmentation postprocessing is not supported on QEL2. Running postprocessing on host.");
    }
}

void DetectionParser::decodeYolo(NNData& nnData, ImgDetections& detections, DetectionParserProperties& settings) {
    utils::ImageSize image{static_cast<unsigned>(imageWidth_), static_cast<unsigned>(imageHeight_)};
    // A size carried by the message itself takes precedence over the stored one, as it describes
    // this very frame.
    if(nnData.transformation) {
        const auto size = nnData.transformation->getSize();
        image = {static_cast<unsigned>(size.first), static_cast<unsigned>(size.second)};
    }
    utils::decodeYolo(properties.parser.decodingFamily, nnData, detections, settings, image, *logger);
}

void DetectionParser::decodeMobilenet(NNData& nnData, ImgDetections& detections, float confidenceThreshold) {
    utils::decodeMobilenet(nnData, detections, confidenceThreshold);
}

void DetectionParser::run() {
    logger->info("{} running on {}.", getName(), runOnHostFlag_ ? "host" : "device");
    // A working copy: changes to the properties after this point do not reach it, and thresholds
    // change through config messages instead. The thresholds are taken from initialConfig, because
    // the copy bypasses getProperties.
    auto settings = properties;
    settings.parser.confidenceThreshold = initialConfig->getConfidenceThreshold();
    settings.parser.iouThreshold = initialConfig->getIouThreshold();
    if(settings.parser.confidenceThreshold <= 0.0f) {
        // Every grid cell then becomes a candidate, and suppression is quadratic in their number.
        logger->info("{} starts with a confidence threshold of {}: every output cell is a candidate, which makes suppression slow.",
                     getName(),
                     settings.parser.confidenceThreshold);
    }
    // Left empty when no size is known, so that zeros are not mistaken for a real image size.
    std::optional<utils::ImageSize> known;
    if(imageSizeKnown_) known = utils::ImageSize{static_cast<unsigned>(imageWidth_), static_cast<unsigned>(imageHeight_)};
    utils::DetectionParsing parsing(std::move(settings), known, *logger);
    // Read once before the loop, so switching the wait mode while the node runs has no effect.
    const bool waitForConfig = inputConfig.getWaitForMessage();

    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ADatatype> message;
        {
            auto event = inputBlockEvent();
            std::shared_ptr<DetectionParserConfig> config;
            // When waiting, every pass takes one config and holds until it comes; otherwise at
            // most one pending config is taken and the loop goes on without it. A missing config
            // leaves the last thresholds in force, and the network result is still processed.
            if(waitForConfig) {
                config = inputConfig.get<DetectionParserConfig>();
                if(!config) logger->error("Invalid input config.");
            } else {
                config = inputConfig.tryGet<DetectionParserConfig>();
            }
            // Applied before the network result is fetched, so the new thresholds already count
            // for that result and stay until the next config.
            if(config) parsing.setThresholds(config->getConfidenceThreshold(), config->getIouThreshold());
            message = input.get<ADatatype>();
            event.end();
        }
        auto nnData = std::dynamic_pointer_cast<NNData>(message);
        // The cast gives null both for a missing message and for one of another type. Nothing is
        // sent for such a pass, so there can be fewer outputs than inputs.
        if(!nnData) {
            logger->error("NN Data is empty. Skipping processing.");
            continue;
        }
        const auto afterInput = std::chrono::steady_clock::now();
        // Noted before parsing, because parse may itself find the size; asking afterwards would
        // give a different answer for the first such message.
        const bool sized = parsing.imageSize().has_value() || nnData->transformation.has_value();
        auto detections = parsing.parse(*nnData, properties.parser.nnFamily, properties.parser.decodingFamily);
        // Stores a size found during parsing in the node, once; after that the flag keeps later
        // messages from changing it.
        if(const auto size = parsing.imageSize(); size && !imageSizeKnown_) {
            imageWidth_ = static_cast<std::int32_t>(size->width);
            imageHeight_ = static_cast<std::int32_t>(size->height);
            imageSizeKnown_ = true;
        }
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            out.send(detections);
            event.end();
        }
        // Timing is logged only for results whose size was known before parsing.
        if(sized) logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
