// The recording settings' JSON form in both directions and the decision on a ZELVIO_RECORD target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "support/TestUtil.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace {

namespace fs = std::filesystem;
using zel::RecordConfig;
using Profile = zel::VideoEncoderProperties::Profile;

// Each process gets its own directory, named after its pid, so test binaries running side by side
// do not share files. The member initialiser sets `dir` before the constructor body creates it,
// and the destructor removes the tree even when a failed ASSERT returns from the test early.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_recordconfig_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// A complete, valid document that tests change one point at a time. Apart from `enabled`, the
// video settings and `syncCameraOutputs` differ from a fresh RecordConfig (bitrate 5 against 0,
// quality 50 against 80, sync false against true), so a value that was never read shows up.
nlohmann::json fullJson(const std::string& outputDir) {
    auto j = nlohmann::json::parse(R"({"videoEncoding": {"enabled": true, "bitrate": 5, "profile": "H264_HIGH", "lossless": true, "quality": 50},
        "compressionLevel": 5, "syncCameraOutputs": false})");
    j["outputDir"] = outputDir;
    return j;
}

TEST(RecordConfig, JsonFormBothWays) {
    RecordConfig config;
    config.outputDir = "/tmp/rec";
    config.videoEncoding.profile = Profile::H265_MAIN;
    config.compressionLevel = RecordConfig::CompressionLevel::SLOW;
    const nlohmann::json j = config;
    // The whole text is compared, which pins names, types and defaults together. nlohmann::json
    // keeps object keys sorted, so the expected string is alphabetical, not in member order; SLOW
    // is written as the number 4 while the profile is written as its name.
    EXPECT_EQ(j.dump(),
              R"({"compressionLevel":4,"outputDir":"/tmp/rec","syncCameraOutputs":true,)"
              R"("videoEncoding":{"bitrate":0,"enabled":true,"lossless":false,"profile":"H265_MAIN","quality":80}})");
    // Each profile from 0 to 4 goes out as a name and must come back as the same value, so two
    // profiles sharing one name would fail here.
    for(int profile = 0; profile <= 4; ++profile) {
        RecordConfig out;
        out.videoEncoding.profile = static_cast<Profile>(profile);
        RecordConfig back;
        nlohmann::json(out).get_to(back);
        EXPECT_EQ(back.videoEncoding.profile, out.videoEncoding.profile);
    }
    // A value outside the range looped over above is written as an empty string instead of
    // throwing. Reading does not restore it: an empty profile comes back as MJPEG, as a case in
    // JsonReading shows.
    RecordConfig odd;
    odd.videoEncoding.profile = static_cast<Profile>(7);
    EXPECT_EQ(nlohmann::json(odd)["videoEncoding"]["profile"], "");
}

TEST(RecordConfig, JsonReading) {
    // A row sets either `check` or `error`. The loop calls `check` only when `error` is null, so
    // the empty function in a refused row is never invoked.
    struct Case {
        const char* name;
        // Merging works member by member: a patch with only a profile inside `videoEncoding`
        // leaves bitrate 5 and quality 50 in place. A null in a patch would delete the member.
        nlohmann::json patch;  // merged into the full document
        std::function<void(const RecordConfig&)> check;
        const char* error;  // part of the error text, or null
    };
    const std::vector<Case> cases = {
        {"HEVC in capitals", {{"videoEncoding", {{"profile", "HEVC"}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.profile, Profile::H265_MAIN); }, nullptr},
        {"avc", {{"videoEncoding", {{"profile", "avc"}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.profile, Profile::H264_MAIN); }, nullptr},
        {"unknown vp9", {{"videoEncoding", {{"profile", "vp9"}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.profile, Profile::MJPEG); }, nullptr},
        {"empty profile", {{"videoEncoding", {{"profile", ""}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.profile, Profile::MJPEG); }, nullptr},
        {"fractional bitrate truncated", {{"videoEncoding", {{"bitrate", 4000000.9}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.bitrate, 4000000); }, nullptr},
        {"boolean bitrate", {{"videoEncoding", {{"bitrate", true}}}}, [](const RecordConfig& c) { EXPECT_EQ(c.videoEncoding.bitrate, 1); }, nullptr},
        {"bitrate beyond 32 bits refused, not wrapped", {{"videoEncoding", {{"bitrate", 1e12}}}}, nullptr, "bitrate"},
        {"boolean compression level refused", {{"compressionLevel", true}}, nullptr, "compressionLevel"},
        {"compression level beyond 8 bits refused", {{"compressionLevel", 300}}, nullptr, "compressionLevel"},
        {"encoder off: its settings are not read", {{"videoEncoding", {{"enabled", false}, {"profile", 12}}}},
         [](const RecordConfig& c) {
             EXPECT_FALSE(c.videoEncoding.enabled);
             // The number 12 would be a type error if the profile were read, and the document
             // still says quality 50, so H264_MAIN and 80 can only be the defaults.
             EXPECT_EQ(c.videoEncoding.profile, Profile::H264_MAIN);
             EXPECT_EQ(c.videoEncoding.quality, 80);
         },
         nullptr},
        {"profile of the wrong type", {{"videoEncoding", {{"profile", 3}}}}, nullptr, "type must be string"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that one row's patch does not leak into the next.
        auto j = fullJson("/tmp");
        j.merge_patch(c.patch);
        RecordConfig config;
        const auto error = zel::test::errorOf([&] { from_json(j, config); });
        if(c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            ASSERT_EQ(error, zel::test::NoError);
            c.check(config);
        }
    }
    auto missing = fullJson("/tmp");
    // An absent key is an error that names it; the default does not silently stand in.
    missing.erase("syncCameraOutputs");
    RecordConfig config;
    EXPECT_NE(zel::test::errorOf([&] { from_json(missing, config); }).find("syncCameraOutputs"), std::string::npos);
}

TEST(RecordConfig, RecordTargets) {
    Scratch scratch;
    const auto existing = scratch.dir / "existing";
    fs::create_directories(existing);
    const auto json = scratch.dir / "config.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the function under test opens it.
    std::ofstream(json) << fullJson(existing.string()).dump();
    const auto badJson = scratch.dir / "bad.json";
    std::ofstream(badJson) << "{ not json";
    const auto noDirJson = scratch.dir / "nodir.json";
    std::ofstream(noDirJson) << fullJson((scratch.dir / "absent").string()).dump();
    const auto plainFile = scratch.dir / "file.txt";
    std::ofstream(plainFile) << "x";

    struct Case {
        const char* name;
        fs::path target;
        bool accepted;
        fs::path recordInto;  // the path afterwards, when accepted
        bool created;         // the target is a new directory
    };
    const std::vector<Case> cases = {
        {"missing .mcap path becomes a directory", scratch.dir / "new.mcap", true, scratch.dir / "new.mcap", true},
        {"missing .json path refused", scratch.dir / "missing.json", false, {}, false},
        {"missing .JSON path is a directory name", scratch.dir / "upper.JSON", true, scratch.dir / "upper.JSON", true},
        {"existing directory", existing, true, existing, false},
        {"JSON file naming an existing directory", json, true, existing, false},
        {"malformed JSON refused", badJson, false, {}, false},
        {"JSON naming a missing directory refused", noDirJson, false, {}, false},
        {"other existing file refused", plainFile, false, {}, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the call rewrites its argument: given config.json, it leaves the path of
        // the `existing` directory there.
        auto path = c.target;
        RecordConfig config;
        // RECORD and FAST serve as markers: the file carries no state and its level 5 reads as
        // SLOWEST, so the values found afterwards tell whose configuration survived.
        config.state = RecordConfig::State::RECORD;
        config.compressionLevel = RecordConfig::CompressionLevel::FAST;
        EXPECT_EQ(zel::utility::checkRecordConfig(path, config), c.accepted);
        if(!c.accepted) {
            // A file that parsed replaces the configuration before its directory is checked.
            const auto expected = c.target == noDirJson ? RecordConfig::CompressionLevel::SLOWEST : RecordConfig::CompressionLevel::FAST;
            EXPECT_EQ(config.compressionLevel, expected);
            continue;
        }
        EXPECT_EQ(path, c.recordInto);
        EXPECT_EQ(config.outputDir, c.recordInto);
        // For new.mcap and upper.JSON nothing in the test made the directory, so this shows that
        // the call itself did.
        EXPECT_TRUE(fs::is_directory(path));
        if(c.target == json) {
            // A caller that needs RECORD after passing a JSON file has to set the state again once
            // the call returns.
            EXPECT_EQ(config.state, RecordConfig::State::NONE) << "the file's configuration replaces the caller's";
            EXPECT_EQ(config.compressionLevel, RecordConfig::CompressionLevel::SLOWEST);
            EXPECT_FALSE(config.syncCameraOutputs);
        } else {
            EXPECT_EQ(config.state, RecordConfig::State::RECORD) << "a directory keeps the caller's configuration";
            EXPECT_EQ(config.compressionLevel, RecordConfig::CompressionLevel::FAST);
        }
    }
}

}  // namespace
