// A user's own program on the installed headers alone: opens a device in one of the ways the README
// names, runs the colour camera and stereo depth into a host node of its own, and records the run
// or replays a recording.
//   depth_journey <first|name|tcp-info|shm-info> <name> <stream|record|replay> <folder or recording> <depth frames>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace {

// The host node of the application: the share of valid pixels and the median depth of each frame,
// the frame itself passed on.
class DepthSummary : public zel::NodeCRTP<zel::node::ThreadedHostNode, DepthSummary> {
   public:
    static constexpr const char* NAME = "DepthSummary";

    Input input{*this, {"in", "", true, 4, {{zel::DatatypeEnum::ImgFrame, true}}, true}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::ImgFrame, true}}}};

    // A frame is counted before it is sent on, so by the time main takes a frame from the output
    // queue, the summary already includes it.
    void run() override {
        while(mainLoop()) {
            const auto frame = input.get<zel::ImgFrame>();
            // A null frame is skipped, and mainLoop() then decides whether the node goes on.
            if(!frame) continue;
            summarise(frame->getFrame());
            out.send(frame);
        }
    }

    // The count grows over the whole run, while the other two values describe single frames; the
    // defaults stand if no frame came.
    struct Summary {
        int frames = 0;
        double validShare = 0.0;
        int medianMm = 0;
    };
    // Copies all the values under one lock, so a reader on another thread never gets one frame's
    // count with another's median.
    Summary summary() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return summary_;
    }

   private:
    // Expects one 16-bit value per pixel, as ptr() reinterprets the row without converting it.
    // Going row by row also copes with padding between rows.
    void summarise(const cv::Mat& depth) {
        std::vector<std::uint16_t> valid;
        for(int row = 0; row < depth.rows; ++row) {
            const auto* line = depth.ptr<std::uint16_t>(row);
            for(int column = 0; column < depth.cols; ++column) {
                if(line[column] != 0) valid.push_back(line[column]);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++summary_.frames;
        // Zero pixels stay in the divisor: 192000 non-zero pixels of 640 x 400 give 0.75. An empty
        // picture gives 0 instead of dividing by zero.
        summary_.validShare = depth.total() == 0 ? 0.0 : static_cast<double>(valid.size()) / static_cast<double>(depth.total());
        // A frame without a single valid pixel sets the share to 0 but leaves the median of an
        // earlier frame in place.
        if(!valid.empty()) {
            // Only the middle element has to be in its sorted place, so a full sort is not needed.
            // With an even count it is the upper of the two middle values: 900, 1000, 1100, 3000
            // gives 1100.
            std::nth_element(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2), valid.end());
            summary_.medianMm = valid[valid.size() / 2];
        }
    }

    // Mutable so that the const summary() can lock it.
    mutable std::mutex mutex_;
    Summary summary_;
};

// The form "first" ignores the name, though the command line must still hold one.
std::shared_ptr<zel::Device> openDevice(const std::string& form, const std::string& name) {
    if(form == "first") return std::make_shared<zel::Device>();
    if(form == "name") return std::make_shared<zel::Device>(name);
    if(form == "tcp-info") {
        return std::make_shared<zel::Device>(zel::DeviceInfo(name, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    }
    if(form == "shm-info") {
        return std::make_shared<zel::Device>(zel::DeviceInfo(name, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    }
    throw std::invalid_argument("unknown way to open a device: " + form);
}

// stoi stops at the first character that is no digit, so the end is checked too: "12x" parses as
// 12 with used at 2, where 'x' is found, and is refused. Text without a number, or one too large
// for int, makes stoi itself throw.
int positiveNumber(const char* text) {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if(text[used] != '\0' || value <= 0) throw std::invalid_argument(std::string("not a positive number: ") + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if(argc != 6) throw std::invalid_argument("usage: depth_journey <form> <name> <stream|record|replay> <folder or recording> <depth frames>");
        const std::string form = argv[1];
        const std::string mode = argv[3];
        const std::filesystem::path where = std::filesystem::absolute(argv[4]);
        const int wanted = positiveNumber(argv[5]);

        auto device = openDevice(form, argv[2]);
        std::cout << "opened " << device->getDeviceId() << std::endl;
        // Declared outside the inner block, as they are printed after the pipeline is gone.
        DepthSummary::Summary summary;
        int colourFrames = 0;
        {
            zel::Pipeline pipeline(device);
            auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
            auto colourQueue = colour->requestOutput({640, 400}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
            auto stereo = pipeline.create<zel::node::StereoDepth>()->build(true, zel::node::StereoDepth::PresetMode::DEFAULT, {640, 400}, 30.0f);
            auto summariser = pipeline.create<DepthSummary>();
            stereo->depth.link(summariser->input);
            auto depthQueue = summariser->out.createOutputQueue(4, false);
            // Recording or replay is chosen before start(); "stream" needs neither call.
            if(mode == "record") {
                zel::RecordConfig config;
                config.outputDir = where;
                pipeline.enableHolisticRecord(config);
            } else if(mode == "replay") {
                pipeline.enableHolisticReplay(where.string());
            } else if(mode != "stream") {
                throw std::invalid_argument("unknown mode: " + mode);
            }
            pipeline.start();
            int depthFrames = 0;
            // A user's program gives up in the end: a run that brings no depth says so instead of waiting for
            // ever (late enough for a machine loaded far past its cores, where depth comes slowly).
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            // Only depth frames count towards the end of the loop; colour frames are tallied along
            // the way.
            while(depthFrames < wanted && pipeline.isRunning() && std::chrono::steady_clock::now() < giveUp) {
                bool any = false;
                if(colourQueue->tryGet<zel::ImgFrame>()) {
                    ++colourFrames;
                    any = true;
                }
                if(depthQueue->tryGet<zel::ImgFrame>()) {
                    ++depthFrames;
                    any = true;
                }
                // Sleeps only when both queues were empty, so waiting frames are drained at once
                // and an idle loop does not take up a core.
                if(!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            pipeline.stop();
            summary = summariser->summary();
        }  // the recording is packed here, when the pipeline goes
        std::cout << "colour frames " << colourFrames << "\n";
        std::cout << "depth frames " << summary.frames << " valid " << static_cast<int>(summary.validShare * 100.0) << "% median " << summary.medianMm
                  << " mm\n";
        if(mode == "record") {
            // Lists whatever the folder holds, including files that were there before the run.
            for(const auto& entry : std::filesystem::directory_iterator(where)) std::cout << "recorded " << entry.path().string() << "\n";
        }
        // A run that gave up still prints its totals, then returns 1 here, as does one with enough
        // depth but no colour frame.
        return summary.frames >= wanted && colourFrames > 0 ? 0 : 1;
    } catch(const std::exception& e) {
        std::cerr << "depth_journey: " << e.what() << std::endl;
        return 1;
    }
}
