// Loop steps of the detection, text, regression and keypoint parsers (palm, text, regression,
// RF-DETR, SCRFD, SuperAnimal and YuNet): each wraps its run decoder (src/beta/decoding), made on
// the run's first message from the properties as they are when the loop starts.
#pragma once

#include <optional>

#include "beta/decoding/PalmDecoding.hpp"
#include "beta/decoding/RfDetrDecoding.hpp"
#include "beta/decoding/ScrfdDecoding.hpp"
#include "beta/decoding/SingleLayerDecoding.hpp"
#include "beta/decoding/YuNetDecoding.hpp"
#include "beta/engine/BetaEngine.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "zelvio/beta/properties/PPTextDetectionParserProperties.hpp"
#include "zelvio/beta/properties/RFDETRParserProperties.hpp"
#include "zelvio/beta/properties/RegressionParserProperties.hpp"
#include "zelvio/beta/properties/SCRFDParserProperties.hpp"
#include "zelvio/beta/properties/SuperAnimalParserProperties.hpp"
#include "zelvio/beta/properties/YuNetParserProperties.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"

namespace zel {
namespace beta {
namespace engine {

// Declares the compile-time interface through which LoopState drives six parsers. LoopState
// validates the initial configuration, calls checkStart, and then calls process for each message
// with a copy of the current configuration. Where an engine declares RunState, LoopState owns one
// such object per run and passes it as the last argument; here it is an optional that stays empty
// until the first message. None of these engines uses the loop's layer name, so the tensor names
// come from the properties.
struct PPTextDetectionEngine : ConfiguredEngine<PPTextDetectionParserProperties, PPTextDetectionParserConfig> {
    using Result = ImgDetections;
    static constexpr const char* NAME = "PPTextDetectionParser";
    // InvalidConfigText finds this member by name and uses it in place of its general sentence;
    // renaming it would bring the general text back without a compile error.
    static constexpr const char* INVALID_CONFIG = "PPTextDetectionParser ignored an invalid runtime configuration.";
    // With false, LoopState does not read properties.outputLayerName, and the string it passes to
    // process stays empty.
    static constexpr bool NamedOutput = false;
    using RunState = std::optional<decoding::TextDecoding>;
    // LoopState calls this unconditionally, so it has to exist even when there is nothing to check
    // before the first message.
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

// Has no runtime configuration to apply: process leaves its Config parameter unnamed and the
// decoder sees only the message.
struct RegressionEngine : PlainEngine<RegressionParserProperties> {
    using Result = Predictions;
    static constexpr const char* NAME = "RegressionParser";
    static constexpr bool NamedOutput = false;
    using RunState = std::optional<decoding::RegressionDecoding>;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

// Declares no RunState, so LoopState calls process with five arguments. Adding a RunState alias
// here would also require a sixth parameter in process, or the call in LoopState would no longer
// compile.
struct RFDETREngine : ConfiguredEngine<RFDETRParserProperties, RFDETRParserConfig> {
    using Result = ImgDetections;
    static constexpr const char* NAME = "RFDETRParser";
    static constexpr const char* INVALID_CONFIG = "RFDETRParser ignored an invalid runtime configuration.";
    static constexpr bool NamedOutput = false;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext& context);
    static std::string created(const Result& result);
};

// Keeps one decoder for the run, made from the output layer names; thresholds and other settings
// that arrive with the configuration or the properties are handed over per message.
struct SCRFDEngine : ConfiguredEngine<SCRFDParserProperties, SCRFDParserConfig> {
    using Result = ImgDetections;
    static constexpr const char* NAME = "SCRFDParser";
    static constexpr const char* INVALID_CONFIG = "SCRFDParser ignored an invalid runtime configuration.";
    static constexpr bool NamedOutput = false;
    using RunState = std::optional<decoding::ScrfdDecoding>;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

// The only engine here whose result is a Keypoints message. It declares no INVALID_CONFIG text of
// its own, unlike the other configured engines in this group.
struct SuperAnimalEngine : ConfiguredEngine<SuperAnimalParserProperties, SuperAnimalParserConfig> {
    using Result = Keypoints;
    static constexpr const char* NAME = "SuperAnimalParser";
    static constexpr bool NamedOutput = false;
    using RunState = std::optional<decoding::SuperAnimalDecoding>;
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

// Its run state holds the resolved tensor names and the anchor cache, so a new run resolves the
// names and builds the anchors again.
struct YuNetEngine : ConfiguredEngine<YuNetParserProperties, YuNetParserConfig> {
    using Result = ImgDetections;
    static constexpr const char* NAME = "YuNetParser";
    static constexpr const char* INVALID_CONFIG = "YuNetParser ignored an invalid runtime configuration.";
    static constexpr bool NamedOutput = false;
    using RunState = std::optional<decoding::YuNetDecoding>;
    // A missing input size is not caught here; it surfaces as an exception from the decoder on the
    // first message.
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

}  // namespace engine
}  // namespace beta
}  // namespace zel
