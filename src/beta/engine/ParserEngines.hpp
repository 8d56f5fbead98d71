// Decoding steps of the beta parsers beyond classification: each turns one tensor message into the
// parser's result, given the properties, the per-message configuration and the loop's layer name.
#pragma once

#include "beta/engine/BetaEngine.hpp"
#include "zelvio/beta/properties/ClassificationSequenceParserProperties.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/properties/EmbeddingsParserProperties.hpp"
#include "zelvio/beta/properties/FastSAMParserProperties.hpp"
#include "zelvio/beta/properties/HRNetParserProperties.hpp"
#include "zelvio/beta/properties/ImageOutputParserProperties.hpp"
#include "zelvio/beta/properties/KeypointParserProperties.hpp"
#include "zelvio/beta/properties/LaneDetectionParserProperties.hpp"
#include "zelvio/beta/properties/MLSDParserProperties.hpp"
#include "zelvio/beta/properties/MapOutputParserProperties.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"

namespace zel {
namespace beta {
namespace engine {

/// The parts of an engine whose configuration is a message held in the properties.
template <typename Props, typename Cfg>
struct ConfiguredEngine {
    using Properties = Props;
    using Config = Cfg;
    static Config initialConfig(const Properties& properties) {
        return properties.initialConfig;
    }
};

/// The parts of an engine without configuration.
template <typename Props>
struct PlainEngine {
    using Properties = Props;
    using Config = NoConfig;
    static Config initialConfig(const Properties&) {
        return {};
    }
};

struct ClassificationSequenceEngine : ConfiguredEngine<ClassificationSequenceParserProperties, ClassificationSequenceParserConfig> {
    using Result = Classifications;
    static constexpr const char* NAME = "ClassificationSequenceParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&);
    static std::string created(const Result& result);
};

/// Forwards the tensor message itself.
struct EmbeddingsEngine : PlainEngine<EmbeddingsParserProperties> {
    using Result = NNData;
    static constexpr const char* NAME = "EmbeddingsParser";
    static constexpr bool NamedOutput = false;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&);
    static std::string created(const Result& result);
};

struct FastSAMEngine : ConfiguredEngine<FastSAMParserProperties, FastSAMParserConfig> {
    using Result = SegmentationMask;
    static constexpr const char* NAME = "FastSAMParser";
    static constexpr bool NamedOutput = false;
    /// A run reports the instances its byte masks cannot hold once, at the first message that had them.
    struct RunState {
        bool droppedReported = false;
    };
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(
        const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext& context, RunState& run);
    static std::string created(const Result& result);
    /// Masks merged into the last result of this thread (the debug line reports it).
    static std::uint64_t& lastMaskCount();
};

struct HRNetEngine : ConfiguredEngine<HRNetParserProperties, HRNetParserConfig> {
    using Result = Keypoints;
    static constexpr const char* NAME = "HRNetParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&);
    static std::string created(const Result& result);
};

struct ImageOutputEngine : PlainEngine<ImageOutputParserProperties> {
    using Result = ImgFrame;
    static constexpr const char* NAME = "ImageOutputParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext& context);
    static std::string created(const Result& result);
};

struct KeypointEngine : PlainEngine<KeypointParserProperties> {
    using Result = Keypoints;
    static constexpr const char* NAME = "KeypointParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties& properties);
    static std::shared_ptr<Result> process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&);
    static std::string created(const Result& result);
};

struct LaneDetectionEngine : PlainEngine<LaneDetectionParserProperties> {
    using Result = Clusters;
    static constexpr const char* NAME = "LaneDetectionParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties& properties);
    static std::shared_ptr<Result> process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&);
    static std::string created(const Result& result);
};

struct MapOutputEngine : ConfiguredEngine<MapOutputParserProperties, MapOutputParserConfig> {
    using Result = Map2D;
    static constexpr const char* NAME = "MapOutputParser";
    static constexpr bool NamedOutput = true;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&);
    static std::string created(const Result& result);
};

struct MLSDEngine : ConfiguredEngine<MLSDParserProperties, MLSDParserConfig> {
    using Result = Lines;
    static constexpr const char* NAME = "MLSDParser";
    static constexpr bool NamedOutput = false;
    static void checkStart(const Properties& properties);
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&);
    static std::string created(const Result& result);
};

/// A tensor as floats (dequantised) brought from its storage order to NCHW, with its dimensions.
utilities::ClassificationUtils::ShapedTensorData readNchw(NNData& data, const std::string& name);

}  // namespace engine
}  // namespace beta
}  // namespace zel
