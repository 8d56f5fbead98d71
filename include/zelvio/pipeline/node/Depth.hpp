// One depth output for a device without choosing how depth is computed: the group picks stereo
// matching, a neural stereo network, GPU stereo, neural-assisted stereo or time of flight from what
// the device supports and the requested size and frame rate, and wires it on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/NeuralAssistedStereo.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace beta {
namespace node {
class ToFStereoFusion;
}  // namespace node
}  // namespace beta

class Pipeline;

namespace node {

class Depth : public DeviceNodeGroup {
   public:
    enum class Algorithm : std::int32_t {
        AUTO = 0,
        STEREO = 1,
        NEURAL = 2,
        NEURAL_ASSISTED_STEREO = 3,
        TOF = 4,
        GPU_STEREO = 5,
        TOF_STEREO_FUSION = 6,
    };
    /// STEREO takes a preset, NEURAL a model, every other algorithm nothing.
    using Config = std::variant<std::monostate, DeviceModelZoo, StereoDepth::PresetMode>;
    using Size = std::pair<std::uint32_t, std::uint32_t>;

    /// One row of the depth profile table.
    struct Profile {
        Algorithm algorithm;
        Config config;
        std::uint32_t width;
        std::uint32_t height;
        float maxFps;
    };

    Depth();
    ~Depth() override;

    Algorithm algorithm = Algorithm::AUTO;
    Algorithm resolvedAlgorithm = Algorithm::AUTO;
    Config resolvedConfig;
    bool wired = false;
    std::optional<float> fps;
    std::optional<Size> size;
    std::optional<Config> config;
    Output* alignTo = nullptr;
    Output* depthOutput = nullptr;
    Output* confidenceOutput = nullptr;
    std::unique_ptr<Subnode<StereoDepth>> stereoDepth;
    std::unique_ptr<Subnode<NeuralDepth>> neuralDepth;
    std::unique_ptr<Subnode<GPUStereo>> gpuStereo;
    std::shared_ptr<NeuralAssistedStereo> neuralAssistedStereo;
    std::shared_ptr<ToF> tof;
    std::shared_ptr<beta::node::ToFStereoFusion> tofStereoFusion;
    /// Re-projects the depth into the view of `alignTo` where the backend cannot align it itself.
    std::unique_ptr<Subnode<ImageAlign>> imageAlign;

    std::shared_ptr<Depth> setAlgorithm(Algorithm algorithm);
    std::shared_ptr<Depth> setAlignTo(Output& output);
    std::shared_ptr<Depth> setConfig(Config config);
    std::shared_ptr<Depth> build(std::optional<float> fps);
    std::shared_ptr<Depth> build(Algorithm algorithm, std::optional<float> fps, std::optional<Size> size);
    std::shared_ptr<Depth> build(Algorithm algorithm, std::optional<float> fps);
    std::shared_ptr<Depth> build(Algorithm algorithm, Config config, std::optional<float> fps, std::optional<Size> size);

    /// Wires the group on first use; throws "Depth backend output missing." when nothing is wired.
    Output& depth();
    Output& confidence();

    static std::vector<Algorithm> getSupportedAlgorithms(const std::shared_ptr<Device>& device);
    static Algorithm getDefaultAlgorithm(const std::shared_ptr<Device>& device);
    static std::pair<Algorithm, Config> selectBackend(Platform platform,
                                                      std::optional<Size> size,
                                                      float fps,
                                                      const std::vector<Algorithm>& candidates,
                                                      const std::vector<DeviceModelZoo>& supportedModels,
                                                      bool strict);
    static bool exceedsStereoDepthMaxResolution(std::uint32_t width, std::uint32_t height);
    /// The fixed table, in order of preference.
    static const std::vector<Profile>& profiles();
    static const char* algorithmName(Algorithm algorithm);
    static std::string configToString(const Config& config);

    void buildInternal() override;

   private:
    struct Target {
        float fps = 30.0f;
        std::optional<Size> size;
    };
    struct StereoOutputs {
        Output* left = nullptr;
        Output* right = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        float fps = 0.0f;
    };

    void requireNotBuilt(const char* name) const;
    std::shared_ptr<Depth> self();
    void resolveWiring(const std::shared_ptr<Device>& device, Pipeline& pipeline);
    StereoOutputs ensureStereoOutputs(Pipeline& pipeline, const StereoPair& pair, std::optional<Size> requested, const std::optional<float>& rate);
    void wireToFStereoFusion(Pipeline& pipeline, const std::shared_ptr<Device>& device);
    void wireAlignment(Algorithm algorithm, const std::shared_ptr<Device>& device);
    std::pair<std::shared_ptr<Camera>, std::shared_ptr<Camera>> findStereoCameras(Pipeline& pipeline, const StereoPair& pair, const std::shared_ptr<Device>& device) const;
    Target resolveTargetSizeAndFps(const std::shared_ptr<Device>& device,
                                   const StereoPair& pair,
                                   const std::shared_ptr<Camera>& left,
                                   const std::shared_ptr<Camera>& right,
                                   std::optional<float> rate,
                                   std::optional<Size> requested) const;
};

}  // namespace node
}  // namespace zel
