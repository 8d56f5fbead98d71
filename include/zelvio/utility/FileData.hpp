// One file of an event snap: its content, type, name, size, checksum and upload class, fixed when
// it is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zel {
class ImgFrame;
class EncodedFrame;
class ImgDetections;

namespace utility {

/// The upload class of a file, as the events service numbers it.
enum class PrepareFileUploadClass : std::int32_t {
    UNKNOWN_FILE = 0,
    IMAGE_COLOR = 1,
    IMAGE_STEREO_LEFT = 2,
    IMAGE_STEREO_RIGHT = 3,
    DISPARITY = 4,
    VIDEO = 5,
    POINTCLOUD = 6,
    ANNOTATION = 7,
};

class FileData {
   public:
    /// The bytes as given; UNKNOWN_FILE whatever the type.
    FileData(std::string data, std::string fileName, std::string mimeType);
    /// The frame encoded as JPEG (IMAGE_COLOR). Throws std::runtime_error "ImgFrame encoding failed..."
    FileData(const std::shared_ptr<ImgFrame>& frame, std::string fileName);
    /// A JPEG frame's bytes as they are (IMAGE_COLOR); other profiles throw std::runtime_error
    /// "Only JPEG encoded frames are supported".
    FileData(const std::shared_ptr<EncodedFrame>& frame, std::string fileName);
    /// A file read from disk, typed by its extension. Throws std::runtime_error "File: <path> doesn't exist".
    FileData(std::filesystem::path path, std::string fileName);
    /// The detections as a serialized snap annotation (ANNOTATION); null gives an empty annotation.
    FileData(const std::shared_ptr<ImgDetections>& detections, std::string fileName);

    /// Writes the content into `dir` as the file name (made one safe path component) plus the
    /// extension of the type, numbered when the name is taken; never through or over a link. False
    /// when nothing or not everything was written.
    bool toFile(const std::filesystem::path& dir) const;

    std::string mimeType;
    std::string fileName;
    std::string data;
    std::uint64_t size = 0;
    std::string checksum;
    PrepareFileUploadClass classification = PrepareFileUploadClass::UNKNOWN_FILE;
};

/// SHA-256 of the bytes as 64 lowercase hex digits.
std::string calculateSHA256Checksum(const std::string& data);

/// `name` as one path component: "/", NUL and ".." become "_"; empty when the name is "", "." or
/// "..", which no component may be.
std::string safePathComponent(const std::string& name);

}  // namespace utility
}  // namespace zel
