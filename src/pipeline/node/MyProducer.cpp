// The example producer's loop.
#include "zelvio/pipeline/node/test/MyProducer.hpp"

#include <iostream>
#include <thread>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace node {
namespace test {

// Sends one three-byte Buffer on out about every 1.5 seconds, sleeping before each send, until
// mainLoop returns false.
void MyProducer::run() {
    std::cout << "Hello, I just woke up and I'm ready to do some work!\n";
    while(mainLoop()) {
        std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500000000));
        // A new Buffer each round, so a later round does not rewrite a message already handed to
        // out.
        auto message = std::make_shared<Buffer>();
        message->setData(std::vector<std::uint8_t>{1, 2, 3});
        std::cout << "sending message (ptr: " << static_cast<const void*>(message.get()) << ")\n";
        out.send(message);
    }
}

}  // namespace test
}  // namespace node
}  // namespace zel
