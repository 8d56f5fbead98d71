// An exclusive lock on one file.
#pragma once

#include <filesystem>
#include <memory>

#include "zelvio/utility/FSLock.hpp"

namespace zel {
namespace platform {

class FileLock : public FSLock {
   public:
    /// A held lock on `path`, released when the object is destroyed. Without `createIfMissing` a
    /// missing file throws std::runtime_error "File does not exist: <path>"; with it the file is created.
    static std::unique_ptr<FileLock> lock(const std::filesystem::path& path, bool createIfMissing);

    FileLock(const std::filesystem::path& path, bool createIfMissing);
    using FSLock::lock;

   protected:
    std::filesystem::path getLockPath(const std::filesystem::path& path) const override;
};

}  // namespace platform
}  // namespace zel
