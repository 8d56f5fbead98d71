// Feeds the configuration documents the library reads from a device or a user's file: the
// bootloader configuration a device keeps in its flash (read with its getters and written back),
// the recording settings of a ZELVIO_RECORD file, and a model description YAML file. The first byte
// picks the reader. A refusal is an exception; a crash or undefined behaviour is a fault.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace {

const std::filesystem::path& yamlPath() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-config");
    static const std::filesystem::path path = folder.path() / "model.yaml";
    return path;
}

template <typename Call>
void attempt(Call call) {
    try {
        call();
    } catch(const std::exception&) {
    }
}

void readBootloaderConfig(const nlohmann::json& document) {
    const auto config = zel::DeviceBootloader::Config::fromJson(document);
    attempt([&] { (void)config.isStaticIPV4(); });
    attempt([&] { (void)config.getIPv4(); });
    attempt([&] { (void)config.getIPv4Mask(); });
    attempt([&] { (void)config.getIPv4Gateway(); });
    attempt([&] { (void)config.getDnsIPv4(); });
    attempt([&] { (void)config.getDnsAltIPv4(); });
    attempt([&] { (void)config.getUsbTimeout(); });
    attempt([&] { (void)config.getNetworkTimeout(); });
    attempt([&] { (void)config.getUsbMaxSpeed(); });
    attempt([&] { (void)config.getMacAddress(); });
    (void)zel::DeviceBootloader::Config::fromJson(config.toJson()).toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const std::uint8_t kind = data[0] % 3;
    ++data;
    --size;
    try {
        if(kind == 2) {
            std::ofstream(yamlPath(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
            const auto description = zel::NNModelDescription::fromYamlFile(yamlPath());
            (void)description.check();
            (void)description.toString();
            return 0;
        }
        const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
        if(document.is_discarded()) return 0;
        if(kind == 0) {
            readBootloaderConfig(document);
        } else {
            zel::RecordConfig config;
            from_json(document, config);
            nlohmann::json again;
            to_json(again, config);
            (void)again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    } catch(const std::exception&) {
    }
    return 0;
}
