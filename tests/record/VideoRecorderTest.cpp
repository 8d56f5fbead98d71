// Oracles: ffprobe (time base, durations, key flags) and ffmpeg (clean decode, FFV1 decoded to bgr24)
// over our MP4 and AVI files; H.264 input from ffmpeg's libx264 with access-unit delimiters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "support/TestUtil.hpp"
#include "support/Oracle.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace {

namespace fs = std::filesystem;
using zel::test::errorOf;
using zel::utility::VideoPlayer;
using zel::utility::VideoRecorder;
using Codec = VideoRecorder::VideoCodec;
using Bytes = std::vector<std::uint8_t>;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_video_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string operator/(const std::string& name) const {
        return (dir / name).string();
    }
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// ffmpeg's test pattern as H.264 Annex B with access-unit delimiters, split into access units.
std::vector<Bytes> accessUnits(const Scratch& scratch, int frames) {
    const auto file = scratch / "input.h264";
    const auto command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " + std::to_string(frames) +
                         " -c:v libx264 -g 10 -bf 0 -x264-params aud=1:scenecut=0 -f h264 '" + file + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const auto stream = readFile(file);
    // An access unit starts at each delimiter (00 00 00 01 09).
    std::vector<std::size_t> starts;
    for(std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    starts.push_back(stream.size());
    std::vector<Bytes> units;
    for(std::size_t k = 0; k + 1 < starts.size(); ++k) units.emplace_back(stream.begin() + starts[k], stream.begin() + starts[k + 1]);
    return units;
}

nlohmann::json probe(const std::string& file) {
    const auto [out, status] = zel::test::runShell("ffprobe -v error -show_streams -show_packets -of json '" + file + "'");
    EXPECT_EQ(status, 0) << file;
    return nlohmann::json::parse(out);
}

bool decodesClean(const std::string& file) {
    const auto [out, status] = zel::test::runShell("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(out, "") << file;
    return status == 0 && out.empty();
}

/// Writes every unit; how many of them the recorder says went into the file.
std::size_t writeAll(VideoRecorder& recorder, const std::vector<Bytes>& units) {
    std::size_t placed = 0;
    for(const auto& unit : units) placed += recorder.write({unit.data(), unit.size()}) ? 1 : 0;
    return placed;
}

// H.264 access units stored without re-encoding: one sample per access unit, 90 kHz time base,
// 90000 / fps ticks each, key flags on IDR samples, and ffmpeg decodes the file cleanly.
TEST(VideoRecorder, H264SamplesAsFfprobeSeesThem) {
    Scratch scratch;
    const auto units = accessUnits(scratch, 25);
    ASSERT_EQ(units.size(), 25u);
    struct Case {
        const char* name;
        unsigned fps;
        std::size_t skip;  // access units fed before the first SPS
        int duration;
        std::size_t samples;
    };
    // With a GOP of 10, units 10 and 20 carry the next SPS; starting at unit 3 loses units 3 to 9.
    const std::vector<Case> cases = {
        {"30 fps, from the start", 30, 0, 3000, 25},
        {"7 fps: 90000 / 7 truncated", 7, 0, 12857, 25},
        {"frames before the first SPS are lost", 30, 3, 3000, 15},
        {"90000 fps: a tick each, the fastest rate whose samples keep times of their own", 90000, 0, 1, 25},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scratch / "h264.mp4";
        VideoRecorder recorder;
        recorder.init(file, 320, 240, c.fps, Codec::H264);
        const auto placed = writeAll(recorder, std::vector<Bytes>(units.begin() + static_cast<std::ptrdiff_t>(c.skip), units.end()));
        EXPECT_EQ(placed, c.samples) << "write tells which frames the file took";
        recorder.close();

        const auto result = probe(file);
        ASSERT_EQ(result["streams"].size(), 1u);
        const auto& stream = result["streams"][0];
        EXPECT_EQ(stream["codec_name"], "h264");
        EXPECT_EQ(stream["time_base"], "1/90000");
        EXPECT_EQ(stream["width"], 320);
        EXPECT_EQ(stream["height"], 240);
        const auto& packets = result["packets"];
        ASSERT_EQ(packets.size(), c.samples);
        for(std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i]["duration"], c.duration) << i;
            EXPECT_EQ(packets[i]["pts"], static_cast<int>(i) * c.duration) << i;
            // A GOP of 10: every tenth fed unit is an IDR.
            const bool idr = (i + (c.skip == 0 ? 0 : 10)) % 10 == 0;
            EXPECT_EQ(packets[i]["flags"].get<std::string>()[0] == 'K', idr) << i;
        }
        EXPECT_TRUE(decodesClean(file));
    }
}

// Samples hold the slices alone, each with a 4-byte big-endian length; a 3-byte SPS makes no track.
TEST(VideoRecorder, H264SampleLayoutAndShortParameterSets) {
    Scratch scratch;
    const auto units = accessUnits(scratch, 2);
    ASSERT_EQ(units.size(), 2u);
    const auto file = scratch / "layout.mp4";
    {
        VideoRecorder recorder;
        recorder.init(file, 320, 240, 30, Codec::H264);
        writeAll(recorder, units);
    }
    // The first sample as the demuxer hands it out (MP4 form, no conversion to Annex B), from
    // ffprobe's hex dump ("00000000: 0000 02ad 0605 ...  ascii").
    const auto [dump, status] = zel::test::runShell("ffprobe -v error -select_streams v -show_packets -show_data -read_intervals '%+#1' -of json '" + file + "'");
    ASSERT_EQ(status, 0);
    Bytes sample;
    std::istringstream lines(nlohmann::json::parse(dump)["packets"][0]["data"].get<std::string>());
    for(std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if(colon == std::string::npos) continue;
        const auto hex = line.substr(colon + 2, line.find("  ", colon + 2) - colon - 2);
        std::istringstream words(hex);
        for(std::string word; words >> word;) {
            for(std::size_t k = 0; k + 1 < word.size(); k += 2) sample.push_back(static_cast<std::uint8_t>(std::stoul(word.substr(k, 2), nullptr, 16)));
        }
    }
    ASSERT_GE(sample.size(), 5u);
    std::size_t at = 0;
    int slices = 0;
    while(at + 4 <= sample.size()) {
        const std::size_t length = (std::size_t(sample[at]) << 24) | (std::size_t(sample[at + 1]) << 16) | (std::size_t(sample[at + 2]) << 8) | sample[at + 3];
        ASSERT_LE(at + 4 + length, sample.size());
        const int type = sample[at + 4] & 0x1F;
        EXPECT_TRUE(type == 5 || type == 1) << "only slices in a sample, got NAL type " << type;
        at += 4 + length;
        ++slices;
    }
    EXPECT_EQ(at, sample.size());
    EXPECT_GE(slices, 1);

    // A 3-byte SPS is too short for the track's profile and level: nothing is written.
    const auto shortFile = scratch / "short.mp4";
    {
        VideoRecorder recorder;
        recorder.init(shortFile, 320, 240, 30, Codec::H264);
        const Bytes unit = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
        recorder.write({unit.data(), unit.size()});
    }
    const auto [shortOut, shortStatus] = zel::test::runShell("ffprobe -v error -show_streams -of json '" + shortFile + "' 2>/dev/null");
    EXPECT_TRUE(shortStatus != 0 || nlohmann::json::parse(shortOut).value("streams", nlohmann::json::array()).empty());
}

/// The types of the file's top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::string& file) {
    const auto bytes = readFile(file);
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while(at + 8 <= bytes.size()) {
        std::uint64_t size = (std::uint64_t(bytes[at]) << 24) | (std::uint64_t(bytes[at + 1]) << 16) | (std::uint64_t(bytes[at + 2]) << 8) | bytes[at + 3];
        boxes.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if(size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for(int k = 0; k < 8; ++k) size = (size << 8) | bytes[at + 8 + static_cast<std::size_t>(k)];
        }
        if(size < 8) break;
        at += size;
    }
    return boxes;
}

// While recording, what is on disk is a fragmented MP4 that plays up to the last flush (as a
// killed process leaves it); the closed file is one plain MP4: ftyp, mdat and moov, no fragments,
// with the same samples.
TEST(VideoRecorder, FragmentsWhileRecordingPlainWhenClosed) {
    Scratch scratch;
    const auto units = accessUnits(scratch, 25);
    const auto file = scratch / "live.mp4";
    const auto copy = scratch / "as_left.mp4";
    VideoRecorder recorder;
    recorder.init(file, 320, 240, 30, Codec::H264);
    writeAll(recorder, std::vector<Bytes>(units.begin(), units.begin() + 20));
    recorder.flush();
    fs::copy_file(file, copy);
    writeAll(recorder, std::vector<Bytes>(units.begin() + 20, units.end()));

    const auto partial = probe(copy);
    EXPECT_EQ(partial["packets"].size(), 20u) << "every frame before the flush";
    EXPECT_TRUE(decodesClean(copy));
    const auto live = topLevelBoxes(copy);
    EXPECT_NE(std::find(live.begin(), live.end(), "moof"), live.end());

    recorder.close();
    const auto boxes = topLevelBoxes(file);
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end()) << "no fragments left";
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moov"), boxes.end());
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "mdat"), boxes.end());
    EXPECT_EQ(boxes.front(), "ftyp");
    const auto whole = probe(file);
    EXPECT_EQ(whole["packets"].size(), 25u);
    EXPECT_TRUE(decodesClean(file));
    std::vector<std::string> left;
    for(const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& name) { return name.find("live") != std::string::npos; }), 1) << "no helper file stays";
}

// JPEG images as MP4 samples: every sample a key sample, 90000 / fps ticks.
TEST(VideoRecorder, JpegSamples) {
    Scratch scratch;
    const auto file = scratch / "jpeg.mp4";
    VideoRecorder recorder;
    recorder.init(file, 64, 48, 7, Codec::MJPEG);
    for(int i = 0; i < 4; ++i) {
        cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40 * i, 100, 200));
        std::vector<std::uint8_t> jpeg;
        ASSERT_TRUE(cv::imencode(".jpg", image, jpeg));
        recorder.write({jpeg.data(), jpeg.size()});
    }
    recorder.close();
    const auto result = probe(file);
    ASSERT_EQ(result["streams"].size(), 1u);
    EXPECT_EQ(result["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(result["streams"][0]["time_base"], "1/90000");
    ASSERT_EQ(result["packets"].size(), 4u);
    for(const auto& packet : result["packets"]) {
        EXPECT_EQ(packet["duration"], 12857);
        EXPECT_EQ(packet["flags"].get<std::string>()[0], 'K');
    }
    EXPECT_TRUE(decodesClean(file));
}

// Raw frames through FFV1 are lossless: ffmpeg's bgr24 decode equals the input, padded rows
// included; a frame shorter than its rows is skipped. Our player reads the same frames back.
TEST(VideoRecorder, Ffv1IsLosslessAndPlaysBack) {
    Scratch scratch;
    const auto file = scratch / "raw.avi";
    constexpr int Width = 40;
    constexpr int Height = 30;
    std::vector<cv::Mat> frames;
    VideoRecorder recorder;
    recorder.init(file, Width, Height, 10, Codec::RAW);
    cv::RNG rng(41);
    for(int i = 0; i < 3; ++i) {
        // Rows 8 bytes longer than the pixels: the stride is honoured.
        cv::Mat padded(Height, Width * 3 + 8, CV_8UC1);
        rng.fill(padded, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat image(Height, Width, CV_8UC3, padded.data, static_cast<std::size_t>(padded.step[0]));
        frames.push_back(image.clone());
        recorder.write({padded.data, padded.total()}, static_cast<unsigned>(padded.step[0]));
        if(i == 1) {
            // One row short: skipped, never read past its end.
            const Bytes tooShort(static_cast<std::size_t>(Width * 3 * (Height - 1)));
            recorder.write({tooShort.data(), tooShort.size()}, 0);
        }
    }
    recorder.close();

    const auto [decoded, status] = zel::test::runShell("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt bgr24 -");
    ASSERT_EQ(status, 0);
    const std::size_t frameBytes = Width * Height * 3;
    ASSERT_EQ(decoded.size(), frames.size() * frameBytes);
    for(std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(std::memcmp(decoded.data() + i * frameBytes, frames[i].data, frameBytes), 0) << "frame " << i;
    }

    VideoPlayer player;
    EXPECT_EQ(errorOf([&] { player.next(); }), "VideoPlayer not initialized");
    EXPECT_EQ(errorOf([&] { player.init(scratch.dir.string()); }), "VideoPlayer file does not exist: " + scratch.dir.string());
    player.init(file);
    // Passes through next(), through the player's own buffer (each frame decoded over the one
    // before), and through next() again after the buffer was used.
    for(int pass = 0; pass < 3; ++pass) {
        const bool viewed = pass == 1;
        SCOPED_TRACE(viewed ? "nextView" : "next");
        for(const auto& expected : frames) {
            if(viewed) {
                const auto frame = player.nextView();
                ASSERT_TRUE(frame);
                ASSERT_EQ(frame->size(), frameBytes);
                EXPECT_EQ(std::memcmp(frame->data(), expected.data, frameBytes), 0);
            } else {
                const auto frame = player.next();
                ASSERT_TRUE(frame);
                ASSERT_EQ(frame->size(), frameBytes);
                EXPECT_EQ(std::memcmp(frame->data(), expected.data, frameBytes), 0);
            }
        }
        EXPECT_FALSE(viewed ? player.nextView().has_value() : player.next().has_value());
        EXPECT_EQ(player.size(), std::make_pair(40u, 30u));
        player.restart();
    }
    player.setSize(20, 10);
    EXPECT_EQ(player.nextView()->size(), 20u * 10u * 3u);
    EXPECT_EQ(player.next()->size(), 20u * 10u * 3u);
    EXPECT_EQ(errorOf([&] { player.init(file); }), "VideoPlayer already initialized");
}

// A looped replay restarts its video after the last frame: every pass gives all the file's frames
// (as many as ffprobe counts), each the same picture as in the first pass. A file of a single
// frame is the case that matters: the FFmpeg reader, once its decoder has drained at the end of
// such a file, reads nothing after a seek back to the first frame.
TEST(VideoRecorder, EveryPassAfterRestartPlaysEveryFrame) {
    Scratch scratch;
    const auto units = accessUnits(scratch, 12);
    ASSERT_EQ(units.size(), 12u);
    struct Case {
        const char* name;
        Codec codec;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"H.264, one frame", Codec::H264, 1},
        {"H.264, two frames", Codec::H264, 2},
        {"H.264, past the second IDR", Codec::H264, 12},
        {"FFV1, one frame", Codec::RAW, 1},
        {"FFV1, two frames", Codec::RAW, 2},
    };
    cv::RNG rng(7);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scratch / (c.codec == Codec::RAW ? "loop.avi" : "loop.mp4");
        {
            VideoRecorder recorder;
            recorder.init(file, 320, 240, 30, c.codec);
            for(std::size_t i = 0; i < c.frames; ++i) {
                if(c.codec == Codec::H264) {
                    ASSERT_TRUE(recorder.write({units[i].data(), units[i].size()}));
                } else {
                    cv::Mat image(240, 320, CV_8UC3);
                    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
                    recorder.write({image.data, image.total() * image.elemSize()}, static_cast<unsigned>(image.step[0]));
                }
            }
        }
        const auto [counted, status] = zel::test::runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'");
        ASSERT_EQ(status, 0);
        ASSERT_EQ(std::stoul(counted), c.frames) << "ffprobe decodes every written frame";

        VideoPlayer player;
        player.init(file);
        std::vector<Bytes> firstPass;
        while(const auto frame = player.next()) firstPass.push_back(*frame);
        ASSERT_EQ(firstPass.size(), c.frames);
        for(int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            player.restart();
            for(std::size_t i = 0; i < c.frames; ++i) {
                const auto frame = player.nextView();
                ASSERT_TRUE(frame) << "frame " << i << " after a restart";
                ASSERT_EQ(frame->size(), firstPass[i].size());
                EXPECT_TRUE(std::equal(frame->begin(), frame->end(), firstPass[i].begin())) << "frame " << i << " is the first pass's";
            }
            EXPECT_FALSE(player.nextView().has_value()) << "nothing after the last frame";
        }
    }
}

// While a raw recording runs, its frames reach the file at a flush and at least every half second
// whatever their size (small frames of a still scene included): a copy of the open file, as a killed
// process leaves it, decodes to those frames without the index the closed file gets. Oracle: ffmpeg.
TEST(VideoRecorder, RawFramesOnDiskWhileRecording) {
    Scratch scratch;
    constexpr int Width = 64;
    constexpr int Height = 48;
    struct Case {
        const char* why;
        const char* file;
        bool flush;  // flush() asked; else half a second passes before the next frame
    };
    const std::vector<Case> cases = {
        {"flush asked, AVI", "still.avi", true},
        {"half a second later, AVI", "later.avi", false},
        {"flush asked, Matroska", "still.mkv", true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto file = scratch / c.file;
        const auto copy = scratch / (std::string("as_left_") + c.file);
        VideoRecorder recorder;
        recorder.init(file, Width, Height, 5, Codec::RAW);
        // A flat picture per frame: a few hundred bytes each, far below any write buffer.
        std::vector<cv::Mat> frames;
        for(int i = 0; i < 4; ++i) {
            frames.emplace_back(Height, Width, CV_8UC3, cv::Scalar(10 * i, 20, 30));
            ASSERT_TRUE(recorder.write({frames.back().data, frames.back().total() * 3}, 0));
        }
        if(c.flush) {
            recorder.flush();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            frames.emplace_back(Height, Width, CV_8UC3, cv::Scalar(90, 20, 30));
            ASSERT_TRUE(recorder.write({frames.back().data, frames.back().total() * 3}, 0));
            frames.pop_back();  // written after the flush: it may be on disk or not yet
        }
        fs::copy_file(file, copy);
        const auto [decoded, status] = zel::test::runShell("ffmpeg -v error -i '" + copy + "' -f rawvideo -pix_fmt bgr24 -");
        ASSERT_EQ(status, 0);
        const std::size_t frameBytes = Width * Height * 3;
        ASSERT_GE(decoded.size(), frames.size() * frameBytes);
        for(std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(std::memcmp(decoded.data() + i * frameBytes, frames[i].data, frameBytes), 0) << "frame " << i;
        }
        recorder.close();
        EXPECT_TRUE(decodesClean(file));
    }
}

// A disk that is full from the start (a file name for /dev/full): the first frame's header fails,
// closing says the MP4 could not be written, and the file, which holds no frame any reader could
// take, is not left behind.
TEST(VideoRecorder, Mp4WithoutAnyFrameOnDiskIsRemoved) {
    Scratch scratch;
    const auto file = scratch / "full.mp4";
    fs::create_symlink("/dev/full", file);
    const auto units = accessUnits(scratch, 12);
    VideoRecorder recorder;
    recorder.init(file, 320, 240, 30, Codec::H264);
    EXPECT_EQ(errorOf([&] { writeAll(recorder, units); }), "Failed to write the MP4 header: No space left on device");
    const auto error = errorOf([&] { recorder.close(); });
    EXPECT_NE(error.find("Failed to finish MP4 file " + file), std::string::npos) << error;
    EXPECT_NE(error.find("it held no complete frame and was removed"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// A disk that fills in the middle of a fragment (a file size limit cuts the write part-way):
// closing says the MP4 could not be finished, and the file is cut back to its last whole fragment,
// so that it reads and decodes with every frame flushed before.
TEST(VideoRecorder, Mp4CutByAFullDiskEndsAtItsLastWholeFragment) {
    Scratch scratch;
    const auto units = accessUnits(scratch, 25);
    const auto file = scratch / "cut.mp4";
    VideoRecorder recorder;
    recorder.init(file, 320, 240, 30, Codec::H264);
    ASSERT_EQ(writeAll(recorder, std::vector<Bytes>(units.begin(), units.begin() + 20)), 20u);
    recorder.flush();
    const auto flushed = fs::file_size(file);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limit = before;
    limit.rlim_cur = flushed + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    writeAll(recorder, std::vector<Bytes>(units.begin() + 20, units.end()));
    std::string error;
    try {
        recorder.flush();
        recorder.close();
    } catch(const std::exception& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_NE(error.find("Failed to finish MP4 file " + file), std::string::npos) << error;
    EXPECT_EQ(fs::file_size(file), flushed);
    EXPECT_EQ(probe(file)["packets"].size(), 20u);
    EXPECT_TRUE(decodesClean(file));
}

// The recorder's refusals, in the order it checks them.
TEST(VideoRecorder, InitRefusals) {
    Scratch scratch;
    struct Case {
        std::string path;
        unsigned width, height, fps;
        Codec codec;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", 10, 10, 30, Codec::H264, "VideoRecorder file path is empty"},
        {scratch / "a.mp4", 10, 0, 30, Codec::H264, "VideoRecorder width or height is invalid"},
        {scratch / "a.mp4", 10, 10, 0, Codec::H264, "VideoRecorder fps is invalid"},
        // Samples of a faster stream would last no tick of the 90 kHz clock: every frame one time.
        {scratch / "a.mp4", 10, 10, 90001, Codec::H264, "VideoRecorder fps is invalid"},
        {scratch / "a.mkv", 10, 10, 90001, Codec::RAW, "VideoRecorder fps is invalid"},
        {scratch / "a.MP4", 10, 10, 30, Codec::H264, "Encoded video can only be recorded in .mp4 format"},
        {scratch / "a.avi", 10, 10, 30, Codec::MJPEG, "Encoded video can only be recorded in .mp4 format"},
        {scratch / "a.mp4", 10, 10, 30, Codec::RAW, "Raw video can only be recorded in .avi or .mkv format"},
        {scratch / "a", 10, 10, 30, Codec::RAW, "Raw video can only be recorded in .avi or .mkv format"},
        {scratch / "no/such/dir/a.mp4", 10, 10, 30, Codec::H264, "Failed to create MP4 file"},
    };
    for(const auto& c : cases) {
        VideoRecorder recorder;
        EXPECT_EQ(errorOf([&] { recorder.init(c.path, c.width, c.height, c.fps, c.codec); }), c.expected) << c.path;
    }
    VideoRecorder recorder;
    EXPECT_EQ(errorOf([&] { recorder.write({}, 0); }), "VideoRecorder not initialized");
    recorder.init(scratch / "b.mp4", 10, 10, 30, Codec::H264);
    EXPECT_EQ(errorOf([&] { recorder.init(scratch / "b.mp4", 10, 10, 30, Codec::H264); }), "VideoRecorder already initialized");
    recorder.close();
    EXPECT_EQ(errorOf([&] { recorder.init(scratch / "b.mkv", 10, 10, 30, Codec::RAW); }), zel::test::NoError);
    recorder.close();
    // A raw writer that could not open its file.
    recorder.init(scratch / "no/such/dir/c.avi", 10, 10, 30, Codec::RAW);
    const Bytes frame(300);
    EXPECT_EQ(errorOf([&] { recorder.write({frame.data(), frame.size()}, 0); }), "VideoRecorder OpenCV writer is not initialized");
}

}  // namespace
