// Feeds a device's reply bytes to the RPC client and converts them to the typed value each device
// call expects. The first byte picks the call; every other byte is the reply as the link delivers
// it. A reply that does not read is an exception; crashes and undefined behaviour are faults.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/ConnectionInterface.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/ExternalFrameSyncRole.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {

using Slot = std::shared_ptr<zel::rpc::Client>;

template <typename T>
void checked(const Slot& slot) {
    (void)zel::rpc::callChecked<T>(slot, "fuzzed");
}

template <typename T>
void plain(const Slot& slot) {
    (void)zel::rpc::call(slot, "fuzzed").as<T>();
}

// The reply types of the device calls, as the device core reads them.
const std::vector<std::function<void(const Slot&)>>& conversions() {
    static const std::vector<std::function<void(const Slot&)>> table = {
        checked<bool>,
        checked<std::string>,
        checked<int>,
        checked<float>,
        checked<std::int64_t>,
        checked<std::tuple<bool, float>>,
        checked<std::tuple<bool, std::string>>,
        checked<zel::MemoryInfo>,
        checked<zel::ChipTemperature>,
        checked<zel::CpuUsage>,
        checked<zel::UsbSpeed>,
        checked<zel::ExternalFrameSyncRole>,
        checked<std::unordered_map<zel::CameraBoardSocket, std::string>>,
        checked<std::vector<zel::CameraBoardSocket>>,
        checked<std::vector<zel::ConnectionInterface>>,
        checked<std::vector<zel::CameraFeatures>>,
        checked<std::vector<zel::DeviceModelZoo>>,
        checked<std::vector<std::tuple<std::string, int, int>>>,
        checked<zel::EepromData>,
        checked<std::vector<std::uint8_t>>,
        plain<zel::DeviceProperties>,
        plain<std::tuple<bool, std::string>>,
        [](const Slot& slot) { (void)zel::rpc::call(slot, "fuzzed").as<nlohmann::json>().get<zel::CrashDumpQEL2::CrashReportCollection>(); },
        [](const Slot& slot) { zel::rpc::callCheckedVoid(slot, "fuzzed"); },
    };
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const auto& table = conversions();
    const auto& convert = table[data[0] % table.size()];
    const nanorpc::core::type::buffer reply(data + 1, data + size);
    const auto slot = std::make_shared<zel::rpc::Client>([&reply](nanorpc::core::type::buffer) { return reply; });
    try {
        convert(slot);
    } catch(const std::exception&) {
    }
    return 0;
}
