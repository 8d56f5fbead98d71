// The emulator's description: each value that does not fit its field is refused with the key and the
// value named, before an emulated device starts with it.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Description.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"

namespace {

using nlohmann::json;

// Puts overrides through the loader and turns the outcome into one string, so refusals and success
// are checked with the same comparison. Only std::invalid_argument is caught. The JSON library's
// own exceptions are not of that type, so one that reached here unwrapped would escape and fail
// the test.
std::string errorOf(const json& overrides) {
    try {
        zel::emulator::loadDescription(overrides);
    } catch(const std::invalid_argument& e) {
        return e.what();
    }
    // Success has its own text, so a case whose value is accepted fails with this marker shown as
    // the actual result.
    return "<no error>";
}

}  // namespace

TEST(EmulatorDescription, ValuesThatDoNotFitAreRefused) {
    const json defaults = zel::emulator::defaultDescriptionJson();
    // Builds an override that holds the full default camera list with one value changed, so
    // nothing but that value differs from the built-in description. With inFirstMode the key goes
    // into the first entry of the first camera's "configs", otherwise into the camera itself:
    // cameras("maxFps", 1e300, true) sets list[0]["configs"][0]["maxFps"].
    auto cameras = [&](const char* key, const json& value, bool inFirstMode) {
        // A copy, so a change made for one case does not reach the defaults or the next case.
        auto list = defaults.at("cameras");
        (inFirstMode ? list[0]["configs"][0] : list[0])[key] = value;
        return json{{"cameras", list}};
    };
    const std::string i32 = "a signed 32-bit integer (-2147483648 to 2147483647)";
    const std::string u32 = "an unsigned 32-bit integer (0 to 4294967295)";
    struct Case {
        const char* why;
        json overrides;
        std::string what;
    };
    // The texts are compared whole, including the path to the value: element 2 of row 0 reads
    // 'irDrivers[0][2]', and member "1" of an object reads 'moduleEeprom.1'. For calibration
    // records the outer key is the record's name, such as "running", not "calibration". The delay
    // of 60001 is one above the accepted maximum of 60000.
    const Case cases[] = {
        {"camera width of 10^10", cameras("width", 1e10, false),
         "description key \"cameras\": [json.exception.out_of_range.406] key 'width': 10000000000.0 is out of the range of " + i32},
        {"mode frame rate beyond a float", cameras("maxFps", 1e300, true),
         "description key \"cameras\": [json.exception.out_of_range.406] key 'maxFps': 1e+300 is out of the range of a 32-bit float"},
        {"USB speed of 2e66", {{"usbSpeed", 2e66}},
         "description key \"usbSpeed\": [json.exception.out_of_range.406] key 'usbSpeed': 2e+66 is out of the range of " + i32},
        {"negative watchdog time-out", {{"watchdogTimeoutMs", -1}},
         "description key \"watchdogTimeoutMs\": [json.exception.out_of_range.406] key 'watchdogTimeoutMs': -1 is out of the range of " + u32},
        {"link speed as text", {{"ethernetLinkSpeed", "fast"}},
         "description key \"ethernetLinkSpeed\": [json.exception.type_error.302] key 'ethernetLinkSpeed': type must be number, but is string "
         "(\"fast\")"},
        {"IR driver address beyond 32 bits", {{"irDrivers", json::array({json::array({"ZIR", 2, 1e20})})}},
         "description key \"irDrivers\": [json.exception.out_of_range.406] key 'irDrivers[0][2]': 1e+20 is out of the range of " + i32},
        {"negative module EEPROM size", {{"moduleEeprom", {{"1", -64}}}},
         "description key \"moduleEeprom\": [json.exception.out_of_range.406] key 'moduleEeprom.1': -64 is out of the range of " + u32},
        {"calibration with a negative width", {{"calibration", {{"running", {{"cameraData", json::array({json::array({0, {{"cameraType", 0}, {"width", -1920}}})})}}}}}},
         "description key \"running\": [json.exception.out_of_range.406] key 'width': -1920 is out of the range of an unsigned 16-bit integer "
         "(0 to 65535)"},
        {"calibration that is no record", {{"calibration", {{"user", json::array()}}}},
         "description key \"user\": a calibration record object, not []"},
        {"render delay of a camera as a list", {{"sensorFaults", {{"slowSockets", json::array({1, 2})}}}},
         "description key \"sensorFaults\": key 'slowSockets': an object of socket numbers to milliseconds, not [1,2]"},
        {"render delay for a name instead of a socket number", {{"sensorFaults", {{"slowSockets", {{"left", 100}}}}}},
         "description key \"sensorFaults\": key 'slowSockets.left': not a socket number"},
        {"negative render delay", {{"sensorFaults", {{"slowSockets", {{"1", -5}}}}}},
         "description key \"sensorFaults\": [json.exception.out_of_range.406] key 'slowSockets.1': -5 is out of the range of " + u32},
        {"render delay beyond a minute", {{"sensorFaults", {{"slowSockets", {{"2", 60001}}}}}},
         "description key \"sensorFaults\": key 'slowSockets.2': 60001 is more than 60000 ms"},
        {"a scene the emulator does not know", {{"scene", "hall"}}, "description key \"scene\": \"card\", \"room\" or \"wall\", not \"hall\""},
        {"a scene that is no name", {{"scene", 2}},
         "description key \"scene\": [json.exception.type_error.302] key 'scene': type must be string, but is number (2)"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A mismatch does not stop the loop, so one run reports every case that differs.
        EXPECT_EQ(errorOf(c.overrides), c.what);
    }
    EXPECT_EQ(errorOf(json::object()), "<no error>") << "the built-in description itself fits";
}

// A description the emulator refuses ends it at start-up: the test fixture throws with the refusal and
// leaves neither the emulator's folder nor its process behind (before, each such start left its
// folder in the temporary folder).
TEST(EmulatorDescription, AStartThatARefusedDescriptionEndsLeavesNoFolderBehind) {
    const zel::test::ScratchDir scratch("zel-emulator-start");
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved only
    // tells whether the variable was set at all.
    const std::string before = saved != nullptr ? saved : "";
    // Must come before the emulator is built, because a process gets its environment when it
    // starts. The scratch folder is empty, so what is found in it later was left by this start.
    setenv("TMPDIR", scratch.path().c_str(), 1);
    auto cameras = zel::emulator::defaultDescriptionJson().at("cameras");
    cameras[0]["width"] = 1e10;
    zel::test::EmulatorOptions options;
    options.description = {{"cameras", cameras}};
    // Stays as it is if the start succeeds, and then both searches below fail.
    std::string error = "<no error>";
    try {
        // Lives only inside the try block, so even an emulator that did start is gone before the
        // folder is listed.
        const zel::test::Emulator emulator(options);
    } catch(const std::runtime_error& e) {
        error = e.what();
    }
    // An unset variable is removed again rather than set to empty, which later tests in this
    // process could tell apart.
    saved != nullptr ? setenv("TMPDIR", before.c_str(), 1) : unsetenv("TMPDIR");
    EXPECT_NE(error.find("the emulator ended at start-up"), std::string::npos) << error;
    EXPECT_NE(error.find("key 'width'"), std::string::npos) << "the refusal is in the error: " << error;
    std::vector<std::string> left;
    for(const auto& entry : std::filesystem::directory_iterator(scratch.path())) left.push_back(entry.path().filename().string());
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}
