// Feeds crash-dump archives to their reader: the gzip tar of metadata, extra values and either the
// crash reports or the core dump, as a user or a support tool hands it back. A read record is
// written again, so every value it kept goes through the writer too. A refusal is an exception; a
// crash, undefined behaviour or a member written outside the reader's temporary folder is a fault.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "zelvio/device/CrashDump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    std::unique_ptr<zel::CrashDump> dump;
    try {
        dump = zel::CrashDump::fromBytes(bytes);
    } catch(const std::exception&) {
        return 0;
    }
    std::vector<std::uint8_t> written;
    try {
        written = dump->toBytes();
    } catch(const std::exception&) {
        return 0;  // text that is not UTF-8 is refused by the writer
    }
    // What the library wrote itself must read back as it was.
    const auto again = zel::CrashDump::fromBytes(written);
    if(again->getPlatform() != dump->getPlatform() || again->extra != dump->extra || again->deviceId != dump->deviceId) std::abort();
    return 0;
}
