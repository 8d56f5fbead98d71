// Library start-up: the once-only body that brings up the logger, resources, link layer and telemetry.
#include "zelvio/utility/Initialization.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <backward.hpp>

#include "utility/InitializationDetail.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/utility/Telemetry.hpp"
#include "zelvio/utility/XLinkGlobalProfilingLogger.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

namespace {

constexpr const char* kContainerHint =
    "If running in a container, make sure that the following is set: \"-v /dev/bus/usb:/dev/bus/usb --device-cgroup-rule='c 189:* rmw'\"";

// The link layer keeps a pointer to this record for the life of the process.
XLinkGlobalHandler_t& globalHandler() {
    static XLinkGlobalHandler_t handler{};
    return handler;
}

std::unique_ptr<backward::SignalHandling>& crashHandler() {
    static std::unique_ptr<backward::SignalHandling> handler;
    return handler;
}


bool runStartUp(const char* additionalInfo, bool installSignalHandler, void* javavm) {
    auto& logger = Logging::getInstance().logger;
    const std::string signalHandlerSetting = utility::getEnvAs<std::string>("ZELVIO_INSTALL_SIGNAL_HANDLER", "", logger);
    if(installSignalHandler && signalHandlerSetting != "0") crashHandler() = std::make_unique<backward::SignalHandling>();

    const std::string javavmText = utility::getEnvAs<std::string>("ZELVIO_LIBUSB_ANDROID_JAVAVM", "", logger);
    if(javavm == nullptr && !javavmText.empty()) {
        unsigned long value = 0;
        if(std::sscanf(javavmText.c_str(), "%lu", &value) == 1) javavm = reinterpret_cast<void*>(value);
    }
    if(additionalInfo != nullptr && additionalInfo[0] != '\0') logger.debug("{}", additionalInfo);
    logger.debug("Library information - version: {}, commit: {} from {}, build: {}, libusb enabled: {}", LIBRARY_VERSION, build::commitHash(),
                 build::commitDateTime(), detail::buildDateTime(), true);

    Resources::getInstance();

    XLinkGlobalHandler_t& handler = globalHandler();
    handler.platformOptions = javavm;
    handler.preserved1 = 0;
    const XLinkError_t rc = XLinkInitialize(&handler);
    if(rc != X_LINK_SUCCESS) {
        const std::string message = detail::initFailureMessage(rc);
        logger.debug("Initialize failed - {}", message);
        throw std::runtime_error(message);
    }
    if(!XLinkIsProtocolInitialized(X_LINK_USB_VSC)) logger.warn("USB protocol not available - {}", kContainerHint);
    XLinkProfStart();
    if(utility::getEnvAs<std::string>("ZELVIO_PROFILING", "", logger) == "1") XLinkGlobalProfilingLogger::getInstance().enable(true);
    __atomic_store_n(&mvLogLevel_default, detail::xlinkLevelFromText(utility::getEnvAs<std::string>("XLINK_LEVEL", "", logger)), __ATOMIC_RELAXED);
    logger.debug("Initialize - finished");
    auto& telemetry = utility::Telemetry::getInstance();
    telemetry.init();
    return true;
}

}  // namespace

namespace detail {

// The build time: "Dec 17 2026" and "19:25:41" of the compiler as "2026-12-17 19:25:41 +0000".
std::string buildDateTime() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;
    int month = 0;
    for(int i = 0; i < 12; ++i) {
        if(std::strncmp(date, months[i], 3) == 0) month = i + 1;
    }
    int day = 0;
    int year = 0;
    std::sscanf(date + 4, "%d %d", &day, &year);
    char out[40];
    std::snprintf(out, sizeof(out), "%04d-%02d-%02d %s +0000", year, month, day, __TIME__);
    return out;
}

}  // namespace detail

namespace detail {

int xlinkLevelFromText(const std::string& text) {
    if(text == "debug") return 0;
    if(text == "info") return 1;
    if(text == "warn") return 2;
    if(text == "error") return 3;
    if(text == "off") return 5;
    return 4;
}

std::string initFailureMessage(int code) {
    std::string message = std::string("Couldn't initialize XLink: ") + XLinkErrorToStr(static_cast<XLinkError_t>(code)) + ". ";
    if(code == X_LINK_INIT_USB_ERROR) message += kContainerHint;
    return message;
}

bool crashHandlerInstalled() {
    return crashHandler() != nullptr;
}

}  // namespace detail

bool initialize() {
    return initialize(nullptr, false, nullptr);
}

bool initialize(void* javavm) {
    return initialize(nullptr, false, javavm);
}

bool initialize(const std::string& additionalInfo, bool installSignalHandler, void* javavm) {
    return initialize(additionalInfo.c_str(), installSignalHandler, javavm);
}

bool initialize(const char* additionalInfo, bool installSignalHandler, void* javavm) {
    // A throwing start-up leaves the guard unset, so the next call runs the whole body again.
    static const bool done = runStartUp(additionalInfo, installSignalHandler, javavm);
    return done;
}

}  // namespace zel
