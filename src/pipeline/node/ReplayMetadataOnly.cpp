// Replay of whole messages from an MCAP file, and the rebuilding of library messages from records.
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "EncodedFrame.pb.h"
#include "IMUData.pb.h"
#include "ImageAnnotations.pb.h"
#include "ImgDetections.pb.h"
#include "ImgFrame.pb.h"
#include "NNData.pb.h"
#include "PointCloudData.pb.h"
#include "RGBDData.pb.h"
#include "ReplayClock.hpp"
#include "ReplayPass.hpp"
#include "SegmentationMask.pb.h"
#include "SpatialImgDetections.pb.h"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "pipeline/datatype/TimeSpan.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/utility/ByteRecorder.hpp"

namespace zel {
namespace node {

namespace {

// The highest datatype number getProtoMessage() takes for a known type. It has to name the last
// enumerator: a type numbered above it would give a null result there instead of the "cannot
// replay" error.
constexpr std::int32_t LastDatatype = static_cast<std::int32_t>(DatatypeEnum::MultiDeviceCalibrationResult);

// Reads the next record as a P and moves it to the heap behind the common protobuf base. Null
// means the player had no further record, which run() takes as the end of the pass.
template <typename P>
std::shared_ptr<google::protobuf::Message> nextAs(utility::BytePlayer& player) {
    auto message = player.next<P>();
    if(!message) return nullptr;
    return std::make_shared<P>(std::move(*message));
}

// The message must be of the protobuf type that belongs to T. getMessage() ensures this only when
// it gets the same datatype that getProtoMessage() was called with.
template <typename T>
std::shared_ptr<Buffer> rebuilt(const google::protobuf::Message& message) {
    auto object = std::make_shared<T>();
    utility::setProtoMessage<T>(*object, &message, false);
    return object;
}

std::string cannotReplay(DatatypeEnum type) {
    return fmt::format("Cannot replay message type: {}", static_cast<std::int32_t>(type));
}

// Moves a time by `offset`, stopping at the clock's ends as the message's own times do; a time past
// what nanoseconds hold stays as it was, and so does every time of the first pass (no offset),
// exactly as recorded.
void shiftTime(Timestamp& time, std::chrono::nanoseconds offset) {
    if(offset.count() == 0) return;
    std::int64_t ns = 0;
    // Seconds are turned into nanoseconds with overflow checks, as a file may hold any value:
    // 9,300,000,000 s would need 9.3e18 ns, above the 64-bit limit of about 9.22e18, so such a
    // time is left alone.
    if(__builtin_mul_overflow(time.sec, std::int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, time.nsec, &ns)) return;
    time.set(Buffer::SteadyTimePoint(std::chrono::nanoseconds(impl::shiftNs(ns, offset.count()))));
}

// How far the replay clock moved a time.
std::chrono::nanoseconds movedBy(Buffer::SteadyTimePoint from, Buffer::SteadyTimePoint to) {
    // Measured from the times before and after the rewrite, positive when the time moved forward.
    // The host and device times are measured separately: the clock applies one offset to both, but
    // either may stop at the clock's end and so move less.
    return std::chrono::nanoseconds(impl::spanNs(from.time_since_epoch().count(), to.time_since_epoch().count()));
}

// The reports inside a replayed IMU message go with it from pass to pass: their times move as far
// as the message's, and each sensor's numbers by the span of numbers the sensor took in one pass.
// Left as recorded, every pass would repeat the first pass's report times and numbers while the
// messages carrying them went on, and the samples would lose their times to the replayed frames.
// A report without any time belongs to a sensor the IMU did not enable and stays as it is.
class ImuReportShift {
   public:
    // Each kind of report keeps its own slot in sensors_, because the sensors number their reports
    // independently; the slot must stay the same for every packet.
    void apply(IMUData& data, std::chrono::nanoseconds timestampOffset, std::chrono::nanoseconds deviceOffset) {
        for(auto& packet : data.packets) {
            shift(packet.acceleroMeter, sensors_[0], timestampOffset, deviceOffset);
            shift(packet.gyroscope, sensors_[1], timestampOffset, deviceOffset);
            shift(packet.magneticField, sensors_[2], timestampOffset, deviceOffset);
            shift(packet.rotationVector, sensors_[3], timestampOffset, deviceOffset);
        }
    }

    void newPass() {
        firstPass_ = false;
        for(auto& sensor : sensors_) {
            // Numbers 10 to 19 in the first pass give a span of 19 - 10 + 1 = 10, so the second
            // pass runs from 20 to 29 and, with the offset grown to 20, the third from 30 to 39. A
            // sensor not seen in the first pass keeps offset 0.
            if(sensor.seen) sensor.offset += sensor.highest - sensor.lowest + 1;
        }
    }

   private:
    // lowest and highest are recorded numbers, both inclusive, and are gathered in the first pass
    // only. They and the offset are 64 bits wide, so the span of a sensor's 32-bit numbers cannot
    // overflow.
    struct Sensor {
        bool seen = false;
        std::int64_t lowest = 0;
        std::int64_t highest = 0;
        std::int64_t offset = 0;
    };

    static bool noTime(const Timestamp& time) {
        return time.sec == 0 && time.nsec == 0;
    }

    void shift(IMUReport& report, Sensor& sensor, std::chrono::nanoseconds timestampOffset, std::chrono::nanoseconds deviceOffset) {
        // Both times have to be zero for the report to be skipped; it then doesn't count towards
        // the sensor's range either.
        if(noTime(report.timestamp) && noTime(report.tsDevice)) return;
        // The range is taken before the number below is changed, and min and max are used so that
        // reports out of order still give the full span. Later passes read the same records again
        // and need no new measurement.
        if(firstPass_) {
            sensor.lowest = sensor.seen ? std::min<std::int64_t>(sensor.lowest, report.sequence) : report.sequence;
            sensor.highest = sensor.seen ? std::max<std::int64_t>(sensor.highest, report.sequence) : report.sequence;
            sensor.seen = true;
        }
        // The sensor's numbers wrap as its 32 bits do.
        report.sequence = static_cast<std::int32_t>(static_cast<std::uint32_t>(report.sequence) + static_cast<std::uint32_t>(sensor.offset));
        shiftTime(report.timestamp, timestampOffset);
        shiftTime(report.tsDevice, deviceOffset);
    }

    // Cleared by the first newPass() and never set again, so an object serves one replay of one
    // recording.
    bool firstPass_ = true;
    std::array<Sensor, 4> sensors_{};
};

}  // namespace

// Reads one record as the protobuf type of the given datatype, advancing the player. Each type
// handled here needs its counterpart in getMessage(), or its records could be read but not
// rebuilt.
std::shared_ptr<google::protobuf::Message> getProtoMessage(utility::BytePlayer& player, DatatypeEnum type) {
    switch(type) {
        case DatatypeEnum::ImgFrame:
            return nextAs<proto::img_frame::ImgFrame>(player);
        case DatatypeEnum::EncodedFrame:
            return nextAs<proto::encoded_frame::EncodedFrame>(player);
        case DatatypeEnum::SegmentationMask:
            return nextAs<proto::segmentation_mask::SegmentationMask>(player);
        case DatatypeEnum::NNData:
            return nextAs<proto::nn_data::NNData>(player);
        case DatatypeEnum::ImgDetections:
            return nextAs<proto::img_detections::ImgDetections>(player);
        case DatatypeEnum::SpatialImgDetections:
            return nextAs<proto::spatial_img_detections::SpatialImgDetections>(player);
        case DatatypeEnum::IMUData:
            return nextAs<proto::imu_data::IMUData>(player);
        case DatatypeEnum::PointCloudData:
            return nextAs<proto::point_cloud_data::PointCloudData>(player);
        case DatatypeEnum::RGBDData:
            return nextAs<proto::rgbd_data::RGBDData>(player);
        case DatatypeEnum::ImgAnnotations:
            return nextAs<proto::image_annotations::ImageAnnotations>(player);
        default:
            break;
    }
    const auto value = static_cast<std::int32_t>(type);
    // A number outside the enum gives null, while a known datatype without a case above, such as
    // MultiDeviceCalibrationResult, throws.
    if(value < 0 || value > LastDatatype) return nullptr;
    throw std::runtime_error(cannotReplay(type));
}

std::shared_ptr<Buffer> getMessage(const std::shared_ptr<google::protobuf::Message>& message, DatatypeEnum type) {
    // The end of a recording is a null record, so callers must test for it before they come here,
    // as run() does.
    if(!message) throw std::invalid_argument("getMessage: no protobuf message");
    switch(type) {
        case DatatypeEnum::ImgFrame:
            return rebuilt<ImgFrame>(*message);
        case DatatypeEnum::EncodedFrame:
            return rebuilt<EncodedFrame>(*message);
        case DatatypeEnum::SegmentationMask:
            return rebuilt<SegmentationMask>(*message);
        case DatatypeEnum::NNData:
            return rebuilt<NNData>(*message);
        case DatatypeEnum::ImgDetections:
            return rebuilt<ImgDetections>(*message);
        case DatatypeEnum::SpatialImgDetections:
            return rebuilt<SpatialImgDetections>(*message);
        case DatatypeEnum::IMUData:
            return rebuilt<IMUData>(*message);
        case DatatypeEnum::PointCloudData:
            return rebuilt<PointCloudData>(*message);
        case DatatypeEnum::RGBDData:
            return rebuilt<RGBDData>(*message);
        case DatatypeEnum::ImgAnnotations:
            return rebuilt<ImgAnnotations>(*message);
        default:
            throw std::runtime_error(cannotReplay(type));
    }
}

// An RGBD message carries its colour and depth frames with times and numbers of their own, which
// ReplayClock::rewrite() does not touch. They are moved by the same offsets as the message and not
// set to its values, so their distances to it stay: with an offset of 100, message 5 becomes 105
// and a child numbered 4 becomes 104.
void offsetRGBDChildFrameMetadata(const std::shared_ptr<Buffer>& message,
                                  long sequenceOffset,
                                  std::chrono::nanoseconds timestampOffset,
                                  std::chrono::nanoseconds deviceTimestampOffset) {
    const auto rgbd = std::dynamic_pointer_cast<RGBDData>(message);
    // Any other message type, or a null pointer, is left as it is, so run() can call this for
    // every message.
    if(!rgbd) return;
    const auto moved = [](Buffer::SteadyTimePoint time, std::chrono::nanoseconds offset) {
        return Buffer::SteadyTimePoint(std::chrono::nanoseconds(impl::shiftNs(time.time_since_epoch().count(), offset.count())));
    };
    const auto shift = [&](Buffer& frame) {
        frame.setSequenceNum(impl::shiftSequence(frame.getSequenceNum(), sequenceOffset));
        frame.setTimestamp(moved(frame.getTimestamp(), timestampOffset));
        frame.setTimestampDevice(moved(frame.getTimestampDevice(), deviceTimestampOffset));
    };
    for(const auto& child : {rgbd->getRGBFrame(), rgbd->getDepthFrame()}) {
        if(!child) continue;
        // The child may hold one of several frame types; the visit reaches the frame through its
        // pointer, so the change lands in the frame the message refers to.
        std::visit([&](const auto& frame) { shift(*frame); }, *child);
    }
}

ReplayMetadataOnly& ReplayMetadataOnly::setReplayFile(const std::filesystem::path& path) {
    replayFile_ = path;
    return *this;
}

std::filesystem::path ReplayMetadataOnly::getReplayFile() const {
    return replayFile_;
}

ReplayMetadataOnly& ReplayMetadataOnly::setFps(float fps) {
    // Zero, negative values and NaN all clear the rate, and the replay then follows the recorded
    // device timestamps. getFps() reports a cleared rate as 0.
    if(fps > 0.0f) {
        fps_ = fps;
    } else {
        fps_.reset();
    }
    return *this;
}

float ReplayMetadataOnly::getFps() const {
    return fps_.value_or(0.0f);
}

ReplayMetadataOnly& ReplayMetadataOnly::setLoop(bool loop) {
    loop_ = loop;
    return *this;
}

bool ReplayMetadataOnly::getLoop() const {
    return loop_;
}

void ReplayMetadataOnly::run() {
    if(replayFile_.empty()) throw std::runtime_error("ReplayMetadataOnly node requires replayFile to be set");
    utility::BytePlayer player;
    std::string schemaName;
    try {
        schemaName = player.init(replayFile_.string());
    } catch(const std::exception& e) {
        // The actual cause appears only in this log line; the exception below carries the same
        // text for every failure to open or read the file.
        if(logger) logger->warn("Metadata not replaying: {}", e.what());
        throw std::runtime_error("Metadata file not found");
    }
    // The datatype is derived once from the file's schema name, and every record is then parsed as
    // that one type.
    const auto datatype = utility::schemaNameToDatatype(schemaName);
    // Created after the file is open, because the clock's first due time counts from its
    // construction: time spent opening the file does not use up the wait before the first message.
    ReplayClock clock(fps_);
    // Zero means that no common duration was given; the clock then continues one interval after
    // the last message unless the measurement below sets a duration.
    clock.setPassDuration(commonPassDuration_);
    ImuReportShift reports;
    // Without a pass given by the pipeline's replay, the first pass measures its own: each pass then
    // starts one interval after the latest time of the last, which for an IMU may be a report's.
    PassMeter meter;
    bool firstPass = true;
    // Stays true until a message has been sent, which tells an empty recording from the end of a
    // pass. Without it, a looped empty file would restart forever.
    bool first = true;
    while(mainLoop()) {
        if(!utility::deserializationSupported(datatype)) throw std::runtime_error("Invalid message type. Cannot replay");
        const auto record = getProtoMessage(player, datatype);
        if(!record) {
            if(first) throw std::runtime_error("Metadata file contains no messages");
            if(!loop_) {
                // Without looping, the end of this recording stops the whole pipeline, not just
                // this node.
                stopPipeline();
                break;
            }
            // Measured once, when the first pass is complete, and set before clock.newPass(),
            // which already uses the duration to place the second pass.
            if(firstPass && commonPassDuration_.count() == 0) {
                if(const auto span = meter.span(ReplayClock::rateInterval(fps_).value_or(ReplayClock::DefaultIntervalMs))) clock.setPassDuration(span->duration);
            }
            firstPass = false;
            // The clock and the IMU reports must both move on before the next record is handled,
            // or its message would be rewritten with the offsets of the pass just finished.
            clock.newPass();
            reports.newPass();
            player.restart();
            continue;
        }
        const auto message = getMessage(record, datatype);
        // Added before the rewrite, so the meter sees the times as recorded.
        if(firstPass) meter.add(*message);
        // The recorded values have to be saved here, since rewrite() overwrites them in the
        // message and the offsets below are differences from them.
        const auto sequence = message->getSequenceNum();
        const auto timestamp = message->getTimestamp();
        const auto device = message->getTimestampDevice();
        clock.rewrite(*message);
        const auto timestampOffset = movedBy(timestamp, message->getTimestamp());
        const auto deviceOffset = movedBy(device, message->getTimestampDevice());
        offsetRGBDChildFrameMetadata(message, static_cast<long>(impl::sequenceSpan(sequence, message->getSequenceNum())), timestampOffset, deviceOffset);
        // The cast holds because getMessage() builds an IMUData for exactly this datatype.
        if(datatype == DatatypeEnum::IMUData) reports.apply(static_cast<IMUData&>(*message), timestampOffset, deviceOffset);
        // Comes after the rewrite, as the clock compares the new device timestamp with the one
        // kept by sent(). Recorded device times of 100 ms and 150 ms make the second message due
        // 50 ms after the first was due. With a fixed rate in effect this returns at once.
        clock.waitBefore(*message, [this] { return isRunning(); });
        {
            auto event = outputBlockEvent();
            out.send(message);
        }
        // Sleeps only when a fixed rate is in effect, so each message is paced either here or
        // before its send, never twice. A rate of 10 gives 1000 / 10 = 100 ms between due times.
        clock.waitAfter(false, [this] { return isRunning(); });
        // Keeps the rewritten device timestamp as the start of the next gap. It carries over into
        // a new pass, so the step from the last message to the first one of the next pass is paced
        // like any other.
        clock.sent(*message);
        first = false;
    }
}

}  // namespace node
}  // namespace zel
