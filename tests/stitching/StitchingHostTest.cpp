// The Stitching node's host loop: in planar mode one mosaic per synchronised group, carrying the
// first input's sequence number and the view's transformation, a refused group dropped and the next
// prepared again; calibrated panoramas of turned views with their source masks once per
// preparation; best-of-N estimation sending from the N-th group; continuous estimation leaving out
// an input that matches nothing; start checks, malformed groups and a refused camera model end the loop.
#include <gtest/gtest.h>

#include <functional>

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

// Sequence number and timestamp both come from the one argument, so frames made for different
// inputs with the same sequence agree in time and can form one group.
std::shared_ptr<ImgFrame> frameOf(const cv::Mat& image, const ImgTransformation& t, std::int64_t sequence, ImgFrame::Type type = ImgFrame::Type::BGR888i) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(image, type);
    frame->setSequenceNum(sequence);
    // Sequence 1 gives 1033 ms and sequence 7 gives 1231 ms. A message built by hand has to use
    // the same sum to fall into a frame's group.
    frame->setTimestamp(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + 33 * sequence)));
    frame->transformation = t;
    return frame;
}

// Planar set-up with two inputs. The constructor configures the node and creates its queues but
// leaves the pipeline unstarted, so a test calls start itself; the destructor stops the pipeline
// when a failed ASSERT leaves the test early.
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
        // 64 by 48 pixels, focal length 60, height 150: the planar test expects these numbers back
        // in the mosaic's size, intrinsics and translation, and renders its pictures for the same
        // view.
        stitching->setView(test::planar::virtualCamera(test::planar::downward(0, 0, 150, 64, 48, 60.0f)));
        stitching->setSeamFinder(Stitching::SeamFinder::VORONOI);
        for(const char* name : {"input0", "input1"}) inputs.push_back(stitching->inputs[name].createInputQueue());
        out = stitching->out.createOutputQueue(8, false);
    }
    ~Running() {
        // A test may have waited for the loop to end the pipeline, so stop is called just when it
        // still runs.
        if(pipeline.isRunning()) pipeline.stop();
    }
    // Frame i goes to input i, so the list may hold two frames at most, one for each queue the
    // constructor made.
    void send(const std::vector<std::shared_ptr<ImgFrame>>& frames) {
        for(std::size_t i = 0; i < frames.size(); ++i) inputs[i]->send(frames[i]);
    }
    // Waits for the next mosaic for as long as the tests' patience allows. The time-out flag is
    // not passed on; callers test the returned pointer instead.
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
    // The horizontal focal length becomes 62 while the vertical one is 60; this one entry is
    // enough for the group to count as newly calibrated.
    moved[1].setIntrinsicMatrix({{{62.0f, 0.0f, 39.5f}, {0.0f, 60.0f, 29.5f}, {0.0f, 0.0f, 1.0f}}});
    r.send({frameOf(rendered.images[0], moved[0], 8), frameOf(rendered.images[1], moved[1], 8)});
    r.send({frameOf(rendered.images[0], moved[0], 9), frameOf(rendered.images[1], moved[1], 9)});
    // One read settles it: had group 8 been composed, its mosaic would be first in the queue and
    // carry 8.
    const auto after = r.next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getSequenceNum(), 9) << "group 8 was dropped";
}

// The same pictures as 16-bit RGB frames (full range, as the camera sends them) and as half-float
// colour frames give the mosaic of the 8-bit BGR ones. Read as the frames hand them out, the 16-bit
// pictures reached the stitcher with red and blue swapped and were saturated to white on the way
// out, and the half-float ones failed the warp.
TEST(StitchingHost, WideColourFramesGiveTheMosaicOfTheirPicture) {
    const std::vector<Cam> cameras = {test::planar::downward(-20, 0, 100), test::planar::downward(20, 0, 100)};
    const auto rendered = test::planar::render(cameras, test::planar::downward(0, 0, 150, 64, 48, 60.0f));
    const auto t = test::planar::transformations(cameras);
    // Fills the 16-bit frame by hand: frameOf supplies size, sequence, timestamp and
    // transformation from the 8-bit picture, then type, stride and data are replaced together so
    // that they describe the same bytes.
    const auto rgb16 = [&](std::size_t i, std::int64_t sequence) {
        cv::Mat rgb, wide;
        cv::cvtColor(rendered.images[i], rgb, cv::COLOR_BGR2RGB);
        // 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 1 becomes 257. The
        // value stands in both bytes, so scaling back loses nothing and the zero difference below
        // can be asked for.
        rgb.convertTo(wide, CV_16U, 257.0);
        auto frame = frameOf(rendered.images[i], t[i], sequence);
        // Three channels of two bytes make 6 bytes a pixel, with no padding at the end of a row.
        frame->setType(ImgFrame::Type::RGB161616).setStride(static_cast<std::uint32_t>(6 * wide.cols));
        frame->setData(std::vector<std::uint8_t>(wide.datastart, wide.dataend));
        return frame;
    };
    // The inner lambda copies type, since that parameter is gone by the time the inner one is
    // called; the pictures and transformations are locals of the test and can be held by
    // reference.
    const auto viaSetCvFrame = [&](ImgFrame::Type type) {
        return [&, type](std::size_t i, std::int64_t sequence) { return frameOf(rendered.images[i], t[i], sequence, type); };
    };
    Running r;
    r.pipeline.start();
    r.send({frameOf(rendered.images[0], t[0], 1), frameOf(rendered.images[1], t[1], 1)});
    const auto expected = r.next();
    ASSERT_TRUE(expected) << "no mosaic of the 8-bit frames";
    struct Case {
        const char* why;
        std::function<std::shared_ptr<ImgFrame>(std::size_t, std::int64_t)> make;
    };
    const Case cases[] = {
        {"RGB161616", rgb16},
        {"RGBF16F16F16i", viaSetCvFrame(ImgFrame::Type::RGBF16F16F16i)},
        {"BGRF16F16F16p", viaSetCvFrame(ImgFrame::Type::BGRF16F16F16p)},
    };
    std::int64_t sequence = 1;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Raised before sending, so the three cases use 2, 3 and 4 after the reference mosaic's 1,
        // and a mosaic left over from an earlier case would show.
        ++sequence;
        r.send({c.make(0, sequence), c.make(1, sequence)});
        const auto mosaic = r.next();
        ASSERT_TRUE(mosaic) << "no mosaic";
        EXPECT_EQ(mosaic->getSequenceNum(), sequence);
        cv::Mat difference;
        cv::absdiff(mosaic->getCvFrame(), expected->getCvFrame(), difference);
        double worst = 0.0;
        // minMaxLoc wants a single channel when it reports values, so the three colour channels
        // are laid out as one before the worst difference is taken.
        cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
        EXPECT_EQ(worst, 0.0);
    }
}

TEST(StitchingHost, StartAndGroupFaultsEndTheLoop) {
    {
        Stitching unbuilt;
        unbuilt.initializeHostState();
        // run is called directly on this thread, without a pipeline, so its exception arrives here
        // and its text can be compared.
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { unbuilt.run(); }), "Stitching node was not built, call build() with the sources to stitch");
    }
    // A message of the second input that is not a frame ends the loop and stops the pipeline.
    Running r;
    r.pipeline.start();
    const auto t = test::planar::transformations({test::planar::downward(-20, 0, 100)});
    r.inputs[0]->send(frameOf(cv::Mat(60, 80, CV_8UC3, cv::Scalar(1, 2, 3)), t[0], 1));
    auto buffer = std::make_shared<Buffer>();
    // 1033 ms is what frameOf computes for sequence 1, so this buffer and the frame on the first
    // input meet in one group and the loop gets to see the wrong type.
    buffer->setTimestamp(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1033)));
    buffer->setSequenceNum(1);
    r.inputs[1]->send(buffer);
    EXPECT_TRUE(test::waitUntil([&] { return !r.pipeline.isRunning(); })) << "the pipeline keeps running";
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// Views of one textured wall from cameras that share a centre and differ by a turn about the
// vertical: view = the wall's picture re-projected through K R K_wall^-1.
struct TurnedViews {
    cv::Mat wall;
    static constexpr int Width = 160;
    static constexpr int Height = 120;
    TurnedViews() {
        // Many sharp-cornered shapes: features that survive a turn of the view.
        wall = cv::Mat(300, 900, CV_8UC3, cv::Scalar(90, 110, 130));
        // A fixed seed draws the same wall on each run, so whether features match does not vary
        // from run to run.
        cv::RNG rng(3);
        for(int i = 0; i < 700; ++i) {
            const cv::Point corner(rng.uniform(0, 900), rng.uniform(0, 300));
            const cv::Size size(rng.uniform(4, 24), rng.uniform(4, 24));
            cv::rectangle(wall, cv::Rect(corner, size), cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
        }
    }
    // Turns the viewing direction (0, 0, 1) to (sin a, 0, cos a), so a positive angle looks
    // towards larger x, the right of the wall.
    static cv::Matx33d rotation(double degrees) {
        const double a = degrees * CV_PI / 180.0;
        return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    }
    // The principal point is the middle of the picture: (160 - 1) / 2 = 79.5 and (120 - 1) / 2 =
    // 59.5. transformation() repeats these numbers and must stay equal to them, or picture and
    // calibration disagree.
    static cv::Matx33d intrinsics() {
        return {120, 0, 79.5, 0, 120, 59.5, 0, 0, 1};
    }
    cv::Mat view(double degrees) const {
        const cv::Matx33d wallK(300, 0, 450, 0, 300, 150, 0, 0, 1);
        // Leads from a view pixel to a wall pixel, which is why the warp is told the map is
        // already inverse. The middle of the view lands on wall column 450 at 0 degrees and on 450
        // + 300 tan 18 = 547 at 18 degrees.
        const cv::Matx33d h = wallK * rotation(degrees) * intrinsics().inv();
        cv::Mat out;
        cv::warpPerspective(wall, out, cv::Mat(h), cv::Size(Width, Height), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        // Sensor noise of each view's own, so that two views are never copies where they overlap.
        cv::Mat noise(out.size(), CV_16SC3);
        // The seed follows from the angle: -18 gives 820 and 18 gives 1180. Two views of a group
        // get different noise, while the same angle repeats its picture exactly in later groups.
        cv::RNG rng(static_cast<std::uint64_t>(1000 + degrees * 10));
        rng.fill(noise, cv::RNG::NORMAL, 0, 6);
        cv::Mat noisy;
        // Noise has negative values, so the sum is made in signed 16 bits; the conversion back to
        // 8 bits clamps it to 0 to 255.
        out.convertTo(noisy, CV_16SC3);
        noisy += noise;
        noisy.convertTo(out, CV_8UC3);
        return out;
    }
    static ImgTransformation transformation(double degrees) {
        ImgTransformation t;
        t.setSourceSize(Width, Height).setSize(Width, Height).setIntrinsicMatrix({{{120.0f, 0.0f, 79.5f}, {0.0f, 120.0f, 59.5f}, {0.0f, 0.0f, 1.0f}}});
        const auto r = rotation(degrees);
        std::vector<std::vector<float>> rows(3, std::vector<float>(3));
        for(int i = 0; i < 9; ++i) rows[i / 3][i % 3] = static_cast<float>(r(i / 3, i % 3));
        // Zero translation for each angle: the views share one centre and differ by rotation
        // alone, as view() draws them.
        Extrinsics e(rows, Point3f(0.0f, 0.0f, 0.0f), CameraBoardSocket::CAM_A, LengthUnit::CENTIMETER);
        e.toDeviceId = "EMU1";
        t.setExtrinsics(e);
        return t;
    }
};

// Two-input set-up that leaves mode, camera model and estimation settings at their defaults; a
// test changes what it needs before it starts the pipeline.
struct PanoramaRun {
    Pipeline pipeline{false};
    std::shared_ptr<Stitching> stitching = pipeline.create<Stitching>();
    std::vector<std::shared_ptr<InputQueue>> inputs;
    std::shared_ptr<MessageQueue> out;

    PanoramaRun() {
        stitching->build(2);
        stitching->setRunOnHost(true);
        stitching->setSeamFinder(Stitching::SeamFinder::VORONOI);
        for(const char* name : {"input0", "input1"}) inputs.push_back(stitching->inputs[name].createInputQueue());
        out = stitching->out.createOutputQueue(8, false);
    }
    ~PanoramaRun() {
        if(pipeline.isRunning()) pipeline.stop();
    }
    // The right picture is drawn at one angle and labelled with another when calibratedRight
    // differs from right, which changes the calibration without changing the picture. The left
    // input's label matches its picture.
    void send(const TurnedViews& views, double left, double right, std::int64_t sequence, double calibratedRight) {
        inputs[0]->send(frameOf(views.view(left), TurnedViews::transformation(left), sequence));
        inputs[1]->send(frameOf(views.view(right), TurnedViews::transformation(calibratedRight), sequence));
    }
    std::shared_ptr<ImgFrame> next(const std::shared_ptr<MessageQueue>& queue) {
        bool timedOut = false;
        return queue->get<ImgFrame>(test::patience(), timedOut);
    }
};

TEST(StitchingHost, CalibratedPanoramaSendsMasksOncePerPreparation) {
    const TurnedViews views;
    PanoramaRun r;
    r.stitching->setCameraModel(CameraModel::PERSPECTIVE);
    auto masks = r.stitching->outSourceMasks["input0"].createOutputQueue(8, false);
    r.pipeline.start();
    r.send(views, -12.0, 12.0, 1, 12.0);
    const auto mask = r.next(masks);
    const auto panorama = r.next(r.out);
    ASSERT_TRUE(mask && panorama);
    EXPECT_EQ(mask->getType(), ImgFrame::Type::GRAY8);
    EXPECT_EQ(mask->getSequenceNum(), 1);
    EXPECT_EQ(panorama->getType(), ImgFrame::Type::BGR888i);
    EXPECT_EQ(mask->getWidth(), panorama->getWidth());
    EXPECT_EQ(mask->getHeight(), panorama->getHeight());
    EXPECT_GT(panorama->getWidth(), static_cast<unsigned>(TurnedViews::Width)) << "two turned views make a wider canvas";
    EXPECT_EQ(panorama->transformation.getDistortionModel(), CameraModel::PERSPECTIVE);
    EXPECT_EQ(panorama->transformation.getExtrinsics().toDeviceId, "EMU1");

    // A group whose calibration changed is rejected; the next prepares again and sends its masks.
    r.send(views, -12.0, 12.0, 2, 14.0);
    r.send(views, -12.0, 12.0, 3, 14.0);
    const auto again = r.next(masks);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getSequenceNum(), 3) << "group 2 was rejected, group 3 prepared afresh";
    const auto next = r.next(r.out);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getSequenceNum(), 3);
}

TEST(StitchingHost, BestOfThreeSendsFromTheThirdGroup) {
    const TurnedViews views;
    PanoramaRun r;
    r.stitching->setUseInputCalibration(false);
    r.stitching->setContinuous(false);
    r.stitching->setEstimationFrames(3);
    r.pipeline.start();
    // The views see about 67 degrees each and stand 36 degrees apart, which leaves roughly 31
    // degrees of common wall to match. The four groups carry identical pictures.
    for(std::int64_t n = 1; n <= 4; ++n) r.send(views, -18.0, 18.0, n, 18.0);
    const auto first = r.next(r.out);
    ASSERT_TRUE(first) << "no panorama came";
    EXPECT_EQ(first->getSequenceNum(), 3) << "two groups collect candidates, the third fixes the panorama";
    const auto second = r.next(r.out);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getSequenceNum(), 4);
    EXPECT_EQ(second->getWidth(), first->getWidth()) << "the fixed panorama keeps its canvas";
}

TEST(StitchingHost, ARefusedCameraModelStopsThePipelineCleanly) {
    // Written into the properties directly: the setter refuses the model itself. The stitcher set-up
    // throws std::invalid_argument outside the group's error handling, which ends the loop.
    const TurnedViews views;
    PanoramaRun r;
    r.stitching->setUseInputCalibration(false);
    r.stitching->properties.cameraModel = CameraModel::FISHEYE;
    r.pipeline.start();
    r.send(views, -18.0, 18.0, 1, 18.0);
    EXPECT_TRUE(test::waitUntil([&] { return !r.pipeline.isRunning(); })) << "the pipeline keeps running";
    EXPECT_FALSE(r.stitching->isRunning());
}

TEST(StitchingHost, ContinuousEstimationLeavesOutAnInputThatMatchesNothing) {
    // Inputs 0 and 1 see one wall; input 2 sees another one, so it never matches.
    const TurnedViews views;
    // The constructor has already drawn the common wall; it is replaced by circles from another
    // seed on another ground, and the first object's wall is a separate picture that stays as it
    // was.
    TurnedViews other;
    other.wall = cv::Mat(300, 900, CV_8UC3, cv::Scalar(40, 60, 20));
    cv::RNG rng(77);
    for(int i = 0; i < 700; ++i) {
        cv::circle(other.wall, cv::Point(rng.uniform(0, 900), rng.uniform(0, 300)), rng.uniform(3, 12),
                   cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED);
    }
    Pipeline pipeline(false);
    auto stitching = pipeline.create<Stitching>();
    stitching->build(3);
    stitching->setRunOnHost(true);
    stitching->setUseInputCalibration(false);
    stitching->setContinuous(true);
    stitching->setSeamFinder(Stitching::SeamFinder::VORONOI);
    std::vector<std::shared_ptr<InputQueue>> inputs;
    for(const char* name : {"input0", "input1", "input2"}) inputs.push_back(stitching->inputs[name].createInputQueue());
    auto out = stitching->out.createOutputQueue(8, false);
    pipeline.start();
    for(std::int64_t n = 1; n <= 2; ++n) {
        inputs[0]->send(frameOf(views.view(-18.0), TurnedViews::transformation(-18.0), n));
        inputs[1]->send(frameOf(views.view(18.0), TurnedViews::transformation(18.0), n));
        // The label of 0 degrees would place this input between the other two, but calibration is
        // switched off, so just the picture's content can decide.
        inputs[2]->send(frameOf(other.view(0.0), TurnedViews::transformation(0.0), n));
    }
    bool timedOut = false;
    const auto panorama = out->get<ImgFrame>(test::patience(), timedOut);
    ASSERT_TRUE(panorama) << "no panorama came";
    EXPECT_EQ(panorama->getSequenceNum(), 1) << "every group is registered and composed";
    EXPECT_EQ(panorama->getType(), ImgFrame::Type::BGR888i);
    EXPECT_GT(panorama->getWidth(), static_cast<unsigned>(TurnedViews::Width)) << "two views side by side";
    EXPECT_LT(panorama->getWidth(), static_cast<unsigned>(3 * TurnedViews::Width));
    EXPECT_EQ(panorama->transformation.getExtrinsics().toDeviceId, "EMU1") << "extrinsics of the first kept input";
    pipeline.stop();
}

}  // namespace
}  // namespace zel
