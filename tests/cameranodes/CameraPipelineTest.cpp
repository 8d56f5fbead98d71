// The Camera node inside a pipeline: the pipeline build stops at requested outputs that nothing
// consumes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/node/CameraImpl.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace node {
namespace {

// Three outputs are requested from one built camera: one linked to a second camera, one given a
// queue and one left alone. The pipeline build must then throw a message that counts just the
// last. The helper describes the single connected sensor, with one full-field 1920x1080 mode.
CameraFeatures sensorOnCamA() {
    CameraFeatures features;
    features.socket = CameraBoardSocket::CAM_A;
    features.width = 1920;
    features.height = 1080;
    CameraSensorConfig mode;
    mode.width = 1920;
    mode.height = 1080;
    mode.minFps = 1.0f;
    mode.maxFps = 60.0f;
    mode.fov = Rect(0, 0, 1920, 1080);
    features.configs = {mode};
    return features;
}

TEST(CameraInPipeline, BuildStopsAtAnUnconsumedRequest) {
    Pipeline pipeline(false);
    auto camera = pipeline.create<Camera>();
    auto sink = pipeline.create<Camera>();
    Camera::Impl::build(*camera, {sensorOnCamA()}, CameraBoardSocket::CAM_A, std::nullopt, std::nullopt);
    camera->requestOutput({640, 480})->link(sink->mockIsp);
    camera->requestIspOutput()->createOutputQueue();
    // Neither linked nor queued, so this request is the 1 in the expected message.
    camera->requestOutput({320, 240});
    try {
        pipeline.build();
        // Getting here means the build accepted the dangling output.
        ADD_FAILURE() << "built";
    } catch(const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("There is(are) 1 requested Camera output(s)"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace node
}  // namespace zel
