// Takes frames in a callback instead of reading the queue: the library calls it on its own thread
// for each frame that arrives, so keep it short and hand work on.
//   queue_callbacks [frames]
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

constexpr example::Usage kUsage{"queue_callbacks [frames]",
                                "Takes colour frames of the first device found in a callback instead of reading a queue (default: 10 frames).\n",
                                1};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        const int wanted = example::numberArgument(argc, argv, 1, 10);
        zel::Pipeline pipeline(example::openDevice());  // the first device found
        auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto queue = camera->requestOutput({320, 240}, zel::ImgFrame::Type::NV12)->createOutputQueue();
        // The name the callback is handed; an application queue has none of its own.
        queue->setName("colour");

        std::mutex mutex;
        std::condition_variable done;
        int received = 0;
        queue->addCallback([&](std::string name, std::shared_ptr<zel::ADatatype> message) {
            const auto frame = std::dynamic_pointer_cast<zel::ImgFrame>(message);
            if(!frame) return;
            std::lock_guard<std::mutex> lock(mutex);
            if(received == wanted) return;
            std::cout << "callback from " << name << ": frame " << frame->getSequenceNum() << " " << frame->getWidth() << "x" << frame->getHeight()
                      << "\n";
            if(++received == wanted) done.notify_one();
        });
        pipeline.start();
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return received == wanted; });
        }
        pipeline.stop();
        std::cout << "received " << received << " frames through the callback\n";
    } catch(const std::exception& e) {
        std::cerr << "queue_callbacks: " << example::withAdvice(e.what()) << std::endl;
        return 1;
    }
    return 0;
}
