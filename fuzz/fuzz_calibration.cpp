// Feeds calibration records to the calibration handler and reads them back through its getters:
// a calibration JSON file's text, a record as MessagePack (how a device's reply carries it), or the
// legacy pair of a binary calibration file and its board JSON. Refusals are exceptions; crashes,
// undefined behaviour and endless walks of the extrinsic graph are faults.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/EepromData.hpp"

namespace {

constexpr std::size_t kLegacyFileSize = 444;

const std::filesystem::path& scratchFolder() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-calibration");
    return folder.path();
}

// Every getter that walks the record: intrinsics, distortion, the extrinsic graph between each pair
// of the first sockets, the stereo pair, the IMU and the JSON form.
void readBack(const zel::CalibrationHandler& handler) {
    const auto sockets = {zel::CameraBoardSocket::CAM_A, zel::CameraBoardSocket::CAM_B, zel::CameraBoardSocket::CAM_C, zel::CameraBoardSocket::CAM_D};
    const auto attempt = [](auto call) {
        try {
            call();
        } catch(const std::exception&) {
        }
    };
    attempt([&] { handler.validateCalibrationHandler(false); });
    attempt([&] { (void)handler.validateExtrinsicGraph(); });
    for(const auto from : sockets) {
        attempt([&] { (void)handler.getCameraIntrinsics(from, 640, 400); });
        attempt([&] { (void)handler.getDistortionCoefficients(from); });
        attempt([&] { (void)handler.getFov(from, false); });
        attempt([&] { (void)handler.getImuToCameraExtrinsics(from); });
        for(const auto to : sockets) attempt([&] { (void)handler.getCameraExtrinsics(from, to); });
    }
    attempt([&] { (void)handler.getBaselineDistance(); });
    attempt([&] { (void)handler.getStereoLeftRectificationRotation(); });
    attempt([&] { (void)handler.getImuParameters(); });
    attempt([&] { (void)handler.eepromToJson().dump(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const std::uint8_t kind = data[0] % 3;
    ++data;
    --size;
    try {
        if(kind == 0) {
            const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
            if(json.is_discarded()) return 0;
            readBack(zel::CalibrationHandler::fromJson(json));
        } else if(kind == 1) {
            const auto json = nlohmann::json::from_msgpack(data, data + size, true, false);
            if(json.is_discarded()) return 0;
            readBack(zel::CalibrationHandler(json.get<zel::EepromData>()));
        } else {
            // The binary file takes the first 444 bytes (zero-filled when short); the rest is the board JSON.
            std::string binary(kLegacyFileSize, '\0');
            std::copy(data, data + std::min(size, kLegacyFileSize), binary.begin());
            const std::string board(reinterpret_cast<const char*>(data) + std::min(size, kLegacyFileSize), size - std::min(size, kLegacyFileSize));
            const auto binaryPath = scratchFolder() / "calib.bin";
            const auto boardPath = scratchFolder() / "board.json";
            std::ofstream(binaryPath, std::ios::binary | std::ios::trunc) << binary;
            std::ofstream(boardPath, std::ios::binary | std::ios::trunc) << board;
            readBack(zel::CalibrationHandler(binaryPath, boardPath));
        }
    } catch(const std::exception&) {
    }
    return 0;
}
