// The in-process USB bus, the boot ROM of an unbooted device and a booted device with pipe endpoints.
#include "xlink/testing/FakeUsbBus.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "xlink/usb_host.h"

namespace zel {
namespace xlink {
namespace testing {

namespace {
// FakeDevice reports this index in its device descriptor and FakeHandle answers string requests
// for this index alone, so a host that follows the descriptor finds the serial.
constexpr uint8_t kSerialIndex = 3;
constexpr int kMaxBootTransfer = 1024 * 1024;
constexpr int kNopFlushSize = 262160;

// The lengths are compared first, so memcmp cannot run past the shorter block, and a block matches
// only when it arrives whole in one transfer.
bool sameBytes(const uint8_t* data, int length, const uint8_t* block, int blockSize) {
    return length == blockSize && std::memcmp(data, block, static_cast<size_t>(length)) == 0;
}
}  // namespace

std::vector<UsbInterfaceDesc> FakeUsbDeviceSpec::linkInterfaces() {
    UsbInterfaceDesc itf;
    itf.number = 0;
    itf.endpoints = {{0x01, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    return {itf};
}

// The bus, its FakeDevice objects and their handles share one entry, so it outlives an unplug.
// Spec, model and id are set before the entry is listed and stay unchanged, which is why they are
// read without a lock. The two counters need the bus mutex, and present is atomic because handles
// test it without that mutex.
struct FakeUsbBus::Entry {
    int id = 0;
    FakeUsbDeviceSpec spec;
    std::shared_ptr<FakeUsbDeviceModel> model;
    std::atomic<bool> present{true};
    int openHandles = 0;
    int opens = 0;
};

namespace {

// One open of a device. It keeps references to the bus and the bus mutex, so the bus must outlive
// every handle. Each bulk or control transfer goes to the model and is then recorded on the bus,
// whether it worked or not.
class FakeHandle final : public UsbDeviceHandle {
   public:
    FakeHandle(FakeUsbBus& bus, std::shared_ptr<FakeUsbBus::Entry> entry, std::mutex& busMutex)
        : bus_(bus), entry_(std::move(entry)), busMutex_(busMutex), configuration_(entry_->spec.configuration) {}
    ~FakeHandle() override {
        {
            // The lock covers the counter only and ends before the model's close():
            // FakeBootRom::close() may call replace() on the bus, which takes the same mutex and
            // would deadlock.
            std::lock_guard<std::mutex> lock(busMutex_);
            --entry_->openHandles;
        }
        entry_->model->close();
    }
    int getConfiguration(int& configuration) override {
        if(!entry_->present) return LIBUSB_ERROR_NO_DEVICE;
        configuration = configuration_;
        return 0;
    }
    // The new value stays in this handle; another handle of the device still starts from the
    // configuration in the spec.
    int setConfiguration(int configuration) override {
        if(!entry_->present) return LIBUSB_ERROR_NO_DEVICE;
        configuration_ = configuration;
        return 0;
    }
    int setAutoDetachKernelDriver(bool) override {
        return 0;
    }
    int claimInterface(int number) override {
        if(!entry_->present) return LIBUSB_ERROR_NO_DEVICE;
        const auto& itfs = entry_->spec.interfaces;
        if(std::none_of(itfs.begin(), itfs.end(), [&](const UsbInterfaceDesc& i) { return i.number == number; })) return LIBUSB_ERROR_NOT_FOUND;
        // Claims form a set, so claiming an interface twice succeeds and a single release undoes
        // both; a release without a claim gives LIBUSB_ERROR_NOT_FOUND.
        claimed_.insert(number);
        return 0;
    }
    int releaseInterface(int number) override {
        return claimed_.erase(number) == 1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
    }
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) override {
        transferred = 0;
        int rc = LIBUSB_ERROR_NO_DEVICE;
        if(entry_->present && !down_) rc = entry_->model->bulkTransfer(endpoint, data, length, transferred, timeoutMs);
        // A model may end a woken transfer as an empty success, which a caller could take for a
        // real zero-byte transfer. After shutdown() it becomes an error, while a transfer that did
        // move bytes keeps its success.
        if(down_ && rc == 0 && transferred == 0) rc = LIBUSB_ERROR_NO_DEVICE;
        FakeUsbTransfer t;
        t.device = entry_->id;
        t.endpoint = endpoint;
        t.length = length;
        t.transferred = transferred;
        t.result = rc;
        // Recording happens once the transfer is over, so the log is in order of completion: a
        // read that waited stands after the writes that finished meanwhile.
        bus_.record(t);
        return rc;
    }
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                        unsigned /*timeoutMs*/) override {
        int rc = LIBUSB_ERROR_NO_DEVICE;
        if(entry_->present) rc = entry_->model->controlTransfer(requestType, request, value, index, data, length);
        FakeUsbTransfer t;
        t.device = entry_->id;
        t.length = length;
        t.result = rc;
        t.request = request;
        t.value = value;
        bus_.record(t);
        return rc;
    }
    int stringDescriptorAscii(uint8_t index, unsigned char* data, int length) override {
        if(!entry_->present) return LIBUSB_ERROR_NO_DEVICE;
        const std::string& serial = entry_->spec.serial;
        if(index != kSerialIndex || serial.empty()) return LIBUSB_ERROR_PIPE;
        // One byte is kept for the terminator, so length must be at least 1. With an 18-character
        // serial and a length of 10, 9 characters are copied and 9 is returned; the terminator is
        // not counted.
        const int n = std::min(static_cast<int>(serial.size()), length - 1);
        std::memcpy(data, serial.data(), static_cast<size_t>(n));
        data[n] = 0;
        return n;
    }
    bool shutdown() override {
        // The flag is set before the model wakes its waiting transfers, so a transfer that returns
        // because of the wake already finds it set.
        down_ = true;
        entry_->model->shutdown();
        return true;
    }

   private:
    FakeUsbBus& bus_;
    std::shared_ptr<FakeUsbBus::Entry> entry_;
    std::mutex& busMutex_;
    int configuration_;
    std::set<int> claimed_;
    std::atomic<bool> down_{false};
};

// A listed device. It holds its entry, so its descriptors can still be read after an unplug; only
// open() then fails.
class FakeDevice final : public UsbDevice {
   public:
    FakeDevice(FakeUsbBus& bus, std::shared_ptr<FakeUsbBus::Entry> entry, std::mutex& busMutex) : bus_(bus), entry_(std::move(entry)), busMutex_(busMutex) {}
    int deviceDescriptor(UsbDeviceDesc& out) override {
        out.vendorId = entry_->spec.vendorId;
        out.productId = entry_->spec.productId;
        out.serialNumberIndex = kSerialIndex;
        return 0;
    }
    uint8_t busNumber() override {
        return entry_->spec.bus;
    }
    int portNumbers(uint8_t* ports, int capacity) override {
        const auto& p = entry_->spec.ports;
        // A path that does not fit is refused, not cut: three ports with a capacity of 2 give
        // LIBUSB_ERROR_OVERFLOW and leave the array untouched.
        if(static_cast<int>(p.size()) > capacity) return LIBUSB_ERROR_OVERFLOW;
        std::copy(p.begin(), p.end(), ports);
        return static_cast<int>(p.size());
    }
    int configDescriptor(uint8_t index, UsbConfigDesc& out) override {
        if(index != 0) return LIBUSB_ERROR_NOT_FOUND;
        out.interfaces = entry_->spec.interfaces;
        return 0;
    }
    int open(std::unique_ptr<UsbDeviceHandle>& out) override {
        if(!entry_->present) return LIBUSB_ERROR_NO_DEVICE;
        // The model is asked before anything is counted, so a refused open changes neither
        // openHandles nor opens. The handle's destructor takes back the openHandles count, while
        // opens only grows.
        const int rc = entry_->model->open();
        if(rc != 0) return rc;
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            ++entry_->openHandles;
            ++entry_->opens;
        }
        out = std::make_unique<FakeHandle>(bus_, entry_, busMutex_);
        return 0;
    }

   private:
    FakeUsbBus& bus_;
    std::shared_ptr<FakeUsbBus::Entry> entry_;
    std::mutex& busMutex_;
};

}  // namespace

FakeUsbBus::FakeUsbBus() = default;
FakeUsbBus::~FakeUsbBus() = default;

void FakeUsbBus::setInitResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    initResult_ = result;
}

int FakeUsbBus::init(void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failing init also clears an earlier success, and listDevices() then fails until an init
    // succeeds.
    initialized_ = initResult_ == 0;
    return initResult_;
}

bool FakeUsbBus::initialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

int FakeUsbBus::listDevices(std::vector<std::shared_ptr<UsbDevice>>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if(!initialized_) return LIBUSB_ERROR_OTHER;
    out.clear();
    for(const auto& e : devices_) {
        if(e->present) out.push_back(std::make_shared<FakeDevice>(*this, e, mutex_));
    }
    return 0;
}

int FakeUsbBus::plug(FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbDeviceModel> model) {
    auto entry = std::make_shared<Entry>();
    entry->spec = std::move(spec);
    entry->model = std::move(model);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->id = nextId_++;
        devices_.push_back(entry);
    }
    // The mutex is free again here because the model may call back into the bus:
    // FakeBootRom::attached() reads spec(id), which locks it.
    entry->model->attached(*this, entry->id);
    return entry->id;
}

void FakeUsbBus::unplug(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for(auto& e : devices_) {
        // The entry stays in the list, only marked as gone, so spec(), opens() and openHandles()
        // still answer for a device that has left.
        if(e->id == id) e->present = false;
    }
}

int FakeUsbBus::replace(int id, FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbDeviceModel> model) {
    auto entry = std::make_shared<Entry>();
    entry->spec = std::move(spec);
    entry->model = std::move(model);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->id = nextId_++;
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return e->id == id; });
        if(it != devices_.end()) {
            (*it)->present = false;
            // Listing skips the old entry, so inserting right behind it gives the new device the
            // same position. With devices 1, 2 and 3, replacing 1 by 4 lists 4, 2, 3. An unknown
            // id simply appends the new device.
            devices_.insert(it + 1, entry);
        } else {
            devices_.push_back(entry);
        }
    }
    entry->model->attached(*this, entry->id);
    return entry->id;
}

bool FakeUsbBus::present(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for(const auto& e : devices_) {
        if(e->id == id) return e->present;
    }
    return false;
}

FakeUsbDeviceSpec FakeUsbBus::spec(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for(const auto& e : devices_) {
        if(e->id == id) return e->spec;
    }
    return {};
}

int FakeUsbBus::openHandles(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for(const auto& e : devices_) {
        if(e->id == id) return e->openHandles;
    }
    return 0;
}

int FakeUsbBus::opens(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for(const auto& e : devices_) {
        if(e->id == id) return e->opens;
    }
    return 0;
}

std::vector<FakeUsbTransfer> FakeUsbBus::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

void FakeUsbBus::clearTransfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.clear();
}

// Takes the bus mutex itself, so a caller must not hold it.
void FakeUsbBus::record(const FakeUsbTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.push_back(transfer);
}

// Boot ROM ------------------------------------------------------------------------------------------

FakeBootRom::FakeBootRom(std::array<uint8_t, 9> serialReply, BootedModel makeBooted, ImageCheck check)
    : serialReply_(serialReply), makeBooted_(std::move(makeBooted)), check_(std::move(check)) {}

// Gives 18 hex digits for the 9 reply bytes, with the low half of the last byte cleared: a final
// 0x3C becomes "30". It takes no lock because serialReply_ is fixed at construction and because
// close() calls it while holding mutex_.
std::string FakeBootRom::serial() const {
    std::string text;
    char hex[3];
    for(int i = 0; i < 9; ++i) {
        const uint8_t b = i == 8 ? static_cast<uint8_t>(serialReply_[i] & 0xF0) : serialReply_[i];
        std::snprintf(hex, sizeof(hex), "%02X", b);
        text += hex;
    }
    return text;
}

void FakeBootRom::failBootTransfers(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    failResult_ = result;
}

void FakeBootRom::dropSerialQueries(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropQueries_ = count;
}

void FakeBootRom::setBootedSpec(FakeUsbDeviceSpec spec) {
    std::lock_guard<std::mutex> lock(mutex_);
    bootedSpec_ = std::move(spec);
    // Keeps attached() from putting the default in place of this spec. Its serial is not used,
    // since close() fills in the ROM's own.
    bootedSpecSet_ = true;
}

std::vector<std::string> FakeBootRom::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}
std::vector<int> FakeBootRom::imageTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return imageTransfers_;
}
std::vector<uint8_t> FakeBootRom::image() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}
bool FakeBootRom::zeroLengthPacketSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return zeroLengthPacket_;
}
int FakeBootRom::nopFlushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nopFlushes_;
}
int FakeBootRom::boots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boots_;
}

void FakeBootRom::attached(FakeUsbBus& bus, int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    bus_ = &bus;
    id_ = id;
    if(!bootedSpecSet_) {
        // Reading the spec takes the bus mutex while mutex_ is held, so the lock order is ROM
        // first, then bus; no bus code may call into a model with its mutex held. The copy keeps
        // the bus number and port path, and the next lines change only what differs once booted.
        bootedSpec_ = bus.spec(id);
        bootedSpec_.productId = 0xF63B;
        bootedSpec_.interfaces = FakeUsbDeviceSpec::linkInterfaces();
    }
}

// A small state machine: a query block leads to SerialAsked, reading the reply to SerialSent, the
// closing block back to Idle, and the preamble to Booting, which only close() ends. Nothing waits
// here, so the timeout has no effect.
int FakeBootRom::bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned /*timeoutMs*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    transferred = 0;
    if(endpoint == 0x81) {
        // No reply is pending, so the read times out at once; this is also what a host sees after
        // a dropped query.
        if(state_ != State::SerialAsked) return LIBUSB_ERROR_TIMEOUT;
        // The state is kept, so the reply can still be fetched with a buffer of at least 9 bytes.
        if(length < static_cast<int>(serialReply_.size())) return LIBUSB_ERROR_OVERFLOW;
        std::memcpy(data, serialReply_.data(), serialReply_.size());
        transferred = static_cast<int>(serialReply_.size());
        state_ = State::SerialSent;
        return 0;
    }
    if(endpoint != 0x01) return LIBUSB_ERROR_PIPE;
    // This comes before the block comparisons because everything after the preamble belongs to the
    // image, even bytes that equal a query block.
    if(state_ == State::Booting) {
        // A failed transfer reports 0 bytes and leaves the image and its records as they were.
        if(failResult_ != 0) return failResult_;
        transferred = length;
        if(length == 0) {
            zeroLengthPacket_ = true;
            return 0;
        }
        // Only noted here, because the sequence is judged as a whole in close().
        if(zeroLengthPacket_) dataAfterZeroLengthPacket_ = true;
        // Exactly 1048576 bytes is still fine and 1048577 is reported; the data is added to the
        // image either way.
        if(length > kMaxBootTransfer) problems_.push_back("image transfer of " + std::to_string(length) + " bytes");
        imageTransfers_.push_back(length);
        image_.insert(image_.end(), data, data + length);
        return 0;
    }
    transferred = length;
    if(sameBytes(data, length, usb_mx_id_get_payload(), usb_mx_id_get_payload_size())) {
        // The query itself succeeds, only its reply is missing. After dropSerialQueries(2) the
        // first two queries end in read timeouts and the third is answered.
        if(dropQueries_ > 0) {
            --dropQueries_;
            state_ = State::Idle;
        } else {
            state_ = State::SerialAsked;
        }
        return 0;
    }
    if(sameBytes(data, length, usb_mx_id_get_payload_end(), usb_mx_id_get_payload_end_size())) {
        // The reply must have been read by now; a closing block sent after a dropped query is
        // reported too.
        if(state_ != State::SerialSent) problems_.push_back("closing block without a serial reply");
        state_ = State::Idle;
        return 0;
    }
    // Counts only as one transfer of exactly kNopFlushSize zero bytes. It drops a reply not yet
    // read.
    if(length == kNopFlushSize && std::all_of(data, data + length, [](uint8_t b) { return b == 0; })) {
        ++nopFlushes_;
        state_ = State::Idle;
        return 0;
    }
    if(sameBytes(data, length, usb_boot_preamble(), usb_boot_preamble_size())) {
        // A refused preamble does not start a boot, so the records of the previous one remain
        // readable.
        if(failResult_ != 0) {
            transferred = 0;
            return failResult_;
        }
        state_ = State::Booting;
        // The records start afresh, so image() and imageTransfers() describe the latest boot only.
        image_.clear();
        imageTransfers_.clear();
        zeroLengthPacket_ = false;
        dataAfterZeroLengthPacket_ = false;
        return 0;
    }
    // An unknown block is reported through problems() but still succeeds, so the host carries on
    // as if it had been taken.
    problems_.push_back("unexpected transfer of " + std::to_string(length) + " bytes");
    return 0;
}

// Closing the device is what triggers the boot. The outcome is settled under the lock, and the
// swap on the bus follows after it.
void FakeBootRom::close() {
    FakeUsbDeviceSpec spec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A handle opened just for the serial query ends here, with no boot and no problem
        // reported.
        if(state_ != State::Booting) {
            state_ = State::Idle;
            return;
        }
        state_ = State::Idle;
        std::string problem;
        // A transfer that fills its last packet needs an empty one to mark the end. 1024 bytes
        // fill two packets and need it; 1000 bytes end in a short packet of 488 and must not have
        // it. An empty image also divides evenly, so it is tested first.
        const bool wantZeroLengthPacket = image_.size() % 512 == 0;
        if(image_.empty()) {
            problem = "boot without an image";
        } else if(wantZeroLengthPacket != zeroLengthPacket_) {
            problem = wantZeroLengthPacket ? "image of a multiple of 512 bytes without a zero-length packet" : "zero-length packet after an image that needs none";
        } else if(dataAfterZeroLengthPacket_) {
            problem = "image data after the zero-length packet";
        } else if(check_) {
            // The check sees only images whose transfers were in order. It runs with mutex_ held,
            // so it must not call this object's locking accessors.
            problem = check_(image_);
        }
        // Without a bus or a booted model the ROM takes the image but does not re-enumerate; that
        // counts neither as a boot nor as a problem.
        if(!problem.empty() || bus_ == nullptr || !makeBooted_) {
            if(!problem.empty()) problems_.push_back(problem);
            return;
        }
        ++boots_;
        spec = bootedSpec_;
        spec.serial = serial();
    }
    // Done unlocked so that makeBooted_ and the new model's attached() may call the ROM's
    // accessors, for instance boots(), which already includes this boot.
    bus_->replace(id_, spec, makeBooted_());
}

// Pipe device -----------------------------------------------------------------------------------------

FakePipeDevice::FakePipeDevice(std::function<Pipes()> connect, int openResult) : connect_(std::move(connect)), openResult_(openResult) {}

FakePipeDevice::~FakePipeDevice() {
    closePipes();
}

int FakePipeDevice::open() {
    if(openResult_ != 0) return openResult_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first handle clears an earlier shutdown. A second handle opened beside a shut-down
    // one stays down until all are closed.
    if(handles_++ == 0) down_ = false;
    return 0;
}

void FakePipeDevice::close() {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whether this was the last handle is decided under the lock, but closePipes() locks
        // mutex_ itself and so has to run after the block.
        last = --handles_ == 0;
    }
    if(last) closePipes();
}

void FakePipeDevice::closePipes() {
    std::lock_guard<std::mutex> lock(mutex_);
    if(pipes_.toDevice >= 0) ::close(pipes_.toDevice);
    // Both directions may share one socket. Closing its number twice could hit a descriptor that
    // another thread has just been given.
    if(pipes_.toHost >= 0 && pipes_.toHost != pipes_.toDevice) ::close(pipes_.toHost);
    // Back to -1, so closing again does nothing and the next link transfer after a reopen connects
    // anew.
    pipes_ = Pipes{};
    if(wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

// Connects on first use and hands out copies of the descriptors, so a transfer can block without
// holding mutex_; shutdown() needs that lock to wake it. A connect that yields no descriptors is
// tried again by the next transfer.
bool FakePipeDevice::ensureConnected(Pipes& pipes, int& wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if(down_) return false;
    if(pipes_.toDevice < 0) {
        pipes_ = connect_();
        if(pipes_.toDevice < 0 || pipes_.toHost < 0) return false;
        wake_ = eventfd(0, EFD_CLOEXEC);
    }
    pipes = pipes_;
    wake = wake_;
    return true;
}

// The timeout bounds reads only; a write goes on until all bytes are sent or the link fails, and
// transferred then tells how many went out.
int FakePipeDevice::bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) {
    transferred = 0;
    if(endpoint != 0x01 && endpoint != 0x81) return LIBUSB_ERROR_PIPE;
    Pipes pipes;
    int wake = -1;
    if(!ensureConnected(pipes, wake)) return LIBUSB_ERROR_NO_DEVICE;
    if(endpoint == 0x01) {
        while(transferred < length) {
            // MSG_NOSIGNAL turns a peer that has gone into an error return in place of a SIGPIPE
            // that would end the process. The next line falls back to write() for descriptors that
            // are not sockets.
            ssize_t n = send(pipes.toDevice, data + transferred, static_cast<size_t>(length - transferred), MSG_NOSIGNAL);
            if(n < 0 && errno == ENOTSOCK) n = write(pipes.toDevice, data + transferred, static_cast<size_t>(length - transferred));
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) return LIBUSB_ERROR_NO_DEVICE;
            transferred += static_cast<int>(n);
        }
        return 0;
    }
    pollfd fds[2] = {{pipes.toHost, POLLIN, 0}, {wake, POLLIN, 0}};
    for(;;) {
        // As in libusb, a timeout of 0 means no limit, which poll() spells -1. An interrupted wait
        // starts over with the full timeout.
        const int rc = poll(fds, 2, timeoutMs == 0 ? -1 : static_cast<int>(timeoutMs));
        if(rc < 0 && errno == EINTR) continue;
        if(rc < 0) return LIBUSB_ERROR_IO;
        if(rc == 0) return LIBUSB_ERROR_TIMEOUT;
        // The wake is tested before the data, so after a shutdown even bytes that are already
        // waiting are not delivered. The eventfd is never read back, so it stays signalled for
        // every waiting read.
        if(fds[1].revents != 0) return LIBUSB_ERROR_NO_DEVICE;
        break;
    }
    ssize_t n;
    do {
        // Takes what is there, up to length: with 100 bytes waiting, a read of 512 succeeds with
        // 100. An end of stream counts as the device having gone.
        n = read(pipes.toHost, data, static_cast<size_t>(length));
    } while(n < 0 && errno == EINTR);
    if(n <= 0) return LIBUSB_ERROR_NO_DEVICE;
    transferred = static_cast<int>(n);
    return 0;
}

// Accepts every control transfer without effect, where the base class would refuse it with
// LIBUSB_ERROR_PIPE.
int FakePipeDevice::controlTransfer(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t) {
    return 0;
}

void FakePipeDevice::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops later transfers in ensureConnected(); those already waiting are woken below.
    down_ = true;
    if(wake_ >= 0) {
        const uint64_t one = 1;
        if(write(wake_, &one, sizeof(one)) != sizeof(one)) std::perror("eventfd");
    }
    // Ends a send that blocks on a full socket. The descriptors stay open until the last handle
    // closes, so a transfer still using its copies cannot meet a reused number.
    if(pipes_.toDevice >= 0) ::shutdown(pipes_.toDevice, SHUT_RDWR);
}

// Each failure in the lambda returns pipes with both descriptors at -1, which reaches the host as
// LIBUSB_ERROR_NO_DEVICE.
std::shared_ptr<FakePipeDevice> makeTcpBridgeDevice(int port) {
    return std::make_shared<FakePipeDevice>([port]() {
        FakePipeDevice::Pipes pipes;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(s < 0) return pipes;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(s);
            return pipes;
        }
        const int one = 1;
        // Small link packets go out at once and do not wait to be merged with later ones.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        pipes.toDevice = s;
        pipes.toHost = s;
        return pipes;
    });
}

}  // namespace testing
}  // namespace xlink
}  // namespace zel
