// The depth group: the profile table, the choice of a backend for a device, and the wiring that
// creates the chosen backend, finds or creates the stereo cameras and links them on first use.
#include "zelvio/pipeline/node/Depth.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/async_logger.h>

#include "zelvio/beta/node/ToFStereoFusion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace node {
namespace {

using Algorithm = Depth::Algorithm;
using Mode = StereoDepth::PresetMode;
using Size = Depth::Size;

// Checked against explicit sizes, resolved target sizes and, for the STEREO backend, the size
// finally wired.
constexpr std::uint32_t StereoWidthMultiple = 16;

bool contains(const std::vector<Algorithm>& list, Algorithm value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool containsModel(const std::vector<DeviceModelZoo>& list, DeviceModelZoo value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A NEURAL row serves sizes within a factor of the square root of two of its own, each bound
// computed in single precision and truncated; every other row serves sizes up to its own.
bool profileFits(const Depth::Profile& row, std::uint32_t width, std::uint32_t height) {
    if(row.algorithm != Algorithm::NEURAL) return width <= row.width && height <= row.height;
    const float s = 1.4142135f;
    const auto upper = [s](std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<float>(v) * s); };
    // For the 576x360 row the bounds are 407 to 814 in width and 254 to 509 in height, both ends
    // included. Neighbouring rows overlap: 640x400 fits the 864x540, 768x480, 576x360 and 480x300
    // rows, so the order of the table and the frame rate decide between them.
    const auto lower = [s](std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<float>(v) / s); };
    return upper(row.width) >= width && width >= lower(row.width) && upper(row.height) >= height && height >= lower(row.height);
}

bool fitsSize(const Depth::Profile& row, const std::optional<Size>& size) {
    // Without a size no row is ruled out, and the choice rests on rate and models alone.
    return !size || profileFits(row, size->first, size->second);
}

// Empty for a model without a NEURAL row, such as TOF_NEURAL_FUSION_672X804.
// getSupportedAlgorithms uses that to drop models this group could not select for NEURAL.
std::optional<Depth::Profile> neuralProfileForModel(DeviceModelZoo model) {
    for(const auto& row : Depth::profiles()) {
        if(row.algorithm == Algorithm::NEURAL && std::get<DeviceModelZoo>(row.config) == model) return row;
    }
    return std::nullopt;
}

// The model a row carries passes when the device lists it (or lists nothing).
bool modelAvailable(const Depth::Profile& row, const std::vector<DeviceModelZoo>& models) {
    if(models.empty()) return true;
    if(const auto* model = std::get_if<DeviceModelZoo>(&row.config)) return containsModel(models, *model);
    // Rows without a model, such as the STEREO and GPU_STEREO ones, do not depend on the device's
    // model list.
    return true;
}

Mode selectStereoPreset(const std::optional<Size>& size, float fps) {
    for(const auto& row : Depth::profiles()) {
        // A row may fall short of the wanted rate by a tenth, and the first match in table order
        // wins. At 17 FPS the limit is 15.3, so DEFAULT with its 16 passes; at 18 FPS it is 16.2
        // and FAST_ACCURACY is taken. FAST_DENSITY has the same limits as FAST_ACCURACY but stands
        // after it, so this search does not reach it.
        if(row.algorithm == Algorithm::STEREO && row.maxFps >= 0.9f * fps && fitsSize(row, size)) return std::get<Mode>(row.config);
    }
    return Mode::FAST_ACCURACY;
}

DeviceModelZoo selectNeuralModel(const std::optional<Size>& size, float fps, const std::vector<DeviceModelZoo>& models) {
    for(const auto& row : Depth::profiles()) {
        // Larger models stand first, so this finds the largest one that is fast enough. For
        // 640x400 at 24 FPS the limit is 21.6: the 864x540 row fits the size but reaches 18, so
        // the next one, NEURAL_DEPTH_LARGE with 22, is chosen if the device lists it.
        if(row.algorithm == Algorithm::NEURAL && row.maxFps >= 0.9f * fps && modelAvailable(row, models) && fitsSize(row, size)) {
            return std::get<DeviceModelZoo>(row.config);
        }
    }
    // Reached when no row satisfies rate, model list and size together.
    return DeviceModelZoo::NEURAL_DEPTH_MEDIUM;
}

void checkStereoWidth(const Size& size) {
    // A width of 1280 is 80 times 16 and passes; 1000 leaves a remainder of 8 and throws. The
    // height is not restricted here.
    if(size.first % StereoWidthMultiple != 0) {
        throw std::runtime_error(fmt::format("Depth: StereoDepth requires width to be a multiple of {} (requested {}x{}).", StereoWidthMultiple, size.first, size.second));
    }
}

// An explicit algorithm must have a row that holds the size.
void checkRange(Algorithm algorithm, const Size& size) {
    // The error below quotes this row as the largest, which holds because the table lists the
    // largest size of each algorithm first. An algorithm without rows, such as TOF_STEREO_FUSION,
    // leaves it null and passes unchecked.
    const Depth::Profile* first = nullptr;
    for(const auto& row : Depth::profiles()) {
        if(row.algorithm != algorithm) continue;
        if(!first) first = &row;
        if(profileFits(row, size.first, size.second)) return;
    }
    if(first) {
        throw std::runtime_error(fmt::format("Depth: resolution exceeds the maximum supported by the requested algorithm (largest profile: {}x{}).", first->width, first->height));
    }
}

// Whether some output asked of the camera states its frame rate.
bool asksForRate(const Camera& camera) {
    // Looks at the requests themselves because a maximum rate alone does not tell a stated rate
    // from a default. A camera without requests gives false.
    const auto& requests = camera.properties.outputRequests;
    return std::any_of(requests.begin(), requests.end(), [](const ImgFrameCapability& request) { return request.fps.value.has_value(); });
}

StereoPair firstStereoPair(Device& device) {
    const auto pairs = device.getStereoPairs();
    // Callers may rely on a pair being returned. Code that must also work on a device without
    // stereo has to test for a pair before calling this.
    if(pairs.empty()) throw std::runtime_error("Device has no stereo camera pair for Depth node.");
    return pairs.front();
}

// Size both sensors of the pair can deliver, taken from the connected camera features. It is empty
// when neither sensor reports a usable size.
std::optional<Size> sensorNativeStereoSize(Device& device, const StereoPair& pair) {
    const auto features = device.getConnectedCameraFeatures();
    const auto sizeOf = [&features](CameraBoardSocket socket) -> std::optional<Size> {
        for(const auto& camera : features) {
            // A sensor reporting 0 for width or height is treated as unknown, so it cannot pull
            // the common size down to 0.
            if(camera.socket == socket && camera.width > 0 && camera.height > 0) return Size(camera.width, camera.height);
        }
        return std::nullopt;
    };
    const auto left = sizeOf(pair.left);
    const auto right = sizeOf(pair.right);
    // The minimum is taken per axis: 1280x800 and 1000x1000 give 1000x800. If one sensor is
    // unknown, the size of the other is used alone.
    if(left && right) return Size(std::min(left->first, right->first), std::min(left->second, right->second));
    return left ? left : right;
}

}  // namespace

Depth::Depth() = default;
Depth::~Depth() = default;

// The order of the rows is the order of preference, since the searches start at the top and mostly
// take the first match; moving a row changes what gets selected. NEURAL rows must carry a model
// and STEREO rows a preset, because the helpers read them with std::get, which throws on another
// alternative. TOF and TOF_STEREO_FUSION have no rows and are chosen by other means.
const std::vector<Depth::Profile>& Depth::profiles() {
    static const std::vector<Profile> table = {
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_EXTRA_LARGE, 1248, 780, 8.5f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_1056X660, 1056, 660, 12.5f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_960X600, 960, 600, 14.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_864X540, 864, 540, 18.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_LARGE, 768, 480, 22.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_MEDIUM, 576, 360, 38.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_SMALL, 480, 300, 56.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_NANO, 384, 240, 60.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_288X180, 288, 180, 60.0f},
        {Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_192X120, 192, 120, 60.0f},
        {Algorithm::NEURAL_ASSISTED_STEREO, std::monostate{}, 1280, 800, 55.0f},
        {Algorithm::STEREO, Mode::DEFAULT, 1280, 1280, 16.0f},
        {Algorithm::STEREO, Mode::FAST_ACCURACY, 1280, 1280, 30.0f},
        {Algorithm::STEREO, Mode::FAST_DENSITY, 1280, 1280, 30.0f},
        {Algorithm::GPU_STEREO, std::monostate{}, 2592, 1944, 5.0f},
        {Algorithm::GPU_STEREO, std::monostate{}, 1280, 800, 30.0f},
        {Algorithm::GPU_STEREO, std::monostate{}, 640, 400, 55.0f},
    };
    return table;
}

const char* Depth::algorithmName(Algorithm value) {
    switch(value) {
        case Algorithm::AUTO:
            return "AUTO";
        case Algorithm::STEREO:
            return "STEREO";
        case Algorithm::NEURAL:
            return "NEURAL";
        case Algorithm::NEURAL_ASSISTED_STEREO:
            return "NEURAL_ASSISTED_STEREO";
        case Algorithm::TOF:
            return "TOF";
        case Algorithm::GPU_STEREO:
            return "GPU_STEREO";
        case Algorithm::TOF_STEREO_FUSION:
            return "TOF_STEREO_FUSION";
    }
    return "UNKNOWN";
}

std::string Depth::configToString(const Config& value) {
    // Indexed by the numeric value of DeviceModelZoo, so the names must follow the enum and not
    // the profile table. A new model needs its name here and a higher bound below, or it prints as
    // UNKNOWN.
    static const char* const models[] = {"NEURAL_DEPTH_EXTRA_LARGE", "NEURAL_DEPTH_LARGE",   "NEURAL_DEPTH_MEDIUM",  "NEURAL_DEPTH_SMALL",
                                         "NEURAL_DEPTH_NANO",        "NEURAL_DEPTH_1056X660", "NEURAL_DEPTH_960X600", "NEURAL_DEPTH_864X540",
                                         "NEURAL_DEPTH_288X180",     "NEURAL_DEPTH_192X120",  "TOF_NEURAL_FUSION_672X804"};
    static const char* const presets[] = {"FAST_ACCURACY", "FAST_DENSITY", "DEFAULT", "FACE", "HIGH_DETAIL", "ROBOTICS", "DENSITY", "ACCURACY"};
    if(std::holds_alternative<std::monostate>(value)) return "none";
    if(const auto* model = std::get_if<DeviceModelZoo>(&value)) {
        const auto index = static_cast<std::int32_t>(*model);
        return index >= 0 && index <= 10 ? models[index] : "UNKNOWN";
    }
    if(const auto* preset = std::get_if<Mode>(&value)) {
        // The unsigned cast turns a negative value into a large one, so the upper bound is the
        // single test needed.
        const auto index = static_cast<std::uint32_t>(*preset);
        return index <= 7 ? presets[index] : "UNKNOWN";
    }
    return "UNKNOWN";
}

// Both limits are inclusive: 1280x1280 is still accepted and 1281 is not. They match the STEREO
// rows of the profile table and have to change together with them.
bool Depth::exceedsStereoDepthMaxResolution(std::uint32_t width, std::uint32_t height) {
    return width > 1280 || height > 1280;
}

// Works out from stereo pairs, ToF sensors, platform and available models what the device can run.
// Callers test membership in the result, while the preference comes from the profile table, so the
// order of the list does not matter to them.
std::vector<Algorithm> Depth::getSupportedAlgorithms(const std::shared_ptr<Device>& device) {
    if(!device) throw std::runtime_error("Depth::getSupportedAlgorithms requires a device.");
    const bool hasStereo = !device->getStereoPairs().empty();
    bool hasToF = false;
    for(const auto& camera : device->getConnectedCameraFeatures()) {
        hasToF = hasToF || std::find(camera.supportedTypes.begin(), camera.supportedTypes.end(), CameraSensorType::TOF) != camera.supportedTypes.end();
    }
    // The flag also demands a stereo pair, so a QEL4 device without one is not asked for models
    // and is offered none of the neural, GPU or fusion algorithms.
    const bool qel4 = hasStereo && device->getPlatform() == Platform::QEL4;
    std::vector<DeviceModelZoo> models;
    bool hasNano = false;
    bool hasFusionModels = false;
    if(qel4) {
        models = device->getSupportedDeviceModels();
        // Both flags have to be taken before the erase below, which removes
        // TOF_NEURAL_FUSION_672X804 because it has no NEURAL row.
        hasNano = containsModel(models, DeviceModelZoo::NEURAL_DEPTH_NANO);
        hasFusionModels = containsModel(models, DeviceModelZoo::NEURAL_DEPTH_MEDIUM) && containsModel(models, DeviceModelZoo::TOF_NEURAL_FUSION_672X804);
        models.erase(std::remove_if(models.begin(), models.end(), [](DeviceModelZoo m) { return !neuralProfileForModel(m); }), models.end());
    }
    std::vector<Algorithm> supported;
    if(hasStereo) supported.push_back(Algorithm::STEREO);
    if(qel4) {
        const bool neural = device->isNeuralDepthSupported();
        // After the erase the list holds models with a profile row, so NEURAL is offered only when
        // there is something to select.
        if(neural && !models.empty()) supported.push_back(Algorithm::NEURAL);
        // NEURAL_DEPTH_NANO is the model buildInternal hands to this backend, so the algorithm
        // depends on it.
        if(neural && hasNano) supported.push_back(Algorithm::NEURAL_ASSISTED_STEREO);
        if(device->isGpuStereoSupported()) supported.push_back(Algorithm::GPU_STEREO);
    }
    if(hasToF) supported.push_back(Algorithm::TOF);
    if(hasToF && qel4 && hasFusionModels) supported.push_back(Algorithm::TOF_STEREO_FUSION);
    return supported;
}

// Picks algorithm and configuration together from the candidates. TOF and the choice off QEL4 are
// settled first; after that the first table row that fits size, models and rate wins. If none
// does, `strict` decides between an error and the nearest substitute. TOF_STEREO_FUSION has no
// row, so it is not picked here and must be asked for by name.
std::pair<Algorithm, Depth::Config> Depth::selectBackend(Platform platform,
                                                         std::optional<Size> requested,
                                                         float rate,
                                                         const std::vector<Algorithm>& candidates,
                                                         const std::vector<DeviceModelZoo>& supportedModels,
                                                         bool strict) {
    const bool qel4 = platform == Platform::QEL4;
    // ToF wins when there is no stereo to weigh it against, or off QEL4. On QEL4 with both present
    // the table decides, and that leads to a stereo-based algorithm.
    if(contains(candidates, Algorithm::TOF) && (!qel4 || !contains(candidates, Algorithm::STEREO))) return {Algorithm::TOF, std::monostate{}};
    if(!qel4) return {Algorithm::STEREO, selectStereoPreset(requested, rate)};
    // Without a rate 30 FPS is assumed, and 27 is 0.9 times that. For 1280x800 at 30 FPS the first
    // three NEURAL rows fit the size but reach at most 14, the others do not fit, and
    // NEURAL_ASSISTED_STEREO with 55 is taken if it is a candidate.
    const float threshold = rate > 0.0f ? 0.9f * rate : 27.0f;
    const auto usable = [&](const Profile& row) { return contains(candidates, row.algorithm) && modelAvailable(row, supportedModels) && fitsSize(row, requested); };
    for(const auto& row : profiles()) {
        if(usable(row) && row.maxFps >= threshold) return {row.algorithm, row.config};
    }
    // resolveWiring sets this when rate and size were both given by the application: such a pair
    // is met or refused, not quietly replaced.
    if(strict) {
        throw std::runtime_error(fmt::format("Depth: no available algorithm can serve the requested resolution {}x{} at {} FPS.",
                                             requested ? requested->first : 0u,
                                             requested ? requested->second : 0u,
                                             rate > 0.0f ? rate : 30.0f));
    }
    if(requested) {
        const Profile* best = nullptr;
        for(const auto& row : profiles()) {
            // The rate cannot be met, so the fastest row for the size is taken, and on a tie the
            // earlier one stays. For 640x400 at 100 FPS, with all candidates and models present,
            // NEURAL_DEPTH_SMALL with 56 beats the 55 of NEURAL_ASSISTED_STEREO and GPU_STEREO.
            if(usable(row) && (!best || row.maxFps > best->maxFps)) best = &row;
        }
        if(best) return {best->algorithm, best->config};
    }
    // Last resort when no size is known or no row fits it.
    return {Algorithm::STEREO, Mode::FAST_ACCURACY};
}

// Applies the automatic choice at 30 FPS and the sensors' native size, leaving cameras of a
// pipeline out of account. An AUTO group can therefore end on another algorithm once its rate,
// size or cameras are known.
Algorithm Depth::getDefaultAlgorithm(const std::shared_ptr<Device>& device) {
    if(!device) throw std::runtime_error("Depth::getDefaultAlgorithm requires a device.");
    const auto supported = getSupportedAlgorithms(device);
    const Platform platform = device->getPlatform();
    std::optional<Size> nativeSize;
    std::vector<DeviceModelZoo> models;
    if(contains(supported, Algorithm::TOF)) {
        if(platform == Platform::QEL4) {
            models = device->getSupportedDeviceModels();
            // A ToF device may have no stereo pair, and firstStereoPair would throw, so the pair
            // is looked up only after STEREO is known to be supported.
            if(contains(supported, Algorithm::STEREO)) nativeSize = sensorNativeStereoSize(*device, firstStereoPair(*device));
        }
    } else {
        // Without ToF a stereo pair is required; a device with neither ends in the exception of
        // firstStereoPair.
        nativeSize = sensorNativeStereoSize(*device, firstStereoPair(*device));
        if(platform == Platform::QEL4) models = device->getSupportedDeviceModels();
    }
    return selectBackend(platform, nativeSize, 30.0f, supported, models, false).first;
}

// ---- settings ----

void Depth::requireNotBuilt(const char* name) const {
    // Algorithm, configuration and links are fixed once wired, so a later setting could not take
    // effect and is refused.
    if(wired) throw std::runtime_error(fmt::format("{} must be called before the graph is wired (before first depth()/confidence() access).", name));
}

std::shared_ptr<Depth> Depth::self() {
    // shared_from_this needs the node to be owned by a shared_ptr, so the chaining setters cannot
    // be used on a Depth placed on the stack.
    return std::static_pointer_cast<Depth>(shared_from_this());
}

std::shared_ptr<Depth> Depth::setAlgorithm(Algorithm value) {
    requireNotBuilt("Depth::setAlgorithm");
    algorithm = value;
    return self();
}

std::shared_ptr<Depth> Depth::setAlignTo(Output& output) {
    requireNotBuilt("Depth::setAlignTo");
    // Keeps the address, not a copy, so the output has to stay alive until wiring links it.
    alignTo = &output;
    return self();
}

std::shared_ptr<Depth> Depth::setConfig(Config value) {
    requireNotBuilt("Depth::setConfig");
    // Not checked against the algorithm here. resolveWiring does that at first access, and a
    // config left together with AUTO throws there.
    config = value;
    return self();
}

std::shared_ptr<Depth> Depth::build(std::optional<float> rate) {
    requireNotBuilt("Depth::build(fps)");
    // Replaces the rate alone, even with an empty one; algorithm, config and size keep their
    // earlier values.
    fps = rate;
    return self();
}

std::shared_ptr<Depth> Depth::build(Algorithm value, std::optional<float> rate, std::optional<Size> requested) {
    requireNotBuilt("Depth::build(algorithm, fps, size)");
    algorithm = value;
    fps = rate;
    size = requested;
    // A configuration pinned earlier belonged to the earlier algorithm and is dropped. To pin one,
    // call setConfig after this or use the overload that takes a config.
    config.reset();
    return self();
}

std::shared_ptr<Depth> Depth::build(Algorithm value, std::optional<float> rate) {
    // The empty size is passed on, so a size from an earlier build is cleared as well.
    return build(value, rate, std::nullopt);
}

std::shared_ptr<Depth> Depth::build(Algorithm value, Config pinned, std::optional<float> rate, std::optional<Size> requested) {
    requireNotBuilt("Depth::build(algorithm, config, fps, size)");
    algorithm = value;
    config = pinned;
    fps = rate;
    size = requested;
    return self();
}

Node::Output& Depth::depth() {
    // First access wires the group. Outside a live pipeline buildInternal returns without wiring,
    // the output stays null and the call throws; a later call tries again because `wired` is still
    // false.
    if(!wired) buildInternal();
    if(!depthOutput) throw std::runtime_error("Depth backend output missing.");
    // With an alignment through ImageAlign this is the aligned output, not that of the backend.
    return *depthOutput;
}

Node::Output& Depth::confidence() {
    // Either accessor can trigger the wiring, whichever comes first. wireAlignment redirects
    // depthOutput only, so this one remains the output the backend set.
    if(!wired) buildInternal();
    if(!confidenceOutput) throw std::runtime_error("Depth backend confidence output missing.");
    return *confidenceOutput;
}

// ---- wiring ----

std::pair<std::shared_ptr<Camera>, std::shared_ptr<Camera>> Depth::findStereoCameras(Pipeline& pipeline, const StereoPair& pair, const std::shared_ptr<Device>& device) const {
    // Either side stays null when the pipeline has no matching camera, and callers must handle
    // each side on its own.
    std::shared_ptr<Camera> left;
    std::shared_ptr<Camera> right;
    for(const auto& node : pipeline.getAllNodes()) {
        if(std::string(node->getName()) != "Camera") continue;
        auto camera = std::dynamic_pointer_cast<Camera>(node);
        if(!camera) continue;
        const auto bound = camera->getDevice();
        // Skips cameras of another device, whose sockets could carry the same numbers. A camera
        // not bound to a device yet remains a candidate.
        if(device && bound && bound != device) continue;
        CameraBoardSocket socket;
        try {
            socket = camera->getBoardSocket();
        } catch(const std::exception&) {
            continue;  // a camera not built yet has no socket to match
        }
        // The loop does not stop at a match, so of several cameras on one socket the last one
        // visited is used.
        if(socket == pair.left) left = camera;
        if(socket == pair.right) right = camera;
    }
    return {left, right};
}

Depth::Target Depth::resolveTargetSizeAndFps(const std::shared_ptr<Device>& device,
                                             const StereoPair& pair,
                                             const std::shared_ptr<Camera>& left,
                                             const std::shared_ptr<Camera>& right,
                                             std::optional<float> rate,
                                             std::optional<Size> requested) const {
    Target target;
    // An explicit positive rate wins, then the higher of the two cameras' requested rates,
    // otherwise the default Target starts with. A rate of 0 or below counts as not given.
    if(rate && *rate > 0.0f) {
        target.fps = *rate;
    } else if(left && right && std::max(left->getMaxRequestedFps(), right->getMaxRequestedFps()) > 0.0f) {
        target.fps = std::max(left->getMaxRequestedFps(), right->getMaxRequestedFps());
    }
    // An explicit size wins, then the size the cameras were asked for, provided both agree and it
    // is not 0, then the native size. With 1280x800 on the left and 640x400 on the right the
    // native size is used. The result can still be empty.
    if(requested) {
        target.size = requested;
    } else if(left && right && left->getMaxRequestedWidth() != 0 && left->getMaxRequestedHeight() != 0
              && left->getMaxRequestedWidth() == right->getMaxRequestedWidth() && left->getMaxRequestedHeight() == right->getMaxRequestedHeight()) {
        target.size = Size(left->getMaxRequestedWidth(), left->getMaxRequestedHeight());
    } else {
        target.size = sensorNativeStereoSize(*device, pair);
    }
    return target;
}

// Decides resolvedAlgorithm and resolvedConfig from settings, device and existing cameras. It
// creates no node and makes no link, so a refused combination throws before the graph is touched.
void Depth::resolveWiring(const std::shared_ptr<Device>& device, Pipeline& pipeline) {
    const Platform platform = device->getPlatform();
    const bool qel4 = platform == Platform::QEL4;
    const std::vector<DeviceModelZoo> models = qel4 ? device->getSupportedDeviceModels() : std::vector<DeviceModelZoo>{};
    const auto supported = getSupportedAlgorithms(device);
    Algorithm alg = algorithm;
    if(config) {
        if(alg == Algorithm::AUTO) throw std::runtime_error("Depth: a config can only be pinned together with a concrete algorithm (not AUTO).");
        if(!contains(supported, alg)) throw std::runtime_error(fmt::format("Depth selected algorithm {} is not supported on this device.", algorithmName(alg)));
        if(alg == Algorithm::STEREO && !std::holds_alternative<Mode>(*config)) throw std::runtime_error("Depth config for STEREO must be a StereoDepth::PresetMode.");
        if(alg == Algorithm::NEURAL) {
            const auto* model = std::get_if<DeviceModelZoo>(&*config);
            if(!model) throw std::runtime_error("Depth config for NEURAL must be a DeviceModelZoo model.");
            // Here an empty model list means refusal, unlike in modelAvailable, where it lets any
            // model pass: a pinned model must really be listed.
            if(!containsModel(models, *model)) throw std::runtime_error("Depth selected NeuralDepth model is not available on this device.");
        }
        if(alg != Algorithm::STEREO && alg != Algorithm::NEURAL && !std::holds_alternative<std::monostate>(*config)) {
            throw std::runtime_error(fmt::format("Depth config for {} must be empty (std::monostate).", algorithmName(alg)));
        }
        resolvedAlgorithm = alg;
        resolvedConfig = *config;
        // With a pinned configuration cameras and native size are not consulted, so a size given
        // explicitly is the one that can be checked now. buildInternal checks the wired width
        // again.
        if(alg == Algorithm::STEREO && size) checkStereoWidth(*size);
        return;
    }
    if(alg != Algorithm::AUTO && !contains(supported, alg)) throw std::runtime_error(fmt::format("Depth algorithm {} is not supported on this device.", algorithmName(alg)));

    // Kept in a lambda because looking up the pair throws on a device without stereo; it must run
    // for STEREO alone.
    const auto stereoChoice = [&] {
        const StereoPair pair = firstStereoPair(*device);
        const auto cameras = findStereoCameras(pipeline, pair, device);
        const Target target = resolveTargetSizeAndFps(device, pair, cameras.first, cameras.second, fps, size);
        if(target.size) checkStereoWidth(*target.size);
        resolvedConfig = selectStereoPreset(target.size, target.fps);
    };
    // Covers devices where the profile table has nothing to decide: those off QEL4, and ToF
    // devices without a stereo pair. The general path further down would throw for the latter when
    // it looks up the pair.
    if(!qel4 || (alg != Algorithm::TOF && !contains(supported, Algorithm::STEREO) && contains(supported, Algorithm::TOF))) {
        // No size or real rate is needed, since the answer here is TOF or STEREO by candidates
        // alone. For STEREO the preset is then chosen by stereoChoice from the actual target.
        if(alg == Algorithm::AUTO) alg = selectBackend(platform, std::nullopt, 30.0f, supported, {}, false).first;
        resolvedConfig = std::monostate{};
        if(alg == Algorithm::STEREO) stereoChoice();
        resolvedAlgorithm = alg;
        return;
    }
    // Returns before the stereo pair is looked up, so explicit ToF does not depend on one.
    if(alg == Algorithm::TOF) {
        resolvedAlgorithm = Algorithm::TOF;
        resolvedConfig = std::monostate{};
        return;
    }
    const StereoPair pair = firstStereoPair(*device);
    const auto cameras = findStereoCameras(pipeline, pair, device);
    const Target target = resolveTargetSizeAndFps(device, pair, cameras.first, cameras.second, fps, size);
    if(alg == Algorithm::AUTO) {
        // Both values must come from the application. If one was derived from cameras or sensors,
        // selectBackend may settle for a slower profile.
        const bool strict = fps.has_value() && size.has_value();
        std::tie(resolvedAlgorithm, resolvedConfig) = selectBackend(Platform::QEL4, target.size, target.fps, supported, models, strict);
        if(resolvedAlgorithm == Algorithm::STEREO && target.size) checkStereoWidth(*target.size);
        return;
    }
    resolvedAlgorithm = alg;
    resolvedConfig = std::monostate{};
    if(target.size) {
        // NEURAL is left out because its cameras are asked for the input size of the model, so the
        // target merely guides which model is chosen.
        if(alg == Algorithm::STEREO || alg == Algorithm::NEURAL_ASSISTED_STEREO || alg == Algorithm::GPU_STEREO) checkRange(alg, *target.size);
        if(alg == Algorithm::STEREO) checkStereoWidth(*target.size);
    }
    if(alg == Algorithm::STEREO) resolvedConfig = selectStereoPreset(target.size, target.fps);
    if(alg == Algorithm::NEURAL) resolvedConfig = selectNeuralModel(target.size, target.fps, models);
}

Depth::StereoOutputs Depth::ensureStereoOutputs(Pipeline& pipeline, const StereoPair& pair, std::optional<Size> requested, const std::optional<float>& rate) {
    auto device = getDevice();
    auto [left, right] = findStereoCameras(pipeline, pair, device);
    // Taken before missing cameras are created: sizes and rates count as the application's wish
    // only if both cameras were its own.
    const bool bothExisted = left && right;
    const auto createCamera = [&](CameraBoardSocket socket) {
        std::shared_ptr<Camera> camera;
        if(device) {
            camera = pipeline.create<Camera>(device);
        } else {
            auto fallback = pipeline.getDefaultDevice();
            if(!fallback) throw std::runtime_error("Pipeline is host only, cannot create device node");
            camera = pipeline.create<Camera>(fallback);
        }
        camera->build(socket);
        return camera;
    };
    if(!left) left = createCamera(pair.left);
    if(!right) right = createCamera(pair.right);
    // A rate of 0 or below is none, as in the group's choice of configuration: the camera would
    // refuse an output asked for at it. Cameras of the application whose outputs state a rate set
    // the pace the group chose its configuration for (and logs): an output asked for without a
    // rate would run at the sensor's default instead.
    std::optional<float> pace = rate && *rate > 0.0f ? rate : std::nullopt;
    // Asks for a stated rate first, so that a default reported by the cameras is not turned into
    // an explicit request.
    if(!pace && bothExisted && (asksForRate(*left) || asksForRate(*right))) pace = std::max(left->getMaxRequestedFps(), right->getMaxRequestedFps());
    std::optional<Size> request = requested;
    // Same rule as in resolveTargetSizeAndFps, so the size wired is the one the configuration was
    // chosen for.
    if(!request && bothExisted && left->getMaxRequestedWidth() != 0 && left->getMaxRequestedHeight() != 0
       && left->getMaxRequestedWidth() == right->getMaxRequestedWidth() && left->getMaxRequestedHeight() == right->getMaxRequestedHeight()) {
        request = Size(left->getMaxRequestedWidth(), left->getMaxRequestedHeight());
    }
    StereoOutputs outputs;
    if(request) {
        // Both sides get the same size, resize mode and rate, so the backend receives matching
        // images.
        outputs.left = left->requestOutput(*request, std::nullopt, ImgResizeMode::CROP, pace, std::nullopt, std::nullopt);
        outputs.right = right->requestOutput(*request, std::nullopt, ImgResizeMode::CROP, pace, std::nullopt, std::nullopt);
        if(!outputs.left || !outputs.right) throw std::runtime_error("Camera stereo output request failed.");
    } else {
        // No common size is known, for example when the group created a camera itself and was
        // given no size.
        outputs.left = left->requestFullResolutionOutput(std::nullopt, pace, false);
        outputs.right = right->requestFullResolutionOutput(std::nullopt, pace, false);
        if(!outputs.left || !outputs.right) throw std::runtime_error("Camera full-resolution stereo output request failed.");
    }
    // Read after the requests above so that they are included. A width or height of 0 means no
    // size could be determined, and the check below stops the wiring.
    outputs.width = left->getMaxRequestedWidth();
    outputs.height = left->getMaxRequestedHeight();
    if(outputs.width == 0 || outputs.height == 0) throw std::runtime_error("Depth: failed to determine wired stereo resolution.");
    outputs.fps = std::max(right->getMaxRequestedFps(), left->getMaxRequestedFps());
    return outputs;
}

// Has to run after the backend has set depthOutput, and does nothing without an alignment target.
// Depending on platform and backend, alignment happens inside StereoDepth or in an ImageAlign
// child placed behind the backend.
void Depth::wireAlignment(Algorithm value, const std::shared_ptr<Device>& device) {
    if(!alignTo) return;
    if(!depthOutput) throw std::runtime_error("Depth: cannot align an unbound depth output.");
    // Off QEL4 StereoDepth takes the alignment target as an input of its own, so no extra node is
    // needed and depthOutput stays the same.
    if(device->getPlatform() != Platform::QEL4 && value == Algorithm::STEREO) {
        alignTo->link((*stereoDepth)->inputAlignTo);
        return;
    }
    imageAlign = std::make_unique<Subnode<ImageAlign>>(*this, "imageAlign");
    auto& align = **imageAlign;
    // Only QEL4 devices run the alignment themselves.
    if(device->getPlatform() != Platform::QEL4) align.setRunOnHost(true);
    // The link must come before depthOutput is redirected below; afterwards it would connect the
    // aligned output to its own node's input.
    depthOutput->link(align.input);
    alignTo->link(align.inputAlignTo);
    depthOutput = &align.outputAligned;
}

void Depth::wireToFStereoFusion(Pipeline& pipeline, const std::shared_ptr<Device>& device) {
    const StereoPair pair = firstStereoPair(*device);
    auto [left, right] = findStereoCameras(pipeline, pair, device);
    float fusionFps = resolveTargetSizeAndFps(device, pair, left, right, fps, size).fps;
    // A camera built with its own rate (-1: none) sets the pace unless the group asked for one.
    const auto configured = [](const std::shared_ptr<Camera>& camera) { return camera && camera->properties.fps != -1.0f; };
    // Takes the slowest configured camera: a target of 30 with cameras at 20 and 25 gives 20. The
    // check below then cannot fail, so it matters when the group was given a rate, for example 30
    // with a left camera at 20, which throws.
    if(!fps) {
        for(const auto& camera : {left, right}) {
            if(configured(camera)) fusionFps = std::min(fusionFps, camera->properties.fps);
        }
    }
    for(const auto& [side, camera] : {std::make_pair("left", left), std::make_pair("right", right)}) {
        if(configured(camera) && camera->properties.fps < fusionFps) {
            throw std::runtime_error(fmt::format("Depth: TOF_STEREO_FUSION camera {} FPS ({}) must not be below fusion FPS ({}).", side, camera->properties.fps, fusionFps));
        }
    }
    const auto createCamera = [&](CameraBoardSocket socket) {
        auto bound = device;
        auto camera = pipeline.create<Camera>(bound);
        // Cameras created here run at the fusion pace, so they need no check like the existing
        // ones above.
        camera->build(socket, std::nullopt, fusionFps);
        return camera;
    };
    if(!left) left = createCamera(pair.left);
    if(!right) right = createCamera(pair.right);
    tofStereoFusion = std::make_shared<beta::node::ToFStereoFusion>(device);
    tofStereoFusion->buildInternal();
    add(tofStereoFusion);
    tofStereoFusion->build(left, right, fusionFps);
    // Must be set before wireAlignment, which links from depthOutput and may redirect it.
    depthOutput = &tofStereoFusion->depth;
    confidenceOutput = &tofStereoFusion->confidence;
    wireAlignment(Algorithm::TOF_STEREO_FUSION, device);
    const float loggedFps = fusionFps > 0.0f ? fusionFps : 30.0f;
    if(logger) {
        logger->info("Depth wired: algorithm={}, config={}, fps={:.1f}, resolution={}x{}", algorithmName(resolvedAlgorithm), configToString(resolvedConfig), loggedFps,
                     left->getMaxRequestedWidth(), left->getMaxRequestedHeight());
    }
    // Set at the end, because from then on the setters are refused and the accessors no longer
    // start the wiring.
    wired = true;
}

// Resolves the algorithm, builds its backend, points depthOutput and confidenceOutput at it and
// adds the alignment. Once `wired` is set, further calls return at once, so it may be called from
// several places.
void Depth::buildInternal() {
    if(wired) return;
    std::shared_ptr<ParentPipeline> parent;
    try {
        parent = getParentPipelineImpl();
    } catch(const std::exception&) {
        return;  // not in a live pipeline: nothing to wire yet
    }
    if(!parent) return;
    Pipeline pipeline = getParentPipeline();
    auto device = getDevice();
    if(!device) {
        throw std::runtime_error("Depth node requires a device (set on create, when added to a pipeline with a default device, or from pipeline at first wiring).");
    }
    // Must precede the creation of cameras, so that the choice is based on those the application
    // set up.
    resolveWiring(device, pipeline);
    StereoOutputs outputs;
    float loggedFps = 30.0f;
    // Reads `outputs` by reference and is meaningful only after a case has filled it. The value
    // goes into the log and does not drive the cameras.
    const auto stereoFps = [&] {
        if(fps && *fps > 0.0f) return *fps;
        return outputs.fps > 0.0f ? outputs.fps : 30.0f;
    };
    switch(resolvedAlgorithm) {
        case Algorithm::AUTO:
            throw std::runtime_error("Depth: AUTO must be resolved before wiring.");
        case Algorithm::STEREO: {
            outputs = ensureStereoOutputs(pipeline, firstStereoPair(*device), size, fps);
            // The wired size may come from the cameras or the sensor instead of the setting, and a
            // pinned configuration skipped those, so the width is tested again on what was really
            // wired.
            checkStereoWidth(Size(outputs.width, outputs.height));
            stereoDepth = std::make_unique<Subnode<StereoDepth>>(*this, "stereoDepth");
            StereoDepth& stereo = **stereoDepth;
            const auto* preset = std::get_if<Mode>(&resolvedConfig);
            stereo.setDefaultProfilePreset(preset ? *preset : Mode::DEFAULT);
            outputs.left->link(stereo.left);
            outputs.right->link(stereo.right);
            depthOutput = &stereo.depth;
            confidenceOutput = &stereo.confidenceMap;
            loggedFps = stereoFps();
            break;
        }
        case Algorithm::NEURAL: {
            const auto* chosen = std::get_if<DeviceModelZoo>(&resolvedConfig);
            const DeviceModelZoo model = chosen ? *chosen : DeviceModelZoo::NEURAL_DEPTH_MEDIUM;
            const auto input = NeuralDepth::getInputSize(model);
            // The model's input size is requested instead of the group's size, which served to
            // choose the model.
            outputs = ensureStereoOutputs(pipeline, firstStereoPair(*device), Size(input.first, input.second), fps);
            neuralDepth = std::make_unique<Subnode<NeuralDepth>>(*this, "neuralDepth");
            (*neuralDepth)->build(*outputs.left, *outputs.right, model);
            depthOutput = &(*neuralDepth)->depth;
            confidenceOutput = &(*neuralDepth)->confidence;
            loggedFps = stereoFps();
            break;
        }
        case Algorithm::GPU_STEREO: {
            outputs = ensureStereoOutputs(pipeline, firstStereoPair(*device), size, fps);
            gpuStereo = std::make_unique<Subnode<GPUStereo>>(*this, "gpuStereo");
            (*gpuStereo)->setRectification(true);
            (*gpuStereo)->build(*outputs.left, *outputs.right);
            depthOutput = &(*gpuStereo)->depth;
            confidenceOutput = &(*gpuStereo)->confidenceMap;
            loggedFps = stereoFps();
            break;
        }
        case Algorithm::NEURAL_ASSISTED_STEREO: {
            outputs = ensureStereoOutputs(pipeline, firstStereoPair(*device), size, fps);
            neuralAssistedStereo = std::make_shared<NeuralAssistedStereo>(device);
            neuralAssistedStereo->buildInternal();
            add(neuralAssistedStereo);
            // The model is fixed here, which is why getSupportedAlgorithms offers this algorithm
            // only when the device lists it.
            neuralAssistedStereo->build(*outputs.left, *outputs.right, DeviceModelZoo::NEURAL_DEPTH_NANO, true);
            depthOutput = &neuralAssistedStereo->depth;
            // Confidence is taken from the StereoDepth inside this node, so it has to be read
            // after buildInternal and build have run.
            confidenceOutput = &neuralAssistedStereo->stereoDepth->confidenceMap;
            loggedFps = stereoFps();
            break;
        }
        case Algorithm::TOF: {
            tof = std::make_shared<ToF>(device);
            tof->buildInternal();
            add(tof);
            tof->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, fps);
            depthOutput = &tof->depth;
            confidenceOutput = &tof->confidence;
            // ToF uses no stereo outputs, and the common ending below logs their size, so this
            // case aligns, logs and marks itself wired before returning.
            wireAlignment(Algorithm::TOF, device);
            loggedFps = fps && *fps > 0.0f ? *fps : 30.0f;
            if(logger) logger->info("Depth wired: algorithm={}, config={}, fps={:.1f}, resolution=sensor-native", algorithmName(resolvedAlgorithm), configToString(resolvedConfig), loggedFps);
            wired = true;
            return;
        }
        case Algorithm::TOF_STEREO_FUSION: {
            // Does its own alignment and logging and sets `wired`, so the common ending must be
            // skipped here too.
            wireToFStereoFusion(pipeline, device);
            return;
        }
        default:
            throw std::runtime_error("Depth: missing wired stereo resolution.");
    }
    // Shared by the four backends fed from the stereo cameras, each of which has set depthOutput
    // by now.
    wireAlignment(resolvedAlgorithm, device);
    if(logger) {
        logger->info("Depth wired: algorithm={}, config={}, fps={:.1f}, resolution={}x{}", algorithmName(resolvedAlgorithm), configToString(resolvedConfig), loggedFps,
                     outputs.width, outputs.height);
    }
    wired = true;
}

}  // namespace node
}  // namespace zel
