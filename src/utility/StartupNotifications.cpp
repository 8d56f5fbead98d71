// Startup notices: without a notice source address there is nothing to fetch.
#include "zelvio/utility/StartupNotifications.hpp"

namespace zel {
namespace utility {

void printStartupNotifications(const std::string& libraryVersion,
                               Platform platform,
                               XLinkProtocol_t protocol,
                               const std::string& osVersion,
                               const std::string& productName,
                               const std::atomic<bool>* cancel) {
    // The notice document's base address is empty by default, and an empty address means off.
    (void)libraryVersion;
    (void)platform;
    (void)protocol;
    (void)osVersion;
    (void)productName;
    (void)cancel;
}

}  // namespace utility
}  // namespace zel
