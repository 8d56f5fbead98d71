// The narrow set of USB calls the USB transport makes, so that it can run on libusb or on a fake bus.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Results are libusb's codes (0 success, LIBUSB_ERROR_* negative) on every bus, so the transport maps
// errors the same way whichever bus it runs on.
namespace zel {
namespace xlink {

struct UsbEndpointDesc {
    uint8_t address = 0;       // bit 7 set: device to host
    uint8_t attributes = 0;    // transfer type in bits 0-1 (2 is bulk)
    uint16_t maxPacketSize = 0;
};

struct UsbInterfaceDesc {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    std::vector<UsbEndpointDesc> endpoints;
};

// One configuration, every alternate setting of every interface as its own entry.
struct UsbConfigDesc {
    std::vector<UsbInterfaceDesc> interfaces;
};

struct UsbDeviceDesc {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t serialNumberIndex = 0;
};

// An open device. Destroying it closes the device.
class UsbDeviceHandle {
   public:
    virtual ~UsbDeviceHandle() = default;
    virtual int getConfiguration(int& configuration) = 0;
    virtual int setConfiguration(int configuration) = 0;
    virtual int setAutoDetachKernelDriver(bool enable) = 0;
    virtual int claimInterface(int number) = 0;
    virtual int releaseInterface(int number) = 0;
    // A time-out of 0 waits without limit; `transferred` tells how much moved, also on failure.
    virtual int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) = 0;
    // Returns the bytes moved in the data stage, or an error.
    virtual int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                                unsigned timeoutMs) = 0;
    // Returns the length of the text, or an error.
    virtual int stringDescriptorAscii(uint8_t index, unsigned char* data, int length) = 0;
    // Makes transfers that wait, and every later one, fail so that the threads inside can leave
    // before the handle is destroyed. False when the bus cannot do that.
    virtual bool shutdown() = 0;
};

// A device as listed; it stays valid while referenced, also after it left the bus.
class UsbDevice {
   public:
    virtual ~UsbDevice() = default;
    virtual int deviceDescriptor(UsbDeviceDesc& out) = 0;
    virtual uint8_t busNumber() = 0;
    // Fills at most `capacity` port numbers from the root; returns their count or
    // LIBUSB_ERROR_OVERFLOW when there are more.
    virtual int portNumbers(uint8_t* ports, int capacity) = 0;
    virtual int configDescriptor(uint8_t index, UsbConfigDesc& out) = 0;
    virtual int open(std::unique_ptr<UsbDeviceHandle>& out) = 0;
};

class UsbBus {
   public:
    virtual ~UsbBus() = default;
    virtual int init(void* options) = 0;
    virtual bool initialized() const = 0;
    virtual int listDevices(std::vector<std::shared_ptr<UsbDevice>>& out) = 0;
};

// The process's bus over libusb.
std::shared_ptr<UsbBus> makeLibusbBus();

// The bus the USB transport uses; libusb unless replaced. Replace it before the link layer starts.
std::shared_ptr<UsbBus> usbBus();
void usbSetBus(std::shared_ptr<UsbBus> bus);

// The directory of the USB gadget endpoint files the device side serves on; tests point it elsewhere.
void usbSetFunctionFsDirForTesting(const char* directory);

}  // namespace xlink
}  // namespace zel
