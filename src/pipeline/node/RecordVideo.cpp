// The record nodes: RecordVideo (video file plus per-frame metadata) and RecordMetadataOnly (whole
// messages), each owning its recorders on its own thread.
#include "zelvio/pipeline/node/RecordVideo.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "EncodedFrame.pb.h"
#include "IMUData.pb.h"
#include "ImgFrame.pb.h"
#include "PointCloudData.pb.h"
#include "pipeline/datatype/TimeSpan.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace zel {
namespace node {

namespace {

using utility::VideoRecorder;

// The rate used when the measured one has no meaning (equal or falling device timestamps) and
// nobody named the source's rate.
constexpr unsigned DefaultFallbackFps = 30;
// The most pictures an encoder sends ahead of one it shows before them (B-frames and their references).
constexpr std::size_t ReorderedPictures = 8;

// How long a record node waits for its next message before it puts what it holds into its files:
// a stream that pauses is on disk all the same.
constexpr auto IdleFlush = std::chrono::milliseconds(250);
// How often a record node waiting for a message looks whether a stop wants what its input holds.
constexpr auto StopPoll = std::chrono::milliseconds(20);
// How long a stop waits for the node's thread to take what its input holds. The thread takes it
// between two frames, so this covers the recording of one frame, or of the ten held while the rate
// was measured, on a loaded machine; past it the stop goes on and what waited is not recorded.
constexpr auto HandOffLimit = std::chrono::seconds(3);

}  // namespace

// A stop hands what the input still holds to the node's own thread, which takes it between two
// frames and records it after every frame before. Taken on the stopping thread, the producer waiting
// on the full input would refill it at once, and the node would record that newer frame before the
// older ones the stop took.
class RecordStopHandOff {
   public:
    /// The node starts: its thread is on its way (a stop before it reaches its run still waits for
    /// it to take what the input holds).
    void starting() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;
        taken_ = false;
        asked_ = false;
    }

    /// The node's thread starts its run.
    void enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if(pending_ > 0) --pending_;
        inRun_ = true;
        thread_ = std::this_thread::get_id();
    }

    /// The node's thread leaves its run, by any way: a stop waiting for it goes on.
    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inRun_ = false;
            thread_ = {};
        }
        handed_.notify_all();
    }

    /// The stop's side: asks for what the input holds and waits until the node's thread took it, at
    /// most HandOffLimit. Asked on the node's own thread, or of a node that does not run, it does
    /// not wait.
    void ask(const std::shared_ptr<spdlog::async_logger>& logger) {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_ = true;
        const auto running = [this] { return pending_ > 0 || inRun_; };
        if(!running() || thread_ == std::this_thread::get_id()) return;
        if(!handed_.wait_for(lock, HandOffLimit, [&] { return taken_ || !running(); }) && logger) {
            logger->warn("Record node: the recorder did not reach the messages left in its input within {} s of the stop; they are not recorded", HandOffLimit.count());
        }
    }

    bool asked() const {
        return asked_;
    }

    /// The node's thread, between two messages: once a stop asked, takes what `input` holds into
    /// `left` (after what it held already) and answers true.
    bool takeIfAsked(Node::Input& input, std::vector<std::shared_ptr<Buffer>>& left) {
        if(!asked_) return false;
        try {
            for(auto& message : input.tryGetAll()) {
                if(auto buffer = std::dynamic_pointer_cast<Buffer>(message)) left.push_back(std::move(buffer));
            }
        } catch(const MessageQueue::QueueException&) {
            // Already closed: nothing is left to take.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken_ = true;
        }
        handed_.notify_all();
        return true;
    }

   private:
    std::mutex mutex_;
    std::condition_variable handed_;
    std::atomic<bool> asked_{false};
    // Starts whose thread has not begun its run yet, and whether a run is under way.
    int pending_ = 0;
    bool inRun_ = false;
    bool taken_ = false;
    std::thread::id thread_;
};

namespace {

// Marks the node's run in the hand-off for as long as it lasts.
class HandOffScope {
   public:
    explicit HandOffScope(RecordStopHandOff& handOff) : handOff_(handOff) {
        handOff_.enter();
    }
    ~HandOffScope() {
        handOff_.leave();
    }
    HandOffScope(const HandOffScope&) = delete;
    HandOffScope& operator=(const HandOffScope&) = delete;

   private:
    RecordStopHandOff& handOff_;
};

// The next message of a record node's input; null when a stop asked for what the input holds, or
// after IdleFlush without one (then `idle` is called). A closed input ends the loop through its
// exception, as for any node.
template <typename Node, typename Idle>
std::shared_ptr<Buffer> nextOrIdle(Node& node, const RecordStopHandOff& handOff, Idle&& idle) {
    auto event = node.inputBlockEvent();
    const auto until = std::chrono::steady_clock::now() + IdleFlush;
    while(!handOff.asked()) {
        const auto now = std::chrono::steady_clock::now();
        if(now >= until) {
            idle();
            return nullptr;
        }
        bool timedOut = false;
        auto message = node.input.template get<Buffer>(std::min<std::chrono::steady_clock::duration>(StopPoll, until - now), timedOut);
        if(!timedOut) return message;
    }
    return nullptr;
}

// Records what a record node's thread took when the stop asked, then what waits in `left`. Both
// loops: while the node runs and no stop asked, take the next message.
template <typename Node, typename Idle, typename Take>
void recordUntilStopped(Node& node, RecordStopHandOff& handOff, Idle&& idle, Take&& take) {
    std::vector<std::shared_ptr<Buffer>> left;
    try {
        while(node.mainLoop()) {
            if(handOff.takeIfAsked(node.input, left)) break;
            auto message = nextOrIdle(node, handOff, idle);
            if(message) take(std::move(message));
        }
    } catch(const MessageQueue::QueueException&) {
        // The pipeline stopped: the normal end of a recording.
    }
    // The frames that waited in the input when the pipeline stopped are the recording's last.
    for(auto& message : left) take(std::move(message));
}

// How a raw frame's picture (as getCvFrame gives it) becomes the 8-bit BGR the video file takes.
enum class RawPicture {
    Colour,     // 8-bit BGR already
    Grey,       // 8-bit grey, to BGR
    DeepGrey,   // 10 to 16 bits of grey in 16-bit samples: the top 8 bits, to BGR
    HalfGrey,   // grey levels as half floats: to 8 bits (saturated), to BGR
    Unsupported,
};

RawPicture rawPicture(ImgFrame::Type type) {
    switch(type) {
        case ImgFrame::Type::YUV422i:
        case ImgFrame::Type::YUV420p:
        case ImgFrame::Type::NV12:
        case ImgFrame::Type::NV21:
        case ImgFrame::Type::RGB888p:
        case ImgFrame::Type::BGR888p:
        case ImgFrame::Type::RGB888i:
        case ImgFrame::Type::BGR888i:
            return RawPicture::Colour;
        case ImgFrame::Type::RAW8:
        case ImgFrame::Type::GRAY8:
            return RawPicture::Grey;
        case ImgFrame::Type::RAW16:
        case ImgFrame::Type::RAW14:
        case ImgFrame::Type::RAW12:
        case ImgFrame::Type::RAW10:
            return RawPicture::DeepGrey;
        case ImgFrame::Type::GRAYF16:
            return RawPicture::HalfGrey;
        default:
            return RawPicture::Unsupported;
    }
}

int significantBits(ImgFrame::Type type) {
    switch(type) {
        case ImgFrame::Type::RAW10:
            return 10;
        case ImgFrame::Type::RAW12:
            return 12;
        case ImgFrame::Type::RAW14:
            return 14;
        default:
            return 16;
    }
}

// The frame's picture as 8-bit BGR; empty when its type has no such form. The video file holds 8
// bits a channel: a 16-bit sample handed over as it is would be read as two pixels of its low and
// high byte, so deep grey keeps its top 8 significant bits (the sensor's value scaled to 0-255).
cv::Mat bgrPicture(ImgFrame& frame) {
    const auto kind = rawPicture(frame.getType());
    if(kind == RawPicture::Unsupported) return {};
    cv::Mat image = frame.getCvFrame();
    if(kind == RawPicture::DeepGrey) {
        if(image.type() != CV_16UC1) return {};
        const int shift = significantBits(frame.getType()) - 8;
        cv::Mat top(image.rows, image.cols, CV_8UC1);
        for(int y = 0; y < image.rows; ++y) {
            const auto* in = image.ptr<std::uint16_t>(y);
            auto* out = top.ptr<std::uint8_t>(y);
            for(int x = 0; x < image.cols; ++x) out[x] = static_cast<std::uint8_t>(std::min(in[x] >> shift, 255));
        }
        image = top;
    } else if(kind == RawPicture::HalfGrey) {
        if(image.type() != CV_16FC1) return {};
        cv::Mat levels;
        image.convertTo(levels, CV_32F);
        levels.convertTo(image, CV_8U);
    }
    if(image.type() == CV_8UC1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    if(image.type() != CV_8UC3) return {};
    return image;
}

std::shared_ptr<ImgFrame> asFrame(const std::shared_ptr<Buffer>& message) {
    return std::dynamic_pointer_cast<ImgFrame>(message);
}

std::shared_ptr<EncodedFrame> asEncoded(const std::shared_ptr<Buffer>& message) {
    return std::dynamic_pointer_cast<EncodedFrame>(message);
}

}  // namespace

RecordVideo::RecordVideo() : handOff_(std::make_shared<RecordStopHandOff>()) {}

RecordVideo& RecordVideo::setRecordMetadataFile(const std::filesystem::path& path) {
    metadataFile_ = path;
    return *this;
}

std::filesystem::path RecordVideo::getRecordMetadataFile() const {
    return metadataFile_;
}

RecordVideo& RecordVideo::setRecordVideoFile(const std::filesystem::path& path) {
    videoFile_ = path;
    return *this;
}

std::filesystem::path RecordVideo::getRecordVideoFile() const {
    return videoFile_;
}

RecordVideo& RecordVideo::setCompressionLevel(RecordConfig::CompressionLevel level) {
    compressionLevel_ = level;
    return *this;
}

RecordConfig::CompressionLevel RecordVideo::getCompressionLevel() const {
    return compressionLevel_;
}

RecordVideo& RecordVideo::setFps(unsigned fps) {
    fps_ = fps;
    return *this;
}

RecordVideo& RecordVideo::setFallbackFps(unsigned fps) {
    fallbackFps_ = fps;
    return *this;
}

unsigned RecordVideo::getFallbackFps() const {
    return fallbackFps_;
}

void RecordVideo::run() {
    HandOffScope scope(*handOff_);
    if(videoFile_.empty()) throw std::runtime_error("RecordVideo recordVideoFile must be set");
    // Destroyed in reverse order: the metadata recorder closes before the video recorder.
    auto videoRecorder = std::make_unique<VideoRecorder>();
    auto byteRecorder = std::make_unique<utility::ByteRecorder>();
    enum class Kind { Unknown, Raw, Encoded } kind = Kind::Unknown;
    VideoRecorder::VideoCodec codec = VideoRecorder::VideoCodec::RAW;
    unsigned width = 0;
    unsigned height = 0;
    bool videoOpen = false;
    // The frames that measure the rate, held until the video file opens: the first of them is the
    // encoder's first key frame, and the next one may be many seconds away on a slow stream.
    std::vector<std::shared_ptr<Buffer>> held;
    held.reserve(fpsDetectionFrames_);
    const bool withMetadata = !metadataFile_.empty();

    // The rate of the held frames, one interval between each two; a span that is not positive
    // has none. Frames of a stream with B-frames come in decoding order, their times going back and
    // forth though onwards from the first to the last: those two need not be the earliest and the
    // latest pictures, so the rate is that of the middle interval between the pictures in time order.
    const auto detectedFps = [&]() -> unsigned {
        auto intervals = held.size() - 1;
        // In microseconds; capped for frames stamped near both ends of the clock, whose rate is
        // then no rate at all.
        auto span = zel::impl::spanNs(held.front()->getTimestampDevice().time_since_epoch().count(), held.back()->getTimestampDevice().time_since_epoch().count()) / 1000;
        const auto earlier = [](const std::shared_ptr<Buffer>& a, const std::shared_ptr<Buffer>& b) { return a->getTimestampDevice() < b->getTimestampDevice(); };
        if(span > 0 && !std::is_sorted(held.begin(), held.end(), earlier)) {
            std::vector<std::int64_t> times;
            for(const auto& message : held) times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(message->getTimestampDevice().time_since_epoch()).count());
            std::sort(times.begin(), times.end());
            std::vector<std::int64_t> gaps;
            for(std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
            std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
            intervals = 1;
            span = gaps[gaps.size() / 2];
        }
        if(intervals > 0 && span > 0) {
            const float rate = std::roundf(static_cast<float>(intervals) * 1000000.0f / static_cast<float>(span));
            if(rate >= 1.0f && rate <= 1000.0f) return static_cast<unsigned>(rate);
        }
        const unsigned fallback = fallbackFps_ > 0 ? fallbackFps_ : DefaultFallbackFps;
        if(logger) {
            logger->warn("RecordVideo: device timestamps over the first {} frames span {} us; recording at {} fps", held.size(), span, fallback);
        }
        return fallback;
    };

    // Record i goes with frame i of the video as a player shows it, in its pictures' order, which
    // the frames of a stream with B-frames do not come in: a record waits for those of the pictures
    // before its own (the next number, or more records than the encoder holds pictures back).
    std::multimap<std::int64_t, std::vector<std::uint8_t>> waiting;
    std::optional<std::int64_t> lastRecorded;
    const auto writeWaiting = [&](bool all) {
        while(!waiting.empty()) {
            const auto first = waiting.begin();
            const bool next = !lastRecorded || first->first == *lastRecorded + 1;
            if(!all && !next && waiting.size() <= ReorderedPictures) return;
            byteRecorder->write(first->second);
            lastRecorded = first->first;
            waiting.erase(first);
        }
    };
    const auto inPictureOrder = [&](std::int64_t sequence, std::vector<std::uint8_t> record) {
        waiting.emplace(sequence, std::move(record));
        writeWaiting(false);
    };

    const auto recordFrame = [&](const std::shared_ptr<Buffer>& message) {
        if(kind == Kind::Raw) {
            auto frame = asFrame(message);
            if(!frame) return;
            // The frame's own rows must lie inside its payload before any pixel is read.
            const std::uint64_t rows = std::uint64_t(frame->getStride()) * frame->getHeight();
            if(rows == 0 || rows > frame->getData().size()) {
                if(logger) logger->warn("RecordVideo: frame {} has {} payload bytes for {} bytes of rows; skipped", frame->getSequenceNum(), frame->getData().size(), rows);
                return;
            }
            const cv::Mat image = bgrPicture(*frame);
            if(image.empty()) {
                if(logger) logger->warn("RecordVideo: frame {} of type {} does not convert to 8-bit BGR; skipped", frame->getSequenceNum(), ImgFrame::typeToString(frame->getType()));
                return;
            }
            // A frame the video file did not take has no record either: record i is frame i.
            const bool placed = videoRecorder->write(span<const std::uint8_t>(image.data, image.total() * image.elemSize()), static_cast<unsigned>(image.step[0]));
            if(placed && withMetadata) byteRecorder->write(frame->serializeProto(true));
        } else {
            auto encoded = asEncoded(message);
            if(!encoded) return;
            const auto data = encoded->getData();
            const bool placed = videoRecorder->write(span<const std::uint8_t>(data.data(), data.size()), 0);
            if(placed && withMetadata) inPictureOrder(encoded->getSequenceNum(), encoded->getImgFrameMeta().serializeProto(true));
        }
    };

    // Opens the video at the set or measured rate and records the held frames, oldest first.
    const auto openVideo = [&] {
        const unsigned fps = fps_ ? *fps_ : detectedFps();
        if(logger) logger->trace("RecordVideo node detected {} fps", fps);
        videoRecorder->init(videoFile_.string(), width, height, fps, codec);
        videoOpen = true;
        for(const auto& message : held) recordFrame(message);
        held.clear();
    };

    const auto flush = [&] {
        if(videoOpen) videoRecorder->flush();
        if(withMetadata) byteRecorder->flush();
    };

    const auto take = [&](std::shared_ptr<Buffer> message) {
        if(kind == Kind::Unknown) {
            if(auto frame = asFrame(message)) {
                if(frame->getType() == ImgFrame::Type::BITSTREAM) {
                    throw std::runtime_error(
                        "RecordVideo node does not support encoded ImgFrame messages. Use the `out` output of VideoEncoder to record encoded frames.");
                }
                // Refused before any file is made: a video of frames it cannot hold would be empty.
                if(rawPicture(frame->getType()) == RawPicture::Unsupported) {
                    throw std::runtime_error("RecordVideo node does not support ImgFrame type " + ImgFrame::typeToString(frame->getType())
                                             + ": it records 8-bit colour and grey frames and RAW10 to RAW16 (as 8-bit grey); record the stream with RecordMetadataOnly, or convert it with ImageManip first");
                }
                width = frame->getWidth();
                height = frame->getHeight();
                kind = Kind::Raw;
                codec = VideoRecorder::VideoCodec::RAW;
            } else if(auto encoded = asEncoded(message)) {
                if(encoded->getProfile() == EncodedFrame::Profile::HEVC) throw std::runtime_error("RecordVideo node does not support H265 encoding");
                width = encoded->getWidth();
                height = encoded->getHeight();
                if(logger) logger->trace("RecordVideo node detected {}x{} resolution", width, height);
                kind = Kind::Encoded;
                codec = encoded->getProfile() == EncodedFrame::Profile::JPEG ? VideoRecorder::VideoCodec::MJPEG : VideoRecorder::VideoCodec::H264;
            } else {
                throw std::runtime_error("RecordVideo can only record video streams.");
            }
            if(withMetadata) byteRecorder->init<proto::img_frame::ImgFrame>(metadataFile_.string(), compressionLevel_, "video");
            if(logger) logger->trace("RecordVideo node detected stream type {}", kind == Kind::Raw ? "RawVideo" : "EncodedVideo");
        }

        if(videoOpen) {
            recordFrame(message);
            return;
        }
        held.push_back(std::move(message));
        if(fps_ || held.size() >= fpsDetectionFrames_) openVideo();
    };

    recordUntilStopped(*this, *handOff_, flush, take);
    // A stream that ended before its rate was measured is recorded at the rate of what it gave.
    if(!held.empty()) openVideo();
    if(withMetadata) writeWaiting(true);
    // Finishing the files can fail (a full disk, a removed folder): the files are closed here, where
    // that is an error of the node, and not by the destructors, which could only keep quiet.
    videoRecorder->close();
    byteRecorder->close();
}

void RecordVideo::onStart() {
    handOff_->starting();
}

void RecordVideo::onStop() {
    handOff_->ask(logger);
}

// ---------------------------------------------------------------------------------------------------

RecordMetadataOnly::RecordMetadataOnly() : handOff_(std::make_shared<RecordStopHandOff>()) {}

RecordMetadataOnly& RecordMetadataOnly::setRecordFile(const std::filesystem::path& path) {
    recordFile_ = path;
    return *this;
}

std::filesystem::path RecordMetadataOnly::getRecordFile() const {
    return recordFile_;
}

RecordMetadataOnly& RecordMetadataOnly::setCompressionLevel(RecordConfig::CompressionLevel level) {
    compressionLevel_ = level;
    return *this;
}

RecordConfig::CompressionLevel RecordMetadataOnly::getCompressionLevel() const {
    return compressionLevel_;
}

namespace {

// The kind of stream a message makes in a RecordMetadataOnly file; empty for a message of no
// recorded kind.
std::optional<DatatypeEnum> metadataKind(const std::shared_ptr<Buffer>& message) {
    if(std::dynamic_pointer_cast<ImgFrame>(message)) return DatatypeEnum::ImgFrame;
    if(std::dynamic_pointer_cast<IMUData>(message)) return DatatypeEnum::IMUData;
    if(std::dynamic_pointer_cast<EncodedFrame>(message)) return DatatypeEnum::EncodedFrame;
    if(std::dynamic_pointer_cast<PointCloudData>(message)) return DatatypeEnum::PointCloudData;
    return std::nullopt;
}

}  // namespace

void RecordMetadataOnly::run() {
    HandOffScope scope(*handOff_);
    utility::ByteRecorder recorder;
    std::optional<DatatypeEnum> recorded;
    const auto take = [&](const std::shared_ptr<Buffer>& message) {
        const auto kind = metadataKind(message);
        if(!recorded) {
            if(!kind) throw std::runtime_error("RecordMetadataOnly node does not support this type of message");
            const auto file = recordFile_.string();
            switch(*kind) {
                case DatatypeEnum::ImgFrame:
                    recorder.init<proto::img_frame::ImgFrame>(file, compressionLevel_, "img_frame");
                    break;
                case DatatypeEnum::IMUData:
                    recorder.init<proto::imu_data::IMUData>(file, compressionLevel_, "imu");
                    break;
                case DatatypeEnum::EncodedFrame:
                    recorder.init<proto::encoded_frame::EncodedFrame>(file, compressionLevel_, "encoded_frame");
                    break;
                default:
                    recorder.init<proto::point_cloud_data::PointCloudData>(file, compressionLevel_, "point_cloud");
                    break;
            }
            recorded = kind;
            if(logger) logger->trace("RecordMetadataOnly node detected stream type {}", static_cast<int>(*kind));
        } else if(kind != recorded) {
            // The file has the one schema of its first message: a message of another kind written
            // under it would be read back as that schema's, which it is not.
            throw std::runtime_error(fmt::format("RecordMetadataOnly node takes one type of message, that of the first ({}); got {}",
                                                 static_cast<int>(*recorded),
                                                 static_cast<int>(message->getDatatype())));
        }
        const auto* serializable = dynamic_cast<const ProtoSerializable*>(message.get());
        if(serializable == nullptr) throw std::runtime_error("RecordMetadataOnly unsupported message type");
        recorder.write(serializable->serializeProto(false));
    };
    recordUntilStopped(*this, *handOff_, [&] { recorder.flush(); }, take);
    // A file that cannot be finished is an error of the node (see RecordVideo::run).
    recorder.close();
}

void RecordMetadataOnly::onStart() {
    handOff_->starting();
}

void RecordMetadataOnly::onStop() {
    handOff_->ask(logger);
}

}  // namespace node
}  // namespace zel
