// The closed-device error shared by every remote call.
#include "zelvio/device/RpcCall.hpp"

namespace zel {
namespace rpc {

void throwDeviceClosed() {
    throw std::system_error(std::error_code(107, std::generic_category()), "Device already closed or disconnected");
}

}  // namespace rpc
}  // namespace zel
