// The main example: finds a device (the emulated one in the demo), streams a colour camera output
// and a stereo pair to the host, shows frames per second and latency per stream on one console
// line, saves the first frames of each stream as PNG files, and publishes the streams to the browser
// visualizer (http://localhost:8082, served by the library itself).
//
//   camera_stereo_live [device name or address] [seconds] [output folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Live figures of one stream: frames in the last second and the latest device-to-host latency.
struct StreamStats {
    std::shared_ptr<zel::MessageQueue> queue;
    // The stream's topic in the browser visualizer; null without one.
    std::shared_ptr<zel::MessageQueue> topic;
    std::uint64_t frames = 0;
    std::uint64_t framesThisWindow = 0;
    double fps = 0.0;
    double latencyMs = 0.0;
    int saved = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string deviceName = argc > 1 ? argv[1] : "127.0.0.1";
    const double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
    const std::filesystem::path folder = std::filesystem::absolute(argc > 3 ? argv[3] : "frames");
    constexpr int FramesToSave = 3;

    try {
        std::cout << "Looking for device " << deviceName << " ..." << std::endl;
        auto device = std::make_shared<zel::Device>(deviceName);
        std::cout << "Connected to " << device->getDeviceId() << std::endl;

        zel::Pipeline pipeline(device);
        auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);

        std::map<std::string, StreamStats> streams;
        streams["colour"].queue = colour->requestOutput({1280, 720}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        streams["left"].queue = left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
        streams["right"].queue = right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);

        // The browser visualizer on loopback; the example runs on without it when its ports are taken.
        std::unique_ptr<zel::RemoteConnection> visualizer;
        try {
            visualizer = std::make_unique<zel::RemoteConnection>();
            for(auto& [name, stats] : streams) stats.topic = visualizer->addTopic(name, name);
            std::cout << "Visualizer: open http://localhost:" << zel::RemoteConnection::DEFAULT_HTTP_PORT << " in your browser" << std::endl;
        } catch(const std::exception& e) {
            std::cout << "Visualizer not started: " << e.what() << std::endl;
        }

        std::filesystem::create_directories(folder);
        pipeline.start();
        const auto start = Clock::now();
        auto windowStart = start;
        while(pipeline.isRunning() && Clock::now() - start < std::chrono::duration<double>(seconds)) {
            bool any = false;
            for(auto& [name, stats] : streams) {
                auto frame = stats.queue->tryGet<zel::ImgFrame>();
                if(!frame) continue;
                any = true;
                if(stats.topic) stats.topic->send(frame);
                ++stats.frames;
                ++stats.framesThisWindow;
                // The device stamps frames on the clock the host shares with it.
                stats.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - frame->getTimestamp()).count();
                if(stats.saved < FramesToSave) {
                    const auto file = folder / (name + "_" + std::to_string(frame->getSequenceNum()) + ".png");
                    if(cv::imwrite(file.string(), frame->getCvFrame())) ++stats.saved;
                }
            }
            const auto now = Clock::now();
            const double window = std::chrono::duration<double>(now - windowStart).count();
            if(window >= 1.0) {
                for(auto& entry : streams) {
                    entry.second.fps = entry.second.framesThisWindow / window;
                    entry.second.framesThisWindow = 0;
                }
                windowStart = now;
                std::printf("\r[%4.1f s]", std::chrono::duration<double>(now - start).count());
                for(const auto& [name, stats] : streams) std::printf("  %s %5.1f fps %6.1f ms", name.c_str(), stats.fps, stats.latencyMs);
                std::fflush(stdout);
            }
            if(!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::printf("\n");
        pipeline.stop();
        for(const auto& [name, stats] : streams) {
            std::cout << name << ": " << stats.frames << " frames, " << stats.saved << " saved in " << folder.string() << std::endl;
            if(stats.frames == 0) {
                std::cerr << "no frames arrived on " << name << std::endl;
                return 1;
            }
        }
    } catch(const std::exception& e) {
        std::cerr << "camera_stereo_live: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
