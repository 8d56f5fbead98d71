// The notices printed when a device has been started.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/Platform.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace utility {

/// Fetches the notice document (ZELVIO_STARTUP_NOTIFICATIONS_URL, else the built-in address, a build
/// setting that is empty by default: then nothing is fetched), keeps the notices that match these
/// arguments and prints each to standard error, stopping once `cancel` reads true. `cancel` may be null.
void printStartupNotifications(const std::string& libraryVersion,
                               Platform platform,
                               XLinkProtocol_t protocol,
                               const std::string& osVersion,
                               const std::string& productName,
                               const std::atomic<bool>* cancel);

/// The document at `documentUrl` when it is a JSON object, else an empty object; never throws for
/// network or format errors. The request has a 5 s time-out and is aborted once `cancel` is set.
nlohmann::json getStartupNotifications(const std::string& documentUrl, const std::atomic<bool>* cancel);

/// The texts of the notices in `document` whose five filter lists all match, in document order.
std::vector<std::string> collectMessages(const nlohmann::json& document,
                                         const std::string& libraryVersion,
                                         Platform platform,
                                         XLinkProtocol_t protocol,
                                         const std::string& osVersion,
                                         const std::string& productName);

}  // namespace utility
}  // namespace zel
