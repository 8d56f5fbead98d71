// Model descriptions, slugs, YAML files (read back by Python's yaml module) and the zoo settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/modelzoo/HubClient.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/modelzoo/SlugComponents.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/YamlHelpers.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// The text form prints a line for each descriptive member even when it is empty, unlike the YAML
// file further down, which leaves empty members out. A model and a platform are enough for check()
// to pass; clearing the platform fails it even though the model and the four qualifiers are still
// set.
TEST(NNModelDescription, TextFormAndCheck) {
    EXPECT_EQ(NNModelDescription{}.toString(),
              "NNModelDescription [\n  model: \n  platform: \n  optimization_level: \n  compression_level: \n  snpe_version: \n  model_precision_type: \n]");
    // md() fills the members in order: model, platform, optimization level, compression level,
    // SNPE version, precision type, entry name. Trailing values may be left out, as in md({"x"}).
    NNModelDescription full = test::md({"m", "QEL2", "o", "c", "s", "p", "entry"});
    EXPECT_EQ(full.toString(), "NNModelDescription [\n  model: m\n  platform: QEL2\n  optimization_level: o\n  compression_level: c\n  snpe_version: s\n  model_precision_type: p\n]")
        << "the entry name is not part of the text";
    EXPECT_TRUE(full.check());
    EXPECT_TRUE(test::md({"m", "QEL4"}).check());
    full.platform.clear();
    EXPECT_FALSE(full.check()) << "qualifiers do not replace the platform";
    std::ostringstream out;
    out << test::md({"x"});
    EXPECT_EQ(out.str(), test::md({"x"}).toString());
}

// The part before the first slash is the team, and the rest is cut at colons into model, variant
// and ref. So "a/b/c:x" gives team a, model b/c and variant x, since later slashes stay in the
// model. Parts that are missing come back empty, and a fourth colon part is dropped: "m:x:r:y"
// ends with ref r.
TEST(SlugComponents, SplitAndMerge) {
    struct Case {
        std::string slug;
        SlugComponents parts;
    };
    const Case cases[] = {
        {"team/yolo:fast:abc", {"team", "yolo", "fast", "abc"}},
        {"yolo", {"", "yolo", "", ""}},
        {"a/b/c:x", {"a", "b/c", "x", ""}},
        {"m::r", {"", "m", "", "r"}},
        {"m:x:r:y", {"", "m", "x", "r"}},
        {"", {"", "", "", ""}},
        {"m:", {"", "m", "", ""}},
    };
    for(const auto& c : cases) {
        const auto parts = SlugComponents::split(c.slug);
        EXPECT_EQ(parts.team, c.parts.team) << c.slug;
        EXPECT_EQ(parts.model, c.parts.model) << c.slug;
        EXPECT_EQ(parts.variant, c.parts.variant) << c.slug;
        EXPECT_EQ(parts.ref, c.parts.ref) << c.slug;
    }
    // merge() writes a separator only for a part that is present, so a ref without a variant
    // becomes "m:r" and not "m::r". Split again, that r lands in the variant, so split and merge
    // are not inverses for such a slug.
    EXPECT_EQ((SlugComponents{"t", "m", "", ""}).merge(), "t/m");
    EXPECT_EQ((SlugComponents{"", "m", "", "r"}).merge(), "m:r");
    EXPECT_EQ(SlugComponents::split("m:r").variant, "r") << "an empty variant does not survive merge";
}

TEST(NNModelDescription, YamlFilesReadBackByPython) {
    const test::TempDir dir;
    // The model holds a slash and a colon, so the file is also checked for a value with YAML
    // punctuation in it. The last value is the entry name, which must not reach the file.
    const NNModelDescription description = test::md({"team/yolo:v8", "QEL4", "", "", "v2.1", "FP16", "ignored"});
    description.saveToYamlFile(dir.path() / "d.yaml");
    // Python's dict keeps the order of the document and json.dumps prints it unchanged, so this
    // one comparison checks the key order as well as the values.
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import yaml,json; print(json.dumps(yaml.safe_load(open('" + (dir.path() / "d.yaml").string() + "'))))\""),
              "{\"model\": \"team/yolo:v8\", \"platform\": \"QEL4\", \"snpe_version\": \"v2.1\", \"model_precision_type\": \"FP16\"}\n")
        << "keys in order, empty members left out, no entry name";
    const auto back = NNModelDescription::fromYamlFile(dir.path() / "d.yaml");
    EXPECT_EQ(back.toString(), description.toString());
    // The entry name is the name passed to fromYamlFile, not something read from the file. The two
    // descriptions differ in it, and their texts are still equal because toString() leaves it out.
    EXPECT_EQ(back.metadataEntryName, (dir.path() / "d.yaml").string());

    test::md({"only"}).saveToYamlFile(dir.path() / "only.yml");
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import yaml; print(sorted(yaml.safe_load(open('" + (dir.path() / "only.yml").string() + "'))))\""),
              "['model']\n");

    // The last field holds either the expected platform or a piece of the expected exception text,
    // because the loop stores both outcomes in the same string.
    struct Case {
        const char* why;
        std::string text;
        std::string platformOrError;
    };
    // A key without a value is a YAML null, which converts to the string "null" instead of
    // failing. An empty file loads as a null document, so it fails on the missing model key and
    // not while loading. A scalar document fails earlier, at the lookup itself.
    const Case cases[] = {
        {"platform without value", "model: m\nplatform:\n", "null"},
        {"further keys ignored", "model: m\nplatform: QEL2\nother: 1\n", "QEL2"},
        {"no model key", "platform: QEL2\n", "Key not found in yaml: model"},
        {"empty file", "", "Key not found in yaml: model"},
        {"platform as sequence", "model: m\nplatform: [a]\n", "bad conversion"},
        {"scalar document", "just text\n", "operator[] call on a scalar (key: \"model\")"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::writeText(dir.path() / "case.yaml", c.text);
        std::string result;
        try {
            result = NNModelDescription::fromYamlFile(dir.path() / "case.yaml").platform;
        } catch(const std::exception& e) {
            result = e.what();
        }
        // A substring is searched for because yaml-cpp puts the position in front of its messages.
        EXPECT_NE(result.find(c.platformOrError), std::string::npos) << result;
    }
}

// The steps depend on their order: the lookup runs first with no file present, then with yolo.yml,
// then with yolo.yaml added, and each new file changes the answer.
TEST(NNModelDescription, DescriptionFileLookup) {
    const test::TempDir dir;
    const auto models = dir.path() / "models";
    fs::create_directories(models);
    EXPECT_EQ(errorOf([&] { getYamlFilePath(""); }), "name cannot be empty!");
    EXPECT_EQ(getYamlFilePath("./my.yaml", models), "./my.yaml") << "a caller's path is kept";
    EXPECT_EQ(getYamlFilePath("yolo.json", models), models / "yolo.json") << "an extension is not checked";
    EXPECT_EQ(errorOf([&] { getYamlFilePath("yolo", models); }),
              "Model file not found: (neither `" + (models / "yolo.yaml").string() + "` nor `" + (models / "yolo.yml").string()
                  + "` exists) | If you meant to use a relative path, prefix it with ./ (e.g. `./yolo`) | Also, make sure the file exists. Read the "
                    "documentation for more information.");
    test::writeText(models / "yolo.yml", "model: y\n");
    EXPECT_EQ(getYamlFilePath("yolo", models), models / "yolo.yml");
    test::writeText(models / "yolo.yaml", "model: y\n");
    EXPECT_EQ(getYamlFilePath("yolo", models), models / "yolo.yaml") << ".yaml comes first";
    // getYamlFilePath returned this path above without looking for the file, so it is the loading
    // step that reports it missing.
    EXPECT_EQ(errorOf([&] { NNModelDescription::fromYamlFile("yolo.json", models); }),
              "Model file not found: `" + (models / "yolo.json").string()
                  + "` | If you meant to use a relative path, prefix with ./ (e.g. `./yolo.json`) | Also, make sure the file exists. Read the documentation "
                    "for more information.");

    // Without a folder argument: the environment variable (an empty one counts as unset), then the
    // default models folder.
    setenv("ZELVIO_ZOO_MODELS_PATH", models.c_str(), 1);
    // The entry name is the bare name that was asked for, not the path it was resolved to.
    EXPECT_EQ(NNModelDescription::fromYamlFile("yolo").metadataEntryName, "yolo");
    setenv("ZELVIO_ZOO_MODELS_PATH", "", 1);
    EXPECT_EQ(modelzoo::getDefaultModelsPath(), "zelvio_models");
    modelzoo::setDefaultModelsPath(models);
    EXPECT_EQ(getYamlFilePath("yolo"), models / "yolo.yaml");
    // The default folder is shared by the whole process, so it is put back for whatever runs next.
    modelzoo::setDefaultModelsPath("zelvio_models");
}

TEST(YamlHelpers, LookupsAndFileNames) {
    const YAML::Node node = YAML::Load("a: x\nlist: [p, ~]\nnum: 3\n");
    EXPECT_EQ(utility::yamlGet<std::string>(node, "num"), "3");
    // The tilde is a YAML null and reads as the text "null" when strings are asked for.
    EXPECT_EQ(utility::yamlGet<std::vector<std::string>>(node, "list"), (std::vector<std::string>{"p", "null"}));
    EXPECT_EQ(utility::yamlGet<std::string>(node, "b", "default"), "default");
    EXPECT_EQ(errorOf([&] { utility::yamlGet<std::string>(node, "b"); }), "Key not found in yaml: b");
    EXPECT_EQ(node.size(), 3u) << "lookups add no key";
    EXPECT_EQ(errorOf([&] { utility::loadYaml("/nonexistent/x.yaml"); }), "Failed to open yaml file: /nonexistent/x.yaml");
    // The test is case-sensitive and needs the dot, so a file called just "yaml" does not count.
    EXPECT_FALSE(utility::isYamlFile("a.YAML"));
    EXPECT_FALSE(utility::isYamlFile("yaml"));
    EXPECT_TRUE(utility::isYamlFile("dir/a.yml"));
}

TEST(ModelZooSettings, AnEndpointWithoutAHostSendsNothing) {
    // The endpoints of a build without a hub are bare paths: the health check answers false at once.
    for(const auto* endpoint : {"/models/api/v1/health/", ""}) {
        SCOPED_TRACE(endpoint);
        modelzoo::setHealthEndpoint(endpoint);
        // The check compares the counter before and after the call, so requests started earlier do
        // not matter.
        const auto before = http::requestsStarted();
        EXPECT_FALSE(ZooManager::connectionToZooAvailable());
        EXPECT_EQ(http::requestsStarted(), before) << "no request was started";
    }
}

TEST(ModelZooSettings, DefaultsAndConcurrentSetters) {
    EXPECT_EQ(modelzoo::getDefaultCachePath().filename(), "models");
    EXPECT_EQ(modelzoo::getDefaultCachePath().parent_path(), platform::getZelCacheDir());
    // The paths are fixed; only the scheme and host in front of them come from the build.
    EXPECT_EQ(modelzoo::getHealthEndpoint(), ZELVIO_MODEL_HUB_ADDRESS "/models/api/v1/health/");
    // The macro must expand to a string literal, because it is joined to the path by literal
    // concatenation.
    EXPECT_EQ(modelzoo::getDownloadEndpoint(), ZELVIO_MODEL_HUB_ADDRESS "/models/api/v1/models/download");
    EXPECT_EQ(getModelDetailsEndpoint("42"), ZELVIO_MODEL_HUB_ADDRESS "/models/api/v1/models/42");
    // The setter stores the text as it is, without checking that it is an address.
    modelzoo::setDownloadEndpoint("not an address");
    EXPECT_EQ(modelzoo::getDownloadEndpoint(), "not an address");
    // A reader sees the old or the new value, never a mixture.
    const std::string a(1000, 'a');
    const std::string b(1000, 'b');
    std::thread writer([&] {
        for(int i = 0; i < 2000; ++i) modelzoo::setDownloadEndpoint(i % 2 ? a : b);
    });
    for(int i = 0; i < 2000; ++i) {
        const auto value = modelzoo::getDownloadEndpoint();
        // The first text is still allowed because the reader may get here before the writer has
        // stored anything. A torn value would mix a's and b's or have another length, and so equal
        // none of the three.
        ASSERT_TRUE(value == a || value == b || value == "not an address") << value.substr(0, 20);
    }
    // The writer holds a and b by reference, so it has to finish before they go out of scope.
    writer.join();
}

}  // namespace
}  // namespace zel
