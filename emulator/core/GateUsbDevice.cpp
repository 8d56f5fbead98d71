// The gate endpoint's framing over the fake bus: requests are collected transfer by transfer and
// answered with queued reply transfers.
#include "GateUsbDevice.hpp"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;

namespace {

// Carries the gate's requests and replies over two bulk endpoints of the fake USB bus.
// bulkTransfer gathers the host's writes into an 8-byte header and a payload, and requestComplete
// hands the finished request to GateService. The answer is queued as separate transfers, which the
// host's reads take off one at a time, waiting if none is there. mutex_ guards the collected
// request and the queue, and it is not held during calls into the service.
constexpr std::uint8_t kGateOut = 0x03;
constexpr std::uint8_t kGateIn = 0x83;
constexpr int kIdentityCommand = 12;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for(int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

GateUsbDevice::GateUsbDevice(GateService& service, std::string serial, int platformWord)
    : service_(service), serial_(std::move(serial)), platformWord_(platformWord) {}

xlink::testing::FakeUsbDeviceSpec GateUsbDevice::spec(std::string serial) {
    xlink::testing::FakeUsbDeviceSpec s;
    s.vendorId = 0x05C6;
    s.productId = 0x901D;
    s.serial = std::move(serial);
    auto interfaces = xlink::testing::FakeUsbDeviceSpec::linkInterfaces();
    xlink::UsbInterfaceDesc gate;
    gate.number = 2;
    gate.endpoints = {{kGateOut, LIBUSB_TRANSFER_TYPE_BULK, 512}, {kGateIn, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    interfaces.push_back(gate);
    s.interfaces = interfaces;
    return s;
}

void GateUsbDevice::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A read that is waiting wakes at once, and both directions then answer
    // LIBUSB_ERROR_NO_DEVICE.
    down_ = true;
    changed_.notify_all();
}

void GateUsbDevice::clearReplies() {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.clear();
}

std::vector<std::vector<std::uint8_t>> GateUsbDevice::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int GateUsbDevice::bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned timeoutMs) {
    transferred = 0;
    if(endpoint == kGateOut) {
        bool complete = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(down_) return LIBUSB_ERROR_NO_DEVICE;
            received_.emplace_back(data, data + length);
            transferred = length;
            if(!inPayload_) {
                // The header may arrive in pieces; until 8 bytes are there the write succeeds and
                // nothing else happens. Bytes 0 to 3 are the command, 4 to 7 the payload length.
                header_.insert(header_.end(), data, data + length);
                if(header_.size() < 8) return 0;
                expected_ = le32(header_.data() + 4);
                const auto command = static_cast<int>(le32(header_.data()));
                // Commands without a payload (status, version, identity) are complete with the header.
                const bool hasPayload = command != 8 && command != 9 && command != kIdentityCommand;
                inPayload_ = hasPayload;
                payload_.clear();
                complete = !hasPayload;
            } else {
                payload_.insert(payload_.end(), data, data + length);
                complete = payload_.size() >= expected_;
            }
        }
        // Called after the lock is released because requestComplete takes the same mutex. It runs
        // inside the host's write, so a reply is queued by the time that write returns.
        if(complete) requestComplete();
        return 0;
    }
    if(endpoint != kGateIn) return LIBUSB_ERROR_PIPE;
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout of 0 means no limit in libusb; here it is capped at 60 seconds. The predicate also
    // covers a reply queued before the read began.
    const bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs == 0 ? 60000 : timeoutMs), [&] { return down_ || !replies_.empty(); });
    // Tested before the queue is touched, since the wait also succeeds on shutdown, when there may
    // be no front element.
    if(down_) return LIBUSB_ERROR_NO_DEVICE;
    if(!ready) return LIBUSB_ERROR_TIMEOUT;
    auto next = std::move(replies_.front());
    replies_.pop_front();
    // One read takes one queued transfer. The part beyond length is dropped with it: of 100 bytes
    // read into 64, the other 36 are lost.
    const int n = std::min(length, static_cast<int>(next.size()));
    std::memcpy(data, next.data(), static_cast<std::size_t>(n));
    transferred = n;
    return 0;
}

void GateUsbDevice::reply(const GateReply& r, bool withBody, const std::string& body) {
    // Fetched before mutex_ is taken, so the service's lock is not acquired while this one is
    // held.
    const json faults = service_.faults();
    if(r.noReply) return;
    std::vector<std::uint8_t> header;
    const bool failed = r.status != 200;
    putLe32(header, failed ? 1u : 0u);
    // A failed request announces no body, so the host learns only the status word 1 and not the
    // error text.
    std::uint32_t length = withBody && !failed ? static_cast<std::uint32_t>(body.size()) : 0;
    // With this fault the header announces a length of the test's choice and the body is not
    // queued, so a host that goes by the word waits for data that does not come.
    if(faults.contains("bodyLength")) length = faults["bodyLength"].get<std::uint32_t>();
    putLe32(header, length);
    if(faults.value("shortTransfer", false)) header.resize(4);
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(header);
    if(withBody && !failed && !faults.contains("bodyLength")) replies_.emplace_back(body.begin(), body.end());
    changed_.notify_all();
}

void GateUsbDevice::requestComplete() {
    std::vector<std::uint8_t> header;
    std::string payload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving the request out and resetting the state first lets the next request be collected
        // while this one is answered from local copies.
        header.swap(header_);
        payload.assign(payload_.begin(), payload_.end());
        payload_.clear();
        inPayload_ = false;
    }
    const auto command = static_cast<int>(le32(header.data()));
    switch(command) {
        case 2: {
            const auto r = service_.create(payload);
            reply(r, true, r.body);
            break;
        }
        case 3: reply(service_.start(payload), false, {}); break;
        case 4: {
            // The id's length, the id, then the package.
            GateReply r{400, "short upload"};
            if(payload.size() >= 4) {
                const std::uint32_t idLength = le32(reinterpret_cast<const std::uint8_t*>(payload.data()));
                // The 64-bit sum matters: in 32 bits an idLength of 0xFFFFFFFF would wrap to 3 and
                // pass. For session-1 the length is 9 and the package starts at 13.
                if(4ull + idLength <= payload.size()) r = service_.upload(payload.substr(4, idLength), payload.substr(4 + idLength), "usb");
            }
            reply(r, false, {});
            break;
        }
        case 5: reply(service_.stop(payload), false, {}); break;
        case 6: reply(service_.destroy(payload), false, {}); break;
        case 7: reply(service_.remove(payload), false, {}); break;
        case 8: {
            const auto r = service_.status();
            reply(r, true, r.body);
            break;
        }
        case 9: {
            const auto r = service_.version();
            reply(r, true, r.body);
            break;
        }
        case 10: {
            const auto r = service_.state(payload);
            reply(r, true, r.body);
            break;
        }
        case 11: {
            // The session id is the part of the path between "sessions/" and "/core_dump".
            const std::string prefix = "/api/v1/sessions/";
            const std::string suffix = "/core_dump";
            GateReply r{404, "no such file"};
            // The strict size test asks for at least one id character and keeps prefix and suffix
            // from overlapping. /api/v1/sessions/session-1/core_dump has 17 + 9 + 10 characters
            // and yields the 9 in the middle.
            if(payload.rfind(prefix, 0) == 0 && payload.size() > prefix.size() + suffix.size()
               && payload.compare(payload.size() - suffix.size(), suffix.size(), suffix) == 0) {
                r = service_.coreDump(payload.substr(prefix.size(), payload.size() - prefix.size() - suffix.size()));
            }
            const std::string body = r.status == 200 ? json({{"filename", r.filename.value_or("")}, {"data", r.file}}).dump() : std::string();
            reply(r, true, body);
            break;
        }
        case kIdentityCommand: {
            // Serial, a NUL, then state, protocol and platform words.
            std::string body = serial_;
            body.push_back('\0');
            std::vector<std::uint8_t> words;
            putLe32(words, X_LINK_GATE);
            putLe32(words, X_LINK_USB_EP);
            putLe32(words, static_cast<std::uint32_t>(platformWord_));
            body.append(words.begin(), words.end());
            std::vector<std::uint8_t> header8;
            putLe32(header8, 0);
            putLe32(header8, static_cast<std::uint32_t>(body.size()));
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back(header8);
            replies_.emplace_back(body.begin(), body.end());
            changed_.notify_all();
            break;
        }
        default: reply({400, "unknown command"}, false, {}); break;
    }
}

}  // namespace emulator
}  // namespace zel
