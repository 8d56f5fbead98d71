// mcap.write.1080p: ByteRecorder::write of a 1080p NV12 frame's protobuf bytes into its file against
// LZ4F_compressFrame of the same bytes written to a plain file. mp4.h264.1080p: VideoRecorder's
// H.264 path (NAL split, length prefixes, MP4 muxing in fragments) against libavformat's MP4 muxer
// taking the same Annex B access units, in fragments of the same size.
// replay.video.1080p: the replay's frame step (decode, copy, conversion to NV12) against OpenCV's
// decode and conversion of the same frame (cv::cvtColor to I420, its chroma planes interleaved
// into NV12's). Input video comes from ffmpeg's test source, made once per run.
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ImgFrame.pb.h"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/VideoRecorder.hpp"

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps runs that overlap in time out of each other's files. The
// directory is created on the first call and the benchmarks below put all their files in it.
fs::path scratch() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("zel_bench_record_" + std::to_string(::getpid()));
        fs::create_directories(d);
        // The handler builds the path again instead of using dir: atexit takes a plain function
        // pointer, so the lambda cannot capture, and dir, whose construction finishes after this
        // registration, is destroyed before the handler runs. The error_code overload reports a
        // failed removal without throwing, as an exception leaving an exit handler would terminate
        // the process.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("zel_bench_record_" + std::to_string(::getpid())), ignored);
        });
        return d;
    }();
    return dir;
}

// The frame is serialised once, payload included, and both mcap benchmarks write these same bytes,
// so neither loop times the protobuf encoding.
const std::vector<std::uint8_t>& frameBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        zel::ImgFrame frame;
        frame.setType(zel::ImgFrame::Type::NV12).setSize(1920, 1080).setSourceSize(1920, 1080);
        std::vector<std::uint8_t> pixels(1920 * 1080 * 3 / 2);
        // A camera-like picture: smooth gradients with noise in the low bits.
        std::uint32_t noise = 41;
        for(std::size_t i = 0; i < pixels.size(); ++i) {
            // A linear congruential step that relies on unsigned wrap at 2^32. The line below
            // takes bits 29 and 30 because the low bits of such a generator repeat after short
            // periods.
            noise = noise * 1664525u + 1013904223u;
            // The value rises by one every 8 columns and every 8 rows, plus 0 to 3 of noise:
            // column 160 of row 80 gives 20 + 10 = 30, so 30 to 33. Sums above 255 wrap in the
            // cast.
            pixels[i] = static_cast<std::uint8_t>(((i % 1920) / 8 + (i / 1920) / 8) + ((noise >> 29) & 3));
        }
        frame.setData(std::move(pixels));
        return frame.serializeProto(false);
    }();
    return bytes;
}

void mcapOurs(benchmark::State& state) {
    const auto& bytes = frameBytes();
    const auto file = scratch() / "bench.mcap";
    zel::utility::ByteRecorder recorder;
    recorder.init<zel::proto::img_frame::ImgFrame>(file.string(), zel::RecordConfig::CompressionLevel::DEFAULT, "video");
    for(auto _ : state) recorder.write(bytes);
    // The library may call a benchmark function several times with growing iteration counts.
    // Closing and removing the file after the loop lets each call start with a new one, and keeps
    // the closing work out of the timing.
    recorder.close();
    fs::remove(file);
}

void mcapBaseline(benchmark::State& state) {
    const auto& bytes = frameBytes();
    const auto file = scratch() / "bench.lz4";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if(out == nullptr) throw std::runtime_error("cannot write " + file.string());
    // The bound covers the worst case for incompressible input, so one buffer serves every
    // iteration. It holds for the preferences it was asked about, hence the same null preferences
    // in the compression call.
    std::vector<std::uint8_t> compressed(LZ4F_compressFrameBound(bytes.size(), nullptr));
    for(auto _ : state) {
        const size_t size = LZ4F_compressFrame(compressed.data(), compressed.size(), bytes.data(), bytes.size(), nullptr);
        if(LZ4F_isError(size)) throw std::runtime_error(LZ4F_getErrorName(size));
        if(std::fwrite(compressed.data(), 1, size, out) != size) throw std::runtime_error("short write to " + file.string());
    }
    std::fclose(out);
    fs::remove(file);
}

// Reads the whole file into memory. A file that cannot be opened gives an empty vector, not an
// exception.
std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Thirty 1080p access units of ffmpeg's test source, split at their delimiters.
const std::vector<std::vector<std::uint8_t>>& accessUnits() {
    static const std::vector<std::vector<std::uint8_t>> units = [] {
        const auto file = scratch() / "input.h264";
        // Noise gives access units of a camera's size rather than the test pattern's few bytes.
        const auto command = "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30,noise=alls=12:allf=t -frames:v 30 -c:v libx264 -x264-params aud=1 -f h264 '" +
                             file.string() + "'";
        // A throw here leaves the static uninitialised, so the next call would run the command
        // again.
        if(std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
        const auto stream = readFile(file);
        std::vector<std::size_t> starts;
        for(std::size_t i = 0; i + 4 < stream.size(); ++i) {
            // A unit begins at a four-byte start code followed by a NAL unit of type 9, the access
            // unit delimiter that aud=1 asks x264 to write. The type is the low five bits of the
            // byte after the code.
            if(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) starts.push_back(i);
        }
        // The stream's end closes the last unit: starts of 0, 900 and 2000 in a stream of 2600
        // bytes give the units 0-900, 900-2000 and 2000-2600.
        starts.push_back(stream.size());
        std::vector<std::vector<std::uint8_t>> out;
        for(std::size_t k = 0; k + 1 < starts.size(); ++k) out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]), stream.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
        return out;
    }();
    return units;
}

void mp4Ours(benchmark::State& state) {
    const auto& units = accessUnits();
    const auto file = scratch() / "bench.mp4";
    zel::utility::VideoRecorder recorder;
    recorder.init(file.string(), 1920, 1080, 30, zel::utility::VideoRecorder::VideoCodec::H264);
    std::size_t next = 0;
    for(auto _ : state) {
        // The index wraps, so after the last unit the first one follows again and the loop can run
        // for any number of iterations.
        const auto& unit = units[next++ % units.size()];
        recorder.write({unit.data(), unit.size()});
    }
    recorder.close();
    fs::remove(file);
}

// The same access units through libavformat's MP4 muxer as they are (Annex B, which the muxer turns
// into length-prefixed samples with the SPS and PPS in the track's avcC), the file written in
// fragments of at most 1 MiB of samples like ours.
void mp4Baseline(benchmark::State& state) {
    const auto& units = accessUnits();
    const auto file = scratch() / "bench_plain.mp4";
    // The track's configuration: the first access unit's SPS and PPS, start codes kept.
    std::vector<std::uint8_t> extradata;
    const auto& first = units.front();
    for(std::size_t i = 0; i + 4 < first.size(); ++i) {
        if(first[i] != 0 || first[i + 1] != 0 || first[i + 2] != 0 || first[i + 3] != 1) continue;
        // For example, 00 00 00 01 67 is an SPS, as 0x67 & 0x1F is 7, and a byte of 0x68 gives 8,
        // a PPS.
        const std::uint8_t type = first[i + 4] & 0x1F;
        if(type != 7 && type != 8) continue;
        // The search for the end begins behind this unit's own start code, which it would
        // otherwise find at once. It stops at a three-byte or a four-byte code, so the leading
        // zero of a four-byte code is left to the next unit.
        std::size_t end = i + 4;
        while(end + 3 < first.size() && !(first[end] == 0 && first[end + 1] == 0 && (first[end + 2] == 1 || (first[end + 2] == 0 && first[end + 3] == 1)))) ++end;
        extradata.insert(extradata.end(), first.begin() + static_cast<std::ptrdiff_t>(i), first.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::vector<bool> key(units.size(), false);
    for(std::size_t u = 0; u < units.size(); ++u) {
        for(std::size_t i = 0; i + 4 < units[u].size(); ++i) {
            // Type 5 is an IDR slice, which makes the unit a key frame. The three-byte pattern
            // also matches the tail of a four-byte start code, so both forms are found. The scan
            // is done ahead of the loop to keep it out of the timing.
            if(units[u][i] == 0 && units[u][i + 1] == 0 && units[u][i + 2] == 1 && (units[u][i + 3] & 0x1F) == 5) key[u] = true;
        }
    }
    AVFormatContext* mp4 = nullptr;
    // The order matters: avio_open stores its handle in the context, so it may only run once the
    // allocation has succeeded.
    if(avformat_alloc_output_context2(&mp4, nullptr, "mp4", file.c_str()) < 0 || avio_open(&mp4->pb, file.c_str(), AVIO_FLAG_WRITE) < 0) {
        throw std::runtime_error("cannot write " + file.string());
    }
    AVStream* stream = avformat_new_stream(mp4, nullptr);
    // Only a request: avformat_write_header may replace the time base with one of the muxer's
    // choosing, which is why each packet is rescaled to the stream's value before it is written.
    stream->time_base = AVRational{1, 90000};
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = 1920;
    stream->codecpar->height = 1080;
    // The codec parameters own this buffer and it is freed with the context, so it must come from
    // libavutil's allocator. The zeroed padding is there for bitstream readers that read past the
    // end.
    stream->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(stream->codecpar->extradata, extradata.data(), extradata.size());
    stream->codecpar->extradata_size = static_cast<int>(extradata.size());
    AVDictionary* options = nullptr;
    // empty_moov writes the header before any sample is known, and frag_custom leaves the cutting
    // of fragments to the explicit flush in the loop.
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
    if(avformat_write_header(mp4, &options) < 0) throw std::runtime_error("cannot write the header of " + file.string());
    av_dict_free(&options);
    AVPacket* packet = av_packet_alloc();
    std::size_t next = 0;
    std::size_t fragmentBytes = 0;
    for(auto _ : state) {
        const std::size_t u = next % units.size();
        const auto& unit = units[u];
        // The packet only borrows the unit's bytes. It holds no buffer reference, so
        // av_packet_free leaves them alone, and the static list of units outlives the muxer.
        packet->data = const_cast<std::uint8_t*>(unit.data());
        packet->size = static_cast<int>(unit.size());
        packet->stream_index = stream->index;
        // Timestamps come from the running count, not from the wrapped index, so they keep rising
        // when the units repeat. One frame at 30 fps is 90000 / 30 = 3000 ticks: with 30 units,
        // the first one returns at 90000. They are set anew each time because the rescaling below
        // changes the packet in place.
        packet->pts = packet->dts = static_cast<std::int64_t>(next++) * 3000;
        packet->duration = 3000;
        packet->flags = key[u] ? AV_PKT_FLAG_KEY : 0;
        av_packet_rescale_ts(packet, AVRational{1, 90000}, stream->time_base);
        if(av_write_frame(mp4, packet) < 0) throw std::runtime_error("cannot write a sample to " + file.string());
        fragmentBytes += unit.size();
        // With units of 300,000 bytes the fourth brings the sum to 1,200,000, past 1,048,576, and
        // the fragment is cut behind it. The null packet makes the muxer write out what it holds,
        // and avio_flush passes that on to the file.
        if(fragmentBytes >= (1u << 20)) {
            av_write_frame(mp4, nullptr);
            avio_flush(mp4->pb);
            fragmentBytes = 0;
        }
    }
    // The trailer writes what is still pending, so it needs the file open, and the file handle is
    // reached through the context, so the context is freed last.
    av_write_trailer(mp4);
    av_packet_free(&packet);
    avio_closep(&mp4->pb);
    avformat_free_context(mp4);
    fs::remove(file);
}

// Sixty frames, two seconds at 30 fps, encoded once and read by both replay benchmarks.
const fs::path& replayVideo() {
    static const fs::path file = [] {
        const auto path = scratch() / "replay.mp4";
        const auto command = "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30 -frames:v 60 -c:v libx264 '" + path.string() + "'";
        if(std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
        return path;
    }();
    return file;
}

void replayOurs(benchmark::State& state) {
    zel::utility::VideoPlayer player;
    player.init(replayVideo().string());
    for(auto _ : state) {
        // As the replay node steps: the frame in the player's buffer, converted into a new message.
        auto bytes = player.nextView();
        // An empty result is taken as the end of the video: the player starts over and the same
        // iteration still delivers a frame, its time including the restart.
        if(!bytes) {
            player.restart();
            bytes = player.nextView();
        }
        const auto [width, height] = player.size();
        auto frame = std::make_shared<zel::ImgFrame>();
        // The Mat is only a header over the player's bytes, tightly packed with three bytes per
        // pixel. The const_cast is needed because this constructor takes a non-const pointer.
        const cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3, const_cast<std::uint8_t*>(bytes->data()));
        frame->setCvFrame(image, zel::ImgFrame::Type::NV12);
        benchmark::DoNotOptimize(frame->getData().data());
    }
}

void replayBaseline(benchmark::State& state) {
    cv::VideoCapture capture(replayVideo().string(), cv::CAP_FFMPEG);
    cv::Mat frame, i420;
    for(auto _ : state) {
        // A failed read is taken as the end of the file; as in replayOurs, the rewind falls inside
        // the timed iteration.
        if(!capture.read(frame)) {
            capture.set(cv::CAP_PROP_POS_FRAMES, 0);
            capture.read(frame);
        }
        // OpenCV returns I420 as one single-channel image, the U and V planes following the luma
        // without gaps. At 1920x1080 U starts at byte 2,073,600 and V 518,400 bytes later, at
        // 2,592,000.
        cv::cvtColor(frame, i420, cv::COLOR_BGR2YUV_I420);
        const std::size_t luma = static_cast<std::size_t>(frame.cols) * static_cast<std::size_t>(frame.rows);
        const std::size_t quarter = luma / 4;
        std::vector<std::uint8_t> nv12(luma + 2 * quarter);
        std::memcpy(nv12.data(), i420.data, luma);
        const std::uint8_t* u = i420.data + luma;
        const std::uint8_t* v = u + quarter;
        std::uint8_t* uv = nv12.data() + luma;
        // NV12 keeps the luma plane as it is and alternates the chroma: U0 V0 U1 V1 and so on.
        for(std::size_t i = 0; i < quarter; ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        benchmark::DoNotOptimize(nv12.data());
    }
}

}  // namespace

BENCHMARK(mcapOurs)->Name("mcap.write.1080p/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(mcapBaseline)->Name("mcap.write.1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(mp4Ours)->Name("mp4.h264.1080p/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(mp4Baseline)->Name("mp4.h264.1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(replayOurs)->Name("replay.video.1080p/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(replayBaseline)->Name("replay.video.1080p/baseline")->Unit(benchmark::kMillisecond);
