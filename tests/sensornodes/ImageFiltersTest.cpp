// The ImageFilters node's declaration: ports, host execution by default, presets into the initial
// chain, and the chain reaching the settings when the pipeline reads them.
#include <gtest/gtest.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"

using zel::DatatypeEnum;

// The settings are compared as exact JSON text: an empty chain has to appear as two empty arrays,
// not as null or missing keys.
TEST(ImageFiltersNode, Fresh) {
    zel::node::ImageFilters filters;
    EXPECT_STREQ(filters.getName(), "ImageFilters");
    EXPECT_TRUE(filters.runOnHost());
    zel::test::expectInput(filters.input, {"input", true, 3, false, {{DatatypeEnum::ImgFrame, true}}});
    zel::test::expectOutput(filters.output, "output", {{DatatypeEnum::ImgFrame, false}});
    zel::test::expectInput(filters.inputConfig, {"inputConfig", true, 3, false, {{DatatypeEnum::ImageFiltersConfig, true}}});
    EXPECT_TRUE(filters.initialConfig->filterIndices.empty());
    EXPECT_TRUE(filters.initialConfig->filterParams.empty());
    EXPECT_EQ(zel::test::propertiesJson(filters), R"({"initialConfig":{"filterIndices":[],"filterParams":[]}})");
}

// The preset fills initialConfig, while properties keeps its own copy that stays empty until the
// settings are read. The order of the checks therefore matters: the empty copy has to be seen
// before propertiesJson is called.
TEST(ImageFiltersNode, PresetReachesTheSettings) {
    auto source = std::make_shared<zel::node::ImageFilters>();
    auto filters = std::make_shared<zel::node::ImageFilters>();
    // build connects the input, loads the preset and returns the same node, so calls can be
    // chained.
    EXPECT_EQ(filters->build(source->output, zel::ImageFiltersPresetMode(2)), filters);
    EXPECT_TRUE(filters->input.isConnected());
    ASSERT_EQ(filters->initialConfig->filterParams.size(), 4u);
    EXPECT_TRUE(filters->properties.initialConfig.filterParams.empty()) << "not before the pipeline reads them";

    const auto json = nlohmann::json::parse(zel::test::propertiesJson(*filters));
    const auto& chain = json["initialConfig"]["filterParams"];
    ASSERT_EQ(chain.size(), 4u);
    // An entry's index tells which kind of filter its value holds, not its place in the chain: 3
    // comes first here and 0 last.
    EXPECT_EQ(chain[0]["index"], 3) << "temporal first";
    EXPECT_EQ(chain[0]["value"]["persistencyMode"], 8);
    EXPECT_EQ(chain[3]["index"], 0);
    EXPECT_EQ(chain[3]["value"], 5) << "median 5 last";

    // Host execution is the default, so only switching to false shows that the setter works.
    filters->setRunOnHost(false);
    EXPECT_FALSE(filters->runOnHost());
}
