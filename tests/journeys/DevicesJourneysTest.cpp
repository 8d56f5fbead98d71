// Several cameras as a user meets them, each an emulator in a process of its own: two on TCP/IP
// (one on the standard port at an address of its own, one on another port) and one on a local
// shared-memory socket. They are listed and filtered by the environment settings, opened every way
// a user names a device, and joined in one pipeline whose frames cross from one device to another
// through a host relay, while one of them is lost.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

using test::EmulatedCamera;
using test::Emulator;
using test::EmulatorOptions;

const std::string IdA = "EMUJOURNEYA";
const std::string IdB = "EMUJOURNEYB";
const std::string IdC = "EMUJOURNEYC";
// The second TCP/IP camera listens off the standard port: a search of every device does not list it
// (its discovery answer carries no port), a search by its name does.
constexpr int PortB = 11500;

// Each camera has one colour sensor of a size of its own, so a frame tells which device made it.
nlohmann::json describe(const std::string& id, int width, int height) {
    EmulatedCamera camera;
    camera.socket = CameraBoardSocket::CAM_A;
    camera.name = "color";
    camera.type = CameraSensorType::COLOR;
    camera.width = width;
    camera.height = height;
    camera.maxFps = 30.0f;
    return {{"deviceId", id}, {"cameras", nlohmann::json::array({test::describeCamera(camera)})}};
}

struct Cameras {
    std::unique_ptr<Emulator> a, b, c;

    Cameras() {
        test::quietDevice();
        EmulatorOptions optionsA;
        optionsA.address = "127.0.0.2";
        optionsA.description = describe(IdA, 1280, 720);
        a = std::make_unique<Emulator>(optionsA);
        EmulatorOptions optionsB;
        optionsB.address = "127.0.0.3";
        optionsB.port = PortB;
        optionsB.description = describe(IdB, 640, 480);
        b = std::make_unique<Emulator>(optionsB);
        EmulatorOptions optionsC;
        optionsC.tcp = false;
        optionsC.shm = true;
        optionsC.discovery = false;
        optionsC.description = describe(IdC, 800, 600);
        c = std::make_unique<Emulator>(optionsC);
        // The library's one shared-memory socket is this camera's (read once, at the first search).
        setenv("XLINK_SHDMEM_SOCKET", c->shmPath().c_str(), 1);
    }

    std::string logs() const {
        return "A: " + a->log() + "\nB: " + b->log() + "\nC: " + c->log();
    }
};

// One way of narrowing the listing, set in the environment before the library's first search (the
// settings are read once per process, and each case runs in its own). The cameras are named by their
// letters.
struct Listing {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    std::set<char> expected;
};

std::ostream& operator<<(std::ostream& out, const Listing& c) {
    return out << c.name;
}

const std::string NameB = "127.0.0.3:" + std::to_string(PortB);

class ListedAndFiltered : public ::testing::TestWithParam<Listing> {};

// Every listed camera opens as the camera it was listed as: the id it then has is the one the
// device itself tells. The shared-memory camera is listed by its socket with no id (the socket
// cannot tell one), so an id list never admits it. A device opened without a name is one the
// settings admit: before, when no camera waited to be booted, the first camera that ran its
// firmware was opened whatever the id and name lists said.
TEST_P(ListedAndFiltered, ListsTheCamerasTheSettingsAdmitAndOpensEachAsListed) {
    Cameras cameras;
    for(const auto& [variable, value] : GetParam().environment) setenv(variable, value.c_str(), 1);
    // The cameras run their firmware already: listed as connected (the available ones are those that
    // still wait for a host to boot them).
    const auto listed = Device::getAllConnectedDevices();
    const std::map<std::string, std::pair<char, std::string>> byName{
        {"127.0.0.2", {'A', IdA}}, {NameB, {'B', IdB}}, {cameras.c->shmPath(), {'C', IdC}}};
    std::set<char> letters;
    for(const auto& info : listed) {
        const auto known = byName.find(info.name);
        ASSERT_NE(known, byName.end()) << "listed a camera that is not here: " << info.toString();
        letters.insert(known->second.first);
        Device device(info);
        EXPECT_EQ(device.getMxId(), known->second.second) << info.toString();
        EXPECT_EQ(device.getDeviceInfo().protocol, known->second.first == 'C' ? X_LINK_LOCAL_SHDMEM : X_LINK_TCP_IP) << info.toString();
    }
    EXPECT_EQ(letters, GetParam().expected) << cameras.logs();

    // A device opened without naming one is one of those the settings admit, or none at all.
    std::map<std::string, char> byId;
    for(const auto& [name, letterAndId] : byName) byId[letterAndId.second] = letterAndId.first;
    try {
        Device first;
        const auto letter = byId.find(first.getMxId());
        ASSERT_NE(letter, byId.end()) << first.getMxId();
        EXPECT_EQ(GetParam().expected.count(letter->second), 1u) << "opened camera " << letter->second << ", which the settings leave out";
    } catch(const std::runtime_error& e) {
        EXPECT_TRUE(GetParam().expected.empty()) << e.what();
        EXPECT_STREQ(e.what(), "No available devices");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment,
    ListedAndFiltered,
    ::testing::Values(Listing{"Everything", {}, {'A', 'C'}},
                      Listing{"TcpIpOnly", {{"ZELVIO_PROTOCOL", "tcpip"}}, {'A'}},
                      Listing{"SharedMemoryOnly", {{"ZELVIO_PROTOCOL", "SHDMEM"}}, {'C'}},
                      Listing{"ById", {{"ZELVIO_DEVICE_ID_LIST", IdA}}, {'A'}},
                      Listing{"ByTheIdOfTheSharedMemoryCamera", {{"ZELVIO_DEVICE_ID_LIST", IdC}}, {}},
                      Listing{"BothIdListsMustAdmit", {{"ZELVIO_DEVICE_ID_LIST", IdA + "," + IdC}, {"ZELVIO_DEVICE_MXID_LIST", IdA}}, {'A'}},
                      // A name the broad search did not report is searched on its own.
                      Listing{"ByNameOffTheStandardPort", {{"ZELVIO_DEVICE_NAME_LIST", NameB}}, {'B'}},
                      Listing{"ByTwoNames", {{"ZELVIO_DEVICE_NAME_LIST", "127.0.0.2, " + NameB}}, {'A', 'B'}},
                      Listing{"NameAndIdTogether", {{"ZELVIO_DEVICE_NAME_LIST", "127.0.0.2," + NameB}, {"ZELVIO_DEVICE_ID_LIST", IdB}}, {'B'}}),
    [](const ::testing::TestParamInfo<Listing>& info) { return std::string(info.param.name); });

// Every way a user names one of the cameras opens that camera and no other, the ids of the others
// included while all three are up (a search by id must not take the shared-memory camera, whose
// search answers to any id).
TEST(OpenedEveryWay, EachNamingOpensTheCameraItNames) {
    Cameras cameras;
    struct Case {
        const char* how;
        std::function<std::unique_ptr<Device>()> open;
        std::string expected;
        XLinkProtocol_t protocol;
    };
    const std::vector<Case> cases{
        {"A by its id", [] { return std::make_unique<Device>(IdA); }, IdA, X_LINK_TCP_IP},
        {"A by its address", [] { return std::make_unique<Device>("127.0.0.2"); }, IdA, X_LINK_TCP_IP},
        {"A by its address and the standard port", [] { return std::make_unique<Device>("127.0.0.2:11490"); }, IdA, X_LINK_TCP_IP},
        {"A by a description of its id alone", [] { return std::make_unique<Device>(DeviceInfo("", IdA, X_LINK_ANY_STATE, X_LINK_ANY_PROTOCOL, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS)); }, IdA, X_LINK_TCP_IP},
        {"B by its address and port", [] { return std::make_unique<Device>(NameB); }, IdB, X_LINK_TCP_IP},
        {"B by a description of its address and port",
         [] { return std::make_unique<Device>(DeviceInfo(NameB, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS)); },
         IdB, X_LINK_TCP_IP},
        {"C by its socket", [&] { return std::make_unique<Device>(cameras.c->deviceInfo()); }, IdC, X_LINK_LOCAL_SHDMEM},
        {"C by its id", [] { return std::make_unique<Device>(IdC); }, IdC, X_LINK_LOCAL_SHDMEM},
        {"C as the local device", [] { return std::make_unique<Device>(DeviceInfo::local()); }, IdC, X_LINK_LOCAL_SHDMEM},
    };
    for(const auto& c : cases) {
        std::unique_ptr<Device> device;
        try {
            device = c.open();
        } catch(const std::exception& e) {
            ADD_FAILURE() << c.how << ": " << e.what();
            continue;
        }
        EXPECT_EQ(device->getMxId(), c.expected) << c.how;
        EXPECT_EQ(device->getDeviceInfo().getDeviceId(), c.expected) << c.how;
        EXPECT_EQ(device->getDeviceInfo().protocol, c.protocol) << c.how;
        const auto sensors = device->getConnectedCameraFeatures();
        ASSERT_EQ(sensors.size(), 1U) << c.how;
        EXPECT_EQ(sensors.front().width, c.expected == IdA ? 1280 : c.expected == IdB ? 640 : 800) << c.how;
        device->close();
    }
}

// An id that none of the cameras has opens none of them: the shared-memory socket answers a search
// for any id, but the device behind it tells its own, and that is not the one asked for. Before, the
// local camera was opened under the id asked for. The start that refuses it closes the link it
// made, and the close after is no sign of a crash: before, it asked the closed link whether the
// camera still ran and, as no answer came, logged "Device likely crashed but did not reboot in time
// to get the crash dump" (over TCP it would first have looked for a reboot for the whole time-out).
TEST(OpenedEveryWay, AnIdNoCameraHasOpensNone) {
    Cameras cameras;
    // The device's own lines go to the standard output.
    testing::internal::CaptureStdout();
    std::string error;
    try {
        Device device("EMUNOSUCHCAMERA");
        error = "opened " + device.getMxId() + " at " + device.getDeviceInfo().name;
    } catch(const std::exception& e) {
        error = e.what();
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error.rfind("Cannot find any device with given deviceInfo", 0), 0U) << error;
    EXPECT_NE(error.find(IdC), std::string::npos) << "the error names the camera the socket holds: " << error;
    EXPECT_EQ(log.find("crash"), std::string::npos) << log;
    EXPECT_EQ(log.find("[error]"), std::string::npos) << "the refusal is the constructor's error alone:\n" << log;
}

// Which camera is lost while the pipeline runs, and what the pipeline then does.
struct Loss {
    const char* name;
    char lost;           // 'A', 'B' or 'C'
    bool pipelineRuns;   // the pipeline goes on without it
    bool comesBack = false;  // its link drops and is reconnected, instead of the camera ending
};

std::ostream& operator<<(std::ostream& out, const Loss& c) {
    return out << c.name;
}

class RelayedAcrossDevices : public ::testing::TestWithParam<Loss> {};

// A's colour frames are scaled on C (reached over shared memory) through a host relay, while B's
// camera streams to the host on its own. Every scaled frame is one of A's (its source is A's
// 1280 x 720 sensor, at the size C was told to make); B's frames come from B's 640 x 480 sensor.
// Then one camera is lost for good: losing C, which receives over the relay, stops the pipeline;
// losing A or B leaves the others streaming. Or a camera's link drops and the device is reconnected:
// the relay carries A's frames to C again, whichever end of it came back.
TEST_P(RelayedAcrossDevices, FramesOfOneDeviceAreProcessedOnAnotherAndALossEndsOnlyWhatItMust) {
    const auto& loss = GetParam();
    setenv("ZELVIO_RECONNECT_TIMEOUT", loss.comesBack ? test::scaledMs(20000).c_str() : "0", 1);
    Cameras cameras;
    auto a = std::make_shared<Device>(cameras.a->deviceInfo());
    auto b = std::make_shared<Device>(cameras.b->deviceInfo());
    auto c = std::make_shared<Device>(cameras.c->deviceInfo());
    Pipeline pipeline(a);
    pipeline.addDevice(b);
    pipeline.addDevice(c);

    auto cameraA = pipeline.create<node::Camera>(a)->build(CameraBoardSocket::CAM_A);
    auto* fromA = cameraA->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f);
    auto scale = pipeline.create<node::ImageManip>();
    scale->setDevice(c);
    scale->initialConfig->setOutputSize(320, 180);
    fromA->link(scale->inputImage);
    auto scaled = scale->out.createOutputQueue(4, false);
    auto cameraB = pipeline.create<node::Camera>(b)->build(CameraBoardSocket::CAM_A);
    auto ownB = cameraB->requestOutput({320, 240}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    pipeline.start();

    const auto deadline = 2 * test::patience();
    for(int i = 0; i < 3; ++i) {
        const auto frame = test::nextMessage<ImgFrame>(*scaled, deadline);
        ASSERT_TRUE(frame) << "scaled frame " << i << "\n" << cameras.logs();
        EXPECT_EQ(frame->getWidth(), 320U);
        EXPECT_EQ(frame->getHeight(), 180U);
        EXPECT_EQ(frame->getSourceWidth(), 1280U) << "a scaled frame that A did not make";
        EXPECT_EQ(frame->getSourceHeight(), 720U);
        const auto own = test::nextMessage<ImgFrame>(*ownB, deadline);
        ASSERT_TRUE(own) << "B's frame " << i;
        EXPECT_EQ(own->getWidth(), 320U);
        EXPECT_EQ(own->getSourceWidth(), 640U) << "B's frame from another sensor";
    }

    const std::shared_ptr<Device> lost = loss.lost == 'A' ? a : loss.lost == 'B' ? b : c;
    Emulator& lostEmulator = loss.lost == 'A' ? *cameras.a : loss.lost == 'B' ? *cameras.b : *cameras.c;
    if(loss.comesBack) {
        std::atomic<int> reconnected{0};
        lost->setMaxReconnectionAttempts(3, [&](Device::ReconnectionStatus status) {
            if(status == Device::ReconnectionStatus::SUCCESSFUL) ++reconnected;
        });
        lostEmulator.control().dropLink();
        ASSERT_TRUE(test::waitUntil([&] { return reconnected.load() > 0; }, 2 * deadline)) << "not reconnected\n" << cameras.logs();
        EXPECT_TRUE(pipeline.isRunning());
        scaled->tryGetAll<ImgFrame>();
        ownB->tryGetAll<ImgFrame>();
        for(int i = 0; i < 3; ++i) {
            const auto frame = test::nextMessage<ImgFrame>(*scaled, deadline);
            ASSERT_TRUE(frame) << "scaled frame " << i << " after the reconnection\n" << cameras.logs();
            EXPECT_EQ(frame->getSourceWidth(), 1280U);
            ASSERT_TRUE(test::nextMessage<ImgFrame>(*ownB, deadline)) << "B's frame " << i << " after the reconnection";
        }
        pipeline.stop();
        return;
    }
    lostEmulator.kill();
    ASSERT_TRUE(test::waitUntil([&] { return pipeline.getDeviceState(lost) == DeviceState::LOST; }, deadline)) << "the loss was not noticed";

    if(!loss.pipelineRuns) {
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, deadline)) << "the pipeline ran on without the device its relay feeds";
        return;
    }
    // The lost device's queues are closed; of the others, whatever was queued before the loss is
    // dropped, and what comes now was made after it.
    EXPECT_TRUE(pipeline.isRunning());
    if(loss.lost == 'A') {
        ownB->tryGetAll<ImgFrame>();
        for(int i = 0; i < 3; ++i) ASSERT_TRUE(test::nextMessage<ImgFrame>(*ownB, deadline)) << "B's frame " << i << " after the loss";
    } else {
        scaled->tryGetAll<ImgFrame>();
        for(int i = 0; i < 3; ++i) {
            const auto frame = test::nextMessage<ImgFrame>(*scaled, deadline);
            ASSERT_TRUE(frame) << "scaled frame " << i << " after the loss";
            EXPECT_EQ(frame->getSourceWidth(), 1280U);
        }
    }
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Losses,
                         RelayedAcrossDevices,
                         ::testing::Values(Loss{"SourceOfTheRelay", 'A', true},
                                           Loss{"DeviceApart", 'B', true},
                                           Loss{"ReceiverOfTheRelay", 'C', false},
                                           Loss{"SourceOfTheRelayComesBack", 'A', true, true},
                                           Loss{"ReceiverOfTheRelayComesBack", 'C', true, true}),
                         [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
