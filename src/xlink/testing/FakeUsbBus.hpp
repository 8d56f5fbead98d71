// An in-process USB bus for tests: devices plugged in by vendor and product id at a port path, whose
// endpoints are served by a device model that anyone can implement.
#pragma once

#include <libusb-1.0/libusb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xlink/UsbBus.h"

namespace zel {
namespace xlink {
namespace testing {

class FakeUsbBus;

// What a fake device does with what it receives. Results are libusb codes.
class FakeUsbDeviceModel {
   public:
    virtual ~FakeUsbDeviceModel() = default;
    // Called once the device is on the bus, with the id it got there.
    virtual void attached(FakeUsbBus& /*bus*/, int /*id*/) {}
    // A refusal (LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY, ...) makes the open fail.
    virtual int open() {
        return 0;
    }
    // One handle of the device was closed.
    virtual void close() {}
    virtual int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) = 0;
    virtual int controlTransfer(uint8_t /*requestType*/, uint8_t /*request*/, uint16_t /*value*/, uint16_t /*index*/, uint8_t* /*data*/,
                                uint16_t /*length*/) {
        return LIBUSB_ERROR_PIPE;
    }
    // Wakes transfers that wait; they and later ones fail.
    virtual void shutdown() {}
};

struct FakeUsbDeviceSpec {
    uint16_t vendorId = 0x03E7;
    uint16_t productId = 0xF63B;
    uint8_t bus = 1;
    std::vector<uint8_t> ports{1};
    // Served as string descriptor 3, the device descriptor's serial index.
    std::string serial;
    int configuration = 1;
    // Interface 0 with bulk endpoints 0x01 (to the device) and 0x81 (to the host) unless set.
    std::vector<UsbInterfaceDesc> interfaces = linkInterfaces();

    static std::vector<UsbInterfaceDesc> linkInterfaces();
};

// One bulk or control transfer as the bus saw it.
struct FakeUsbTransfer {
    int device = 0;
    uint8_t endpoint = 0;  // 0 for control transfers
    int length = 0;
    int transferred = 0;
    int result = 0;
    uint8_t request = 0;  // control transfers
    uint16_t value = 0;
};

class FakeUsbBus final : public UsbBus {
   public:
    FakeUsbBus();
    ~FakeUsbBus() override;

    // libusb_init's result to play; 0 by default.
    void setInitResult(int result);
    int init(void* options) override;
    bool initialized() const override;
    int listDevices(std::vector<std::shared_ptr<UsbDevice>>& out) override;

    // Plugs a device in and returns its id.
    int plug(FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbDeviceModel> model);
    // Removes a device; its open handles fail with LIBUSB_ERROR_NO_DEVICE from then on.
    void unplug(int id);
    // Re-enumeration: the device leaves the bus and a new one takes its place in the list.
    int replace(int id, FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbDeviceModel> model);

    bool present(int id) const;
    FakeUsbDeviceSpec spec(int id) const;
    int openHandles(int id) const;
    int opens(int id) const;
    std::vector<FakeUsbTransfer> transfers() const;
    void clearTransfers();

    struct Entry;
    void record(const FakeUsbTransfer& transfer);

   private:
    mutable std::mutex mutex_;
    int initResult_ = 0;
    bool initialized_ = false;
    int nextId_ = 1;
    std::vector<std::shared_ptr<Entry>> devices_;
    std::vector<FakeUsbTransfer> transfers_;
};

// An unbooted device's boot ROM. It answers the serial query and takes a boot: the preamble, then the
// image in transfers of at most 1 MiB, then a zero-length packet exactly when the image size is a
// multiple of 512. When the host closes the device after a boot that passed these checks and the
// image check, the device re-enumerates as the booted device that `makeBooted` describes, with the
// serial the boot ROM reported.
class FakeBootRom final : public FakeUsbDeviceModel {
   public:
    using ImageCheck = std::function<std::string(const std::vector<uint8_t>& image)>;  // empty: accepted
    using BootedModel = std::function<std::shared_ptr<FakeUsbDeviceModel>()>;

    FakeBootRom(std::array<uint8_t, 9> serialReply, BootedModel makeBooted, ImageCheck check = nullptr);

    // The serial a host reads from this device (and the booted device reports).
    std::string serial() const;
    // Failure of every boot transfer (preamble and image) from now on (0: none); the serial query
    // still works.
    void failBootTransfers(int result);
    // The next `count` serial queries get no reply.
    void dropSerialQueries(int count);
    // Where the booted device appears; by default the same port path.
    void setBootedSpec(FakeUsbDeviceSpec spec);

    std::vector<std::string> problems() const;
    std::vector<int> imageTransfers() const;
    std::vector<uint8_t> image() const;
    bool zeroLengthPacketSeen() const;
    int nopFlushes() const;
    int boots() const;

    void attached(FakeUsbBus& bus, int id) override;
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override;
    void close() override;

   private:
    enum class State { Idle, SerialAsked, SerialSent, Booting };
    mutable std::mutex mutex_;
    FakeUsbBus* bus_ = nullptr;
    int id_ = 0;
    std::array<uint8_t, 9> serialReply_;
    BootedModel makeBooted_;
    ImageCheck check_;
    FakeUsbDeviceSpec bootedSpec_;
    bool bootedSpecSet_ = false;
    int failResult_ = 0;
    int dropQueries_ = 0;
    State state_ = State::Idle;
    std::vector<uint8_t> image_;
    std::vector<int> imageTransfers_;
    bool zeroLengthPacket_ = false;
    bool dataAfterZeroLengthPacket_ = false;
    int nopFlushes_ = 0;
    int boots_ = 0;
    std::vector<std::string> problems_;
};

// A booted device whose two link endpoints are byte pipes: what the host sends to 0x01 is written to
// one descriptor, what it reads from 0x81 is read from another. `connect` gives the two descriptors
// (they may be the same socket) when the first link transfer happens; they are closed when the last
// handle of the device is closed.
class FakePipeDevice final : public FakeUsbDeviceModel {
   public:
    struct Pipes {
        int toDevice = -1;
        int toHost = -1;
    };
    explicit FakePipeDevice(std::function<Pipes()> connect, int openResult = 0);
    ~FakePipeDevice() override;

    int open() override;
    void close() override;
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override;
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) override;
    void shutdown() override;

   private:
    bool ensureConnected(Pipes& pipes, int& wake);
    void closePipes();

    std::function<Pipes()> connect_;
    int openResult_;
    std::mutex mutex_;
    int handles_ = 0;
    bool down_ = false;
    Pipes pipes_;
    int wake_ = -1;  // an eventfd that wakes a waiting read on shutdown
};

// A pipe device that reaches a link-layer TCP server at 127.0.0.1:port.
std::shared_ptr<FakePipeDevice> makeTcpBridgeDevice(int port);

}  // namespace testing
}  // namespace xlink
}  // namespace zel
