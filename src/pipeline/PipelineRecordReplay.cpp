// The pipeline's record-and-replay hooks: the decision at build time (environment or the
// application's enable call) and, at destruction, the recording archive and the clean-up.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <iomanip>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "HolisticRecordReplay.hpp"
#include "PipelineDevices.hpp"
#include "PipelineImplHelper.hpp"
#include "opencv/VideoFrameCount.hpp"
#include "utility/Mcap.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

void PipelineImpl::enableHolisticRecord(const RecordConfig& config) {
    if(isRunning()) throw std::runtime_error("Cannot enable record while pipeline is running");
    if(recordConfig_.state == RecordConfig::State::REPLAY) throw std::runtime_error("Cannot enable record while replay is enabled");
    if(!platform::checkPathExists(config.outputDir, true)) throw std::runtime_error("Record output directory does not exist or is invalid");
    if(const auto problem = utility::recordEncodingProblem(config); !problem.empty()) throw std::runtime_error(problem);
    recordConfig_ = config;
    recordConfig_.state = RecordConfig::State::RECORD;
    holisticRecordReplay_ = true;
}

void PipelineImpl::enableHolisticReplay(const std::string& path) {
    if(isRunning()) throw std::runtime_error("Cannot enable replay while pipeline is running");
    if(recordConfig_.state == RecordConfig::State::RECORD) throw std::runtime_error("Cannot enable replay while record is enabled");
    if(!platform::checkPathExists(path, false)) throw std::runtime_error("Replay file does not exist or is invalid");
    recordConfig_.outputDir = path;
    recordConfig_.state = RecordConfig::State::REPLAY;
    holisticRecordReplay_ = true;
    if(const auto device = getDefaultDevice()) device->mockCameraFeatures(path);
}

RecordConfig PipelineImpl::getRecordConfig() const {
    return recordConfig_;
}

std::unordered_map<std::string, std::filesystem::path> PipelineImpl::getRecordFiles() const {
    return recordFiles_;
}

void Pipeline::enableHolisticRecord(const RecordConfig& config) {
    impl()->enableHolisticRecord(config);
}

void Pipeline::enableHolisticReplay(const std::string& path) {
    impl()->enableHolisticReplay(path);
}

namespace {

// Whether the pipeline is in `state`, or, not built yet, whether `variable` names an existing path
// (an existing directory when `directory`) that the build would take up.
bool holisticEnabled(const PipelineImpl& pipeline, RecordConfig::State state, const char* variable, bool directory) {
    const auto value = utility::getEnvAs<std::string>(variable, "", Logging::getInstance().logger, true);
    if(pipeline.getRecordConfig().state == state) return true;
    if(pipeline.isBuilt() || value.empty()) return false;
    return platform::checkPathExists(value, directory);
}

}  // namespace

bool Pipeline::isHolisticRecordEnabled() const {
    return holisticEnabled(*impl(), RecordConfig::State::RECORD, "ZELVIO_RECORD", true);
}

bool Pipeline::isHolisticReplayEnabled() const {
    return holisticEnabled(*impl(), RecordConfig::State::REPLAY, "ZELVIO_REPLAY", false);
}

namespace utility {

namespace {

std::mutex recordingClockLock;
std::function<std::chrono::system_clock::time_point()> recordingClock;

std::chrono::system_clock::time_point recordingNow() {
    std::function<std::chrono::system_clock::time_point()> clock;
    {
        // Read outside the lock: recordings finishing together each read the clock.
        std::lock_guard<std::mutex> guard(recordingClockLock);
        clock = recordingClock;
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

std::string recordingArchiveName(std::chrono::system_clock::time_point when) {
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&time, &local);
    std::ostringstream name;
    name << "recording_" << std::put_time(&local, "%Y-%m-%d_%H-%M-%S") << ".tar";
    return name.str();
}

void setRecordingClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard<std::mutex> guard(recordingClockLock);
    recordingClock = std::move(clock);
}

void PipelineImplHelper::setupHolisticRecordAndReplay(const std::weak_ptr<PipelineImpl>& weakPipeline) {
    const auto pipeline = weakPipeline.lock();
    if(!pipeline) throw std::runtime_error("PipelineImplHelper: Pipeline is no longer available.");
    const auto device = pipeline->getDefaultDevice();
    if(!device) return;
    auto& log = Logging::getInstance().logger;
    std::string recordPath = getEnvAs<std::string>("ZELVIO_RECORD", "", log, true);
    std::string replayPath = getEnvAs<std::string>("ZELVIO_REPLAY", "", log, true);
    const bool requested = pipeline->holisticRecordReplay_ || !recordPath.empty() || !replayPath.empty();
    if(requested && pipeline->getAllAssignedDevices().size() > 1) {
        throw std::runtime_error("Holistic record/replay is not supported with multiple devices yet");
    }
    // Through the pipeline's device operations, like every other device query of the pipeline.
    const auto platform = pipeline_devices::platform(*device);
    if(platform != Platform::QEL2 && platform != Platform::QEL4) {
        if(requested) throw std::runtime_error("Holistic record/replay is only supported on QEL2 and QEL4 devices.");
        return;
    }
    const bool qel2 = platform == Platform::QEL2;
    auto& config = pipeline->recordConfig_;
    try {
        if(pipeline->holisticRecordReplay_) {
            switch(config.state) {
                case RecordConfig::State::RECORD:
                    recordPath = config.outputDir.string();
                    replayPath.clear();
                    break;
                case RecordConfig::State::REPLAY:
                    recordPath.clear();
                    replayPath = config.outputDir.string();
                    break;
                case RecordConfig::State::NONE:
                    pipeline->holisticRecordReplay_ = false;
                    break;
            }
        }
        pipeline->defaultDeviceId_ = pipeline_devices::deviceId(*device);
        if(!recordPath.empty()) {
            if(!replayPath.empty()) {
                log.warn("Both ZELVIO_RECORD and ZELVIO_REPLAY are set. Record and replay disabled.");
                return;
            }
            std::filesystem::path target = recordPath;
            if(!pipeline->holisticRecordReplay_ && !checkRecordConfig(target, config)) {
                log.warn("Could not successfully parse ZELVIO_RECORD. Record disabled.");
                return;
            }
            if(!platform::checkWritePermissions(target)) {
                log.warn("ZELVIO_RECORD path does not have write permissions. Record disabled.");
                return;
            }
            if(!setupHolisticRecord(Pipeline(pipeline), pipeline->defaultDeviceId_, config, pipeline->recordFiles_, qel2)) {
                log.warn("Could not set up holistic record. Record and replay disabled.");
                return;
            }
            config.state = RecordConfig::State::RECORD;
            log.info("Record enabled.");
        } else if(!replayPath.empty()) {
            if(!platform::checkPathExists(replayPath, false)) {
                log.warn("ZELVIO_REPLAY path does not exist or is invalid. Replay disabled.");
                return;
            }
            if(!setupHolisticReplay(Pipeline(pipeline), replayPath, pipeline->defaultDeviceId_, config, pipeline->recordFiles_, qel2)) {
                log.warn("Could not set up holistic replay. Record and replay disabled.");
                return;
            }
            config.state = RecordConfig::State::REPLAY;
            if(platform::checkPathExists(replayPath, true)) pipeline->removeRecordFiles_ = false;
            log.info("Replay enabled.");
        }
    } catch(const std::runtime_error& e) {
        log.warn("Could not set up record / replay: {}", e.what());
    }
}

namespace {

// What is wrong with the finished files of a recording before they are packed: a file that is not
// there (a stream that recorded no frame), a file that cannot be read or that was not finished, a
// video whose frame count is not its metadata's record count. Empty when all is well.
std::string checkRecordedFiles(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> problems;
    for(const auto& path : paths) {
        std::error_code ec;
        if(!std::filesystem::is_regular_file(path, ec)) problems.push_back(path.filename().string() + " is missing");
    }
    if(!problems.empty()) return fmt::format("{}", fmt::join(problems, ", "));
    for(const auto& path : paths) {
        const auto extension = path.extension();
        if(extension != ".mp4" && extension != ".avi") continue;
        auto metadata = path;
        metadata.replace_extension(".mcap");
        try {
            const auto frames = countVideoFrames(path.string());
            bool cut = false;
            const auto records = mcap::countMessages(metadata, &cut);
            if(cut) problems.push_back(metadata.filename().string() + " ends early");
            if(frames != records) problems.push_back(fmt::format("{} holds {} frames but {} has {} records", path.filename().string(), frames, metadata.filename().string(), records));
        } catch(const std::exception& e) {
            problems.push_back(path.stem().string() + " cannot be read: " + e.what());
        }
    }
    return fmt::format("{}", fmt::join(problems, ", "));
}

// Renames `from` to `to` unless a file of that name exists; false when one does.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if(errno == EEXIST) return false;
    if(errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw std::system_error(errno, std::generic_category(), "Could not name the archive " + to.string());
    }
    // A file system without that rename: a new link to the file fails as well where the name is taken.
    if(::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if(errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Could not name the archive " + to.string());
}

// Gives the archive written at `written` the name `name` in `dir`, or, where an archive of that
// name is there (a recording finished in the same second: a short clip, a stop and a new start,
// another device's recording stopped at the same moment), the first free number after its name.
// The name is taken by a rename that never replaces a file: two recordings finishing at once
// each keep their archive (before, both found the name free and the later one replaced the other).
std::filesystem::path nameArchive(const std::filesystem::path& written, const std::filesystem::path& dir, const std::string& name) {
    const auto stem = std::filesystem::path(name).stem().string();
    const auto extension = std::filesystem::path(name).extension().string();
    constexpr unsigned MaxArchiveNumber = 10000;
    for(unsigned number = 1; number <= MaxArchiveNumber; ++number) {
        const auto path = platform::joinPaths(dir, number == 1 ? name : stem + "_" + std::to_string(number) + extension);
        if(renameWithoutReplacing(written, path)) return path;
    }
    throw std::runtime_error("every archive name of " + stem + " is taken in " + dir.string());
}

// Where an archive is written before it takes its name: hidden, beside it, of this pack alone.
std::filesystem::path packingPath(const std::filesystem::path& dir, const std::string& name) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return platform::joinPaths(dir, fmt::format(".{}.packing-{:016x}", name, generator()));
}

}  // namespace

std::string PipelineImplHelper::packRecording(PipelineImpl& pipeline) {
    auto& config = pipeline.recordConfig_;
    auto& files = pipeline.recordFiles_;
    auto& log = Logging::getInstance().logger;
    const auto recordConfig = files.find("record_config");
    const auto cameraInfo = files.find("camera_info");
    if(recordConfig == files.end() || cameraInfo == files.end()) {
        // The record set-up stopped before it listed its side files: there is nothing to pack.
        log.warn("Record: recording incomplete (no side files listed); no tar file written");
        return "the recording was never set up completely";
    }
    const std::string videoExtension = config.videoEncoding.enabled ? ".mp4" : ".avi";
    std::vector<std::filesystem::path> paths{recordConfig->second, cameraInfo->second};
    std::vector<std::string> names{"record_config.json", "camera_info.json"};
    paths.reserve(files.size() * 2 + 1);
    names.reserve(files.size() * 2 + 1);
    for(const auto& [key, path] : files) {
        if(key == "record_config" || key == "camera_info" || key.size() < 2) continue;
        const auto stream = key.substr(2);
        paths.push_back(path.string() + ".mcap");
        names.push_back(stream + ".mcap");
        if(key[0] == 'v') {
            paths.push_back(path.string() + videoExtension);
            names.push_back(stream + videoExtension);
        }
    }
    log.info("Record: Creating tar file with {} files", paths.size());
    try {
        const auto problems = checkRecordedFiles(paths);
        if(!problems.empty()) throw std::runtime_error("the recorded files are not complete: " + problems);
        const auto name = recordingArchiveName(recordingNow());
        const auto packing = packingPath(config.outputDir, name);
        archiveFiles(packing, paths, names);
        try {
            nameArchive(packing, config.outputDir, name);
        } catch(...) {
            std::error_code ignored;
            std::filesystem::remove(packing, ignored);
            throw;
        }
    } catch(const std::exception& e) {
        log.error("Record: Failed to create tar file: {}", e.what());
        return e.what();
    }
    return {};
}

void PipelineImplHelper::removeRecordFiles(PipelineImpl& pipeline, bool packed) {
    auto& config = pipeline.recordConfig_;
    // A recording that could not be packed keeps its files: they are the only copy.
    const bool keep = config.state == RecordConfig::State::RECORD && !packed;
    if(!pipeline.removeRecordFiles_ || config.state == RecordConfig::State::NONE || keep) return;
    Logging::getInstance().logger.info("Record and Replay: Removing temporary files");
    const std::string videoExtension = config.videoEncoding.enabled ? ".mp4" : ".avi";
    std::error_code ignored;
    std::set<std::filesystem::path> extracted;
    for(const auto& [key, path] : pipeline.recordFiles_) {
        if(key == "record_config" || key == "camera_info") {
            std::filesystem::remove(path, ignored);
            continue;
        }
        std::filesystem::remove(path.string() + ".mcap", ignored);
        if(config.state == RecordConfig::State::RECORD) {
            std::filesystem::remove(path.string() + videoExtension, ignored);
        } else {
            // A replay does not know which kind of video its recording held: both are removed.
            std::filesystem::remove(path.string() + ".mp4", ignored);
            std::filesystem::remove(path.string() + ".avi", ignored);
            extracted.insert(path.parent_path());
        }
    }
    // The folder an archive was extracted into goes too, once nothing else is in it.
    for(const auto& folder : extracted) std::filesystem::remove(folder, ignored);
}

void PipelineImplHelper::finishRecordOnStop(PipelineImpl& pipeline) {
    auto& config = pipeline.recordConfig_;
    if(config.state != RecordConfig::State::RECORD || !pipeline.isBuilt() || pipeline.isRunning()) return;
    if(pipeline.recordFiles_.find("record_config") == pipeline.recordFiles_.end()) return;
    try {
        // Every record node closes its files before they are packed.
        pipeline.wait();
    } catch(const std::system_error&) {
        // Asked from a node's own thread, which cannot wait for itself: the destructor finishes.
        return;
    }
    const auto failure = packRecording(pipeline);
    removeRecordFiles(pipeline, failure.empty());
    config.state = RecordConfig::State::NONE;
    if(!failure.empty()) throw std::runtime_error("Recording could not be finished: " + failure);
}

void PipelineImplHelper::finishHolisticRecordAndReplay(PipelineImpl* pipeline) {
    // Runs from the pipeline's destructor: nothing may leave it.
    try {
        bool packed = false;
        if(pipeline->recordConfig_.state == RecordConfig::State::RECORD) packed = packRecording(*pipeline).empty();
        removeRecordFiles(*pipeline, packed);
        pipeline->recordConfig_.state = RecordConfig::State::NONE;
    } catch(const std::exception& e) {
        logger::error("Record and replay clean-up failed: {}", e.what());
    } catch(...) {
        logger::error("Record and replay clean-up failed");
    }
}

}  // namespace utility
}  // namespace zel
