// Pipeline-wide record (record nodes, side files) and replay (replay nodes fed from a recording).
#include "HolisticRecordReplay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "pipeline/datatype/ProtoSerialize.hpp"
#include "pipeline/node/ReplayPass.hpp"
#include "utility/AtomicFile.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/pipeline/SourceNode.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/RecordVideo.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/VideoSize.hpp"

namespace zel {
namespace utility {

namespace {

using Sizes = std::vector<std::pair<std::size_t, std::size_t>>;

const Sizes QuadSizes = {{320, 240}, {640, 480}, {960, 720}, {1280, 960}, {1440, 1080}, {1920, 1440}, {4000, 3000}};

Sizes withLargest(Sizes sizes) {
    sizes.emplace_back(8000, 6000);
    return sizes;
}

// A device node: the pipeline binds it to its default device when there is one.
template <typename N>
std::shared_ptr<N> createForDevice(Pipeline& pipeline) {
    return pipeline.create<N>();
}

SourceNode& sourceOf(const std::shared_ptr<Node>& node, const std::string& refusal) {
    auto* source = dynamic_cast<SourceNode*>(node.get());
    if(source == nullptr) throw std::runtime_error(refusal);
    return *source;
}

std::string streamKey(const SourceNode::NodeRecordParams& params) {
    return (params.video ? "v_" : "b_") + params.name;
}

bool isVideoSource(const std::shared_ptr<Node>& node) {
    return std::dynamic_pointer_cast<node::Camera>(node) || std::dynamic_pointer_cast<node::ColorCamera>(node)
           || std::dynamic_pointer_cast<node::MonoCamera>(node);
}

// Whole or not at all; a failure throws std::system_error naming the file.
void writeJson(const std::filesystem::path& path, const nlohmann::json& document) {
    utility::saveFile(path, document.dump(4));
}

// The files of a recording whose names begin with `prefix` that are already in `dir`.
std::vector<std::string> takenNames(const std::filesystem::path& dir, const std::string& prefix, const std::vector<std::string>& keys) {
    std::vector<std::string> names{prefix + "_record_config.json", prefix + "_camera_info.json"};
    for(const auto& key : keys) {
        for(const char* extension : {".mcap", ".mp4", ".avi"}) names.push_back(prefix + "_" + key + extension);
    }
    std::vector<std::string> taken;
    std::error_code ec;
    for(const auto& name : names) {
        if(std::filesystem::exists(dir / name, ec)) taken.push_back(name);
    }
    return taken;
}

// What every file name of this recording begins with: the device's id, unless `dir` already holds
// files of that name. Those are an earlier recording that was never packed (its process was
// killed, or its files could not be packed and were kept), and the only copy of it: this
// recording then takes the id with the first number that names no file there, and says so.
std::string recordingFilePrefix(const std::filesystem::path& dir, const std::string& deviceId, const std::vector<std::string>& keys) {
    const auto earlier = takenNames(dir, deviceId, keys);
    if(earlier.empty()) return deviceId;
    constexpr unsigned MaxRecordingNumber = 10000;
    for(unsigned number = 2; number <= MaxRecordingNumber; ++number) {
        auto prefix = deviceId + "-" + std::to_string(number);
        if(!takenNames(dir, prefix, keys).empty()) continue;
        spdlog::warn("Record: {} holds files of an earlier recording that was not finished ({}); they are kept, and this recording's files are named {}_*",
                     dir.string(),
                     fmt::format("{}", fmt::join(earlier, ", ")),
                     prefix);
        return prefix;
    }
    throw std::runtime_error("Record output path " + dir.string() + " holds the files of " + std::to_string(MaxRecordingNumber) + " unfinished recordings.");
}

}  // namespace

const std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> sensorRecordResolutions = {
    {"AR0234", {{1920, 1080}}},
    {"IMX582", withLargest(QuadSizes)},
    {"IMX586", withLargest(QuadSizes)},
    {"IMX766", QuadSizes},
    {"OV64B40", QuadSizes},
    {"OV9282", {{640, 400}, {1280, 800}}},
    {"OV9782", {{640, 400}, {1280, 800}}},
};

void getCameraRecordSize(const std::shared_ptr<node::Camera>& camera, Pipeline& pipeline, bool qel2, std::size_t& width, std::size_t& height) {
    const std::size_t wantedWidth = camera->getMaxRequestedWidth();
    const std::size_t wantedHeight = camera->getMaxRequestedHeight();
    const auto maxWidth = static_cast<std::size_t>(std::max(camera->getMaxWidth(), 0));
    const auto maxHeight = static_cast<std::size_t>(std::max(camera->getMaxHeight(), 0));
    std::size_t bestWidth = maxWidth;
    std::size_t bestHeight = maxHeight;

    const auto device = pipeline.impl()->getDefaultDevice();
    std::optional<CameraFeatures> features;
    if(device) {
        for(const auto& f : device->getConnectedCameraFeatures()) {
            if(f.socket == camera->getBoardSocket()) {
                features = f;
                break;
            }
        }
    }
    if(features) {
        if(qel2) {
            for(const auto& config : features->configs) {
                if(config.width <= 0 || config.height <= 0) continue;
                const auto w = static_cast<std::size_t>(config.width);
                const auto h = static_cast<std::size_t>(config.height);
                if(w > wantedWidth && h > wantedHeight) {
                    bestWidth = std::min(bestWidth, w);
                    bestHeight = std::min(bestHeight, h);
                }
            }
        } else if(const auto sizes = sensorRecordResolutions.find(features->sensorName); sizes != sensorRecordResolutions.end()) {
            for(const auto& [w, h] : sizes->second) {
                if(w >= wantedWidth && h >= wantedHeight) {
                    bestWidth = std::min(bestWidth, w);
                    bestHeight = std::min(bestHeight, h);
                }
            }
        }
    }
    if(qel2) {
        // The QEL2 encoder path wants widths in steps of 32 and heights in steps of 8.
        if(bestWidth % 32 != 0) {
            const std::size_t down = bestWidth / 32 * 32;
            bestWidth = down >= wantedWidth ? down : down + 32;
        }
        if(bestHeight % 8 != 0) {
            const std::size_t down = bestHeight / 8 * 8;
            bestHeight = down >= wantedHeight ? down : down + 8;
        }
        bestWidth = std::min(bestWidth, maxWidth);
        bestHeight = std::min(bestHeight, maxHeight);
    }
    width = bestWidth;
    height = bestHeight;
}

Node::Output* setupHolisticRecordCamera(
    const std::shared_ptr<node::Camera>& camera, Pipeline& pipeline, bool qel2, float fps, std::size_t& width, std::size_t& height) {
    getCameraRecordSize(camera, pipeline, qel2, width, height);
    // A recording wants every frame its camera makes. The default pools of two drop a frame at the
    // camera whenever both are still on their way, which a loaded host's pause does; unless the
    // application chose the pools, the recorded camera's outputs get pools deep enough to carry its
    // frames through such pauses.
    constexpr int RecordedOutputsPool = 8;
    if(!camera->getOutputsNumFramesPool()) camera->setOutputsNumFramesPool(RecordedOutputsPool);
    const float rate = fps > 0.0f ? fps : camera->getMaxRequestedFps();
    return camera->requestOutput({static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
                                 ImgFrame::Type::NV12,
                                 ImgResizeMode::CROP,
                                 rate > 0.0f ? std::optional<float>(rate) : std::nullopt);
}

std::string recordEncodingProblem(const RecordConfig& config) {
    if(!config.videoEncoding.enabled || config.videoEncoding.profile != VideoEncoderProperties::Profile::H265_MAIN) return {};
    return "RecordVideo node does not support H265 encoding: record with an H.264 or MJPEG profile, or with video encoding disabled";
}

bool setupHolisticRecord(
    Pipeline pipeline, const std::string& deviceId, RecordConfig& config, std::unordered_map<std::string, std::filesystem::path>& files, bool qel2) {
    try {
        const auto sources = pipeline.impl()->getSourceNodes();
        if(!platform::checkPathExists(config.outputDir, true)) {
            throw std::runtime_error("Record output path " + config.outputDir.string() + " is not a directory.");
        }
        // Before, the pipeline started and its recorders stopped it at their first frame, the
        // application seeing its queues closed.
        if(const auto problem = recordEncodingProblem(config); !problem.empty()) throw std::runtime_error(problem);

        float commonFps = 0.0f;
        std::shared_ptr<node::Sync> sync;
        std::shared_ptr<node::MessageDemux> demux;
        if(config.syncCameraOutputs) {
            for(const auto& source : sources) {
                if(const auto camera = std::dynamic_pointer_cast<node::Camera>(source)) commonFps = std::max(commonFps, camera->getMaxRequestedFps());
                if(const auto color = std::dynamic_pointer_cast<node::ColorCamera>(source); color && color->getFps() > 0.0f) {
                    commonFps = std::max(commonFps, color->getFps());
                }
                if(const auto mono = std::dynamic_pointer_cast<node::MonoCamera>(source); mono && mono->getFps() > 0.0f) {
                    commonFps = std::max(commonFps, mono->getFps());
                }
            }
            // Both stay on the device, in front of the encoders: a frame the Sync leaves out is then a
            // frame never encoded, instead of an encoded frame cut out of its stream's reference chain
            // (every later frame of that group of pictures would decode wrong).
            sync = createForDevice<node::Sync>(pipeline);
            demux = createForDevice<node::MessageDemux>(pipeline);
            sync->out.link(demux->input);
            if(commonFps > 0.0f) {
                sync->setSyncThreshold(std::chrono::nanoseconds(static_cast<std::int64_t>(0.9 / static_cast<double>(commonFps) * 1e9)));
            }
        }

        if(qel2 && config.videoEncoding.enabled) {
            for(const auto& source : sources) {
                const auto camera = std::dynamic_pointer_cast<node::Camera>(source);
                if(!camera) continue;
                std::size_t width = 0;
                std::size_t height = 0;
                getCameraRecordSize(camera, pipeline, true, width, height);
                if(width % 32 != 0 || height % 8 != 0) {
                    spdlog::warn("Holistic record: video encoding disabled due to incompatible stream size ({}x{})", width, height);
                    config.videoEncoding.enabled = false;
                    break;
                }
            }
        }

        const auto refusal = [](const std::shared_ptr<Node>& source) {
            return fmt::format("Node {} is listed as a source node but does not implement the SourceNode interface.", source->getName());
        };
        std::vector<std::string> keys;
        for(const auto& source : sources) keys.push_back(streamKey(sourceOf(source, refusal(source)).getNodeRecordParams()));
        const auto prefix = recordingFilePrefix(config.outputDir, deviceId, keys);

        const auto& video = config.videoEncoding;
        for(const auto& source : sources) {
            auto& recorded = sourceOf(source, refusal(source));
            const auto key = streamKey(recorded.getNodeRecordParams());
            const auto base = platform::joinPaths(config.outputDir, prefix + "_" + key);
            files[key] = base;
            if(!isVideoSource(source)) {
                auto record = pipeline.create<node::RecordMetadataOnly>();
                record->setRecordFile(base.string() + ".mcap").setCompressionLevel(config.compressionLevel);
                recorded.getRecordOutput().link(record->input);
                continue;
            }
            Node::Output* output = nullptr;
            std::size_t width = 0;
            std::size_t height = 0;
            // The camera's own rate, for a stream whose device timestamps cannot measure one.
            float cameraFps = 0.0f;
            if(const auto camera = std::dynamic_pointer_cast<node::Camera>(source)) {
                const float rate = config.syncCameraOutputs ? commonFps : 0.0f;
                output = setupHolisticRecordCamera(camera, pipeline, qel2, rate, width, height);
                cameraFps = rate > 0.0f ? rate : camera->getMaxRequestedFps();
            } else {
                output = &recorded.getRecordOutput();
                if(const auto color = std::dynamic_pointer_cast<node::ColorCamera>(source)) cameraFps = color->getFps();
                if(const auto mono = std::dynamic_pointer_cast<node::MonoCamera>(source)) cameraFps = mono->getFps();
            }
            auto record = pipeline.create<node::RecordVideo>();
            record->setRecordMetadataFile(base.string() + ".mcap")
                .setRecordVideoFile(base.string() + (video.enabled ? ".mp4" : ".avi"))
                .setCompressionLevel(config.compressionLevel)
                .setFallbackFps(cameraFps >= 1.0f && cameraFps <= 1000.0f ? static_cast<unsigned>(std::lround(cameraFps)) : 0);
            if(sync) {
                // The Sync waits for a frame of every camera: a camera that is ahead waits for room
                // instead of losing the frames the others have not matched yet.
                auto& synced = sync->inputs[key];
                synced.setBlocking(true);
                output->link(synced);
                output = &demux->outputs[key];
            }
            if(video.enabled) {
                auto encoder = createForDevice<node::VideoEncoder>(pipeline);
                encoder->setProfile(video.profile);
                encoder->setLossless(video.lossless);
                encoder->setBitrate(video.bitrate);
                encoder->setQuality(video.quality);
                const auto color = std::dynamic_pointer_cast<node::ColorCamera>(source);
                if(qel2 && (std::dynamic_pointer_cast<node::Camera>(source) || color)) {
                    if(color) {
                        const auto [ispWidth, ispHeight] = color->getIspSize();
                        width = static_cast<std::size_t>(std::max(ispWidth, 0));
                        height = static_cast<std::size_t>(std::max(ispHeight, 0));
                    }
                    auto manip = createForDevice<node::ImageManip>(pipeline);
                    manip->initialConfig->setFrameType(ImgFrame::Type::NV12);
                    manip->setMaxOutputFrameSize(static_cast<std::int32_t>(static_cast<std::uint32_t>(width * height * 3)));
                    output->link(manip->inputImage);
                    manip->out.link(encoder->input);
                } else {
                    output->link(encoder->input);
                }
                output = &encoder->out;
            }
            output->link(record->input);
        }
        files["record_config"] = platform::joinPaths(config.outputDir, prefix + "_record_config.json");
        files["camera_info"] = platform::joinPaths(config.outputDir, prefix + "_camera_info.json");
    } catch(const std::runtime_error& e) {
        config.state = RecordConfig::State::NONE;
        spdlog::warn("Record disabled: {}", e.what());
        return false;
    }

    try {
        writeJson(files["record_config"], nlohmann::json(config));
        const auto device = pipeline.impl()->getDefaultDevice();
        if(!device) throw std::runtime_error("the pipeline has no device");
        nlohmann::json info;
        info["calibration"] = device->getCalibration().eepromToJson();
        info["camera_features"] = device->getConnectedCameraFeatures();
        info["imu"] = device->getConnectedIMU();
        writeJson(files["camera_info"], info);
    } catch(const std::exception& e) {
        spdlog::warn("Error while writing ZELVIO_RECORD json file: {}", e.what());
        return false;
    }
    return true;
}

bool allMatch(const std::vector<std::string>& wanted, const std::vector<std::string>& available) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return std::find(available.begin(), available.end(), w) != available.end(); });
}

std::string matchTo(const std::vector<std::string>& prefixes, const std::vector<std::string>& fileNames, const std::vector<std::string>& nodeNames) {
    std::string result;
    for(const auto& prefix : prefixes) {
        std::vector<std::string> names;
        for(const auto& file : fileNames) {
            if(file.size() < 4 || file.compare(file.size() - 4, 4, "meta") == 0) continue;
            if(file.find(prefix) == std::string::npos) continue;
            const auto rest = file.substr(prefix.size() + 1);
            names.push_back(rest.substr(0, rest.rfind('.')));
        }
        if(names.size() == nodeNames.size() && allMatch(names, nodeNames)) {
            if(!result.empty()) throw std::runtime_error("Multiple recordings match the pipeline configuration - unsupported.");
            result = prefix;
        }
    }
    return result;
}

// Sets what the holistic replay decides for a replay node and no application may.
class HolisticReplayAccess {
   public:
    static void setCommonPass(node::ReplayVideo& replay, std::int64_t sequences, std::chrono::nanoseconds duration) {
        replay.commonPass_ = std::make_pair(sequences, duration);
    }
    static void setCommonPassDuration(node::ReplayMetadataOnly& replay, std::chrono::nanoseconds duration) {
        replay.commonPassDuration_ = duration;
    }
};

namespace {

using node::PassSpan;

// The span of the recorded stream in `file`, read as its replay node reads it; a single message, or
// two last ones of the same time, counts the replay clock's default interval of 33 ms.
std::optional<PassSpan> passSpan(const std::filesystem::path& file) {
    BytePlayer player;
    const auto datatype = schemaNameToDatatype(player.init(file.string()));
    if(!deserializationSupported(datatype)) throw std::runtime_error("Invalid message type. Cannot replay");
    node::PassMeter meter;
    while(const auto record = node::getProtoMessage(player, datatype)) meter.add(*node::getMessage(record, datatype));
    constexpr std::int64_t DefaultIntervalMs = 33;
    return meter.span(DefaultIntervalMs);
}

// Gives a camera node the replayed video's size (and a Camera its rate) as its mock ISP; returns
// what gives the camera back the values it had.
std::function<void()> setMockIspSize(const std::shared_ptr<Node>& source, int width, int height, float fps) {
    if(const auto camera = std::dynamic_pointer_cast<node::Camera>(source)) {
        auto& p = camera->properties;
        const auto before = std::make_tuple(p.mockIspWidth, p.mockIspHeight, p.mockIspFps);
        p.mockIspWidth = width;
        p.mockIspHeight = height;
        p.mockIspFps = fps;
        return [camera, before] { std::tie(camera->properties.mockIspWidth, camera->properties.mockIspHeight, camera->properties.mockIspFps) = before; };
    }
    if(const auto color = std::dynamic_pointer_cast<node::ColorCamera>(source)) {
        const auto before = std::make_pair(color->properties.mockIspWidth, color->properties.mockIspHeight);
        color->setMockIspSize(width, height);
        return [color, before] { std::tie(color->properties.mockIspWidth, color->properties.mockIspHeight) = before; };
    }
    if(const auto mono = std::dynamic_pointer_cast<node::MonoCamera>(source)) {
        const auto before = std::make_pair(mono->properties.mockIspWidth, mono->properties.mockIspHeight);
        mono->setMockIspSize(width, height);
        return [mono, before] { std::tie(mono->properties.mockIspWidth, mono->properties.mockIspHeight) = before; };
    }
    return [] {};
}

// What `read` gives of one file of the recording. Its error names the file, which the reader's own
// words ("Failed to open video file") do not: a recording a user copied in part, or a disk cut
// short, would otherwise be refused without saying which of its files is at fault.
template <typename Read>
auto readRecordingFile(const std::filesystem::path& file, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch(const std::exception& e) {
        throw std::runtime_error(fmt::format("Recording file {} cannot be replayed: {}", file.string(), e.what()));
    }
}

using CameraReplays = std::vector<std::pair<std::shared_ptr<node::ReplayVideo>, std::filesystem::path>>;
using StreamReplays = std::vector<std::pair<std::shared_ptr<node::ReplayMetadataOnly>, std::filesystem::path>>;

// A run's stop ends the streams where each happens to be: one camera may have recorded a frame or
// two more than another, and the IMU begins and ends at other moments than the frames. Each pass of
// a replay would start again one number and one interval after its own last message, so streams
// with passes of different lengths would drift apart: a Sync or a stereo pair of the replayed
// cameras would pair frames of different captures (or none), and IMU samples would move against the
// frames, from the second pass on. Every stream's pass takes the time of the longest, so all move on
// together and keep their recorded times to each other, and every camera's pass the numbers of the
// camera that recorded the most; a stream that recorded less waits for the others at the end of
// each pass. A stream of its own numbering (the IMU) goes on after its own last number.
void keepStreamsTogether(const CameraReplays& cameras, const StreamReplays& streams) {
    if(cameras.size() + streams.size() < 2) return;
    std::int64_t cameraSequences = 0;
    std::chrono::nanoseconds duration{0};
    const auto measure = [&](const std::filesystem::path& file, bool camera) {
        std::optional<PassSpan> span;
        try {
            span = passSpan(file);
        } catch(const std::exception& e) {
            // The replay node says what is wrong with the file when it opens it.
            spdlog::warn("Replay: each stream loops on its own: {}", e.what());
            return false;
        }
        if(!span) return false;
        if(camera) cameraSequences = std::max(cameraSequences, span->sequences);
        duration = std::max(duration, span->duration);
        return true;
    };
    for(const auto& [replay, metadata] : cameras) {
        if(!measure(metadata, true)) return;
    }
    for(const auto& [replay, file] : streams) {
        if(!measure(file, false)) return;
    }
    for(const auto& [replay, metadata] : cameras) HolisticReplayAccess::setCommonPass(*replay, cameraSequences, duration);
    for(const auto& [replay, file] : streams) HolisticReplayAccess::setCommonPassDuration(*replay, duration);
}

}  // namespace

bool setupHolisticReplay(Pipeline pipeline,
                         std::filesystem::path replayPath,
                         const std::string& /*deviceId*/,
                         RecordConfig& config,
                         std::unordered_map<std::string, std::filesystem::path>& files,
                         bool qel2) {
    if(!platform::checkPathExists(replayPath, false)) {
        spdlog::warn("Replay path does not exist: {}", replayPath.string());
        return false;
    }
    const auto device = pipeline.impl()->getDefaultDevice();
    const auto sources = pipeline.impl()->getSourceNodes();
    // The folder an archive is extracted into; a refused replay takes it away again.
    std::filesystem::path extracted;
    // What a refused replay takes back: the streams it entered in the record file map (which the
    // pipeline's end removes: for a recording folder, the user's own files), and the replay nodes
    // it inserted (which would replay into nothing, or fail on files no longer there).
    std::vector<std::string> entered;
    std::vector<std::shared_ptr<Node>> inserted;
    // And the mock ISP size each camera had before the replay gave it the recording's.
    std::vector<std::function<void()>> restoreMockIsp;
    try {
        // A path that is no recording (another kind of file, camera information that is not JSON)
        // refuses the replay like any other fault of the recording, instead of failing the build.
        if(device) device->mockCameraFeatures(replayPath);
        const bool archive = !platform::checkPathExists(replayPath, true);
        std::filesystem::path root;
        std::vector<std::string> listed;
        if(archive) {
            root = platform::getTempPath();
            extracted = root;
            listed = filenamesInArchive(replayPath);
        } else {
            root = replayPath;
            listed = platform::getFilenamesInDirectory(replayPath);
        }
        bool mp4 = false;
        bool avi = false;
        for(const auto& name : listed) {
            const auto extension = std::filesystem::path(name).extension();
            mp4 = mp4 || extension == ".mp4";
            avi = avi || extension == ".avi";
        }
        if(mp4 && avi) throw std::runtime_error("Recording contains both .mp4 and .avi files.");
        const std::string videoExtension = avi ? ".avi" : ".mp4";

        std::vector<std::string> recorded;
        std::string prefix = ".";
        bool prefixTaken = false;
        for(const auto& name : listed) {
            if(std::filesystem::path(name).extension() != ".mcap") continue;
            if(archive && !prefixTaken) {
                const auto slash = name.find_last_of("/\\");
                prefix = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
                prefixTaken = true;
            }
            recorded.push_back(std::filesystem::path(name).stem().string());
        }

        const std::string refusal = "Node is listed as a source node but does not implement the SourceNode interface.";
        std::vector<std::string> names;
        for(const auto& source : sources) names.push_back(sourceOf(source, refusal).getNodeRecordParams().name);
        if(!allMatch(names, recorded)) throw std::runtime_error("Recording does not match the pipeline configuration.");

        std::vector<std::string> entries;
        std::vector<std::filesystem::path> targets;
        for(const auto& name : names) {
            const auto path = platform::joinPaths(root, name);
            files[name] = path;
            entered.push_back(name);
            if(archive) {
                entries.push_back(prefix + name + videoExtension);
                targets.push_back(path.string() + videoExtension);
                entries.push_back(prefix + name + ".mcap");
                targets.push_back(path.string() + ".mcap");
            }
        }
        if(archive) extractFiles(replayPath, entries, targets);
        config.state = RecordConfig::State::REPLAY;

        const auto frameType = qel2 ? ImgFrame::Type::YUV420p : ImgFrame::Type::NV12;
        CameraReplays cameraReplays;
        StreamReplays streamReplays;
        for(const auto& source : sources) {
            auto& replayed = sourceOf(source, refusal);
            const auto name = replayed.getNodeRecordParams().name;
            const auto metadataFile = platform::joinPaths(root, name + ".mcap");
            if(isVideoSource(source)) {
                auto replay = pipeline.create<node::ReplayVideo>();
                inserted.push_back(replay);
                replay->setReplayMetadataFile(metadataFile);
                replay->setReplayVideoFile(platform::joinPaths(root, name + videoExtension));
                replay->setOutFrameType(frameType);
                const auto metadataSize = readRecordingFile(metadataFile, [&] { return BytePlayer::getVideoSize(metadataFile.string()); });
                const auto videoFile = replay->getReplayVideoFile();
                const auto [videoWidth, videoHeight, videoFps] = readRecordingFile(videoFile, [&] { return getVideoSize(videoFile); });
                const auto width = static_cast<int>(videoWidth);
                const auto height = static_cast<int>(videoHeight);
                // Checked before the camera takes the size: a refused replay leaves the camera as the
                // application built it (before, it kept the recording's size as its mock ISP size).
                if(metadataSize && (std::get<0>(*metadataSize) != width || std::get<1>(*metadataSize) != height)) {
                    throw std::runtime_error("Video size does not match metadata size for node " + name);
                }
                restoreMockIsp.push_back(setMockIspSize(source, width, height, static_cast<float>(videoFps)));
                replay->out.link(replayed.getReplayInput());
                cameraReplays.emplace_back(replay, metadataFile);
            } else {
                // Opened here as its replay node opens it: a file it cannot replay refuses the replay
                // before the pipeline runs, instead of stopping it at its start.
                readRecordingFile(metadataFile, [&] { BytePlayer().init(metadataFile.string()); });
                auto replay = pipeline.create<node::ReplayMetadataOnly>();
                inserted.push_back(replay);
                replay->setReplayFile(metadataFile);
                replay->out.link(replayed.getReplayInput());
                streamReplays.emplace_back(replay, metadataFile);
            }
        }
        keepStreamsTogether(cameraReplays, streamReplays);
        return true;
    } catch(const std::exception& e) {
        spdlog::warn("Replay disabled: {}", e.what());
        std::error_code ignored;
        if(!extracted.empty()) std::filesystem::remove_all(extracted, ignored);
        for(const auto& name : entered) files.erase(name);
        for(const auto& restore : restoreMockIsp) restore();
        for(const auto& node : inserted) {
            try {
                pipeline.remove(node);
            } catch(const std::exception& removal) {
                spdlog::warn("Replay disabled: the replay node {} stays in the pipeline: {}", node->getName(), removal.what());
            }
        }
        // The pipeline runs without replay, and says so when asked.
        config.state = RecordConfig::State::NONE;
        return false;
    }
}

}  // namespace utility
}  // namespace zel
