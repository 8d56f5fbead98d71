// Lists the devices this host can reach: those waiting to be booted (available), then every device
// found in any state (connected). A device whose firmware already runs (the emulator started with
// --booted) is connected but not available, and opens all the same.
//   list_devices
#include <iostream>

#include "zelvio/device/Device.hpp"

#include "Arguments.hpp"

int main(int argc, char** argv) {
    try {
        example::atMostArguments(argc, argv, 0, "list_devices");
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
        std::cerr << "list_devices: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
