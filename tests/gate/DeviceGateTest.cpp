// The gate client. Over HTTP against the emulator's gate (curl reads the same interface as the
// independent client); over USB against the same gate logic on the fake bus, with the
// specification's byte vectors.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/GateUsbDevice.hpp"
#include "rpc/PythonOracle.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/TestUtil.hpp"
#include "xlink/UsbBus.h"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceGate.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Resources.hpp"
#include "zelvio/xlink/XLink.h"

namespace {

using zel::DeviceGate;
using State = zel::DeviceGate::SessionState;
using json = nlohmann::json;

// Runs curl through `checkedOutput` and returns what it printed. The limit of 20 seconds keeps a
// server that never answers from hanging the test. Without `-f`, curl ends successfully on an HTTP
// error status as well, which is what lets a test read a 400 as output.
std::string curl(const std::string& arguments) {
    return zel::test::checkedOutput("curl -s --max-time 20 " + arguments);
}

// Describes the emulated gate on the local host. Mind the order: this function takes state,
// platform, protocol, while `DeviceInfo` takes state, protocol, platform.
zel::DeviceInfo gateInfo(XLinkDeviceState_t state = X_LINK_GATE, XLinkPlatform_t platform = X_LINK_QEL4, XLinkProtocol_t protocol = X_LINK_TCP_IP) {
    return zel::DeviceInfo("127.0.0.1", "GATE0001", state, protocol, platform, X_LINK_SUCCESS);
}

// `gate` becomes the gate's part of the emulated device's description: versions, whether the
// firmware package is already held, and faults that have to act from the first request on. The
// caller owns the emulator and must keep it for as long as the gate is to answer.
std::unique_ptr<zel::test::Emulator> startGate(const json& gate) {
    zel::test::EmulatorOptions options;
    options.gate = true;
    options.description = {{"platform", "QEL4"}, {"deviceId", "GATE0001"}, {"gate", gate}};
    return std::make_unique<zel::test::Emulator>(options);
}

// Asks the emulator through its control channel, so the answer shows what the gate really holds,
// independent of what the client under test believes.
json gateStatus(zel::test::Emulator& emu) {
    return emu.control().command({{"cmd", "gateStatus"}}).at("gate");
}

// Sets faults on a running gate. A fault stays until a later call names its member with null, so a
// test that goes on after a failure has to clear what it set.
void gateFault(zel::test::Emulator& emu, const json& faults) {
    emu.control().command({{"cmd", "gateFault"}, {"faults", faults}});
}

TEST(DeviceGateConstruction, RefusesBusyDevicesAndOtherPlatforms) {
    // The middle row breaks both rules at once, a busy state and a platform without a gate. The
    // message it gets shows which check comes first.
    const struct {
        const char* why;
        XLinkDeviceState_t state;
        XLinkPlatform_t platform;
        const char* error;
    } cases[] = {
        {"a running session", X_LINK_GATE_BOOTED, X_LINK_QEL4, "Device is already used by another application/process."},
        {"the state is checked before the platform", X_LINK_BOOTED, X_LINK_MYRIAD_X, "Device is already used by another application/process."},
        {"no gate on QEL2", X_LINK_GATE, X_LINK_MYRIAD_X, "Gate only supports QEL3 and QEL4 platforms"},
    };
    for(const auto& c : cases) {
        try {
            DeviceGate gate(gateInfo(c.state, c.platform));
            ADD_FAILURE() << c.why;
        } catch(const std::invalid_argument& e) {
            // `rfind` with position 0 can match at the start of the text and nowhere else, so this
            // is a prefix test: words after the expected sentence are allowed.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.why << ": " << e.what();
        }
    }
    // Set-up is accepted without any traffic: nothing listens here.
    DeviceGate setup(gateInfo(X_LINK_GATE_SETUP, X_LINK_QEL3));
    EXPECT_EQ(setup.getState(), State::NOT_CREATED);
}

TEST(DeviceGateHttp, CurlReadsTheEmulatedGate) {
    auto emu = startGate({{"versionGate", "0.0.15"}, {"versionOs", "os-2.1"}});
    EXPECT_EQ(json::parse(curl("http://127.0.0.1:11492/api/v1/status")), json({{"status", true}}));
    EXPECT_EQ(json::parse(curl("http://127.0.0.1:11492/api/v1/version")), json({{"version_gate", "0.0.15"}, {"version_os", "os-2.1"}}));
    // This creates a session by hand, without `DeviceGate`. The id in the answer is what the next
    // two requests put in their paths.
    const auto created = json::parse(curl("-X POST -H 'Content-Type: application/json' -d '{\"fwp_version\":\"1\"}' http://127.0.0.1:11492/api/v1/sessions"));
    const auto id = created.at("id").get<std::string>();
    // The emulated gate was not told that it holds the package, so it reports it as missing.
    // `DeviceGate` takes this flag as the sign that it has to upload.
    EXPECT_EQ(created.at("fwp_exists"), false);
    EXPECT_EQ(json::parse(curl("http://127.0.0.1:11492/api/v1/sessions/" + id)), json({{"state", "CREATED"}}));
    // An upload that is no tar.xz archive is refused.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -F 'file=@/etc/hostname' http://127.0.0.1:11492/api/v1/sessions/" + id + "/fwp"), "400");
}

TEST(DeviceGateHttp, SessionLifecycleBringsTheFirmwareUpAndDown) {
    auto emu = startGate(json::object());
    DeviceGate gate(gateInfo());
    EXPECT_TRUE(gate.isOkay());
    EXPECT_EQ(gate.getVersion().toString(), "0.0.14");
    EXPECT_EQ(gate.getAllVersion().os, "1.4.0");

    // Nothing created: answered without asking the gate.
    EXPECT_EQ(gate.getState(), State::NOT_CREATED);
    // Without a session there is nothing to end, so these calls count as successes. The wait
    // returns at once for the same reason; a client that polled here would have no id to ask
    // about.
    EXPECT_TRUE(gate.stopSession());
    EXPECT_TRUE(gate.destroySession());
    EXPECT_TRUE(gate.deleteSession());
    gate.waitForSessionEnd();
    EXPECT_TRUE(gateStatus(*emu).at("sessions").empty());

    // One call covers two requests here: it creates the session, then uploads the package because
    // the gate answered that it lacks it.
    ASSERT_TRUE(gate.createSession(true)) << gate.getLastError();
    const auto status = gateStatus(*emu);
    ASSERT_EQ(status.at("uploads").size(), 1u) << "the gate lacked the package: one upload";
    EXPECT_EQ(status.at("uploads")[0].at("filename"), "zelvio-device-kb-fwp.tar.xz");
    EXPECT_GT(status.at("uploads")[0].at("entries").get<int>(), 0) << "checked as a tar.xz archive";
    const auto request = status.at("creates")[0];
    // The request is compared whole, so a field that is added, lost or renamed fails the test.
    // `stop_qmmf_server` belongs to the request over TCP/IP; the USB test expects it to be left
    // out.
    EXPECT_EQ(request, json({{"fwp_version", "0.0.1+a3c9e2f7b1d4085e6c2f9a1b7d3e5c0f8a4b6d21"}, {"library_version", "3.12.1"}, {"name", "zelvio_session"}, {"protected", true}, {"stop_qmmf_server", true}}));
    EXPECT_EQ(gate.getState(), State::CREATED);

    ASSERT_TRUE(gate.startSession()) << gate.getLastError();
    EXPECT_EQ(gate.getState(), State::RUNNING);
    // The start returns before the firmware need be reachable, so the test waits for the link to
    // listen before it connects.
    ASSERT_TRUE(emu->waitListening()) << "a running session serves the firmware over the link";
    // The state given here is the booted one: the link is offered by the firmware that the session
    // runs, no longer by the gate alone.
    zel::XLinkConnection connection(zel::DeviceInfo("127.0.0.1", "GATE0001", X_LINK_GATE_BOOTED, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS), X_LINK_GATE_BOOTED);
    EXPECT_GE(connection.getLinkId(), 0);

    EXPECT_TRUE(gate.stopSession());
    EXPECT_EQ(gate.getState(), State::STOPPED);
    EXPECT_TRUE(gate.stopSession()) << "already stopped: answered without a request";
    // A stopped session has already ended, so this must come back without waiting for a further
    // change.
    gate.waitForSessionEnd();
    EXPECT_TRUE(gate.destroySession());
    EXPECT_EQ(gate.getState(), State::DESTROYED);
    // Ending a session is repeatable: a second destroy is a success and the state remains
    // DESTROYED. The gate still knows the session until it is deleted.
    EXPECT_TRUE(gate.destroySession());
    EXPECT_TRUE(gate.deleteSession());
    // After the deletion the client still asks about its old id, so the result is an error and not
    // NOT_CREATED, the answer given before any session existed.
    EXPECT_EQ(gate.getState(), State::ERROR_STATE) << "a deleted session is unknown to the gate";
}

TEST(DeviceGateHttp, GateFailuresAreReportedWithTrimmedBodies) {
    auto emu = startGate({{"fwpExists", true}});
    {
        DeviceGate gate(gateInfo());
        // Creation counts as done on status 200, not on just any 2xx: 201 is reported as a
        // failure. The body "made \r\n" reaches the message as "made", with the trailing space,
        // carriage return and line feed removed.
        gateFault(*emu, {{"status", {{"create", 201}}}, {"body", {{"create", "made \r\n"}}}});
        EXPECT_FALSE(gate.createSession(true));
        EXPECT_EQ(gate.getLastError(), "DeviceGate createSession not successful - status: 201, error: made");
        gateFault(*emu, {{"status", {{"create", 500}}}, {"body", {{"create", "oops\r\n"}}}});
        EXPECT_FALSE(gate.createSession(true));
        EXPECT_EQ(gate.getLastError(), "DeviceGate createSession not successful - status: 500, error: oops");
        // A refused creation leaves no session id behind, so the client answers as if creation had
        // never been tried.
        EXPECT_EQ(gate.getState(), State::NOT_CREATED);
    }
    // The faults are cleared and a second client is made, so the creation below starts from a gate
    // in order and an object without an earlier error.
    gateFault(*emu, {{"status", nullptr}, {"body", nullptr}});
    DeviceGate gate(gateInfo());
    ASSERT_TRUE(gate.createSession(true));
    EXPECT_TRUE(gateStatus(*emu).at("uploads").empty()) << "the gate holds the package: no upload";
    gateFault(*emu, {{"status", {{"start", 409}}}, {"body", {{"start", "busy\n"}}}});
    EXPECT_FALSE(gate.startSession());
    EXPECT_EQ(gate.getLastError(), "start session failed - status: 409, error: busy");
    // The session was created and its start refused; now the gate spells its states in lower case.
    // A text the client does not know maps to ERROR_STATE rather than to a state guessed from the
    // letters.
    gateFault(*emu, {{"status", nullptr}, {"body", nullptr}, {"lowerCaseState", true}});
    EXPECT_EQ(gate.getState(), State::ERROR_STATE) << "state texts are case-sensitive";
    gate.waitForSessionEnd();  // returns at the first error state
    gateFault(*emu, {{"lowerCaseState", nullptr}});

    // The earlier refusal did not use the session up: the same id can be started once the gate
    // accepts it.
    ASSERT_TRUE(gate.startSession());
    emu->control().command({{"cmd", "gateCrash"}, {"dump", "core bytes"}});
    // The wait ends on a crash as well as on an orderly stop. The dump is fetched after it, when
    // the gate has it.
    gate.waitForSessionEnd();
    EXPECT_EQ(gate.getState(), State::CRASHED);
    auto dump = gate.getCrashDump();
    ASSERT_TRUE(dump);
    EXPECT_EQ(std::string(dump->data.begin(), dump->data.end()), "core bytes");
    EXPECT_EQ(dump->filename.rfind("core-", 0), 0u);
    // With the file name withheld, the dump must still be delivered, with an empty `filename` for
    // the caller to handle.
    gateFault(*emu, {{"noFilename", true}});
    dump = gate.getCrashDump();
    ASSERT_TRUE(dump);
    EXPECT_TRUE(dump->filename.empty());
}

TEST(DeviceGateHttp, OldGateHasNoCrashDumpAndUnreachableGateAnswersNothing) {
    // 0.0.13 is one step below the 0.0.14 that the emulated gate reports by default, under which
    // the test before this one does get a dump. Here the gate is reachable and has a session, so
    // the missing dump is due to the version.
    auto emu = startGate({{"versionGate", "0.0.13"}, {"fwpExists", true}});
    DeviceGate gate(gateInfo());
    ASSERT_TRUE(gate.createSession(false));
    EXPECT_FALSE(gate.getCrashDump());
    // The gate is stopped after a session has been created. The client then has an id and really
    // sends its requests, so stop, destroy and delete fail, while without a session they would
    // return true.
    emu->stop();
    EXPECT_FALSE(gate.isOkay());
    // 0.0.0 stands for "no version could be read". A caller that compares versions sees such a
    // gate as older than any release and gets no exception.
    EXPECT_EQ(gate.getVersion(), zel::Version(0, 0, 0));
    EXPECT_TRUE(gate.getAllVersion().gate.empty());
    EXPECT_EQ(gate.getState(), State::ERROR_STATE);
    EXPECT_FALSE(gate.stopSession());
    EXPECT_FALSE(gate.destroySession());
    EXPECT_FALSE(gate.deleteSession());
}

// ---- USB -----------------------------------------------------------------------------------------

class DeviceGateUsb : public ::testing::Test {
   protected:
    void SetUp() override {
        bus_ = std::make_shared<zel::xlink::testing::FakeUsbBus>();
        // The library reaches USB through one replaceable bus. The fake has to be installed and
        // its device plugged in before the search below, or the search would not find it.
        zel::xlink::usbSetBus(bus_);
        service_ = std::make_unique<zel::emulator::GateService>(zel::emulator::GateSettings{}, nullptr);
        device_ = std::make_shared<zel::emulator::GateUsbDevice>(*service_, "GATEUSB1", 4);
        bus_->plug(zel::emulator::GateUsbDevice::spec("GATEUSB1"), device_);
        const auto devices = zel::XLinkConnection::getAllConnectedDevices(X_LINK_GATE);
        // A fatal failure in `SetUp` keeps the test body from running, so no test goes on with an
        // empty `info_`.
        ASSERT_EQ(devices.size(), 1u);
        info_ = devices[0];
        ASSERT_EQ(info_.protocol, X_LINK_USB_EP);
        ASSERT_EQ(info_.deviceId, "GATEUSB1");
    }
    // Returns the transfers the device received after the first `from` of them. Tests note the
    // count before a call and ask afterwards, which cuts out the traffic of that one call. A
    // `from` above the present count is not allowed.
    std::vector<std::vector<std::uint8_t>> sentSince(std::size_t from) {
        const auto all = device_->received();
        return {all.begin() + static_cast<long>(from), all.end()};
    }
    // There is no emulator process in these tests; the fault goes straight to the service object
    // that answers on the fake bus.
    void fault(const json& faults) {
        service_->control({{"cmd", "gateFault"}, {"faults", faults}});
    }
    std::shared_ptr<zel::xlink::testing::FakeUsbBus> bus_;
    std::unique_ptr<zel::emulator::GateService> service_;
    std::shared_ptr<zel::emulator::GateUsbDevice> device_;
    zel::DeviceInfo info_;
};

using Bytes = std::vector<std::uint8_t>;

TEST_F(DeviceGateUsb, RequestsHaveTheDocumentedBytes) {
    DeviceGate gate(info_);
    auto from = device_->received().size();
    EXPECT_TRUE(gate.isOkay());
    // A request opens with eight bytes: its number in four and the length of what follows in four,
    // both little-endian. The status request is number 8 and carries nothing, so the other seven
    // bytes are 0.
    EXPECT_EQ(sentSince(from), (std::vector<Bytes>{{8, 0, 0, 0, 0, 0, 0, 0}}));

    from = device_->received().size();
    ASSERT_TRUE(gate.createSession(true));
    auto sent = sentSince(from);
    // The size is asserted first because the checks below index up to `sent[5]`.
    ASSERT_EQ(sent.size(), 6u) << "create header and request, upload header, id length, id, package";
    const auto request = json::parse(std::string(sent[1].begin(), sent[1].end()));
    EXPECT_FALSE(request.contains("stop_qmmf_server"));
    EXPECT_EQ(request.at("name"), "zelvio_session");
    // The id is taken from the service's own list and not from the client, so the comparison below
    // cannot agree with a mistake the client makes on both sides.
    const std::string id = service_->control({{"cmd", "gateStatus"}})->at("gate").at("sessions").begin().key();
    EXPECT_EQ(std::string(sent[4].begin(), sent[4].end()), id);
    EXPECT_EQ(sent[3], (Bytes{static_cast<std::uint8_t>(id.size()), 0, 0, 0}));
    // The length is put together from the low byte up. For example, an id of 9 characters and a
    // package of 1000 bytes announce 4 + 9 + 1000 = 1013, sent as 245, 3, 0, 0, since 3 * 256 +
    // 245 = 1013. The 4 is the id's own length field, which counts as part of the body.
    const auto announced = sent[2][4] | sent[2][5] << 8 | sent[2][6] << 16 | sent[2][7] << 24;
    EXPECT_EQ(static_cast<std::size_t>(announced), 4 + id.size() + sent[5].size());
    EXPECT_EQ(sent[2][0], 4);
    EXPECT_EQ(gate.getState(), State::CREATED);

    from = device_->received().size();
    ASSERT_TRUE(gate.startSession());
    sent = sentSince(from);
    ASSERT_EQ(sent.size(), 2u);
    // Start is request 3. Its body is the bare id, so the header's length is the id's size, with
    // no length field in between as the upload has.
    EXPECT_EQ(sent[0], (Bytes{3, 0, 0, 0, static_cast<std::uint8_t>(id.size()), 0, 0, 0}));
    EXPECT_EQ(std::string(sent[1].begin(), sent[1].end()), id);
    EXPECT_EQ(gate.getState(), State::RUNNING);

    // The bytes 1, 2 and 255 are no readable text, so the dump has to travel as raw data. The
    // length is given so that the string holds exactly these three.
    service_->control({{"cmd", "gateCrash"}, {"dump", std::string("\x01\x02\xFF", 3)}});
    const auto dump = gate.getCrashDump();
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->data, (Bytes{1, 2, 255}));
}

TEST_F(DeviceGateUsb, BrokenRepliesFailTheExchange) {
    DeviceGate gate(info_);
    const struct {
        const char* why;
        json faults;
    } cases[] = {
        {"a body length of 0xFFFFFFFF is above the cap: never read", {{"bodyLength", 4294967295u}}},
        {"a reply header cut to 4 bytes is never parsed", {{"shortTransfer", true}}},
        {"no reply within the transfer time-out", {{"noReply", {"status", "version"}}}},
    };
    // One client goes through all the faults. Each round checks both that the failure is reported
    // and that the same object works again once the fault is gone, so a broken exchange must not
    // leave the client itself unusable.
    for(const auto& c : cases) {
        fault(c.faults);
        EXPECT_FALSE(gate.isOkay()) << c.why;
        EXPECT_EQ(gate.getVersion(), zel::Version(0, 0, 0)) << c.why;
        // All three are cleared whichever was set, so the loop need not know what its row did.
        fault({{"bodyLength", nullptr}, {"shortTransfer", nullptr}, {"noReply", nullptr}});
        // The endpoint has no framing to resynchronise on: what a broken exchange left unread is
        // dropped before the next case.
        device_->clearReplies();
        EXPECT_TRUE(gate.isOkay()) << c.why;
    }
    fault({{"status", {{"create", 500}}}});
    EXPECT_FALSE(gate.createSession(true));
    // Over USB the refused creation gives the client no status to show: the same 500 that HTTP
    // reports with its number and body is told as a missing response.
    EXPECT_EQ(gate.getLastError(), "DeviceGate createSession not successful - got no response");
}

}  // namespace

namespace {

TEST(DeviceGateRoute, DeviceBehindItsGateStartsASessionAndEndsItAtClose) {
    auto emu = startGate(json::object());
    {
        // The constructor does what the tests above did by hand: it asks the gate, creates a
        // session, starts it and connects to the firmware. By the next line the session must be
        // running.
        zel::Device device(gateInfo());
        EXPECT_EQ(device.getMxId(), "GATE0001");
        const auto sessions = gateStatus(*emu).at("sessions");
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions.begin()->at("state"), "RUNNING");
        EXPECT_EQ(sessions.begin()->at("protected"), true);
        device.close();
    }
    // The session is still listed after the close, as DESTROYED: closing ends it but does not
    // delete it from the gate.
    EXPECT_EQ(gateStatus(*emu).at("sessions").begin()->at("state"), "DESTROYED");
}

// A device whose link serves another port than the standard one goes by "IP:PORT", as the emulator's
// ready line names it; its gate still serves port 11492 at that address. Opened by that name (searched
// for) or by its full description, the session starts through the gate and the link comes up on the
// named port (before, the gate client took the whole name for its host and got no reply at all).
TEST(DeviceGateRoute, ADeviceNamedWithItsLinkPortStartsItsSessionThroughTheGateAtItsAddress) {
    setenv("ZELVIO_TELEMETRY", "0", 1);
    zel::test::EmulatorOptions options;
    options.gate = true;
    options.port = 11500;
    options.description = {{"platform", "QEL4"}, {"deviceId", "GATE0001"}, {"gate", json::object()}};
    zel::test::Emulator emu(options);
    ASSERT_EQ(emu.name(), "127.0.0.1:11500");
    // The client has to drop the port from the name and reach the gate at the bare address. The
    // device id is left empty, so nothing but the name leads to the device.
    EXPECT_TRUE(DeviceGate(zel::DeviceInfo(emu.name(), "", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS)).isOkay());
    struct Case {
        const char* why;
        // Opening is kept as a function so that it happens inside the loop's `try`. Were the
        // devices built in the table, the second would open while the first still held the device.
        std::function<std::unique_ptr<zel::Device>()> open;
    };
    const Case cases[] = {
        {"by the name alone", [&] { return std::make_unique<zel::Device>(emu.name()); }},
        {"by its full description", [&] { return std::make_unique<zel::Device>(zel::DeviceInfo(emu.name(), "", X_LINK_GATE, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS)); }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::unique_ptr<zel::Device> device;
        try {
            device = c.open();
        } catch(const std::exception& e) {
            // The failure is recorded and the loop goes on, so one way of opening that fails does
            // not hide the result of the other.
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(device->getMxId(), "GATE0001");
        EXPECT_EQ(device->getDeviceInfo().name, emu.name());
        int running = 0;
        const auto sessions = gateStatus(emu).at("sessions");
        // Sessions of earlier rounds stay listed as DESTROYED, so the running ones are counted
        // instead of the list's size: on the second round there may be two entries and still one
        // running.
        for(const auto& session : sessions) running += session.at("state") == "RUNNING" ? 1 : 0;
        EXPECT_EQ(running, 1);
        device->close();
    }
}

// A close whose session destroy the gate cannot carry out: the gate is gone with its process, or
// refuses the destroy. The close tells of it and returns rather than watching for five seconds a
// session that will not go down (before, it polled the state until its 5 s bound passed, each poll
// of a gone gate a warning of its own).
TEST(DeviceGateRoute, ACloseWhoseDestroyFailsDoesNotWaitForTheSessionToGo) {
    setenv("ZELVIO_TELEMETRY", "0", 1);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 1);
    // With no time for reconnecting, the device is given up once its loss is noticed. Otherwise
    // attempts to get it back could run into the close that is measured.
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    struct Case {
        const char* why;
        bool gone;  // else the gate refuses the destroy
        const char* says;
    };
    const std::vector<Case> cases{
        {"the gate went with its process", true, "DeviceGate destroySession not successful - got no response"},
        {"the gate refuses the destroy", false, "DeviceGate destroySession not successful - status: 500"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto emu = startGate({{"fwpExists", true}});
        zel::Device device(gateInfo());
        if(c.gone) {
            emu->kill();
            // The loss must have been noticed before the clock starts, or the time measured would
            // include the detection and not just the close.
            ASSERT_TRUE(zel::test::waitUntil([&] { return device.getDeviceState() == zel::DeviceState::GONE; })) << "the loss was not noticed";
        } else {
            gateFault(*emu, {{"status", {{"destroy", 500}}}});
        }
        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        sink->set_pattern("%l %v");
        // The sink is added last and taken off last after the close. It writes to `log`, a local
        // of this round, so it must be gone from the global logger before that stream is
        // destroyed.
        spdlog::default_logger()->sinks().push_back(sink);
        const auto start = std::chrono::steady_clock::now();
        device.close();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        spdlog::default_logger()->sinks().pop_back();
        EXPECT_TRUE(device.isClosed());
        EXPECT_THAT(log.str(), testing::HasSubstr(c.says));
        // The search for state requests starts at the destroy's own message. A poll logged earlier
        // is allowed; one after the failed destroy means that the close went on watching the
        // session.
        const auto destroyFailed = log.str().find("destroySession not successful");
        if(destroyFailed != std::string::npos) {
            EXPECT_EQ(log.str().find("getState not successful", destroyFailed), std::string::npos) << "a gone gate polled after the destroy:\n" << log.str();
        }
        // The product's own bound of the wait, not the machine's speed: the fault sits it out whole.
        EXPECT_LT(took.count(), 5000) << log.str();
    }
}

// A session crashes and the gate then refuses to start the next one: each reconnection attempt
// fails, and the device is given up. The sessions those attempts created are ended on the gate
// (before, each stayed there CREATED for good), and the close asks about the crashed session, whose
// dump was collected once, rather than about the last attempt's: before, it waited for that
// session to end and then for a dump it never had, a crash-dump time-out each (seconds of warnings,
// ending in "Crash dump was not available before the collection timeout").
TEST(DeviceGateRoute, ReconnectionsTheGateRefusesLeaveNoSessionAndTheCloseWaitsForNothing) {
    setenv("ZELVIO_TELEMETRY", "0", 1);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 1);
    setenv("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(3000).c_str(), 1);
    // Beyond the deadline below: a close that waits out the crash-dump time-out misses it.
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", std::to_string(2 * zel::test::patience().count()).c_str(), 1);
    const zel::test::ScratchDir scratch("zelvio-crashdump");
    const std::filesystem::path dumps = scratch.path();
    setenv("ZELVIO_CRASHDUMP", dumps.c_str(), 1);
    setenv("ZELVIO_DISABLE_FEEDBACK", "1", 1);
    // The gate already holds the package, so no upload takes up time in the first start or in the
    // attempts that follow.
    auto emu = startGate({{"fwpExists", true}});
    auto device = std::make_unique<zel::Device>(gateInfo());
    // The counter and the flag are atomic because the callbacks may run on another thread than the
    // one that waits for them here.
    std::atomic<int> dumpsDelivered{0};
    device->registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump>) { ++dumpsDelivered; });
    std::atomic<bool> givenUp{false};
    device->setMaxReconnectionAttempts(2, [&](zel::Device::ReconnectionStatus s) {
        if(s == zel::Device::ReconnectionStatus::UNSUCCESSFUL) givenUp = true;
    });
    // The refusal is set before the crash, so the first attempt already meets it. The first
    // session is running by now and is not touched by a fault on starting.
    gateFault(*emu, {{"status", {{"start", 409}}}, {"body", {{"start", "busy"}}}});
    testing::internal::CaptureStdout();
    emu->control().command({{"cmd", "gateCrash"}, {"dump", "core of the first session"}});
    const bool gaveUp = zel::test::waitUntil([&] { return givenUp.load(); }, 2 * zel::test::patience());
    // The capture is ended before the assertion. An early return would otherwise leave the
    // standard output redirected for the tests that follow.
    const std::string deviceLog = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gaveUp) << emu->log();
    // The user reads why, in one sentence: the gate's own refusal (before, the sentence closed twice,
    // "busy). . Its calls fail").
    EXPECT_THAT(deviceLog,
                testing::HasSubstr("is gone: its link was lost and it answered again but could not be started again (2 attempt(s) of up to "))
        << deviceLog;
    EXPECT_THAT(deviceLog, testing::HasSubstr("(start session failed - status: 409, error: busy). Its calls fail from now on.")) << deviceLog;
    EXPECT_EQ(dumpsDelivered.load(), 1);
    json sessions = gateStatus(*emu).at("sessions");
    // One crashed session and two attempts make three. An attempt creates its session before its
    // start is refused, so each leaves an entry, and it must have been ended.
    ASSERT_EQ(sessions.size(), 3u) << "the crashed session and one per attempt: " << sessions.dump();
    for(const auto& [id, session] : sessions.items()) {
        // "session-1" is the first id the gate hands out, so it is the session that crashed. It
        // keeps its state CRASHED and is not destroyed, while those of the attempts are.
        EXPECT_EQ(session.at("state").get<std::string>(), id == "session-1" ? "CRASHED" : "DESTROYED") << id << " in " << sessions.dump();
    }

    // The device's own lines go to the standard output.
    testing::internal::CaptureStdout();
    // The close runs on a thread of its own so that the test can see a missed deadline. `wait_for`
    // notes whether it was in time; the wait after it lets the close finish in any case, before
    // the capture ends and the device goes.
    auto closing = std::async(std::launch::async, [&] { device->close(); });
    const bool closedInTime = closing.wait_for(zel::test::patience()) == std::future_status::ready;
    closing.wait();
    const std::string closeLog = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closedInTime) << "the close waited for a session that was never to end or for a dump it had\n" << closeLog;
    EXPECT_EQ(dumpsDelivered.load(), 1) << "one crash, one dump";
    EXPECT_EQ(closeLog.find("Crash dump was not available"), std::string::npos) << closeLog;
}

TEST(DeviceGateRoute, AFailedSessionStartIsReportedWithBothTheCreationAndTheStartErrors) {
    struct Case {
        const char* why;
        // The faults are part of the gate's description here instead of being set later, because
        // the device's constructor sends all the requests this test is about.
        json gate;
        std::string reason;
    };
    // After a refused creation the start is still tried. Without a session the gate answers it
    // with 404, so the second message holds two errors joined by "; ". In the first row creation
    // succeeded and must not appear in the message.
    const std::vector<Case> cases{
        {"created, start refused: the start error alone",
         {{"fwpExists", true}, {"faults", {{"status", {{"start", 409}}}, {"body", {{"start", "busy\r\n"}}}}}},
         "start session failed - status: 409, error: busy"},
        {"creation refused too: both, creation first",
         {{"fwpExists", true}, {"faults", {{"status", {{"create", 500}}}, {"body", {{"create", "full"}}}}}},
         "DeviceGate createSession not successful - status: 500, error: full; start session failed - status: 404"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto emu = startGate(c.gate);
        // The start of a session never created is refused with the gate's own not-found answer.
        const auto error = zel::test::errorOf<std::runtime_error>([] { zel::Device device(gateInfo()); });
        // The beginning and the end are checked apart, which leaves room for a body the gate may
        // add after its 404.
        EXPECT_THAT(error, testing::StartsWith("Device '127.0.0.1' is reachable, but its gate could not start the Zelvio firmware session (" + c.reason));
        EXPECT_THAT(error, testing::EndsWith("). "));
    }
}

TEST(DeviceGateRoute, AFailedSessionCreationStillStartsTheSessionTheGateHolds) {
    // The gate keeps the uploaded package but its answer never arrives: the creation has failed on
    // the host, yet the session exists and starts.
    auto emu = startGate({{"faults", {{"noReply", {"upload"}}}}});
    std::ostringstream log;
    // The sink has to be in place before the device is opened, since the message looked for below
    // is logged while the session is being created.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink);
    {
        // The creation's own answer arrived and gave the client its id; the upload's answer is
        // what is missing. The start can therefore name the session, although `createSession` has
        // returned false.
        zel::Device device(gateInfo());
        EXPECT_FALSE(device.isClosed());
        const auto sessions = gateStatus(*emu).at("sessions");
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions.begin()->at("state"), "RUNNING");
    }
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_EQ(gateStatus(*emu).at("sessions").begin()->at("state"), "DESTROYED") << "close ends the session it started";
    // "error" is the level written by the pattern's `%l`, and the line feed shows that the
    // sentence ends there. The failure is thus logged as an error although the device opens.
    EXPECT_NE(log.str().find("error Could not create the session on gate!\n"), std::string::npos) << log.str();
}

}  // namespace

namespace {

// Python's own HTTP server and MIME parser read the upload the client sends: the multipart body as
// an independent reader sees it.
TEST(DeviceGateHttpUpload, PythonReadsTheMultipartUpload) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    // The process id in the name keeps runs at the same time from sharing a directory and from
    // taking each other's `ready` file for their own.
    const auto dir = std::filesystem::temp_directory_path() / ("zel_gate_upload_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The server answers exactly two requests, the creation and the upload, then prints what it
    // saw and ends. It reports the package as missing, which makes the client upload. The `ready`
    // file is written after the server's constructor has bound the port, so a client that waits
    // for it can connect.
    const std::string script = R"PY(
import email.parser, email.policy, http.server, json, sys
out_dir = ')PY" + dir.string() + R"PY('
class Gate(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        if self.path == '/api/v1/sessions':
            self.server.request = json.loads(body)
            self.reply({'id': 'py1', 'fwp_exists': False})
            return
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b'Content-Type: ' + self.headers['Content-Type'].encode() + b'\r\n\r\n' + body)
        parts = []
        for part in message.iter_parts():
            content = part.get_payload(decode=True)
            open(out_dir + '/part.bin', 'wb').write(content)
            parts.append({'name': part.get_param('name', header='content-disposition'),
                          'filename': part.get_filename(), 'type': part.get_content_type(), 'size': len(content)})
        self.server.upload = {'path': self.path, 'parts': parts}
        self.reply({})
server = http.server.HTTPServer(('127.0.0.1', 11492), Gate)
open(out_dir + '/ready', 'w').close()
server.handle_request()
server.handle_request()
print(json.dumps({'request': server.request, 'upload': server.upload}))
)PY";
    std::string output;
    // The thread writes `output`, so the test may read it after `join` and not before.
    std::thread server([&] { output = zel::test::runPython(script); });
    const bool ready = zel::test::waitUntil([&] { return std::filesystem::exists(dir / "ready"); });
    bool created = false;
    if(ready) {
        DeviceGate gate(gateInfo());
        created = gate.createSession(true);
    }
    // The thread is joined before any assertion: an ASSERT that returned with it still running
    // would destroy a joinable `std::thread` and end the whole program.
    server.join();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(created);
    const auto seen = json::parse(output);
    EXPECT_EQ(seen.at("request").at("name"), "zelvio_session");
    // "py1" is the id that the script's server gave out, so the path shows that the client used
    // the answer it received.
    EXPECT_EQ(seen.at("upload").at("path"), "/api/v1/sessions/py1/fwp");
    ASSERT_EQ(seen.at("upload").at("parts").size(), 1u);
    const auto part = seen.at("upload").at("parts")[0];
    EXPECT_EQ(part.at("name"), "file");
    EXPECT_EQ(part.at("filename"), "zelvio-device-kb-fwp.tar.xz");
    EXPECT_EQ(part.at("type"), "application/octet-stream");
    std::ifstream in(dir / "part.bin", std::ios::binary);
    const std::vector<std::uint8_t> received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(received == zel::Resources::getInstance().getDeviceQEL4Fwp()) << "the package arrives byte for byte";
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A Node http server with busboy, an independent multipart reader, takes the same upload.
TEST(DeviceGateHttpUpload, NodeBusboyReadsTheMultipartUpload) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const auto dir = std::filesystem::temp_directory_path() / ("zel_gate_busboy_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The macros are string literals that the compiler joins with their neighbours. `NODE_PATH`
    // tells node where to look for modules such as busboy, as they are not installed beside the
    // script.
    const std::string command = "NODE_PATH='" ZELVIO_CLOUD_NODE_TOOLS "/node_modules' node '" ZELVIO_GATE_NODE_TOOLS "/gate-upload-server.js' 11492 '" + dir.string() + "'";
    std::string output;
    std::thread server([&] { output = zel::test::checkedOutput(command); });
    const bool ready = zel::test::waitUntil([&] { return std::filesystem::exists(dir / "ready"); });
    bool created = false;
    if(ready) {
        DeviceGate gate(gateInfo());
        created = gate.createSession(true);
    }
    // As with the Python server, joining comes first, so that `output` is complete and no
    // assertion can leave the thread behind.
    server.join();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(created);
    const auto seen = json::parse(output).at("requests");
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    EXPECT_EQ(seen[0].at("body").at("name"), "zelvio_session");
    EXPECT_EQ(seen[1].at("url"), "/api/v1/sessions/node1/fwp");
    // The boundary itself is the client's choice and is not fixed here; what counts is that the
    // header announces one.
    EXPECT_EQ(seen[1].at("contentType").get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u) << seen[1].dump();
    const auto& parts = seen[1].at("parts");
    ASSERT_EQ(parts.size(), 1u) << "one file part and no fields: " << parts.dump();
    EXPECT_EQ(parts[0].at("kind"), "file");
    EXPECT_EQ(parts[0].at("name"), "file");
    EXPECT_EQ(parts[0].at("filename"), "zelvio-device-kb-fwp.tar.xz");
    EXPECT_EQ(parts[0].at("mimeType"), "application/octet-stream");
    const auto& package = zel::Resources::getInstance().getDeviceQEL4Fwp();
    // The size as busboy counted it, and below it the bytes it wrote to the file. Together they
    // show that neither the boundary nor a line break has become part of the package.
    EXPECT_EQ(parts[0].at("size"), package.size());
    std::ifstream in(dir / "part.bin", std::ios::binary);
    const std::vector<std::uint8_t> received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(received == package) << "the package arrives byte for byte";
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Python's HTTP server stands in for a gate that answers the next requests with scripted replies
// (status and body, in order; "/script" sets them, "/quit" ends the server). A reply that is no
// JSON object, or whose members have another kind than the call reads, is a failure the call
// reports through its result: never an exception, and never a session id that would become part
// of the next request paths when it holds more than letters, digits, '-', '_' and '.'.
class DeviceGateHttpReplies : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(zel::test::isolateNetwork());
        dir_ = std::filesystem::temp_directory_path() / ("zel_gate_replies_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string script = R"PY(
import http.server, json
replies = []
class Gate(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def answer(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        status, text = 200, ''
        if self.path == '/script':
            replies[:] = json.loads(body)
        elif self.path == '/quit':
            self.server.done = True
        elif replies:
            status, text = replies.pop(0)
        else:
            status = 404
        data = text.encode()
        self.send_response(status)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_DELETE = answer
server = http.server.HTTPServer(('127.0.0.1', 11492), Gate)
server.done = False
open(')PY" + (dir_ / "ready").string() + R"PY(', 'w').close()
while not server.done:
    server.handle_request()
)PY";
        // The script is captured by value: it is a local of `SetUp`, while the thread goes on
        // using its copy through the whole test.
        server_ = std::thread([script] { (void)zel::test::runPython(script); });
        ASSERT_TRUE(zel::test::waitUntil([&] { return std::filesystem::exists(dir_ / "ready"); }));
    }
    void TearDown() override {
        // `TearDown` runs even when `SetUp` failed, perhaps before the thread was started; then
        // there is nothing to stop. Otherwise the quit request has to come before the join, as the
        // server's loop ends on it alone.
        if(server_.joinable()) {
            curl("-X POST http://127.0.0.1:11492/quit");
            server_.join();
        }
        std::filesystem::remove_all(dir_);
    }
    // Replaces the list of replies the server will give, dropping any that the case before did not
    // use. Once the list is empty the server answers 404 with an empty body.
    void script(const json& replies) {
        const auto file = dir_ / "replies.json";
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete when curl reads it. Going through a file also spares the JSON from being quoted
        // for the shell.
        std::ofstream(file) << replies.dump();
        curl("-X POST --data-binary @" + file.string() + " http://127.0.0.1:11492/script");
    }

    std::filesystem::path dir_;
    std::thread server_;
};

TEST_F(DeviceGateHttpReplies, RepliesOfAnotherShapeAreFailuresOfTheCall) {
    // A reply that creates a session, for the cases that need one first. Its id "s-1.a_B" has each
    // of the marks an id may hold, and the package is said to exist, so no upload request takes
    // the reply meant for the state.
    const json session = json::array({json::array({200, R"({"id":"s-1.a_B","fwp_exists":true})"})});
    const auto reply = [](const char* body) { return json::array({200, body}); };
    struct Case {
        const char* why;
        json replies;
        std::function<void(DeviceGate&)> check;
    };
    // The refused shapes stand beside well-formed replies to the same calls, so a client that
    // simply refused everything would fail as well.
    const std::vector<Case> cases{
        {"status: a body that is no JSON", {reply("gate is up")}, [](DeviceGate& g) { EXPECT_FALSE(g.isOkay()); }},
        {"status: a text where a boolean belongs", {reply(R"({"status":"true"})")}, [](DeviceGate& g) { EXPECT_FALSE(g.isOkay()); }},
        {"status: an array instead of an object", {reply("[true]")}, [](DeviceGate& g) { EXPECT_FALSE(g.isOkay()); }},
        {"status: the well-formed reply", {reply(R"({"status":true})")}, [](DeviceGate& g) { EXPECT_TRUE(g.isOkay()); }},
        {"version: a number where the text belongs", {reply(R"({"version_gate":15})")}, [](DeviceGate& g) { EXPECT_EQ(g.getVersion(), zel::Version(0, 0, 0)); }},
        {"version: a text that is no version", {reply(R"({"version_gate":"fifteen"})")}, [](DeviceGate& g) { EXPECT_EQ(g.getVersion(), zel::Version(0, 0, 0)); }},
        {"version: the well-formed reply", {reply(R"({"version_gate":"0.0.15"})")}, [](DeviceGate& g) { EXPECT_EQ(g.getVersion(), zel::Version(0, 0, 15)); }},
        {"versions: an array instead of an object", {reply("[1]")}, [](DeviceGate& g) { EXPECT_TRUE(g.getAllVersion().gate.empty()); }},
        {"versions: a null member is left empty, the other is kept", {reply(R"({"version_gate":null,"version_os":"os-2"})")},
         [](DeviceGate& g) {
             // Both texts come from one call: the script holds a single reply, and a second
             // request would find 404.
             const auto versions = g.getAllVersion();
             EXPECT_TRUE(versions.gate.empty());
             EXPECT_EQ(versions.os, "os-2");
         }},
        {"create: a body that is no JSON", {reply("created")},
         [](DeviceGate& g) {
             EXPECT_FALSE(g.createSession(true));
             // The gate did answer with 200, so the error names the unusable id instead of a
             // status. No part of the reply is kept as a session, which the state below confirms.
             EXPECT_NE(g.getLastError().find("no usable session id"), std::string::npos) << g.getLastError();
             EXPECT_EQ(g.getState(), State::NOT_CREATED);
         }},
        {"create: a number as the session id", {reply(R"({"id":7,"fwp_exists":true})")}, [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"create: an id that climbs out of the sessions path", {reply(R"({"id":"../../status","fwp_exists":true})")},
         [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"create: an id with a space and a query", {reply(R"({"id":"s1 HTTP/1.1\r\nX: y?","fwp_exists":true})")},
         [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"create: an empty id", {reply(R"({"id":"","fwp_exists":true})")}, [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"create: no firmware flag", {reply(R"({"id":"s1"})")}, [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"create: a text as the firmware flag", {reply(R"({"id":"s1","fwp_exists":"yes"})")}, [](DeviceGate& g) { EXPECT_FALSE(g.createSession(true)); }},
        {"state: a number as the state", {session[0], reply(R"({"state":3})")},
         [](DeviceGate& g) {
             // The creation takes the first scripted reply and the state request the second. Were
             // it to fail, ASSERT leaves this function alone, and the loop goes on with the next
             // case.
             ASSERT_TRUE(g.createSession(true));
             EXPECT_EQ(g.getState(), State::ERROR_STATE);
         }},
        {"state: a body that is no JSON", {session[0], reply("RUNNING")},
         [](DeviceGate& g) {
             ASSERT_TRUE(g.createSession(true));
             EXPECT_EQ(g.getState(), State::ERROR_STATE);
         }},
        {"state: the well-formed reply, for the id the gate gave", {session[0], reply(R"({"state":"RUNNING"})")},
         [](DeviceGate& g) {
             ASSERT_TRUE(g.createSession(true));
             EXPECT_EQ(g.getState(), State::RUNNING);
         }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        script(c.replies);
        // Each case gets a client of its own, so a session id accepted in one cannot be used in
        // the next.
        DeviceGate gate(gateInfo());
        EXPECT_NO_THROW(c.check(gate));
    }
}

}  // namespace
