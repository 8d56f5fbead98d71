// The two stream bridges the pipeline build inserts where a link crosses between host and device.
#pragma once

#include <memory>

#include "zelvio/pipeline/node/internal/XLinkIn.hpp"
#include "zelvio/pipeline/node/internal/XLinkInHost.hpp"
#include "zelvio/pipeline/node/internal/XLinkOut.hpp"
#include "zelvio/pipeline/node/internal/XLinkOutHost.hpp"

namespace zel {
namespace node {
namespace internal {

/// Carries one device output to the host.
struct XLinkOutBridge {
    std::shared_ptr<XLinkOut> xLinkOut;
    std::shared_ptr<XLinkInHost> xLinkInHost;
};

/// Carries host data into one device input.
struct XLinkInBridge {
    std::shared_ptr<XLinkOutHost> xLinkOutHost;
    std::shared_ptr<XLinkIn> xLinkIn;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
