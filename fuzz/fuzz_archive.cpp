// Feeds archive bytes to the archive readers: the tar.xz accessor and lazy extraction that serve
// the firmware packages, and the general reader that lists, reads and unpacks entries into a
// folder. The first byte picks the reader. An archive that does not read is an exception; a crash,
// undefined behaviour or a file written outside the folder is a fault.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/Oracle.hpp"
#include "utility/LazyTarXz.hpp"
#include "zelvio/utility/ArchiveUtil.hpp"
#include "zelvio/utility/TarXzAccessor.hpp"

namespace {

namespace fs = std::filesystem;

// The folder the unpacking goes into sits one level below a guard folder: nothing may ever appear
// beside it.
const fs::path& guardFolder() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-archive");
    static const bool made = fs::create_directories(folder.path() / "target");
    (void)made;
    return folder.path();
}

void unpackInto(const std::vector<std::uint8_t>& bytes) {
    const fs::path target = guardFolder() / "target";
    {
        zel::utility::ArchiveUtil reader(bytes, zel::NNArchiveEntry::Compression::AUTO);
        reader.unpackArchiveInDirectory(target);
    }
    for(const auto& entry : fs::directory_iterator(guardFolder())) {
        if(entry.path() != target) std::abort();  // an entry escaped the target folder
    }
    fs::remove_all(target);
    fs::create_directories(target);
}

void readEveryEntry(const std::vector<std::uint8_t>& bytes) {
    zel::utility::ArchiveUtil reader(bytes, zel::NNArchiveEntry::Compression::AUTO);
    std::vector<std::uint8_t> out;
    struct archive_entry* entry = nullptr;
    while(archive_read_next_header(reader.getA(), &entry) == ARCHIVE_OK) reader.readEntry(entry, out);
}

void extractListed(const std::vector<std::uint8_t>& bytes) {
    static const std::array<const char*, 3> listed = {"pkg/a.txt", "b.json", "zelvio-device-openvino-universal-0.cmd"};
    std::unordered_map<std::string, std::vector<std::uint8_t>> members;
    zel::detail::extractListedMembers(zel::span<const std::uint8_t>(bytes.data(), bytes.size()), "fuzzed", listed, members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    try {
        switch(data[0] % 4) {
            case 0:
                (void)zel::TarXzAccessor(bytes).getFile("pkg/a.txt");
                break;
            case 1:
                extractListed(bytes);
                break;
            case 2:
                readEveryEntry(bytes);
                break;
            default:
                unpackInto(bytes);
                break;
        }
    } catch(const std::exception&) {
        // A refused archive may have unpacked some entries first: start the next run empty.
        std::error_code ignored;
        fs::remove_all(guardFolder() / "target", ignored);
        fs::create_directories(guardFolder() / "target", ignored);
    }
    return 0;
}
