// The main example, the pipeline a user of a stereo AI camera builds first: the colour camera with a
// detection network's boxes on it, depth from the stereo pair and the point cloud made from that
// depth on the host. It shows frames per second and latency per stream on one console line, saves
// the first colour and depth frames as PNG files, and publishes everything to the browser
// visualizer (http://localhost:8082, served by the library itself).
//
//   camera_stereo_live [device name or address, "" for the first found] [seconds] [output folder] [detection model]
//
// The detection model is a file the device's network runs (the demo hands the emulator one it
// knows); without it the colour stream goes out without boxes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Live figures of one stream: messages in the last second and the latest device-to-host latency.
struct StreamStats {
    std::shared_ptr<zel::MessageQueue> queue;
    // The stream's topic in the browser visualizer; null without one.
    std::shared_ptr<zel::MessageQueue> topic;
    std::uint64_t messages = 0;
    std::uint64_t messagesThisWindow = 0;
    double fps = 0.0;
    double latencyMs = 0.0;
    int saved = 0;
    // The browser is sent at most one message of the stream per interval (zero: every message).
    std::chrono::milliseconds publishInterval{0};
    Clock::time_point lastPublished;
};

double secondsArgument(int argc, char** argv, int index, double fallback) {
    if(argc <= index) return fallback;
    std::size_t used = 0;
    try {
        const double value = std::stod(argv[index], &used);
        if(argv[index][used] == '\0' && value > 0 && std::isfinite(value)) return value;
    } catch(const std::exception&) {
        // reported below
    }
    throw std::runtime_error("argument " + std::to_string(index) + " is not a positive number of seconds: '" + argv[index] + "'");
}

constexpr example::Usage kUsage{"camera_stereo_live [device name or address] [seconds] [output folder] [detection model]",
                                "The colour camera with a detection network's boxes, depth from the stereo pair and a point cloud, with frame\n"
                                "rates and latencies per stream each second, published to the browser visualizer (http://localhost:8082).\n"
                                "The device: a name or address, \"\" for the first found; seconds: how long to run (default 10); the\n"
                                "output folder takes the first colour and depth frames as PNG files (default: frames); the detection model\n"
                                "is a file the device's network runs (without it the colour stream goes out without boxes).\n",
                                4};

}  // namespace

int main(int argc, char** argv) {
    constexpr int FramesToSave = 3;
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        const std::string deviceName = argc > 1 ? argv[1] : "";
        const double seconds = secondsArgument(argc, argv, 2, 10.0);
        const std::filesystem::path model = example::inputFileArgument(argc, argv, 4, "detection model");
        const std::filesystem::path folder = example::outputFolderArgument(argc, argv, 3, "frames");

        auto device = example::openDevice(deviceName);
        std::cout << "Connected to " << device->getDeviceId() << std::endl;

        zel::Pipeline pipeline(device);
        // The page shows each node's state when the pipeline reports it.
        pipeline.enablePipelineDebugging();
        auto colourCamera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto* colour = colourCamera->requestOutput({640, 400}, zel::ImgFrame::Type::BGR888i, zel::ImgResizeMode::CROP, 30.0f);
        // Depth from the device's first stereo pair, aligned to nothing (the left view's geometry).
        auto stereo = pipeline.create<zel::node::StereoDepth>()->build(true, zel::node::StereoDepth::PresetMode::DEFAULT, {640, 400}, 30.0f);
        auto cloud = pipeline.create<zel::node::PointCloud>();
        cloud->setRunOnHost(true);
        stereo->depth.link(cloud->inputDepth);

        std::map<std::string, StreamStats> streams;
        streams["colour"].queue = colour->createOutputQueue(4, false);
        streams["depth"].queue = stereo->depth.createOutputQueue(4, false);
        streams["pointcloud"].queue = cloud->outputPointCloud.createOutputQueue(4, false);
        // The browser visualizer takes in some 50 MB/s beside its drawing: the colour stream with its
        // boxes goes at the camera's rate, the depth frame (0.5 MB) and the cloud of its points
        // (about 2 MB) ten times a second. More would only make the server skip messages for the page.
        streams["depth"].publishInterval = std::chrono::milliseconds(100);
        streams["pointcloud"].publishInterval = std::chrono::milliseconds(100);
        if(!model.empty()) {
            // The network reads the colour frames; its raw output becomes boxes in the parser.
            auto network = pipeline.create<zel::node::NeuralNetwork>();
            network->setModelPath(model);
            colour->link(network->input);
            auto parser = pipeline.create<zel::node::DetectionParser>();
            parser->setNNFamily(DetectionNetworkType::MOBILENET);
            parser->setConfidenceThreshold(0.5f);
            parser->setClasses({"background", "card", "box", "poster"});
            network->out.link(parser->input);
            streams["detections"].queue = parser->out.createOutputQueue(4, false);
        }

        // The browser visualizer on loopback; the example runs on without it when its ports are taken.
        // Boxes share the colour stream's group, so the page draws them over its frames.
        std::unique_ptr<zel::RemoteConnection> visualizer;
        try {
            visualizer = std::make_unique<zel::RemoteConnection>();
            for(auto& [name, stats] : streams) stats.topic = visualizer->addTopic(name, name == "detections" ? "colour" : name);
            std::cout << "Visualizer: open http://localhost:" << zel::RemoteConnection::DEFAULT_HTTP_PORT << " in your browser" << std::endl;
        } catch(const std::exception& e) {
            std::cout << "Visualizer not started: " << e.what() << std::endl;
        }

        pipeline.start();
        if(visualizer) visualizer->registerPipeline(pipeline);
        // On a terminal the figures overwrite one line; into a file or a pipe each second is a line.
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        const auto start = Clock::now();
        auto windowStart = start;
        while(pipeline.isRunning() && Clock::now() - start < std::chrono::duration<double>(seconds)) {
            bool any = false;
            for(auto& [name, stats] : streams) {
                auto message = stats.queue->tryGet<zel::Buffer>();
                if(!message) continue;
                any = true;
                const auto arrived = Clock::now();
                if(stats.topic && arrived - stats.lastPublished >= stats.publishInterval) {
                    stats.topic->send(message);
                    stats.lastPublished = arrived;
                }
                ++stats.messages;
                ++stats.messagesThisWindow;
                // The device stamps its messages on the clock the host shares with it.
                stats.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - message->getTimestamp()).count();
                const auto frame = std::dynamic_pointer_cast<zel::ImgFrame>(message);
                if(frame && stats.saved < FramesToSave) {
                    // Depth is 16-bit millimetres; PNG keeps it as it is.
                    const auto file = folder / (name + "_" + std::to_string(frame->getSequenceNum()) + ".png");
                    if(cv::imwrite(file.string(), frame->getCvFrame())) ++stats.saved;
                }
            }
            const auto now = Clock::now();
            const double window = std::chrono::duration<double>(now - windowStart).count();
            if(window >= 1.0) {
                for(auto& entry : streams) {
                    entry.second.fps = entry.second.messagesThisWindow / window;
                    entry.second.messagesThisWindow = 0;
                }
                windowStart = now;
                std::printf(terminal ? "\r[%4.1f s]" : "[%4.1f s]", std::chrono::duration<double>(now - start).count());
                for(const auto& [name, stats] : streams) std::printf("  %s %5.1f fps %6.1f ms", name.c_str(), stats.fps, stats.latencyMs);
                if(!terminal) std::printf("\n");
                std::fflush(stdout);
            }
            if(!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if(terminal) std::printf("\n");
        pipeline.stop();
        for(const auto& [name, stats] : streams) {
            std::cout << name << ": " << stats.messages << " messages";
            if(stats.saved > 0) std::cout << ", " << stats.saved << " saved in " << folder.string();
            std::cout << std::endl;
            if(stats.messages == 0) {
                std::cerr << "nothing arrived on " << name << std::endl;
                return 1;
            }
        }
    } catch(const std::exception& e) {
        std::cerr << "camera_stereo_live: " << example::withAdvice(e.what()) << std::endl;
        return 1;
    }
    return 0;
}
