// Multi-device calibration in the pipeline: stored until the build, then checked against each
// device's own calibration origin and pushed to every assigned device with a way back.
#include <functional>

#include <gtest/gtest.h>

#include "PipelineFixtures.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"

using namespace pipetest;
using zel::CameraBoardSocket;
using zel::MultiDeviceExtrinsics;

namespace {

// Builds one link of the device graph: identity rotation and a shift of 1 cm along x, so only the
// devices and sockets differ between tests. The constructor takes the target socket but not the
// target device, so toDeviceId is filled in afterwards.
MultiDeviceExtrinsics edge(const std::string& from, CameraBoardSocket fromSocket, const std::string& to, CameraBoardSocket toSocket) {
    MultiDeviceExtrinsics e;
    e.fromDeviceId = from;
    e.fromSocket = fromSocket;
    e.extrinsics = zel::Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 0, 0}, toSocket, zel::LengthUnit::CENTIMETER);
    e.extrinsics.toDeviceId = to;
    return e;
}

// A calibration record whose cameras sit at `sockets`, each linked to the socket in `targets`.
zel::EepromData calibrationWith(const std::map<CameraBoardSocket, CameraBoardSocket>& targets) {
    zel::EepromData data;
    // The keys are the cameras that have data, the values the socket each one's extrinsics point
    // to. {{B, AUTO}, {C, B}} means that C is measured against B and that B ends the chain. A
    // value that is not also a key makes a link to a camera without data.
    for(const auto& t : targets) {
        zel::CameraInfo info;
        info.extrinsics.toCameraSocket = t.second;
        data.cameraData[t.first] = info;
    }
    return data;
}

constexpr auto A = CameraBoardSocket::CAM_A;
constexpr auto B = CameraBoardSocket::CAM_B;
constexpr auto C = CameraBoardSocket::CAM_C;
constexpr auto AUTO = CameraBoardSocket::AUTO;

// Three fake devices, each with a node in the built pipeline. Their default calibration gives
// CAM_B as origin under both rules: B is the lowest socket with data, and the chain C -> B ends
// there. An edge attached at B therefore passes the origin check on any of them.
class MultiDevice : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        for(const char* id : {"D1", "D2", "D3"}) {
            auto d = devices.make(id);
            devices.get(d).calibration = calibrationWith({{B, AUTO}, {C, B}});
            all.push_back(d);
        }
    }
    // The node on each device is what makes that device an assigned one. The pipeline is built but
    // not started, and from then on setMultiDeviceCalibration checks and pushes at once.
    std::shared_ptr<zel::PipelineImpl> builtPipeline() {
        auto p = std::make_shared<zel::PipelineImpl>(all[0]);
        for(const auto& d : all) p->create<DevNode>(d);
        p->build();
        return p;
    }
    FakeDevices devices;
    std::vector<std::shared_ptr<Device>> all;
};

}  // namespace

TEST_F(MultiDevice, StoredUntilTheBuild) {
    auto p = std::make_shared<zel::PipelineImpl>(all[0]);
    for(const auto& d : all) p->create<DevNode>(d);
    devices.get(all[0]).calibration.reset();  // no check runs before the build
    const std::vector<MultiDeviceExtrinsics> list{edge("D1", A, "D2", B)};
    p->setMultiDeviceCalibration(list);
    ASSERT_TRUE(p->getMultiDeviceCalibration());
    EXPECT_EQ(p->getMultiDeviceCalibration()->size(), 1U);
    // The setter has only stored the list; nothing has reached a device yet.
    EXPECT_TRUE(devices.get(all[0]).multiDeviceCalls.empty());
    EXPECT_EQ(p->getGlobalProperties().multiDeviceCalibration->at(0).fromDeviceId, "D1");
    p->clearMultiDeviceCalibration();
    EXPECT_FALSE(p->getMultiDeviceCalibration());

    // Each device uses the same socket on both of its links, so the loop D1 -> D2 -> D3 -> D1 is
    // the only thing to object to. It is refused before the build, and with invalid_argument,
    // unlike the runtime_error of the origin check.
    std::vector<MultiDeviceExtrinsics> cycle{edge("D1", A, "D2", A), edge("D2", A, "D3", A), edge("D3", A, "D1", A)};
    EXPECT_THROW(p->setMultiDeviceCalibration(cycle), std::invalid_argument);
}

TEST_F(MultiDevice, LocalOriginRules) {
    // QEL2: the lowest socket with camera data is the origin; others follow the extrinsics chain.
    struct Case {
        const char* why;
        zel::Platform platform;
        std::map<CameraBoardSocket, CameraBoardSocket> cameras;
        // The socket the graph uses on D1, which must equal the origin D1's own calibration
        // resolves to.
        CameraBoardSocket attached;
        std::string error;
    };
    // The second case tells the two rules apart: with B -> C -> none the chain root would be C,
    // but QEL2 takes the lowest socket, so attaching at B is accepted. In the fourth, the walk
    // from C goes to B and ends there, so C is not the origin.
    const std::vector<Case> cases = {
        {"lowest id: sockets 1 and 2, attached at 2", zel::Platform::QEL2, {{B, AUTO}, {C, B}}, C,
         "Multi-device calibration local origin mismatch for device 'D1': graph expects socket CAM_C, local calibration resolves to CAM_B (lowest-id socket)."},
        {"lowest id: attached at 1", zel::Platform::QEL2, {{B, C}, {C, AUTO}}, B, ""},
        {"chain root: 2 -> 1 -> none, attached at 1", zel::Platform::QEL4, {{B, AUTO}, {C, B}}, B, ""},
        {"chain root: attached at 2", zel::Platform::QEL4, {{B, AUTO}, {C, B}}, C,
         "Multi-device calibration local origin mismatch for device 'D1': graph expects socket CAM_C, local calibration resolves to CAM_B (extrinsics chain root)."},
        {"a chain that loops has no root", zel::Platform::QEL4, {{B, C}, {C, B}}, B, "Cyclic extrinsics detected in device calibration data."},
        {"a camera linked to itself", zel::Platform::QEL4, {{B, B}}, B, "Cyclic extrinsics detected in device calibration data."},
        {"a chain that ends at a camera without data", zel::Platform::QEL4, {{B, CameraBoardSocket::CAM_D}}, B,
         "Invalid camera link detected at camera CAM_D in the calibration data."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Only D1 changes. D2 keeps the fixture's calibration, whose origin B matches its end of
        // the edge, so an error can come from D1 alone.
        devices.get(all[0]).platform = c.platform;
        devices.get(all[0]).calibration = calibrationWith(c.cameras);
        auto p = builtPipeline();
        std::string text;
        try {
            p->setMultiDeviceCalibration({edge("D1", c.attached, "D2", B)});
        } catch(const std::runtime_error& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.error);
        // A list that fails the check is not kept. Each case has a new pipeline, so there is no
        // earlier list to fall back to.
        EXPECT_EQ(p->getMultiDeviceCalibration().has_value(), c.error.empty());
    }
}

TEST_F(MultiDevice, RefusalRestoresThePreviousList) {
    auto p = builtPipeline();
    devices.get(all[1]).refuseMultiDevice = true;
    try {
        p->setMultiDeviceCalibration({edge("D1", B, "D2", B)});
        // Without this, a call that does not throw would skip the handler and pass unnoticed.
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to set multi-device calibration on device 'D2': refused by D2");
    }
    // D1 and D2 were given the new list and then the previous (absent) one; D3 was never called.
    for(int i : {0, 1}) {
        const auto& calls = devices.get(all[i]).multiDeviceCalls;
        // Fatal, because the two entries are indexed right below.
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_TRUE(calls[0].has_value());
        EXPECT_FALSE(calls[1].has_value());
    }
    EXPECT_TRUE(devices.get(all[2]).multiDeviceCalls.empty());
    EXPECT_FALSE(p->getMultiDeviceCalibration());

    devices.get(all[1]).refuseRestore = true;
    // Only D2's log is emptied here; D1's keeps growing until all three are cleared for the last
    // part.
    devices.get(all[1]).multiDeviceCalls.clear();
    try {
        p->setMultiDeviceCalibration({edge("D1", B, "D2", B)});
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to set multi-device calibration on device 'D2': refused by D2 (its multi-device calibration state could not be confirmed)");
    }

    devices.get(all[1]).refuseMultiDevice = false;
    devices.get(all[1]).refuseRestore = false;
    for(const auto& d : all) devices.get(d).multiDeviceCalls.clear();
    // Setting and clearing each push once to every device, the clear as an absent list. Exactly
    // two calls per device also shows that no rollback took place.
    p->setMultiDeviceCalibration({edge("D1", B, "D2", B)});
    p->clearMultiDeviceCalibration();
    for(const auto& d : all) {
        const auto& calls = devices.get(d).multiDeviceCalls;
        ASSERT_EQ(calls.size(), 2U) << "devices the graph does not name get the list too";
        EXPECT_FALSE(calls[1].has_value());
    }
    EXPECT_FALSE(p->getMultiDeviceCalibration());
}

TEST(LocalCalibration, OriginRulesOfEachGeneration) {
    const auto none = zel::beta::describeLocalCalibration(std::nullopt, zel::Platform::QEL4);
    EXPECT_FALSE(none.calibrationAvailable);
    EXPECT_EQ(none.ruleName, nullptr);
    // Without a calibration, originSocket is an empty std::function, so calibrationAvailable has
    // to be checked before calling it.
    EXPECT_THROW(none.originSocket(B), std::bad_function_call);

    struct Case {
        const char* why;
        zel::Platform platform;
        std::map<CameraBoardSocket, CameraBoardSocket> cameras;
        CameraBoardSocket asked;
        std::string result;  // socket name, or the error text
    };
    constexpr auto D = CameraBoardSocket::CAM_D;
    // For the QEL3 and QEL4 rule the asked socket is where the walk starts: C -> B -> A ends at A.
    // If that first socket has no data, the error names it. QEL2 ignores the asked socket, so A
    // without data still gives CAM_B.
    const std::vector<Case> cases = {
        {"lowest id whatever is asked", zel::Platform::QEL2, {{C, AUTO}, {B, C}}, A, "CAM_B"},
        {"lowest id without cameras", zel::Platform::QEL2, {}, B, "No camera data available in the calibration data."},
        {"chain 2 -> 1 -> 0", zel::Platform::QEL3, {{A, AUTO}, {B, A}, {C, B}}, C, "CAM_A"},
        {"chain root asked itself", zel::Platform::QEL3, {{A, AUTO}, {B, A}}, A, "CAM_A"},
        {"chain to a socket without data", zel::Platform::QEL4, {{B, D}}, B, "Invalid camera link detected at camera CAM_D in the calibration data."},
        {"chain starting without data", zel::Platform::QEL4, {{B, AUTO}}, C, "Invalid camera link detected at camera CAM_C in the calibration data."},
        {"chain that loops", zel::Platform::QEL4, {{A, B}, {B, C}, {C, A}}, A, "Cyclic extrinsics detected in device calibration data."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto origin = zel::beta::describeLocalCalibration(calibrationWith(c.cameras), c.platform);
        // True for an empty camera map as well: it says that a record exists, not that it has
        // cameras. The empty record fails only when the origin is asked for.
        EXPECT_TRUE(origin.calibrationAvailable);
        // The same words appear in parentheses at the end of the mismatch message.
        EXPECT_STREQ(origin.ruleName, c.platform == zel::Platform::QEL2 ? "lowest-id socket" : "extrinsics chain root");
        EXPECT_EQ(origin.hasCamera(B), c.cameras.count(B) == 1);
        std::string result;
        try {
            result = zel::toString(origin.originSocket(c.asked));
        } catch(const std::runtime_error& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
    }
}
