// Video replay: the n-th metadata record of a pass goes with the n-th video frame; without metadata
// each frame gets a record of its own. Paced by the recorded device timestamps or a fixed rate.
#include "zelvio/pipeline/node/ReplayVideo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include "ImgFrame.pb.h"
#include "ReplayClock.hpp"
#include "opencv/VideoFrameCount.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "utility/Mcap.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace node {

namespace {

// Frame i of a pass goes with record i, so a video and metadata of different lengths would label
// frames with another frame's numbers and times: such a recording is refused. A recording cut short
// (its program killed: the metadata file has no end) kept each file up to its own last write, both
// from the same first frame: a pass then plays the frames that have their record, and no more.
void checkSameLength(const std::filesystem::path& video, const std::filesystem::path& metadata, const std::shared_ptr<spdlog::logger>& logger) {
    const auto frames = utility::countVideoFrames(video.string());
    bool cut = false;
    const auto records = mcap::countMessages(metadata, &cut);
    if(frames == records) return;
    if(!cut) {
        throw std::runtime_error(fmt::format("Recording of stream {} does not match: the video holds {} frames, the metadata {} records", video.stem().string(), frames, records));
    }
    if(logger) {
        logger->warn("Replay of stream {}: the recording was cut short (the video holds {} frames, the metadata {} records); the first {} frames are replayed",
                     video.stem().string(),
                     frames,
                     records,
                     std::min(frames, records));
    }
}

}  // namespace

ReplayVideo& ReplayVideo::setReplayVideoFile(const std::filesystem::path& path) {
    videoFile_ = path;
    return *this;
}

std::string ReplayVideo::getReplayVideoFile() const {
    return videoFile_.string();
}

ReplayVideo& ReplayVideo::setReplayMetadataFile(const std::filesystem::path& path) {
    metadataFile_ = path;
    return *this;
}

std::filesystem::path ReplayVideo::getReplayMetadataFile() const {
    return metadataFile_;
}

ReplayVideo& ReplayVideo::setOutFrameType(ImgFrame::Type type) {
    outFrameType_ = type;
    return *this;
}

ImgFrame::Type ReplayVideo::getOutFrameType() const {
    return outFrameType_;
}

ReplayVideo& ReplayVideo::setSize(std::tuple<int, int> size) {
    const auto [width, height] = size;
    if(width > 0 && height > 0) {
        size_ = std::make_pair(width, height);
    } else {
        size_.reset();
    }
    return *this;
}

ReplayVideo& ReplayVideo::setSize(int width, int height) {
    return setSize(std::make_tuple(width, height));
}

std::tuple<int, int> ReplayVideo::getSize() const {
    return size_ ? std::make_tuple(size_->first, size_->second) : std::make_tuple(0, 0);
}

ReplayVideo& ReplayVideo::setFps(float fps) {
    if(fps > 0.0f) {
        fps_ = fps;
    } else {
        fps_.reset();
    }
    return *this;
}

float ReplayVideo::getFps() const {
    return fps_.value_or(0.0f);
}

ReplayVideo& ReplayVideo::setLoop(bool loop) {
    loop_ = loop;
    return *this;
}

bool ReplayVideo::getLoop() const {
    return loop_;
}

void ReplayVideo::run() {
    using ProtoFrame = proto::img_frame::ImgFrame;
    if(videoFile_.empty() && metadataFile_.empty()) throw std::runtime_error("ReplayVideo node requires replayVideo or replayFile to be set");
    bool withMetadata = !metadataFile_.empty();

    utility::VideoPlayer video;
    bool videoOpen = false;
    if(!videoFile_.empty()) {
        try {
            video.init(videoFile_.string());
            videoOpen = true;
            if(size_) video.setSize(static_cast<unsigned>(size_->first), static_cast<unsigned>(size_->second));
        } catch(const std::exception& e) {
            if(logger) logger->warn("Video not replaying: {}", e.what());
        }
    }
    utility::BytePlayer metadata;
    DatatypeEnum metadataType = DatatypeEnum::ImgFrame;
    if(withMetadata) {
        try {
            metadataType = utility::schemaNameToDatatype(metadata.init(metadataFile_.string()));
        } catch(const std::exception& e) {
            if(logger) logger->warn("Metadata not replaying: {}", e.what());
            withMetadata = false;
        }
    }
    if(!videoOpen) throw std::runtime_error("Video file not found or could not be opened");
    if(withMetadata && metadataType == DatatypeEnum::ImgFrame) checkSameLength(videoFile_, metadataFile_, logger);

    const auto runStart = std::chrono::steady_clock::now();
    ReplayClock clock(fps_);
    if(commonPass_) clock.setPass(commonPass_->first, commonPass_->second);
    bool first = true;
    // Whether the pass through the recording sent a frame: a looped pass that sends none (a video
    // that stops reading after it restarts, every frame refused) would go round without end.
    bool sentInPass = false;
    const auto nextPass = [&] {
        if(!sentInPass) throw std::runtime_error(fmt::format("Replay of {}: a pass through the recording sent no frame", videoFile_.string()));
        sentInPass = false;
    };
    std::int64_t counter = 0;
    while(mainLoop()) {
        std::optional<ProtoFrame> record;
        // The player's own buffer, valid until its next frame: setCvFrame below copies out of it.
        std::optional<span<const std::uint8_t>> pixels;
        if(withMetadata) {
            if(metadataType != DatatypeEnum::ImgFrame) throw std::runtime_error("Invalid message type, expected ImgFrame");
            record = metadata.next<ProtoFrame>();
            if(!record) {
                if(first) {
                    pixels = video.nextView();
                    if(!pixels) break;
                    withMetadata = false;
                } else if(!loop_) {
                    stopPipeline();
                    break;
                } else {
                    nextPass();
                    clock.newPass();
                    metadata.restart();
                    video.restart();
                    continue;
                }
            }
        }
        if(!pixels) pixels = video.nextView();
        if(!pixels) {
            if(first) {
                if(withMetadata) throw std::runtime_error("Video file not found");
                break;
            }
            if(!loop_) {
                stopPipeline();
                break;
            }
            nextPass();
            if(withMetadata) {
                clock.newPass();
                metadata.restart();
            }
            video.restart();
            continue;
        }

        // The scale from the recorded frame to the set size, which the video's frames are scaled to.
        std::optional<std::pair<float, float>> scale;
        if(withMetadata) {
            if(size_) {
                const auto recordedWidth = record->fb().width();
                const auto recordedHeight = record->fb().height();
                const auto width = static_cast<std::uint32_t>(size_->first);
                const auto height = static_cast<std::uint32_t>(size_->second);
                if(recordedWidth > 0 && recordedHeight > 0 && (recordedWidth != width || recordedHeight != height)) {
                    scale = std::make_pair(static_cast<float>(width) / static_cast<float>(recordedWidth), static_cast<float>(height) / static_cast<float>(recordedHeight));
                }
                record->mutable_fb()->set_width(width);
                record->mutable_fb()->set_height(height);
            }
        } else {
            const auto [width, height] = video.size();
            ImgFrame made;
            made.setWidth(width);
            made.setHeight(height);
            made.setType(outFrameType_);
            made.setTimestampDevice(ImgFrame::SteadyTimePoint(std::chrono::steady_clock::now() - runStart));
            made.setSequenceNum(counter++);
            made.setSourceSize(width, height);
            const auto converted = utility::getProtoMessage<ImgFrame>(&made, true);
            record.emplace();
            record->CopyFrom(*converted);
        }

        auto frame = std::make_shared<ImgFrame>();
        utility::setProtoMessage<ImgFrame>(*frame, &*record, true);
        // The recorded transformation ends at the recorded size: it takes the same scale as the
        // pixels, so that points and boxes of the replayed frame still map to the sensor's image.
        if(scale) frame->transformation.addScale(scale->first, scale->second).setSize(frame->getWidth(), frame->getHeight());
        const std::uint64_t width = frame->getWidth();
        const std::uint64_t height = frame->getHeight();
        // The record names the frame's size, and the video frame must be of that size: pixels the
        // video does not hold are never read, and a larger video frame read as a picture of the
        // record's size would run its rows together.
        if(width == 0 || height == 0 || width * height * 3 != pixels->size()) {
            if(logger) {
                logger->warn("ReplayVideo: frame {} of {}x{} does not match the video's frame of {} bytes; skipped", frame->getSequenceNum(), width, height, pixels->size());
            }
            first = false;
            continue;
        }
        const cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3, const_cast<std::uint8_t*>(pixels->data()));
        frame->setCvFrame(image, outFrameType_);

        clock.rewrite(*frame);
        if(withMetadata) clock.waitBefore(*frame, [this] { return isRunning(); });
        {
            auto event = outputBlockEvent();
            out.send(frame);
        }
        clock.waitAfter(!withMetadata, [this] { return isRunning(); });
        clock.sent(*frame);
        first = false;
        sentInPass = true;
    }
    if(logger) logger->info("Replay finished - stopping the pipeline!");
}

}  // namespace node
}  // namespace zel
