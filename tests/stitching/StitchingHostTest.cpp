// The Stitching node's host loop in planar mode: one mosaic per synchronised group, carrying the
// first input's sequence number and the view's transformation; a group the projection refuses is
// dropped and the next prepares again; start checks and malformed groups end the loop.
#include <gtest/gtest.h>

#include "stitching/PlanarFixture.hpp"
#include <opencv2/imgproc.hpp>
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Stitching.hpp"

namespace zel {
namespace {

using node::Stitching;
using test::planar::Cam;

std::shared_ptr<ImgFrame> frameOf(const cv::Mat& image, const ImgTransformation& t, std::int64_t sequence, ImgFrame::Type type = ImgFrame::Type::BGR888i) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(image, type);
    frame->setSequenceNum(sequence);
    frame->setTimestamp(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * sequence)));
    frame->transformation = t;
    return frame;
}

struct Running {
    Pipeline pipeline{false};
    std::shared_ptr<Stitching> stitching = pipeline.create<Stitching>();
    std::vector<std::shared_ptr<InputQueue>> inputs;
    std::shared_ptr<MessageQueue> out;

    Running() {
        stitching->build(2);
        stitching->setRunOnHost(true);
        stitching->setMode(Stitching::Mode::PLANAR);
        stitching->setPlane({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, LengthUnit::CENTIMETER);
        stitching->setView(test::planar::virtualCamera(test::planar::downward(0, 0, 150, 64, 48, 60.0f)));
        stitching->setSeamFinder(Stitching::SeamFinder::VORONOI);
        for(const char* name : {"input0", "input1"}) inputs.push_back(stitching->inputs[name].createInputQueue());
        out = stitching->out.createOutputQueue(8, false);
    }
    ~Running() {
        if(pipeline.isRunning()) pipeline.stop();
    }
    void send(const std::vector<std::shared_ptr<ImgFrame>>& frames) {
        for(std::size_t i = 0; i < frames.size(); ++i) inputs[i]->send(frames[i]);
    }
    std::shared_ptr<ImgFrame> next() {
        bool timedOut = false;
        return out->get<ImgFrame>(test::patience(), timedOut);
    }
};

TEST(StitchingHost, PlanarModeSendsOneMosaicPerGroup) {
    const std::vector<Cam> cameras = {test::planar::downward(-20, 0, 100), test::planar::downward(20, 0, 100)};
    const auto rendered = test::planar::render(cameras, test::planar::downward(0, 0, 150, 64, 48, 60.0f));
    const auto t = test::planar::transformations(cameras);
    Running r;
    r.pipeline.start();
    cv::Mat grey;
    cv::cvtColor(rendered.images[1], grey, cv::COLOR_BGR2GRAY);
    r.send({frameOf(rendered.images[0], t[0], 7), frameOf(grey, t[1], 7, ImgFrame::Type::GRAY8)});
    const auto mosaic = r.next();
    ASSERT_TRUE(mosaic) << "no mosaic came";
    EXPECT_EQ(mosaic->getType(), ImgFrame::Type::BGR888i) << "a grey input is stitched as colour";
    EXPECT_EQ(mosaic->getWidth(), 64U);
    EXPECT_EQ(mosaic->getHeight(), 48U);
    EXPECT_EQ(mosaic->getSequenceNum(), 7);
    const auto& view = mosaic->transformation;
    EXPECT_EQ(view.getSize(), std::make_pair(std::size_t{64}, std::size_t{48}));
    EXPECT_EQ(view.getIntrinsicMatrix()[0][0], 60.0f);
    EXPECT_EQ(view.getExtrinsics().toCameraSocket, CameraBoardSocket::CAM_A);
    EXPECT_NEAR(view.getExtrinsics().getTranslationVector()[2], 150.0f, 1e-3);

    // A group whose calibration changed is refused and dropped; the one after it prepares afresh.
    auto moved = t;
    moved[1].setIntrinsicMatrix({{{62.0f, 0.0f, 39.5f}, {0.0f, 60.0f, 29.5f}, {0.0f, 0.0f, 1.0f}}});
    r.send({frameOf(rendered.images[0], moved[0], 8), frameOf(rendered.images[1], moved[1], 8)});
    r.send({frameOf(rendered.images[0], moved[0], 9), frameOf(rendered.images[1], moved[1], 9)});
    const auto after = r.next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getSequenceNum(), 9) << "group 8 was dropped";
}

TEST(StitchingHost, StartAndGroupFaultsEndTheLoop) {
    {
        Stitching unbuilt;
        unbuilt.initializeHostState();
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unbuilt.run(); }), "Stitching node was not built, call build() with the sources to stitch");
    }
    // A message of the second input that is not a frame ends the loop and stops the pipeline.
    Running r;
    r.pipeline.start();
    const auto t = test::planar::transformations({test::planar::downward(-20, 0, 100)});
    r.inputs[0]->send(frameOf(cv::Mat(60, 80, CV_8UC3, cv::Scalar(1, 2, 3)), t[0], 1));
    auto buffer = std::make_shared<Buffer>();
    buffer->setTimestamp(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1033)));
    buffer->setSequenceNum(1);
    r.inputs[1]->send(buffer);
    EXPECT_TRUE(test::waitUntil([&] { return !r.pipeline.isRunning(); })) << "the pipeline keeps running";
}

}  // namespace
}  // namespace zel
