// The emulated QEL4 device that the numpy-checked parser tests decode on, and the float bytes and
// float texts they hand to the numpy scripts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace test {

/// The values as float32 bytes, the input of the numpy scripts.
inline std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    if(!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

/// A float as Python reads it back to the same float32.
inline std::string floatText(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

/// One emulated QEL4 device per test, where the beta parsers run on the device.
class ParserDevice : public ::testing::Test {
   protected:
    void SetUp() override {
        open();
    }
    /// A fresh device: a pipeline that stops closes its device.
    void open() {
        device_.reset();
        emulator_.reset();
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        emulator_ = std::make_unique<Emulator>(options);
        device_ = std::make_shared<Device>(emulator_->deviceInfo());
    }
    std::unique_ptr<Emulator> emulator_;
    std::shared_ptr<Device> device_;
};

}  // namespace test
}  // namespace zel
