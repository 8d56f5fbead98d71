// What the host loop of a beta parser and the emulated device share: the loop state (working
// configuration, output-layer name) and the steps around each parser's decoding. Engines know
// messages and properties only, never nodes or queues.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace engine {

/// The configuration of a parser that has none.
struct NoConfig {
    bool validate() const {
        return true;
    }
};

/// What a decoding step may need of where it runs.
struct DecodeContext {
    /// Three-channel image results as planes (the QEL2 generation's layout) instead of interleaved.
    bool planarColour = false;
    /// Where a step's warnings go: the node's logger on the host; the default logger when null.
    spdlog::logger* logger = nullptr;

    spdlog::logger& log() const {
        return logger ? *logger : *spdlog::default_logger_raw();
    }
};

/// The warning of an invalid runtime configuration: the engine's INVALID_CONFIG when it declares one,
/// else "{parser} received an invalid configuration; retaining the previous configuration.".
template <typename Engine, typename = void>
struct InvalidConfigText {
    static std::string text() {
        return std::string(Engine::NAME) + " received an invalid configuration; retaining the previous configuration.";
    }
};
template <typename Engine>
struct InvalidConfigText<Engine, std::void_t<decltype(Engine::INVALID_CONFIG)>> {
    static std::string text() {
        return Engine::INVALID_CONFIG;
    }
};

/// Whether a parser runs a loop of its own instead of the shared one (engines with OwnLoop = true).
template <typename Engine, typename = void>
struct HasOwnLoop : std::false_type {};
template <typename Engine>
struct HasOwnLoop<Engine, std::void_t<decltype(Engine::OwnLoop)>> : std::bool_constant<Engine::OwnLoop> {};

/// Fills an empty `layerName` from a message with exactly one layer, else throws "{parser}: expected 1
/// output layer, got {} layers. Please provide the output layer name."; a set name stays as it is.
void resolveLayerName(std::string& layerName, const NNData& data, const char* parserName);

/// Gives `result` the input's transformation (when it has one), sequence number and timestamps.
template <typename Result>
void copyInputMetadata(Result& result, const NNData& input) {
    if(input.transformation) result.setTransformation(*input.transformation);
    result.setBufferMetadataFrom(&input);
}

/// As copyInputMetadata, for a result that is a picture of `width` x `height` (an image, a map): the
/// network's output grid may be finer or coarser than its input, so the input's transformation is
/// scaled until the result's pixels land on the input pixels they cover.
template <typename Result>
void copyInputMetadataAtSize(Result& result, const NNData& input, std::size_t width, std::size_t height) {
    copyInputMetadata(result, input);
    if(!input.transformation || width == 0 || height == 0) return;
    const auto [inputWidth, inputHeight] = input.transformation->getSize();
    if(inputWidth == 0 || inputHeight == 0 || (inputWidth == width && inputHeight == height)) return;
    auto transformation = *input.transformation;
    transformation.addScale(static_cast<float>(width) / static_cast<float>(inputWidth), static_cast<float>(height) / static_cast<float>(inputHeight));
    transformation.setSize(width, height);
    result.setTransformation(transformation);
}

/// The per-run scratch of an engine that keeps one (for example anchors made for one input size):
/// an engine that declares `RunState` gets one per run, passed as the last argument of process.
template <typename Engine, typename = void>
struct RunStateOf {
    struct type {};
    static constexpr bool present = false;
};
template <typename Engine>
struct RunStateOf<Engine, std::void_t<typename Engine::RunState>> {
    using type = typename Engine::RunState;
    static constexpr bool present = true;
};

/// The per-run state of one parser's loop. `Engine` names Properties, Config (NoConfig when the
/// parser has none), Result, NAME, NamedOutput (the parser decodes one named output: the loop keeps
/// its name), initialConfig(properties), checkStart(properties) (the settings the loop needs before
/// it takes a message), process(...) (the decoding step with the result's metadata) and
/// created(result) (the debug line).
template <typename Engine>
class LoopState {
   public:
    using Config = typename Engine::Config;
    static constexpr bool HasConfig = !std::is_same_v<Config, NoConfig>;

    /// Copies the configuration and the output-layer name the loop starts with; throws
    /// "{parser} initial configuration is invalid." when the configuration does not validate.
    explicit LoopState(const typename Engine::Properties& properties) : LoopState(properties, Engine::initialConfig(properties)) {}
    /// As above, starting from `start` instead of the configuration in the properties.
    LoopState(const typename Engine::Properties& properties, const Config& start) : config_(start) {
        if(!config_.validate()) throw std::runtime_error(std::string(Engine::NAME) + " initial configuration is invalid.");
        Engine::checkStart(properties);
        if constexpr(Engine::NamedOutput) layerName_ = properties.outputLayerName;
    }

    /// Takes a configuration that validates; false (nothing changed) for one that does not.
    bool offer(const Config& config) {
        if(!config.validate()) return false;
        config_ = config;
        return true;
    }
    const Config& config() const {
        return config_;
    }
    const std::string& layerName() const {
        return layerName_;
    }

    /// One message through the parser's decoding, with a per-message copy of the configuration.
    std::shared_ptr<typename Engine::Result> process(const typename Engine::Properties& properties,
                                                     const std::shared_ptr<NNData>& input,
                                                     const DecodeContext& context) {
        const Config config = config_;
        if constexpr(RunStateOf<Engine>::present) {
            return Engine::process(properties, config, input, layerName_, context, runState_);
        } else {
            return Engine::process(properties, config, input, layerName_, context);
        }
    }

   private:
    Config config_;
    typename RunStateOf<Engine>::type runState_;
    std::string layerName_;
};

}  // namespace engine
}  // namespace beta
}  // namespace zel
