// Lists the devices this host can reach: those waiting to be booted (available), then every device
// found in any state (connected). A device whose firmware already runs, like the emulator, is
// connected but not available, and opens all the same.
//   list_devices
#include <iostream>

#include "zelvio/device/Device.hpp"

int main() {
    const auto available = zel::Device::getAllAvailableDevices();
    std::cout << "available devices: " << available.size() << "\n";
    for(const auto& info : available) {
        std::cout << "  " << info.getDeviceId() << " at " << info.name << " (" << XLinkProtocolToStr(info.protocol) << ", "
                  << XLinkDeviceStateToStr(info.state) << ")\n";
    }
    const auto connected = zel::Device::getAllConnectedDevices();
    std::cout << "connected devices: " << connected.size() << "\n";
    for(const auto& info : connected) std::cout << "  " << info.toString() << "\n";
    return 0;
}
