// The edge detector and the feature tracker as a user builds them past the default, against the
// emulated device in a process of its own. Edges of every kind of frame a user feeds the detector
// (camera outputs of each layout, an ImageManip output, a frame the host sends) and of kernels sent
// while it runs, against OpenCV's cv::Sobel of the same grey picture; features of each corner
// detector against OpenCV's cv::cornerHarris and cv::cornerMinEigenVal, the feature limits, and
// configurations sent while it runs against the known motion of the frames the host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using namespace std::chrono;

// A change sent while frames flow shows within this many frames, or it never reached the node.
constexpr int FramesToShowAChange = 12;

// ---- Edge detector -------------------------------------------------------------------------

// The grey picture a frame shows: the luma plane of a planar YUV frame, the grey conversion of a
// colour one, the frame itself when grey.
cv::Mat greyOf(ImgFrame& frame) {
    const int width = static_cast<int>(frame.getWidth());
    const int height = static_cast<int>(frame.getHeight());
    switch(frame.getType()) {
        case ImgFrame::Type::NV12:
        case ImgFrame::Type::YUV420p: {
            const std::size_t stride = frame.getStride() != 0 ? frame.getStride() : static_cast<std::size_t>(width);
            return cv::Mat(height, width, CV_8UC1, frame.getData().data(), stride).clone();
        }
        case ImgFrame::Type::BGR888i:
        case ImgFrame::Type::BGR888p:
        case ImgFrame::Type::RGB888i:
        case ImgFrame::Type::RGB888p: {
            cv::Mat grey;
            cv::cvtColor(frame.getCvFrame(), grey, cv::COLOR_BGR2GRAY);
            return grey;
        }
        default:
            return frame.getFrame().clone();
    }
}

// OpenCV's derivative of one kernel size and scale in both directions, the magnitude rounded and
// saturated to 8 bits as the device sends it.
cv::Mat sobelEdges(const cv::Mat& grey, int size, double scale) {
    cv::Mat gx, gy, magnitude, edges;
    cv::Sobel(grey, gx, CV_32F, 1, 0, size, scale);
    cv::Sobel(grey, gy, CV_32F, 0, 1, size, scale);
    cv::magnitude(gx, gy, magnitude);
    magnitude.convertTo(edges, CV_8U);
    return edges;
}

// Float rounding may land a half-way value either side.
bool agrees(const cv::Mat& edges, const cv::Mat& reference) {
    if(edges.size() != reference.size()) return false;
    cv::Mat difference;
    cv::absdiff(edges, reference, difference);
    double worst = 0.0;
    cv::minMaxLoc(difference, nullptr, &worst);
    return worst <= 1.0;
}

// A kernel of OpenCV's Sobel derivative of one size, times `scale`, as the rows a user sends.
std::vector<std::vector<int>> sobelKernel(int size, bool horizontal, int scale) {
    cv::Mat kx, ky;
    cv::getDerivKernels(kx, ky, horizontal ? 1 : 0, horizontal ? 0 : 1, size, false, CV_32F);
    const cv::Mat kernel = ky * kx.t();
    std::vector<std::vector<int>> rows(static_cast<std::size_t>(size), std::vector<int>(static_cast<std::size_t>(size)));
    for(int r = 0; r < size; ++r) {
        for(int c = 0; c < size; ++c) rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = cvRound(kernel.at<float>(r, c)) * scale;
    }
    return rows;
}

// A picture with edges in every direction and of every strength: blocks of random grey, blurred.
cv::Mat blockPicture(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255);
    cv::Mat picture(height, width, CV_8UC1);
    for(int y = 0; y < height; y += 9) {
        for(int x = 0; x < width; x += 13) picture(cv::Rect(x, y, 13, 9) & cv::Rect(0, 0, width, height)).setTo(level(random));
    }
    cv::GaussianBlur(picture, picture, cv::Size(3, 3), 0.7);
    return picture;
}

// The device's mono pair at 640 x 400 and 10 fps into a new StereoDepth.
std::shared_ptr<node::StereoDepth> stereoOf(Pipeline& p) {
    auto stereo = p.create<node::StereoDepth>();
    p.create<node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    p.create<node::Camera>()->build(CameraBoardSocket::CAM_C)->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    return stereo;
}

struct EdgeSource {
    const char* name;
    const char* why;
    std::uint32_t width;
    std::uint32_t height;
    ImgFrame::Type type;
    // Links the source to the detector; null when the host sends the frames itself.
    std::function<void(Pipeline&, node::EdgeDetector&)> link;
};

std::ostream& operator<<(std::ostream& out, const EdgeSource& s) {
    return out << s.name;
}

const EdgeSource EdgeSources[] = {
    {"CameraNv12", "a colour camera's NV12 output: the edges of its luma plane", 640, 360, ImgFrame::Type::NV12,
     [](Pipeline& p, node::EdgeDetector& edges) {
         p.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->link(edges.inputImage);
     }},
    {"CameraBgr", "a colour camera's interleaved BGR output: the edges of its grey conversion", 320, 200, ImgFrame::Type::BGR888i,
     [](Pipeline& p, node::EdgeDetector& edges) {
         p.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({320, 200}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, 10.0f)->link(edges.inputImage);
     }},
    {"ImageManipOutput", "a mono camera stretched by ImageManip to a size no camera gives", 300, 180, ImgFrame::Type::GRAY8,
     [](Pipeline& p, node::EdgeDetector& edges) {
         auto* mono = p.create<node::Camera>()->build(CameraBoardSocket::CAM_B)->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
         auto manip = p.create<node::ImageManip>();
         manip->initialConfig->setOutputSize(300, 180, ImageManipConfig::ResizeMode::STRETCH);
         mono->link(manip->inputImage);
         manip->out.link(edges.inputImage);
     }},
    {"HostFrame", "a grey frame of an odd size the host sends", 333, 211, ImgFrame::Type::GRAY8, nullptr},
    {"CameraRgbPlanar", "a colour camera's planar RGB output: the edges of its grey conversion", 320, 200, ImgFrame::Type::RGB888p,
     [](Pipeline& p, node::EdgeDetector& edges) {
         p.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({320, 200}, ImgFrame::Type::RGB888p, ImgResizeMode::CROP, 10.0f)->link(edges.inputImage);
     }},
    {"StereoDepth", "the stereo depth of the mono pair, RAW16 millimetres: the edges of the depth's own values, the card's outline against the wall among them",
     640, 400, ImgFrame::Type::RAW16, [](Pipeline& p, node::EdgeDetector& edges) { stereoOf(p)->depth.link(edges.inputImage); }},
    {"StereoDisparity", "the pair's disparity, RAW16 in sub-pixel steps", 640, 400, ImgFrame::Type::RAW16,
     [](Pipeline& p, node::EdgeDetector& edges) { stereoOf(p)->disparity.link(edges.inputImage); }},
    {"HostDepth", "a RAW16 frame of an odd size the host sends, of values up to 10,200", 333, 211, ImgFrame::Type::RAW16, nullptr},
};

class EdgeJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<EdgeSource>> {};

// Every frame's edges are OpenCV's of the same picture at the same size, first under the 3x3 Sobel
// kernels a default node starts with, then under kernels sent while it runs: the 5x5 Sobel pair,
// and the 3x3 pair times 60, whose sums no longer fit 16 bits.
TEST_P(EdgeJourneys, EdgesOfEachSourceFollowTheKernelsSent) {
    const auto& source = GetParam();
    Pipeline pipeline(device);
    auto edges = pipeline.create<node::EdgeDetector>();
    std::shared_ptr<InputQueue> frames;
    if(source.link)
        source.link(pipeline, *edges);
    else
        frames = edges->inputImage.createInputQueue();
    auto out = edges->outputImage.createOutputQueue(16, false);
    auto passthrough = edges->passthroughInputImage.createOutputQueue(16, false);
    auto config = edges->inputConfig.createInputQueue();
    pipeline.start();

    std::int64_t sent = 0;
    // The next edge frame and the input it came from; the host's frames go one at a time, so the
    // detector's four-frame queue drops none.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> inputs;
    auto nextPair = [&] {
        if(frames) {
            auto frame = std::make_shared<ImgFrame>();
            cv::Mat picture = blockPicture(static_cast<int>(source.width), static_cast<int>(source.height), static_cast<unsigned>(sent));
            if(source.type == ImgFrame::Type::RAW16) picture.convertTo(picture, CV_16U, 40.0);
            frame->setCvFrame(picture, source.type);
            frame->setSequenceNum(sent++);
            frames->send(frame);
        }
        auto edge = test::expectMessage<ImgFrame>(*out, "edge frame");
        while(inputs.count(edge->getSequenceNum()) == 0) {
            auto in = test::expectMessage<ImgFrame>(*passthrough, "passed-through frame");
            inputs[in->getSequenceNum()] = in;
        }
        return std::make_pair(edge, inputs.at(edge->getSequenceNum()));
    };
    auto follows = [&](int size, double scale) {
        const auto [edge, in] = nextPair();
        EXPECT_EQ(in->getType(), source.type);
        EXPECT_EQ(in->getWidth(), source.width);
        EXPECT_EQ(in->getHeight(), source.height);
        EXPECT_EQ(edge->getType(), ImgFrame::Type::GRAY8);
        EXPECT_EQ(edge->getWidth(), source.width);
        EXPECT_EQ(edge->getHeight(), source.height);
        EXPECT_EQ(edge->getTimestampDevice(), in->getTimestampDevice());
        return agrees(edge->getFrame(), sobelEdges(greyOf(*in), size, scale));
    };

    for(int i = 0; i < 3; ++i) EXPECT_TRUE(follows(3, 1.0)) << "the default 3x3 Sobel pair, frame " << i;

    struct Stage {
        const char* why;
        int size;
        int scale;
    };
    const Stage stages[] = {{"the 5x5 Sobel pair", 5, 1}, {"the 3x3 pair times 60", 3, 60}};
    for(const auto& stage : stages) {
        SCOPED_TRACE(stage.why);
        auto kernels = std::make_shared<EdgeDetectorConfig>();
        kernels->setSobelFilterKernels(sobelKernel(stage.size, true, stage.scale), sobelKernel(stage.size, false, stage.scale));
        config->send(kernels);
        int waited = 0;
        while(!follows(stage.size, stage.scale)) ASSERT_LT(++waited, FramesToShowAChange) << "the kernels never took effect";
        for(int i = 0; i < 2; ++i) EXPECT_TRUE(follows(stage.size, stage.scale)) << "a frame after the change";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, EdgeJourneys, ::testing::ValuesIn(EdgeSources), [](const auto& info) { return std::string(info.param.name); });

// A frame of `type` whose payload is the bytes of `picture` but no picture of its size, then a grey
// frame of `picture`, sent one after the other; returns the two as sent.
std::pair<std::shared_ptr<ImgFrame>, std::shared_ptr<ImgFrame>> sendRefusedThenGrey(InputQueue& frames, ImgFrame::Type type, const cv::Mat& picture,
                                                                                    std::int64_t& sequence) {
    auto refused = std::make_shared<ImgFrame>();
    refused->setType(type).setSize(static_cast<std::uint32_t>(picture.cols), static_cast<std::uint32_t>(picture.rows));
    refused->setData(std::vector<std::uint8_t>(picture.datastart, picture.dataend));
    refused->setSequenceNum(sequence++);
    frames.send(refused);
    auto grey = std::make_shared<ImgFrame>();
    grey->setCvFrame(picture, ImgFrame::Type::GRAY8);
    grey->setSequenceNum(sequence++);
    frames.send(grey);
    return {refused, grey};
}

class EdgeRefusals : public test::OnEmulatedDevice<> {};

// A frame whose payload is no picture of its size (encoded, packed) gives no edge image: the device
// names why, and the grey frame sent after it gets its edges as before. A detector that took such a
// payload for one row of pixels sent an edge image one pixel high.
TEST_F(EdgeRefusals, AFrameThatHoldsNoPictureIsSkippedInTheDevicesWords) {
    Pipeline pipeline(device);
    auto edges = pipeline.create<node::EdgeDetector>();
    test::NodeWords words(*device, *edges, "EdgeDetector");
    auto frames = edges->inputImage.createInputQueue();
    auto out = edges->outputImage.createOutputQueue(8, false);
    pipeline.start();
    std::int64_t sequence = 0;
    const cv::Mat picture = blockPicture(64, 48, 1);
    for(const auto type : {ImgFrame::Type::BITSTREAM, ImgFrame::Type::PACK10}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto grey = sendRefusedThenGrey(*frames, type, picture, sequence).second;
        const auto edge = test::expectMessage<ImgFrame>(*out, "edges of the grey frame");
        EXPECT_EQ(edge->getSequenceNum(), grey->getSequenceNum()) << "an edge image of the frame that holds no picture";
        EXPECT_TRUE(agrees(edge->getFrame(), sobelEdges(greyOf(*grey), 3, 1.0)));
        EXPECT_TRUE(words.said("of type " + std::to_string(static_cast<int>(type)) + " holds no picture of its size")) << words.all();
    }
    pipeline.stop();
}

// ---- Feature tracker -----------------------------------------------------------------------

constexpr int TrackWidth = 640;
constexpr int TrackHeight = 400;
const cv::Rect ObjectStart(100, 80, 220, 150);
// The object's step from one frame to the next, in pixels.
const cv::Point Step(3, 2);

// A flat wall (no corners) with a block-textured object `k` steps from its start.
cv::Mat trackingFrame(int k) {
    static const cv::Mat texture = blockPicture(ObjectStart.width, ObjectStart.height, 11);
    cv::Mat image(TrackHeight, TrackWidth, CV_8UC1, cv::Scalar(128));
    texture.copyTo(image(ObjectStart + Step * k));
    return image;
}

using CornerType = FeatureTrackerConfig::CornerDetector::Type;

// Sends the frames of the moving object one at a time and reads the features of each.
class FeatureFeed {
   public:
    FeatureFeed(Pipeline& pipeline, node::FeatureTracker& tracker)
        : frames_(tracker.inputImage.createInputQueue()),
          config_(tracker.inputConfig.createInputQueue()),
          out_(tracker.outputFeatures.createOutputQueue(8, false)),
          passthrough_(tracker.passthroughInputImage.createOutputQueue(8, false)) {
        (void)pipeline;
    }

    std::shared_ptr<TrackedFeatures> next() {
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(trackingFrame(k_), ImgFrame::Type::GRAY8);
        frame->setSequenceNum(k_);
        ++k_;
        frames_->send(frame);
        test::expectMessage<ImgFrame>(*passthrough_, "passed-through frame");
        auto features = test::expectMessage<TrackedFeatures>(*out_, "features");
        EXPECT_EQ(features->getSequenceNum(), k_ - 1);
        return features;
    }

    void configure(std::shared_ptr<FeatureTrackerConfig> config) {
        config_->send(std::move(config));
    }

    // The frame index of the features next() returned last.
    int frameIndex() const {
        return k_ - 1;
    }

   private:
    int k_ = 0;
    std::shared_ptr<InputQueue> frames_;
    std::shared_ptr<InputQueue> config_;
    std::shared_ptr<MessageQueue> out_;
    std::shared_ptr<MessageQueue> passthrough_;
};

struct Detector {
    const char* name;
    CornerType type;
    // OpenCV's response of the detector over a 3x3 block with the 3x3 derivative.
    std::function<void(const cv::Mat&, cv::Mat&)> response;
};

std::ostream& operator<<(std::ostream& out, const Detector& d) {
    return out << d.name;
}

const Detector Detectors[] = {
    {"Harris", CornerType::HARRIS, [](const cv::Mat& grey, cv::Mat& r) { cv::cornerHarris(grey, r, 3, 3, 0.04); }},
    {"ShiTomasi", CornerType::SHI_TOMASI, [](const cv::Mat& grey, cv::Mat& r) { cv::cornerMinEigenVal(grey, r, 3, 3); }},
};

class CornerJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Detector>> {};

// Each detector's features lie on the object's corners, each a local peak of that detector's
// response in OpenCV, with its score that response there; the other detector's response differs,
// so a detector setting the device ignored shows.
TEST_P(CornerJourneys, FeaturesAreTheChosenDetectorsCorners) {
    const auto& detector = GetParam();
    Pipeline pipeline(device);
    auto tracker = pipeline.create<node::FeatureTracker>();
    tracker->initialConfig->setCornerDetector(detector.type);
    tracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 10.0f;
    FeatureFeed feed(pipeline, *tracker);
    pipeline.start();

    const auto features = feed.next()->trackedFeatures;
    ASSERT_GE(features.size(), 20u);
    const cv::Mat grey = trackingFrame(0);
    cv::Mat response, peaks;
    detector.response(grey, response);
    cv::dilate(response, peaks, cv::Mat());
    const cv::Rect object(ObjectStart.tl() - cv::Point(2, 2), ObjectStart.size() + cv::Size(4, 4));
    for(const auto& f : features) {
        SCOPED_TRACE(std::to_string(f.position.x) + ", " + std::to_string(f.position.y));
        const cv::Point at(cvRound(f.position.x), cvRound(f.position.y));
        ASSERT_TRUE(object.contains(at)) << "a corner on the flat wall";
        const float r = response.at<float>(at);
        EXPECT_NEAR(f.harrisScore, r, std::abs(r) * 1e-3f + 1e-6f) << "the score is the detector's response";
        EXPECT_EQ(r, peaks.at<float>(at)) << "a local peak of the response";
    }
    // No two features closer than the set minimum distance.
    for(std::size_t i = 0; i < features.size(); ++i) {
        for(std::size_t j = i + 1; j < features.size(); ++j) {
            EXPECT_GE(std::hypot(features[i].position.x - features[j].position.x, features[i].position.y - features[j].position.y), 10.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Detectors, CornerJourneys, ::testing::ValuesIn(Detectors), [](const auto& info) { return std::string(info.param.name); });

class FeatureJourneys : public test::OnEmulatedDevice<> {};

std::set<std::uint32_t> idsOf(const TrackedFeatures& features) {
    std::set<std::uint32_t> ids;
    for(const auto& f : features.trackedFeatures) ids.insert(f.id);
    return ids;
}

// The feature limits, first as the node starts with them, then sent while it runs: a lower limit
// cuts the followed set down to it (keeping features it already followed), a higher one lets new
// corners in beside the kept ones.
TEST_F(FeatureJourneys, FeatureLimitsHoldAlsoWhenChangedWhileRunning) {
    Pipeline pipeline(device);
    auto tracker = pipeline.create<node::FeatureTracker>();
    tracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 8.0f;
    tracker->initialConfig->setNumTargetFeatures(60);
    tracker->initialConfig->cornerDetector.numMaxFeatures = 40;
    FeatureFeed feed(pipeline, *tracker);
    pipeline.start();

    struct Limit {
        const char* why;
        int target;
        int maximum;
        std::size_t expected;  // at most, and (the object has corners enough) exactly
    };
    const Limit limits[] = {
        {"the maximum below the target", 60, 40, 40},
        {"a target below the count followed so far", 12, 0, 12},
        {"a maximum below that", 12, 5, 5},
        {"room again for new corners", 30, 0, 30},
    };
    std::set<std::uint32_t> before;
    for(std::size_t row = 0; row < std::size(limits); ++row) {
        const auto& limit = limits[row];
        SCOPED_TRACE(limit.why);
        if(row > 0) {
            auto config = std::make_shared<FeatureTrackerConfig>(*tracker->initialConfig);
            config->setNumTargetFeatures(limit.target);
            config->cornerDetector.numMaxFeatures = limit.maximum;
            feed.configure(config);
        }
        std::shared_ptr<TrackedFeatures> features;
        int waited = 0;
        do {
            features = feed.next();
            ASSERT_LT(++waited, FramesToShowAChange) << "still " << features->trackedFeatures.size() << " features";
        } while(features->trackedFeatures.size() != limit.expected);
        // Held for the frames after it.
        for(int i = 0; i < 2; ++i) {
            features = feed.next();
            EXPECT_EQ(features->trackedFeatures.size(), limit.expected) << "frame " << feed.frameIndex();
        }
        const auto ids = idsOf(*features);
        if(row > 0) {
            std::vector<std::uint32_t> kept;
            std::set_intersection(ids.begin(), ids.end(), before.begin(), before.end(), std::back_inserter(kept));
            // A feature may be lost on the way and another found in its place.
            EXPECT_GE(kept.size() * 5, std::min(ids.size(), before.size()) * 4) << "a change of the limits keeps the features followed so far";
        }
        before = ids;
    }
}

// Motion estimation switched off while running: every frame's corners are found afresh (age 0, no
// id of the frame before); switched on again as the matching estimator: features are followed by
// the object's step once more and grow older.
TEST_F(FeatureJourneys, MotionEstimatorSwitchedWhileRunning) {
    Pipeline pipeline(device);
    auto tracker = pipeline.create<node::FeatureTracker>();
    tracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 12.0f;
    tracker->initialConfig->motionEstimator.opticalFlow.pyramidLevels = 2;
    FeatureFeed feed(pipeline, *tracker);
    pipeline.start();

    // Followed: the features of one frame come back in the next, older by one and moved by the step.
    auto followed = [](const TrackedFeatures& previous, const TrackedFeatures& now) {
        std::size_t found = 0;
        for(const auto& f : previous.trackedFeatures) {
            for(const auto& g : now.trackedFeatures) {
                if(g.id != f.id) continue;
                found += g.age == f.age + 1 && std::abs(g.position.x - f.position.x - Step.x) < 0.3f && std::abs(g.position.y - f.position.y - Step.y) < 0.3f;
            }
        }
        return found * 10 >= previous.trackedFeatures.size() * 9 && !previous.trackedFeatures.empty();
    };
    auto fresh = [](const TrackedFeatures& previous, const TrackedFeatures& now) {
        const auto before = idsOf(previous);
        return !now.trackedFeatures.empty() && std::all_of(now.trackedFeatures.begin(), now.trackedFeatures.end(), [&](const TrackedFeature& f) {
            return f.age == 0 && before.count(f.id) == 0;
        });
    };
    auto previous = feed.next();
    for(int i = 0; i < 2; ++i) {
        auto now = feed.next();
        EXPECT_TRUE(followed(*previous, *now)) << "optical flow, frame " << feed.frameIndex();
        previous = now;
    }

    struct Stage {
        const char* why;
        std::function<void(FeatureTrackerConfig&)> change;
        std::function<bool(const TrackedFeatures&, const TrackedFeatures&)> shows;
    };
    const Stage stages[] = {
        {"motion estimation off", [](FeatureTrackerConfig& c) { c.setMotionEstimator(false); }, fresh},
        {"on again, as the matching estimator", [](FeatureTrackerConfig& c) { c.setHwMotionEstimation(); }, followed},
    };
    for(const auto& stage : stages) {
        SCOPED_TRACE(stage.why);
        auto config = std::make_shared<FeatureTrackerConfig>(*tracker->initialConfig);
        stage.change(*config);
        feed.configure(config);
        int waited = 0;
        auto now = feed.next();
        while(!stage.shows(*previous, *now)) {
            ASSERT_LT(++waited, FramesToShowAChange) << "the change never showed";
            previous = now;
            now = feed.next();
        }
        for(int i = 0; i < 2; ++i) {
            previous = now;
            now = feed.next();
            EXPECT_TRUE(stage.shows(*previous, *now)) << "frame " << feed.frameIndex();
        }
        previous = now;
    }
}

class FeatureRefusals : public test::OnEmulatedDevice<> {};

// A frame whose payload is no picture of its size (encoded, packed, lookup-table) gives no
// features: the device names why and passes the frame through, and the grey frame sent after it
// gets its features as before. A tracker that took such a payload for one row of pixels sent
// features of that row.
TEST_F(FeatureRefusals, AFrameThatHoldsNoPictureIsSkippedInTheDevicesWords) {
    Pipeline pipeline(device);
    auto tracker = pipeline.create<node::FeatureTracker>();
    test::NodeWords words(*device, *tracker, "FeatureTracker");
    auto frames = tracker->inputImage.createInputQueue();
    auto out = tracker->outputFeatures.createOutputQueue(8, false);
    auto passthrough = tracker->passthroughInputImage.createOutputQueue(8, false);
    pipeline.start();
    const cv::Mat picture = trackingFrame(0);
    std::int64_t sequence = 0;
    for(const auto type : {ImgFrame::Type::BITSTREAM, ImgFrame::Type::PACK10, ImgFrame::Type::LUT4}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto [refused, grey] = sendRefusedThenGrey(*frames, type, picture, sequence);
        EXPECT_EQ(test::expectMessage<ImgFrame>(*passthrough, "the refused frame passed through")->getSequenceNum(), refused->getSequenceNum());
        EXPECT_EQ(test::expectMessage<ImgFrame>(*passthrough, "the grey frame passed through")->getSequenceNum(), grey->getSequenceNum());
        const auto features = test::expectMessage<TrackedFeatures>(*out, "features of the grey frame");
        EXPECT_EQ(features->getSequenceNum(), grey->getSequenceNum()) << "features of the frame that holds no picture";
        EXPECT_FALSE(features->trackedFeatures.empty());
        EXPECT_TRUE(words.said("of type " + std::to_string(static_cast<int>(type)) + " holds no picture of its size")) << words.all();
    }
    pipeline.stop();
}

// ---- Colour frames of more than 8 bits a sample, into both blocks -------------------------

constexpr int ColourWidth = 160;
constexpr int ColourHeight = 120;

// A colour picture whose blue and red carry textures of their own, so that a grey conversion that
// takes one for the other finds other corners and edges.
cv::Mat colourPicture() {
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{blockPicture(ColourWidth, ColourHeight, 21), cv::Mat(ColourHeight, ColourWidth, CV_8UC1, cv::Scalar(90)),
                                   blockPicture(ColourWidth, ColourHeight, 22)},
              bgr);
    return bgr;
}

// The picture as a 16-bit RGB frame over the full range of its samples, as the camera sends it.
std::shared_ptr<ImgFrame> rgb16FrameOf(const cv::Mat& bgr) {
    cv::Mat rgb, wide;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(wide, CV_16U, 257.0);
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::RGB161616).setSize(static_cast<std::uint32_t>(bgr.cols), static_cast<std::uint32_t>(bgr.rows));
    frame->setStride(static_cast<std::uint32_t>(6 * bgr.cols));
    frame->setData(std::vector<std::uint8_t>(wide.datastart, wide.dataend));
    return frame;
}

struct ColourFrame {
    const char* name;
    const char* why;
    std::function<std::shared_ptr<ImgFrame>(const cv::Mat&)> make;
    // OpenCV's grey image of the picture as the frame's samples give it.
    std::function<cv::Mat(const cv::Mat&)> grey;
};

std::ostream& operator<<(std::ostream& out, const ColourFrame& c) {
    return out << c.name;
}

cv::Mat greyOfBgr(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// Half floats hold the 8-bit values exactly; their grey conversion is made in floats and rounded.
cv::Mat greyOfBgrInFloats(const cv::Mat& bgr) {
    cv::Mat floats, grey;
    bgr.convertTo(floats, CV_32F);
    cv::cvtColor(floats, floats, cv::COLOR_BGR2GRAY);
    floats.convertTo(grey, CV_8U);
    return grey;
}

std::function<std::shared_ptr<ImgFrame>(const cv::Mat&)> viaSetCvFrame(ImgFrame::Type type) {
    return [type](const cv::Mat& bgr) {
        auto frame = std::make_shared<ImgFrame>();
        frame->setCvFrame(bgr, type);
        return frame;
    };
}

const ColourFrame ColourFrames[] = {
    {"Bgr888i", "8 bits a sample: the frame every other row is measured against", viaSetCvFrame(ImgFrame::Type::BGR888i), greyOfBgr},
    {"Rgb161616", "16 bits a sample in RGB order: taken for BGR, or kept at 16 bits, the tracker refused it and the edges were of another grey", rgb16FrameOf,
     greyOfBgr},
    {"RgbF16Interleaved", "half floats, interleaved: the colour conversion takes no half floats", viaSetCvFrame(ImgFrame::Type::RGBF16F16F16i), greyOfBgrInFloats},
    {"BgrF16Planar", "half floats, planar", viaSetCvFrame(ImgFrame::Type::BGRF16F16F16p), greyOfBgrInFloats},
};

class ColourFrameJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<ColourFrame>> {};

// The feature tracker and the edge detector work on the grey image of the picture a colour frame
// holds, whatever its samples: the features are those of a grey frame of OpenCV's grey image of the
// picture, each scored with OpenCV's Harris response there; the edges are OpenCV's Sobel derivative
// of that grey image.
TEST_P(ColourFrameJourneys, BothBlocksSeeTheGreyOfThePicture) {
    const auto& c = GetParam();
    SCOPED_TRACE(c.why);
    Pipeline pipeline(device);
    auto tracker = pipeline.create<node::FeatureTracker>();
    tracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 6.0f;
    auto greyTracker = pipeline.create<node::FeatureTracker>();
    greyTracker->initialConfig->featureMaintainer.minimumDistanceBetweenFeatures = 6.0f;
    auto edges = pipeline.create<node::EdgeDetector>();
    auto toTracker = tracker->inputImage.createInputQueue();
    auto toGreyTracker = greyTracker->inputImage.createInputQueue();
    auto toEdges = edges->inputImage.createInputQueue();
    auto features = tracker->outputFeatures.createOutputQueue(4, false);
    auto greyFeatures = greyTracker->outputFeatures.createOutputQueue(4, false);
    auto edgeImages = edges->outputImage.createOutputQueue(4, false);
    pipeline.start();

    const cv::Mat bgr = colourPicture();
    const auto frame = c.make(bgr);
    frame->setSequenceNum(5);
    toTracker->send(frame);
    toEdges->send(frame);
    const cv::Mat grey = c.grey(bgr);
    auto greyFrame = std::make_shared<ImgFrame>();
    greyFrame->setCvFrame(grey, ImgFrame::Type::GRAY8);
    toGreyTracker->send(greyFrame);

    const auto found = test::expectMessage<TrackedFeatures>(*features, "features of the colour frame");
    const auto expected = test::expectMessage<TrackedFeatures>(*greyFeatures, "features of the grey frame");
    EXPECT_EQ(found->getSequenceNum(), 5);
    ASSERT_GE(expected->trackedFeatures.size(), 10u);
    ASSERT_EQ(found->trackedFeatures.size(), expected->trackedFeatures.size());
    cv::Mat response;
    cv::cornerHarris(grey, response, 3, 3, 0.04);
    for(std::size_t i = 0; i < found->trackedFeatures.size(); ++i) {
        const auto& f = found->trackedFeatures[i];
        SCOPED_TRACE(std::to_string(f.position.x) + ", " + std::to_string(f.position.y));
        EXPECT_EQ(f.position.x, expected->trackedFeatures[i].position.x);
        EXPECT_EQ(f.position.y, expected->trackedFeatures[i].position.y);
        const cv::Point at(cvRound(f.position.x), cvRound(f.position.y));
        ASSERT_TRUE(cv::Rect(0, 0, ColourWidth, ColourHeight).contains(at));
        const float r = response.at<float>(at);
        EXPECT_NEAR(f.harrisScore, r, std::abs(r) * 1e-3f + 1e-6f) << "the score is the grey image's Harris response";
    }

    const auto edge = test::expectMessage<ImgFrame>(*edgeImages, "edges of the colour frame");
    EXPECT_EQ(edge->getType(), ImgFrame::Type::GRAY8);
    EXPECT_TRUE(agrees(edge->getFrame(), sobelEdges(grey, 3, 1.0)));
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Frames, ColourFrameJourneys, ::testing::ValuesIn(ColourFrames), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
