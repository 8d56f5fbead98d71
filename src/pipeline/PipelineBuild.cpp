// The pipeline build: build stages, then stream bridges and host relays wherever a link crosses
// between host and device or between two devices; and the implicit auto-calibration decision.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "AutoCalibrationMode.hpp"
#include "PipelineDevices.hpp"
#include "PipelineImplHelper.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/pipeline/node/AutoCalibration.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

// One lock for the whole process, so builds of different pipelines run one after another.
// std::mutex is not recursive: code that runs inside a build, such as a node's build stage, must
// not call build() on any pipeline from the same thread.
std::mutex pipelineBuildMutex;

namespace {

using node::internal::XLinkIn;
using node::internal::XLinkInBridge;
using node::internal::XLinkInHost;
using node::internal::XLinkOut;
using node::internal::XLinkOutBridge;
using node::internal::XLinkOutHost;

// Null has several causes: no node, a host node, a node that is not a DeviceNode, or a device node
// that has no device yet. Callers that must tell these apart test runOnHost() first and then treat
// null as a missing device.
std::shared_ptr<Device> deviceOfNode(const std::shared_ptr<Node>& node) {
    if(!node || node->runOnHost()) return nullptr;
    auto* deviceNode = dynamic_cast<DeviceNode*>(node.get());
    return deviceNode != nullptr ? deviceNode->getDevice() : nullptr;
}

bool pipelineDebuggingFromEnvironment() {
    return utility::getEnvAs<bool>("ZELVIO_PIPELINE_DEBUGGING", false, Logging::getInstance().logger);
}

}  // namespace

void PipelineImpl::build() {
    // The lock comes before the test of built_, so a second thread that calls build() at the same
    // time waits, then sees the finished result and returns.
    std::lock_guard<std::mutex> buildLock(pipelineBuildMutex);
    if(built_) return;

    // Record and replay add their nodes before every other build step.
    utility::PipelineImplHelper::setupHolisticRecordAndReplay(weak_from_this());
    // Runs ahead of the build stages so that an AutoCalibration node added here goes through all
    // of them like the application's own nodes. It runs after record and replay setup, so it sees
    // the nodes which that step added.
    implicitAutoCalibration();

    // A stage is completed for all nodes before the next begins, so a node may rely on its
    // neighbours having finished the previous one. The node list is fetched again for every stage,
    // which lets nodes created in one stage take part in the next.
    for(const auto& n : getAllNodes()) n->buildStage1();
    for(const auto& n : getAllNodes()) n->buildStage2();
    for(const auto& n : getAllNodes()) n->buildStage3();

    // The environment variable is read only when there are two or more devices and the pipeline's
    // own flag is off. The check stands before the debugging setup and before any bridge is made.
    if(getAllAssignedDevices().size() >= 2 && (pipelineDebugging_ || pipelineDebuggingFromEnvironment())) {
        throw std::runtime_error("Pipeline debugging is not supported for multi-device pipelines in this MVP");
    }
    utility::PipelineImplHelper::setupPipelineDebuggingPre(weak_from_this());

    // Must be filled before the bridging below, which replaces direct links with links to bridge
    // nodes and so hides the true sender. A null entry stands for a sender without a device, such
    // as a host node. Each source is listed once: an input fed by two outputs on device A and one
    // host node gets two entries, A and null.
    inputSourceMap_.clear();
    for(const auto& record : getConnectionsInternal()) {
        auto& sources = inputSourceMap_[record.inputPort];
        auto device = deviceOfNode(record.outputNode.lock());
        if(std::find(sources.begin(), sources.end(), device) == sources.end()) sources.push_back(device);
    }

    bridges_.clear();
    bridgeDevices_.clear();
    fatalDevices_.clear();

    // Keyed by the port's address, so a port has at most one bridge. An output linked to two host
    // inputs and to another device therefore crosses to the host once, over one stream, and is
    // fanned out there.
    std::map<Node::Output*, XLinkOutBridge> outputBridges;
    std::map<Node::Input*, XLinkInBridge> inputBridges;
    std::set<std::string> streamNames;
    // Both ends of a bridge find each other by stream name, so a name may be claimed once per
    // build. Names carry no direction: a bridged input and a bridged output of one node with the
    // same group and name would collide, and the build throws.
    const auto claimName = [&](const std::string& name) {
        if(!streamNames.insert(name).second) throw std::runtime_error(fmt::format("Stream name '{}' is not unique", name));
    };
    // Builds the device-to-host crossing: output, XLinkOut on the device, stream, XLinkInHost on
    // the host. The caller links the host end onwards. The bridge is entered in outputBridges, so
    // later requests for this output find it.
    const auto makeOutputBridge = [&](Node::Output& output, Node& owner, const std::shared_ptr<Device>& device, const std::string& streamName) {
        auto xLinkOut = create<XLinkOut>(device);
        auto xLinkInHost = create<XLinkInHost>();
        XLinkOutBridge bridge{xLinkOut, xLinkInHost};
        outputBridges[&output] = bridge;
        (void)owner;
        claimName(streamName);
        xLinkOut->setStreamName(streamName);
        xLinkInHost->setStreamName(streamName);
        xLinkInHost->setConnection(pipeline_devices::connection(*device));
        output.link(xLinkOut->in);
        // The key is the id of the host end, here and in makeInputBridge, which ties a host-side
        // node to the device it talks to.
        bridgeDevices_[xLinkInHost->id] = device;
        // Pairs are stored in the direction of the data, sender first: the device end leads here,
        // the host end leads in makeInputBridge.
        bridges_.emplace_back(xLinkOut->id, xLinkInHost->id);
        output.setXLinkBridge(std::make_shared<XLinkOutBridge>(bridge));
        return bridge;
    };
    // The mirror image for host to device: XLinkOutHost on the host, stream, XLinkIn on the
    // device, input. Here the caller links the senders to the host end.
    const auto makeInputBridge = [&](Node::Input& input, Node& owner, const std::shared_ptr<Device>& device) {
        auto xLinkOutHost = create<XLinkOutHost>();
        auto xLinkIn = create<XLinkIn>(device);
        XLinkInBridge bridge{xLinkOutHost, xLinkIn};
        inputBridges[&input] = bridge;
        // The id is that of the node that owns the input, not of the sender. For node 7, an empty
        // group and an input called "in", the name is "__x_7__in".
        const std::string streamName = fmt::format("__x_{}_{}_{}", owner.id, input.getGroup(), input.getName());
        claimName(streamName);
        xLinkOutHost->setStreamName(streamName);
        xLinkIn->setStreamName(streamName);
        xLinkOutHost->setConnection(pipeline_devices::connection(*device));
        xLinkIn->out.link(input);
        xLinkOutHost->allowStreamResize(true);
        bridgeDevices_[xLinkOutHost->id] = device;
        bridges_.emplace_back(xLinkOutHost->id, xLinkIn->id);
        input.setXLinkBridge(std::make_shared<XLinkInBridge>(bridge));
        return bridge;
    };
    const auto outputBridgeFor = [&](Node::Output& output, Node& owner, const std::shared_ptr<Device>& device) {
        const auto it = outputBridges.find(&output);
        if(it != outputBridges.end()) return it->second;
        return makeOutputBridge(output, owner, device, fmt::format("__x_{}_{}_{}", owner.id, output.getGroup(), output.getName()));
    };
    // Several senders to one device input share a bridge: each of them is linked to the same
    // XLinkOutHost, and their messages travel over one stream.
    const auto inputBridgeFor = [&](Node::Input& input, Node& owner, const std::shared_ptr<Device>& device) {
        const auto it = inputBridges.find(&input);
        if(it != inputBridges.end()) return it->second;
        return makeInputBridge(input, owner, device);
    };

    for(const auto& record : getConnectionsInternal()) {
        // The record holds weak references. Locking both keeps the nodes alive while their ports
        // are used below, and a node that is already gone ends the build.
        const auto out = record.outputNode.lock();
        const auto in = record.inputNode.lock();
        if(!out || !in) {
            throw std::runtime_error(
                fmt::format("Input node in connection {}-{}_{}-{} is null", record.inputName, record.inputGroup, record.outputName, record.outputGroup));
        }
        Node::Output& output = *record.outputPort;
        Node::Input& input = *record.inputPort;
        if(!out->runOnHost() && in->runOnHost()) {
            const auto device = deviceOfNode(out);
            if(!device) throw std::runtime_error(fmt::format("Device node '{}' has no assigned device", out->getName()));
            auto bridge = outputBridgeFor(output, *out, device);
            // The direct link has to go, because the message now reaches the input through the
            // host reader. The bridge adds its own link from the output, so the output still has a
            // receiver.
            output.unlink(input);
            bridge.xLinkInHost->out.link(input);
        } else if(out->runOnHost() && !in->runOnHost()) {
            const auto device = deviceOfNode(in);
            if(!device) throw std::runtime_error(fmt::format("Device node '{}' has no assigned device", in->getName()));
            auto bridge = inputBridgeFor(input, *in, device);
            output.unlink(input);
            output.link(bridge.xLinkOutHost->in);
        } else if(!out->runOnHost() && !in->runOnHost()) {
            // Two devices have no direct path, so the data goes through the host: output,
            // XLinkOut, XLinkInHost, XLinkOutHost, XLinkIn, input. That is simply an output bridge
            // and an input bridge joined together.
            const auto outDevice = deviceOfNode(out);
            const auto inDevice = deviceOfNode(in);
            if(!outDevice || !inDevice) throw std::runtime_error("Device-to-device connection found with an unassigned device");
            // A link that stays inside one device needs no stream and is left as it is.
            if(outDevice == inDevice) continue;
            auto outBridge = outputBridgeFor(output, *out, outDevice);
            auto inBridge = inputBridgeFor(input, *in, inDevice);
            // A relay must not hold up the sending device: it keeps the newest few messages.
            inBridge.xLinkOutHost->in.setBlocking(false);
            // Both queue settings apply to the bridge's one shared host input. A host node that
            // sends to the same device input passes through that same queue, limit of 8 included.
            inBridge.xLinkOutHost->in.setMaxSize(8);
            output.unlink(input);
            outBridge.xLinkInHost->out.link(inBridge.xLinkOutHost->in);
            // Records the receiving device of a relay, once, however many relays end there. The
            // sending device is not added by this link.
            if(std::find(fatalDevices_.begin(), fatalDevices_.end(), inDevice) == fatalDevices_.end()) fatalDevices_.push_back(inDevice);
            logger::info("Inserted host relay '__x_{}_{}_{}': device {} -> device {}",
                         out->id,
                         record.outputGroup,
                         record.outputName,
                         pipeline_devices::deviceId(*outDevice),
                         pipeline_devices::deviceId(*inDevice));
        }
    }

    // Application queues on device outputs move to the host reader of that output's stream.
    for(const auto& n : getAllNodes()) {
        // Queues on host outputs can already be read by the application and stay where they are.
        if(n->runOnHost()) continue;
        for(auto* output : n->getOutputRefs()) {
            // This is a copy on purpose: moveQueueTo takes queues away from the output while the
            // loop is still walking the list.
            const auto connections = output->getQueueConnections();
            for(const auto& connection : connections) {
                const auto device = deviceOfNode(n);
                if(!device) throw std::runtime_error(fmt::format("Device node '{}' has no assigned device", n->getName()));
                // Reuses the stream if a link already made one for this output. Otherwise
                // makeOutputBridge creates it and enters it in the map, so a second queue on the
                // same output finds it here.
                auto it = outputBridges.find(output);
                const XLinkOutBridge bridge =
                    it != outputBridges.end() ? it->second : makeOutputBridge(*output, *n, device, fmt::format("__x_{}_{}", n->id, output->getName()));
                output->moveQueueTo(connection.queue.get(), bridge.xLinkInHost->out);
            }
        }
    }

    // Has to follow both loops above, since it is handed the two bridge maps and they are complete
    // only now.
    utility::PipelineImplHelper::setupPipelineDebuggingPost(weak_from_this(), outputBridges, inputBridges);
    // Set last, so a build that throws part-way does not count as built.
    built_ = true;
}

namespace pipeline_autocalibration {

const char* modeName(PipelineAutoCalibrationMode mode) {
    switch(mode) {
        case PipelineAutoCalibrationMode::OFF:
            return "OFF";
        case PipelineAutoCalibrationMode::ON_START:
            return "ON_START";
        case PipelineAutoCalibrationMode::CONTINUOUS:
            return "CONTINUOUS";
    }
    // Reached only for a value outside the enumerators; the switch has no default, which lets
    // compilers warn when a new mode is not handled.
    return "OFF";
}

// An environment value, where given, wins over the pipeline's mode, and an empty result means that
// no node is added. For example, "on_start" turns calibration on although the pipeline says OFF,
// while an unknown word such as "sometimes" logs a warning and turns it off even if the pipeline
// says CONTINUOUS.
std::optional<PipelineAutoCalibrationMode> decideMode(PipelineAutoCalibrationMode pipelineMode, const std::optional<std::string>& environment) {
    PipelineAutoCalibrationMode mode = pipelineMode;
    if(environment && !environment->empty()) {
        std::string upper = *environment;
        // The lambda takes unsigned char because std::toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII text.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if(upper == "OFF") return std::nullopt;
        if(upper == "ON_START") {
            mode = PipelineAutoCalibrationMode::ON_START;
        } else if(upper == "CONTINUOUS") {
            mode = PipelineAutoCalibrationMode::CONTINUOUS;
        } else {
            logger::warn("ZELVIO_AUTOCALIBRATION can be CONTINUOUS, ON_START or OFF not {}", *environment);
            return std::nullopt;
        }
    }
    if(mode == PipelineAutoCalibrationMode::OFF) return std::nullopt;
    return mode;
}

}  // namespace pipeline_autocalibration

namespace {

// Whether `runtime` and `eeprom` describe the camera on `socket` alike: both without calibration for
// it, or both with the same distortion model and coefficients within 1e-6.
bool sameDistortion(const CalibrationHandler& runtime, const CalibrationHandler& eeprom, CameraBoardSocket socket) {
    const bool inRuntime = runtime.hasCameraCalibration(socket);
    const bool inEeprom = eeprom.hasCameraCalibration(socket);
    // The model and coefficients are read only after both sides are known to have calibration for
    // the socket.
    if(inRuntime != inEeprom) return false;
    if(!inRuntime) return true;
    if(runtime.getDistortionModel(socket) != eeprom.getDistortionModel(socket)) return false;
    const auto a = runtime.getDistortionCoefficients(socket);
    const auto b = eeprom.getDistortionCoefficients(socket);
    if(a.size() != b.size()) return false;
    for(std::size_t i = 0; i < a.size(); ++i) {
        // The tolerance is absolute, per coefficient: 0.1000000 and 0.1000004 count as equal,
        // 0.100000 and 0.100003 do not.
        if(std::fabs(a[i] - b[i]) > 1e-6f) return false;
    }
    return true;
}

// A new calibration may be flashed only over the calibration the device booted with: any
// difference between the running calibration and the EEPROM turns flashing off.
bool flashIsSafe(Device& device, const CalibrationHandler& runtime, CameraBoardSocket left, CameraBoardSocket right) {
    // A failed read must not break the build, so a standard exception from here on is logged and
    // answered with false.
    try {
        const CalibrationHandler eeprom(pipeline_devices::factoryCalibration(device));
        bool compared = false;
        for(const auto socket : {left, right}) {
            // AUTO names no particular camera, so there is nothing to look up. If both sockets are
            // AUTO, compared stays false and the answer is no.
            if(socket == CameraBoardSocket::AUTO) continue;
            if(!sameDistortion(runtime, eeprom, socket)) {
                logger::info(
                    "AutoCalibration build-time flash safety: runtime calibration differs from EEPROM on socket {}. Disabling flashCalibration.",
                    static_cast<int>(socket));
                return false;
            }
            compared = true;
        }
        if(!compared) {
            logger::info("AutoCalibration build-time flash safety: no valid stereo sockets to compare. Disabling flashCalibration.");
            return false;
        }
        return true;
    } catch(const std::exception& e) {
        logger::info("AutoCalibration build-time flash safety: failed to read EEPROM calibration ({}). Disabling flashCalibration.", e.what());
        return false;
    }
}

}  // namespace

void PipelineImpl::implicitAutoCalibration() {
    std::optional<std::string> environment;
    // The variable is consulted only if no mode was set on the pipeline, so an explicit setting in
    // code beats the environment. With the variable unset the text is empty, and decideMode then
    // falls back to autoCalibrationMode_.
    if(!autoCalibrationModeSet_) environment = utility::getEnvAs("ZELVIO_AUTOCALIBRATION", std::string());
    // The text the log lines name: the variable's value, or the setter's mode.
    const std::string text = environment ? *environment : pipeline_autocalibration::modeName(autoCalibrationMode_);
    const auto mode = pipeline_autocalibration::decideMode(autoCalibrationMode_, environment);
    if(!mode) return;
    if(hasDynamicCalibration()) {
        logger::info("Pipeline contains DynamicCalibration/AutoCalibration node. Disabling implicit AutoCalibration at startup.");
        return;
    }
    if(isHostOnly()) {
        logger::info("ZELVIO_AUTOCALIBRATION='{}' set on host-only pipeline. Skipping AutoCalibration node creation.", text);
        return;
    }
    for(const auto& device : getAllAssignedDevices()) {
        // A device that does not qualify is skipped, not treated as an error, so the remaining
        // devices still get their node.
        if(!pipeline_devices::calibrationData(*device)) {
            logger::info("Device {} has no valid initial calibration. Skipping autocalibration.", pipeline_devices::deviceId(*device));
            continue;
        }
        const auto [left, right] = getStereoPair(device);
        if(!left || !right) continue;
        const auto data = pipeline_devices::calibrationData(*device);
        if(!data) continue;
        const CalibrationHandler calibration(*data);
        const auto leftSocket = left->getBoardSocket();
        const auto rightSocket = right->getBoardSocket();
        // Missing camera calibration only skips the device. The getters below are different: their
        // results are dropped, they are called for the exception they raise, and that exception
        // leaves build().
        if(!calibration.hasCameraCalibration(leftSocket) || !calibration.hasCameraCalibration(rightSocket)) continue;
        // The node cannot work without these; a calibration that lacks them fails the build here.
        calibration.getDefaultIntrinsics(leftSocket);
        calibration.getDefaultIntrinsics(rightSocket);
        calibration.getCameraExtrinsics(leftSocket, rightSocket, false);

        auto node = create<node::AutoCalibration>(device);
        node->build(left, right);
        logger::info("AutoCalibration is initialized");

        // Starts from the node's own setting. The comparison is made only when flashing is on, so
        // it can turn flashing off but never on.
        bool flash = node->initialConfig->flashCalibration;
        if(flash) {
            if(const auto runtime = pipeline_devices::calibrationData(*device)) {
                flash = flashIsSafe(*device, CalibrationHandler(*runtime), leftSocket, rightSocket);
            }
        }
        node->initialConfig->flashCalibration = flash;
        // OFF cannot occur here, because decideMode returns an empty result for it and the method
        // has already returned. Everything other than CONTINUOUS is therefore ON_START.
        node->initialConfig->mode =
            *mode == PipelineAutoCalibrationMode::CONTINUOUS ? AutoCalibrationConfig::Mode::CONTINUOUS : AutoCalibrationConfig::Mode::ON_START;
    }
}

}  // namespace zel
