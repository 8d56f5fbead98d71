// The IMU and the video encoder on the emulated device, end to end through a host pipeline: IMU
// reports arrive at the rates each sensor was given (measured on the device clock, so a busy host
// does not blur them), and the encoder's output, written to a file, is a stream ffprobe decodes to
// as many pictures of the camera's size as were received.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace zel {
namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if(!pipe) return out;
    char buffer[256];
    while(std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

std::int64_t nanoseconds(const Timestamp& t) {
    return t.sec * 1000000000 + t.nsec;
}

class DeviceEndToEnd : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        emulator = std::make_unique<test::Emulator>();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// One sensor's reports as they arrived: device stamps and the sensor's own report counter.
struct Reports {
    std::vector<std::int64_t> stamps;
    std::vector<std::int32_t> sequences;

    void add(const IMUReport& report) {
        if(nanoseconds(report.tsDevice) == 0) return;  // the sensor had no report in this packet
        stamps.push_back(nanoseconds(report.tsDevice));
        sequences.push_back(report.sequence);
    }
    double rateHz() const {
        return static_cast<double>(stamps.size() - 1) * 1e9 / static_cast<double>(stamps.back() - stamps.front());
    }
};

TEST_F(DeviceEndToEnd, ImuReportsArriveAtEachSensorsRate) {
    Pipeline pipeline(device);
    auto imu = pipeline.create<node::IMU>();
    imu->enableIMUSensor(IMUSensor::ACCELEROMETER_RAW, 100);
    imu->enableIMUSensor(IMUSensor::GYROSCOPE_RAW, 200);
    imu->setBatchReportThreshold(5);
    imu->setMaxBatchReports(20);
    // A blocking queue: the host keeps every batch, so the counters below must have no gaps.
    auto queue = imu->out.createOutputQueue(64, true);
    pipeline.start();

    Reports accelerometer;
    Reports gyroscope;
    int batches = 0;
    while(accelerometer.stamps.size() < 100 || gyroscope.stamps.size() < 200) {
        bool timedOut = false;
        const auto data = queue->get<IMUData>(zel::test::patience(), timedOut);
        ASSERT_FALSE(timedOut) << "no IMU data within 5 s after " << batches << " batches\n" << emulator->log();
        ASSERT_TRUE(data);
        ASSERT_FALSE(data->packets.empty());
        // Batches wait for the threshold and never exceed the maximum.
        ASSERT_GE(data->packets.size(), 5u);
        ASSERT_LE(data->packets.size(), 20u);
        ++batches;
        for(const auto& packet : data->packets) {
            accelerometer.add(packet.acceleroMeter);
            gyroscope.add(packet.gyroscope);
        }
    }
    pipeline.stop();

    // Rates from the first to the last stamp over a second or more of device time; stamps and
    // counters both run without gaps or repeats.
    EXPECT_NEAR(accelerometer.rateHz(), 100.0, 1.0);
    EXPECT_NEAR(gyroscope.rateHz(), 200.0, 2.0);
    for(const Reports* sensor : {&accelerometer, &gyroscope}) {
        for(std::size_t i = 1; i < sensor->stamps.size(); ++i) {
            ASSERT_GT(sensor->stamps[i], sensor->stamps[i - 1]) << "report " << i;
            ASSERT_EQ(sensor->sequences[i], sensor->sequences[i - 1] + 1) << "report " << i;
        }
    }
}

struct EncoderCase {
    VideoEncoderProperties::Profile profile;
    const char* format;  // ffprobe's name of the raw stream
    const char* codec;   // ffprobe's codec name
    EncodedFrame::Profile encodedProfile;
};

TEST_F(DeviceEndToEnd, EncodedCameraFramesDecodeWithFfmpeg) {
    const EncoderCase cases[] = {
        {VideoEncoderProperties::Profile::H264_MAIN, "h264", "h264", EncodedFrame::Profile::AVC},
        {VideoEncoderProperties::Profile::MJPEG, "mjpeg", "mjpeg", EncodedFrame::Profile::JPEG},
    };
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 240;
    constexpr int frames = 12;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::shared_ptr<EncodedFrame>> received;
        {
            // Stopping a pipeline closes its device: each case opens the emulated device again.
            if(device->isClosed()) device = std::make_shared<Device>(emulator->deviceInfo());
            Pipeline pipeline(device);
            auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
            auto* output = camera->requestOutput({width, height}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 30.0f);
            auto encoder = pipeline.create<node::VideoEncoder>()->build(*output);
            encoder->setDefaultProfilePreset(30.0f, c.profile);
            auto queue = encoder->out.createOutputQueue(frames, true);
            pipeline.start();
            while(received.size() < static_cast<std::size_t>(frames)) {
                bool timedOut = false;
                auto frame = queue->get<EncodedFrame>(zel::test::patience(), timedOut);
                ASSERT_FALSE(timedOut) << "no encoded frame within 10 s after " << received.size() << "\n" << emulator->log();
                ASSERT_TRUE(frame);
                received.push_back(frame);
            }
            pipeline.stop();
        }

        const auto path = std::filesystem::temp_directory_path() / ("zel_e2e_" + std::to_string(::getpid()) + "." + c.format);
        {
            std::ofstream file(path, std::ios::binary);
            for(const auto& frame : received) {
                EXPECT_EQ(frame->getProfile(), c.encodedProfile);
                EXPECT_EQ(frame->getWidth(), width);
                EXPECT_EQ(frame->getHeight(), height);
                file.write(reinterpret_cast<const char*>(frame->getData().data()), static_cast<std::streamsize>(frame->getData().size()));
            }
        }
        const auto probe = run("ffprobe -v error -f " + std::string(c.format) +
                               " -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path.string());
        std::filesystem::remove(path);
        EXPECT_EQ(probe, std::string(c.codec) + "," + std::to_string(width) + "," + std::to_string(height) + "," + std::to_string(frames) + "\n");
    }
}

}  // namespace
}  // namespace zel
