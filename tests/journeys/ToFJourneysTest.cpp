// Time of flight beyond the default: the Depth group's fusion of a ToF sensor with the stereo pair
// on every emulated device that has a ToF sensor and on those that have none, the ToF group on the
// sockets, rates and run-time configurations a user picks, its depth fed to the nodes users feed it
// (on the host and on the device, which run the same engines), and a recording of it replayed into
// a point cloud. The oracle is the scene's geometry (emulator/scene/Scene.hpp: the card 1 m and the
// wall 3 m away) seen from where each frame's transformation says it looks from.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "journeys/DepthResults.hpp"
#include "scene/Scene.hpp"
#include "scene/ToFScene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Oracle.hpp"
#include "support/QuietDevice.hpp"
#include "support/SceneView.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ToFStereoFusion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/ToF.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using node::Depth;
using Algorithm = Depth::Algorithm;
using Median = filters::params::MedianFilter;
using test::backProjectionError;
using test::numbered;
using test::sameCloud;
using test::samePixels;

// ---- the emulated devices, by the name the tables use ----

// A ToF sensor's entry: on QEL4 the camera that feeds the ToF block delivers raw frames of
// 1344 x 7244; the block's depth is 640 x 480 on every generation.
nlohmann::json tofSensor(const std::string& platform, CameraBoardSocket socket = CameraBoardSocket::CAM_A) {
    const bool raw = platform == "QEL4";
    return test::describeCamera({socket, "tof", CameraSensorType::TOF, raw ? 1344 : 640, raw ? 7244 : 480, 30.0f, "ZT-1"});
}

nlohmann::json mono(CameraBoardSocket socket, const char* name) {
    return test::describeCamera({socket, name, CameraSensorType::MONO, 1280, 800, 60.0f, "ZS-M1"});
}

// Devices: "<platform> two ToF" (ToF sensors on CAM_A and CAM_B, a mono camera on CAM_C),
// "<platform> fusion" (a ToF sensor on CAM_A beside the stereo pair on CAM_B and CAM_C,
// with the models the fusion needs on QEL4), "QEL4 ToF, no fusion models" (neural depth without
// the fusion model), "QEL4 ToF alone" (no stereo pair), "<platform> no ToF" (the pair alone, with
// every model on QEL4).
nlohmann::json tofDevice(const std::string& name) {
    const std::string platform = name.substr(0, 4);
    nlohmann::json d = {{"platform", platform}};
    if(platform == "QEL4") {
        d["neuralDepth"] = true;
        d["supportedModels"] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    }
    if(name == "QEL4 ToF, no fusion models") d["supportedModels"] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    if(name.find("two ToF") != std::string::npos) {
        // A second ToF sensor on a calibrated socket, a mono camera on the third.
        d["cameras"] = {tofSensor(platform), tofSensor(platform, CameraBoardSocket::CAM_B), mono(CameraBoardSocket::CAM_C, "right")};
    } else if(name == "QEL4 ToF alone") {
        d["cameras"] = {tofSensor(platform)};
    } else if(name.find("no ToF") != std::string::npos) {
        d["cameras"] = {mono(CameraBoardSocket::CAM_B, "left"), mono(CameraBoardSocket::CAM_C, "right")};
    } else {
        d["cameras"] = {tofSensor(platform), mono(CameraBoardSocket::CAM_B, "left"), mono(CameraBoardSocket::CAM_C, "right")};
    }
    return d;
}

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- the oracle ----

// How a depth frame (millimetres) agrees with the scene seen from where its transformation says:
// the share of the pixels measured, and the share of the measured ones within 2 % of the scene.
struct Agreement {
    double filled = 0.0;
    double withinTwoPercent = 0.0;
    std::size_t measured = 0;
};

std::ostream& operator<<(std::ostream& out, const Agreement& a) {
    return out << a.filled * 100 << " % measured, " << a.withinTwoPercent * 100 << " % of them within 2 % (" << a.measured << " pixels)";
}

// `fps`: the rate of the sensor that took the frame, which gives its scene time.
Agreement sceneAgreement(ImgFrame& depth, float fps) {
    const auto camera = test::sceneViewOf(depth);
    const double t = emulator::Scene::frameTime(depth.getSequenceNum(), fps);
    const cv::Mat values = depth.getCvFrame();
    std::size_t considered = 0, measured = 0, within = 0;
    for(int v = 0; v < values.rows; v += 2) {
        for(int u = 0; u < values.cols; u += 2) {
            ++considered;
            const double z = values.at<std::uint16_t>(v, u);
            if(z <= 0) continue;
            ++measured;
            const double truth = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            within += std::abs(z - truth) <= 0.02 * truth ? 1 : 0;
        }
    }
    Agreement a;
    a.measured = measured;
    a.filled = considered > 0 ? static_cast<double>(measured) / static_cast<double>(considered) : 0.0;
    a.withinTwoPercent = measured > 0 ? static_cast<double>(within) / static_cast<double>(measured) : 0.0;
    return a;
}

// The ToF journeys' devices, one at a time.
class ToFJourneys : public test::OnEmulatedDevices {
   protected:
    void use(const std::string& name) {
        OnEmulatedDevices::use(name, tofDevice(name));
    }
};

// ---- 1. the Depth group's fusion of ToF and stereo ----

// The group with its logger in reach, to read the line it logs when wired.
class ObservedDepth final : public Depth {
   public:
    using Depth::logger;
};

struct FusionCase {
    const char* why;
    const char* device;
    void (*configure)(Depth& depth, Pipeline& pipeline);
    std::string error;       // of the wiring (the first depth() call); empty: it wires
    std::string logged = "";  // the line the group logs when wired
    std::uint32_t width = 0, height = 0;
    CameraBoardSocket seenFrom = CameraBoardSocket::AUTO;
    float fps = 0.0f;  // the rate of the captures the depth is of
};

void fusion(Depth& d, Pipeline&) {
    d.setAlgorithm(Algorithm::TOF_STEREO_FUSION);
}

const FusionCase fusionCases[] = {
    {"the fusion on its defaults: cameras made at 30 fps, the pair rectified at 1024 x 640", "QEL4 fusion", fusion, "",
     "Depth wired: algorithm=TOF_STEREO_FUSION, config=none, fps=30.0, resolution=1024x640", 1024, 640, CameraBoardSocket::CAM_B, 30.0f},
    {"a rate and a size of the user's: the rate paces the fusion, the size has no say in it", "QEL4 fusion",
     [](Depth& d, Pipeline&) { d.build(Algorithm::TOF_STEREO_FUSION, 10.0f, Depth::Size(640, 400)); }, "",
     "Depth wired: algorithm=TOF_STEREO_FUSION, config=none, fps=10.0, resolution=1024x640", 1024, 640, CameraBoardSocket::CAM_B, 10.0f},
    {"cameras of the user's at 12 fps and no rate asked: the cameras set the pace", "QEL4 fusion",
     [](Depth& d, Pipeline& p) {
         for(const auto socket : {CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}) p.create<node::Camera>()->build(socket, std::nullopt, 12.0f);
         d.setAlgorithm(Algorithm::TOF_STEREO_FUSION);
     },
     "", "Depth wired: algorithm=TOF_STEREO_FUSION, config=none, fps=12.0, resolution=1024x640", 1024, 640, CameraBoardSocket::CAM_B, 12.0f},
    {"aligned to the right camera's frames: through an alignment node on the device", "QEL4 fusion",
     [](Depth& d, Pipeline& p) {
         auto right = p.create<node::Camera>()->build(CameraBoardSocket::CAM_C, std::nullopt, 10.0f);
         d.build(Algorithm::TOF_STEREO_FUSION, 10.0f);
         d.setAlignTo(*right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f));
     },
     "", "Depth wired: algorithm=TOF_STEREO_FUSION, config=none, fps=10.0, resolution=1024x640", 640, 400, CameraBoardSocket::CAM_C, 10.0f},
    {"a preset pinned on the fusion", "QEL4 fusion",
     [](Depth& d, Pipeline&) { d.build(Algorithm::TOF_STEREO_FUSION, node::StereoDepth::PresetMode::DEFAULT, 10.0f, std::nullopt); },
     "Depth config for TOF_STEREO_FUSION must be empty (std::monostate)."},
    {"cameras of the user's slower than the rate asked", "QEL4 fusion",
     [](Depth& d, Pipeline& p) {
         p.create<node::Camera>()->build(CameraBoardSocket::CAM_B, std::nullopt, 10.0f);
         p.create<node::Camera>()->build(CameraBoardSocket::CAM_C, std::nullopt, 5.0f);
         d.build(Algorithm::TOF_STEREO_FUSION, 8.0f);
     },
     "Depth: TOF_STEREO_FUSION camera right FPS (5) must not be below fusion FPS (8)."},
    {"QEL4 without the fusion model", "QEL4 ToF, no fusion models", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"the same, its empty configuration pinned", "QEL4 ToF, no fusion models",
     [](Depth& d, Pipeline&) { d.build(Algorithm::TOF_STEREO_FUSION, std::monostate{}, 10.0f, std::nullopt); },
     "Depth selected algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL4 with a ToF sensor and no stereo pair", "QEL4 ToF alone", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL4 with a ToF sensor and no stereo pair on its defaults: the ToF depth", "QEL4 ToF alone", [](Depth&, Pipeline&) {}, "",
     "Depth wired: algorithm=TOF, config=none, fps=30.0, resolution=sensor-native", 640, 480, CameraBoardSocket::CAM_A, 30.0f},
    {"QEL4 without a ToF sensor", "QEL4 no ToF", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL3 with a ToF sensor beside the pair", "QEL3 fusion", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL3 on its defaults: the ToF depth", "QEL3 fusion", [](Depth& d, Pipeline&) { d.build(10.0f); }, "",
     "Depth wired: algorithm=TOF, config=none, fps=10.0, resolution=sensor-native", 640, 480, CameraBoardSocket::CAM_A, 10.0f},
    {"QEL2 with a ToF sensor beside the pair", "QEL2 fusion", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL3 without a ToF sensor", "QEL3 no ToF", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
    {"QEL2 without a ToF sensor", "QEL2 no ToF", fusion, "Depth algorithm TOF_STEREO_FUSION is not supported on this device."},
};

TEST_F(ToFJourneys, TheDepthGroupsFusionOnEveryDevice) {
    for(const auto& c : fusionCases) {
        SCOPED_TRACE(c.why);
        use(c.device);
        if(HasFatalFailure()) return;
        const auto supported = Depth::getSupportedAlgorithms(device);
        const bool listed = std::find(supported.begin(), supported.end(), Algorithm::TOF_STEREO_FUSION) != supported.end();
        EXPECT_EQ(listed, std::string(c.device) == "QEL4 fusion") << "the device lists the fusion among its algorithms";
        Pipeline pipeline(device);
        auto depth = pipeline.create<ObservedDepth>();
        c.configure(*depth, pipeline);
        std::ostringstream log;
        depth->logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        depth->logger->set_level(spdlog::level::info);
        Node::Output* out = nullptr;
        EXPECT_EQ(errorOf([&] { out = &depth->depth(); }), c.error);
        if(!c.error.empty() || out == nullptr) continue;
        depth->logger->flush();
        EXPECT_TRUE(test::waitUntil([&] { return log.str().find(c.logged) != std::string::npos; })) << log.str();
        auto depthQueue = out->createOutputQueue(4, false);
        auto confidenceQueue = depth->confidence().createOutputQueue(4, false);
        try {
            pipeline.start();
            std::shared_ptr<ImgFrame> frames[2];
            for(auto& frame : frames) frame = test::expectMessage<ImgFrame>(*depthQueue, "depth", 3 * test::patience());
            for(auto& frame : frames) {
                ASSERT_EQ(frame->getType(), ImgFrame::Type::RAW16);
                ASSERT_EQ(frame->getWidth(), c.width);
                ASSERT_EQ(frame->getHeight(), c.height);
                EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(c.seenFrom));
            }
            const auto agreed = sceneAgreement(*frames[1], c.fps);
            std::cout << c.why << ": " << agreed << std::endl;
            EXPECT_GT(agreed.filled, 0.5) << agreed;
            EXPECT_GT(agreed.withinTwoPercent, 0.9) << agreed;
            // The captures a rate apart (frames may be dropped on a busy machine, so the rate is
            // taken over the sequence numbers the frames carry).
            const auto captures = frames[1]->getSequenceNum() - frames[0]->getSequenceNum();
            ASSERT_GT(captures, 0) << "two depth frames of one capture";
            const double period = std::chrono::duration<double>(frames[1]->getTimestampDevice() - frames[0]->getTimestampDevice()).count() / static_cast<double>(captures);
            EXPECT_NEAR(1.0 / period, c.fps, 0.1 * c.fps) << "captures per second";
            test::expectMessage<ImgFrame>(*confidenceQueue, "confidence");
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// The fusion child the group made, reached once the group is wired, with the confidence threshold a
// user sets before the start: the fused depth is kept exactly where the confidence it sends beside
// it reaches the threshold (a level of the threshold times 65535, less half a level for rounding),
// 0 keeping every pixel either source measured; a higher threshold keeps fewer pixels, each nearer
// the scene.
TEST_F(ToFJourneys, TheFusionTakesTheConfidenceThresholdSetOnItsChild) {
    constexpr float Fps = 5.0f;
    std::map<float, Agreement> agreed;
    for(const float threshold : {0.0f, 0.5f, 0.8f}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        use("QEL4 fusion");
        if(HasFatalFailure()) return;
        Pipeline pipeline(device);
        auto depth = pipeline.create<Depth>();
        depth->build(Algorithm::TOF_STEREO_FUSION, Fps);
        auto depthQueue = depth->depth().createOutputQueue(4, false);
        auto confidenceQueue = depth->confidence().createOutputQueue(4, false);
        ASSERT_TRUE(depth->tofStereoFusion);
        depth->tofStereoFusion->initialConfig->confidenceThreshold = threshold;
        try {
            pipeline.start();
            const auto fused = test::expectMessage<ImgFrame>(*depthQueue, "fused depth", 3 * test::patience());
            const auto confidence = numbered<ImgFrame>(*confidenceQueue, fused->getSequenceNum());
            ASSERT_TRUE(confidence) << "no confidence of the fused frame " << fused->getSequenceNum();
            const cv::Mat z = fused->getCvFrame(), level = confidence->getCvFrame();
            ASSERT_EQ(z.size(), level.size());
            const double least = threshold * 65535.0 - 0.5;
            std::size_t keptBelow = 0, droppedAbove = 0;
            for(int v = 0; v < z.rows; ++v) {
                for(int u = 0; u < z.cols; ++u) {
                    const double l = level.at<std::uint16_t>(v, u);
                    if(z.at<std::uint16_t>(v, u) > 0) {
                        keptBelow += l < least ? 1 : 0;
                    } else if(l > 0) {
                        droppedAbove += l > least + 1.0 ? 1 : 0;
                    }
                }
            }
            EXPECT_EQ(keptBelow, 0U) << "pixels kept below the threshold";
            EXPECT_EQ(droppedAbove, 0U) << "pixels dropped above it";
            agreed[threshold] = sceneAgreement(*fused, Fps);
            std::cout << "threshold " << threshold << ": " << agreed[threshold] << std::endl;
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
    EXPECT_GT(agreed[0.0f].filled, agreed[0.5f].filled);
    EXPECT_GT(agreed[0.5f].filled, agreed[0.8f].filled);
    EXPECT_GE(agreed[0.8f].withinTwoPercent, agreed[0.0f].withinTwoPercent);
}

// ---- 2. the ToF group off its defaults ----

// The scene time of a ToF frame: its capture slot at the block's rate.
double tofTime(const ImgFrame& frame, float fps) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), fps);
}

// On each generation, two ToF groups on a device with two ToF sensors: AUTO takes the sensors in
// the device's order, a third group finds none left, a socket taken or of another kind is refused
// with its number, and each group's depth comes from its own sensor (its instance and geometry) at
// its own rate, at the scene's distances.
TEST_F(ToFJourneys, TheToFGroupOnEachSocketAtItsRate) {
    for(const std::string platform : {"QEL2", "QEL3", "QEL4"}) {
        SCOPED_TRACE(platform);
        use(platform + " two ToF");
        if(HasFatalFailure()) return;
        {
            Pipeline refusals(device);
            auto first = refusals.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1);
            auto second = refusals.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1);
            EXPECT_EQ(first->tofBaseNode.getBoardSocket(), CameraBoardSocket::CAM_A);
            EXPECT_EQ(second->tofBaseNode.getBoardSocket(), CameraBoardSocket::CAM_B);
            const std::pair<CameraBoardSocket, std::string> refused[] = {
                {CameraBoardSocket::AUTO, "All ToF-capable sensors are already used by other Camera or ToF nodes in this pipeline."},
                {CameraBoardSocket::CAM_A, "Camera socket 0 is already used by another Camera node in this pipeline."},
                {CameraBoardSocket::CAM_C, "Camera socket 2 is not a ToF-capable socket on the connected device."},
            };
            for(const auto& [socket, text] : refused) {
                auto third = refusals.create<node::ToF>(device);
                EXPECT_EQ(errorOf([&, s = socket] { third->build(s, ToFConfig::Profile::PROFILE_1); }), text);
                refusals.remove(third);
            }
        }
        Pipeline pipeline(device);
        const std::pair<CameraBoardSocket, float> sensors[] = {{CameraBoardSocket::CAM_A, 5.0f}, {CameraBoardSocket::CAM_B, 15.0f}};
        std::vector<std::shared_ptr<MessageQueue>> queues;
        for(const auto& [socket, fps] : sensors) {
            auto tof = pipeline.create<node::ToF>(device)->build(socket, ToFConfig::Profile::PROFILE_1, fps);
            queues.push_back(tof->depth.createOutputQueue(4, false));
        }
        try {
            pipeline.start();
            for(std::size_t i = 0; i < queues.size(); ++i) {
                const auto& [socket, fps] = sensors[i];
                SCOPED_TRACE(std::string("the sensor on ") + toString(socket));
                const auto first = test::expectMessage<ImgFrame>(*queues[i], "depth");
                const auto second = test::expectMessage<ImgFrame>(*queues[i], "depth");
                for(const auto& frame : {first, second}) {
                    ASSERT_EQ(frame->getType(), ImgFrame::Type::RAW16);
                    ASSERT_EQ(frame->getWidth(), 640U);
                    ASSERT_EQ(frame->getHeight(), 480U);
                    EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(socket));
                }
                const auto agreed = sceneAgreement(*second, fps);
                EXPECT_GT(agreed.filled, 0.9) << agreed;
                EXPECT_GT(agreed.withinTwoPercent, 0.95) << agreed;
                const auto captures = second->getSequenceNum() - first->getSequenceNum();
                ASSERT_GT(captures, 0);
                const double period = std::chrono::duration<double>(second->getTimestampDevice() - first->getTimestampDevice()).count() / static_cast<double>(captures);
                EXPECT_NEAR(1.0 / period, fps, 0.05 * fps) << "captures per second";
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// The group with its logger in reach, to read what it warns of when the pipeline is built.
class ObservedToF final : public node::ToF {
   public:
    using node::ToF::ToF;
    using node::ToF::logger;
};

// The confidence output of the ToF group: on QEL2 the group warns when it is linked that the
// platform streams amplitude in its place, and the frames on it are the amplitude of the same
// capture; on the later generations it is the confidence the emulated sensor computes, 100 x
// amplitude / sqrt(intensity).
TEST_F(ToFJourneys, TheConfidenceOutputOnEachGeneration) {
    for(const std::string platform : {"QEL2", "QEL3", "QEL4"}) {
        SCOPED_TRACE(platform);
        use(platform + " fusion");
        if(HasFatalFailure()) return;
        Pipeline pipeline(device);
        auto tof = pipeline.create<ObservedToF>(device);
        tof->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, 10.0f);
        std::ostringstream log;
        tof->logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        auto confidenceQueue = tof->confidence.createOutputQueue(4, false);
        auto amplitudeQueue = tof->amplitude.createOutputQueue(8, false);
        auto intensityQueue = tof->intensity.createOutputQueue(8, false);
        try {
            pipeline.start();
            tof->logger->flush();
            const std::string warning = "Confidence is not supported on this platform and will stream amplitude instead.";
            EXPECT_EQ(log.str().find(warning) != std::string::npos, platform == "QEL2") << log.str();
            const auto confidence = test::expectMessage<ImgFrame>(*confidenceQueue, "confidence");
            const auto amplitude = numbered<ImgFrame>(*amplitudeQueue, confidence->getSequenceNum());
            const auto intensity = numbered<ImgFrame>(*intensityQueue, confidence->getSequenceNum());
            ASSERT_TRUE(amplitude && intensity) << "no amplitude or intensity of frame " << confidence->getSequenceNum();
            if(platform == "QEL2") {
                EXPECT_TRUE(samePixels(*confidence, *amplitude)) << "the confidence output carries the amplitude";
            } else {
                const cv::Mat c = confidence->getCvFrame(), a = amplitude->getCvFrame(), i = intensity->getCvFrame();
                std::size_t off = 0;
                for(int v = 0; v < c.rows; v += 4) {
                    for(int u = 0; u < c.cols; u += 4) {
                        const double expected = 100.0 * a.at<std::uint16_t>(v, u) / std::sqrt(std::max<double>(i.at<std::uint16_t>(v, u), 1.0));
                        off += std::abs(c.at<std::uint16_t>(v, u) - expected) > 0.02 * expected + 1.0 ? 1 : 0;
                    }
                }
                EXPECT_EQ(off, 0U) << "confidence pixels (of 19200) that are not 100 x amplitude / sqrt(intensity)";
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// The wall's noise in a ToF depth frame: the root mean square of its difference from the scene
// (along the ray modulo the first frequency's range when `wrapped`), in millimetres of depth, over the wall's pixels
// at least 6 pixels from the card, where no median window reaches the card.
double wallNoise(ImgFrame& depth, float fps, bool wrapped) {
    const auto camera = test::sceneViewOf(depth);
    const double t = tofTime(depth, fps);
    const double range = emulator::ToFSensor::unambiguousRange();
    const cv::Mat values = depth.getCvFrame();
    double squares = 0.0;
    std::size_t pixels = 0;
    for(int v = 8; v < values.rows - 8; v += 3) {
        for(int u = 8; u < values.cols - 8; u += 3) {
            bool wall = true;
            for(int dv = -6; dv <= 6 && wall; dv += 6) {
                for(int du = -6; du <= 6 && wall; du += 6) wall = emulator::Scene::depthAt(camera, t, u + du, v + dv) > 2.0;
            }
            if(!wall) continue;
            const double ray = std::hypot((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0);
            // Along the ray, in metres; a wrapped distance is a whole number of ranges off.
            double error = (values.at<std::uint16_t>(v, u) / 1000.0 - emulator::Scene::depthAt(camera, t, u, v)) * ray;
            if(wrapped) error -= std::round(error / range) * range;
            error *= 1000.0 / ray;
            squares += error * error;
            ++pixels;
        }
    }
    return pixels > 0 ? std::sqrt(squares / static_cast<double>(pixels)) : 0.0;
}

// Whether the wall in a ToF depth frame is wrapped to the first frequency's range (about 1.1 m
// instead of 3 m): the corner pixel sees the wall.
bool wallWrapped(ImgFrame& depth) {
    return depth.getCvFrame().at<std::uint16_t>(2, 2) < 2000;
}

// Configurations sent to the group's input while it runs, each with a median kernel and a phase
// unwrapping of its own (the wrapping tells a frame of one configuration from the next): each takes
// effect on the frames that follow, each kernel quietens the wall more than the smaller one. A
// configuration the sensor cannot honour (a median kernel of 4) is refused in a device log record of
// the ToF node, and the frames go on as the last configuration it took.
TEST_F(ToFJourneys, AConfigurationSentWhileRunningChangesTheNextFrames) {
    constexpr float Fps = 10.0f;
    for(const std::string platform : {"QEL3", "QEL4"}) {
        SCOPED_TRACE(platform);
        use(platform + " fusion");
        if(HasFatalFailure()) return;
        std::mutex logMutex;
        std::vector<LogMessage> records;
        device->setLogLevel(LogLevel::WARN);
        device->addLogCallback([&](LogMessage record) {
            std::lock_guard<std::mutex> lock(logMutex);
            records.push_back(record);
        });
        Pipeline pipeline(device);
        auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
        auto configs = tof->inputConfig.createInputQueue();
        auto depthQueue = tof->depth.createOutputQueue(4, false);
        struct Step {
            const char* why;
            Median median;
            bool unwrapping;
        };
        const Step steps[] = {
            {"the initial configuration: no median", Median::OFF, true},
            {"3 x 3, wrapped", Median::KERNEL_3X3, false},
            {"5 x 5, unwrapped", Median::KERNEL_5X5, true},
            {"7 x 7, wrapped", Median::KERNEL_7X7, false},
        };
        std::map<Median, double> noise;
        try {
            pipeline.start();
            for(const auto& step : steps) {
                SCOPED_TRACE(step.why);
                if(&step != &steps[0]) {
                    auto config = std::make_shared<ToFConfig>(*tof->tofBaseNode.initialConfig);
                    config->median = step.median;
                    config->enablePhaseUnwrapping = step.unwrapping;
                    configs->send(config);
                }
                std::shared_ptr<ImgFrame> frame;
                const bool took = test::waitUntil(
                    [&] {
                        frame = test::expectMessage<ImgFrame>(*depthQueue, "depth");
                        return wallWrapped(*frame) != step.unwrapping;
                    },
                    2 * test::patience(), std::chrono::milliseconds(0));
                ASSERT_TRUE(took) << "the frames never showed the configuration";
                // The frame after the first of the new configuration, which may have come as the
                // configuration arrived mid-frame.
                frame = test::expectMessage<ImgFrame>(*depthQueue, "depth");
                ASSERT_EQ(wallWrapped(*frame), !step.unwrapping);
                noise[step.median] = wallNoise(*frame, Fps, !step.unwrapping);
                std::cout << step.why << ": the wall's noise " << noise[step.median] << " mm" << std::endl;
            }
            // Wrapped or not the phase noise is that of the first frequency or of both: each kernel
            // is compared with the one before it under its own wrapping, through the unfiltered
            // noise scaled by the wrapping's deviation (the first frequency's is the larger).
            EXPECT_LT(noise[Median::KERNEL_3X3], 0.8 * noise[Median::OFF] * emulator::ToFSensor::distanceSigma(1.0, false) / emulator::ToFSensor::distanceSigma(1.0));
            EXPECT_LT(noise[Median::KERNEL_5X5], 0.8 * noise[Median::OFF]);
            EXPECT_LT(noise[Median::KERNEL_7X7], 0.8 * noise[Median::KERNEL_3X3]);

            // A kernel of 4 and unwrapping: refused, the frames stay wrapped and filtered.
            {
                std::lock_guard<std::mutex> lock(logMutex);
                records.clear();
            }
            auto refused = std::make_shared<ToFConfig>(*tof->tofBaseNode.initialConfig);
            refused->median = static_cast<Median>(4);
            refused->enablePhaseUnwrapping = true;
            configs->send(refused);
            std::string said;
            const bool logged = test::waitUntil([&] {
                std::lock_guard<std::mutex> lock(logMutex);
                for(const auto& record : records) {
                    if(record.text.find("refused") != std::string::npos) said = record.source + ": " + record.text;
                }
                return !said.empty();
            });
            ASSERT_TRUE(logged) << "no device log record refused the configuration";
            EXPECT_NE(said.find("ToF"), std::string::npos) << said;
            EXPECT_NE(said.find("Median filter size must be odd, got 4"), std::string::npos) << said;
            depthQueue->tryGetAll<ImgFrame>();
            for(int i = 0; i < 2; ++i) {
                const auto frame = test::expectMessage<ImgFrame>(*depthQueue, "depth after the refusal");
                EXPECT_TRUE(wallWrapped(*frame)) << "frame " << frame->getSequenceNum() << ": the refused configuration's unwrapping took effect";
                EXPECT_LT(wallNoise(*frame, Fps, true), 1.25 * noise[Median::KERNEL_7X7]) << "frame " << frame->getSequenceNum();
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// How many pixels of a ToF depth frame measured nothing, against how many the phase-unwrap error
// threshold should remove: a pixel's unwrap error (its two frequencies' distances apart) is normal
// with the deviation its signal-to-noise ratio gives (the confidence of the same frame over the
// confidence scale), and the pixel goes once the error, rounded to the millimetre, exceeds the
// threshold. Counted apart for the card's bright pixels and the rest, which doubt more.
struct Doubted {
    double removed[2] = {0.0, 0.0};
    double expected[2] = {0.0, 0.0};
    double spread[2] = {0.0, 0.0};
    double pixels[2] = {0.0, 0.0};
};

Doubted doubted(ImgFrame& depth, ImgFrame& confidence, int threshold, bool unwrapped) {
    Doubted d;
    const cv::Mat z = depth.getCvFrame(), levels = confidence.getCvFrame();
    for(int v = 0; v < z.rows; v += 2) {
        for(int u = 0; u < z.cols; u += 2) {
            const double level = levels.at<std::uint16_t>(v, u);
            if(level <= 0) continue;
            const int bin = level > 3000 ? 0 : 1;
            const double sigma = emulator::ToFSensor::unwrapErrorSigma(level / emulator::ToFSensor::ConfidenceScale) * 1000.0;
            const double p = unwrapped ? std::erfc((threshold + 0.5) / (sigma * std::sqrt(2.0))) : 0.0;
            d.pixels[bin] += 1.0;
            d.expected[bin] += p;
            d.spread[bin] += p * (1.0 - p);
            d.removed[bin] += z.at<std::uint16_t>(v, u) == 0 ? 1.0 : 0.0;
        }
    }
    return d;
}

// Within five standard deviations of the count expected, and a pixel in 500 (wrapped distances
// that come to 0, the confidence's rounding).
bool asDoubted(const Doubted& d) {
    for(int bin = 0; bin < 2; ++bin) {
        if(std::abs(d.removed[bin] - d.expected[bin]) > 5.0 * std::sqrt(d.spread[bin]) + 0.002 * d.pixels[bin]) return false;
    }
    return true;
}

// Whether the wall is wrapped (about 1.1 m instead of 3 m) in the measured pixels of the top left
// corner, which sees the wall: a threshold may have removed any one of them.
bool measuredWallWrapped(ImgFrame& depth) {
    const cv::Mat corner = depth.getCvFrame()(cv::Rect(0, 0, 20, 20));
    int near = 0, far = 0;
    for(int v = 0; v < corner.rows; ++v) {
        for(int u = 0; u < corner.cols; ++u) {
            const auto z = corner.at<std::uint16_t>(v, u);
            if(z != 0) (z < 2000 ? near : far) += 1;
        }
    }
    return near > far;
}

std::ostream& operator<<(std::ostream& out, const Doubted& d) {
    return out << "bright pixels: " << d.removed[0] << " removed of " << d.pixels[0] << ", " << d.expected[0] << " expected; the others: " << d.removed[1]
               << " of " << d.pixels[1] << ", " << d.expected[1] << " expected";
}

// The phase-unwrap error threshold sent while the group runs: each removes the depth of the pixels
// whose two frequencies disagree by more, as many as the signal-to-noise ratio of each pixel makes
// likely; without unwrapping there is nothing to disagree and every pixel is measured.
TEST_F(ToFJourneys, ThePhaseUnwrapErrorThresholdRemovesThePixelsItDoubts) {
    constexpr float Fps = 10.0f;
    use("QEL3 fusion");
    if(HasFatalFailure()) return;
    Pipeline pipeline(device);
    auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
    ASSERT_EQ(tof->tofBaseNode.initialConfig->phaseUnwrapErrorThreshold, 75) << "the profile's threshold";
    auto configs = tof->inputConfig.createInputQueue();
    auto depthQueue = tof->depth.createOutputQueue(8, false);
    auto confidenceQueue = tof->confidence.createOutputQueue(8, false);
    struct Step {
        const char* why;
        int threshold;
        bool unwrapping;
        bool someGo;  // whether a share of the pixels goes (else hardly any)
    };
    const Step steps[] = {
        {"profile 1's threshold, 75 mm: hardly a pixel doubted", 75, true, false},
        {"5 mm: about half the wall's pixels, hardly any of the card's", 5, true, true},
        {"0 mm: every pixel whose frequencies disagree by half a millimetre", 0, true, true},
        {"5 mm without unwrapping: every pixel measured", 5, false, false},
    };
    // The next depth frame with the confidence frame of its capture.
    std::shared_ptr<ImgFrame> confidence;
    const auto nextPair = [&] {
        for(;;) {
            auto depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
            while(!confidence || confidence->getSequenceNum() < depth->getSequenceNum()) confidence = test::expectMessage<ImgFrame>(*confidenceQueue, "confidence");
            if(confidence->getSequenceNum() == depth->getSequenceNum()) return depth;
        }
    };
    try {
        pipeline.start();
        for(const auto& step : steps) {
            SCOPED_TRACE(step.why);
            if(&step != &steps[0]) {
                auto config = std::make_shared<ToFConfig>(*tof->tofBaseNode.initialConfig);
                config->phaseUnwrapErrorThreshold = static_cast<std::uint16_t>(step.threshold);
                config->enablePhaseUnwrapping = step.unwrapping;
                configs->send(config);
            }
            Doubted seen;
            const auto shows = [&] {
                auto depth = nextPair();
                seen = doubted(*depth, *confidence, step.threshold, step.unwrapping);
                return asDoubted(seen) && measuredWallWrapped(*depth) != step.unwrapping;
            };
            ASSERT_TRUE(test::waitUntil(shows, 2 * test::patience(), std::chrono::milliseconds(0))) << "the frames never showed the threshold: " << seen;
            // The frame after the first of the new configuration, which may have come as it arrived.
            EXPECT_TRUE(shows()) << seen;
            const double share = (seen.removed[0] + seen.removed[1]) / (seen.pixels[0] + seen.pixels[1]);
            if(step.someGo) {
                EXPECT_GT(share, 0.2) << seen;
            } else {
                EXPECT_LT(share, 0.002) << seen;
            }
        }
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
}

// On QEL2 the group filters the block's depth on the host: configurations sent to that filter while
// the group runs each shape the depth that follows, against OpenCV's median of the unfiltered depth
// (the group's raw output) of the same frame: a new chain of one 3 x 3 median, no filters at all
// (the raw depth passes unchanged), a 5 x 5 median, and that median retuned in place to 3 x 3.
TEST_F(ToFJourneys, TheQel2GroupsHostFilterTakesConfigurationsWhileItRuns) {
    constexpr float Fps = 5.0f;
    use("QEL2 fusion");
    if(HasFatalFailure()) return;
    Pipeline pipeline(device);
    auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
    ASSERT_NE(tof->imageFiltersInputConfig, nullptr) << "no host filter on QEL2";
    test::NumberedFrames raw(tof->rawDepth.createOutputQueue(32, false));
    auto depthQueue = tof->depth.createOutputQueue(4, false);
    auto configs = tof->imageFiltersInputConfig->createInputQueue();
    const auto median = [](int size) {
        return [size](const cv::Mat& depth) {
            cv::Mat filtered;
            cv::medianBlur(depth, filtered, size);
            return filtered;
        };
    };
    const struct {
        const char* why;
        std::function<void(ImageFiltersConfig&)> set;
        std::function<cv::Mat(const cv::Mat&)> oracle;
    } steps[] = {
        {"a new chain of one 3 x 3 median", [](ImageFiltersConfig& c) { c.insertFilter(filters::FilterParams{Median::KERNEL_3X3}); }, median(3)},
        {"no filters: the raw depth passes", [](ImageFiltersConfig&) {}, [](const cv::Mat& depth) { return depth; }},
        {"a 5 x 5 median", [](ImageFiltersConfig& c) { c.insertFilter(filters::FilterParams{Median::KERNEL_5X5}); }, median(5)},
        {"the median retuned in place to 3 x 3", [](ImageFiltersConfig& c) { c.updateFilterAtIndex(0, filters::FilterParams{Median::KERNEL_3X3}); }, median(3)},
    };
    try {
        pipeline.start();
        for(const auto& step : steps) {
            SCOPED_TRACE(step.why);
            auto config = std::make_shared<ImageFiltersConfig>();
            step.set(*config);
            configs->send(config);
            // The filtered frame of one sequence number against the oracle of the raw one.
            const auto follows = [&] {
                const auto filtered = test::expectMessage<ImgFrame>(*depthQueue, "filtered depth");
                const auto unfiltered = raw.of(filtered->getSequenceNum());
                if(!unfiltered) return false;
                const cv::Mat expected = step.oracle(unfiltered->getCvFrame());
                const cv::Mat got = filtered->getCvFrame();
                return got.size() == expected.size() && cv::norm(got, expected, cv::NORM_INF) == 0.0;
            };
            int waited = 0;
            while(!follows()) ASSERT_LT(++waited, 10) << "the configuration never took effect";
            for(int i = 0; i < 2; ++i) EXPECT_TRUE(follows()) << "a frame after the change";
        }
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

// The fusion's own ToF child of a Depth group running the fusion, given settings by a user: phase
// unwrapping switched off before the start, then on again and off again while it runs. The child's
// depth frames show each (the wall wrapped to the first frequency's range or at its 3 m), and the
// fused depth goes on coming throughout.
TEST_F(ToFJourneys, TheFusionsOwnToFChildTakesTheSettingsGivenIt) {
    constexpr float Fps = 5.0f;
    use("QEL4 fusion");
    if(HasFatalFailure()) return;
    Pipeline pipeline(device);
    auto depth = pipeline.create<Depth>();
    depth->build(Algorithm::TOF_STEREO_FUSION, Fps);
    auto fusedQueue = depth->depth().createOutputQueue(4, false);
    ASSERT_TRUE(depth->tofStereoFusion);
    auto& tof = *depth->tofStereoFusion->tof;
    tof.tofBaseNode.initialConfig->enablePhaseUnwrapping = false;
    auto tofQueue = tof.depth.createOutputQueue(4, false);
    auto configs = tof.inputConfig.createInputQueue();
    try {
        pipeline.start();
        const bool settings[] = {false, true, false};
        for(std::size_t i = 0; i < std::size(settings); ++i) {
            const bool unwrapping = settings[i];
            SCOPED_TRACE(i == 0 ? "unwrapping off before the start" : unwrapping ? "unwrapping on" : "unwrapping off");
            if(i > 0) {
                auto config = std::make_shared<ToFConfig>(*tof.tofBaseNode.initialConfig);
                config->enablePhaseUnwrapping = unwrapping;
                configs->send(config);
            }
            const bool took = test::waitUntil([&] { return wallWrapped(*test::expectMessage<ImgFrame>(*tofQueue, "the child's depth", 3 * test::patience())) != unwrapping; },
                                              3 * test::patience(), std::chrono::milliseconds(0));
            ASSERT_TRUE(took) << "the child's depth never showed the setting";
            for(int later = 0; later < 2; ++later) EXPECT_NE(wallWrapped(*test::expectMessage<ImgFrame>(*tofQueue, "the child's depth")), unwrapping) << "a frame after the change";
            test::expectMessage<ImgFrame>(*fusedQueue, "fused depth", 3 * test::patience());
        }
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
}

// An initial configuration or a rate the sensor cannot run with: the pipeline's start is refused in
// the ToF node's words, instead of a block that runs at another rate or sends unfiltered depth.
TEST_F(ToFJourneys, AStartTheSensorCannotHonourIsRefused) {
    use("QEL3 fusion");
    struct Case {
        const char* why;
        Median median;
        float fps;
        std::string error;
    };
    const Case cases[] = {
        {"a median kernel of 4", static_cast<Median>(4), 10.0f, "Median filter size must be odd, got 4"},
        {"a median kernel of 9", static_cast<Median>(9), 10.0f, "Median filter size must be <= 7, got 9"},
        {"a negative rate", Median::OFF, -5.0f, "sensor asks for -5 fps; a frame rate must be above 0"},
        {"a rate that is not a number", Median::OFF, std::nanf(""), "sensor asks for nan fps; a frame rate must be above 0"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        use("QEL3 fusion");
        Pipeline pipeline(device);
        auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, c.fps);
        tof->tofBaseNode.initialConfig->median = c.median;
        auto depthQueue = tof->depth.createOutputQueue(4, false);
        const std::string error = errorOf([&] { pipeline.start(); });
        EXPECT_NE(error.find(c.error), std::string::npos) << (error.empty() ? "no error" : error);
        EXPECT_NE(error.find("ToF"), std::string::npos) << error;
        EXPECT_FALSE(pipeline.isRunning());
    }
}

// ---- 3. ToF depth into the nodes users feed it ----


// The ToF depth fed to each node a user feeds it, one of each on the host and one on the device
// where the device runs it, on the same frames: ImageAlign into the right camera's view,
// PointCloud, SpatialLocationCalculator, ImageFilters (a 5 x 5 median) and
// ToFDepthConfidenceFilter. The device runs the host's engines, so each pair of nodes gives the
// same result for a frame; and each result holds against its own oracle: the scene seen from the
// right camera, the pinhole back-projection of the depth, the scene's depth in the middle of the
// view, OpenCV's median of the depth, and the card kept and the wall removed by the confidence
// threshold. On QEL2 the group's depth is filtered on the host, so the device's nodes are fed from
// the host; PointCloud, ImageFilters and the confidence filter run on the host alone there, and
// asking for them on the device is refused in their words.
TEST_F(ToFJourneys, ToFDepthIntoWhatUsersFeedItOnTheHostAndOnTheDevice) {
    constexpr float Fps = 5.0f;
    for(const std::string platform : {"QEL2", "QEL4"}) {
        SCOPED_TRACE(platform);
        const bool qel2 = platform == "QEL2";
        use(platform + " fusion");
        if(HasFatalFailure()) return;
        if(qel2) {
            Pipeline refusals(device);
            auto tof = refusals.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
            auto filter = refusals.create<node::ToFDepthConfidenceFilter>();
            EXPECT_EQ(errorOf([&] { filter->setRunOnHost(false); }), "DepthConfidenceFilter: Running on device is not supported on QEL2");
            refusals.remove(filter);
            auto chain = refusals.create<node::ImageFilters>();
            EXPECT_EQ(errorOf([&] { chain->setRunOnHost(false); }), "ImageFilters: Running on device is not supported on QEL2");
            refusals.remove(chain);
            auto cloud = refusals.create<node::PointCloud>();
            cloud->setRunOnHost(false);
            tof->depth.link(cloud->inputDepth);
            auto clouds = cloud->outputPointCloud.createOutputQueue();
            EXPECT_EQ(errorOf([&] { refusals.start(); }), "PointCloud node is not supported on QEL2 devices. Use setRunOnHost(true) instead.");
            EXPECT_FALSE(refusals.isRunning());
        }
        // The refused pipeline closed the device with it.
        if(qel2) use(platform + " fusion");
        Pipeline pipeline(device);
        auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C, std::nullopt, Fps);
        auto* target = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
        // The ToF frames that reached the host: the nodes' results are read one node after the
        // other, each from its first result on.
        test::NumberedFrames depthFrames(tof->depth.createOutputQueue(32, false));
        test::NodePairs pairs;
        const auto both = [&](const char* name, auto make, bool deviceToo = true) { pairs.add(name, make, deviceToo); };
        test::feedAlignCloudAndSpatial(pairs, pipeline, tof->depth, *target, !qel2);
        both("ImageFilters", [&](bool onHost) {
            auto chain = pipeline.create<node::ImageFilters>();
            chain->setRunOnHost(onHost);
            chain->initialConfig->insertFilter(filters::FilterParams{Median::KERNEL_5X5});
            tof->depth.link(chain->input);
            return &chain->output;
        }, !qel2);
        // Between the card's confidence (about 12,000) and the wall's (about 500).
        constexpr float Threshold = 3000.0f;
        both("ToFDepthConfidenceFilter", [&](bool onHost) {
            auto filter = pipeline.create<node::ToFDepthConfidenceFilter>();
            filter->setRunOnHost(onHost);
            filter->initialConfig->confidenceThreshold = Threshold;
            tof->depth.link(filter->depth);
            tof->amplitude.link(filter->amplitude);
            return &filter->filteredDepth;
        }, !qel2);
        try {
            pipeline.start();
            pairs.checkEach(depthFrames, [&](const std::string& node, const std::shared_ptr<Buffer>& fromHost, const std::shared_ptr<Buffer>& fromDevice,
                                             const std::shared_ptr<ImgFrame>& depth) {
                const auto sequence = fromHost->getSequenceNum();
                if(node == "ImageAlign") {
                    auto host = std::dynamic_pointer_cast<ImgFrame>(fromHost), dev = std::dynamic_pointer_cast<ImgFrame>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_EQ(host->getWidth(), 640U);
                    EXPECT_EQ(host->getHeight(), 400U);
                    EXPECT_EQ(host->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_C));
                    EXPECT_TRUE(samePixels(*host, *dev)) << "host and device aligned frame " << sequence << " differently";
                    const auto agreed = sceneAgreement(*host, Fps);
                    EXPECT_GT(agreed.filled, 0.5) << agreed;
                    EXPECT_GT(agreed.withinTwoPercent, 0.9) << agreed;
                } else if(node == "PointCloud") {
                    auto host = std::dynamic_pointer_cast<PointCloudData>(fromHost), dev = std::dynamic_pointer_cast<PointCloudData>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_TRUE(sameCloud(*host, *dev)) << "host and device clouds of frame " << sequence << " differ";
                    const auto [worst, withDepth] = backProjectionError(*host, *depth);
                    EXPECT_LT(worst, 0.01) << "millimetres between a point and its pixel's back-projection";
                    EXPECT_GT(withDepth, 640U * 480U * 9 / 10);
                } else if(node == "SpatialLocationCalculator") {
                    auto host = std::dynamic_pointer_cast<SpatialLocationCalculatorData>(fromHost), dev = std::dynamic_pointer_cast<SpatialLocationCalculatorData>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    const auto location = test::sameLocation(*host, *dev);
                    // The scene's depth at the middle of the region.
                    const auto camera = test::sceneViewOf(*depth);
                    const double truth = emulator::Scene::depthAt(camera, tofTime(*depth, Fps), 320, 240) * 1000.0;
                    EXPECT_NEAR(location.spatialCoordinates.z, truth, 0.03 * truth) << "millimetres to the middle of the view";
                } else if(node == "ImageFilters") {
                    auto host = std::dynamic_pointer_cast<ImgFrame>(fromHost), dev = std::dynamic_pointer_cast<ImgFrame>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_TRUE(samePixels(*host, *dev)) << "host and device filtered frame " << sequence << " differently";
                    cv::Mat median;
                    cv::medianBlur(depth->getCvFrame(), median, 5);
                    EXPECT_EQ(cv::norm(median, host->getCvFrame(), cv::NORM_INF), 0.0) << "OpenCV's 5 x 5 median of the depth";
                } else {
                    auto host = std::dynamic_pointer_cast<ImgFrame>(fromHost), dev = std::dynamic_pointer_cast<ImgFrame>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_TRUE(samePixels(*host, *dev)) << "host and device filtered frame " << sequence << " differently";
                    // The card passes and the wall does not.
                    const auto camera = test::sceneViewOf(*depth);
                    const cv::Mat kept = host->getCvFrame(), measured = depth->getCvFrame();
                    std::size_t wrong = 0;
                    for(int v = 0; v < kept.rows; v += 4) {
                        for(int u = 0; u < kept.cols; u += 4) {
                            const bool card = emulator::Scene::depthAt(camera, tofTime(*depth, Fps), u, v) < 2.0;
                            const auto value = kept.at<std::uint16_t>(v, u);
                            wrong += card ? (value != measured.at<std::uint16_t>(v, u)) : (value != 0);
                        }
                    }
                    EXPECT_LT(wrong, 50U) << "pixels (of 19200) kept on the wall or removed on the card";
                }
            });
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// ---- 4. a recording of ToF depth, replayed ----

// ToF depth recorded with RecordMetadataOnly (every frame whole, pixels and metadata), then played
// back by ReplayMetadataOnly into a PointCloud on the host and one on the device of a newly opened
// device: the replayed frames are the recorded ones, pixel for pixel and with their geometry, and
// each cloud is the back-projection of its frame, the same on the host and on the device. The two
// clouds of a frame are found by its sequence number: a busy node drops a frame rather than queue
// behind it.
TEST_F(ToFJourneys, ARecordingOfToFDepthReplaysIntoPointClouds) {
    constexpr float Fps = 5.0f;
    constexpr std::size_t Frames = 4;
    const test::ScratchDir scratch;
    const auto file = std::filesystem::path(scratch.path()) / "tof.mcap";
    use("QEL4 fusion");
    std::vector<std::shared_ptr<ImgFrame>> recorded;
    {
        Pipeline pipeline(device);
        auto tof = pipeline.create<node::ToF>(device)->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
        auto recorder = pipeline.create<node::RecordMetadataOnly>();
        recorder->setRecordFile(file);
        tof->depth.link(recorder->input);
        auto seen = tof->depth.createOutputQueue(64, true);
        try {
            pipeline.start();
            while(recorded.size() < Frames + 2) recorded.push_back(test::expectMessage<ImgFrame>(*seen, "ToF depth"));
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    use("QEL4 fusion");
    Pipeline pipeline(device);
    auto replay = pipeline.create<node::ReplayMetadataOnly>();
    replay->setReplayFile(file);
    // Looped, so that a cloud a busy node skipped leaves later passes to pair with.
    replay->setLoop(true);
    auto replayed = replay->out.createOutputQueue(16, false);
    std::shared_ptr<MessageQueue> clouds[2];
    for(const bool onHost : {true, false}) {
        auto cloud = pipeline.create<node::PointCloud>();
        cloud->setRunOnHost(onHost);
        replay->out.link(cloud->inputDepth);
        clouds[onHost ? 0 : 1] = cloud->outputPointCloud.createOutputQueue(16, false);
    }
    try {
        pipeline.start();
        // The replayed frames and both clouds, by sequence number, until enough frames have both.
        std::map<std::int64_t, std::shared_ptr<ImgFrame>> frames;
        std::map<std::int64_t, std::shared_ptr<PointCloudData>> made[2];
        std::vector<std::int64_t> complete;
        const auto deadline = std::chrono::steady_clock::now() + 3 * test::patience();
        while(complete.size() < Frames && std::chrono::steady_clock::now() < deadline) {
            bool timedOut = false;
            if(auto frame = replayed->get<ImgFrame>(std::chrono::milliseconds(20), timedOut)) frames[frame->getSequenceNum()] = frame;
            for(int i = 0; i < 2; ++i) {
                while(auto cloud = clouds[i]->tryGet<PointCloudData>()) made[i][cloud->getSequenceNum()] = cloud;
            }
            complete.clear();
            for(const auto& entry : frames) {
                if(made[0].count(entry.first) && made[1].count(entry.first)) complete.push_back(entry.first);
            }
        }
        ASSERT_GE(complete.size(), Frames) << frames.size() << " frames replayed, " << made[0].size() << " host and " << made[1].size() << " device clouds";
        for(const auto sequence : complete) {
            SCOPED_TRACE("replayed frame " + std::to_string(sequence));
            const auto& frame = frames.at(sequence);
            // The recording holds every frame from the first on; the first may have come before
            // the host's queue was read, so the replay is matched to the recording by its pixels.
            const auto original = std::find_if(recorded.begin(), recorded.end(), [&](const auto& r) { return samePixels(*r, *frame); });
            ASSERT_NE(original, recorded.end()) << "a replayed frame that was not recorded";
            EXPECT_EQ(frame->getInstanceNum(), (*original)->getInstanceNum());
            EXPECT_TRUE(frame->transformation.isEqualTransformation((*original)->transformation)) << "the replayed frame's geometry";
            auto& host = *made[0].at(sequence);
            EXPECT_TRUE(sameCloud(host, *made[1].at(sequence))) << "host and device clouds of a replayed frame differ";
            const auto [worst, withDepth] = backProjectionError(host, **original);
            EXPECT_LT(worst, 0.01) << "millimetres between a point and its pixel's back-projection";
            EXPECT_GT(withDepth, 640U * 480U * 9 / 10);
        }
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
}

}  // namespace
}  // namespace zel
