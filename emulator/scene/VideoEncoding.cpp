// Video encoding through libavcodec. The encoder is set up the way a camera's hardware encoder
// behaves: fixed GOP without scene-cut keyframes, closed GOPs, parameter sets repeated at every IDR.
#include "scene/VideoEncoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace zel {
namespace emulator {
namespace {

using Codec = EncoderSettings::Codec;

// The largest numerator and denominator of a frame rate the stream states as a fraction; a faster
// rate is stated in whole frames a second, up to the largest the stream's 32-bit timing holds.
constexpr int MaxRateTerm = 100000;
constexpr double MaxFrameRate = 2147483647.0;
constexpr int MinH264Bitrate = 1000;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

struct ContextDeleter {
    void operator()(AVCodecContext* context) const {
        avcodec_free_context(&context);
    }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const {
        av_frame_free(&frame);
    }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const {
        av_packet_free(&packet);
    }
};

// Limited-range luma and chroma stretched to the full range JPEG pictures use.
std::uint8_t toFullRange(std::uint8_t value, bool luma) {
    const int v = luma ? (value - 16) * 255 / 219 : (value - 128) * 255 / 224 + 128;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

struct VideoEncoding::Impl {
    EncoderSettings settings;
    std::unique_ptr<AVCodecContext, ContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> picture;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::int64_t nextPts = 0;
    bool flushed = false;
    // Metadata of the frames inside the encoder, by presentation index, until their coded form leaves.
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> pending;

    EncodedFrame::Profile profile() const {
        switch(settings.codec) {
            case Codec::MJPEG:
                return EncodedFrame::Profile::JPEG;
            case Codec::H265_MAIN:
                return EncodedFrame::Profile::HEVC;
            default:
                return EncodedFrame::Profile::AVC;
        }
    }

    void open() {
        const bool jpeg = settings.codec == Codec::MJPEG;
        const bool hevc = settings.codec == Codec::H265_MAIN;
        const char* name = jpeg ? "mjpeg" : hevc ? "libx265" : "libx264";
        // The encoders' own statistics would flood the device log.
        av_log_set_level(AV_LOG_ERROR);
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if(codec == nullptr) throw std::runtime_error(std::string("video encoder ") + name + " is not available");
        context.reset(avcodec_alloc_context3(codec));
        picture.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        if(!context || !picture || !packet) throw std::bad_alloc();

        AVCodecContext& c = *context;
        c.width = settings.width;
        c.height = settings.height;
        // The stream's timing states the frame rate asked, so that a player shows the frames at
        // that pace: x264 writes its time base into the sequence parameters, and one of 1/90000
        // made every H.264 stream claim 90000 frames a second. One tick is one frame.
        // Above 100000 frames a second a float holds hardly a fraction, and terms cut at 100000
        // would state every such rate as 100000: the rate's own whole number bounds them there.
        const double rate = settings.frameRate;
        c.framerate = av_d2q(rate, rate > MaxRateTerm ? static_cast<int>(std::ceil(rate)) : MaxRateTerm);
        if(c.framerate.num <= 0) c.framerate = AVRational{1, MaxRateTerm};
        c.time_base = av_inv_q(c.framerate);
        c.pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        c.color_range = jpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        // The camera's YUV is BT.601; the stream says so, or decoders that see no matrix take BT.709
        // for the video's colours (browsers do), a shift of up to 25 levels.
        c.colorspace = AVCOL_SPC_SMPTE170M;
        c.color_primaries = AVCOL_PRI_SMPTE170M;
        c.color_trc = AVCOL_TRC_SMPTE170M;
        c.gop_size = std::max(1, settings.keyframeFrequency);
        // Both codecs put at most 16 B-frames between references (x265 refuses more, x264 takes 16);
        // baseline H.264 and JPEG pictures have none (the JPEG encoder refuses to open with any).
        const bool noBFrames = settings.codec == Codec::H264_BASELINE || jpeg;
        c.max_b_frames = noBFrames ? 0 : std::clamp(settings.numBFrames, 0, EncoderSettings::MaxBFrames);
        c.thread_count = 1;
        if(settings.bitrate > 0) c.bit_rate = settings.bitrate;
        const int quality = settings.quality;
        if(jpeg) {
            // Quality 100 is the finest quantiser (1), quality 1 the coarsest (31).
            c.flags |= AV_CODEC_FLAG_QSCALE;
            c.global_quality = FF_QP2LAMBDA * (1 + (100 - quality) * 30 / 99);
        } else {
            const char* profiles[] = {"baseline", "main", "high"};
            if(!hevc && !settings.lossless) av_opt_set(c.priv_data, "profile", profiles[static_cast<int>(settings.codec)], 0);
            if(hevc) av_opt_set(c.priv_data, "profile", "main", 0);
            // A camera's encoder keeps its frame rate at any size; the fastest presets that still use
            // the profile's tools (CABAC, 8x8 transforms, B-frames) come nearest to that in software.
            av_opt_set(c.priv_data, "preset", hevc ? "ultrafast" : "superfast", 0);
            if(c.max_b_frames == 0) av_opt_set(c.priv_data, "tune", "zerolatency", 0);
            if(settings.bitrate == 0 && !settings.lossless) av_opt_set_double(c.priv_data, "crf", std::min(51.0, 13.0 + (100 - quality) * 0.5), 0);
            std::string params = hevc ? "repeat-headers=1:open-gop=0:scenecut=0:log-level=error:info=0" : "repeat-headers=1:open-gop=0:scenecut=0";
            if(settings.lossless) params += hevc ? ":lossless=1" : ":qp=0";
            // x265 decides its B-frames over a look-ahead longer than their run; the fastest
            // preset's five frames refused five B-frames or more, and no frame was coded.
            if(hevc && c.max_b_frames >= 5) params += ":rc-lookahead=" + std::to_string(c.max_b_frames + 1);
            av_opt_set(c.priv_data, hevc ? "x265-params" : "x264-params", params.c_str(), 0);
        }
        const int result = avcodec_open2(&c, context->codec, nullptr);
        if(result < 0) {
            throw std::runtime_error(std::string("cannot open video encoder ") + name + " for frames of " + std::to_string(settings.width) + " x " + std::to_string(settings.height)
                                     + ": " + avError(result));
        }

        picture->format = c.pix_fmt;
        picture->width = c.width;
        picture->height = c.height;
        const int allocated = av_frame_get_buffer(picture.get(), 0);
        if(allocated < 0) throw std::runtime_error("cannot allocate an encoder picture: " + avError(allocated));
    }

    // Copies the frame's planes into the encoder's picture (4:2:0, full range for JPEG).
    void fill(const ImgFrame& frame) {
        if(av_frame_make_writable(picture.get()) < 0) throw std::runtime_error("encoder picture is not writable");
        const auto data = frame.getData();
        const std::size_t w = static_cast<std::size_t>(settings.width), h = static_cast<std::size_t>(settings.height);
        const std::size_t stride = frame.getStride();
        const auto type = frame.fb.type;
        const bool jpeg = settings.codec == Codec::MJPEG;
        const bool grey = type == ImgFrame::Type::GRAY8 || type == ImgFrame::Type::RAW8;
        const std::size_t lumaEnd = stride * (h - 1) + w;
        std::size_t need = lumaEnd;
        if(type == ImgFrame::Type::NV12) need = std::max<std::size_t>(lumaEnd, frame.fb.p2Offset + stride * (h / 2 - 1) + w);
        if(type == ImgFrame::Type::YUV420p) {
            need = std::max<std::size_t>({lumaEnd, frame.fb.p2Offset + (w / 2) * (h / 2), frame.fb.p3Offset + (w / 2) * (h / 2)});
        }
        if(data.size() < need) throw std::invalid_argument("frame payload is smaller than its size and type need");
        for(std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* src = data.data() + frame.fb.p1Offset + y * stride;
            std::uint8_t* dst = picture->data[0] + y * static_cast<std::size_t>(picture->linesize[0]);
            if(jpeg && !grey) {
                for(std::size_t x = 0; x < w; ++x) dst[x] = toFullRange(src[x], true);
            } else {
                std::memcpy(dst, src, w);
            }
        }
        for(std::size_t y = 0; y < h / 2; ++y) {
            std::uint8_t* u = picture->data[1] + y * static_cast<std::size_t>(picture->linesize[1]);
            std::uint8_t* v = picture->data[2] + y * static_cast<std::size_t>(picture->linesize[2]);
            for(std::size_t x = 0; x < w / 2; ++x) {
                std::uint8_t cb = 128, cr = 128;
                if(type == ImgFrame::Type::NV12) {
                    const std::uint8_t* uv = data.data() + frame.fb.p2Offset + y * stride + 2 * x;
                    cb = uv[0];
                    cr = uv[1];
                } else if(type == ImgFrame::Type::YUV420p) {
                    cb = data[frame.fb.p2Offset + y * (w / 2) + x];
                    cr = data[frame.fb.p3Offset + y * (w / 2) + x];
                }
                u[x] = jpeg && !grey ? toFullRange(cb, false) : cb;
                v[x] = jpeg && !grey ? toFullRange(cr, false) : cr;
            }
        }
    }

    void drain(std::vector<std::shared_ptr<EncodedFrame>>& out) {
        for(;;) {
            const int result = avcodec_receive_packet(context.get(), packet.get());
            if(result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if(result < 0) throw std::runtime_error("video encoding failed: " + avError(result));
            auto coded = std::make_shared<EncodedFrame>();
            const auto meta = pending.find(packet->pts);
            if(meta != pending.end()) {
                const ImgFrame& source = *meta->second;
                coded->setSequenceNum(source.getSequenceNum());
                coded->setTimestamp(source.getTimestamp());
                coded->setTimestampDevice(source.getTimestampDevice());
                coded->setTimestampSystem(source.getTimestampSystem());
                coded->cam = source.cam;
                coded->instanceNum = source.instanceNum;
                coded->transformation = source.transformation;
                pending.erase(meta);
            }
            coded->width = static_cast<std::uint32_t>(settings.width);
            coded->height = static_cast<std::uint32_t>(settings.height);
            coded->quality = static_cast<std::uint32_t>(settings.quality);
            coded->bitrate = static_cast<std::uint32_t>(std::max(0, settings.bitrate));
            coded->lossless = settings.lossless;
            coded->profile = profile();
            coded->setData(std::vector<std::uint8_t>(packet->data, packet->data + packet->size));
            coded->frameOffset = 0;
            coded->frameSize = static_cast<std::uint32_t>(packet->size);
            if(profile() == EncodedFrame::Profile::JPEG || (packet->flags & AV_PKT_FLAG_KEY) != 0) {
                coded->type = EncodedFrame::FrameType::I;
            } else {
                // P or B: the slice headers tell.
                coded->type = EncodedFrame::FrameType::UNKNOWN;
                coded->getFrameType();
            }
            av_packet_unref(packet.get());
            out.push_back(std::move(coded));
        }
    }
};

VideoEncoding::VideoEncoding(const EncoderSettings& settings) : impl_(std::make_unique<Impl>()) {
    if(settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        throw std::invalid_argument("video encoding needs a positive, even width and height");
    }
    if(!(settings.frameRate > 0.0f) || !std::isfinite(settings.frameRate)) {
        throw std::invalid_argument("video encoding needs a positive, finite frame rate, not " + std::to_string(settings.frameRate));
    }
    if(settings.frameRate > MaxFrameRate) {
        throw std::invalid_argument("video encoding states at most " + std::to_string(static_cast<long>(MaxFrameRate)) + " frames a second, not " + std::to_string(settings.frameRate));
    }
    // x264 rates in whole kilobits a second, and refuses to open at none.
    const bool h264 = settings.codec != Codec::H265_MAIN && settings.codec != Codec::MJPEG;
    if(h264 && !settings.lossless && settings.bitrate > 0 && settings.bitrate < MinH264Bitrate) {
        throw std::invalid_argument("the H.264 encoder codes at " + std::to_string(MinH264Bitrate) + " bit/s or more, not " + std::to_string(settings.bitrate));
    }
    impl_->settings = settings;
    // The coder knows qualities 1 to 100; the frames state the one it codes with.
    impl_->settings.quality = std::clamp(settings.quality, 1, 100);
    impl_->open();
}

VideoEncoding::~VideoEncoding() = default;

std::vector<std::shared_ptr<EncodedFrame>> VideoEncoding::encode(const ImgFrame& frame) {
    if(impl_->flushed) throw std::logic_error("video encoder already flushed");
    if(frame.getWidth() != static_cast<std::uint32_t>(impl_->settings.width) || frame.getHeight() != static_cast<std::uint32_t>(impl_->settings.height)) {
        throw std::invalid_argument("frame size differs from the encoder's");
    }
    const auto type = frame.getType();
    if(type != ImgFrame::Type::NV12 && type != ImgFrame::Type::YUV420p && type != ImgFrame::Type::GRAY8 && type != ImgFrame::Type::RAW8) {
        throw std::invalid_argument("video encoding takes NV12, YUV420p or GRAY8 frames, not " + ImgFrame::typeToString(type));
    }
    impl_->fill(frame);
    impl_->picture->pts = impl_->nextPts++;
    if(impl_->settings.codec == Codec::MJPEG) impl_->picture->quality = impl_->context->global_quality;
    auto meta = std::make_shared<ImgFrame>();
    meta->setMetadata(frame);
    impl_->pending[impl_->picture->pts] = std::move(meta);
    const int sent = avcodec_send_frame(impl_->context.get(), impl_->picture.get());
    if(sent < 0) throw std::runtime_error("video encoding failed: " + avError(sent));
    std::vector<std::shared_ptr<EncodedFrame>> out;
    impl_->drain(out);
    return out;
}

std::vector<std::shared_ptr<EncodedFrame>> VideoEncoding::flush() {
    std::vector<std::shared_ptr<EncodedFrame>> out;
    if(impl_->flushed) return out;
    impl_->flushed = true;
    const int sent = avcodec_send_frame(impl_->context.get(), nullptr);
    if(sent < 0 && sent != AVERROR_EOF) throw std::runtime_error("video encoding failed: " + avError(sent));
    impl_->drain(out);
    return out;
}

}  // namespace emulator
}  // namespace zel
