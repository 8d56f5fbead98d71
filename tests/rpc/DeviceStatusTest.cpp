// Status records and enumerations as replies of the device, written by python3-msgpack and by our
// own dispatcher, read through the checked call helper.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/PythonOracle.hpp"
#include "zelvio/LogLevel.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/ConnectionInterface.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/ExternalFrameSyncRole.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/RpcCall.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// A device whose next reply value is the Python expression given, wrapped as [true, "", value].
struct PythonDevice {
    Bytes reply;
    std::shared_ptr<zel::rpc::Client> client = std::make_shared<zel::rpc::Client>([this](Bytes) { return reply; });

    void answer(const std::string& value) {
        reply = zel::test::fromHex(zel::test::runPython("import msgpack, sys\nsys.stdout.write(msgpack.packb([1, 2, 1, [True, '', " + value + "]]).hex())\n"));
    }
    template <typename T>
    T call(const std::string& method) {
        return zel::rpc::callChecked<T>(client, method);
    }
};
}  // namespace

TEST(DeviceStatus, ResourceRecords) {
    PythonDevice device;
    device.answer("{'remaining': 1, 'used': 2, 'total': 3}");
    auto memory = device.call<zel::MemoryInfo>("getDdrUsage");
    EXPECT_EQ(std::make_tuple(memory.remaining, memory.used, memory.total), std::make_tuple(1, 2, 3));
    device.answer("{'remaining': 1, 'used': 2.0, 'total': 3}");
    EXPECT_EQ(device.call<zel::MemoryInfo>("getCmxUsage").used, 2) << "a float number is taken";

    device.answer("{'css': 40.5, 'mss': 41, 'upa': 42, 'dss': 43, 'average': 41.5, 'extra': 'ignored'}");
    auto temperature = device.call<zel::ChipTemperature>("getChipTemperature");
    EXPECT_EQ(temperature.css, 40.5f);
    EXPECT_EQ(temperature.average, 41.5f);
    device.answer("{'css': 40.5, 'mss': 41, 'dss': 43, 'average': 41.5}");
    try {
        device.call<zel::ChipTemperature>("getChipTemperature");
        ADD_FAILURE();
    } catch(const json::out_of_range& e) {
        EXPECT_STREQ(e.what(), "[json.exception.out_of_range.403] key 'upa' not found");
    }

    device.answer("{'average': 0.25, 'msTime': 1000}");
    auto cpu = device.call<zel::CpuUsage>("getLeonCssCpuUsage");
    EXPECT_EQ(cpu.average, 0.25f);
    EXPECT_EQ(cpu.msTime, 1000);
}

TEST(DeviceStatus, EnumerationsAndShapes) {
    PythonDevice device;
    // Enumerations take any number, known or not.
    device.answer("7");
    EXPECT_EQ(static_cast<int>(device.call<zel::ExternalFrameSyncRole>("getExternalFrameSyncRole")), 7);
    device.answer("7");
    EXPECT_EQ(static_cast<int>(device.call<zel::UsbSpeed>("getUsbSpeed")), 7);
    device.answer("4");
    EXPECT_EQ(device.call<zel::LogLevel>("getLogLevel"), zel::LogLevel::ERR);
    device.answer("[-1, 0, 2]");
    EXPECT_EQ(device.call<std::vector<zel::CameraBoardSocket>>("getConnectedCameras"),
              (std::vector<zel::CameraBoardSocket>{zel::CameraBoardSocket::AUTO, zel::CameraBoardSocket::CAM_A, zel::CameraBoardSocket::CAM_C}));
    device.answer("[0, 1]");
    EXPECT_EQ(device.call<std::vector<zel::ConnectionInterface>>("getConnectionInterfaces").size(), 2u);
    device.answer("[1, 10, 42]");
    const auto models = device.call<std::vector<zel::DeviceModelZoo>>("getSupportedDeviceModels");
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(zel::toString(models[0]), "NEURAL_DEPTH_LARGE");
    EXPECT_EQ(zel::toString(models[1]), "TOF_NEURAL_FUSION_672X804");
    EXPECT_EQ(zel::toString(models[2]), "42");
    device.answer("True");
    EXPECT_THROW(device.call<zel::LogLevel>("getLogLevel"), json::type_error) << "an enumeration needs a number";

    using IrDrivers = std::vector<std::tuple<std::string, int, int>>;
    device.answer("[]");
    EXPECT_TRUE(device.call<IrDrivers>("getIrDrivers").empty());
    device.answer("[['laser', 1, 2], ['flood', 3, 4]]");
    EXPECT_EQ(device.call<IrDrivers>("getIrDrivers"), (IrDrivers{{"laser", 1, 2}, {"flood", 3, 4}}));
    device.answer("[['laser', 1]]");
    EXPECT_THROW(device.call<IrDrivers>("getIrDrivers"), json::out_of_range) << "a tuple shorter than its positions";
    device.answer("1234567890123");
    EXPECT_EQ(device.call<std::int64_t>("getProcessMemoryUsage"), 1234567890123);
}

TEST(DeviceStatus, DispatcherAnswersRecords) {
    zel::rpc::Server server;
    server.handle("getDdrUsage", [] { return std::make_tuple(true, std::string(), zel::MemoryInfo{5, 6, 11}); });
    server.handle("getChipTemperature", [] { return std::make_tuple(true, std::string(), zel::ChipTemperature{1, 2, 3, 4, 2.5f}); });
    auto client = std::make_shared<zel::rpc::Client>([&](Bytes request) { return server.execute(request); });
    EXPECT_EQ(zel::rpc::callChecked<zel::MemoryInfo>(client, "getDdrUsage").total, 11);
    EXPECT_EQ(zel::rpc::callChecked<zel::ChipTemperature>(client, "getChipTemperature").average, 2.5f);
}
