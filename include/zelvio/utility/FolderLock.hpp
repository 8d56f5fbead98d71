// An exclusive lock on a folder, carried by the marker file ".folder_lock" inside it.
#pragma once

#include <filesystem>
#include <memory>

#include "zelvio/utility/FSLock.hpp"

namespace zel {
namespace platform {

class FolderLock : public FSLock {
   public:
    /// A held lock on the folder, released when the object is destroyed. Throws std::runtime_error
    /// "Folder does not exist: <path>" or "Path is not a folder: <path>".
    static std::unique_ptr<FolderLock> lock(const std::filesystem::path& path);

    explicit FolderLock(const std::filesystem::path& path);
    using FSLock::lock;

   protected:
    std::filesystem::path getLockPath(const std::filesystem::path& path) const override;
};

}  // namespace platform
}  // namespace zel
