// Streams the colour camera and the stereo pair and writes a few frames of each as PNG files.
//   camera_to_files [output folder] [frames per camera]
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

// Checks the frame count and the output folder, opens the device and gives each of three cameras
// its own output queue. After the start it goes round the queues, taking one frame from each and
// writing it before moving on, so the camera that delivers last sets the pace. The default count
// of 3 gives nine files, colour_0.png to right_2.png.
constexpr example::Usage kUsage{"camera_to_files [output folder] [frames per camera]",
                                "Streams the colour camera and the stereo pair of the first device found and writes each frame as a PNG\n"
                                "file into the output folder (default: frames, made when missing); 3 frames per camera by default.\n",
                                2};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        // Read before the folder although it comes second on the command line, so a bad count ends
        // the example without creating a folder.
        const int count = example::numberArgument(argc, argv, 2, 3);
        const std::filesystem::path folder = example::outputFolderArgument(argc, argv, 1, "frames");
        zel::Pipeline pipeline(example::openDevice());  // the first device found
        auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
        auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
        // The array order is the order in which each round reads the cameras, and the names become
        // the file name prefixes.
        const std::pair<std::string, std::shared_ptr<zel::MessageQueue>> queues[] = {
            {"colour", colour->requestOutput({640, 360}, zel::ImgFrame::Type::NV12)->createOutputQueue()},
            {"left", left->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8)->createOutputQueue()},
            {"right", right->requestOutput({640, 400}, zel::ImgFrame::Type::GRAY8)->createOutputQueue()},
        };
        pipeline.start();
        for(int i = 0; i < count; ++i) {
            for(const auto& [name, queue] : queues) {
                const auto frame = queue->get<zel::ImgFrame>();  // waits for the next frame
                // The number is the round, not the frame's sequence number, so a second run into
                // the same folder writes to the same names.
                const auto file = folder / (name + "_" + std::to_string(i) + ".png");
                // getCvFrame converts NV12 to BGR; grey frames stay one channel.
                if(!cv::imwrite(file.string(), frame->getCvFrame())) throw std::runtime_error("cannot write " + file.string());
                std::cout << "wrote " << file.string() << " (" << frame->getWidth() << "x" << frame->getHeight() << ")\n";
            }
        }
        pipeline.stop();
    } catch(const std::exception& e) {
        std::cerr << "camera_to_files: " << example::withAdvice(e.what()) << std::endl;
        // A failed imwrite also ends here, and the files written before it stay in the folder.
        return 1;
    }
    return 0;
}
