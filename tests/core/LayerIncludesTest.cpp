// The layers of the source tree, read from the include lines themselves: engines know nothing of
// nodes, queues, threads or pipelines, node loops nothing of the node framework, the emulator's
// runners adapt engines and node loops rather than nodes, and lower folders include nothing of the
// layers above them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LayerRule {
    const char* name;
    std::vector<const char*> folders;
    // Matched against what an include line names, quotes or angle brackets kept.
    const char* forbidden;
    const char* reason;
};

const std::vector<LayerRule> rules = {
    // An engine may split one computation over tasks it waits for (<future>), and the point-cloud
    // engine computes through the GPU back-end interface, a header of plain records.
    {"engines",
     {"src/pipeline/node/host"},
     R"((zelvio/)?pipeline/(node/(?!host/|PointCloudGpuBackend\.hpp)|[A-Z])|<(thread|mutex|shared_mutex|condition_variable)>)",
     "an engine works on messages and records alone; the node or runner around it owns queues and threads"},
    {"emulator runners over engines",
     {"emulator/nodes"},
     R"("(zelvio/)?pipeline/(node/(?!host/|loops/)|ParentPipeline|Pipeline(?!EventDispatcher|EventSink)|Node|ThreadedNode|DeviceNode))",
     "the emulated device runs the library's engines and node loops with queues of its own, never a library node under a stand-in pipeline"},
    // A node loop waits on its ports and keeps the node's own settings and state between calls, but
    // reaches its ports and its device through interfaces, so an emulated device's runner can run it.
    {"node loops below the node framework",
     {"src/pipeline/node/loops"},
     R"("(zelvio/)?pipeline/(ParentPipeline|Pipeline(?!EventDispatcher|EventSink)|Node|ThreadedNode|DeviceNode|node/(HostNode|ThreadedHostNode)\.hpp))",
     "a node loop is run by the host node and by the emulated device's runner, each over ports of its own"},
    {"utility below device and pipeline",
     {"src/utility", "include/zelvio/utility"},
     R"("(zelvio/)?pipeline/)",
     "the library core is used by every layer above it"},
    // The schema a device runs carries the pipeline's assets, so their record is the one exception.
    {"device below pipeline",
     {"src/device", "include/zelvio/device"},
     R"("(zelvio/)?pipeline/(?!datatype/|AssetManager\.hpp))",
     "the device core runs pipelines through its own interface; messages are below it"},
};

// Every include line of the C and C++ files below `folder`, as "file:line: include".
std::vector<std::string> includesMatching(const fs::path& folder, const std::regex& forbidden) {
    std::vector<std::string> found;
    const std::regex include(R"(^\s*#\s*include\s*([<"][^>"]+[>"]))");
    for(const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto extension = entry.path().extension().string();
        if(!entry.is_regular_file() || (extension != ".hpp" && extension != ".cpp" && extension != ".h" && extension != ".c")) continue;
        std::ifstream file(entry.path());
        std::string line;
        for(int number = 1; std::getline(file, line); ++number) {
            std::smatch match;
            if(std::regex_search(line, match, include) && std::regex_search(match[1].str(), forbidden)) {
                found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + match[1].str());
            }
        }
    }
    return found;
}

TEST(LayerIncludes, NoFolderIncludesALayerAboveIt) {
    for(const auto& rule : rules) {
        const std::regex forbidden(rule.forbidden);
        for(const char* folder : rule.folders) {
            const fs::path path = fs::path(ZELVIO_SOURCE_DIR) / folder;
            ASSERT_TRUE(fs::is_directory(path)) << path;
            const auto found = includesMatching(path, forbidden);
            EXPECT_TRUE(found.empty()) << rule.name << " (" << rule.reason << "):\n" << testing::PrintToString(found);
        }
    }
}

// The check itself must catch what it is there for.
TEST(LayerIncludes, TheEngineRuleCatchesNodeQueueThreadAndPipelineHeaders) {
    const std::regex forbidden(rules.front().forbidden);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\"zelvio/pipeline/node/Sync.hpp\"", true},
        {"\"pipeline/node/CameraCommon.hpp\"", true},
        {"\"zelvio/pipeline/MessageQueue.hpp\"", true},
        {"\"zelvio/pipeline/ThreadedNode.hpp\"", true},
        {"\"zelvio/pipeline/Pipeline.hpp\"", true},
        {"\"zelvio/pipeline/LockingQueue.hpp\"", true},
        {"<thread>", true},
        {"<condition_variable>", true},
        {"\"zelvio/pipeline/node/PointCloud.hpp\"", true},
        {"\"zelvio/pipeline/node/PointCloudGpuBackend.hpp\"", false},
        {"<future>", false},
        {"\"pipeline/node/host/sync/MessageSync.hpp\"", false},
        {"\"zelvio/pipeline/datatype/MessageGroup.hpp\"", false},
        {"\"zelvio/properties/SyncProperties.hpp\"", false},
        {"<chrono>", false},
    };
    for(const auto& [include, caught] : cases) EXPECT_EQ(std::regex_search(include, forbidden), caught) << include;
}

}  // namespace

// The emulator's runners report trace events through the library's event dispatcher over a sink of
// their own, never through a node.
namespace {
TEST(LayerIncludes, TheEmulatorRuleAdmitsTheEventDispatcherButNoNode) {
    const std::regex forbidden(rules[1].forbidden);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\"zelvio/pipeline/PipelineEventDispatcherInterface.hpp\"", false},
        {"\"zelvio/pipeline/PipelineEventDispatcher.hpp\"", false},
        {"\"zelvio/pipeline/PipelineEventSink.hpp\"", false},
        {"\"zelvio/pipeline/Node.hpp\"", true},
        {"\"zelvio/pipeline/PipelineImpl.hpp\"", true},
        {"\"pipeline/events/EventAggregationRun.hpp\"", false},
        {"\"zelvio/pipeline/node/internal/PipelineEventAggregation.hpp\"", true},
        {"\"pipeline/node/loops/AutoCalibrationCycle.hpp\"", false},
        {"\"pipeline/node/DynamicCalibration.hpp\"", true},
    };
    for(const auto& [include, caught] : cases) EXPECT_EQ(std::regex_search(include, forbidden), caught) << include;
}
}  // namespace
