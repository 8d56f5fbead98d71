// Calibration files: the JSON record file and value, the legacy board-configuration pair and the
// export. The fixtures and the format checks come from Debian's python3 (json, struct), which works
// the expected record out of the file layout on its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "calibration/CalibrationFixtures.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"

using namespace caltest;
using zel::CalibrationHandler;
namespace fs = std::filesystem;

namespace {

const std::string kScript = std::string(ZELVIO_SOURCE_DIR) + "/tests/calibration/calibration_files.py";
const std::string kCorrupt = "Calibration data file not found or corrupted";
const std::string kOldVersion = "The calib file version is less than version 5. which has been deprecated. Please Recalibrate with the new version.";

class CalibrationFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelvio-calibration-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    /// Runs the fixture script; its exit code (0: success).
    int python(const std::string& arguments) const {
        const int status = std::system(("/usr/bin/python3 " + kScript + " " + arguments).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST_F(CalibrationFiles, JsonFileRoundTrip) {
    const auto input = dir_ / "record.json";
    const auto output = dir_ / "exported.json";
    ASSERT_EQ(python("record " + input.string()), 0);

    const CalibrationHandler handler(input, true);
    EXPECT_EQ(handler.getEepromData().productName, "VEK-B2-HN");
    EXPECT_EQ(handler.getEepromData().cameraData.size(), 3u);
    ASSERT_TRUE(handler.eepromToJsonFile(output));
    // Every value comes back exactly, printed as 4-blank indented JSON with one final line feed.
    EXPECT_EQ(python("compare --exact " + input.string() + " " + output.string()), 0);
    const auto text = readText(output);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');

    // The value forms agree with the file forms.
    EXPECT_EQ(nlohmann::json::parse(text), handler.eepromToJson());
    const auto again = CalibrationHandler::fromJson(handler.eepromToJson(), true);
    EXPECT_EQ(normalized(again), normalized(handler));
    // Exporting again over the same file truncates it.
    ASSERT_TRUE(CalibrationHandler().eepromToJsonFile(output));
    ASSERT_TRUE(handler.eepromToJsonFile(output));
    EXPECT_EQ(readText(output), text);
}

TEST_F(CalibrationFiles, JsonImportErrors) {
    EXPECT_EQ(errorOf([&] { CalibrationHandler(dir_ / "absent.json"); }),
              "Calibration data file doesn't exist at the provided path. Please provide a absolute path.");

    std::ofstream(dir_ / "comment.json") << "// a comment\n{\"version\": 7}";
    EXPECT_THROW(CalibrationHandler(dir_ / "comment.json"), nlohmann::json::parse_error) << "strict parsing: no comments";
    std::ofstream(dir_ / "truncated.json") << "{\"version\": ";
    EXPECT_THROW(CalibrationHandler(dir_ / "truncated.json"), nlohmann::json::parse_error);
    std::ofstream(dir_ / "wrongType.json") << "{\"version\": \"seven\"}";
    EXPECT_THROW(CalibrationHandler(dir_ / "wrongType.json"), nlohmann::json::type_error);

    // Validation only on request, and then with the graph message.
    zel::EepromData cyclic;
    cyclic.cameraData[B] = camera(C);
    cyclic.cameraData[C] = camera(B);
    const auto json = CalibrationHandler(cyclic).eepromToJson();
    EXPECT_NO_THROW(CalibrationHandler::fromJson(json));
    EXPECT_NO_THROW(CalibrationHandler::fromJson(json, false));
    EXPECT_EQ(errorOf([&] { CalibrationHandler::fromJson(json, true); }), "Extrinsic cycle detected: CAM_B" + kArrow + "CAM_C");
    ASSERT_TRUE(CalibrationHandler(cyclic).eepromToJsonFile(dir_ / "cyclic.json"));
    EXPECT_NO_THROW(CalibrationHandler(dir_ / "cyclic.json"));
    EXPECT_EQ(errorOf([&] { CalibrationHandler(dir_ / "cyclic.json", true); }), "Extrinsic cycle detected: CAM_B" + kArrow + "CAM_C");

    // fromJson replaces the whole record: a record JSON without cameras gives none.
    EXPECT_FALSE(CalibrationHandler::fromJson(nlohmann::json{{"version", 7}}).hasCalibrationData());
}

// A record with a number that does not fit its field, or nested too deep, is refused with the key
// and the value named, while a root that is no object holds no field and reads as the default
// record; python3 writes the valid record the faults are put into.
TEST_F(CalibrationFiles, JsonImportRefusesWhatIsNoRecord) {
    const auto valid = dir_ / "record.json";
    ASSERT_EQ(python("record " + valid.string()), 0);
    const auto record = nlohmann::json::parse(readText(valid));
    auto withCamera = [&](const char* key, const nlohmann::json& value) {
        auto changed = record;
        changed["cameraData"][0][1][key] = value;
        return changed.dump();
    };
    auto with = [&](const char* key, const nlohmann::json& value) {
        auto changed = record;
        changed[key] = value;
        return changed.dump();
    };
    auto withCameraExtrinsics = [&](const char* key, const nlohmann::json& value) {
        auto changed = record;
        changed["cameraData"][0][1]["extrinsics"][key] = value;
        return changed.dump();
    };
    auto withIn = [&](const char* object, const char* key, const nlohmann::json& value) {
        auto changed = record;
        changed[object][key] = value;
        return changed.dump();
    };
    // Under a key no record has, so only the nesting itself is at fault.
    const std::string deep = "{\"notes\": " + std::string(100, '[') + std::string(100, ']') + "}";
    // Four hundred thousand objects in one array: a parse whose work grows with the square of the
    // array (each object's end scanning the array) does not finish within the test's time limit.
    std::string huge = "{\"notes\": [{}";
    for(int i = 1; i < 400000; ++i) huge += ",{}";
    huge += "]}";
    struct Case {
        const char* why;
        std::string text;
        std::string what;
    };
    const Case cases[] = {
        // A root that is not an object holds no record: taken as the default one, it would reach a
        // device as a calibration without cameras.
        {"root array", "[]", "a calibration record is a JSON object of the record's fields, not a JSON array"},
        {"root null", "null", "a calibration record is a JSON object of the record's fields, not null"},
        {"root number", "7", "a calibration record is a JSON object of the record's fields, not a JSON number"},
        {"deeply nested", deep, (dir_ / "bad.json").string() + ": JSON nested deeper than 32 levels"},
        {"a huge array of objects under a key no record has", huge, zel::test::NoError},
        {"negative width", withCamera("width", -1920),
         "[json.exception.out_of_range.406] key 'width': -1920 is out of the range of an unsigned 16-bit integer (0 to 65535)"},
        {"width of 10^10", withCamera("width", 1e10),
         "[json.exception.out_of_range.406] key 'width': 10000000000.0 is out of the range of an unsigned 16-bit integer (0 to 65535)"},
        {"lens position of 256", withCamera("lensPosition", 256),
         "[json.exception.out_of_range.406] key 'lensPosition': 256 is out of the range of an unsigned 8-bit integer (0 to 255)"},
        {"byte of 2e66", with("miscellaneousData", nlohmann::json::array({2e66})),
         "[json.exception.out_of_range.406] key 'miscellaneousData[0]': 2e+66 is out of the range of an unsigned 8-bit integer (0 to 255)"},
        // Values every lens model, unit conversion and device would mis-read.
        {"15 distortion coefficients", withCamera("distortionCoeff", std::vector<float>(15, 0.0f)),
         "[json.exception.out_of_range.406] key 'distortionCoeff': [0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0] is out of the "
         "range of a list of at most 14 coefficients"},
        {"camera model 7", withCamera("cameraType", 7),
         "[json.exception.out_of_range.406] key 'cameraType': 7 is out of the range of a camera model (0 to 4)"},
        {"length unit 9 of a camera", withCameraExtrinsics("lengthUnit", 9),
         "[json.exception.out_of_range.406] key 'lengthUnit': 9 is out of the range of a length unit (0 to 5)"},
        {"length unit 9 of the IMU", withIn("imuExtrinsics", "lengthUnit", 9),
         "[json.exception.out_of_range.406] key 'lengthUnit': 9 is out of the range of a length unit (0 to 5)"},
        {"batch time before 1970", with("batchTime", -5),
         "[json.exception.out_of_range.406] key 'batchTime': -5 is out of the range of an unsigned 64-bit integer (0 to 18446744073709551615)"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::ofstream(dir_ / "bad.json", std::ios::trunc) << c.text;
        // The file's errors that come from its content name the file.
        const bool ofTheRoot = c.what.rfind("a calibration record", 0) == 0;
        EXPECT_EQ(errorOf([&] { CalibrationHandler(dir_ / "bad.json"); }), ofTheRoot ? (dir_ / "bad.json").string() + ": " + c.what : c.what);
        EXPECT_EQ(errorOf([&] { CalibrationHandler::fromJson(nlohmann::json::parse(c.text)); }),
                  c.what.find("nested") == std::string::npos ? c.what : zel::test::NoError)
            << "the value form checks the same, apart from the file's nesting";
    }
}

TEST_F(CalibrationFiles, ExportReportsFailure) {
    const CalibrationHandler handler;
    EXPECT_FALSE(handler.eepromToJsonFile(dir_ / "no" / "such" / "dir.json")) << "cannot be opened";
    EXPECT_FALSE(handler.eepromToJsonFile(dir_)) << "a directory";
    if(fs::exists("/dev/full")) {
        EXPECT_FALSE(handler.eepromToJsonFile("/dev/full")) << "opened, but nothing can be written";
    }
    EXPECT_TRUE(handler.eepromToJsonFile(dir_ / "ok.json"));
}

TEST_F(CalibrationFiles, LegacyPairMatchesLayout) {
    for(const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "not swapped");
        const auto out = dir_ / (swap ? "swap" : "plain");
        ASSERT_EQ(python("legacy " + out.string() + (swap ? " --swap" : "")), 0);
        const CalibrationHandler handler(out / "calib.dat", out / "board.json", true);
        ASSERT_TRUE(handler.eepromToJsonFile(out / "imported.json"));
        EXPECT_EQ(python("compare " + (out / "expected.json").string() + " " + (out / "imported.json").string()), 0);

        const auto left = swap ? B : C;
        const auto right = swap ? C : B;
        EXPECT_EQ(handler.getStereoLeftCameraId(), left);
        EXPECT_EQ(handler.getStereoRightCameraId(), right);
        const auto data = handler.getEepromData();
        EXPECT_EQ(data.version, 6u);
        EXPECT_EQ(data.cameraData.at(A).extrinsics.toCameraSocket, AUTO) << "the colour camera is the origin";
        EXPECT_FLOAT_EQ(data.cameraData.at(left).intrinsicMatrix[0][0], 860.5f) << "floats 18-26 belong to the left camera";
        EXPECT_EQ(data.cameraData.at(left).extrinsics.specTranslation.x, -7.5f);
        EXPECT_EQ(data.cameraData.at(right).extrinsics.specTranslation.x, 3.75f);
        // The chain runs left -> right -> colour and is usable as it stands.
        EXPECT_TRUE(handler.checkExtrinsicsLink(left, A));
        EXPECT_NEAR(handler.getBaselineDistance(left, right, true), 7.5f, 1e-5f);
    }
}

TEST_F(CalibrationFiles, LegacyRightToColourRotationIsTransposed) {
    // The file holds +10 degrees about z between the right and the colour camera; the stored link
    // turns by -10 degrees.
    ASSERT_EQ(python("legacy " + dir_.string() + " --rgb-angle 10"), 0);
    const CalibrationHandler handler(dir_ / "calib.dat", dir_ / "board.json");
    const auto r = handler.getEepromData().cameraData.at(B).extrinsics.rotationMatrix;
    const auto expected = rotation(-10.0, 0, 0, 1);
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], expected[i][j], 1e-6f);
    const auto t = handler.getEepromData().cameraData.at(B).extrinsics.translation;
    EXPECT_EQ(t.x, -3.75f);
    EXPECT_EQ(t.y, 0.0625f);
    EXPECT_EQ(t.z, -0.5f);
}

TEST_F(CalibrationFiles, LegacyErrors) {
    struct Case {
        const char* why;
        std::string fixtureArguments;  // empty: no files written
        std::function<void(const fs::path&)> check;
    };
    const auto expectText = [](std::string text) {
        return [text](const fs::path& out) { EXPECT_EQ(errorOf([&] { CalibrationHandler(out / "calib.dat", out / "board.json"); }), text); };
    };
    const Case cases[] = {
        {"neither file exists: the binary file is reported", "", expectText(kCorrupt)},
        {"a byte short", "--size 443", expectText(kOldVersion)},
        {"a byte long", "--size 445", expectText(kOldVersion)},
        {"empty binary file", "--size 0", expectText(kOldVersion)},
        {"root is an array", "--array-root", expectText("board_config key not found")},
        {"a missing key ends the import before the size check", "--size 443 --omit rgb_fov_deg",
         [](const fs::path& out) {
             try {
                 CalibrationHandler(out / "calib.dat", out / "board.json");
                 ADD_FAILURE() << "no error";
             } catch(const nlohmann::json::out_of_range& e) {
                 EXPECT_NE(std::string(e.what()).find("rgb_fov_deg"), std::string::npos) << e.what();
             }
         }},
        {"a missing name", "--omit name", [](const fs::path& out) {
             EXPECT_THROW(CalibrationHandler(out / "calib.dat", out / "board.json"), nlohmann::json::out_of_range);
         }},
    };
    int index = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto out = dir_ / std::to_string(index++);
        fs::create_directories(out);
        if(!c.fixtureArguments.empty()) {
            ASSERT_EQ(python("legacy " + out.string() + " " + c.fixtureArguments), 0);
        }
        c.check(out);
    }

    // A board configuration that cannot be read, next to a good binary file.
    ASSERT_EQ(python("legacy " + dir_.string()), 0);
    EXPECT_EQ(errorOf([&] { CalibrationHandler(dir_ / "calib.dat", dir_ / "absent.json"); }), "BoardConfig file not found or corrupted");
    std::ofstream(dir_ / "wrongType.json") << R"({"board_config": {"name": 5}})";
    EXPECT_THROW(CalibrationHandler(dir_ / "calib.dat", dir_ / "wrongType.json"), nlohmann::json::type_error);
    std::ofstream(dir_ / "notObject.json") << R"({"board_config": [1, 2]})";
    EXPECT_THROW(CalibrationHandler(dir_ / "calib.dat", dir_ / "notObject.json"), nlohmann::json::type_error);
    std::ofstream(dir_ / "noKey.json") << R"({"other": {}})";
    EXPECT_EQ(errorOf([&] { CalibrationHandler(dir_ / "calib.dat", dir_ / "noKey.json"); }), "board_config key not found");
    std::ofstream(dir_ / "broken.json") << R"({"board_config": )";
    EXPECT_THROW(CalibrationHandler(dir_ / "calib.dat", dir_ / "broken.json"), nlohmann::json::parse_error);
}

TEST(CalibrationSocketNames, Table) {
    const std::pair<int, const char*> cases[] = {{-1, "AUTO"}, {0, "CAM_A"}, {1, "CAM_B"}, {9, "CAM_J"}, {10, "CBA"}, {11, "UNKNOWN"}, {-2, "UNKNOWN"}};
    for(const auto& c : cases) EXPECT_EQ(zel::toString(static_cast<CameraBoardSocket>(c.first)), c.second) << c.first;
}
