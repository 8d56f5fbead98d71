// The Script node: the script as a node asset, its name and path, and the build check.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/Script.hpp"

namespace {
std::string assetText(zel::node::Script& script) {
    const auto asset = script.getAssetManager().get("__script");
    if(!asset) return "<none>";
    const auto& data = asset->getData();
    return {data.begin(), data.end()};
}

// Runs each test inside its own directory holding blink.py, so that scripts can be given by
// relative path. The working directory belongs to the whole process, hence the restore in
// TearDown.
class ScriptFile : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("zel_script_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Must be read before the switch below, or TearDown would return to the directory it is
        // about to delete.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the test body reads it.
        std::ofstream("blink.py") << "node.warn('hi')";
    }
    void TearDown() override {
        // Leave the directory first, then delete it: the process should not be left standing in a
        // removed directory.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};
}  // namespace

TEST(ScriptNode, TextScript) {
    zel::node::Script script;
    EXPECT_STREQ(script.getName(), "Script");
    script.setScript("print(1)");
    EXPECT_EQ(script.getScriptName(), "<script>");
    EXPECT_TRUE(script.getScriptPath().empty());
    EXPECT_EQ(script.properties.scriptUri, "asset:__script");
    EXPECT_EQ(assetText(script), "print(1)");
    EXPECT_EQ(script.getAssetManager().get("__script")->alignment, 64u);

    // The second script replaces the first under the same asset key, and an explicit name takes
    // the place of "<script>".
    script.setScript("", "empty");
    EXPECT_EQ(assetText(script), "");
    EXPECT_EQ(script.getScriptName(), "empty");
    EXPECT_NO_THROW(script.buildStage1()) << "an empty script is still a script";
}

TEST(ScriptNode, BuildWithoutScriptFails) {
    zel::node::Script script;
    try {
        script.buildStage1();
        FAIL() << "built without a script";
    } catch(const std::runtime_error& e) {
        // The text is compared in full, so rewording the message in the node means changing it
        // here too.
        EXPECT_STREQ(e.what(), "No script set. Please set a script using setScriptPath or setScript.");
    }
}

TEST_F(ScriptFile, PathThenBytes) {
    zel::node::Script script;
    script.setScriptPath("blink.py");
    EXPECT_EQ(script.getScriptName(), "blink.py") << "the path as given, not made absolute";
    EXPECT_EQ(script.getScriptPath(), std::filesystem::path("blink.py"));
    EXPECT_EQ(assetText(script), "node.warn('hi')");
    EXPECT_EQ(script.properties.scriptUri, "asset:__script");

    // Setting bytes after a path drops the path. As no name is passed, the name falls back to
    // "<script>" and "blink.py" is not kept.
    script.setScript(std::vector<std::uint8_t>{'x', '=', '1'});
    EXPECT_TRUE(script.getScriptPath().empty());
    EXPECT_EQ(assetText(script), "x=1");
    EXPECT_EQ(script.getScriptName(), "<script>");
}

TEST_F(ScriptFile, MissingFileChangesNothing) {
    zel::node::Script script;
    script.setScriptPath("blink.py", "blinker");
    // The file has to be read before any member is written: name, path and asset all still come
    // from the earlier call.
    EXPECT_THROW(script.setScriptPath("missing.py"), std::runtime_error);
    EXPECT_EQ(script.getScriptName(), "blinker");
    EXPECT_EQ(script.getScriptPath(), std::filesystem::path("blink.py"));
    EXPECT_EQ(assetText(script), "node.warn('hi')");
}

TEST(ScriptNode, PortsOnDemandAndProcessor) {
    zel::node::Script script;
    // Indexing creates the port under that name. The reference is kept to show below that a second
    // lookup returns the same object and not a new one.
    auto& in = script.inputs["in"];
    auto& out = script.outputs["out"];
    EXPECT_EQ(in.getName(), "in");
    EXPECT_EQ(out.getName(), "out");
    EXPECT_EQ(&script.inputs["in"], &in) << "the same input on the second use";
    script.setProcessor(zel::ProcessorType::AUX_CPU_1);
    EXPECT_EQ(script.getProcessor(), zel::ProcessorType::AUX_CPU_1);
    script.setScript("x", "n");
    // An exact text comparison, so it also fixes the key order and the absence of spaces.
    // AUX_CPU_1 is written as the number 1.
    EXPECT_EQ(zel::test::propertiesJson(script), R"({"processor":1,"scriptName":"n","scriptUri":"asset:__script"})");
}
