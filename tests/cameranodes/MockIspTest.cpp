// A replayed video standing in for a camera: its size and rate read through OpenCV's video input
// from a file that ffmpeg's test source made, the mock-ISP settings that follow, and the frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "nodes/TestPipeline.hpp"
#include "pipeline/node/CameraImpl.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/utility/VideoSize.hpp"

namespace zel {
namespace node {
namespace {

// 1.6 s of ffmpeg's test pattern, 320 x 240 at 5 frames per second: 8 frames.
class MockIsp : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        video = std::filesystem::temp_directory_path() / ("zel_mockisp_" + std::to_string(::getpid()) + ".avi");
        const auto command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=5 -t 1.6 -c:v mjpeg '" + video.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove(video);
    }
    static std::filesystem::path video;

    std::shared_ptr<test::TestPipeline> pipeline = std::make_shared<test::TestPipeline>();
};
std::filesystem::path MockIsp::video;

TEST_F(MockIsp, VideoSizeReadsTheFile) {
    const auto [width, height, fps] = utility::getVideoSize(video.string());
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    EXPECT_DOUBLE_EQ(fps, 5.0);
    // A name that looks like an image-sequence pattern is still one literal file.
    const auto patterned = video.parent_path() / ("zel_%03d_" + std::to_string(::getpid()) + ".avi");
    std::filesystem::copy_file(video, patterned, std::filesystem::copy_options::overwrite_existing);
    const auto [pw, ph, pfps] = utility::getVideoSize(patterned.string());
    std::filesystem::remove(patterned);
    EXPECT_EQ(pw, 320u);
    EXPECT_EQ(ph, 240u);
    EXPECT_DOUBLE_EQ(pfps, 5.0);
    try {
        utility::getVideoSize("/nonexistent/video.avi");
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open video file");
    }
}

TEST_F(MockIsp, SettingsFromTheReplayOrFromTheFile) {
    auto camera = std::make_shared<Camera>();
    auto replay = std::make_shared<ReplayVideo>();
    pipeline->add(camera);
    pipeline->add(replay);
    try {
        camera->setMockIsp(*replay);
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReplayVideo video path not set");
    }

    // No size on the replay: size and rate come from the file.
    replay->setReplayVideoFile(video);
    camera->setMockIsp(*replay);
    EXPECT_EQ(camera->properties.mockIspWidth, 320);
    EXPECT_EQ(camera->properties.mockIspHeight, 240);
    EXPECT_EQ(camera->properties.mockIspFps, 5.0f);
    ASSERT_EQ(replay->out.getConnections().size(), 1u);
    EXPECT_EQ(replay->out.getConnections()[0].inputPort, &camera->mockIsp);

    // A size on the replay wins, with its own rate even when that is unset.
    replay->setSize({640, 400});
    auto other = std::make_shared<Camera>();
    pipeline->add(other);
    other->setMockIsp(*replay);
    EXPECT_EQ(other->properties.mockIspWidth, 640);
    EXPECT_EQ(other->properties.mockIspHeight, 400);
    EXPECT_EQ(other->properties.mockIspFps, 0.0f);
}

TEST_F(MockIsp, ReplayDeliversEveryFrameAtTheRequestedSizeAndType) {
    auto replay = std::make_shared<ReplayVideo>();
    pipeline->add(replay);
    replay->setReplayVideoFile(video).setSize({160, 120}).setOutFrameType(ImgFrame::Type::NV12).setFps(100.0f).setLoop(false);
    auto queue = replay->out.createOutputQueue(16, true);
    // The end of a replay without loop stops the pipeline, which closes the queue: the frames are
    // collected as they are sent.
    std::vector<std::shared_ptr<ImgFrame>> sent;
    queue->addCallback([&](std::shared_ptr<ADatatype> message) { sent.push_back(std::dynamic_pointer_cast<ImgFrame>(message)); });
    replay->start();
    replay->wait();
    int frames = 0;
    for(const auto& frame : sent) {
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), 160u);
        EXPECT_EQ(frame->getHeight(), 120u);
        EXPECT_EQ(frame->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(frame->getSequenceNum(), frames);
        ++frames;
    }
    EXPECT_EQ(frames, 8);
}

}  // namespace
}  // namespace node
}  // namespace zel
