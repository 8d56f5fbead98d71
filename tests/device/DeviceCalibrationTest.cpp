// Calibration storage against the emulated device: reads with their nested replies, the flash
// permissions each access code grants, argument orders, and the camera-module and raw forms.
#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/EepromError.hpp"

namespace {

using devtest::DeviceTest;

// Gives the what() text of a std::exception thrown by the call, or an empty string when it returns
// normally. Comparing with an expected text therefore also fails when nothing was thrown.
// Exceptions not derived from std::exception pass through to the test.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// The access codes this build was configured with, in the order of the codes file.
enum CodeIndex { kProtected, kFactory, kBoth };
// Reads the codes file anew on each call and uses the enumerator as a zero-based line index, so
// the order of CodeIndex must match the file. Any count but three lines throws, a blank extra line
// included. Lines are taken as they stand, without trimming.
std::string code(CodeIndex index) {
    std::ifstream in(ZELVIO_FLASH_CODES_FILE);
    std::vector<std::string> codes;
    for(std::string line; std::getline(in, line);) codes.push_back(line);
    if(codes.size() != 3) throw std::runtime_error("cannot read the access codes from " ZELVIO_FLASH_CODES_FILE);
    return codes[index];
}

std::string fileBytes(const std::string& path) {
    // Opening at the end makes tellg() give the size. A file that cannot be opened gives -1, which
    // std::max turns into 0, so the caller gets an empty string and has to check for it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The arguments of the latest call the emulator recorded. With no call recorded this is a JSON
// null, whose size() is 0 and which equals no array, so the comparisons fail instead of reading a
// missing entry.
nlohmann::json lastArgs(zel::test::Emulator& emu) {
    const auto calls = emu.control().calls();
    return calls.empty() ? nlohmann::json() : calls.back().at("args");
}

TEST_F(DeviceTest, ReadsReturnTheStoredRecordsAndNamesComeFromThem) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_TRUE(device.isCalibrationAvailable());
    EXPECT_TRUE(device.isEepromAvailable());
    const auto running = device.getCalibration().getEepromData();
    EXPECT_FALSE(running.cameraData.empty());
    const auto user = device.readCalibration2().getEepromData();
    const auto factory = device.readFactoryCalibration().getEepromData();
    EXPECT_FALSE(user.cameraData.empty());
    EXPECT_FALSE(device.getProductName().empty());
    EXPECT_FALSE(device.getDeviceName().empty());
    EXPECT_FALSE(device.readCalibrationRaw().empty());
    EXPECT_FALSE(device.readFactoryCalibrationRaw().empty());
    auto shared = device.tryGetCalibration();
    ASSERT_NE(shared, nullptr);
    // Compared as JSON, so every serialised field counts and the record type needs no equality
    // operator here.
    EXPECT_EQ(nlohmann::json(shared->getEepromData()), nlohmann::json(running));

    // The running calibration can be replaced and dropped.
    zel::EepromData changed = running;
    changed.boardName = "CHANGED";
    device.setCalibration(zel::CalibrationHandler(changed));
    EXPECT_EQ(device.getCalibration().getEepromData().boardName, "CHANGED");
    // An empty optional goes over the wire as a single null argument, which drops the calibration
    // in use.
    device.setCalibration(std::optional<zel::EepromData>{});
    EXPECT_EQ(lastArgs(emu), nlohmann::json::array({nullptr}));
    EXPECT_FALSE(device.isCalibrationAvailable());
    // The device answers "no calibration" inside a successful reply: strict read throws, try reads
    // give nothing.
    EXPECT_THROW(device.getCalibration(), zel::EepromError);
    EXPECT_EQ(device.tryGetCalibration(), nullptr);
    (void)factory;
}

TEST_F(DeviceTest, WithoutAnAccessCodeOnlyTheUserStoreIsSentAndWithBothFlagsFalse) {
    // The variable may be inherited from the environment the tests run in, so it is removed before
    // the device is opened.
    unsetenv("ZELVIO_ALLOW_FACTORY_FLASHING");
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const auto calibration = device.readCalibration();
    // Without this, a flash that sent nothing would leave the read's arguments as the last ones.
    emu.control().clearCalls();
    device.flashCalibration(calibration);
    auto args = lastArgs(emu);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], false);
    EXPECT_EQ(args[2], false);
    EXPECT_EQ(args[3], -1);
    EXPECT_TRUE(device.tryFlashCalibration(calibration));

    // Emptied again because the flashes above were recorded; the check for no calls below is to
    // cover the refused operations alone.
    emu.control().clearCalls();
    EXPECT_EQ(errorText([&] { device.flashFactoryCalibration(calibration); }), "Calling factory API is not allowed in current configuration");
    EXPECT_EQ(errorText([&] { device.flashEepromClear(); }), "Calling EEPROM clear API is not allowed in current configuration");
    EXPECT_EQ(errorText([&] { device.flashFactoryEepromClear(); }), "Calling factory EEPROM clear API is not allowed in current configuration");
    EXPECT_EQ(errorText([&] { device.writeCcmEepromRaw(zel::CameraBoardSocket::CAM_A, {1, 2}, 0); }),
              "Calling factory API is not allowed in current configuration");
    EXPECT_TRUE(calls().empty()) << "a refused operation sends nothing";
}

TEST_F(DeviceTest, TheFactoryCodeAllowsFactoryStoresButNoClear) {
    setenv("ZELVIO_ALLOW_FACTORY_FLASHING", code(kFactory).c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const auto calibration = device.readFactoryCalibration();
    device.flashFactoryCalibration(calibration);
    // With the factory code alone the flags are true, then false: a flash sends the factory flag
    // at index 1 and the protected flag at index 2.
    EXPECT_EQ(lastArgs(emu)[1], true);
    EXPECT_EQ(lastArgs(emu)[2], false);
    // The factory permission does not extend to clears, not even of the user area. Here any error
    // will do; the exact texts are compared in the test without a code.
    EXPECT_NE(errorText([&] { device.flashEepromClear(); }), "");
    EXPECT_NE(errorText([&] { device.flashFactoryEepromClear(); }), "");
}

TEST_F(DeviceTest, TheProtectedCodeClearsTheUserAreaAndTheLenientReadsFallBack) {
    setenv("ZELVIO_ALLOW_FACTORY_FLASHING", code(kProtected).c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // Read while the user record still exists, to be compared with the name given after the clear.
    const std::string product = device.getProductName();
    device.flashEepromClear();
    // Clears carry the protected flag first.
    EXPECT_EQ(lastArgs(emu), nlohmann::json::array({true, false, -1}));
    // The nested factory read has to succeed for this text to appear: reading needs no factory
    // permission, only the flash is refused.
    EXPECT_EQ(errorText([&] { device.flashFactoryCalibration(device.readFactoryCalibration()); }),
              "Calling factory API is not allowed in current configuration");

    // The strict read throws on the cleared area, while the two lenient reads below return a
    // default record: version 7 and no cameras.
    EXPECT_THROW(device.readCalibration2(), zel::EepromError);
    for(const auto& lenient : {device.readCalibration(), device.readCalibrationOrDefault()}) {
        EXPECT_EQ(lenient.getEepromData().version, 7u);
        EXPECT_TRUE(lenient.getEepromData().cameraData.empty());
    }
    EXPECT_EQ(device.getProductName(), product) << "the factory record still names the product";
    // A refused call is not a device-reported EEPROM failure: the lenient read lets it through.
    emu.control().refuse("readFromEeprom", "busy");
    EXPECT_EQ(errorText([&] { device.readCalibration(); }), "RPC 'readFromEeprom' failed: busy");
}

TEST_F(DeviceTest, TheCombinedCodeAllowsEverythingAndAnAlmostCodeNothing) {
    setenv("ZELVIO_ALLOW_FACTORY_FLASHING", code(kBoth).c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.flashFactoryCalibration(device.readFactoryCalibration());
    EXPECT_EQ(lastArgs(emu)[1], true);
    EXPECT_EQ(lastArgs(emu)[2], true);
    device.flashFactoryEepromClear();
    // Two true flags cannot show their order; the protected code's clear, with true then false,
    // does that.
    EXPECT_EQ(lastArgs(emu), nlohmann::json::array({true, true, -1}));
    EXPECT_THROW(device.readFactoryCalibration(), zel::EepromError);
    EXPECT_EQ(device.readFactoryCalibrationOrDefault().getEepromData().version, 7u);
}

TEST_F(DeviceTest, AFailedReadAnsweredWithANullRecordIsAnEepromErrorAndTheLenientReadsGiveTheDefault) {
    // The emulated device answers a failed read as [false, message, null], as the firmware does.
    setenv("ZELVIO_ALLOW_FACTORY_FLASHING", code(kBoth).c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // All three sources are emptied first, so that no read can be answered from another one and
    // each message below belongs to its own source.
    device.flashEepromClear();
    device.flashFactoryEepromClear();
    device.setCalibration(std::optional<zel::EepromData>{});
    EXPECT_EQ(zel::test::errorOf<zel::EepromError>([&] { device.readCalibration2(); }), "User calibration area is empty");
    EXPECT_EQ(zel::test::errorOf<zel::EepromError>([&] { device.readFactoryCalibration(); }), "Factory calibration area is empty");
    EXPECT_EQ(zel::test::errorOf<zel::EepromError>([&] { device.getCalibration(); }), "No calibration in use");
    EXPECT_EQ(device.tryGetCalibration(), nullptr);
    for(const auto& lenient : {device.readCalibration(), device.readCalibrationOrDefault(), device.readFactoryCalibrationOrDefault()}) {
        EXPECT_EQ(nlohmann::json(lenient.getEepromData()), nlohmann::json(zel::EepromData{}));
    }
}

TEST_F(DeviceTest, ACodeWithATrailingBlankGrantsNothing) {
    // The code has to match exactly: the same code without the blank permits this clear.
    setenv("ZELVIO_ALLOW_FACTORY_FLASHING", (code(kBoth) + " ").c_str(), 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_EQ(errorText([&] { device.flashEepromClear(); }), "Calling EEPROM clear API is not allowed in current configuration");
}

TEST(FlashCodes, NeitherTheLibraryNorAnyCompileCommandHoldsACodeInClear) {
    const std::string library = fileBytes(ZELVIO_LIBRARY_FILE);
    const std::string commands = fileBytes(ZELVIO_BINARY_DIR "/compile_commands.json");
    // A missing or truncated library would contain no code either and pass the searches below,
    // hence the lower bound on its size.
    ASSERT_GT(library.size(), 100000u);
    ASSERT_FALSE(commands.empty());
    for(const auto index : {kProtected, kFactory, kBoth}) {
        const std::string clear = code(index);
        // A stray character, such as a carriage return kept by getline, would make the search miss
        // a code that is present. The length check catches that.
        ASSERT_EQ(clear.size(), 9u);
        // A failure prints the index of the code and the position found, not the code itself.
        EXPECT_EQ(library.find(clear), std::string::npos) << "code " << index << " in " << ZELVIO_LIBRARY_FILE;
        EXPECT_EQ(commands.find(clear), std::string::npos) << "code " << index << " in the compile commands";
    }
}

TEST_F(DeviceTest, CameraModuleFormsCheckSocketAndRecordFirst) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    emu.control().clearCalls();
    const std::string socketText = "CBA EEPROM access requires a physical CBA socket.";
    // Neither value names a physical socket, so all four operations must refuse both before
    // anything is sent.
    for(const auto socket : {zel::CameraBoardSocket::AUTO, zel::CameraBoardSocket::CBA}) {
        EXPECT_EQ(errorText([&] { device.isCBAEepromAvailable(socket); }), socketText);
        EXPECT_EQ(errorText([&] { device.readCBACalibration(socket); }), socketText);
        EXPECT_EQ(errorText([&] { device.flashFactoryCBAEepromClear(socket); }), socketText);
        EXPECT_EQ(errorText([&] { device.factoryResetCBACalibration(socket); }), socketText);
    }
    zel::EepromData two;
    two.cameraData[zel::CameraBoardSocket::CAM_A].width = 640;
    two.cameraData[zel::CameraBoardSocket::CAM_B].width = 640;
    // The module handler refuses such a record itself; a record that reaches the device object in
    // one anyway must still be refused there.
    zel::CBACalibrationHandler twoCameras;
    // Assigning through the base reference replaces only the base part, which bypasses the module
    // handler's own check and leaves two camera entries in it.
    static_cast<zel::CalibrationHandler&>(twoCameras) = zel::CalibrationHandler(two);
    EXPECT_FALSE(device.tryFlashCBACalibration(twoCameras, zel::CameraBoardSocket::AUTO));
    // CAM_A is a physical socket, so this refusal can only come from the record. The try form
    // returns false where the plain form below throws.
    EXPECT_FALSE(device.tryFlashCBACalibration(twoCameras, zel::CameraBoardSocket::CAM_A));
    EXPECT_EQ(errorText([&] { device.flashCBACalibration(twoCameras, zel::CameraBoardSocket::CAM_A); }),
              "CBA calibration data must contain exactly one CameraBoardSocket::CBA cameraData entry.");
    EXPECT_TRUE(calls().empty());

    // Size and offset are both negative here and the size is reported, so it is checked first.
    // With size 1 and offset -1 the next line reaches the offset check.
    EXPECT_EQ(errorText([&] { device.readCcmEepromRaw(zel::CameraBoardSocket::CAM_A, -1, -1); }), "size must be non-negative");
    EXPECT_EQ(errorText([&] { device.readCcmEepromRaw(zel::CameraBoardSocket::CAM_A, 1, -1); }), "offset must be non-negative");
    EXPECT_EQ(errorText([&] { device.writeCcmEepromRaw(zel::CameraBoardSocket::CAM_A, {}, -1); }), "offset must be non-negative");
    EXPECT_TRUE(calls().empty());
    // A socket without a module: the device's text alone.
    EXPECT_THROW(device.readCcmEepromRaw(zel::CameraBoardSocket::CAM_J, 4, 0), zel::EepromError);
}

}  // namespace
