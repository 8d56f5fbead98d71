// Video files of a recording. Encoded frames go into MP4 through libavformat's muxer as they come
// from the device (no decoding): H.264 slices as 4-byte length-prefixed samples with the SPS and
// PPS in the track's avcC, JPEG images as they are; every sample lasts 90000 / fps ticks of a
// 90 kHz time base. While recording, the MP4 is written in fragments of at most half a second (and
// 1 MiB of samples), each on disk once complete, so that a process killed mid-recording leaves a
// file that plays up to its last fragment; closing rewrites it as one plain MP4 (a single moov after
// the samples). Raw frames are compressed by libavcodec's FFV1 encoder into AVI or Matroska through
// libavformat, and what the muxer holds goes to the file at least every half second too: a killed
// AVI lacks only its index, which readers do without. Playback through OpenCV's reader.
#include "zelvio/utility/VideoRecorder.hpp"

#include "VideoFrameCount.hpp"
#include "pipeline/datatype/H264PictureOrder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <spdlog/spdlog.h>

namespace zel {
namespace utility {

namespace {

constexpr int TimeScale = 90000;
// The longest time a recording keeps samples in memory before they go to the file (wall time, not
// the stream's: a camera slower than its detected rate must not hold its samples longer).
constexpr auto FragmentPeriod = std::chrono::milliseconds(500);
// The most sample bytes a fragment holds: a stream written faster than the camera's rate (or of a
// high bit rate) would otherwise keep half a second of it in the muxer, whose buffer then grows by
// copying itself, and the memory of a recording would have no bound.
constexpr std::size_t FragmentBytes = std::size_t(1) << 20;
constexpr std::uint8_t NalSlice = 1;
constexpr std::uint8_t NalIdr = 5;
constexpr std::uint8_t NalSps = 7;
constexpr std::uint8_t NalPps = 8;

struct NalUnit {
    const std::uint8_t* data;
    std::size_t size;
};

// The NAL units of an Annex B buffer between start codes (00 00 01, or 00 00 00 01 when a zero comes
// first); bytes before the first start code are skipped. A buffer without start codes (or under 4
// bytes) is one unit. The 0x01 of each code is found with memchr, which keeps the scan at memory
// speed; the result is the same as testing every position for a 3-byte, then a 4-byte code.
std::vector<NalUnit> splitNalUnits(const std::uint8_t* p, std::size_t size) {
    std::vector<NalUnit> units;
    if(size < 4) {
        if(size > 0) units.push_back({p, size});
        return units;
    }
    std::size_t scan = 0;  // first position not yet tested as the start of a code
    std::size_t begin = 0;
    bool inUnit = false;
    while(scan + 3 <= size) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(p + scan + 2, 1, size - scan - 2));
        if(hit == nullptr) break;
        const auto one = static_cast<std::size_t>(hit - p);
        if(p[one - 1] != 0 || p[one - 2] != 0) {
            scan = one - 1;
            continue;
        }
        std::size_t code = one - 2;
        if(code > scan && p[code - 1] == 0) --code;
        if(inUnit && code > begin) units.push_back({p + begin, code - begin});
        begin = one + 1;
        scan = begin;
        inUnit = true;
    }
    if(!inUnit) {
        units.push_back({p, size});
    } else if(begin < size) {
        units.push_back({p + begin, size - begin});
    }
    return units;
}

// The avcC record of one SPS and one PPS, 4-byte NAL lengths.
std::vector<std::uint8_t> avcDecoderConfiguration(const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps) {
    std::vector<std::uint8_t> out = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

struct InputCloser {
    void operator()(AVFormatContext* context) const {
        avformat_close_input(&context);
    }
};
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if(context->pb != nullptr) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct PacketFree {
    void operator()(AVPacket* packet) const {
        av_packet_free(&packet);
    }
};
struct CodecFree {
    void operator()(AVCodecContext* context) const {
        avcodec_free_context(&context);
    }
};
struct FrameFree {
    void operator()(AVFrame* frame) const {
        av_frame_free(&frame);
    }
};

// One raw video file: BGR frames compressed losslessly by FFV1 (from 8-bit BGR with a padding byte,
// the encoder's packed RGB form) into the container the path's extension names.
class RawVideoFile {
   public:
    // Throws with the step that failed; nothing stays open then.
    RawVideoFile(const std::string& path, unsigned width, unsigned height, unsigned fps) : path_(path) {
        AVFormatContext* made = nullptr;
        if(avformat_alloc_output_context2(&made, nullptr, nullptr, path.c_str()) < 0 || made == nullptr) throw std::runtime_error("no muxer for " + path);
        file_.reset(made);
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        if(codec == nullptr) throw std::runtime_error("no FFV1 encoder");
        encoder_.reset(avcodec_alloc_context3(codec));
        if(!encoder_) throw std::bad_alloc();
        encoder_->width = static_cast<int>(width);
        encoder_->height = static_cast<int>(height);
        encoder_->pix_fmt = AV_PIX_FMT_BGR0;
        encoder_->time_base = AVRational{1, static_cast<int>(fps)};
        encoder_->framerate = AVRational{static_cast<int>(fps), 1};
        if((file_->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int status = avcodec_open2(encoder_.get(), codec, nullptr);
        if(status < 0) throw std::runtime_error("cannot open the FFV1 encoder: " + averror(status));
        track_ = avformat_new_stream(file_.get(), nullptr);
        if(track_ == nullptr) throw std::runtime_error("cannot add the video track");
        status = avcodec_parameters_from_context(track_->codecpar, encoder_.get());
        if(status < 0) throw std::runtime_error("cannot set the track's parameters: " + averror(status));
        track_->time_base = encoder_->time_base;
        track_->avg_frame_rate = encoder_->framerate;
        status = avio_open(&file_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if(status < 0) throw std::runtime_error("cannot create " + path + ": " + averror(status));
        status = avformat_write_header(file_.get(), nullptr);
        if(status < 0) throw std::runtime_error("cannot write the header: " + averror(status));
        avio_flush(file_->pb);
        flushed_ = std::chrono::steady_clock::now();
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if(!frame_ || !packet_) throw std::bad_alloc();
        frame_->format = encoder_->pix_fmt;
        frame_->width = encoder_->width;
        frame_->height = encoder_->height;
        status = av_frame_get_buffer(frame_.get(), 0);
        if(status < 0) throw std::runtime_error("cannot allocate a frame: " + averror(status));
    }

    // One frame of the file's size; false when it could not be written (logged once per file).
    bool write(const cv::Mat& bgr) {
        int status = av_frame_make_writable(frame_.get());
        if(status >= 0) {
            cv::Mat padded(encoder_->height, encoder_->width, CV_8UC4, frame_->data[0], static_cast<std::size_t>(frame_->linesize[0]));
            cv::cvtColor(bgr, padded, cv::COLOR_BGR2BGRA);
            frame_->pts = frames_;
            status = avcodec_send_frame(encoder_.get(), frame_.get());
        }
        if(status >= 0) status = drain();
        if(std::chrono::steady_clock::now() - flushed_ >= FragmentPeriod) flush();
        if(status >= 0 && file_->pb->error >= 0) {
            ++frames_;
            return true;
        }
        if(!failed_) spdlog::warn("Failed to write frame to video file {}: {}", path_, averror(status < 0 ? status : file_->pb->error));
        failed_ = true;
        return false;
    }

    // What the muxer holds (a Matroska cluster; AVI keeps nothing back) and then its write buffer.
    void flush() {
        av_write_frame(file_.get(), nullptr);
        avio_flush(file_->pb);
        flushed_ = std::chrono::steady_clock::now();
    }

    // Ends the file with its index; throws with the step that failed (what was written stays).
    void finish() {
        int status = avcodec_send_frame(encoder_.get(), nullptr);
        if(status >= 0) status = drain();
        if(status < 0) throw std::runtime_error("cannot write its last frames: " + averror(status));
        status = av_write_trailer(file_.get());
        if(status < 0) throw std::runtime_error("cannot write its index: " + averror(status));
        const int writeError = file_->pb->error;
        status = avio_closep(&file_->pb);
        if(writeError < 0 || status < 0) throw std::runtime_error("cannot write it: " + averror(writeError < 0 ? writeError : status));
    }

   private:
    // Every packet the encoder has ready, into the file.
    int drain() {
        for(;;) {
            int status = avcodec_receive_packet(encoder_.get(), packet_.get());
            if(status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
            if(status < 0) return status;
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, track_->time_base);
            packet_->stream_index = track_->index;
            status = av_write_frame(file_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if(status < 0) return status;
        }
    }

    std::string path_;
    std::unique_ptr<AVFormatContext, OutputCloser> file_;
    std::unique_ptr<AVCodecContext, CodecFree> encoder_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    AVStream* track_ = nullptr;
    std::int64_t frames_ = 0;
    std::chrono::steady_clock::time_point flushed_;
    bool failed_ = false;
};

// The fragmented MP4 at `from` as one plain MP4 at `to`: the same samples, timestamps and key
// flags, copied without decoding, each lasting `sampleDuration` ticks of the 90 kHz time base (the
// fragments do not keep the last sample's duration). Throws with the step that failed.
void rewritePlain(const std::string& from, const std::string& to, std::int64_t sampleDuration) {
    AVFormatContext* opened = nullptr;
    int status = avformat_open_input(&opened, from.c_str(), nullptr, nullptr);
    if(status < 0) throw std::runtime_error("cannot read it back: " + averror(status));
    std::unique_ptr<AVFormatContext, InputCloser> in(opened);
    if(in->nb_streams != 1) throw std::runtime_error("it holds " + std::to_string(in->nb_streams) + " streams");
    const AVStream* source = in->streams[0];

    AVFormatContext* made = nullptr;
    if(avformat_alloc_output_context2(&made, nullptr, "mp4", to.c_str()) < 0 || made == nullptr) throw std::runtime_error("cannot create the MP4 muxer");
    std::unique_ptr<AVFormatContext, OutputCloser> out(made);
    AVStream* track = avformat_new_stream(out.get(), nullptr);
    if(track == nullptr) throw std::runtime_error("cannot add the video track");
    status = avcodec_parameters_copy(track->codecpar, source->codecpar);
    if(status < 0) throw std::runtime_error("cannot copy the track's parameters: " + averror(status));
    track->codecpar->codec_tag = 0;
    track->time_base = AVRational{1, TimeScale};
    track->avg_frame_rate = source->avg_frame_rate;
    status = avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE);
    if(status < 0) throw std::runtime_error("cannot create " + to + ": " + averror(status));
    status = avformat_write_header(out.get(), nullptr);
    if(status < 0) throw std::runtime_error("cannot write the MP4 header: " + averror(status));
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if(!packet) throw std::bad_alloc();
    while((status = av_read_frame(in.get(), packet.get())) >= 0) {
        av_packet_rescale_ts(packet.get(), source->time_base, track->time_base);
        packet->duration = av_rescale_q(sampleDuration, AVRational{1, TimeScale}, track->time_base);
        packet->stream_index = 0;
        packet->pos = -1;
        status = av_write_frame(out.get(), packet.get());
        av_packet_unref(packet.get());
        if(status < 0) throw std::runtime_error("cannot write a sample: " + averror(status));
    }
    if(status != AVERROR_EOF) throw std::runtime_error("cannot read a sample back: " + averror(status));
    status = av_write_trailer(out.get());
    if(status < 0) throw std::runtime_error("cannot write the MP4 index: " + averror(status));
    status = avio_closep(&out->pb);
    if(status < 0 || out->pb != nullptr) throw std::runtime_error("cannot close " + to + ": " + averror(status));
}

}  // namespace

std::uint64_t countVideoFrames(const std::string& path) {
    AVFormatContext* opened = nullptr;
    int status = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if(status < 0) throw std::runtime_error("cannot open " + path + ": " + averror(status));
    std::unique_ptr<AVFormatContext, InputCloser> in(opened);
    const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if(index < 0) return 0;
    if(in->streams[index]->nb_frames > 0) return static_cast<std::uint64_t>(in->streams[index]->nb_frames);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if(!packet) throw std::bad_alloc();
    std::uint64_t frames = 0;
    while((status = av_read_frame(in.get(), packet.get())) >= 0) {
        if(packet->stream_index == index) ++frames;
        av_packet_unref(packet.get());
    }
    return frames;
}

struct VideoRecorder::Impl {
    bool initialized = false;
    unsigned fps = 0;
    unsigned width = 0;
    unsigned height = 0;
    VideoCodec codec = VideoCodec::H264;

    AVFormatContext* mp4 = nullptr;
    std::string mp4Path;
    AVStream* track = nullptr;
    std::int64_t samples = 0;
    std::chrono::steady_clock::time_point fragmentStarted;
    std::size_t fragmentBytes = 0;
    // The one packet every sample is handed to the muxer in (it only borrows the sample's bytes).
    std::unique_ptr<AVPacket, PacketFree> packet;
    bool sampleFailed = false;
    // Some fragment of samples reached the file whole: a file that failed before has no frame a
    // reader could take (a full disk may have cut even its header).
    bool fragmentOnDisk = false;
    // Where the last fragment that reached the file whole ends: a full disk can cut the next one
    // part-way, and readers refuse a file whose last box is cut.
    std::int64_t wholeSize = 0;
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
    // The display order of a stream with B-frames, whose samples come in decoding order: each is
    // presented at its place in the group of pictures that starts at its last IDR picture.
    utility::H264PictureOrder pictureOrder;
    std::int64_t groupStart = 0;
    std::vector<std::uint8_t> sample;
    // The raw video file; absent when it could not be opened (write then refuses).
    std::unique_ptr<RawVideoFile> raw;

    std::int64_t sampleDuration() const {
        return TimeScale / static_cast<std::int64_t>(fps);
    }

    void openMp4(const std::string& path) {
        if(avformat_alloc_output_context2(&mp4, nullptr, "mp4", path.c_str()) < 0 || mp4 == nullptr) {
            throw std::runtime_error("Failed to create MP4 file");
        }
        if(avio_open(&mp4->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
            avformat_free_context(mp4);
            mp4 = nullptr;
            throw std::runtime_error("Failed to create MP4 file");
        }
        mp4Path = path;
    }

    // The track and the file header; the codec's configuration must be complete by now.
    void addTrack(AVCodecID codecId, const std::vector<std::uint8_t>& extradata) {
        AVStream* stream = avformat_new_stream(mp4, nullptr);
        if(stream == nullptr) throw std::runtime_error("Failed to add the MP4 video track");
        stream->time_base = AVRational{1, TimeScale};
        stream->avg_frame_rate = AVRational{static_cast<int>(fps), 1};
        AVCodecParameters* parameters = stream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = codecId;
        parameters->width = static_cast<int>(width);
        parameters->height = static_cast<int>(height);
        if(!extradata.empty()) {
            parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if(parameters->extradata == nullptr) throw std::bad_alloc();
            std::copy(extradata.begin(), extradata.end(), parameters->extradata);
            parameters->extradata_size = static_cast<int>(extradata.size());
        }
        // An empty moov first and then self-contained fragments: whatever reached the file plays.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
        const int status = avformat_write_header(mp4, &options);
        av_dict_free(&options);
        if(status < 0) throw std::runtime_error("Failed to write the MP4 header: " + averror(status));
        avio_flush(mp4->pb);
        if(mp4->pb->error >= 0) wholeSize = avio_tell(mp4->pb);
        track = stream;
        fragmentStarted = std::chrono::steady_clock::now();
    }

    // `ahead`: how many sample durations the sample is presented after it is decoded.
    bool writeSample(const std::uint8_t* data, std::size_t size, bool key, std::int64_t ahead = 0) {
        if(!packet) {
            packet.reset(av_packet_alloc());
            if(!packet) throw std::bad_alloc();
        }
        // The muxer copies what it keeps; the packet only borrows the caller's bytes.
        av_packet_unref(packet.get());
        packet->data = const_cast<std::uint8_t*>(data);
        packet->size = static_cast<int>(size);
        packet->stream_index = track->index;
        packet->dts = samples * sampleDuration();
        packet->pts = packet->dts + ahead * sampleDuration();
        packet->duration = sampleDuration();
        if(key) packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), AVRational{1, TimeScale}, track->time_base);
        const int status = av_write_frame(mp4, packet.get());
        av_packet_unref(packet.get());
        if(status >= 0) fragmentBytes += size;
        if(fragmentBytes >= FragmentBytes || std::chrono::steady_clock::now() - fragmentStarted >= FragmentPeriod) flushMp4();
        // A sample the muxer took has its time, even when its fragment then fails to reach the file.
        if(status >= 0) ++samples;
        if(status < 0 || mp4->pb->error < 0) {
            // Once for a file: a full disk fails every later sample too.
            if(!sampleFailed) spdlog::warn("Failed to write sample to MP4 file");
            sampleFailed = true;
            return false;
        }
        return true;
    }

    // The samples held for the open fragment, as a fragment of their own in the file.
    void flushMp4() {
        if(mp4 == nullptr || track == nullptr) return;
        av_write_frame(mp4, nullptr);
        avio_flush(mp4->pb);
        if(mp4->pb->error >= 0) {
            if(samples > 0) fragmentOnDisk = true;
            wholeSize = avio_tell(mp4->pb);
        }
        fragmentStarted = std::chrono::steady_clock::now();
        fragmentBytes = 0;
    }

    bool writeH264(const std::uint8_t* data, std::size_t size) {
        std::vector<NalUnit> slices;
        bool key = false;
        std::size_t sampleSize = 0;
        std::optional<std::int64_t> order;
        for(const auto& unit : splitNalUnits(data, size)) {
            const std::uint8_t type = unit.data[0] & 0x1F;
            if(type == NalSps) pictureOrder.sequenceParameterSet(utility::ByteView(unit.data, unit.size));
            if((type == NalSlice || type == NalIdr) && slices.empty()) order = pictureOrder.pictureOrder(utility::ByteView(unit.data, unit.size));
            if(type == NalSps) {
                // The track's configuration is the first complete SPS and the PPS after it; later
                // parameter sets cannot join an avcC that is already written and are dropped.
                if(track == nullptr && unit.size >= 4) sps.assign(unit.data, unit.data + unit.size);
            } else if(type == NalPps) {
                if(track == nullptr && !sps.empty()) pps.assign(unit.data, unit.data + unit.size);
            } else if(type == NalSlice || type == NalIdr) {
                slices.push_back(unit);
                key = key || type == NalIdr;
                sampleSize += 4 + unit.size;
            }
        }
        if(track == nullptr && !sps.empty() && !pps.empty()) {
            if(sps.size() > 0xFFFF || pps.size() > 0xFFFF) throw std::runtime_error("H.264 parameter set too long for the MP4 track");
            addTrack(AV_CODEC_ID_H264, avcDecoderConfiguration(sps, pps));
        }
        if(track == nullptr || slices.empty()) return false;
        if(sampleSize > static_cast<std::size_t>(INT32_MAX)) throw std::runtime_error("H.264 access unit too large for one MP4 sample");
        sample.resize(sampleSize);
        std::size_t at = 0;
        for(const auto& unit : slices) {
            const auto length = static_cast<std::uint32_t>(unit.size);
            sample[at++] = static_cast<std::uint8_t>(length >> 24);
            sample[at++] = static_cast<std::uint8_t>(length >> 16);
            sample[at++] = static_cast<std::uint8_t>(length >> 8);
            sample[at++] = static_cast<std::uint8_t>(length);
            std::copy(unit.data, unit.data + unit.size, sample.begin() + static_cast<std::ptrdiff_t>(at));
            at += unit.size;
        }
        return writeSample(sample.data(), sample.size(), key, presentationAhead(key, order));
    }

    // A stream that counts its pictures in display order may send a picture before one it is shown
    // after (a B-frame's references come first). Its samples are presented a few durations after
    // they are decoded (the most a B-frame comes after the picture it precedes, in the encoder's
    // pyramid of B-frames), each at its own place: the group's start plus its count in frames.
    // Samples without a count keep their decoding place.
    std::int64_t presentationAhead(bool key, const std::optional<std::int64_t>& order) {
        constexpr std::int64_t ReorderDepth = 2;
        if(key) groupStart = samples;
        if(!pictureOrder.reorders()) return 0;
        if(!order || *order < 0) return ReorderDepth;
        // A frame picture counts two: one for each of its fields.
        const std::int64_t place = groupStart + *order / 2 + ReorderDepth;
        return std::max<std::int64_t>(0, place - samples);
    }

    // Ends the fragmented file, then replaces it by its plain form. When the fragmented file cannot
    // be ended it stays, cut back to its last complete fragment; when only its plain form cannot be
    // made it stays whole. Either way the error is thrown.
    void closeMp4() {
        if(mp4 == nullptr) return;
        std::string failure;
        const bool hadTrack = track != nullptr;
        const std::int64_t duration = fps > 0 ? sampleDuration() : 0;
        if(hadTrack) {
            const int status = av_write_trailer(mp4);
            if(status < 0) failure = "cannot write its last fragment: " + averror(status);
        }
        const int writeError = mp4->pb->error;
        const int status = avio_closep(&mp4->pb);
        if(failure.empty() && (writeError < 0 || status < 0)) failure = "cannot write it: " + averror(writeError < 0 ? writeError : status);
        avformat_free_context(mp4);
        mp4 = nullptr;
        track = nullptr;
        const bool anySample = samples > 0;
        samples = 0;
        fragmentBytes = 0;
        sampleFailed = false;
        const bool anyFrame = fragmentOnDisk;
        const auto whole = static_cast<std::uintmax_t>(wholeSize);
        fragmentOnDisk = false;
        wholeSize = 0;
        sps.clear();
        pps.clear();
        const std::string path = std::move(mp4Path);
        mp4Path.clear();
        // With its last fragment and index written the fragmented file holds every frame: a plain
        // copy that cannot be made (a folder made read-only, a disk too full for the copy) leaves
        // it as it is, never cut back to an earlier fragment.
        bool fragmentedWhole = false;
        if(failure.empty() && hadTrack) {
            const std::string plain = path + ".plain";
            try {
                rewritePlain(path, plain, duration);
                std::filesystem::rename(plain, path);
            } catch(const std::exception& e) {
                std::error_code ignored;
                fragmentedWhole = anySample && std::filesystem::exists(path, ignored);
                failure = e.what();
                if(fragmentedWhole) failure += "; it is kept as written, in fragments, with every frame";
                std::filesystem::remove(plain, ignored);
            }
        }
        if(!failure.empty() && anyFrame && !fragmentedWhole) {
            // Back to the last whole fragment: everything before it plays.
            std::error_code ignored;
            if(std::filesystem::file_size(path, ignored) > whole) std::filesystem::resize_file(path, whole, ignored);
        }
        if(!failure.empty() && !anyFrame && !fragmentedWhole) {
            // Nothing of it is readable: no file is better than one every reader refuses.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            failure += "; it held no complete frame and was removed";
        }
        if(!failure.empty()) throw std::runtime_error("Failed to finish MP4 file " + path + ": " + failure);
    }
};

VideoRecorder::VideoRecorder() : impl_(std::make_unique<Impl>()) {}

VideoRecorder::~VideoRecorder() {
    try {
        close();
    } catch(const std::exception& e) {
        spdlog::error("{}", e.what());
    }
}

void VideoRecorder::init(const std::string& path, unsigned width, unsigned height, unsigned fps, VideoCodec codec) {
    auto& r = *impl_;
    if(r.initialized) throw std::runtime_error("VideoRecorder already initialized");
    if(path.empty()) throw std::runtime_error("VideoRecorder file path is empty");
    if(width == 0 || height == 0) throw std::runtime_error("VideoRecorder width or height is invalid");
    if(fps == 0) throw std::runtime_error("VideoRecorder fps is invalid");
    // The muxer's and the codecs' sizes are int; a 90 kHz sample of a faster stream lasts no tick.
    if(width > 16384 || height > 16384) throw std::runtime_error("VideoRecorder width or height is invalid");
    if(fps > static_cast<unsigned>(TimeScale)) throw std::runtime_error("VideoRecorder fps is invalid");
    r.fps = fps;
    r.width = width;
    r.height = height;
    r.codec = codec;
    const auto extension = std::filesystem::path(path).extension();
    switch(codec) {
        case VideoCodec::H264:
        case VideoCodec::MJPEG:
            if(extension != ".mp4") throw std::runtime_error("Encoded video can only be recorded in .mp4 format");
            r.openMp4(path);
            break;
        case VideoCodec::RAW:
            if(extension != ".avi" && extension != ".mkv") throw std::runtime_error("Raw video can only be recorded in .avi or .mkv format");
            // A file that cannot be made is refused by write, as before any frame.
            try {
                r.raw = std::make_unique<RawVideoFile>(path, width, height, fps);
            } catch(const std::exception& e) {
                r.raw.reset();
                spdlog::warn("VideoRecorder: cannot open {}: {}", path, e.what());
            }
            break;
    }
    r.initialized = true;
}

bool VideoRecorder::write(span<const std::uint8_t> data, unsigned stride) {
    auto& r = *impl_;
    if(!r.initialized) throw std::runtime_error("VideoRecorder not initialized");
    switch(r.codec) {
        case VideoCodec::MJPEG:
            if(data.empty()) return false;
            if(data.size() > static_cast<std::size_t>(INT32_MAX)) throw std::runtime_error("JPEG image too large for one MP4 sample");
            if(r.track == nullptr) r.addTrack(AV_CODEC_ID_MJPEG, {});
            return r.writeSample(data.data(), data.size(), true);
        case VideoCodec::H264:
            return r.writeH264(data.data(), data.size());
        case VideoCodec::RAW: {
            if(!r.raw) throw std::runtime_error("VideoRecorder OpenCV writer is not initialized");
            const std::uint64_t row = std::uint64_t(r.width) * 3;
            const std::uint64_t step = stride == 0 ? row : stride;
            // Rows `step` apart, the last one only as long as its pixels: never read past the buffer.
            if(step < row || step * (r.height - 1) + row > data.size()) {
                spdlog::warn("VideoRecorder: raw frame of {} bytes is too short for {}x{} with stride {}; frame skipped", data.size(), r.width, r.height, step);
                return false;
            }
            const cv::Mat image(static_cast<int>(r.height), static_cast<int>(r.width), CV_8UC3, const_cast<std::uint8_t*>(data.data()), static_cast<std::size_t>(step));
            return r.raw->write(image);
        }
    }
    return false;
}

void VideoRecorder::flush() {
    impl_->flushMp4();
    if(impl_->raw) impl_->raw->flush();
}

void VideoRecorder::close() {
    auto& r = *impl_;
    r.initialized = false;
    if(r.raw) {
        const auto raw = std::move(r.raw);
        try {
            raw->finish();
        } catch(const std::exception& e) {
            throw std::runtime_error(std::string("Failed to finish video file: ") + e.what());
        }
    }
    r.closeMp4();
}

// ---------------------------------------------------------------------------------------------------

struct VideoPlayer::Impl {
    unsigned width = 0;
    unsigned height = 0;
    bool initialized = false;
    std::string path;
    std::unique_ptr<cv::VideoCapture> capture;
    // Decoded and resized frames: kept so that each frame decodes into the memory of the one before
    // instead of a fresh buffer of a frame's size.
    cv::Mat decoded;
    cv::Mat resized;
};

namespace {

std::unique_ptr<cv::VideoCapture> openCapture(const std::string& path) {
    auto capture = std::make_unique<cv::VideoCapture>();
    if(!capture->open(path, cv::CAP_FFMPEG) || !capture->isOpened()) throw std::runtime_error("Failed to open video with FFMPEG: " + path);
    return capture;
}

}  // namespace

VideoPlayer::VideoPlayer() : impl_(std::make_unique<Impl>()) {}

VideoPlayer::~VideoPlayer() {
    close();
}

void VideoPlayer::init(const std::string& path) {
    auto& p = *impl_;
    if(p.initialized) throw std::runtime_error("VideoPlayer already initialized");
    if(path.empty()) throw std::runtime_error("VideoPlayer file path is empty");
    std::error_code ec;
    if(!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("VideoPlayer file does not exist: " + path);
    p.capture = openCapture(path);
    p.path = path;
    p.initialized = true;
}

void VideoPlayer::setSize(unsigned width, unsigned height) {
    impl_->width = width;
    impl_->height = height;
}

std::optional<std::vector<std::uint8_t>> VideoPlayer::next() {
    const auto view = nextView();
    if(!view) return std::nullopt;
    return std::vector<std::uint8_t>(view->begin(), view->end());
}

std::optional<span<const std::uint8_t>> VideoPlayer::nextView() {
    auto& p = *impl_;
    if(!p.initialized) throw std::runtime_error("VideoPlayer not initialized");
    if(!p.capture || !p.capture->isOpened() || !p.capture->read(p.decoded) || p.decoded.empty()) return std::nullopt;
    cv::Mat* frame = &p.decoded;
    if(p.width > 0 && p.height > 0) {
        if(frame->cols != static_cast<int>(p.width) || frame->rows != static_cast<int>(p.height)) {
            cv::resize(*frame, p.resized, cv::Size(static_cast<int>(p.width), static_cast<int>(p.height)), 0, 0, cv::INTER_LINEAR);
            frame = &p.resized;
        }
    } else {
        p.width = static_cast<unsigned>(frame->cols);
        p.height = static_cast<unsigned>(frame->rows);
    }
    if(!frame->isContinuous()) *frame = frame->clone();
    return span<const std::uint8_t>(frame->data, frame->total() * frame->elemSize());
}

std::pair<unsigned, unsigned> VideoPlayer::size() const {
    if(!impl_->initialized) throw std::runtime_error("VideoPlayer not initialized");
    return {impl_->width, impl_->height};
}

void VideoPlayer::restart() {
    auto& p = *impl_;
    if(!p.initialized) throw std::runtime_error("VideoPlayer not initialized");
    // The file is opened again instead of seeking back to frame 0: the FFmpeg reader that has
    // drained the decoder at the end of a one-frame H.264 file reads nothing more after such a
    // seek, and a looped replay of that file would send its frame once and never again.
    p.capture.reset();
    p.capture = openCapture(p.path);
}

void VideoPlayer::close() {
    if(impl_->capture && impl_->capture->isOpened()) impl_->capture->release();
}

}  // namespace utility
}  // namespace zel
