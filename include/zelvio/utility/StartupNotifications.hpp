// The notices printed when a device has been started.
#pragma once

#include <atomic>
#include <string>

#include "zelvio/common/Platform.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace utility {

/// Fetches the published notices that match these arguments and prints each to standard error,
/// stopping once `cancel` reads true. No notice source is configured in this build, so nothing is
/// fetched or printed.
void printStartupNotifications(const std::string& libraryVersion,
                               Platform platform,
                               XLinkProtocol_t protocol,
                               const std::string& osVersion,
                               const std::string& productName,
                               const std::atomic<bool>* cancel);

}  // namespace utility
}  // namespace zel
