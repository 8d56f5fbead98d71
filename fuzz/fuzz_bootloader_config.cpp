// Feeds a bootloader configuration as the device answers it (BSON, or JSON text when the first byte
// is 1) to the configuration reader, then reads every field back and writes the record out again,
// as the configuration tools do. A document that does not read is an exception (the device reader
// also refuses one the BSON reader gives up on without an error, and only an object is a record);
// a crash or undefined behaviour is a fault, and so is a record that reads but does not write back
// out as JSON and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "zelvio/device/DeviceBootloader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    nlohmann::json document;
    try {
        document = data[0] == 1 ? nlohmann::json::parse(data + 1, data + size) : nlohmann::json::from_bson(data + 1, data + size);
    } catch(const nlohmann::json::exception&) {
        return 0;
    }
    if(!document.is_object()) return 0;
    zel::DeviceBootloader::Config config;
    try {
        config = zel::DeviceBootloader::Config::fromJson(document);
    } catch(const std::exception&) {
        return 0;
    }
    (void)config.isStaticIPV4();
    (void)config.getIPv4();
    (void)config.getIPv4Mask();
    (void)config.getIPv4Gateway();
    (void)config.getDnsIPv4();
    (void)config.getDnsAltIPv4();
    (void)config.getUsbTimeout();
    (void)config.getNetworkTimeout();
    (void)config.getUsbMaxSpeed();
    (void)config.getMacAddress();
    try {
        const auto written = config.toJson();
        (void)zel::DeviceBootloader::Config::fromJson(written);
        try {
            // A key the BSON form cannot hold (a NUL in it) is refused when the record is flashed.
            (void)nlohmann::json::to_bson(written);
        } catch(const nlohmann::json::exception&) {
        }
    } catch(const std::exception& e) {
        std::fprintf(stderr, "fuzz_bootloader_config: the record does not write back: %s\n", e.what());
        std::abort();  // a record that read must write back out and read again
    }
    return 0;
}
