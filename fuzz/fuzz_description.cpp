// Feeds JSON text to the emulator's device description reader: a description that does not read
// is refused with std::invalid_argument, anything else must load whole. The description's
// "bootloader" and "gate" keys then go to their settings readers, and its "boardScene" to the scene
// reader, which draws what a small camera of the first socket sees; each may refuse with an
// exception (the emulator then reports it and exits), never crash.
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Bootloader.hpp"
#include "core/Description.hpp"
#include "core/Gate.hpp"
#include "scene/BoardScene.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

namespace {

template <typename Read>
void refusedOrDone(Read&& read) {
    try {
        read();
    } catch(const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto overrides = nlohmann::json::parse(data, data + size, nullptr, false);
    if(overrides.is_discarded()) return 0;
    try {
        const auto description = zel::emulator::loadDescription(overrides);
        (void)description.json.dump();
        if(!description.boardScene.empty()) {
            refusedOrDone([&] {
                const auto scene = zel::emulator::BoardScene::fromJson(description.boardScene);
                zel::emulator::PinholeCamera camera;
                camera.width = 32;
                camera.height = 24;
                camera.fx = camera.fy = 30.0;
                camera.cx = 16.0;
                camera.cy = 12.0;
                (void)scene->render(zel::CalibrationHandler(), zel::CameraBoardSocket::CAM_A, camera);
            });
        }
    } catch(const std::invalid_argument&) {
    }
    if(overrides.is_object()) {
        refusedOrDone([&] { (void)zel::emulator::BootloaderSettings::fromJson(overrides.value("bootloader", nlohmann::json())); });
        refusedOrDone([&] { (void)zel::emulator::GateSettings::fromJson(overrides.value("gate", nlohmann::json())); });
    }
    return 0;
}
