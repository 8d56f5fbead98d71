// Lists the devices this host can reach: those waiting to be booted (available), then every device
// found in any state (connected). A device whose firmware already runs (the emulator started with
// --booted) is connected but not available, and opens all the same.
//   list_devices
#include <iostream>

#include "zelvio/device/Device.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"

namespace {

constexpr example::Usage kUsage{"list_devices",
                                "Lists the devices this host reaches: those waiting to be booted, then every device found in any state.\n",
                                0};

}  // namespace

int main(int argc, char** argv) {
    try {
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        const auto available = zel::Device::getAllAvailableDevices();
        std::cout << "available devices: " << available.size() << "\n";
        for(const auto& info : available) {
            std::cout << "  " << info.getDeviceId() << " at " << info.name << " (" << XLinkProtocolToStr(info.protocol) << ", "
                      << XLinkDeviceStateToStr(info.state) << ")\n";
        }
        const auto connected = zel::Device::getAllConnectedDevices();
        std::cout << "connected devices: " << connected.size() << "\n";
        for(const auto& info : connected) std::cout << "  " << info.toString() << "\n";
    } catch(const std::exception& e) {
        std::cerr << "list_devices: " << example::withAdvice(e.what()) << std::endl;
        return 1;
    }
    return 0;
}
