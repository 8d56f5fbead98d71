// The set-up of the tests that record the emulator's small cameras and read the recording with the
// npm tools: an emulator of their own, a folder of their own for the recordings, removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "McapReader.hpp"
#include "SmallCameras.hpp"
#include "support/Emulator.hpp"

namespace zel {
namespace test {

/// `Base` is the gtest fixture type (::testing::Test, or TestWithParam for parameterised tests);
/// `name` starts the folder's name, which ends with the process id.
template <typename Base = ::testing::Test>
class RecordingFixture : public Base {
   protected:
    explicit RecordingFixture(const std::string& name) : dir(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {}

    void SetUp() override {
        if(!test::haveMcapReader()) {
            GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
        }
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        std::filesystem::create_directories(recordings);
        // The emulator's own device, a QEL2 board with the colour camera and the stereo pair, with
        // small sensor modes.
        EmulatorOptions options;
        options.description = smallCameras();
        emulator = std::make_unique<Emulator>(options);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    const std::filesystem::path dir;
    const std::filesystem::path recordings = dir / "recordings";
    std::unique_ptr<Emulator> emulator;
};

}  // namespace test
}  // namespace zel
