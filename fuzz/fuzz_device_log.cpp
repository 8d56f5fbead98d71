// Feeds packets of the device's log stream to the host's reader: a batch of records decoded as the
// device wrote it, each printed through the device logger (with colour, at every level) as the log
// thread does. A batch that does not decode is an exception; a crash or undefined behaviour (a
// record's time or colour range taken as it came) is a fault.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>

#include "device/DeviceImpl.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

zel::DeviceLogger& deviceLogger() {
    static std::FILE* sinkFile = std::fopen("/dev/null", "w");
    static zel::DeviceLogger logger("device",
                                    std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>>(sinkFile, spdlog::color_mode::always));
    static const bool configured = [] {
        logger.set_level(spdlog::level::trace);
        logger.set_pattern("[device] [%E.%e] [%n] [%^%l%$] %v");
        return true;
    }();
    (void)configured;
    return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<zel::LogMessage> batch;
    try {
        zel::utility::deserializeNop(std::vector<std::uint8_t>(data, data + size), batch);
    } catch(const std::exception&) {
        return 0;
    }
    for(const auto& record : batch) deviceLogger().emitDeviceRecord(record);
    return 0;
}
