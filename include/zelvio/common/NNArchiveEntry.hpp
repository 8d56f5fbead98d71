// How the bytes of a neural-network archive are read: archive kinds and seek origins.
#pragma once

#include <cstdint>

namespace zel {

struct NNArchiveEntry {
    /// Which kind of archive the reader expects.
    enum class Compression : std::uint8_t {
        /// Detect filter and format from the data.
        AUTO = 0,
        /// Not an archive: the input is the file itself.
        RAW_FS = 1,
        TAR = 2,
        TAR_GZ = 3,
        TAR_XZ = 4,
    };

    /// Origin of a seek in a caller-supplied archive stream; the values are the system's.
    enum class Seek : std::uint8_t {
        SET = 0,
        CUR = 1,
        END = 2,
    };
};

}  // namespace zel
