// Encodes the colour camera to H.264 on the device and writes the stream to a file that video
// players and ffmpeg read (an Annex B elementary stream: ffplay video.h264).
//   video_encoding [output file] [frames]
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

constexpr example::Usage kUsage{"video_encoding [output file] [frames]",
                                "Encodes the colour camera of the first device found to H.264 on the device and writes the stream (Annex B)\n"
                                "to the output file (default: video.h264); 30 frames by default.\n",
                                2};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        const int frames = example::numberArgument(argc, argv, 2, 30);
        std::filesystem::path path;
        std::ofstream file = example::outputFileArgument(argc, argv, 1, "video.h264", path);
        zel::Pipeline pipeline(example::openDevice());  // the first device found
        auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto* output = camera->requestOutput({640, 480}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 30.0f);
        auto encoder = pipeline.create<zel::node::VideoEncoder>()->build(*output);
        encoder->setDefaultProfilePreset(30.0f, zel::VideoEncoderProperties::Profile::H264_MAIN);
        // A blocking queue keeps every frame: a gap would break the stream.
        auto queue = encoder->out.createOutputQueue(30, true);

        pipeline.start();
        std::cout << "encoding " << frames << " frames on " << pipeline.getDefaultDevice()->getDeviceId() << std::endl;
        for(int i = 0; i < frames; ++i) {
            const auto frame = queue->get<zel::EncodedFrame>();
            const auto data = frame->getData();
            file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            if(!file) throw std::runtime_error("cannot write the output file '" + path.string() + "': " + std::strerror(errno));
        }
        // The last bytes reach the file only now: a full disk shows here.
        file.close();
        if(!file) throw std::runtime_error("cannot write the output file '" + path.string() + "': " + std::strerror(errno));
        pipeline.stop();
        std::cout << "wrote " << frames << " frames of H.264 to " << path.string() << "\n";
    } catch(const std::exception& e) {
        std::cerr << "video_encoding: " << example::withAdvice(e.what()) << std::endl;
        return 1;
    }
    return 0;
}
