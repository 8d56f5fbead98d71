// Changes a camera's exposure and focus while it runs, and shows the frames report the new values.
//   camera_control [exposure in microseconds] [ISO] [lens position 0..255]
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>

#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

// Checks the command line, opens the device, then builds a pipeline with one 320x240 NV12 output
// queue and one queue into the camera's control input. Once the pipeline runs, it reports one
// frame, sends a single control message with exposure, ISO and focus, and reads on until a frame
// carries the requested values. It exits with 0 when such a frame came or help was printed, and
// with 1 otherwise.
void report(const char* when, const zel::ImgFrame& frame) {
    std::cout << when << ": frame " << frame.getSequenceNum() << " exposure " << frame.getExposureTime().count() << " us, ISO "
              << frame.getSensitivity() << ", lens position " << frame.getLensPosition() << "\n";
}

constexpr example::Usage kUsage{"camera_control [exposure us] [ISO] [lens position]",
                                "Sets a manual exposure (microseconds, default 8000), ISO (default 400) and lens position (0 to 255, default\n"
                                "200) on the colour camera of the first device found while it streams, and shows a frame that took them.\n",
                                3};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        // With no bounds given, numberArgument accepts 1 to INT_MAX, so the later cast to uint32_t
        // cannot change the exposure or the ISO.
        const int exposureUs = example::numberArgument(argc, argv, 1, 8000);
        const int iso = example::numberArgument(argc, argv, 2, 400);
        // The 0 to 255 bound makes the uint8_t cast below exact: 256 ends the example here, before
        // a device is sought, instead of becoming 0.
        const int lens = example::numberArgument(argc, argv, 3, 200, 0, 255);
        zel::Pipeline pipeline(example::openDevice());  // the first device found
        auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto frames = camera->requestOutput({320, 240}, zel::ImgFrame::Type::NV12)->createOutputQueue(4, false);
        auto controls = camera->inputControl.createInputQueue();
        pipeline.start();
        // Taking a frame before sending the control gives the old values to compare with.
        report("before", *frames->get<zel::ImgFrame>());

        auto control = std::make_shared<zel::CameraControl>();
        control->setManualExposure(static_cast<std::uint32_t>(exposureUs), static_cast<std::uint32_t>(iso));
        control->setManualFocus(static_cast<std::uint8_t>(lens));
        controls->send(control);

        // The change takes effect on a later frame; frames already on their way still show the old values.
        for(int i = 0; i < 60; ++i) {
            const auto frame = frames->get<zel::ImgFrame>();
            // Exposure and lens position must both match exactly, by default 8000 us and 200; ISO
            // is printed but does not decide the match.
            if(frame->getExposureTime() == std::chrono::microseconds(exposureUs) && frame->getLensPosition() == lens) {
                report("after", *frame);
                pipeline.stop();
                return 0;
            }
        }
        std::cerr << "camera_control: the camera did not take the new settings within 60 frames\n";
    } catch(const std::exception& e) {
        std::cerr << "camera_control: " << example::withAdvice(e.what()) << std::endl;
    }
    return 1;
}
