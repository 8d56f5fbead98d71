// The files of event snaps: built from bytes, frames, detections or a file on disk, typed by two
// fixed MIME tables, and written into a folder without leaving it or following a link.
#include "zelvio/utility/FileData.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "Event.pb.h"
#include "ImgDetections.pb.h"
#include "utility/Sha256.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/FileGroup.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {
namespace {

// Compared as a whole string, parameter included: a plain "application/x-protobuf" finds no
// extension and is not classed as an annotation. The extension table, classOfType and the
// detections constructor all use this constant, so they stay in agreement.
constexpr const char* AnnotationType = "application/x-protobuf; proto=SnapAnnotation";

// Keys keep the leading dot, because std::filesystem::path::extension() returns it, and the empty
// key matches a name without an extension. Lookups are exact and case-sensitive: ".jpg" gives
// image/jpeg, but ".JPG" is not found. The table is built on first use and lives until exit, so
// the returned reference stays valid.
const std::map<std::string, std::string>& typeOfExtension() {
    static const std::map<std::string, std::string> table = {
        {".html", "text/html"},   {".css", "text/css"},       {".js", "application/javascript"}, {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},  {".gif", "image/gif"},      {".webp", "image/webp"},           {".bmp", "image/bmp"},        {".tiff", "image/tiff"},
        {".svg", "image/svg+xml"}, {".json", "application/json"}, {".txt", "text/plain"},        {".annotation", AnnotationType}, {"", "application/octet-stream"},
    };
    return table;
}

// Derived from typeOfExtension(), so a type added there can be written by toFile without a second
// edit. A new extension that shares its type with another needs a choice here, because each type
// keeps one extension.
const std::map<std::string, std::string>& extensionOfType() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> inverse;
        for(const auto& [extension, type] : typeOfExtension()) {
            // Two extensions map to image/jpeg. Leaving this one out makes ".jpg" the written form
            // whatever the iteration order, so a file loaded as "a.jpeg" is saved with ".jpg".
            if(extension != ".jpeg") inverse[type] = extension;
        }
        return inverse;
    }();
    return table;
}

// Only these five image types count as colour images; image/gif and image/svg+xml are in the
// extension table but still come out as UNKNOWN_FILE.
PrepareFileUploadClass classOfType(const std::string& type) {
    if(type == "image/jpeg" || type == "image/png" || type == "image/webp" || type == "image/bmp" || type == "image/tiff") return PrepareFileUploadClass::IMAGE_COLOR;
    if(type == AnnotationType) return PrepareFileUploadClass::ANNOTATION;
    return PrepareFileUploadClass::UNKNOWN_FILE;
}

// Nothing of any kind (a dangling link included) under this name.
bool nameTaken(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status examines the link itself. Plain status would follow a dangling link, report
    // not_found, and make the name look free.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string calculateSHA256Checksum(const std::string& data) {
    return sha256Hex(data);
}

// Turns an arbitrary name into a single path component, or returns an empty string for a name that
// cannot be one; callers must check for that. For example, "a/b" becomes "a_b", "../x" becomes
// "__x" and "..." becomes "_.". Single dots inside a name survive, so "v1.2" is unchanged.
std::string safePathComponent(const std::string& name) {
    if(name.empty() || name == "." || name == "..") return {};
    std::string safe;
    for(std::size_t i = 0; i < name.size(); ++i) {
        // At the last character compare sees just one character, so a trailing single dot does not
        // match. The extra increment consumes the second dot, giving one underscore per pair.
        if(name.compare(i, 2, "..") == 0) {
            safe += '_';
            // A NUL is replaced as well, since toFile passes the path to open() as a C string,
            // which would end at that byte.
            ++i;
        } else if(name[i] == '/' || name[i] == '\0') {
            safe += '_';
        } else {
            safe += name[i];
        }
    }
    return safe;
}

// The size and checksum initialisers read the member data, not the moved-from parameter. Members
// are initialised in the order the class declares them, so data must stay declared before both.
FileData::FileData(std::string data_, std::string fileName_, std::string mimeType_)
    : mimeType(std::move(mimeType_)), fileName(std::move(fileName_)), data(std::move(data_)), size(data.size()), checksum(calculateSHA256Checksum(data)) {}

// Encodes the frame as JPEG in memory. OpenCV errors, including any raised by getCvFrame(), are
// rethrown as std::runtime_error, so callers need not handle cv::Exception.
FileData::FileData(const std::shared_ptr<ImgFrame>& frame, std::string fileName_)
    : mimeType("image/jpeg"), fileName(std::move(fileName_)), classification(PrepareFileUploadClass::IMAGE_COLOR) {
    if(!frame) throw std::invalid_argument("FileData needs an ImgFrame");
    std::vector<std::uint8_t> encoded;
    try {
        if(!cv::imencode(".jpg", frame->getCvFrame(), encoded)) throw std::runtime_error("ImgFrame encoding failed");
    } catch(const cv::Exception& e) {
        throw std::runtime_error(std::string("ImgFrame encoding failed due to OpenCV error: ") + e.what());
    }
    data.assign(encoded.begin(), encoded.end());
    size = data.size();
    checksum = calculateSHA256Checksum(data);
}

// The bytes are already JPEG and are copied without re-encoding, which is why every other profile
// is refused: the MIME type is fixed to image/jpeg.
FileData::FileData(const std::shared_ptr<EncodedFrame>& frame, std::string fileName_)
    : mimeType("image/jpeg"), fileName(std::move(fileName_)), classification(PrepareFileUploadClass::IMAGE_COLOR) {
    if(!frame) throw std::invalid_argument("FileData needs an EncodedFrame");
    if(frame->getProfile() != EncodedFrame::Profile::JPEG) throw std::runtime_error("Only JPEG encoded frames are supported");
    const auto bytes = frame->getData();
    data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size = data.size();
    checksum = calculateSHA256Checksum(data);
}

FileData::FileData(std::filesystem::path path, std::string fileName_) : fileName(std::move(fileName_)) {
    // Opening at the end lets tellg() report the length, so the buffer can be sized once before
    // seeking back to read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if(!in) throw std::runtime_error("File: " + path.string() + " doesn't exist");
    const auto end = in.tellg();
    if(end < 0) throw std::runtime_error("File: " + path.string() + " cannot be read");
    data.resize(static_cast<std::size_t>(end));
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short read sets the fail bit, so a file that shrank after it was measured throws rather
    // than leaving a zero-filled tail. An empty file reads zero bytes and passes.
    if(!in) throw std::runtime_error("File: " + path.string() + " cannot be read");
    size = data.size();
    checksum = calculateSHA256Checksum(data);
    // The type follows the extension of the path on disk, not fileName and not the content.
    const auto found = typeOfExtension().find(path.filename().extension().string());
    mimeType = found != typeOfExtension().end() ? found->second : "application/octet-stream";
    classification = classOfType(mimeType);
}

// A null pointer is accepted here and leaves the detections field unset, whereas FileGroup rejects
// null before it gets this far.
FileData::FileData(const std::shared_ptr<ImgDetections>& detections, std::string fileName_)
    : mimeType(AnnotationType), fileName(std::move(fileName_)), classification(PrepareFileUploadClass::ANNOTATION) {
    proto::event::SnapAnnotations annotations;
    if(detections) {
        // The detections are serialised and parsed back to obtain a message object that can be
        // moved into the enclosing SnapAnnotations.
        const auto bytes = detections->serializeProto(false);
        proto::img_detections::ImgDetections parsed;
        if(!parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) throw std::runtime_error("Failed to parse ImgDetections proto from serialized bytes");
        *annotations.mutable_detections() = std::move(parsed);
    }
    if(!annotations.SerializeToString(&data)) throw std::runtime_error("Failed to serialize SnapAnnotations proto object to string");
    size = data.size();
    checksum = calculateSHA256Checksum(data);
}

// Returns true once all bytes are written and the descriptor has closed without error. Existing
// files are never overwritten: with "Image.jpg" present, the next attempts are "Image_1.jpg", then
// "Image_2.jpg".
bool FileData::toFile(const std::filesystem::path& dir) const {
    // The name comes from the application or from a cache folder: it must stay one component.
    const std::string name = safePathComponent(fileName);
    if(name.empty()) {
        logger::error("FileTag is empty");
        return false;
    }
    // The extension comes from the MIME type and is appended even if the name already has one, so
    // "photo.jpg" with image/jpeg is written as "photo.jpg.jpg". An unlisted type adds nothing.
    const auto known = extensionOfType().find(mimeType);
    const std::string extension = known != extensionOfType().end() ? known->second : std::string();
    auto target = dir / (name + extension);
    for(std::uint64_t n = 1;; ++n) {
        if(!nameTaken(target)) {
            // Claimed atomically and never through a link: a name that appeared meanwhile is taken.
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if(fd >= 0) {
                std::size_t written = 0;
                // write() may accept only part of the buffer, so the loop resumes from the count
                // so far. An interrupted call is retried; any other error or a zero result ends
                // the loop and is caught by the length check below.
                while(written < data.size()) {
                    const auto chunk = write(fd, data.data() + written, data.size() - written);
                    if(chunk < 0 && errno == EINTR) continue;
                    if(chunk <= 0) break;
                    written += static_cast<std::size_t>(chunk);
                }
                // The close result counts too, because some file systems report a delayed write
                // error only at that point.
                const bool closed = close(fd) == 0;
                if(written != data.size() || !closed) {
                    logger::error("Failed to write all data to: {}", target.string());
                    return false;
                }
                return true;
            }
            // EEXIST means the name was claimed between the check and open(), so control falls
            // through to the next candidate. Other errors, such as a missing folder, would not be
            // cured by a new name.
            if(errno != EEXIST) {
                logger::error("Failed to open file for writing: {}", target.string());
                return false;
            }
        }
        logger::warn("File {} exists, trying a new name", target.string());
        target = dir / (name + "_" + std::to_string(n) + extension);
    }
}

// All three arguments are strings, so swapping them would still compile. Data goes first here to
// match the FileData constructor.
void FileGroup::addFile(std::string fileName, std::string data, std::string mimeType) {
    addToFileData(files, std::move(data), std::move(fileName), std::move(mimeType));
}

void FileGroup::addFile(const std::optional<std::string>& fileName, const std::shared_ptr<ImgFrame>& frame) {
    if(!frame) throw std::invalid_argument("FileGroup::addFile called with null ImgFrame");
    // Unnamed images all share this default; when they are saved to one folder, toFile keeps them
    // apart by number.
    addToFileData(files, frame, fileName.value_or("Image"));
}

void FileGroup::addFile(const std::optional<std::string>& fileName, const std::shared_ptr<EncodedFrame>& frame) {
    if(!frame) throw std::invalid_argument("FileGroup::addFile called with null EncodedFrame");
    addToFileData(files, frame, fileName.value_or("Image"));
}

void FileGroup::addFile(const std::optional<std::string>& fileName, const std::shared_ptr<ImgDetections>& detections) {
    if(!detections) throw std::invalid_argument("FileGroup::addFile called with null ImgDetections");
    addToFileData(files, detections, fileName.value_or("Detections"));
}

void FileGroup::addFile(std::string fileName, std::filesystem::path path) {
    addToFileData(files, std::move(path), std::move(fileName));
}

// Both files get the same name, and their types tell them apart on disk: "ImageDetection.jpg" and
// "ImageDetection.annotation". Both pointers are checked before the first append, so a null one
// cannot leave half a pair in files.
void FileGroup::addImageDetectionsPair(const std::optional<std::string>& fileName,
                                       const std::shared_ptr<ImgFrame>& frame,
                                       const std::shared_ptr<ImgDetections>& detections) {
    if(!frame) throw std::invalid_argument("FileGroup::addImageDetectionsPair called with null ImgFrame");
    if(!detections) throw std::invalid_argument("FileGroup::addImageDetectionsPair called with null ImgDetections");
    const std::string name = fileName.value_or("ImageDetection");
    addToFileData(files, frame, name);
    addToFileData(files, detections, name);
}

// Same pairing for a frame that is already encoded; the FileData constructor for it accepts only
// the JPEG profile.
void FileGroup::addImageDetectionsPair(const std::optional<std::string>& fileName,
                                       const std::shared_ptr<EncodedFrame>& frame,
                                       const std::shared_ptr<ImgDetections>& detections) {
    if(!frame) throw std::invalid_argument("FileGroup::addImageDetectionsPair called with null EncodedFrame");
    if(!detections) throw std::invalid_argument("FileGroup::addImageDetectionsPair called with null ImgDetections");
    const std::string name = fileName.value_or("ImageDetection");
    addToFileData(files, frame, name);
    addToFileData(files, detections, name);
}

}  // namespace utility
}  // namespace zel
