// Feeds a replay recording's archive to the whole-file archive helpers the replay runs: the member
// list, each of the first members read into memory under a cap, and extraction of them to files
// under the same cap; a member named camera_info.json is then read as the replay reads it (the
// calibration, the camera features and the IMU name). An archive or document that does not read is
// an exception; a crash, undefined behaviour or memory past the cap is a fault.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MemberCap = 1 << 20;

const fs::path& scratch() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-replay");
    static const bool made = fs::create_directories(folder.path() / "out");
    (void)made;
    return folder.path();
}

void readCameraInfo(const std::vector<std::uint8_t>& bytes) {
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    (void)zel::CalibrationHandler::fromJson(document.at("calibration"), true);
    (void)zel::utility::readJson<std::vector<zel::CameraFeatures>>(document.at("camera_features"), "camera_features");
    (void)zel::utility::readJson<std::string>(document.at("imu"), "imu");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path archive = scratch() / "replay.tar";
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        const auto names = zel::utility::filenamesInArchive(archive);
        std::vector<std::string> listed;
        std::vector<fs::path> outputs;
        for(const auto& name : names) {
            if(listed.size() == 4) break;
            listed.push_back(name);
            outputs.push_back(scratch() / "out" / std::to_string(listed.size()));
            try {
                const auto bytes = zel::utility::readFileInArchive(archive, name, MemberCap);
                if(bytes.size() > MemberCap) std::abort();
                if(fs::path(name).filename() == "camera_info.json") readCameraInfo(bytes);
            } catch(const std::exception&) {
            }
        }
        zel::utility::extractFiles(archive, listed, outputs, std::vector<std::uint64_t>(listed.size(), MemberCap));
        for(const auto& output : outputs) {
            std::error_code error;
            const auto written = fs::file_size(output, error);
            if(!error && written > MemberCap) std::abort();
        }
    } catch(const std::exception&) {
    }
    std::error_code ignored;
    fs::remove_all(scratch() / "out", ignored);
    fs::create_directories(scratch() / "out", ignored);
    return 0;
}
