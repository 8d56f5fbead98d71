// Opens a device and prints what it is: names, USB speed, cameras, and its calibration
// (intrinsics of each camera, the stereo baseline and the left-to-right extrinsics).
//   device_info [device name, address or id]
#include <iomanip>
#include <iostream>

#include "zelvio/device/Device.hpp"

#include "Advice.hpp"
#include "Arguments.hpp"
#include "OpenDevice.hpp"

namespace {

// One text line per matrix row, and nothing for an empty matrix. The number format is not set
// here: it comes from the state main leaves on std::cout.
void printMatrix(const std::vector<std::vector<float>>& matrix) {
    for(const auto& row : matrix) {
        std::cout << "   ";
        // setw holds for the next value only, so it is repeated for each; 1.5 comes out as 1.500
        // padded to ten characters, after one separating space.
        for(const float value : row) std::cout << ' ' << std::setw(10) << value;
        std::cout << "\n";
    }
}

// The default also catches any speed added to the enum later, so the result is never null and can
// be streamed directly.
const char* speedName(zel::UsbSpeed speed) {
    switch(speed) {
        case zel::UsbSpeed::LOW: return "low (1.5 Mbps)";
        case zel::UsbSpeed::FULL: return "full (12 Mbps)";
        case zel::UsbSpeed::HIGH: return "high (480 Mbps)";
        case zel::UsbSpeed::SUPER: return "super (5 Gbps)";
        case zel::UsbSpeed::SUPER_PLUS: return "super plus (10 Gbps)";
        default: return "unknown";
    }
}

constexpr example::Usage kUsage{"device_info [device name, address or id]",
                                "Opens a device (the first found without a name) and prints its names, USB speed, cameras, their intrinsics,\n"
                                "the stereo baseline and the left-to-right extrinsics.\n",
                                1};

}  // namespace

int main(int argc, char** argv) {
    try {
        // Inside the try, so an exception from reading the arguments also ends in the message and
        // exit status 1.
        if(!example::readCommandLine(argc, argv, kUsage)) return 0;
        // Without a name the first device found is opened.
        auto device = example::openDevice(argc > 1 ? argv[1] : "");
        std::cout << "device id: " << device->getDeviceId() << "\n";
        std::cout << "device name: " << device->getDeviceName() << "\n";
        std::cout << "product: " << device->getProductName() << "\n";
        std::cout << "platform: " << device->getPlatformAsString() << "\n";
        std::cout << "USB speed: " << speedName(device->getUsbSpeed()) << "\n";

        const auto sensors = device->getCameraSensorNames();
        const zel::CalibrationHandler calibration = device->readCalibration();
        // Both settings stay on std::cout, so this one line formats the intrinsics, the baseline
        // and the extrinsics alike: 7.51234 prints as 7.512.
        std::cout << std::fixed << std::setprecision(3);
        for(const auto socket : device->getConnectedCameras()) {
            // The loop follows the connected cameras, not this map; a socket without an entry is
            // still listed, with "?" as its sensor.
            const auto sensor = sensors.find(socket);
            std::cout << "camera " << zel::toString(socket) << " (" << (sensor != sensors.end() ? sensor->second : "?") << ")";
            // A module may come uncalibrated (thermal sensors often do).
            if(calibration.getEepromData().cameraData.count(socket) == 0) {
                // Ends the line left open above; the continue then keeps getCameraIntrinsics from
                // being called for a socket without calibration data.
                std::cout << ", not calibrated\n";
                continue;
            }
            std::cout << ", intrinsics:\n";
            printMatrix(calibration.getCameraIntrinsics(socket));
        }
        // Asked for once, after the loop and whatever cameras it found. If this throws, the camera
        // lines are already printed and the program still returns 1.
        std::cout << "baseline CAM_B-CAM_C: " << calibration.getBaselineDistance(zel::CameraBoardSocket::CAM_C, zel::CameraBoardSocket::CAM_B)
                  << " cm\n";
        std::cout << "extrinsics CAM_B -> CAM_C (translation in cm):\n";
        printMatrix(calibration.getCameraExtrinsics(zel::CameraBoardSocket::CAM_B, zel::CameraBoardSocket::CAM_C));
    } catch(const std::exception& e) {
        std::cerr << "device_info: " << example::withAdvice(e.what()) << std::endl;
        return 1;
    }
    return 0;
}
