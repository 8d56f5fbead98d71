// The multi-device extrinsics graph: edge checks in their order, the canonical form, the forest with
// its origins (Eigen composes the expected transforms), local-origin checks and the JSON file form.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"

using zel::CameraBoardSocket;
using zel::LengthUnit;
using zel::MultiDeviceExtrinsics;
using zel::beta::LocalCalibrationOrigin;
using zel::beta::MultiDeviceCalibrationHandler;

namespace {

// In calls such as edge("A", A, "B", B, ...) the quoted letter is a device id and the bare one a
// socket. The two are independent: device "B" may well sit on socket CAM_A.
constexpr auto A = CameraBoardSocket::CAM_A;
constexpr auto B = CameraBoardSocket::CAM_B;

using Matrix = std::vector<std::vector<float>>;

// Eigen computes in double and the result is narrowed to float, element by element, so outer index
// i is the row. rotationZ(90) gives the rows (0, -1, 0), (1, 0, 0), (0, 0, 1) up to rounding.
Matrix rotationZ(double degrees) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Matrix m(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) m[i][j] = static_cast<float>(r(i, j));
    return m;
}

// Builds one edge without checking it, so tests can also start from it to make broken ones. Left
// out, the unit is centimetres and the rotation the identity: {10, 0, 0} means 0.1 m along x.
MultiDeviceExtrinsics edge(const std::string& from,
                           CameraBoardSocket fromSocket,
                           const std::string& to,
                           CameraBoardSocket toSocket,
                           zel::Point3f t,
                           LengthUnit unit = LengthUnit::CENTIMETER,
                           Matrix r = rotationZ(0)) {
    MultiDeviceExtrinsics e;
    e.fromDeviceId = from;
    e.fromSocket = fromSocket;
    e.extrinsics = zel::Extrinsics(std::move(r), t, toSocket, unit);
    // The constructor call above takes the destination socket but not the destination device, so
    // the id is set afterwards.
    e.extrinsics.toDeviceId = to;
    return e;
}

// Converts to metres whatever unit the extrinsics carry, so edges given in different units can be
// multiplied together. The translation {10, 0, 5} in centimetres becomes (0.1, 0, 0.05).
Eigen::Isometry3d toEigen(const zel::Extrinsics& e) {
    Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
    for(int i = 0; i < 3; ++i) {
        for(int j = 0; j < 3; ++j) m.linear()(i, j) = e.rotationMatrix[i][j];
    }
    const auto t = e.getTranslationInUnit(false, LengthUnit::METER);
    m.translation() = Eigen::Vector3d(t.x, t.y, t.z);
    return m;
}

void expectNear(const Eigen::Isometry3d& expected, const zel::Extrinsics& actual) {
    // The unit is checked apart from the transform, because toEigen converts it and would hide a
    // result left in centimetres.
    EXPECT_EQ(actual.lengthUnit, LengthUnit::METER);
    // isApprox is relative to the norm of the whole 4 x 4 matrix, not to the translation alone.
    // That norm is 2 for the identity, so with translations well under a metre the tolerance is
    // about 2e-5, and a zero translation can still be compared.
    EXPECT_TRUE(expected.isApprox(toEigen(actual), 1e-5)) << "expected\n" << expected.matrix() << "\nactual\n" << toEigen(actual).matrix();
}

// Returns the constructor's message, or an empty string when the edges are accepted. Only
// std::invalid_argument is caught, so another exception type escapes and fails the test: the type
// is checked along with the text.
std::string errorOf(const std::vector<MultiDeviceExtrinsics>& edges) {
    try {
        MultiDeviceCalibrationHandler handler(edges);
    } catch(const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MultiDeviceGraph, EdgeChecksInTheirOrder) {
    // A function rather than a shared value: each case changes its own new edge, and no change
    // reaches the next case.
    const auto ok = [] { return edge("A", A, "B", B, {1, 2, 3}); };
    // NaN makes ordered comparisons false, so a tolerance check of the form "error > limit" would
    // let it through.
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        const char* why;
        std::function<void(std::vector<MultiDeviceExtrinsics>&)> change;
        const char* text;
    };
    // The expected texts are compared whole, and an empty one means the graph is accepted. In the
    // reflection case the identity becomes diag(1, 1, -1): its columns are still orthonormal, and
    // only the determinant, -1, tells it from a rotation. In the two-socket case device "A" is on
    // CAM_A in the first edge and on CAM_B in the added one.
    const std::vector<Case> cases = {
        {"empty source id", [](auto& v) { v[0].fromDeviceId.clear(); }, "Multi-device extrinsics source device ID cannot be empty."},
        {"source socket AUTO", [](auto& v) { v[0].fromSocket = CameraBoardSocket::AUTO; }, "Multi-device extrinsics source socket must be concrete."},
        {"the source socket is checked before the destination id",
         [](auto& v) {
             // Two faults at once: the destination id is empty and the source socket is no
             // concrete one. Only the socket's message passes, which fixes the order of the two
             // checks.
             v[0].extrinsics.toDeviceId.clear();
             v[0].fromSocket = static_cast<CameraBoardSocket>(11);
         },
         "Multi-device extrinsics source socket must be concrete."},
        {"empty destination id", [](auto& v) { v[0].extrinsics.toDeviceId.clear(); }, "Multi-device extrinsics destination device ID cannot be empty."},
        {"destination socket 11", [](auto& v) { v[0].extrinsics.toCameraSocket = static_cast<CameraBoardSocket>(11); },
         "Multi-device extrinsics destination socket must be concrete."},
        {"unit CUSTOM", [](auto& v) { v[0].extrinsics.lengthUnit = LengthUnit::CUSTOM; }, "Multi-device extrinsics length unit is not supported."},
        {"NaN in the rotation", [nan](auto& v) { v[0].extrinsics.rotationMatrix[1][1] = nan; },
         "Multi-device extrinsics rotation matrix must be a finite proper 3x3 rotation."},
        {"a reflection is no proper rotation", [](auto& v) { v[0].extrinsics.rotationMatrix[2][2] = -1; },
         "Multi-device extrinsics rotation matrix must be a finite proper 3x3 rotation."},
        {"infinite translation", [inf](auto& v) { v[0].extrinsics.translation.y = inf; }, "Multi-device extrinsics translation must be finite."},
        {"infinite specification translation", [inf](auto& v) { v[0].extrinsics.specTranslation.z = -inf; },
         "Multi-device extrinsics specification translation must be finite."},
        {"both ends on one device, even with other sockets", [](auto& v) { v[0].extrinsics.toDeviceId = "A"; },
         "Multi-device extrinsics edges must connect different devices."},
        {"the same pair twice", [](auto& v) { v.push_back(v[0]); }, "Duplicate or reverse-duplicate multi-device extrinsics edge."},
        {"the same pair reversed", [](auto& v) { v.push_back(edge("B", B, "A", A, {0, 0, 0})); },
         "Duplicate or reverse-duplicate multi-device extrinsics edge."},
        {"one device with two sockets", [](auto& v) { v.push_back(edge("C", A, "A", B, {0, 0, 0})); },
         "A device cannot use multiple local calibration-origin sockets in the multi-device graph."},
        {"a triangle", [](auto& v) {
             // Together with the first edge these close A-B-C-A. Each device keeps one socket (A
             // and C on CAM_A, B on CAM_B) and no pair repeats, so neither the socket rule nor the
             // duplicate rule can answer in place of the cycle check.
             v.push_back(edge("B", B, "C", A, {0, 0, 0}));
             v.push_back(edge("C", A, "A", A, {0, 0, 0}));
         },
         "Multi-device calibration graph must be a forest; a cycle was detected."},
        {"socket CBA is concrete", [](auto& v) { v[0].extrinsics.toCameraSocket = CameraBoardSocket::CBA; }, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<MultiDeviceExtrinsics> edges{ok()};
        c.change(edges);
        EXPECT_EQ(errorOf(edges), c.text);
    }
}

TEST(MultiDeviceGraph, OneEdgeInCentimetres) {
    // The edge runs from device "B" on CAM_A to device "A" on CAM_B, already towards the origin.
    // Nothing is inverted, and 10 cm comes back as +0.1 m.
    MultiDeviceCalibrationHandler handler({edge("B", A, "A", B, {10, 0, 0})});
    // (A, CAM_B) is the smaller camera, so it is the origin.
    const auto b = handler.getExtrinsicsToOrigin("B", A);
    // Stops the test here when the optional is empty, since the lines below dereference it.
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->translation.x, 0.1f, 1e-6);
    EXPECT_EQ(b->lengthUnit, LengthUnit::METER);
    EXPECT_EQ(b->toDeviceId, "A");
    EXPECT_EQ(b->toCameraSocket, B);
    const auto a = handler.getExtrinsicsToOrigin("A", B);
    ASSERT_TRUE(a);
    // The origin has an entry of its own: the identity in metres, with itself as destination.
    expectNear(Eigen::Isometry3d::Identity(), *a);
    EXPECT_EQ(a->toDeviceId, "A");
    EXPECT_EQ(a->specTranslation.x, 0.0f);

    // Reversed names: the source sorts first and is the origin; the destination gets the inverse.
    MultiDeviceCalibrationHandler reversed({edge("A", A, "B", B, {10, 0, 0}, LengthUnit::CENTIMETER, rotationZ(30))});
    expectNear(Eigen::Isometry3d::Identity(), *reversed.getExtrinsicsToOrigin("A", A));
    // The stored edge leaves the origin, so the way back is its inverse. With the 30 degree turn
    // that is more than a change of sign: (0.1, 0, 0) becomes about (-0.087, 0.05, 0).
    expectNear(toEigen(reversed.getGraph()[0].extrinsics).inverse(), *reversed.getExtrinsicsToOrigin("B", B));

    // A device in the graph asked for with a socket it does not use is an error, as "B" takes part
    // with CAM_A. A device the graph does not know gives an empty optional instead.
    EXPECT_THROW(handler.getExtrinsicsToOrigin("B", B), std::invalid_argument);
    EXPECT_FALSE(handler.getExtrinsicsToOrigin("Z", A));
    EXPECT_EQ(handler.getDeviceSocket("A"), B);
    EXPECT_FALSE(handler.getDeviceSocket("Z"));
}

// Both edges point at "second", so the path from "third" to "first" follows one edge forwards and
// the other backwards. The units differ too, which a composition without conversion would get
// wrong.
TEST(MultiDeviceGraph, ChainsComposeWhateverTheEdgeOrder) {
    const auto ab = edge("first", A, "second", B, {10, 0, 5}, LengthUnit::CENTIMETER, rotationZ(90));
    const auto cb = edge("third", A, "second", B, {0, 200, 0}, LengthUnit::MILLIMETER, rotationZ(-45));
    for(const auto& edges : {std::vector<MultiDeviceExtrinsics>{ab, cb}, std::vector<MultiDeviceExtrinsics>{cb, ab}}) {
        MultiDeviceCalibrationHandler handler(edges);
        // Origin is (first, CAM_A): third -> second -> first.
        const Eigen::Isometry3d firstToSecond = toEigen(ab.extrinsics);
        const Eigen::Isometry3d thirdToSecond = toEigen(cb.extrinsics.withLengthUnit(LengthUnit::METER));
        // The rightmost transform applies first: third to second, then second to first. By hand,
        // (0, 0.2, 0) less (0.1, 0, 0.05) is (-0.1, 0.2, -0.05), and turning it back by 90 degrees
        // gives (0.2, 0.1, -0.05) m. The rotation is -45 - 90 = -135 degrees.
        expectNear(firstToSecond.inverse() * thirdToSecond, *handler.getExtrinsicsToOrigin("third", A));
        expectNear(firstToSecond.inverse(), *handler.getExtrinsicsToOrigin("second", B));
        // The canonical form: sorted, in metres.
        ASSERT_EQ(handler.getGraph().size(), 2U);
        // The order follows the source ids and not the input: "first" leads in both rounds, also
        // when cb was passed first.
        EXPECT_EQ(handler.getGraph()[0].fromDeviceId, "first");
        EXPECT_EQ(handler.getGraph()[1].fromDeviceId, "third");
        EXPECT_EQ(handler.getGraph()[1].extrinsics.lengthUnit, LengthUnit::METER);
        EXPECT_NEAR(handler.getGraph()[1].extrinsics.translation.y, 0.2f, 1e-6);
    }
}

TEST(MultiDeviceGraph, GroupsAndOrigins) {
    // Identifiers compare as bytes: "10" sorts before "9".
    MultiDeviceCalibrationHandler numbers({edge("9", A, "10", A, {1, 0, 0})});
    // Compared as numbers, 9 would be the smaller and the origin would be "9".
    EXPECT_EQ(numbers.getExtrinsicsToOrigin("9", A)->toDeviceId, "10");

    // No edge joins the P devices to the Q devices, so each pair is a tree with an origin of its
    // own.
    MultiDeviceCalibrationHandler two({edge("Q2", A, "Q1", A, {1, 0, 0}), edge("P2", A, "P1", A, {2, 0, 0})});
    EXPECT_EQ(two.getExtrinsicsToOrigin("P2", A)->toDeviceId, "P1");
    EXPECT_EQ(two.getExtrinsicsToOrigin("Q2", A)->toDeviceId, "Q1");

    // The vector type is spelled out because bare braces could also stand for the path that
    // another constructor takes.
    MultiDeviceCalibrationHandler empty(std::vector<MultiDeviceExtrinsics>{});
    EXPECT_FALSE(empty.getDeviceSocket("any"));
    EXPECT_FALSE(empty.getExtrinsicsToOrigin("any", A));
    // With no edges there is no socket to agree with, so even a default origin passes.
    EXPECT_NO_THROW(empty.validateLocalOrigin("any", LocalCalibrationOrigin{}));
    EXPECT_TRUE(empty.getResolvedGraph()->adjacency.empty());
}

TEST(MultiDeviceGraph, LocalOriginChecks) {
    // The graph expects "dev" on CAM_A. The cases vary only what the local calibration reports for
    // it.
    MultiDeviceCalibrationHandler handler({edge("dev", A, "other", A, {1, 0, 0})});
    const auto all = [](CameraBoardSocket) { return true; };
    const auto toB = [](CameraBoardSocket) { return B; };
    const auto same = [](CameraBoardSocket s) { return s; };
    struct Case {
        const char* why;
        LocalCalibrationOrigin origin;
        const char* text;
    };
    // The fields are, in order: whether there is local calibration, the test for a socket, the
    // resolver from a socket to its local origin, and the rule's name. An empty socket test counts
    // as a missing socket and an empty resolver as AUTO. The rule's name goes in parentheses at
    // the end of the mismatch text, and nullptr leaves the parentheses out.
    const std::vector<Case> cases = {
        {"no calibration", {false, all, same, nullptr}, "Multi-device calibration requires local calibration data for device 'dev'."},
        {"socket missing", {true, [](CameraBoardSocket) { return false; }, same, nullptr},
         "Multi-device calibration requires local calibration socket CAM_A on device 'dev'."},
        {"no socket test at all", {true, {}, same, nullptr}, "Multi-device calibration requires local calibration socket CAM_A on device 'dev'."},
        {"other origin with a rule", {true, all, toB, "lowest-id socket"},
         "Multi-device calibration local origin mismatch for device 'dev': graph expects socket CAM_A, local calibration resolves to CAM_B (lowest-id socket)."},
        {"other origin without a rule", {true, all, toB, nullptr},
         "Multi-device calibration local origin mismatch for device 'dev': graph expects socket CAM_A, local calibration resolves to CAM_B."},
        {"no resolver reports AUTO", {true, all, {}, nullptr},
         "Multi-device calibration local origin mismatch for device 'dev': graph expects socket CAM_A, local calibration resolves to AUTO."},
        {"matching origin", {true, all, same, "extrinsics chain root"}, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text;
        try {
            // A mismatch is a std::runtime_error, unlike the std::invalid_argument of a malformed
            // graph. The two types are not related, so a caller has to catch them separately.
            handler.validateLocalOrigin("dev", c.origin);
        } catch(const std::runtime_error& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
    }
    // The origin passed here reports nothing useful, yet it is accepted: a device outside the
    // graph is not held to a local origin.
    EXPECT_NO_THROW(handler.validateLocalOrigin("not-in-graph", LocalCalibrationOrigin{}));
}

TEST(MultiDeviceGraph, JsonFileForm) {
    // The edge is given in metres while the file form is in centimetres, so the 0.1 here must come
    // out as 10 below.
    MultiDeviceCalibrationHandler handler({edge("B", A, "A", B, {0.1f, 0, 0}, LengthUnit::METER, rotationZ(10))});
    const auto json = handler.toJson();
    ASSERT_EQ(json.size(), 1U);
    const auto& e = json.at("graph").at(0);
    EXPECT_NEAR(e.at("extrinsics").at("translation").at("x").get<double>(), 10.0, 1e-4);
    EXPECT_EQ(e.at("extrinsics").at("lengthUnit").get<int>(), 1);
    EXPECT_EQ(e.at("fromSocket").get<int>(), 0);

    // The process id keeps test processes that run at the same time from writing over each other's
    // file.
    const std::string path = "/tmp/zel-multidevice-" + std::to_string(getpid()) + ".json";
    ASSERT_TRUE(handler.toJsonFile(path));
    // Python's json module reads the file back: key order, indentation and the final newline.
    const std::string script = R"(import json, sys
t = open(sys.argv[1]).read()
d = json.loads(t)
e = d['graph'][0]
assert t.endswith('}\n') and '\n    "graph"' in t, t
assert list(d) == ['graph'] and list(e) == ['extrinsics', 'fromDeviceId', 'fromSocket'], list(e)
assert list(e['extrinsics']) == ['lengthUnit', 'rotationMatrix', 'specTranslation', 'toCameraSocket', 'toDeviceId', 'translation']
print(e['fromDeviceId'], e['extrinsics']['toDeviceId'], round(e['extrinsics']['translation']['x'], 3))
)";
    const std::string scriptPath = path + ".py";
    {
        // The block closes the stream, and so flushes it, before Python opens the script.
        std::ofstream py(scriptPath);
        py << script;
    }
    // Standard error joins standard output, so a failed Python assert shows its traceback in the
    // test's message.
    FILE* out = popen(("/usr/bin/python3 " + scriptPath + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    // fgets hands over at most 255 characters at a time. Longer lines arrive in pieces, which the
    // loop joins.
    char line[256] = {};
    std::string text;
    while(fgets(line, sizeof(line), out) != nullptr) text += line;
    // pclose waits for Python and returns its exit status, which is not 0 when one of the script's
    // asserts fails. It comes after the output has been read to its end, so Python is not cut off
    // while it writes.
    EXPECT_EQ(pclose(out), 0) << text;
    EXPECT_EQ(text, "B A 10.0\n");

    // Braces matter here: with round brackets the line would declare a function named back that
    // takes a path.
    MultiDeviceCalibrationHandler back{std::filesystem::path(path)};
    ASSERT_EQ(back.getGraph().size(), 1U);
    // The values went from metres to centimetres and back in floating point, so they are compared
    // with a tolerance.
    EXPECT_TRUE(back.getGraph()[0].extrinsics.isEqualExtrinsics(handler.getGraph()[0].extrinsics, 1e-5f));

    // Text after the first value is not looked at; extra keys are dropped.
    {
        std::ofstream f(path);
        f << R"({"graph": [{"fromDeviceId": "X", "fromSocket": 2.0, "extra": 1, "extrinsics": {"toDeviceId": "Y", "toCameraSocket": 0,
              "rotationMatrix": [[1,0,0],[0,1,0],[0,0,1]], "translation": {"x": 50, "y": 0, "z": 0}}}], "other": 3} trailing text)";
    }
    MultiDeviceCalibrationHandler loose{std::filesystem::path(path)};
    EXPECT_EQ(loose.getGraph()[0].fromSocket, CameraBoardSocket::CAM_C);
    EXPECT_NEAR(loose.getGraph()[0].extrinsics.translation.x, 0.5f, 1e-6) << "a missing unit reads as centimetres";
    // A socket is a whole number: 2.0 reads as CAM_C above, 2.7 is refused rather than cut.
    {
        std::ofstream f(path);
        f << R"({"graph": [{"fromDeviceId": "X", "fromSocket": 2.7, "extrinsics": {"toDeviceId": "Y"}}]})";
    }
    // The edge also lacks its rotation and destination socket, but a graph check would throw
    // std::invalid_argument. The JSON type error shows that the fraction itself was refused while
    // reading.
    EXPECT_THROW(MultiDeviceCalibrationHandler{std::filesystem::path(path)}, nlohmann::json::type_error);
    std::remove(path.c_str());
    std::remove(scriptPath.c_str());

    // A failed write is reported by the return value, while a failed read throws.
    EXPECT_FALSE(handler.toJsonFile("/nonexistent-dir-zel/x.json"));
    try {
        MultiDeviceCalibrationHandler missing{std::filesystem::path("/nonexistent-dir-zel/x.json")};
        // Reached only when the constructor accepts the missing file; without it the test would
        // pass in silence.
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Multi-device calibration file does not exist at the provided path.");
    }
}

TEST(MultiDeviceGraph, JsonReadingErrors) {
    using nlohmann::json;
    struct Case {
        const char* why;
        json document;
        const char* text;  // a prefix of the error
    };
    // The smallest edge the cases start from: unit, translation and specification translation are
    // absent, and it still loads, as the end of this test checks.
    const json good = json::parse(R"({"fromDeviceId": "X", "fromSocket": 0, "extrinsics": {"toDeviceId": "Y", "toCameraSocket": 1,
        "rotationMatrix": [[1,0,0],[0,1,0],[0,0,1]]}})");
    const auto with = [&](const char* key, json value) {
        json e = good;
        e[key] = std::move(value);
        // In nlohmann's brace syntax a list of pairs that begin with a string becomes an object.
        // json::array makes the inner list an array whatever it holds.
        return json{{"graph", json::array({e})}};
    };
    const auto without = [&](const char* key) {
        json e = good;
        e.erase(key);
        return json{{"graph", json::array({e})}};
    };
    // Each document is wrong in one place, from the outermost value inwards. 1e10 is a whole
    // number, so it is refused for its size alone: the largest signed 32-bit integer is
    // 2147483647.
    const std::vector<Case> cases = {
        {"document is an array", json::array(), "[json.exception.type_error.304] cannot use at() with array"},
        {"graph missing", json::object(), "[json.exception.out_of_range.403] key 'graph' not found"},
        {"graph not an array", json{{"graph", 1}}, "[json.exception.type_error.302] key 'graph': type must be array, but is number (1)"},
        {"edge not an object", json{{"graph", json::array({1})}}, "[json.exception.type_error.304] cannot use at() with number"},
        {"fromSocket missing", without("fromSocket"), "[json.exception.out_of_range.403] key 'fromSocket' not found"},
        {"fromSocket boolean", with("fromSocket", true), "[json.exception.type_error.302] key 'fromSocket': type must be number, but is boolean (true)"},
        {"fromSocket beyond 32 bits", with("fromSocket", 1e10),
         "[json.exception.out_of_range.406] key 'fromSocket': 10000000000.0 is out of the range of a signed 32-bit integer"},
        {"fromDeviceId number", with("fromDeviceId", 3), "[json.exception.type_error.302] key 'fromDeviceId': type must be string, but is number (3)"},
        {"extrinsics not an object", with("extrinsics", 5), "[json.exception.type_error.302] key 'extrinsics': type must be object, but is number (5)"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text;
        try {
            MultiDeviceCalibrationHandler::fromJson(c.document);
        } catch(const std::exception& e) {
            text = e.what();
        }
        // rfind from position 0 can match only at the start, so this tests for a prefix. When
        // nothing was thrown the text is empty, the result is npos and the case fails.
        EXPECT_EQ(text.rfind(c.text, 0), 0U) << text;
    }
    // The unchanged edge loads, so the failures above come from the one key each case replaced or
    // removed.
    EXPECT_NO_THROW(MultiDeviceCalibrationHandler::fromJson(json{{"graph", json::array({good})}}));
    // An empty graph is valid and is written as an empty array, not as null or a missing key.
    EXPECT_EQ(MultiDeviceCalibrationHandler::fromJson(json{{"graph", json::array()}}).toJson().dump(), R"({"graph":[]})");
}
