// The one process-wide link-layer initialization of the connection layer.
#include "LinkInit.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/utility/Resources.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

void initializeLinkLayer() {
    static std::once_flag once;
    static XLinkGlobalHandler_t globalHandler{};
    std::call_once(once, [] {
        // The firmware packages start unpacking now, so that a boot finds them ready.
        Resources::getInstance();
        const auto status = XLinkInitialize(&globalHandler);
        if(status != X_LINK_SUCCESS) throw std::runtime_error(fmt::format("Couldn't initialize XLink: {}. ", XLinkErrorToStr(status)));
    });
}

}  // namespace zel
