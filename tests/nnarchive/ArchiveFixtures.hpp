// Files and archives for the archive and zoo tests: a temporary folder, shell commands, and NN
// archives packed by GNU tar, bsdtar or Python's tarfile (the independent writers).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Oracle.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {
namespace test {

class TempDir {
   public:
    TempDir() : path_(platform::getTempPath()) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const {
        return path_;
    }

   private:
    std::filesystem::path path_;
};

/// Standard output of a shell command; throws when it exits with an error.
inline std::string run(const std::string& command) {
    return checkedOutput(command);
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::string readText(const std::filesystem::path& path) {
    const auto bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

/// A description from its members in declaration order; the rest stay empty.
inline NNModelDescription md(std::initializer_list<std::string> fields) {
    NNModelDescription description;
    std::string* targets[] = {&description.model, &description.platform, &description.optimizationLevel, &description.compressionLevel,
                              &description.snpeVersion, &description.modelPrecisionType, &description.metadataEntryName};
    std::size_t i = 0;
    for(const auto& field : fields) *targets[i++] = field;
    return description;
}

inline std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

/// The writer that packs an archive.
enum class Packer { GnuTar, GnuTarGz, GnuTarXz, BsdTar, PythonTarfile };

/// Packs the files of `folder` named in `entries`, in that order, into `archive`.
inline void pack(Packer packer, const std::filesystem::path& folder, const std::vector<std::string>& entries, const std::filesystem::path& archive) {
    std::string names;
    for(const auto& entry : entries) names += " '" + entry + "'";
    switch(packer) {
        case Packer::GnuTar:
            run("tar -C " + quoted(folder) + " -cf " + quoted(archive) + " --no-recursion" + names);
            return;
        case Packer::GnuTarGz:
            run("tar -C " + quoted(folder) + " -czf " + quoted(archive) + " --no-recursion" + names);
            return;
        case Packer::GnuTarXz:
            run("tar -C " + quoted(folder) + " -cJf " + quoted(archive) + " --no-recursion" + names);
            return;
        case Packer::BsdTar:
            run("bsdtar -C " + quoted(folder) + " -czf " + quoted(archive) + " -n" + names);
            return;
        case Packer::PythonTarfile: {
            std::string list;
            for(const auto& entry : entries) list += "'" + entry + "',";
            run("cd " + quoted(folder) + " && /usr/bin/python3 -c \"import tarfile\nwith tarfile.open('" + archive.string()
                + "', 'w:xz') as t:\n    [t.add(n, recursive=False) for n in [" + list + "]]\"");
            return;
        }
    }
}

/// The archive "detector.tar" in `folder`: `blob` as an SSD detector whose uint8 NCHW input of
/// `width` x `height` is fitted by `resizeMode` ("STRETCH", "CROP", ...), confidence threshold 0.5.
inline std::filesystem::path ssdDetectorArchive(const std::filesystem::path& folder,
                                                const std::vector<std::uint8_t>& blob,
                                                int width,
                                                int height,
                                                const std::string& resizeMode) {
    const auto source = folder / "detector";
    writeFile(source / "detector.blob", blob);
    writeText(source / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": "detector.blob"},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, )"
                                          + std::to_string(height) + ", " + std::to_string(width) + R"(], "preprocessing": {"resize_mode": ")" + resizeMode
                                          + R"("}}],
            "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
    const auto archive = folder / "detector.tar";
    pack(Packer::GnuTar, source, {"config.json", "detector.blob"}, archive);
    return archive;
}

}  // namespace test
}  // namespace zel
