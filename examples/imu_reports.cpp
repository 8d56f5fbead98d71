// Prints accelerometer and gyroscope reports of the device's IMU.
//   imu_reports [number of batches]
#include <cstdio>
#include <stdexcept>
#include <string>

#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

constexpr example::Usage kUsage{"imu_reports [batches]",
                                "Prints accelerometer and gyroscope reports of the first device found, batches of five (default: 5 batches).\n",
                                1};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        // Argument 1 is the number of batches, 5 when it is left out.
        const int batches = example::numberArgument(argc, argv, 1, 5);
        zel::Pipeline pipeline(example::openDevice());  // the first device found
        auto imu = pipeline.create<zel::node::IMU>();
        imu->enableIMUSensor({zel::IMUSensor::ACCELEROMETER_RAW, zel::IMUSensor::GYROSCOPE_RAW}, 100);
        imu->setBatchReportThreshold(5);  // reports travel in batches of five
        imu->setMaxBatchReports(10);
        // The queue is created before the pipeline starts, so it is in place when the first
        // reports are sent.
        auto queue = imu->out.createOutputQueue();
        pipeline.start();
        // Counts messages, not reports: with five packets in each, the default of 5 prints 25
        // lines.
        for(int i = 0; i < batches; ++i) {
            // Held in a named variable because the inner loop and its references a and g point
            // into this message.
            const auto data = queue->get<zel::IMUData>();
            for(const auto& packet : data->packets) {
                const auto& a = packet.acceleroMeter;
                const auto& g = packet.gyroscope;
                // The sequence number is the accelerometer's; both readings come from the same
                // packet. A value of 9.81 prints as 9.810, padded to seven characters.
                std::printf("seq %5d  accelerometer [m/s^2] %7.3f %7.3f %7.3f  gyroscope [rad/s] %7.3f %7.3f %7.3f\n", a.sequence, a.x, a.y, a.z,
                            g.x, g.y, g.z);
            }
        }
        // Reached only once all batches are printed; an exception skips it and goes to the handler
        // below.
        pipeline.stop();
    } catch(const std::exception& e) {
        std::fprintf(stderr, "imu_reports: %s\n", example::withAdvice(e.what()).c_str());
        return 1;
    }
    return 0;
}
