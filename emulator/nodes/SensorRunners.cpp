// The IMU and the video encoder of the emulated device.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "scene/ImuReports.hpp"
#include "scene/VideoEncoding.hpp"
#include "zelvio/properties/IMUProperties.hpp"
#include "zelvio/properties/VideoEncoderProperties.hpp"

namespace zel {
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

class ImuRunner final : public ThreadedRunner {
   public:
    ImuRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), context_(context) {
        properties_ = decodeProperties<IMUProperties>(spec);
        declareOutput("", "out");
        mockIn_ = declareInput("", "mockIn", true, 3);
        for(const auto& sensor : properties_.imuSensors) {
            const double rate = sensor.reportRate;
            switch(sensor.sensorId) {
                case IMUSensor::ACCELEROMETER:
                case IMUSensor::ACCELEROMETER_RAW:
                case IMUSensor::LINEAR_ACCELERATION:
                case IMUSensor::GRAVITY:
                    rates_.accelerometerHz = std::max(rates_.accelerometerHz, rate);
                    break;
                case IMUSensor::GYROSCOPE_CALIBRATED:
                case IMUSensor::GYROSCOPE_UNCALIBRATED:
                case IMUSensor::GYROSCOPE_RAW:
                    rates_.gyroscopeHz = std::max(rates_.gyroscopeHz, rate);
                    break;
                case IMUSensor::ROTATION_VECTOR:
                case IMUSensor::GAME_ROTATION_VECTOR:
                case IMUSensor::GEOMAGNETIC_ROTATION_VECTOR:
                case IMUSensor::ARVR_STABILIZED_ROTATION_VECTOR:
                case IMUSensor::ARVR_STABILIZED_GAME_ROTATION_VECTOR:
                    rates_.rotationVectorHz = std::max(rates_.rotationVectorHz, rate);
                    break;
                default:
                    // The emulated IMU has no magnetometer: those reports stay empty, and are named
                    // when the node starts.
                    absent_.push_back(sensor.sensorId);
                    break;
            }
        }
    }

   private:
    // The highest rate each part of the emulated IMU reports at, as a sensor that samples no faster.
    static constexpr double AccelerometerMaxHz = 500.0;
    static constexpr double GyroscopeMaxHz = 400.0;
    static constexpr double RotationVectorMaxHz = 400.0;

    // A rate above what the sensor samples is reported at the sensor's highest, as the device's IMU
    // takes the nearest rate it has; unbounded, a rate of millions of reports a second made the
    // reports faster than they could be sent and held each one due since the pipeline started.
    void limitRates() {
        const auto limit = [this](const char* sensor, double& hz, double maxHz) {
            if(hz <= maxHz) return;
            spdlog::warn("IMU (id {}): {} report rate {} Hz is above the sensor's {} Hz; it reports at {} Hz", spec_.id, sensor, hz, maxHz, maxHz);
            hz = maxHz;
        };
        limit("accelerometer", rates_.accelerometerHz, AccelerometerMaxHz);
        limit("gyroscope", rates_.gyroscopeHz, GyroscopeMaxHz);
        limit("rotation vector", rates_.rotationVectorHz, RotationVectorMaxHz);
    }

    // A sensor the IMU has not gives no reports; said once, so that an application waiting for
    // them learns why.
    void nameAbsentSensors() const {
        for(const IMUSensor sensor : absent_) {
            const char* magnetometer = sensor == IMUSensor::MAGNETOMETER_CALIBRATED     ? "MAGNETOMETER_CALIBRATED"
                                       : sensor == IMUSensor::MAGNETOMETER_UNCALIBRATED ? "MAGNETOMETER_UNCALIBRATED"
                                       : sensor == IMUSensor::MAGNETOMETER_RAW          ? "MAGNETOMETER_RAW"
                                                                                        : nullptr;
            if(magnetometer != nullptr) {
                spdlog::warn("IMU (id {}): {} gives no reports: the IMU has no magnetometer", spec_.id, magnetometer);
            } else {
                spdlog::warn("IMU (id {}): sensor {} gives no reports: the IMU has no such sensor", spec_.id, static_cast<std::int32_t>(sensor));
            }
        }
    }

    void loop() override {
        if(isConnected({"", "mockIn"})) {
            // A replay stands in for the sensor: its reports go out as they were recorded, and
            // nothing is measured meanwhile.
            while(running()) {
                if(const auto replayed = mockIn_->get<IMUData>()) send({"", "out"}, replayed);
            }
            return;
        }
        if(context_.sensorFaults.value("imuSilent", false)) {
            // A scripted IMU that never reports: idle until stopped.
            while(sleepUntil(Clock::now() + std::chrono::milliseconds(100))) {
            }
            return;
        }
        limitRates();
        nameAbsentSensors();
        ImuReports reports(rates_, context_.sceneStart);
        // Reports before the pipeline started are history the device never measured.
        reports.advance(Clock::now());
        const std::size_t threshold = static_cast<std::size_t>(std::max(1, properties_.batchReportThreshold));
        const std::size_t maxBatch = static_cast<std::size_t>(std::max<std::int32_t>(static_cast<std::int32_t>(threshold), properties_.maxBatchReports));
        std::vector<IMUPacket> pending;
        std::int64_t sequence = 0;
        while(running()) {
            const auto due = reports.nextDue();
            if(due == Clock::time_point::max()) {
                sleepUntil(Clock::now() + std::chrono::hours(1));
                continue;
            }
            if(!sleepUntil(due)) return;
            for(auto& packet : reports.advance(Clock::now())) pending.push_back(packet);
            while(pending.size() >= threshold) {
                const std::size_t n = std::min(pending.size(), maxBatch);
                auto data = std::make_shared<IMUData>();
                data->packets.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
                data->setSequenceNum(sequence++);
                const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
                data->setTimestamp(now);
                data->setTimestampDevice(now);
                send({"", "out"}, data);
            }
        }
    }

    RunnerContext& context_;
    IMUProperties properties_;
    ImuRates rates_;
    std::vector<IMUSensor> absent_;
    std::shared_ptr<MessageQueue> mockIn_;
};

EncoderSettings::Codec codecOf(VideoEncoderProperties::Profile profile) {
    switch(profile) {
        case VideoEncoderProperties::Profile::H264_HIGH:
            return EncoderSettings::Codec::H264_HIGH;
        case VideoEncoderProperties::Profile::H264_MAIN:
            return EncoderSettings::Codec::H264_MAIN;
        case VideoEncoderProperties::Profile::H265_MAIN:
            return EncoderSettings::Codec::H265_MAIN;
        case VideoEncoderProperties::Profile::MJPEG:
            return EncoderSettings::Codec::MJPEG;
        default:
            return EncoderSettings::Codec::H264_BASELINE;
    }
}

class VideoEncoderRunner final : public ThreadedRunner {
   public:
    VideoEncoderRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<VideoEncoderProperties>(spec);
        in_ = declareInput("", "in", true, 3);
        declareOutput("", "out");
        declareOutput("", "bitstream");
    }

   private:
    void loop() override {
        const bool takesBFrames = properties_.profile != VideoEncoderProperties::Profile::H264_BASELINE && properties_.profile != VideoEncoderProperties::Profile::MJPEG;
        if(takesBFrames && properties_.numBFrames > EncoderSettings::MaxBFrames) {
            spdlog::warn("VideoEncoder (id {}): {} B-frames asked; the encoder puts at most {} between reference frames", spec_.id, properties_.numBFrames,
                         EncoderSettings::MaxBFrames);
        }
        std::unique_ptr<VideoEncoding> encoder;
        while(running()) {
            const auto frame = in_->get<ImgFrame>();
            if(!frame) continue;
            std::vector<std::shared_ptr<EncodedFrame>> codedFrames;
            try {
                codedFrames = encode(encoder, *frame);
            } catch(const std::exception& e) {
                refuse(*frame, e.what());
                continue;
            }
            if(encoder) refused_.clear();
            for(const auto& coded : codedFrames) {
                send({"", "out"}, coded);
                if(hasConsumers({"", "bitstream"})) {
                    auto bitstream = std::make_shared<ImgFrame>();
                    bitstream->setMetadata(coded->getImgFrameMeta());
                    bitstream->setType(ImgFrame::Type::BITSTREAM);
                    bitstream->setData(std::vector<std::uint8_t>(coded->getData().begin(), coded->getData().end()));
                    send({"", "bitstream"}, bitstream);
                }
            }
        }
    }

    // A frame the encoder cannot take (its type, its payload) is skipped, as the device's encoder
    // skips it, and the frames after it are coded. Frames of a size the encoder cannot open for are
    // all skipped. Either is said once under the node's name, and again only for another reason
    // or after frames were coded in between: at 30 frames a second a line a frame floods the log.
    void refuse(const ImgFrame& frame, const std::string& reason) {
        if(reason == refused_) return;
        refused_ = reason;
        if(unopened_) {
            spdlog::error("VideoEncoder (id {}): frames of {} x {} are not coded: {}", spec_.id, frame.getWidth(), frame.getHeight(), reason);
        } else {
            spdlog::warn("VideoEncoder (id {}): frame {} skipped: {}", spec_.id, frame.getSequenceNum(), reason);
        }
    }

    // The frames coded from `frame`. The encoder takes the size of the first frame, and starts over
    // when it changes. Settings it cannot open with stay refused for frames of that size (the
    // properties do not change while the pipeline runs): reopening the codec for each of them cost
    // a codec set-up a frame and gave nothing.
    std::vector<std::shared_ptr<EncodedFrame>> encode(std::unique_ptr<VideoEncoding>& encoder, const ImgFrame& frame) {
        const int width = static_cast<int>(frame.getWidth()), height = static_cast<int>(frame.getHeight());
        if(!encoder || width != settings_.width || height != settings_.height) {
            encoder.reset();
            if(unopened_ && width == settings_.width && height == settings_.height) throw std::runtime_error(refused_);
            unopened_ = false;
            settings_.codec = codecOf(properties_.profile);
            settings_.width = width;
            settings_.height = height;
            settings_.frameRate = properties_.frameRate > 0.0f ? properties_.frameRate : 30.0f;
            settings_.bitrate = std::max(0, properties_.bitrate);
            settings_.keyframeFrequency = std::max(1, properties_.keyframeFrequency);
            settings_.numBFrames = std::max(0, properties_.numBFrames);
            settings_.quality = properties_.quality;
            settings_.lossless = properties_.lossless;
            try {
                encoder = std::make_unique<VideoEncoding>(settings_);
            } catch(...) {
                unopened_ = true;
                throw;
            }
        }
        return encoder->encode(frame);
    }

    VideoEncoderProperties properties_;
    EncoderSettings settings_;
    // No encoder could be opened for frames of the size in `settings_`.
    bool unopened_ = false;
    // Why the frame before was refused; empty once one is coded.
    std::string refused_;
    std::shared_ptr<MessageQueue> in_;
};

}  // namespace

void addSensorRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["IMU"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ImuRunner>(spec, context); };
    factories["VideoEncoder"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<VideoEncoderRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
