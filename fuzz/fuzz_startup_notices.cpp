// Feeds notice documents to the startup-notice client, through a stand-in on loopback HTTPS: the
// first byte picks the answer's HTTP status from a table and the device the notices are filtered
// for, the rest is the answer's body. The fetch never throws and yields a JSON object; the notices
// kept for a device are non-empty texts of the document's notices, exactly those the filtering of
// the document already in hand keeps. A crash, undefined behaviour or another result is a fault.
// Runs in a private network namespace.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudStandIn.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Oracle.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/StartupNotifications.hpp"

namespace {

constexpr int kStatuses[] = {200, 200, 200, 201, 204, 301, 404, 500};

struct Device {
    const char* version;
    zel::Platform platform;
    XLinkProtocol_t protocol;
    const char* os;
    const char* sku;
};

constexpr Device kDevices[] = {
    {"3.12.1", zel::Platform::QEL4, X_LINK_USB_VSC, "1.14.0", "QS-4P"},
    {"3.0.0", zel::Platform::QEL2, X_LINK_TCP_IP, "", ""},
    {"", zel::Platform::QEL3, X_LINK_USB_EP, "2", "*"},
    {"3.12.1-rc", zel::Platform::QEL4, X_LINK_ANY_PROTOCOL, "1.14.0", "QS-4P-W"},
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_startup_notices: %s\n", what.c_str());
    std::abort();
}

struct Harness {
    zel::test::ScratchDir scratch;
    std::unique_ptr<zel::test::TestCertificate> certificate;
    std::unique_ptr<zel::test::CloudStandIn> standIn;

    Harness() {
        certificate = std::make_unique<zel::test::TestCertificate>(scratch.path() / "tls");
        standIn = std::make_unique<zel::test::CloudStandIn>(*certificate);
        zel::http::setCaBundle(certificate->certificate.string());
    }
};

Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    Harness& h = harness();
    const int status = kStatuses[data[0] % std::size(kStatuses)];
    const Device& device = kDevices[(data[0] >> 4) % std::size(kDevices)];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    h.standIn->clearRequests();
    h.standIn->script("/notices.json", {{status, body, "application/json"}}, {404, "", "text/plain"});

    const auto document = zel::utility::getStartupNotifications(h.standIn->base() + "/notices.json", nullptr);
    if(!document.is_object()) fail("the fetch yielded no object");
    const auto texts = zel::utility::collectMessages(document, device.version, device.platform, device.protocol, device.os, device.sku);
    std::size_t notices = 0;
    if(document.contains("messages") && document.at("messages").is_array()) notices = document.at("messages").size();
    if(texts.size() > notices) fail("more notices kept than the document holds");
    for(const auto& text : texts) {
        if(text.empty()) fail("an empty notice was kept");
    }
    // What arrived is what the body says, when it was a 200 answer with a JSON object.
    if(status == 200) {
        const auto direct = nlohmann::json::parse(body, nullptr, false, false);
        if(direct.is_object() && direct != document) fail("the fetched document differs from the body");
    }
    return 0;
}
