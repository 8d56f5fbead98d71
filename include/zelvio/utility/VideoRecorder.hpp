// One video stream in one file: encoded H.264 access units or JPEG images stored as MP4 samples
// without re-encoding, or raw BGR frames compressed losslessly (FFV1) into AVI or Matroska; and the
// player that reads a video file back as BGR frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/utility/span.hpp"

namespace zel {
namespace utility {

class VideoRecorder {
   public:
    enum class VideoCodec : std::int32_t { H264 = 0, MJPEG = 1, RAW = 2 };

    VideoRecorder();
    /// Closes the file.
    ~VideoRecorder();
    VideoRecorder(const VideoRecorder&) = delete;
    VideoRecorder& operator=(const VideoRecorder&) = delete;

    /// H264 and MJPEG need a ".mp4" path, RAW an ".avi" or ".mkv" one; std::runtime_error otherwise.
    void init(const std::string& path, unsigned width, unsigned height, unsigned fps, VideoCodec codec);
    /// One frame: an Annex B access unit (H264), a JPEG file (MJPEG) or BGR rows `stride` bytes
    /// apart, 0 meaning packed (RAW). The MP4 track starts at the first SPS that comes with a PPS
    /// (H264) or at the first JPEG; earlier frames are dropped. A raw frame shorter than its rows
    /// is skipped with a warning. True when the frame is now a frame of the file, false when it
    /// was dropped, so that a caller keeping per-frame records keeps them for the file's frames.
    bool write(span<const std::uint8_t> data, unsigned stride = 0);
    /// Puts the frames written so far into the file now.
    void flush();
    /// Finishes the file; the recorder may be initialized again. std::runtime_error when the file
    /// cannot be finished; what was written stays readable up to its last complete fragment (MP4)
    /// or frame (raw video).
    void close();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class VideoPlayer {
   public:
    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    void init(const std::string& path);
    /// Later frames come out at this size (bilinear); without it, at the first frame's size.
    void setSize(unsigned width, unsigned height);
    /// The next frame as packed BGR bytes; empty at the end of the video.
    std::optional<std::vector<std::uint8_t>> next();
    /// The next frame as next() gives it, in the player's own buffer, which later frames reuse:
    /// valid until the next call of nextView(), next(), restart() or close().
    std::optional<span<const std::uint8_t>> nextView();
    std::pair<unsigned, unsigned> size() const;
    void restart();
    void close();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace utility
}  // namespace zel
