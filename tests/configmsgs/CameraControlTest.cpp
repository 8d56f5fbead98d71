// Camera control: which command bit each setter sets, what it stores, and the narrowing of values.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "zelvio/pipeline/datatype/CameraControl.hpp"

namespace zel {
namespace {

using Control = CameraControl;

// One row of the setter table. The fields are callables, so setters with different argument lists
// fit one type and a single test body can run them all.
struct BitCase {
    std::string name;
    // Calls the one setter under test, on a control that the test has just built.
    std::function<void(Control&)> apply;
    // Position of the expected bit in cmdMask, counted from 0, not the mask value: 6 stands for
    // the mask 64.
    int bit;
    // Checks the members the setter writes. Rows for setters without a value to look up return
    // true, so for them the mask is the only real check.
    std::function<bool(const Control&)> stored;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// Without it the case would be printed as a dump of its raw bytes, since std::function has no
// readable form.
void PrintTo(const BitCase& c, std::ostream* os) {
    *os << c.name;
}

// The names become part of the test names, so they have to be unique and may hold only letters,
// digits and underscores.
std::vector<BitCase> bitCases() {
    // Bits need not be unique: both strobe rows expect 53, because the two setters fill the same
    // strobeConfig and differ only in the line number, -1 for the sensor form and 6 for the
    // external one.
    return {
        {"StartStreaming", [](Control& c) { c.setStartStreaming(); }, 1, [](const Control&) { return true; }},
        {"StopStreaming", [](Control& c) { c.setStopStreaming(); }, 2, [](const Control&) { return true; }},
        {"CaptureStill", [](Control& c) { c.setCaptureStill(true); }, 3, [](const Control& c) { return c.getCaptureStill(); }},
        {"ManualFocus", [](Control& c) { c.setManualFocus(120); }, 4, [](const Control& c) { return c.getLensPosition() == 120; }},
        {"AutoFocusTrigger", [](Control& c) { c.setAutoFocusTrigger(); }, 5, [](const Control&) { return true; }},
        {"ManualExposure", [](Control& c) { c.setManualExposure(20000, 400); }, 6,
         [](const Control& c) { return c.getExposureTime() == 20000 && c.getSensitivity() == 400 && c.expManual.frameDurationUs == 0; }},
        {"AutoExposureEnable", [](Control& c) { c.setAutoExposureEnable(); }, 7, [](const Control&) { return true; }},
        {"AutoWhiteBalanceMode", [](Control& c) { c.setAutoWhiteBalanceMode(Control::AutoWhiteBalanceMode::DAYLIGHT); }, 8,
         [](const Control& c) { return c.awbMode == Control::AutoWhiteBalanceMode::DAYLIGHT; }},
        {"SceneMode", [](Control& c) { c.setSceneMode(Control::SceneMode::NIGHT); }, 9, [](const Control& c) { return c.sceneMode == Control::SceneMode::NIGHT; }},
        {"AntiBanding", [](Control& c) { c.setAntiBandingMode(Control::AntiBandingMode::MAINS_50_HZ); }, 10,
         [](const Control& c) { return c.antiBandingMode == Control::AntiBandingMode::MAINS_50_HZ; }},
        {"ExposureCompensation", [](Control& c) { c.setAutoExposureCompensation(-2); }, 11, [](const Control& c) { return c.expCompensation == -2; }},
        {"AutoExposureLock", [](Control& c) { c.setAutoExposureLock(true); }, 13, [](const Control& c) { return c.aeLockMode; }},
        {"AutoExposureLimit", [](Control& c) { c.setAutoExposureLimit(std::chrono::microseconds(33000)); }, 14,
         [](const Control& c) { return c.aeMaxExposureTimeUs == 33000; }},
        {"AutoWhiteBalanceLock", [](Control& c) { c.setAutoWhiteBalanceLock(true); }, 16, [](const Control& c) { return c.awbLockMode; }},
        {"CaptureIntent", [](Control& c) { c.setCaptureIntent(Control::CaptureIntent::STILL_CAPTURE); }, 17,
         [](const Control& c) { return c.captureIntent == Control::CaptureIntent::STILL_CAPTURE; }},
        {"ControlMode", [](Control& c) { c.setControlMode(Control::ControlMode::AUTO); }, 18, [](const Control& c) { return c.controlMode == Control::ControlMode::AUTO; }},
        {"EffectMode", [](Control& c) { c.setEffectMode(Control::EffectMode::MONO); }, 24, [](const Control& c) { return c.effectMode == Control::EffectMode::MONO; }},
        {"AutoFocusMode", [](Control& c) { c.setAutoFocusMode(Control::AutoFocusMode::MACRO); }, 26,
         [](const Control& c) { return c.autoFocusMode == Control::AutoFocusMode::MACRO; }},
        {"Saturation", [](Control& c) { c.setSaturation(-10); }, 28, [](const Control& c) { return c.saturation == -10; }},
        {"Brightness", [](Control& c) { c.setBrightness(3); }, 31, [](const Control& c) { return c.brightness == 3; }},
        {"Sharpness", [](Control& c) { c.setSharpness(2); }, 35, [](const Control& c) { return c.sharpness == 2; }},
        {"Contrast", [](Control& c) { c.setContrast(-1); }, 44, [](const Control& c) { return c.contrast == -1; }},
        {"AutoExposureRegion", [](Control& c) { c.setAutoExposureRegion(10, 20, 30, 40); }, 45,
         [](const Control& c) {
             // The setter is given only position and size, and the stored priority becomes 1. The
             // focus region must stay at priority 0, which shows that the two regions are not
             // mixed up; the focus row checks the reverse.
             return c.aeRegion.x == 10 && c.aeRegion.y == 20 && c.aeRegion.width == 30 && c.aeRegion.height == 40 && c.aeRegion.priority == 1
                    && c.afRegion.priority == 0;
         }},
        {"AutoFocusRegion", [](Control& c) { c.setAutoFocusRegion(1, 2, 3, 4); }, 46,
         [](const Control& c) { return c.afRegion.x == 1 && c.afRegion.height == 4 && c.afRegion.priority == 1 && c.aeRegion.priority == 0; }},
        {"LumaDenoise", [](Control& c) { c.setLumaDenoise(1); }, 47, [](const Control& c) { return c.lumaDenoise == 1; }},
        {"ChromaDenoise", [](Control& c) { c.setChromaDenoise(2); }, 48, [](const Control& c) { return c.chromaDenoise == 2; }},
        {"ManualWhiteBalance", [](Control& c) { c.setManualWhiteBalance(5000); }, 49, [](const Control& c) { return c.wbColorTemp == 5000; }},
        {"ExternalTrigger", [](Control& c) { c.setExternalTrigger(4, 1); }, 50,
         [](const Control& c) { return c.lowPowerNumFramesBurst == 4 && c.lowPowerNumFramesDiscard == 1; }},
        {"AutoFocusLensRange", [](Control& c) { c.setAutoFocusLensRange(10, 200); }, 51,
         [](const Control& c) { return c.lensPosAutoInfinity == 10 && c.lensPosAutoMacro == 200; }},
        {"FrameSync", [](Control& c) { c.setFrameSyncMode(Control::FrameSyncMode::OUTPUT); }, 52,
         [](const Control& c) { return c.frameSyncMode == Control::FrameSyncMode::OUTPUT; }},
        {"StrobeSensor", [](Control& c) { c.setStrobeSensor(1); }, 53,
         [](const Control& c) { return c.strobeConfig.enable == 1 && c.strobeConfig.activeLevel == 1 && c.strobeConfig.gpioNumber == -1; }},
        {"StrobeExternal", [](Control& c) { c.setStrobeExternal(6, 0); }, 53,
         [](const Control& c) { return c.strobeConfig.enable == 1 && c.strobeConfig.activeLevel == 0 && c.strobeConfig.gpioNumber == 6; }},
        {"ManualFocusRaw", [](Control& c) { c.setManualFocusRaw(0.5f); }, 55, [](const Control& c) { return c.getLensPositionRaw() == 0.5f; }},
        {"Hdr", [](Control& c) { c.setHdr(true); }, 56, [](const Control& c) { return c.getHdr(); }},
        {"AutoExposureMaxIso", [](Control& c) { c.setAutoExposureMaxISO(1600); }, 57, [](const Control& c) { return c.aeMaxISO == 1600; }},
    };
}

// Holds no state, so the cases cannot influence each other.
class CameraControlBits : public ::testing::TestWithParam<BitCase> {};

// The whole mask is compared, not just the one bit, so a setter that also raises a second command
// fails here even when it stores the right values.
TEST_P(CameraControlBits, SetterSetsExactlyItsBitAndStoresItsValues) {
    Control control;
    GetParam().apply(control);
    // The 1 must be 64 bits wide before the shift. The table goes up to bit 57, and shifting a
    // 32-bit int that far is undefined.
    EXPECT_EQ(control.cmdMask, std::uint64_t{1} << GetParam().bit);
    // A failure here reports only false, not which member was wrong; the case name in the test
    // title leads to the row.
    EXPECT_TRUE(GetParam().stored(control));
}

// The lambda replaces the default numeric suffixes with the row names, so a single setter can be
// picked with a test filter, for example one ending in /ManualFocus.
INSTANTIATE_TEST_SUITE_P(Commands, CameraControlBits, ::testing::ValuesIn(bitCases()), [](const auto& info) { return info.param.name; });

// Two defaults are not zero, the focus mode and the frame sync mode, yet the mask is 0: a default
// value does not count as a command.
TEST(CameraControl, NewMessageHasTheDefaults) {
    Control control;
    EXPECT_EQ(control.cmdMask, 0u);
    EXPECT_EQ(control.autoFocusMode, Control::AutoFocusMode::CONTINUOUS_VIDEO);
    // The number is pinned as well as the enumerator because the number is what goes into the
    // metadata. Reordering the enum would keep the previous check passing and fail this one.
    EXPECT_EQ(static_cast<int>(control.autoFocusMode), 3);
    EXPECT_EQ(static_cast<int>(control.frameSyncMode), -1);
    EXPECT_TRUE(control.getMiscControls().empty());
    EXPECT_EQ(control.getDatatype(), DatatypeEnum::CameraControl);
}

// Passing false takes the command back, so a capture requested earlier on the same message is no
// longer in the mask.
TEST(CameraControl, CaptureStillFalseClearsOnlyItsBit) {
    Control control;
    // Raises bits 1, 3 and 56. The neighbours on both sides of bit 3 show whether clearing it
    // disturbs anything else.
    control.setStartStreaming().setCaptureStill(true).setHdr(true);
    control.setCaptureStill(false);
    EXPECT_FALSE(control.getCaptureStill());
    // Bit 3 is gone, 1 and 56 remain. Resetting the whole mask to 0 would fail here.
    EXPECT_EQ(control.cmdMask, (std::uint64_t{1} << 1) | (std::uint64_t{1} << 56));
}

// Disabling is itself a strobe command: bit 53 stays set while enable goes to 0. Clearing the bit
// instead would leave a message that says nothing about the strobe.
TEST(CameraControl, StrobeDisableKeepsLevelAndLine) {
    Control control;
    control.setStrobeSensor(1).setStrobeDisable();
    EXPECT_EQ(control.strobeConfig.enable, 0);
    // The level 1 given to setStrobeSensor survives, since disabling changes only the enable
    // member.
    EXPECT_EQ(control.strobeConfig.activeLevel, 1);
    EXPECT_EQ(control.strobeConfig.gpioNumber, -1);
    EXPECT_EQ(control.cmdMask, std::uint64_t{1} << 53);
}

// Both overloads count in microseconds, so a duration of 20000 microseconds and the plain integer
// 20000 must give the same message.
TEST(CameraControl, DurationFormsEqualTheIntegerForms) {
    Control byDuration;
    Control byInteger;
    byDuration.setManualExposure(std::chrono::microseconds(20000), 400).setAutoExposureLimit(std::chrono::microseconds(8000));
    byInteger.setManualExposure(20000, 400).setAutoExposureLimit(8000);
    // Both sides should hold bits 6 and 14, that is 64 + 16384 = 16448.
    EXPECT_EQ(byDuration.cmdMask, byInteger.cmdMask);
    EXPECT_EQ(byDuration.expManual.exposureTimeUs, 20000u);
    EXPECT_EQ(byDuration.expManual.sensitivityIso, 400u);
    // No frame duration is passed, and the stored 0 shows that the setter does not derive one from
    // the exposure time.
    EXPECT_EQ(byDuration.expManual.frameDurationUs, 0u);
    EXPECT_EQ(byDuration.aeMaxExposureTimeUs, byInteger.aeMaxExposureTimeUs);
}

// Values too large for a member lose their high bits without an error, so callers have to keep to
// the range themselves. Adding a clamp to one of these setters would change results that are fixed
// here.
TEST(CameraControl, IntegersAreNarrowedNotClamped) {
    Control control;
    control.setBrightness(300).setManualWhiteBalance(70000).setSharpness(-1).setExternalTrigger(257, 258).setAutoExposureCompensation(-129);
    // Eight bits are kept: 300 - 256 = 44.
    EXPECT_EQ(control.brightness, 44);
    // Sixteen bits are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(control.wbColorTemp, 4464);
    // The member is unsigned, so -1 wraps to the top of its range, 255.
    EXPECT_EQ(control.sharpness, 255);
    // 257 - 256 = 1, and the discard count below follows the same way from 258.
    EXPECT_EQ(control.lowPowerNumFramesBurst, 1);
    EXPECT_EQ(control.lowPowerNumFramesDiscard, 2);
    // Signed eight bits end at -128, so -129 wraps round to the positive end: -129 + 256 = 127.
    EXPECT_EQ(control.expCompensation, 127);
}

// Named controls are kept as a list of text pairs, not as a map, so setting a name again appends
// an entry and does not replace the earlier one.
TEST(CameraControl, NamedControlsKeepOrderAndRepeatsWithoutTouchingTheMask) {
    Control control;
    // Covers an integer, a float and a string argument. Numbers are turned into text on storing,
    // the float with six decimals: 1.5 becomes 1.500000.
    control.setMisc("a", 5).setMisc("a", 1.5f).setMisc("b", "x").setMisc("c", -5);
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "5"}, {"a", "1.500000"}, {"b", "x"}, {"c", "-5"}};
    EXPECT_EQ(control.getMiscControls(), expected);
    // No command bit announces these entries, so a mask of 0 does not mean that the message is
    // empty.
    EXPECT_EQ(control.cmdMask, 0u);
    control.clearMiscControls();
    EXPECT_TRUE(control.getMiscControls().empty());
}

}  // namespace
}  // namespace zel
