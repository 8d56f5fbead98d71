// An application as a user writes it, through the public headers alone, for the record and replay
// journey: the colour camera and the stereo pair of the main example (at small sizes) and the IMU, recorded or replayed
// as ZELVIO_RECORD or ZELVIO_REPLAY say. It logs every frame and report it receives, one JSON object a
// line, and saves the pictures of every 10th frame as PNG files.
//
//   record_replay_app <device address> <folder> <seconds> [<stream>=<count> | <stream>>=<count> ...]
//
// It stops <seconds> after every stream gave its first message (or after twice <seconds> when one
// never does), or once every stream named with "=" has given that many messages. A stream named
// with ">=" keeps it running past <seconds> until it has given that many (a slow machine makes
// fewer frames a second), for at most eight times <seconds>. Streams: colour, left, right, imu, and
// "together", the frame numbers that colour, left and right all gave: a loaded machine's cameras
// each skip frames of their own, and a synchronised recording keeps only the moments all of them
// captured.
// Exit status 0 when it ran, 1 on an error (printed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/IMU.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A low rate keeps the emulated cameras and encoders at their pace on a loaded machine.
constexpr float Fps = 5.0f;
constexpr std::int64_t SaveEvery = 5;

std::int64_t nanoseconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

nlohmann::json vector(const zel::IMUReportAccelerometer& r) {
    return {{"x", r.x}, {"y", r.y}, {"z", r.z}, {"sequence", r.sequence}, {"tsDevice", r.tsDevice.sec * 1000000000 + r.tsDevice.nsec}};
}

nlohmann::json vector(const zel::IMUReportGyroscope& r) {
    return {{"x", r.x}, {"y", r.y}, {"z", r.z}, {"sequence", r.sequence}, {"tsDevice", r.tsDevice.sec * 1000000000 + r.tsDevice.nsec}};
}

// One line per message, written by the reader threads under one lock.
class Log {
   public:
    explicit Log(const fs::path& file) : out_(file) {}
    void write(const nlohmann::json& line) {
        std::lock_guard<std::mutex> guard(lock_);
        out_ << line.dump() << '\n';
        out_.flush();
    }

   private:
    std::mutex lock_;
    std::ofstream out_;
};

struct Stream {
    std::string name;
    std::shared_ptr<zel::MessageQueue> queue;
    std::int64_t wanted = -1;
    std::atomic<std::int64_t> received{0};
    std::mutex numbersLock;
    std::set<std::int64_t> numbers;
};

// How many frame numbers every camera stream gave.
std::int64_t together(std::map<std::string, Stream>& streams) {
    std::set<std::int64_t> common;
    bool first = true;
    for(const char* name : {"colour", "left", "right"}) {
        auto& stream = streams.at(name);
        std::lock_guard<std::mutex> guard(stream.numbersLock);
        if(first) {
            common = stream.numbers;
            first = false;
            continue;
        }
        for(auto it = common.begin(); it != common.end();) it = stream.numbers.count(*it) != 0 ? std::next(it) : common.erase(it);
    }
    return static_cast<std::int64_t>(common.size());
}

void readFrames(Stream& stream, Log& log, const fs::path& folder, const std::atomic<bool>& stop) {
    while(!stop) {
        bool timedOut = false;
        auto frame = stream.queue->get<zel::ImgFrame>(std::chrono::milliseconds(100), timedOut);
        if(!frame) continue;
        log.write({{"stream", stream.name},
                   {"seq", frame->getSequenceNum()},
                   {"ts", nanoseconds(frame->getTimestamp())},
                   {"tsDevice", nanoseconds(frame->getTimestampDevice())},
                   {"width", frame->getWidth()},
                   {"height", frame->getHeight()},
                   {"type", static_cast<int>(frame->getType())}});
        {
            std::lock_guard<std::mutex> guard(stream.numbersLock);
            stream.numbers.insert(frame->getSequenceNum());
        }
        if(frame->getSequenceNum() % SaveEvery == 0) {
            cv::imwrite((folder / (stream.name + "_" + std::to_string(frame->getSequenceNum()) + ".png")).string(), frame->getCvFrame());
        }
        ++stream.received;
    }
}

void readReports(Stream& stream, Log& log, const std::atomic<bool>& stop) {
    while(!stop) {
        bool timedOut = false;
        auto data = stream.queue->get<zel::IMUData>(std::chrono::milliseconds(100), timedOut);
        if(!data) continue;
        nlohmann::json packets = nlohmann::json::array();
        for(const auto& p : data->packets) packets.push_back({{"accelerometer", vector(p.acceleroMeter)}, {"gyroscope", vector(p.gyroscope)}});
        log.write({{"stream", stream.name},
                   {"seq", data->getSequenceNum()},
                   {"ts", nanoseconds(data->getTimestamp())},
                   {"tsDevice", nanoseconds(data->getTimestampDevice())},
                   {"packets", packets}});
        ++stream.received;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if(argc < 4) {
        std::cerr << "usage: record_replay_app <device address> <folder> <seconds> [<stream>=<count> | <stream>>=<count> ...]" << std::endl;
        return 2;
    }
    const fs::path folder = argv[2];
    const double seconds = std::stod(argv[3]);
    std::map<std::string, std::int64_t> wanted;
    std::map<std::string, std::int64_t> atLeast;
    for(int i = 4; i < argc; ++i) {
        const std::string argument = argv[i];
        if(const auto atLeastSign = argument.find(">="); atLeastSign != std::string::npos) {
            atLeast[argument.substr(0, atLeastSign)] = std::stoll(argument.substr(atLeastSign + 2));
            continue;
        }
        const auto equals = argument.find('=');
        if(equals == std::string::npos) continue;
        wanted[argument.substr(0, equals)] = std::stoll(argument.substr(equals + 1));
    }
    try {
        fs::create_directories(folder);
        Log log(folder / "messages.jsonl");
        auto device = std::make_shared<zel::Device>(argv[1]);
        std::map<std::string, Stream> streams;
        {
            zel::Pipeline pipeline(device);
            auto colour = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
            auto left = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_B);
            auto right = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_C);
            auto imu = pipeline.create<zel::node::IMU>();
            imu->enableIMUSensor({zel::IMUSensor::ACCELEROMETER_RAW, zel::IMUSensor::GYROSCOPE_RAW}, 100);
            // The cameras' pools are the record set-up's own: every frame a camera makes must reach
            // the recording without the application choosing deeper pools.
            // Blocking queues: the application sees every frame it is sent.
            streams["colour"].queue = colour->requestOutput({320, 180}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(30, true);
            streams["left"].queue = left->requestOutput({160, 100}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(30, true);
            streams["right"].queue = right->requestOutput({160, 100}, zel::ImgFrame::Type::GRAY8, zel::ImgResizeMode::CROP, Fps)->createOutputQueue(30, true);
            streams["imu"].queue = imu->out.createOutputQueue(30, true);
            for(auto& [name, stream] : streams) {
                stream.name = name;
                if(const auto count = wanted.find(name); count != wanted.end()) stream.wanted = count->second;
            }

            log.write({{"recordEnabled", pipeline.isHolisticRecordEnabled()}, {"replayEnabled", pipeline.isHolisticReplayEnabled()}});

            std::atomic<bool> stop{false};
            std::vector<std::thread> readers;
            pipeline.start();
            for(auto& [name, stream] : streams) {
                if(name == "imu") {
                    readers.emplace_back([&, s = &stream] { readReports(*s, log, stop); });
                } else {
                    readers.emplace_back([&, s = &stream] { readFrames(*s, log, folder, stop); });
                }
            }
            const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            const auto started = Clock::now();
            std::optional<Clock::time_point> flowing;
            const auto allFlowing = [&] {
                for(const auto& [name, stream] : streams) {
                    if(stream.received == 0) return false;
                }
                return true;
            };
            const auto allThere = [&] {
                if(wanted.empty()) return false;
                for(const auto& [name, stream] : streams) {
                    if(stream.wanted >= 0 && stream.received < stream.wanted) return false;
                }
                return true;
            };
            const auto enoughOfEach = [&] {
                for(const auto& [name, count] : atLeast) {
                    if(name == "together") {
                        if(together(streams) < count) return false;
                        continue;
                    }
                    const auto stream = streams.find(name);
                    if(stream != streams.end() && stream->second.received < count) return false;
                }
                return true;
            };
            while(pipeline.isRunning() && !allThere()) {
                const auto now = Clock::now();
                if(!flowing && (allFlowing() || now - started >= length)) flowing = now;
                if(flowing && now - *flowing >= length && (enoughOfEach() || now - *flowing >= 8 * length)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop = true;
            for(auto& reader : readers) reader.join();
            log.write({{"stopped", true}, {"allThere", allThere()}});
        }
    } catch(const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
