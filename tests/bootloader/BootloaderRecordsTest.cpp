// Oracles: python3's struct (every wire message), socket.inet_aton (IPv4 words) and bson (the
// configuration document); the documented byte vectors and djb2 values.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "device/DeviceBootloaderImpl.hpp"
#include "rpc/PythonOracle.hpp"
#include "zelvio/device/BootloaderStructure.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/SectionBootRecord.h"

namespace {

using namespace zel::bootloader;
using zel::DeviceBootloader;
using zel::test::runPython;
using zel::test::toHex;
using json = nlohmann::json;

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& message) {
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &message, sizeof(T));
    return out;
}

struct WireCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* python;  // struct.pack(...) of the same message
};

std::vector<WireCase> wireCases() {
    request::UpdateFlash updateFlash;
    updateFlash.totalSize = 3000000;
    updateFlash.numPackets = 1;
    request::BootMemory boot;
    boot.totalSize = 5242881;
    boot.numPackets = 2;
    request::UpdateFlashEx2 ex2;
    ex2.memory = Memory::EMMC;
    ex2.offset = 0x800000;
    ex2.totalSize = 512;
    ex2.numPackets = 1;
    request::SetBootloaderConfig set;
    set.memory = Memory::FLASH;
    set.offset = 0x7FC000;
    set.totalSize = 300;
    set.numPackets = 1;
    request::GetBootloaderConfig get;
    get.memory = Memory::AUTO;
    get.offset = -1;
    get.maxSize = 0x4000;
    request::UpdateFlashBootHeader header;
    header.kind = request::UpdateFlashBootHeader::FAST;
    header.setting4 = 1LL << 40;
    header.setting2 = -2;
    header.setting3 = 3;
    header.setting1 = 4;
    header.gpioMode = 7;
    request::ReadFlash read;
    read.memory = Memory::FLASH;
    read.offset = 0x100000;
    read.totalSize = 4096;
    request::GetApplicationDetails app;
    app.memory = Memory::FLASH;
    request::GetMemoryDetails mem;
    mem.memory = Memory::EMMC;
    response::FlashComplete complete;
    complete.success = 1;
    std::strcpy(complete.errorMsg, "ok");
    response::FlashStatusUpdate update;
    update.progress = 0.5f;
    response::BootloaderVersion version;
    version.major = 0;
    version.minor = 0;
    version.patch = 29;
    response::BootloaderType type;
    type.type = Type::NETWORK;
    response::GetBootloaderConfig config;
    config.success = 1;
    config.totalSize = 77;
    config.numPackets = 1;
    response::BootloaderCommit commit;
    std::strcpy(commit.commit, "abc");
    response::ReadFlash readReply;
    readReply.success = 1;
    readReply.totalSize = 9;
    readReply.numPackets = 2;
    response::ApplicationDetails details;
    details.success = 1;
    details.hasApplication = 1;
    details.hasFirmwareVersion = 1;
    std::strcpy(details.firmwareVersion, "1.2.3");
    std::strcpy(details.applicationName, "app");
    response::MemoryDetails memory;
    memory.hasMemory = 1;
    memory.memory = 1;
    memory.memorySize = 8LL << 30;
    std::strcpy(memory.memoryInfo, "eMMC");
    response::IsUserBootloader user;
    user.isUserBootloader = 1;
    return {
        {"UsbRomBoot", bytesOf(request::UsbRomBoot{}), "struct.pack('<i', 0)"},
        {"UpdateFlash", bytesOf(updateFlash), "struct.pack('<iiII', 2, 1, 3000000, 1)"},
        {"GetBootloaderVersion", bytesOf(request::GetBootloaderVersion{}), "struct.pack('<i', 3)"},
        {"BootMemory", bytesOf(boot), "struct.pack('<iII', 4, 5242881, 2)"},
        {"UpdateFlashEx2", bytesOf(ex2), "struct.pack('<iiIII', 6, 1, 0x800000, 512, 1)"},
        {"GetBootloaderType", bytesOf(request::GetBootloaderType{}), "struct.pack('<i', 8)"},
        {"SetBootloaderConfig", bytesOf(set), "struct.pack('<iiqiII4x', 9, 0, 0x7FC000, 0, 300, 1)"},
        {"GetBootloaderConfig", bytesOf(get), "struct.pack('<iiqI4x', 10, -1, -1, 0x4000)"},
        {"GetBootloaderCommit", bytesOf(request::GetBootloaderCommit{}), "struct.pack('<i', 12)"},
        {"UpdateFlashBootHeader", bytesOf(header), "struct.pack('<iiqqiii4x', 13, 3, 1 << 40, -2, 3, 4, 7)"},
        {"ReadFlash", bytesOf(read), "struct.pack('<iiII', 14, 0, 0x100000, 4096)"},
        {"GetApplicationDetails", bytesOf(app), "struct.pack('<ii', 15, 0)"},
        {"GetMemoryDetails", bytesOf(mem), "struct.pack('<ii', 16, 1)"},
        {"IsUserBootloader", bytesOf(request::IsUserBootloader{}), "struct.pack('<i', 17)"},
        {"FlashComplete", bytesOf(complete), "struct.pack('<ii64s', 0, 1, b'ok')"},
        {"FlashStatusUpdate", bytesOf(update), "struct.pack('<if', 1, 0.5)"},
        {"BootloaderVersion", bytesOf(version), "struct.pack('<iIII', 2, 0, 0, 29)"},
        {"BootloaderType", bytesOf(type), "struct.pack('<ii', 3, 1)"},
        {"GetBootloaderConfig reply", bytesOf(config), "struct.pack('<ii64sII', 4, 1, b'', 77, 1)"},
        {"BootloaderCommit", bytesOf(commit), "struct.pack('<i64s', 7, b'abc')"},
        {"ReadFlash reply", bytesOf(readReply), "struct.pack('<ii64sII', 8, 1, b'', 9, 2)"},
        {"ApplicationDetails", bytesOf(details), "struct.pack('<ii64siii256s4096s', 9, 1, b'', 1, 1, 0, b'1.2.3', b'app')"},
        {"MemoryDetails", bytesOf(memory), "struct.pack('<iii4xq512s', 10, 1, 1, 8 << 30, b'eMMC')"},
        {"IsUserBootloader reply", bytesOf(user), "struct.pack('<ii', 11, 1)"},
    };
}

TEST(BootloaderWire, EveryMessageMatchesPythonStruct) {
    const auto cases = wireCases();
    std::string script = "import struct\n";
    for(const auto& c : cases) script += "print(" + std::string(c.python) + ".hex())\n";
    std::istringstream lines(runPython(script));
    for(const auto& c : cases) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(toHex(c.bytes), expected) << c.what;
    }
}

TEST(BootloaderWire, UpdateFlashForThreeMillionBytesHasTheDocumentedBytes) {
    request::UpdateFlash r;
    r.totalSize = 3000000;
    r.numPackets = zel::bootloaderPacketCount(3000000);
    EXPECT_EQ(toHex(bytesOf(r)), "0200000001000000c0c62d0001000000");
}

TEST(BootloaderWire, PacketCountRoundsUpPerFiveMebibytes) {
    const struct {
        std::size_t size;
        std::uint32_t packets;
    } cases[] = {{0, 0}, {1, 1}, {5242880, 1}, {5242881, 2}, {3 * 5242880, 3}, {3 * 5242880 + 1, 4}};
    for(const auto& c : cases) EXPECT_EQ(zel::bootloaderPacketCount(c.size), c.packets) << c.size;
}

TEST(BootloaderWire, RecognitionNeedsTheIdAndTheWholeSize) {
    std::vector<std::uint8_t> exact(sizeof(response::BootloaderVersion), 0);
    exact[0] = 2;
    auto shortByOne = exact;
    shortByOne.pop_back();
    auto longer = exact;
    longer.insert(longer.end(), 9, 0xEE);
    std::vector<std::uint8_t> three = {2, 0, 0};
    auto foreign = exact;
    foreign[0] = 0;
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool recognised;
    } cases[] = {{"exact size", exact, true},
                 {"one byte short", shortByOne, false},
                 {"longer, tail ignored", longer, true},
                 {"3 bytes, before the id is looked at", three, false},
                 {"another response's id", foreign, false}};
    for(const auto& c : cases) EXPECT_EQ(zel::recognisedResponse<response::BootloaderVersion>(c.bytes), c.recognised) << c.what;
}

TEST(BootloaderStructure, LayoutsAndTheirLookups) {
    EXPECT_THROW(
        {
            try {
                getStructure(Type::AUTO);
            } catch(const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid argument to getStructure function");
                throw;
            }
        },
        std::invalid_argument);
    const auto usb = getStructure(Type::USB);
    const auto other = getStructure(static_cast<Type>(7));
    EXPECT_EQ(usb.offset, other.offset);
    EXPECT_EQ(usb.size, other.size);
    EXPECT_EQ(usb.offset.size(), 4u);
    EXPECT_THROW(usb.offset.at(Section::USER_BOOTLOADER), std::out_of_range);
    const auto net = getStructure(Type::NETWORK);
    EXPECT_EQ(net.offset.size(), 5u);
    const struct {
        Section section;
        std::int64_t usbOffset, usbSize, netOffset, netSize;
    } table[] = {{Section::HEADER, 0, 0x200, 0, 0x200},
                 {Section::BOOTLOADER, 0x200, 0xFBE00, 0x200, 0x3FFE00},
                 {Section::BOOTLOADER_CONFIG, 0xFC000, 0x4000, 0x7FC000, 0x4000},
                 {Section::APPLICATION, 0x100000, 0, 0x800000, 0}};
    for(const auto& row : table) {
        EXPECT_EQ(usb.offset.at(row.section), row.usbOffset);
        EXPECT_EQ(usb.size.at(row.section), row.usbSize);
        EXPECT_EQ(net.offset.at(row.section), row.netOffset);
        EXPECT_EQ(net.size.at(row.section), row.netSize);
    }
    EXPECT_EQ(net.offset.at(Section::USER_BOOTLOADER), 0x400000);
    EXPECT_EQ(net.size.at(Section::USER_BOOTLOADER), 0x3FC000);
}

TEST(SectionBootRecord, ChecksumIsChainableDjb2) {
    EXPECT_EQ(sbr_compute_checksum("", 0), 5381u);
    EXPECT_EQ(sbr_compute_checksum("abc", 3), 193485963u);
    EXPECT_EQ(sbr_compute_checksum_prev("c", 1, sbr_compute_checksum("ab", 2)), sbr_compute_checksum("abc", 3));
    // The generator of the stand-in images uses the same sum; python3 is the independent reader.
    std::vector<std::uint8_t> data(100000);
    for(std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto python = runPython(
        "h = 5381\n"
        "for i in range(100000):\n"
        "    h = (h * 33 + ((i * 7 + 3) & 0xFF)) & 0xFFFFFFFF\n"
        "print(h)\n");
    EXPECT_EQ(std::to_string(sbr_compute_checksum(data.data(), static_cast<std::uint32_t>(data.size()))) + "\n", python);
}

TEST(SectionBootRecord, ParseAndSerializeBoundaries) {
    // A raw record from python3's struct: magic, then 17 entries of 30 bytes.
    const auto raw = zel::test::fromHex(runPython(
        "import struct\n"
        "out = struct.pack('<H', 0x5242)\n"
        "for i in range(17):\n"
        "    out += struct.pack('<16sIIIBB', ('sec%d' % i).encode(), i * 100, i * 4096, 0xDEAD0000 + i, i, i & 0x1F)\n"
        "print(out.hex())\n"));
    ASSERT_EQ(raw.size(), 512u);
    sbr_record record{};
    EXPECT_EQ(sbr_parse(raw.data(), 511, &record), -1);
    EXPECT_EQ(record.magic, 0) << "a short buffer leaves the record untouched";
    EXPECT_EQ(sbr_parse(nullptr, 512, &record), -1);
    auto longer = raw;
    longer.resize(600, 0xAA);
    ASSERT_EQ(sbr_parse(longer.data(), static_cast<std::uint32_t>(longer.size()), &record), 0);
    EXPECT_EQ(std::string(record.sections[16].name), "sec16");
    EXPECT_EQ(record.sections[16].size, 1600u);
    EXPECT_EQ(record.sections[16].offset, 16u * 4096);
    EXPECT_EQ(record.sections[3].checksum, 0xDEAD0003u);
    std::vector<std::uint8_t> back(512, 0);
    ASSERT_EQ(sbr_serialize(&record, back.data(), 512), 0);
    EXPECT_EQ(back, raw) << "parse then serialize reproduces the input";
    EXPECT_EQ(sbr_serialize(&record, back.data(), 511), -1);

    const std::uint8_t wrongMagic[512] = {0x52, 0x42};
    sbr_record other{};
    EXPECT_EQ(sbr_parse(wrongMagic, 512, &other), -1);
    EXPECT_EQ(other.magic, 0x4252);

    sbr_record zero{};
    ASSERT_EQ(sbr_serialize(&zero, back.data(), 512), 0);
    EXPECT_EQ(back[0], 0x42);
    EXPECT_EQ(back[1], 0x52);
}

TEST(SectionBootRecord, SectionFields) {
    sbr_section s{};
    s.flags = 0x03;
    sbr_section_set_compression(&s, 0x0C);
    EXPECT_EQ(s.flags, 0x0F);
    EXPECT_EQ(sbr_section_get_compression(&s), 0x0C);
    EXPECT_EQ(sbr_section_get_bootable(&s), 1);
    sbr_section_set_bootable(&s, false);
    EXPECT_EQ(sbr_section_get_bootable(&s), 0);
    EXPECT_EQ(sbr_section_get_ignore_checksum(&s), 1);
    EXPECT_EQ(sbr_section_get_bootable(nullptr), 0);
    EXPECT_EQ(sbr_section_get_compression(nullptr), 0);

    sbr_section_set_name(&s, "abcdefghijklmnopqrst");
    EXPECT_EQ(std::string(s.name, 16), "abcdefghijklmnop");
    EXPECT_TRUE(sbr_section_is_valid(&s));
    s.name[0] = static_cast<char>(0xFF);
    EXPECT_FALSE(sbr_section_is_valid(&s));
    sbr_section_set_name(&s, "");
    EXPECT_FALSE(sbr_section_is_valid(&s));
}

TEST(BootloaderConfig, DefaultsAndAccessors) {
    DeviceBootloader::Config c;
    EXPECT_EQ(c.getUsbTimeout().count(), 3000);
    EXPECT_EQ(c.getNetworkTimeout().count(), 30000);
    EXPECT_EQ(c.appMem, Memory::AUTO);
    EXPECT_EQ(c.usb.vid, 0x03E7);
    EXPECT_EQ(c.usb.pid, 0xF63C);
    EXPECT_FALSE(c.isStaticIPV4());
    EXPECT_EQ(c.getMacAddress(), "00:00:00:00:00:00");

    c.setMacAddress("aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(c.getMacAddress(), "AA:BB:CC:DD:EE:FF");
    for(const char* bad : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:11", "aa:bb:cc:dd:ee:ff ", "host"}) {
        EXPECT_THROW(c.setMacAddress(bad), std::invalid_argument) << bad;
        EXPECT_EQ(c.getMacAddress(), "AA:BB:CC:DD:EE:FF") << bad;
    }
    c.setMacAddress("");
    EXPECT_EQ(c.getMacAddress(), "00:00:00:00:00:00");

    c.setStaticIPv4("192.168.1.100", "255.255.255.0", "192.168.1.1");
    EXPECT_TRUE(c.isStaticIPV4());
    EXPECT_EQ(c.getIPv4(), "192.168.1.100");
    c.setDynamicIPv4("192.168.1.100", "255.255.255.0", "192.168.1.1");
    EXPECT_FALSE(c.isStaticIPV4());
    EXPECT_EQ(c.getIPv4Gateway(), "192.168.1.1");
    c.setDnsIPv4("not.an.address", "8.8.4.4");
    EXPECT_EQ(c.getDnsIPv4(), "0.0.0.0");
    EXPECT_EQ(c.getDnsAltIPv4(), "8.8.4.4");

    c.setNetworkTimeout(std::chrono::milliseconds(5000000000LL));
    EXPECT_EQ(c.network.timeoutMs, static_cast<std::int32_t>(static_cast<std::uint32_t>(5000000000LL & 0xFFFFFFFF)));
}

TEST(BootloaderConfig, IPv4WordsAreTheAddressBytesInNetworkOrder) {
    // socket.inet_aton gives the four bytes; read little-endian they are the stored word.
    const auto words = runPython(
        "import socket, struct\n"
        "for a in ['192.168.1.2', '255.255.255.0', '1.2.3.4']:\n"
        "    print(struct.unpack('<I', socket.inet_aton(a))[0])\n");
    std::istringstream lines(words);
    for(const char* address : {"192.168.1.2", "255.255.255.0", "1.2.3.4"}) {
        std::string expected;
        std::getline(lines, expected);
        DeviceBootloader::Config c;
        c.setStaticIPv4(address, "", "");
        EXPECT_EQ(std::to_string(c.network.ipv4), expected) << address;
    }
    const auto c = DeviceBootloader::Config::fromJson({{"network", {{"ipv4", 33663168}}}});
    EXPECT_EQ(c.getIPv4(), "192.168.1.2");
}

TEST(BootloaderConfig, JsonFormKeepsUnknownKeysAndReplacesKnownObjects) {
    const auto defaults = DeviceBootloader::Config::fromJson(json::object()).toJson();
    EXPECT_EQ(defaults.size(), 5u);
    EXPECT_EQ(defaults.at("appMem"), -1);
    EXPECT_EQ(defaults.at("usb"), json({{"timeoutMs", 3000}, {"maxUsbSpeed", 3}, {"vid", 999}, {"pid", 63036}}));
    EXPECT_EQ(defaults.at("network").size(), 14u);
    EXPECT_EQ(defaults.at("network").at("timeoutMs"), 30000);
    EXPECT_EQ(defaults.at("userBlSize"), 0);
    EXPECT_EQ(defaults.at("userBlChecksum"), 0);

    const auto kept = DeviceBootloader::Config::fromJson({{"foo", 1}, {"usb", {{"x", 2}}}}).toJson();
    EXPECT_EQ(kept.at("foo"), 1);
    EXPECT_EQ(kept.at("usb").size(), 4u);

    EXPECT_EQ(DeviceBootloader::Config::fromJson({{"usb", 5}}).usb.timeoutMs, 3000);
    EXPECT_THROW(DeviceBootloader::Config::fromJson(json::array({1, 2})).toJson(), json::type_error);
    const struct {
        const char* what;
        json document;
    } wrongKinds[] = {{"appMem as text", {{"appMem", "FLASH"}}},
                      {"staticIpv4 as a number", {{"network", {{"staticIpv4", 1}}}}},
                      {"mac shorter than 6", {{"network", {{"mac", {1, 2, 3}}}}}},
                      {"vid out of range", {{"usb", {{"vid", 70000}}}}}};
    for(const auto& c : wrongKinds) EXPECT_ANY_THROW(DeviceBootloader::Config::fromJson(c.document)) << c.what;
}

TEST(BootloaderConfig, BsonDocumentReadsBackInPython) {
    DeviceBootloader::Config c;
    c.setStaticIPv4("192.168.1.2", "255.255.255.0", "192.168.1.1");
    c.setMacAddress("01:02:03:04:05:06");
    c.userBlSize = 4177920;
    const auto bson = json::to_bson(c.toJson());
    const auto decoded = runPython(
        "import bson, sys, json\n"
        "d = bson.decode(sys.stdin.buffer.read())\n"
        "print(json.dumps({'ip': d['network']['ipv4'], 'static': d['network']['staticIpv4'], 'mac': d['network']['mac'],"
        " 'size': d['userBlSize'], 'keys': list(d.keys())}))\n",
        std::string(bson.begin(), bson.end()));
    const auto j = json::parse(decoded);
    EXPECT_EQ(j.at("ip"), 33663168);
    EXPECT_EQ(j.at("static"), true);
    EXPECT_EQ(j.at("mac"), json({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(j.at("size"), 4177920);
    // Keys in ascending byte order at every level.
    EXPECT_EQ(j.at("keys"), json({"appMem", "network", "usb", "userBlChecksum", "userBlSize"}));

    // And a document python3 writes reads into the record.
    const auto written = zel::test::fromHex(runPython(
        "import bson\n"
        "print(bson.encode({'appMem': 0, 'usb': {'timeoutMs': 1500}, 'network': {'ipv4': 16885952, 'staticIpv4': True}, 'extra': 'x'}).hex())\n"));
    const auto record = DeviceBootloader::Config::fromJson(json::from_bson(written));
    EXPECT_EQ(record.appMem, Memory::FLASH);
    EXPECT_EQ(record.getUsbTimeout().count(), 1500);
    EXPECT_EQ(record.getIPv4(), "192.168.1.1");
    EXPECT_EQ(record.toJson().at("extra"), "x");
}

}  // namespace
