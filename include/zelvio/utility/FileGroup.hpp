// The files of one event snap, in the order they were added.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/utility/FileData.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {

/// Builds a T from the arguments and appends it; a construction that throws is logged ("Failed to
/// create FileData: {}") and leaves the vector as it was.
template <typename T, typename... Args>
void addToFileData(std::vector<std::shared_ptr<T>>& files, Args&&... args) {
    try {
        files.push_back(std::make_shared<T>(std::forward<Args>(args)...));
    } catch(const std::exception& e) {
        logger::error("Failed to create FileData: {}", e.what());
    }
}

/// Null pointers throw std::invalid_argument before anything is added; a file that cannot be built
/// is logged and left out.
class FileGroup {
   public:
    void addFile(std::string fileName, std::string data, std::string mimeType);
    /// Named "Image" when no name is given.
    void addFile(const std::optional<std::string>& fileName, const std::shared_ptr<ImgFrame>& frame);
    void addFile(const std::optional<std::string>& fileName, const std::shared_ptr<EncodedFrame>& frame);
    /// Named "Detections" when no name is given.
    void addFile(const std::optional<std::string>& fileName, const std::shared_ptr<ImgDetections>& detections);
    void addFile(std::string fileName, std::filesystem::path path);
    /// The image and its detections under one name ("ImageDetection" when none is given).
    void addImageDetectionsPair(const std::optional<std::string>& fileName, const std::shared_ptr<ImgFrame>& frame, const std::shared_ptr<ImgDetections>& detections);
    void addImageDetectionsPair(const std::optional<std::string>& fileName,
                                const std::shared_ptr<EncodedFrame>& frame,
                                const std::shared_ptr<ImgDetections>& detections);

    std::vector<std::shared_ptr<FileData>> files;
};

}  // namespace utility
}  // namespace zel
