// mdcalib.estimate: our engine's multi-device estimate from ten board samples of two cameras on two
// devices (corners projected through known poses with 0.1 px noise) against cv::stereoCalibrate with
// CALIB_FIX_INTRINSIC on the same corners; time is compared, and both report their errors against
// the truth as the counters rotation_error_deg and translation_error_mm (ours must be no worse).
// mdcalib.finished_cpu: CPU time of the MultiDeviceCalibration node's thread over 3 s in Finished,
// where it polls its queues every millisecond, against the same node idle, blocked on its control
// queue (CLOCK_THREAD_CPUTIME_ID of that thread, given to the benchmark as manual time).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "tuvo/BoardPoses.hpp"
#include "tuvo/CalibrationBoard.hpp"
#include "tuvo/ScriptedBackend.hpp"
#include "tuvo/Testing.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/node/MultiDeviceCalibration.hpp"

namespace {

// ---- mdcalib.estimate ----

const cv::Matx33d K(800, 0, 640, 0, 800, 400, 0, 0, 1);

// Maps a point X to r X + t, with t in metres.
struct Pose {
    cv::Matx33d r;
    cv::Vec3d t;
};

Pose pose(cv::Vec3d rvec, cv::Vec3d t) {
    Pose p;
    cv::Rodrigues(rvec, p.r);
    p.t = t;
    return p;
}

// Board to camera 1 and camera 1 to camera 2 (X2 = R X1 + t): the truth.
const Pose boardToFirst = pose({0.1, -0.05, 0.02}, {-0.2, -0.15, 1.1});
// A turn of about 8.1 degrees and a distance of about 304 mm; both benchmarks measure their errors
// against this pose.
const Pose firstToSecond = pose({0.01, 0.14, -0.02}, {-0.3, 0.01, 0.05});

// The same corners in two layouts. In object, first and second, equal indices mean the same sample
// and the same corner, as stereoCalibrate requires; boardSamples carries the corner ids explicitly
// for the engine.
struct Samples {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> first, second;
    std::vector<tuvo::BoardSample> boardSamples;
};

// Built once, on the first call, so both estimators get identical noise and the building can stay
// ahead of their timed loops. The reference stays valid because the object is static.
const Samples& samples() {
    static const Samples s = [] {
        Samples out;
        const auto board = cv::aruco::CharucoBoard::create(tuvo::board::SquaresX, tuvo::board::SquaresY, tuvo::board::SquareLength, tuvo::board::MarkerLength,
                                                           cv::aruco::getPredefinedDictionary(tuvo::board::Dictionary));
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 0.1);
        auto project = [&](const cv::Vec3d& p) {
            // Dividing by depth and applying K gives pixels: (0.11, 0, 1.1) lands at 800 x 0.1 +
            // 640 = 720 and 400. The point must lie in front of the camera, so p[2] may not be 0.
            // Noise is added after projection, in pixels.
            const cv::Vec3d q = K * (p / p[2]);
            return cv::Point2f(static_cast<float>(q[0] + noise(random)), static_cast<float>(q[1] + noise(random)));
        };
        // The samples share one board pose and differ only in their noise.
        for(int sample = 0; sample < 10; ++sample) {
            std::vector<cv::Point3f> object;
            std::vector<cv::Point2f> a, b;
            tuvo::BoardView va, vb;
            for(std::size_t id = 0; id < board->chessboardCorners.size(); ++id) {
                const auto& c = board->chessboardCorners[id];
                const cv::Vec3d x1 = boardToFirst.r * cv::Vec3d(c.x, c.y, c.z) + boardToFirst.t;
                // The second view is derived from the noise-free point of the first, so the true
                // pose links the two exactly and the noise of each image is independent.
                const cv::Vec3d x2 = firstToSecond.r * x1 + firstToSecond.t;
                object.push_back(c);
                a.push_back(project(x1));
                b.push_back(project(x2));
                va.ids.push_back(static_cast<int>(id));
                va.corners.push_back(a.back());
                vb.ids.push_back(static_cast<int>(id));
                vb.corners.push_back(b.back());
            }
            out.object.push_back(object);
            out.first.push_back(a);
            out.second.push_back(b);
            // Keys 1 and 2 are the sensor ids that estimateOurs uses in its sensors map and its
            // handles.
            out.boardSamples.push_back({{1, va}, {2, vb}});
        }
        return out;
    }();
    return s;
}

double rotationErrorDeg(const cv::Matx33d& r) {
    cv::Vec3d v;
    // Multiplying by the transposed truth leaves the rotation by which r is off, and the length of
    // its rotation vector is the angle. A perfect estimate gives 0, and 0.001 rad gives about
    // 0.057 degrees.
    cv::Rodrigues(r * firstToSecond.r.t(), v);
    return cv::norm(v) * 180.0 / CV_PI;
}

void estimateOurs(benchmark::State& state) {
    const auto& s = samples();
    auto deviceA = std::make_shared<tuvo::Device>(10);
    auto deviceB = std::make_shared<tuvo::Device>(11);
    tuvo::CameraModelView lens;
    // With no turn and no offset, each camera coincides with its device, so the pose between the
    // devices is the pose between the cameras and can be compared with firstToSecond.
    lens.rotation = cv::Matx33d::eye();
    lens.translation = cv::Vec3d(0, 0, 0);
    lens.intrinsics = K;
    lens.distortion = cv::Mat::zeros(1, 14, CV_64F);
    const std::map<std::uint64_t, tuvo::BoardSensor> sensors{{1, {lens, deviceA}}, {2, {lens, deviceB}}};
    tuvo::MultiDeviceCalibrationRequest request;
    request.sensors = {std::make_shared<const tuvo::CameraSensorHandle>(1, deviceA), std::make_shared<const tuvo::CameraSensorHandle>(2, deviceB)};
    request.referenceDevice = deviceA;
    std::pair<tuvo::ErrorCode, tuvo::MultiDeviceCalibrationResult> found;
    for(auto _ : state) {
        found = tuvo::estimateDevicePoses(request, sensors, s.boardSamples);
        benchmark::DoNotOptimize(found.second.devicePoses.data());
    }
    // Device A is the reference, so exactly one pose, that of device B, is expected. The check
    // looks at the last pass and comes before devicePoses[0] is read, which an empty result would
    // not allow.
    if(found.first != 0 || found.second.devicePoses.size() != 1) {
        state.SkipWithError("the estimate failed");
        return;
    }
    const auto& p = found.second.devicePoses[0];
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(p.rvec[0], p.rvec[1], p.rvec[2]), r);
    state.counters["rotation_error_deg"] = rotationErrorDeg(r);
    state.counters["translation_error_mm"] = cv::norm(cv::Vec3d(p.tvec[0], p.tvec[1], p.tvec[2]) - firstToSecond.t) * 1000.0;
}

void estimateBaseline(benchmark::State& state) {
    const auto& s = samples();
    cv::Mat r, t;
    for(auto _ : state) {
        // stereoCalibrate takes the intrinsics as input and output, so each pass starts from fresh
        // ones. CALIB_FIX_INTRINSIC keeps them as given and leaves only the pose between the
        // cameras to solve.
        cv::Mat k1(K), k2(K), d1 = cv::Mat::zeros(1, 5, CV_64F), d2 = cv::Mat::zeros(1, 5, CV_64F), e, f;
        cv::stereoCalibrate(s.object, s.first, s.second, k1, d1, k2, d2, cv::Size(1280, 800), r, t, e, f, cv::CALIB_FIX_INTRINSIC);
        benchmark::DoNotOptimize(r.data);
    }
    state.counters["rotation_error_deg"] = rotationErrorDeg(cv::Matx33d(r));
    state.counters["translation_error_mm"] = cv::norm(cv::Vec3d(t) - firstToSecond.t) * 1000.0;
}

// ---- mdcalib.finished_cpu ----

// Camera outputs for the node's registration; nothing is sent on them.
class Source : public zel::NodeCRTP<zel::node::ThreadedHostNode, Source> {
   public:
    static constexpr const char* NAME = "Source";
    void run() override {}
    OutputMap outputs{*this, "outputs", {"", "", {{zel::DatatypeEnum::ImgFrame, false}}}};
};

// The node with the CPU clock of its own thread in reach.
class ClockedCalibration : public zel::beta::node::MultiDeviceCalibration {
   public:
    std::atomic<bool> clockReady{false};
    clockid_t clock{};
    void run() override {
        // pthread_self() names the calling thread, so this has to run in run(), on the node's own
        // thread.
        pthread_getcpuclockid(pthread_self(), &clock);
        // Set after the clock is stored: whoever sees true in this atomic also sees a valid clock
        // id.
        clockReady = true;
        MultiDeviceCalibration::run();
    }
};

// Seconds as one number: 2 s and 500,000,000 ns give 2.5. The clock belongs to a thread, so read
// it only while that thread is alive.
double threadSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `finished`: one cycle with one sample runs to its result first.
void nodeCpu(benchmark::State& state, bool finished) {
    // The factory is global state, so it is set before the node is created and cleared on both
    // ways out of this function.
    tuvo::testing::setBackendFactory([] { return std::make_shared<tuvo::ScriptedBackend>(); });
    zel::Pipeline pipeline(false);
    auto node = pipeline.create<ClockedCalibration>();
    auto groups = node->inSync.createInputQueue(4, true);
    auto control = node->inputControl.createInputQueue(4, true);
    auto results = node->calibrationOutput.createOutputQueue(4, false);
    zel::CalibrationHandler calibration;
    {
        zel::EepromData record;
        zel::CameraInfo info;
        info.width = 64;
        info.height = 40;
        info.intrinsicMatrix = {{40, 0, 32}, {0, 40, 20}, {0, 0, 1}};
        info.distortionCoeff = std::vector<float>(14, 0.0f);
        record.cameraData[zel::CameraBoardSocket::CAM_A] = info;
        calibration = zel::CalibrationHandler(record);
    }
    auto source = pipeline.create<Source>();
    node->addCamera("devA", zel::CameraBoardSocket::CAM_A, source->outputs["a"]);
    node->addCamera("devB", zel::CameraBoardSocket::CAM_A, source->outputs["b"]);
    node->setDeviceCalibration("devA", calibration);
    node->setDeviceCalibration("devB", calibration);
    // A single sample is enough for a result, so the one group sent below completes the cycle.
    node->setSampleCount(1);
    pipeline.start();
    while(!node->clockReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if(finished) {
        // The start goes out before the group, so that the cycle has been asked for when its
        // sample arrives.
        control->send(std::make_shared<zel::beta::MultiDeviceCalibrationControl>(zel::beta::MultiDeviceCalibrationControl::Start{}));
        auto group = std::make_shared<zel::MessageGroup>();
        // The keys repeat the device names and the socket given to addCamera; they have to change
        // together.
        for(const char* name : {"camera_devA_CAM_A", "camera_devB_CAM_A"}) {
            auto frame = std::make_shared<zel::ImgFrame>();
            // cv::Mat takes rows first, so this is 64 wide and 40 high, as in the calibration
            // record.
            frame->setCvFrame(cv::Mat(40, 64, CV_8UC1, cv::Scalar(90)), zel::ImgFrame::Type::GRAY8);
            group->add(name, frame);
        }
        groups->send(group);
        bool timedOut = false;
        // Waits up to 30 s. Without a result the node did not reach Finished, so the run is
        // reported as an error and cleaned up here instead of being measured.
        if(!results->get<zel::beta::MultiDeviceCalibrationResult>(std::chrono::seconds(30), timedOut)) {
            state.SkipWithError("no result");
            pipeline.stop();
            tuvo::testing::setBackendFactory({});
            return;
        }
    }
    // The thread's last steps after the result (or after its start) settle before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for(auto _ : state) {
        const double before = threadSeconds(node->clock);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double used = threadSeconds(node->clock) - before;
        // Reports at least 1 microsecond, so a thread that used next to nothing does not yield a
        // time of zero. The counter below keeps the unclamped value: 0.045 s reads as 45.
        state.SetIterationTime(std::max(used, 1e-6));
        state.counters["cpu_ms_per_3s"] = used * 1000.0;
    }
    pipeline.stop();
    tuvo::testing::setBackendFactory({});
}

void finishedOurs(benchmark::State& state) {
    nodeCpu(state, true);
}
void finishedBaseline(benchmark::State& state) {
    nodeCpu(state, false);
}

}  // namespace

BENCHMARK(estimateOurs)->Name("mdcalib.estimate/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(estimateBaseline)->Name("mdcalib.estimate/baseline")->Unit(benchmark::kMillisecond);
// The iteration count is fixed because the library would otherwise repeat until enough manual time
// adds up: at 30 ms of CPU per pass, half a second would take about 17 windows of 3 s.
BENCHMARK(finishedOurs)->Name("mdcalib.finished_cpu/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(finishedBaseline)->Name("mdcalib.finished_cpu/baseline")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
