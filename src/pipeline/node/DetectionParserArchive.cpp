// DetectionParser set-up from NN archives: choosing the detection head and turning its parser name
// and metadata into the parser options.
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "ArchiveModel.hpp"

namespace zel {
namespace node {
namespace {

// Turns an NN archive, or a single head of one, into DetectionParser options. An archive's config
// passes through setConfig(NNArchiveVersionedConfig), which stores it, picks one detection head
// and hands that head to setConfig(Head); setNNArchiveHead and the head overload of build enter at
// that second step directly. The head's parser name selects the YOLO or MOBILENET family, and its
// metadata then fills classes, thresholds, anchors, strides and keypoints in properties.parser.
// Input that breaks a rule is reported by throwing std::runtime_error.
bool isYoloParser(const std::string& parser) {
    return parser == "YOLO" || parser == "YOLOExtendedParser";
}

// Both names lead to the MOBILENET family in setConfig. The comparison is exact and
// case-sensitive, so "ssd" matches neither this test nor the YOLO one.
bool isSsdParser(const std::string& parser) {
    return parser == "SSD" || parser == "MOBILENET";
}

// 64-bit values from the configuration narrowed as the options store them.
std::int32_t narrow(std::int64_t value) {
    // Keeps the low 32 bits: 80 and -1 come out unchanged, while 4294967301 (2^32 + 5) comes out
    // as 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Number of YOLO outputs that the strides are checked against. An explicit yoloOutputs list wins,
// even when it is empty; otherwise the head's output names containing "_yolo" are counted, so
// {"output1_yolov6", "masks"} gives 1. With neither list the result is 0.
std::size_t yoloOutputCount(const nn_archive::v1::Head& head) {
    if(head.metadata.yoloOutputs) return head.metadata.yoloOutputs->size();
    if(!head.outputs) return 0;
    std::size_t count = 0;
    for(const auto& name : *head.outputs) count += name.find("_yolo") != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace

void DetectionParser::setNNArchive(const NNArchive& archive) {
    // The callback carries the node's own error for an archive nested in an archive; it returns
    // nothing because it leaves by throwing.
    detail::setArchiveModel(*this, archive, [] {
        throw std::runtime_error("NNArchive inside NNArchive is not supported. Please unpack the inner archive first.");
    });
}

void DetectionParser::setNNArchiveBlob(const NNArchive& archive) {
    // The type is checked before the blob is fetched, so a wrong archive gives this message
    // instead of the std::bad_optional_access that value() throws on an empty optional.
    if(archive.getModelType() != model::ModelType::BLOB) throw std::runtime_error("NNArchive type is not BLOB");
    // The config goes first: if it has no usable detection head, setConfig throws and setBlob is
    // not reached.
    setConfig(archive.getVersionedConfig());
    setBlob(archive.getBlob().value());
}

void DetectionParser::setNNArchiveSuperblob(const NNArchive& archive, int numShaves) {
    // This check has to precede the dereference of getSuperBlob() below. numShaves decides which
    // blob is taken out of the superblob; the config does not depend on it.
    if(archive.getModelType() != model::ModelType::SUPERBLOB) throw std::runtime_error("NNArchive type is not SUPERBLOB");
    setConfig(archive.getVersionedConfig());
    setBlob(archive.getSuperBlob()->getBlobWithNumShaves(numShaves));
}

// Takes over the config only; no model data is set here.
void DetectionParser::setNNArchiveOther(const NNArchive& archive) {
    setConfig(archive.getVersionedConfig());
}

void DetectionParser::setModelPath(const std::filesystem::path& modelPath) {
    switch(model::readModelType(modelPath)) {
        case model::ModelType::NNARCHIVE:
            setNNArchive(NNArchive(modelPath, NNArchiveOptions{}));
            return;
        case model::ModelType::BLOB:
        case model::ModelType::SUPERBLOB:
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            return;
    }
    // Reached only for a value outside the cases above, since each of them returns.
    throw std::runtime_error("Unknown model type");
}

// Chooses the head for an archive. Only V1 configs with a heads array are accepted, and exactly
// one of the two families must occur in it.
void DetectionParser::setConfig(const NNArchiveVersionedConfig& config) {
    nnArchiveConfig = config;
    if(config.getVersion() != NNArchiveConfigVersion::V1) throw std::runtime_error("Only NNArchive config V1 is supported.");
    const auto& v1 = config.getConfig<nn_archive::v1::Config>();
    if(!v1.model.heads) throw std::runtime_error("Heads array is not defined in the NN Archive config file.");
    const auto& heads = *v1.model.heads;
    // An empty index means that the family was not seen, which keeps it distinct from a match at
    // index 0. The counts serve the error message only.
    std::optional<std::size_t> yoloIndex;
    std::optional<std::size_t> ssdIndex;
    std::size_t yoloCount = 0;
    std::size_t ssdCount = 0;
    for(std::size_t k = 0; k < heads.size(); ++k) {
        if(isYoloParser(heads[k].parser)) {
            // A later match overwrites an earlier one, so the last head of the family is chosen:
            // with parsers {YOLO, other, YOLO} the index ends at 2 and the count at 2.
            yoloIndex = k;
            ++yoloCount;
        } else if(isSsdParser(heads[k].parser)) {
            ssdIndex = k;
            ++ssdCount;
        }
    }
    if(!yoloIndex && !ssdIndex) throw std::runtime_error("NNArchive should contain at least one detection head (YOLO or Mobilenet-SSD).");
    if(yoloIndex && ssdIndex) {
        throw std::runtime_error(fmt::format(
            "NNArchive should contain only one type of detection head (YOLO or Mobilenet-SSD). Found {} YOLO heads and {} Mobilenet-SSD heads.", yoloCount, ssdCount));
    }
    // Exactly one index is set here, because the two checks above have ruled out none and both.
    const std::size_t chosen = yoloIndex ? *yoloIndex : *ssdIndex;
    const auto& head = heads[chosen];
    logger->info("Auto-selected NN Archive detection head at index {} of {} (parser: {}, name: {}). Use setNNArchiveHead(...) to select a specific head.",
                 chosen,
                 heads.size(),
                 head.parser,
                 head.name.value_or("<unnamed>"));
    setConfig(head);
}

void DetectionParser::setNNArchiveHead(const nn_archive::v1::Head& head) {
    setConfig(head);
}

// The head is applied before linking, so a rejected head throws while the input is still unlinked.
// shared_from_this() requires the node to be owned by a std::shared_ptr already. This path does
// not itself assign nnArchiveConfig.
std::shared_ptr<DetectionParser> DetectionParser::build(Node::Output& in, const nn_archive::v1::Head& head) {
    setConfig(head);
    in.link(input);
    return std::static_pointer_cast<DetectionParser>(shared_from_this());
}

std::shared_ptr<DetectionParser> DetectionParser::build(Node::Output& in, const NNArchive& archive) {
    setNNArchive(archive);
    in.link(input);
    return std::static_pointer_cast<DetectionParser>(shared_from_this());
}

// Applies one head to the node. The reset comes first because the steps below write only what the
// head's metadata provides; the order of the later steps matters where they touch the same option.
void DetectionParser::setConfig(const nn_archive::v1::Head& head) {
    auto& options = properties.parser;
    resetParser(options);
    // Gives the initial config the threshold held after the reset. A confThreshold in the metadata
    // is applied further down and so comes later.
    initialConfig->setConfidenceThreshold(options.confidenceThreshold);

    if(isYoloParser(head.parser)) {
        configureYOLONetworkParser(options, head);
    } else if(isSsdParser(head.parser)) {
        options.nnFamily = DetectionNetworkType::MOBILENET;
    } else {
        throw std::runtime_error("Unsupported parser: " + head.parser);
    }

    const auto& metadata = head.metadata;
    if(metadata.classes) {
        const auto count = static_cast<std::int64_t>(metadata.classes->size());
        // When both are given they must agree: 80 names with nClasses 80 pass, with nClasses 79
        // they throw. Names alone are enough, as their number becomes the class count.
        if(metadata.nClasses && *metadata.nClasses != count) throw std::runtime_error("Number of classes does not match the size of class names array");
        setNumClasses(narrow(count));
        setClasses(*metadata.classes);
    } else if(metadata.nClasses) {
        setNumClasses(narrow(*metadata.nClasses));
    }
    if(metadata.iouThreshold) setIouThreshold(static_cast<float>(*metadata.iouThreshold));
    if(metadata.confThreshold) setConfidenceThreshold(static_cast<float>(*metadata.confThreshold));
    setCoordinateSize(4);

    if(metadata.anchors) {
        // Three levels: output layer, anchor, then the width and height pair. One layer with the
        // single anchor {10, 13} becomes {{{10.0f, 13.0f}}}; an anchor of any other length throws
        // before setAnchors is called.
        std::vector<std::vector<std::vector<float>>> anchors;
        for(const auto& layer : *metadata.anchors) {
            auto& outLayer = anchors.emplace_back();
            for(const auto& anchor : layer) {
                if(anchor.size() != 2) throw std::runtime_error("Each anchor should have exactly 2 dimensions (width and height).");
                outLayer.push_back({static_cast<float>(anchor[0]), static_cast<float>(anchor[1])});
            }
        }
        setAnchors(std::move(anchors));
    }
}

void DetectionParser::configureYOLONetworkParser(DetectionParserOptions& options, const nn_archive::v1::Head& head) {
    const auto& metadata = head.metadata;
    options.nnFamily = DetectionNetworkType::YOLO;
    // The decoding family is resolved here because the choice of default strides below depends on
    // it.
    if(metadata.subtype) {
        options.subtype = *metadata.subtype;
        options.decodingFamily = yoloDecodingFamilyResolver(*metadata.subtype);
    }
    // Only an explicit yoloOutputs list is stored. Names that yoloOutputCount recognises by
    // "_yolo" are counted for the strides check but not copied here.
    options.outputNamesToUse = metadata.yoloOutputs.value_or(std::vector<std::string>{});
    // A default for this family, set before the metadata is read so that explicit strides can
    // replace it.
    if(options.decodingFamily == YoloDecodingFamily::YOLO26) options.strides = {1};
    if(metadata.strides) {
        const auto& strides = *metadata.strides;
        const std::size_t outputs = yoloOutputCount(head);
        if(strides.empty()) throw std::runtime_error("`strides` must not be empty.");
        if(outputs == 0) throw std::runtime_error("YOLO outputs must be defined when `strides` is provided.");
        // One stride per output: {8, 16, 32} needs three YOLO outputs, and with two it throws. The
        // empty cases are handled first so that they get their own messages.
        if(outputs != strides.size()) {
            throw std::runtime_error(fmt::format("Number of `strides` must match number of YOLO outputs. Got {} strides for {} outputs.", strides.size(), outputs));
        }
        options.strides.clear();
        for(const auto stride : strides) {
            if(stride <= 0) throw std::runtime_error("All `strides` values must be positive.");
            options.strides.push_back(narrow(stride));
        }
    }
    // A head without outputs is passed on as an empty list of names.
    options.decodeSegmentation = decodeSegmentationResolver(head.outputs.value_or(std::vector<std::string>{}));
    if(metadata.nKeypoints) {
        options.decodeKeypoints = true;
        options.nKeypoints = narrow(*metadata.nKeypoints);
    }
    // Runs after nKeypoints has been read, so label names found in the extra parameters decide the
    // final number of keypoints.
    checkKptExtraParams(options, metadata.extraParams);
}

// Reads two independent entries of the extra parameters: label names and skeleton edges. Extra
// parameters that are not a JSON object are ignored, and missing or empty label names do not keep
// the edges from being read.
void DetectionParser::checkKptExtraParams(DetectionParserOptions& options, const nlohmann::json& extraParams) {
    if(!extraParams.is_object()) return;
    const auto names = extraParams.find("keypoint_label_names");
    if(names != extraParams.end() && names->is_array() && !names->empty()) {
        logger->debug("Found keypoint_label_names in extraParams. Setting keypoint label names and number of keypoints to decode.");
        std::vector<std::string> labels;
        for(const auto& name : *names) {
            if(!name.is_string()) {
                logger->error("Non-string value found in keypoint_label_names array. keypoint_label_names should be an array of only strings.");
                // Skipped entries do not count: ["nose", 5, "tail"] yields two labels and
                // nKeypoints 2.
                continue;
            }
            labels.push_back(name.get<std::string>());
        }
        options.decodeKeypoints = true;
        options.nKeypoints = static_cast<std::int32_t>(labels.size());
        options.keypointLabelNames = std::move(labels);
    }
    const auto edges = extraParams.find("skeleton_edges");
    if(edges == extraParams.end()) return;
    logger->debug("Found skeleton_edges in extraParams. Setting keypoint edges for skeleton output.");
    if(!edges->is_array()) return;
    // An element is an unsigned number read in range: integers narrowed, floats truncated after a
    // range check, booleans 0 or 1; anything else is the JSON library's type error.
    const auto index = [](const nlohmann::json& value) -> std::uint32_t {
        if(value.is_boolean()) return value.get<bool>() ? 1u : 0u;
        if(value.is_number_float()) {
            const double number = value.get<double>();
            // The bounds are those within which truncation gives a valid 32-bit value: -0.5
            // becomes 0 and 2.9 becomes 2, while -1.0 throws. Written as a negated range, the test
            // also rejects NaN, for which both comparisons are false.
            if(!(number > -1.0 && number < 4294967296.0)) throw std::runtime_error(fmt::format("skeleton_edges value {} is out of range", number));
            return static_cast<std::uint32_t>(number);
        }
        if(value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return value.get<std::uint32_t>();
    };
    std::vector<std::array<std::uint32_t, 2>> pairs;
    for(const auto& edge : *edges) {
        // Malformed edges are dropped one by one: [[0, 1], [2], [1, 2]] leaves the pairs {0, 1}
        // and {1, 2}. The elements of a well-formed pair are stricter, since index() can throw.
        if(!edge.is_array() || edge.size() != 2) continue;
        pairs.push_back({index(edge[0]), index(edge[1])});
    }
    options.keypointEdges = std::move(pairs);
}

// Returns a reference to the config held by the node, so it must not be used after the node is
// gone.
const NNArchiveVersionedConfig& DetectionParser::getNNArchiveVersionedConfig() const {
    if(!nnArchiveConfig) throw std::runtime_error("NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    return *nnArchiveConfig;
}

}  // namespace node
}  // namespace zel
