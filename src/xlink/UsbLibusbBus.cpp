// The USB bus over libusb: one context for the process, devices and handles as owning wrappers.
#include <libusb-1.0/libusb.h>

#include <mutex>

#include "xlink/UsbBus.h"

namespace zel {
namespace xlink {

namespace {

// Wraps libusb's C objects so that each is released by the C++ object owning it. Control runs from
// the bus, whose init creates the context, through listDevices, which wraps each device found, to
// a device's open, which yields a handle for transfers. Failures travel up as libusb's own codes.
// The bus guards its context pointer with a mutex; devices and handles have no lock of their own.
class LibusbHandle final : public UsbDeviceHandle {
   public:
    // Takes over a handle that is already open and not null; the destructor closes it.
    explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbHandle() override {
        libusb_close(handle_);
    }
    int getConfiguration(int& configuration) override {
        return libusb_get_configuration(handle_, &configuration);
    }
    int setConfiguration(int configuration) override {
        return libusb_set_configuration(handle_, configuration);
    }
    int setAutoDetachKernelDriver(bool enable) override {
        return libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
    }
    int claimInterface(int number) override {
        return libusb_claim_interface(handle_, number);
    }
    int releaseInterface(int number) override {
        return libusb_release_interface(handle_, number);
    }
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override {
        // Zeroed first, so that a call libusb refuses before moving anything reports 0 bytes and
        // not the caller's old value.
        transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data, length, &transferred, timeoutMs);
    }
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                        unsigned timeoutMs) override {
        return libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
    }
    int stringDescriptorAscii(uint8_t index, unsigned char* data, int length) override {
        return libusb_get_string_descriptor_ascii(handle_, index, data, length);
    }
    bool shutdown() override {
        // Synchronous libusb transfers cannot be woken; the link's close ends them.
        return false;
    }

   private:
    libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
   public:
    // Takes a reference of its own, because listDevices drops the list's references as soon as the
    // wrappers exist.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
    ~LibusbDevice() override {
        libusb_unref_device(device_);
    }
    int deviceDescriptor(UsbDeviceDesc& out) override {
        libusb_device_descriptor desc{};
        const int rc = libusb_get_device_descriptor(device_, &desc);
        // On failure the caller's descriptor is left as it was.
        if(rc != 0) return rc;
        out.vendorId = desc.idVendor;
        out.productId = desc.idProduct;
        out.serialNumberIndex = desc.iSerialNumber;
        return 0;
    }
    uint8_t busNumber() override {
        return libusb_get_bus_number(device_);
    }
    int portNumbers(uint8_t* ports, int capacity) override {
        return libusb_get_port_numbers(device_, ports, capacity);
    }
    int configDescriptor(uint8_t index, UsbConfigDesc& out) override {
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_config_descriptor(device_, index, &config);
        if(rc != 0) return rc;
        out.interfaces.clear();
        // Flattens two levels into one list: interface 0 with settings 0 and 1, then interface 1
        // with setting 0, gives three entries, (0,0), (0,1) and (1,0).
        for(int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            for(int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                UsbInterfaceDesc entry;
                entry.number = alt.bInterfaceNumber;
                entry.alternateSetting = alt.bAlternateSetting;
                for(int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    // Values go over unchanged: address 0x81 with attributes 2 is bulk endpoint 1,
                    // device to host.
                    entry.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
                }
                out.interfaces.push_back(std::move(entry));
            }
        }
        // Everything needed has been copied into `out` by now, so nothing there points into the
        // freed descriptor.
        libusb_free_config_descriptor(config);
        return 0;
    }
    int open(std::unique_ptr<UsbDeviceHandle>& out) override {
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(device_, &handle);
        if(rc != 0) return rc;
        // Any handle `out` held before is closed by this assignment; a failed open leaves it
        // alone.
        out = std::make_unique<LibusbHandle>(handle);
        return 0;
    }

   private:
    libusb_device* device_;
};

class LibusbBus final : public UsbBus {
   public:
    int init(void* /*options*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated init succeeds without making a second context, while after a failed one the
        // pointer is still null and the next call tries again.
        if(context_ != nullptr) return 0;
        return libusb_init(&context_);
    }
    bool initialized() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return context_ != nullptr;
    }
    int listDevices(std::vector<std::shared_ptr<UsbDevice>>& out) override {
        libusb_device** list = nullptr;
        libusb_context* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock covers only this copy, not the enumeration. The copy stays good because a
            // context, once set, is neither replaced nor freed here.
            context = context_;
        }
        // Without this check a null context would make libusb turn to its default one.
        if(context == nullptr) return LIBUSB_ERROR_OTHER;
        const ssize_t n = libusb_get_device_list(context, &list);
        // A negative count is the error code itself; `out` still holds its earlier devices.
        if(n < 0) return static_cast<int>(n);
        out.clear();
        for(ssize_t i = 0; i < n; ++i) out.push_back(std::make_shared<LibusbDevice>(list[i]));
        // The 1 also drops the list's reference to each device; those wrapped above live on
        // through their own.
        libusb_free_device_list(list, 1);
        return 0;
    }

   private:
    // Mutable so that the const initialized() can lock it.
    mutable std::mutex mutex_;
    // Created once and kept for the life of the process.
    libusb_context* context_ = nullptr;
};

}  // namespace

// Each call gives a separate bus without a context, so init must come before listDevices.
std::shared_ptr<UsbBus> makeLibusbBus() {
    return std::make_shared<LibusbBus>();
}

}  // namespace xlink
}  // namespace zel
