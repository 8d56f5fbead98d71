// Startup notices: one small JSON document fetched per started device, filtered by library version,
// platform, link, OS version and product, and printed to standard error.
#include "zelvio/utility/StartupNotifications.hpp"

#include <cstdio>

#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Logging.hpp"

// Build setting: the built-in document address; empty keeps notices off.
#ifndef ZELVIO_STARTUP_NOTIFICATIONS_ADDRESS
#define ZELVIO_STARTUP_NOTIFICATIONS_ADDRESS ""
#endif

namespace zel {
namespace utility {
namespace {

std::string platformName(Platform platform) {
    switch(platform) {
        case Platform::QEL2:
            return "QEL2";
        case Platform::QEL3:
            return "QEL3";
        case Platform::QEL4:
            return "QEL4";
    }
    return "";
}

std::string protocolWord(XLinkProtocol_t protocol) {
    switch(protocol) {
        case X_LINK_USB_VSC:
        case X_LINK_USB_CDC:
        case X_LINK_USB_EP:
            return "usb";
        case X_LINK_TCP_IP:
            return "tcpip";
        default:
            return "";
    }
}

// A pattern ending in "*" matches every value beginning with the rest; any other only itself.
bool matches(const std::string& pattern, const std::string& value) {
    if(!pattern.empty() && pattern.back() == '*') return value.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == value;
}

// Present, an array of non-empty strings, and empty or holding one pattern that matches.
bool filterAccepts(const nlohmann::json& notice, const char* key, const std::string& value) {
    const auto it = notice.find(key);
    if(it == notice.end() || !it->is_array()) return false;
    bool any = false;
    for(const auto& pattern : *it) {
        if(!pattern.is_string() || pattern.get_ref<const std::string&>().empty()) return false;
        any = any || matches(pattern.get_ref<const std::string&>(), value);
    }
    return it->empty() || any;
}

bool stopped(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

}  // namespace

std::vector<std::string> collectMessages(const nlohmann::json& document,
                                         const std::string& libraryVersion,
                                         Platform platform,
                                         XLinkProtocol_t protocol,
                                         const std::string& osVersion,
                                         const std::string& productName) {
    std::vector<std::string> texts;
    if(!document.is_object()) return texts;
    const auto messages = document.find("messages");
    if(messages == document.end() || !messages->is_array()) return texts;
    const std::pair<const char*, std::string> filters[] = {
        {"zelvioVersions", libraryVersion},
        {"platforms", platformName(platform)},
        {"protocols", protocolWord(protocol)},
        {"osVersions", osVersion},
        {"deviceSKUs", productName},
    };
    for(const auto& notice : *messages) {
        if(!notice.is_object()) continue;
        const auto message = notice.find("message");
        if(message == notice.end() || !message->is_string() || message->get_ref<const std::string&>().empty()) continue;
        bool accepted = true;
        for(const auto& [key, value] : filters) accepted = accepted && filterAccepts(notice, key, value);
        if(accepted) texts.push_back(message->get<std::string>());
    }
    return texts;
}

nlohmann::json getStartupNotifications(const std::string& documentUrl, const std::atomic<bool>* cancel) {
    if(documentUrl.empty() || stopped(cancel)) return nlohmann::json::object();
    try {
        http::Session session;
        session.setUrl(documentUrl);
        session.setTimeout(std::chrono::milliseconds(5000));
        const http::ProgressCallback progress([cancel](std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::intptr_t) { return !stopped(cancel); });
        session.setProgressCallback(&progress);
        const auto response = session.Get();
        if(stopped(cancel)) return nlohmann::json::object();
        if(response.error.code != http::ErrorCode::OK || response.status_code != 200) {
            logger::debug("Startup notification request failed: HTTP {}, {}", response.status_code, response.error.message);
            return nlohmann::json::object();
        }
        auto document = nlohmann::json::parse(response.text, nullptr, true, false);
        return document.is_object() ? document : nlohmann::json::object();
    } catch(const std::exception& e) {
        logger::debug("Startup notification request failed: {}", e.what());
        return nlohmann::json::object();
    }
}

void printStartupNotifications(const std::string& libraryVersion,
                               Platform platform,
                               XLinkProtocol_t protocol,
                               const std::string& osVersion,
                               const std::string& productName,
                               const std::atomic<bool>* cancel) {
    const std::string address = getEnvAs("ZELVIO_STARTUP_NOTIFICATIONS_URL", std::string(ZELVIO_STARTUP_NOTIFICATIONS_ADDRESS), true);
    const auto document = getStartupNotifications(address, cancel);
    for(const auto& text : collectMessages(document, libraryVersion, platform, protocol, osVersion, productName)) {
        if(stopped(cancel)) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
}

}  // namespace utility
}  // namespace zel
