// The host end the emulator tests drive it with: a link-layer connection, the RPC stream and the
// RPC client over it, as the device core builds them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/Wait.hpp"
#include "zelvio/LogLevel.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/ConnectionInterface.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/ExternalFrameSyncRole.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/RpcCall.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"

namespace emutest {

class HostLink {
   public:
    explicit HostLink(const zel::DeviceInfo& device, XLinkDeviceState_t expectedState = X_LINK_BOOTED);
    ~HostLink();

    /// Reply value of a raw call (the item after the reply header).
    template <typename... Args>
    nlohmann::json raw(const std::string& name, Args&&... args) {
        return zel::rpc::call(client, name, std::forward<Args>(args)...).template as<nlohmann::json>();
    }
    template <typename T, typename... Args>
    T checked(const std::string& name, Args&&... args) {
        return zel::rpc::callChecked<T>(client, name, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void checkedVoid(const std::string& name, Args&&... args) {
        zel::rpc::callCheckedVoid(client, name, std::forward<Args>(args)...);
    }

    std::shared_ptr<zel::XLinkConnection> connection;
    std::shared_ptr<zel::XLinkStream> rpcStream;
    std::shared_ptr<zel::rpc::Client> client;
};

/// Runs /usr/bin/python3 with `script` (standard input from the file `input` when given) and
/// returns its standard output; throws when it fails.
std::string python(const std::string& script, const std::string& input = "");

/// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = zel::test::patience()) {
    return zel::test::waitUntil(condition, timeout, std::chrono::milliseconds(10));
}

}  // namespace emutest
