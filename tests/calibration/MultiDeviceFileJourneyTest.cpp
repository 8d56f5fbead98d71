// A multi-device calibration as a user keeps it: a file written by another tool, read, resolved to
// one origin per group, written back and read again. numpy and scipy are the oracle: they place
// every camera in a world of their own, write each edge as the relative pose of its two cameras
// (mixed units, random rotations, identifiers that sort differently as text and as numbers), and
// compute each camera's pose in its group's origin frame directly from the world poses, so no path
// through the graph is walked by the oracle.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"

namespace {

using zel::CameraBoardSocket;
using zel::LengthUnit;
using zel::beta::MultiDeviceCalibrationHandler;
using nlohmann::json;

// argv: scenario, graph file, expectation file. Scenarios: "forest" (a chain of six devices, five
// edges from end to end, and a separate pair), "cut" (the forest without the middle edge of the
// chain, which splits it into two groups), "cycle" (the forest with one more edge that closes a
// loop of four devices).
constexpr const char* kOracle = R"PY(
import json, sys
import numpy as np
from scipy.spatial.transform import Rotation

scenario, graph_path, expected_path = sys.argv[1:4]
rng = np.random.default_rng(7)
# Identifiers: "10" sorts before "9" as text; "ab" before "abc"; sockets include CBA (10).
devices = {"9": 1, "10": 2, "abc": 0, "ab": 10, "Z1": 3, "x": 4, "p": 1, "q": 2}
world = {}
for d in devices:
    pose = np.eye(4)
    pose[:3, :3] = Rotation.random(random_state=rng.integers(1 << 30)).as_matrix()
    pose[:3, 3] = rng.uniform(-3, 3, 3)
    world[d] = pose
tree = [("9", "10"), ("10", "abc"), ("abc", "ab"), ("Z1", "ab"), ("x", "Z1")]
pair = [("q", "p")]
edges = tree + pair
if scenario == "cut":
    edges = [e for e in edges if e != ("abc", "ab")]
if scenario == "cycle":
    edges = edges + [("9", "Z1")]
per_metre = {0: 1.0, 1: 100.0, 2: 1000.0, 3: 39.3701, 4: 3.28084}
out = []
for i, (a, b) in enumerate(edges):
    t = np.linalg.inv(world[b]) @ world[a]  # points of a's camera into b's camera
    unit = i % 5
    out.append({"fromDeviceId": a, "fromSocket": devices[a], "note": "kept by the other tool",
                "extrinsics": {"rotationMatrix": t[:3, :3].tolist(),
                               "translation": dict(zip("xyz", (t[:3, 3] * per_metre[unit]).tolist())),
                               "specTranslation": {"x": 0, "y": 0, "z": 0},
                               "toCameraSocket": devices[b], "toDeviceId": b, "lengthUnit": unit}})
json.dump({"graph": out, "written": "elsewhere"}, open(graph_path, "w"))

# Groups by union-find; the origin of a group is its smallest camera (identifier bytes, socket).
parent = {d: d for d in devices}
def find(d):
    while parent[d] != d:
        d = parent[d]
    return d
named = set()
for a, b in edges:
    named.update((a, b))
    parent[find(a)] = find(b)
groups = {}
for d in named:
    groups.setdefault(find(d), []).append(d)
expected = {}
for members in groups.values():
    origin = min(members, key=lambda d: (d.encode(), devices[d]))
    for d in members:
        pose = np.linalg.inv(world[origin]) @ world[d]
        expected[d] = {"socket": devices[d], "origin": origin, "originSocket": devices[origin], "matrix": pose.tolist()}
json.dump(expected, open(expected_path, "w"))
)PY";

// Reads the written file back as its own JSON and checks what a file always holds.
constexpr const char* kWrittenFile = R"PY(
import json, sys
doc = json.load(open(sys.argv[1]))
assert list(doc) == ["graph"], list(doc)
keys = [(e["fromDeviceId"].encode(), e["fromSocket"], e["extrinsics"]["toDeviceId"].encode(), e["extrinsics"]["toCameraSocket"]) for e in doc["graph"]]
assert keys == sorted(keys), keys
assert all(e["extrinsics"]["lengthUnit"] == 1 for e in doc["graph"])
print(len(doc["graph"]))
)PY";

json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Every device of the expectation resolves to its group's origin with the oracle's pose.
void expectResolution(const MultiDeviceCalibrationHandler& handler, const json& expected) {
    for(const auto& [device, e] : expected.items()) {
        SCOPED_TRACE(device);
        const auto socket = static_cast<CameraBoardSocket>(e["socket"].get<int>());
        ASSERT_EQ(handler.getDeviceSocket(device), socket);
        const auto extrinsics = handler.getExtrinsicsToOrigin(device, socket);
        ASSERT_TRUE(extrinsics.has_value());
        EXPECT_EQ(extrinsics->toDeviceId, e["origin"].get<std::string>());
        EXPECT_EQ(extrinsics->toCameraSocket, static_cast<CameraBoardSocket>(e["originSocket"].get<int>()));
        EXPECT_EQ(extrinsics->lengthUnit, LengthUnit::METER);
        const auto& m = e["matrix"];
        for(int r = 0; r < 3; ++r) {
            for(int c = 0; c < 3; ++c) EXPECT_NEAR(extrinsics->rotationMatrix[r][c], m[r][c].get<double>(), 2e-5) << r << "," << c;
        }
        const auto t = extrinsics->getTranslationInUnit(false, LengthUnit::METER);
        EXPECT_NEAR(t.x, m[0][3].get<double>(), 1e-4);
        EXPECT_NEAR(t.y, m[1][3].get<double>(), 1e-4);
        EXPECT_NEAR(t.z, m[2][3].get<double>(), 1e-4);
    }
}

TEST(MultiDeviceFileJourney, ForestFromAnotherToolResolvesAndRoundTrips) {
    for(const char* scenario : {"forest", "cut"}) {
        SCOPED_TRACE(scenario);
        const zel::test::ScratchDir dir;
        const auto graphPath = (dir.path() / "graph.json").string();
        const auto expectedPath = (dir.path() / "expected.json").string();
        zel::test::runPythonScript(kOracle, "", std::string(scenario) + " " + graphPath + " " + expectedPath);
        const auto expected = readJson(expectedPath);

        const MultiDeviceCalibrationHandler handler{std::filesystem::path(graphPath)};
        expectResolution(handler, expected);
        EXPECT_FALSE(handler.getDeviceSocket("absent").has_value());
        EXPECT_FALSE(handler.getExtrinsicsToOrigin("absent", CameraBoardSocket::CAM_A).has_value());

        // Written in centimetres and read again: the same forest, the same origins.
        const auto writtenPath = (dir.path() / "written.json").string();
        ASSERT_TRUE(handler.toJsonFile(writtenPath));
        EXPECT_EQ(zel::test::runPythonScript(kWrittenFile, "", writtenPath), std::to_string(handler.getGraph().size()) + "\n");
        const MultiDeviceCalibrationHandler again{std::filesystem::path(writtenPath)};
        expectResolution(again, expected);
    }
}

TEST(MultiDeviceFileJourney, ALoopOfFourDevicesIsRefused) {
    const zel::test::ScratchDir dir;
    const auto graphPath = (dir.path() / "graph.json").string();
    zel::test::runPythonScript(kOracle, "", "cycle " + graphPath + " " + (dir.path() / "expected.json").string());
    try {
        MultiDeviceCalibrationHandler handler{std::filesystem::path(graphPath)};
        ADD_FAILURE() << "a graph with a loop was taken";
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Multi-device calibration graph must be a forest; a cycle was detected.");
    }
}

}  // namespace
