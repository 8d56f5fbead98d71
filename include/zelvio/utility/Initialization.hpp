// Library start-up: brings the library up once per process, on first use.
#pragma once

#include <string>

namespace zel {

/// Starts the library (logger, resources, link layer, profiling, telemetry) once; later calls return
/// true at once. Never installs the crash-signal handler.
bool initialize();

/// As above, handing the Java VM pointer that libusb needs on Android.
bool initialize(void* javavm);

/// As above, logging `additionalInfo` at debug level and installing the crash-signal handler when
/// `installSignalHandler` is set and ZELVIO_INSTALL_SIGNAL_HANDLER is not "0".
bool initialize(const char* additionalInfo, bool installSignalHandler = false, void* javavm = nullptr);
bool initialize(const std::string& additionalInfo, bool installSignalHandler = false, void* javavm = nullptr);

}  // namespace zel
