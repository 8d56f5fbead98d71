// An application for the recording fault tests, through the public headers only: records colour,
// the stereo pair (at the record sizes of a 320x180 colour and 160x100 mono output) and the IMU of the device named on its command line into ZELVIO_RECORD (the
// environment, set by the test) while it takes its own copies of the streams, prints "recording"
// once frames flow, and stops after the given seconds (0: runs until it is killed). Exit status 0
// when the pipeline stopped without an error, 1 with the error on standard error otherwise.
//
//   record_app <device> <seconds>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

int main(int argc, char** argv) {
    if(argc != 3) {
        std::fprintf(stderr, "usage: record_app <device> <seconds>\n");
        return 2;
    }
    const std::string deviceName = argv[1];
    const double seconds = std::stod(argv[2]);
    try {
        auto device = std::make_shared<zel::Device>(deviceName);
        zel::Pipeline pipeline(device);
        auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
        auto imu = pipeline.create<zel::node::IMU>();
        imu->enableIMUSensor({zel::IMUSensor::ACCELEROMETER_RAW, zel::IMUSensor::GYROSCOPE_RAW}, 100);
        std::vector<std::shared_ptr<zel::MessageQueue>> queues = {
            colour->requestOutput({320, 180}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
            left->requestOutput({160, 100}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
            right->requestOutput({160, 100}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false),
            imu->out.createOutputQueue(4, false),
        };
        pipeline.start();
        if(!queues.front()->get<zel::ImgFrame>()) throw std::runtime_error("no colour frame");
        std::printf("recording\n");
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        try {
            while(pipeline.isRunning() && (seconds <= 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds))) {
                bool any = false;
                for(auto& queue : queues) any = queue->tryGet() != nullptr || any;
                if(!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch(const zel::MessageQueue::QueueException&) {
            // The pipeline stopped on its own (a node failed): its stop says why.
        }
        pipeline.stop();
    } catch(const std::exception& e) {
        std::fprintf(stderr, "record_app: %s\n", e.what());
        return 1;
    }
    return 0;
}
