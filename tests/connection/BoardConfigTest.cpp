// The boot configuration's binary form (what the device firmware decodes) and its JSON form.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// The library's encodings (its enumeration encoding among them) come before libnop's serializer.
#include "zelvio/utility/Serialization.hpp"

#include <nop/serializer.h>
#include <nop/utility/stream_writer.h>

#include "support/TestUtil.hpp"
#include "zelvio/device/BoardConfig.hpp"

using zel::BoardConfig;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Pins the boot configuration's binary record byte by byte and its JSON form value by value.
// DefaultRecord is the reference: a test changes a member of a default BoardConfig, serializes it
// and compares the result with the reference after replaced() has swapped the bytes at that
// member's offset. The offsets are positions in the default record, so they hold only while the
// members before them keep their default length. Other tests append a record to an existing image,
// read one back through deserializeNop() and compare the JSON conversion.
const Bytes DefaultRecord =
    zel::test::bytes("B9 13 B9 07 81 E7 03 81 3B F6 81 E7 03 81 3D F6 04 BD 00 BD 00 B9 02 00 01 BA 00 BE BE BB 00 BB 00 BE BE BE BE BE BE BE 00 BB 00 BE BE BB 00");

// The record with `replacement` in place of `original` (which must occur exactly once).
Bytes replaced(const Bytes& original, const Bytes& replacement, std::size_t at, std::size_t length) {
    // Both `at` and `length` count bytes of `original`, and their sum must not exceed its size,
    // since nothing checks it. An empty replacement with length 0 returns a plain copy.
    Bytes out(original.begin(), original.begin() + static_cast<long>(at));
    out.insert(out.end(), replacement.begin(), replacement.end());
    out.insert(out.end(), original.begin() + static_cast<long>(at + length), original.end());
    return out;
}

// These offsets move whenever a member is added, removed or re-encoded ahead of them, so they must
// be changed together with DefaultRecord.
constexpr std::size_t GpioAt = 29;        // "BB 00" of the empty gpio map
constexpr std::size_t WatchdogAt = 27;    // "BE" of watchdogTimeoutMs
constexpr std::size_t LogSizeMaxAt = 37;  // "BE" of logSizeMax
constexpr std::size_t ImuAt = 43;         // "BE" of imu

}  // namespace

TEST(BoardConfig, DefaultRecordIsTheDeviceVector) {
    const BoardConfig config;
    EXPECT_EQ(zel::utility::serializeBoardConfig(config), DefaultRecord);
    BoardConfig usb2;
    usb2.usb.maxSpeed = zel::UsbSpeed::HIGH;
    auto expected = DefaultRecord;
    // Byte 16 is the encoded usb.maxSpeed, so a slower USB speed changes this one byte and nothing
    // else.
    expected[16] = 0x03;
    EXPECT_EQ(zel::utility::serializeBoardConfig(usb2), expected);
}

TEST(BoardConfig, MemberEncodings) {
    struct Case {
        const char* what;
        std::function<void(BoardConfig&)> set;
        // `at` is the member's offset in the default record and `length` the number of default
        // bytes it gives up: 2 for an empty map (BB 00), 1 for an absent optional (BE), 0 where
        // the output must not change.
        std::size_t at, length;
        Bytes bytes;
    };
    // Integers take the shortest form that holds them. Values from -64 to 127 are a single byte,
    // so 100 is 64 and -64 is C0; -100 falls outside and becomes 84 9C, as 0x9C is 256 - 100.
    // Wider values follow their prefix with the low byte first: 300 is 0x012C, hence 81 2C 01.
    const Case cases[] = {
        {"gpio entry 5, all zero", [](BoardConfig& c) { c.gpio[5] = {}; }, GpioAt, 2, zel::test::bytes("BB 01 05 B9 07 00 00 00 00 00 00 00")},
        {"gpio key -100 takes the 8-bit prefix", [](BoardConfig& c) { c.gpio[-100] = {}; }, GpioAt, 2, zel::test::bytes("BB 01 84 9C B9 07 00 00 00 00 00 00 00")},
        {"gpio key -64 is one byte", [](BoardConfig& c) { c.gpio[-64] = {}; }, GpioAt, 2, zel::test::bytes("BB 01 C0 B9 07 00 00 00 00 00 00 00")},
        {"watchdog 300 as 16 bits", [](BoardConfig& c) { c.watchdogTimeoutMs = 300; }, WatchdogAt, 1, zel::test::bytes("81 2C 01")},
        {"watchdog 4000", [](BoardConfig& c) { c.watchdogTimeoutMs = 4000; }, WatchdogAt, 1, zel::test::bytes("81 A0 0F")},
        {"watchdog 100 as one byte", [](BoardConfig& c) { c.watchdogTimeoutMs = 100; }, WatchdogAt, 1, zel::test::bytes("64")},
        {"watchdog 0 is not absent", [](BoardConfig& c) { c.watchdogTimeoutMs = 0; }, WatchdogAt, 1, zel::test::bytes("00")},
        {"log size 2^32 as 64 bits", [](BoardConfig& c) { c.logSizeMax = 1ull << 32; }, LogSizeMaxAt, 1, zel::test::bytes("83 00 00 00 00 01 00 00 00")},
        {"imu bus -100", [](BoardConfig& c) { c.imu = BoardConfig::IMU{}; c.imu->bus = -100; }, ImuAt, 1, zel::test::bytes("B9 06 84 9C 00 00 00 00 00")},
        {"camera on socket AUTO", [](BoardConfig& c) { c.camera[zel::CameraBoardSocket::AUTO] = {}; }, 41, 2, zel::test::bytes("BB 01 FF B9 03 BD 00 BE BE")},
        {"host-only flag is not written", [](BoardConfig& c) { c.reservedFlag = true; }, 0, 0, {}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh configuration for each case keeps every other member at its default, which is
        // what makes the offsets valid.
        BoardConfig config;
        c.set(config);
        EXPECT_EQ(zel::utility::serializeBoardConfig(config), replaced(DefaultRecord, c.bytes, c.at, c.length));
    }
}

TEST(BoardConfig, ExtrinsicsMatrixIsArraysOfFloats) {
    BoardConfig config;
    zel::Extrinsics e;
    e.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    config.defaultImuExtr["imu"] = e;
    const auto bytes = zel::utility::serializeBoardConfig(config);
    // ... BB 01, key "imu", structure of 6, then an array of 3 arrays of 3 floats, each with its own prefix.
    const Bytes head = zel::test::bytes("BB 01 BD 03 69 6D 75 B9 06 BA 03 BA 03 88 00 00 80 3F 88 00 00 00 00 88 00 00 00 00 BA 03");
    // The two bytes of the empty map give way to the new entry, hence the - 2. This has to be a
    // fatal check, because the next line would otherwise build iterators past the end of a short
    // record.
    ASSERT_GT(bytes.size(), DefaultRecord.size() - 2 + head.size());
    // Offset 45 is where the default record holds its last member, the empty defaultImuExtr map.
    // The compared part stops after the header of the matrix's second row.
    EXPECT_EQ(Bytes(bytes.begin() + 45, bytes.begin() + 45 + static_cast<long>(head.size())), head);
}

TEST(BoardConfig, AppendingKeepsTheImage) {
    Bytes image = {1, 2, 3, 4, 5};
    zel::utility::serializeBoardConfig(BoardConfig{}, image);
    // The record goes after the 5 bytes already present, giving 5 + 47 = 52; the range checks
    // below rely on that size.
    ASSERT_EQ(image.size(), 5 + DefaultRecord.size());
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(Bytes(image.begin() + 5, image.end()), DefaultRecord);
}

// libnop's own reader, with our own structure of the same 19 members, accepts the bytes and
// refuses a record with a member missing (the count guards the device against a shifted layout).
TEST(BoardConfig, DecodesWithLibnopReader) {
    BoardConfig config;
    config.sysctl = {"net.core.rmem_max=1048576"};
    config.uart[3].tmp = -2;
    config.logPath = "/tmp/log";
    config.logVerbosity = zel::LogLevel::DEBUG;
    config.uvc = BoardConfig::UVC{"color", 1920, 1080, zel::ImgFrame::Type::NV12, true};  // NV12 is 22 on the wire
    const auto bytes = zel::utility::serializeBoardConfig(config);
    const auto back = zel::utility::deserializeNop<BoardConfig>(bytes.data(), bytes.size());
    EXPECT_EQ(back.sysctl, config.sysctl);
    EXPECT_EQ(back.uart.at(3).tmp, -2);
    EXPECT_EQ(back.logPath, config.logPath);
    EXPECT_EQ(back.logVerbosity, config.logVerbosity);
    // Fatal, because the next lines dereference the optional.
    ASSERT_TRUE(back.uvc);
    EXPECT_EQ(back.uvc->width, 1920);
    EXPECT_EQ(back.uvc->frameType, zel::ImgFrame::Type::NV12);
    auto shortened = bytes;
    // Only the count changes, from 0x13 to 0x12; the 19 members' bytes are all still there, so the
    // refusal comes from the count and not from truncated input.
    shortened[1] = 0x12;  // claims 18 members
    EXPECT_THROW(zel::utility::deserializeNop<BoardConfig>(shortened.data(), shortened.size()), zel::utility::NopDecodeError);
}

TEST(BoardConfig, JsonForm) {
    BoardConfig config;
    nlohmann::json j = config;
    // The same 19 as the member count in the binary record.
    EXPECT_EQ(j.size(), 19u);
    EXPECT_EQ(j["usb"]["vid"], 999);
    EXPECT_EQ(j["usb"]["pid"], 63035);
    EXPECT_EQ(j["usb"]["flashBootedPid"], 63037);
    EXPECT_EQ(j["usb"]["maxSpeed"], 4);
    EXPECT_EQ(j["network"], (nlohmann::json{{"mtu", 0}, {"xlinkTcpNoDelay", true}}));
    EXPECT_EQ(j["nonExclusiveMode"], false);
    for(const char* key : {"watchdogTimeoutMs", "watchdogInitialDelayMs", "pcieInternalClock", "usb3PhyInternalClock", "emmc", "logPath", "logSizeMax",
                           "logVerbosity", "logDevicePrints", "imu", "uvc"}) {
        // This check must come before the null check: operator[] on a non-const JSON object
        // inserts a null for a missing key, so is_null() alone would pass for a member that was
        // never written.
        EXPECT_TRUE(j.contains(key)) << key;
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    // Maps whose keys are not strings become arrays of [key, value] pairs, so an empty one is []
    // and not {}. The filled form is checked below as j["gpio"][0][0] for the key and [0][1] for
    // the value.
    for(const char* key : {"sysctl", "gpio", "uart", "camera"}) EXPECT_EQ(j[key], nlohmann::json::array()) << key;
    EXPECT_EQ(j["defaultImuExtr"], nlohmann::json::object());
    // Keys come out in byte order, whatever the insertion order.
    EXPECT_EQ(j.dump().substr(0, 12), "{\"camera\":[]");

    config.gpio[10].pull = 2;
    config.camera[zel::CameraBoardSocket::CAM_B] = {"right", zel::CameraSensorType::MONO, std::nullopt};
    config.imu = BoardConfig::IMU{};
    config.imu->reset = -1;
    config.logVerbosity = zel::LogLevel::WARN;
    zel::Extrinsics e;
    e.rotationMatrix = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    e.translation = {1.5f, 0, 0};
    e.toCameraSocket = zel::CameraBoardSocket::CAM_C;
    config.defaultImuExtr["imu"] = e;
    // The JSON value is a snapshot, so it has to be converted again after the edits.
    j = config;
    EXPECT_EQ(j["gpio"][0][0], 10);
    EXPECT_EQ(j["gpio"][0][1]["pull"], 2);
    EXPECT_EQ(j["camera"][0][0], 1);
    EXPECT_EQ(j["camera"][0][1], (nlohmann::json{{"name", "right"}, {"sensorType", 1}, {"orientation", nullptr}}));
    EXPECT_EQ(j["imu"]["reset"], -1);  // signed, not 255
    EXPECT_EQ(j["logVerbosity"], 3);
    EXPECT_EQ(j["defaultImuExtr"]["imu"]["toCameraSocket"], 2);
    EXPECT_EQ(j["defaultImuExtr"]["imu"]["translation"]["x"], 1.5);
    EXPECT_EQ(j["defaultImuExtr"]["imu"]["rotationMatrix"][1][1], 1.0);
}

TEST(BoardConfig, CopiesAreDeep) {
    BoardConfig a;
    a.uvc = BoardConfig::UVC{};
    a.logPath = "/a";
    BoardConfig b = a;
    // Both edits go through the copy; if the optionals shared their contents, they would show up
    // in `a`.
    b.logPath = "/b";
    b.uvc->cameraName = "x";
    EXPECT_EQ(*a.logPath, "/a");
    EXPECT_EQ(a.uvc->cameraName, "");
}
