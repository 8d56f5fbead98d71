// The MultiDeviceCalibration node: set-up of cameras, calibrations, constraints and guesses (changed
// only while idle), the cycle driven by Start, Stop and Reset, and the estimate through the
// calibration engine emitted as a multi-device graph.
#include "zelvio/pipeline/node/MultiDeviceCalibration.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"
#include "tuvo/DynamicCalibration.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace beta {
namespace node {

namespace detail {

Transform4x4 identityTransform() {
    return {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}};
}

namespace {

// The inversion helper works in place on nested vectors, so the array is copied in, inverted there
// and copied back, and the argument stays untouched. It inverts a rotation plus translation, not a
// general 4x4 matrix, so callers must pass rigid transforms.
Transform4x4 rigidInverse(const Transform4x4& transform) {
    std::vector<std::vector<float>> m(4, std::vector<float>(4));
    for(std::size_t i = 0; i < 4; ++i) {
        for(std::size_t j = 0; j < 4; ++j) m[i][j] = transform[i][j];
    }
    matrix::invertSe3Matrix4x4InPlace(m);
    Transform4x4 out{};
    for(std::size_t i = 0; i < 4; ++i) {
        for(std::size_t j = 0; j < 4; ++j) out[i][j] = m[i][j];
    }
    return out;
}

// One walk over the pairs; true when it added an entry.
bool propagate(const std::vector<PairwiseDeviceTransform>& pairwise, std::map<std::string, Transform4x4>& map) {
    // A map entry takes reference coordinates into that device's coordinates, and a pair's
    // transform takes its source into its target. A known source therefore gives the target as
    // transform times source entry, and a known target gives the source through the inverse. Pairs
    // with both ends known are left alone, so when guesses disagree around a loop, the first path
    // found wins.
    bool added = false;
    for(const auto& p : pairwise) {
        const bool hasFrom = map.count(p.fromDeviceId) != 0;
        const bool hasTo = map.count(p.toDeviceId) != 0;
        if(hasFrom && !hasTo) {
            map[p.toDeviceId] = matrix::matMul(p.transform, map.at(p.fromDeviceId));
            added = true;
        } else if(hasTo && !hasFrom) {
            map[p.fromDeviceId] = matrix::matMul(rigidInverse(p.transform), map.at(p.toDeviceId));
            added = true;
        }
    }
    return added;
}

}  // namespace

// Pairs may come in any order because the walk repeats until it adds nothing. With reference A and
// the pairs B->C, A->B, the first walk skips B->C since neither end is known and then adds B, the
// second adds C, and the third adds nothing. With no pairs the result holds just the reference at
// identity.
std::map<std::string, Transform4x4> makeReferenceRelativeTransforms(const std::string& referenceDeviceId,
                                                                    const std::vector<PairwiseDeviceTransform>& pairwise) {
    std::map<std::string, Transform4x4> map{{referenceDeviceId, identityTransform()}};
    if(pairwise.empty()) return map;
    while(true) {
        while(propagate(pairwise, map)) {
        }
        // A group not joined to what is known so far starts from its first pair's source device.
        const PairwiseDeviceTransform* seed = nullptr;
        for(const auto& p : pairwise) {
            if(map.count(p.fromDeviceId) == 0 && map.count(p.toDeviceId) == 0) {
                seed = &p;
                break;
            }
        }
        if(seed == nullptr) return map;
        // Once a walk adds nothing, every pair has both ends known or neither. Seeding one end
        // lets the next walk reach the rest of that group, and since each round adds at least one
        // device, the loop ends. Devices of such a group are placed as if its seed coincided with
        // the reference.
        map[seed->fromDeviceId] = identityTransform();
    }
}

}  // namespace detail

namespace {

using detail::Transform4x4;

// Start moves Idle to Collecting. A result or failure moves Collecting to Finished, while Stop and
// Reset move it to Idle. A Finished cycle leaves that state through Reset, so a new Start needs a
// Reset first, even when the earlier Start failed at once for lack of devices.
enum class State : std::int32_t { Idle = 0, Collecting = 1, Finished = 2 };

constexpr std::uint64_t DefaultSampleCount = 10;
constexpr std::uint32_t SyncQueueSize = 2;
constexpr auto PollSleep = std::chrono::milliseconds(1);
// How often a collecting cycle looks whether one of its devices is gone for good.
constexpr auto LossCheckPeriod = std::chrono::milliseconds(100);

// Accepts the numeric values 0 to 10, both ends included; negative values and 11 upwards are
// refused. A new socket with a higher value has to be admitted here before it can be registered or
// used in a guess, distance or stereo pair.
bool concrete(CameraBoardSocket socket) {
    const auto value = static_cast<std::int32_t>(socket);
    return value >= 0 && value <= 10;
}

std::string lostDeviceText(const std::string& deviceId) {
    return "MultiDeviceCalibration failed: device " + deviceId + " was lost during the calibration cycle";
}

// Zero passes, and so does a code whose bits 16 to 19 equal 0xA, whatever its lower bits say. For
// example 0xA0003 masks to 0xA0000 and is accepted, while 0xB0003 masks to 0xB0000 and is refused.
bool accepted(tuvo::ErrorCode code) {
    return code == 0 || (code & 0xF0000u) == 0xA0000u;
}

// Gives null both when the group has no message of that name and when the message is not an
// ImgFrame, so callers need a single check for either case.
std::shared_ptr<ImgFrame> frameNamed(const MessageGroup& group, const std::string& name) {
    const auto it = group.group.find(name);
    return it == group.group.end() ? nullptr : std::dynamic_pointer_cast<ImgFrame>(it->second);
}

// Whether the frame gives a picture. A frame whose metadata cannot make one (a size of zero, for
// example) counts as empty instead of ending the node's thread from the completeness check.
bool hasPicture(ImgFrame& frame) {
    try {
        return !frame.getCvFrame().empty();
    } catch(const std::exception&) {
        return false;
    }
}

// The checked at() calls throw on a matrix smaller than 4x4 instead of reading past its end. In
// initializeCycle that exception lands in the surrounding try and becomes the cycle's error text.
Transform4x4 toArray(const std::vector<std::vector<float>>& m) {
    Transform4x4 out{};
    for(std::size_t i = 0; i < 4; ++i) {
        for(std::size_t j = 0; j < 4; ++j) out[i][j] = m.at(i).at(j);
    }
    return out;
}

std::vector<std::vector<float>> toVector(const Transform4x4& m) {
    return matrix::toVecMatrix4x4(m);
}

}  // namespace

// Holds two kinds of data: set-up that outlives a cycle (camera identities, explicit calibrations,
// distances, guesses, stereo pairs, sample count) and working data that clearCycle wipes. A new
// field has to be put on one side or the other, and a per-cycle one must be reset in clearCycle.
struct MultiDeviceCalibration::Impl {
    struct Camera {
        std::string deviceId;
        CameraBoardSocket socket = CameraBoardSocket::AUTO;
        std::string inputName;
        // From here down the fields belong to one cycle: initializeCycle fills them from the
        // calibration and the first complete group, and clearCycle sets them back.
        CameraBoardSocket originSocket = CameraBoardSocket::AUTO;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        ImgTransformation transformation;
        std::shared_ptr<const tuvo::CameraSensorHandle> sensor;
    };
    struct StereoPair {
        std::string deviceId;
        CameraBoardSocket socketA = CameraBoardSocket::AUTO;
        CameraBoardSocket socketB = CameraBoardSocket::AUTO;
    };
    struct KnownDistance {
        std::string deviceA;
        CameraBoardSocket socketA = CameraBoardSocket::AUTO;
        std::string deviceB;
        CameraBoardSocket socketB = CameraBoardSocket::AUTO;
        float distanceMeters = 0.0f;
    };

    // Guards the set-up fields against calls from application threads. The node thread reads
    // cameras and guesses without it while collecting, which works because the setters refuse to
    // change anything unless the state is Idle.
    mutable std::mutex mutex;
    // Atomic so that run can read it on each pass without taking the mutex. Changes that must
    // agree with the set-up, such as Idle to Collecting, are still made under the mutex.
    std::atomic<State> state{State::Idle};
    std::uint64_t sampleCount = DefaultSampleCount;
    std::vector<Camera> cameras;
    std::map<std::string, CalibrationHandler> deviceCalibrations;
    // Working copy for one cycle: the explicit calibrations plus those read from live devices.
    // Keeping it apart from deviceCalibrations means a live reading never turns into an explicit
    // setting for the next cycle.
    std::map<std::string, CalibrationHandler> cycleCalibrations;
    // Distances are stored in metres, whatever unit the caller used.
    std::vector<KnownDistance> knownDistances;
    std::vector<MultiDeviceExtrinsics> initialGuesses;
    // The guesses carried over from camera sockets to device origins, in metres, so that chaining
    // them from device to device needs no socket knowledge.
    std::vector<detail::PairwiseDeviceTransform> pairwiseTransforms;
    std::vector<StereoPair> stereoPairs;
    std::unique_ptr<tuvo::DynamicCalibration> engine;
    // The sorted order of this map picks the reference device: estimateAndEmit takes the first
    // key. IDs compare as text, so "10" comes before "9". Another container would change which
    // device the results refer to.
    std::map<std::string, std::shared_ptr<tuvo::Device>> engineDevices;
    std::uint64_t loadedSamples = 0;
    bool engineReady = false;
    // Starts at the clock's epoch, so the first pass without a group checks straight away.
    // clearCycle leaves it alone, and the spacing between checks carries over into the next cycle.
    std::chrono::steady_clock::time_point nextLossCheck;

    // Call with the mutex held and keep it until the write is done. Start switches to Collecting
    // under the same mutex, so a cycle cannot begin between this check and the change that follows
    // it.
    void requireIdle(const char* setting) const {
        if(state.load() != State::Idle) throw std::runtime_error(fmt::format("MultiDeviceCalibration {} cannot be changed unless the node is idle", setting));
    }

    // Runs both when a cycle starts and when one is dropped, with the mutex held by the caller. It
    // does not touch the state, which the caller sets itself.
    void clearCycle() {
        cycleCalibrations.clear();
        pairwiseTransforms.clear();
        engine.reset();
        engineDevices.clear();
        loadedSamples = 0;
        engineReady = false;
        // The registrations stay, so a later Start reuses the same cameras and their linked
        // inputs. Only what was learnt from calibration and frames is reset, including the sensor
        // handles that came from the engine being dropped.
        for(auto& camera : cameras) {
            camera.originSocket = CameraBoardSocket::AUTO;
            camera.width = 0;
            camera.height = 0;
            camera.transformation = ImgTransformation();
            camera.sensor.reset();
        }
    }
};

MultiDeviceCalibration::MultiDeviceCalibration() : pimpl(std::make_unique<Impl>()) {}

MultiDeviceCalibration::~MultiDeviceCalibration() = default;

void MultiDeviceCalibration::buildInternal() {
    // Groups leave the Sync subnode through this link and are read by collectOneGroup. Inputs that
    // already exist get the same queue settings here as addCameraLocked gives to those it creates.
    sync->out.link(inSync);
    sync->setRunOnHost(true);
    for(auto& entry : inputs) {
        entry.second.setBlocking(false);
        entry.second.setMaxSize(SyncQueueSize);
    }
}

// ---- set-up ----

void MultiDeviceCalibration::addCamera(const std::string& deviceId, CameraBoardSocket socket, Output& output) {
    if(deviceId.empty()) throw std::runtime_error("MultiDeviceCalibration camera device ID must not be empty");
    if(!concrete(socket)) throw std::runtime_error(fmt::format("MultiDeviceCalibration camera socket must be concrete, got {}", toString(socket)));
    // The arguments are checked before the lock, and the lock then covers the idle check and the
    // registration together, as addCameraLocked takes no lock of its own.
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("camera registration");
    addCameraLocked(deviceId, socket, output);
}

void MultiDeviceCalibration::addCameraLocked(const std::string& deviceId, CameraBoardSocket socket, Output& output) {
    // The pair of device and socket must be unique: it forms the input name, so a second
    // registration would land on the same Sync input, and sensorTable in estimateAndEmit is keyed
    // by it too.
    for(const auto& camera : pimpl->cameras) {
        if(camera.deviceId == deviceId && camera.socket == socket) {
            throw std::runtime_error(fmt::format("MultiDeviceCalibration camera ({}, {}) was already registered", deviceId, toString(socket)));
        }
    }
    Impl::Camera camera;
    camera.deviceId = deviceId;
    camera.socket = socket;
    camera.inputName = "camera_" + deviceId + "_" + toString(socket);
    // A failed call changes nothing: the camera is registered only once its Sync input exists and
    // is linked, and an input made for it is removed again when the link is refused. An orphan
    // camera would keep every group incomplete.
    const auto key = std::make_pair(inputs.getName(), camera.inputName);
    // Must be looked up before inputs[...] below, which creates a missing entry. Afterwards a new
    // input could not be told from one that was there before, and the rollback might erase an
    // input it did not make.
    const bool existed = inputs.find(key) != inputs.end();
    try {
        Input& input = inputs[camera.inputName];
        input.setBlocking(false);
        input.setMaxSize(SyncQueueSize);
        output.link(input);
    } catch(...) {
        if(!existed) {
            const auto it = inputs.find(key);
            if(it != inputs.end() && !it->second.isConnected()) inputs.erase(it);
        }
        throw;
    }
    pimpl->cameras.push_back(std::move(camera));
}

void MultiDeviceCalibration::addCamera(Output& output) {
    auto* camera = dynamic_cast<zel::node::Camera*>(&output.getParent());
    if(camera == nullptr) {
        throw std::runtime_error(fmt::format("MultiDeviceCalibration::addCamera(output) needs an output of a Camera node, got '{}'; use addCamera(deviceId, socket, output) for other outputs",
                                             output.getParent().getName()));
    }
    const auto device = camera->getDevice();
    if(!device) {
        throw std::runtime_error(
            "MultiDeviceCalibration::addCamera(output): the Camera node has no device; create it with pipeline.create<Camera>(device) or use addCamera(deviceId, socket, output)");
    }
    // Hands over without holding the mutex, because the called overload locks it and a std::mutex
    // cannot be locked twice by one thread.
    addCamera(device->getDeviceId(), camera->getBoardSocket(), output);
}

void MultiDeviceCalibration::setDeviceCalibration(const std::string& deviceId, const CalibrationHandler& calibration) {
    if(deviceId.empty()) throw std::runtime_error("MultiDeviceCalibration device calibration needs a non-empty device ID");
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("device calibration");
    // A second call for the same device replaces the first. An ID without a registered camera is
    // kept but has no effect on the cycle, since calibrations are looked up by the registered
    // cameras' devices.
    pimpl->deviceCalibrations.insert_or_assign(deviceId, calibration);
}

void MultiDeviceCalibration::setStereoPair(const std::string& deviceId, CameraBoardSocket first, CameraBoardSocket second) {
    if(deviceId.empty()) throw std::runtime_error("MultiDeviceCalibration stereo-pair device ID must not be empty");
    if(!concrete(first) || !concrete(second)) throw std::runtime_error("MultiDeviceCalibration stereo-pair sockets must be concrete");
    if(first == second) throw std::runtime_error("MultiDeviceCalibration stereo pair must contain two different sockets");
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("stereo pair");
    // Each device has at most one stereo pair, so a later call overwrites the earlier sockets.
    // Whether the sockets belong to registered cameras is checked when the cycle is initialised,
    // which lets this be called before or after addCamera.
    for(auto& pair : pimpl->stereoPairs) {
        if(pair.deviceId == deviceId) {
            pair.socketA = first;
            pair.socketB = second;
            return;
        }
    }
    pimpl->stereoPairs.push_back({deviceId, first, second});
}

void MultiDeviceCalibration::setKnownDistance(const std::string& firstDeviceId,
                                              CameraBoardSocket firstSocket,
                                              const std::string& secondDeviceId,
                                              CameraBoardSocket secondSocket,
                                              float distance,
                                              LengthUnit unit) {
    if(firstDeviceId.empty() || secondDeviceId.empty()) throw std::runtime_error("MultiDeviceCalibration known-distance device IDs must not be empty");
    if(!concrete(firstSocket) || !concrete(secondSocket)) throw std::runtime_error("MultiDeviceCalibration known-distance sockets must be concrete");
    if(firstDeviceId == secondDeviceId) throw std::runtime_error("MultiDeviceCalibration known distance must connect different devices");
    const auto unitValue = static_cast<std::int32_t>(unit);
    if(unitValue == static_cast<std::int32_t>(LengthUnit::CUSTOM)) throw std::runtime_error("MultiDeviceCalibration known distance uses unsupported CUSTOM length units");
    // NaN and infinity fail the first test, zero and negative values the second.
    if(!std::isfinite(distance) || !(distance > 0.0f)) throw std::runtime_error(fmt::format("MultiDeviceCalibration known distance must be finite and positive, got {}", distance));
    // Units per metre; metres and unknown values above CUSTOM pass unchanged.
    float meters = distance;
    // A distance of 250 with unit value 1 becomes 2.5 metres, and with unit value 2 it becomes
    // 0.25. The result is tested again below because scaling down a tiny positive float can
    // underflow to zero.
    switch(unitValue) {
        case 1:
            meters = (1.0f / 100.0f) * distance;
            break;
        case 2:
            meters = (1.0f / 1000.0f) * distance;
            break;
        case 3:
            meters = (1.0f / 39.3701f) * distance;
            break;
        case 4:
            meters = (1.0f / 3.28084f) * distance;
            break;
        default:
            break;
    }
    if(!(meters > 0.0f)) throw std::runtime_error("MultiDeviceCalibration known distance conversion produced an invalid value");
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("known distance");
    const Impl::KnownDistance entry{firstDeviceId, firstSocket, secondDeviceId, secondSocket, meters};
    for(auto& known : pimpl->knownDistances) {
        // A distance has no direction, so A/0 to B/1 and B/1 to A/0 count as the same entry and
        // the newer value replaces the older. Different sockets on the same two devices make a
        // separate constraint.
        const bool same = known.deviceA == firstDeviceId && known.socketA == firstSocket && known.deviceB == secondDeviceId && known.socketB == secondSocket;
        const bool swapped = known.deviceA == secondDeviceId && known.socketA == secondSocket && known.deviceB == firstDeviceId && known.socketB == firstSocket;
        if(same || swapped) {
            known = entry;
            return;
        }
    }
    pimpl->knownDistances.push_back(entry);
}

void MultiDeviceCalibration::setInitialGuess(const MultiDeviceExtrinsics& guess) {
    const auto& from = guess.fromDeviceId;
    const auto& to = guess.extrinsics.toDeviceId;
    if(from.empty() || to.empty()) throw std::runtime_error("MultiDeviceCalibration initial guess needs fromDeviceId and extrinsics.toDeviceId");
    if(from == to) throw std::runtime_error("MultiDeviceCalibration initial guess must connect different devices");
    if(!concrete(guess.fromSocket) || !concrete(guess.extrinsics.toCameraSocket)) {
        throw std::runtime_error(fmt::format("MultiDeviceCalibration initial guess sockets must be concrete, got {} -> {}",
                                             toString(guess.fromSocket),
                                             toString(guess.extrinsics.toCameraSocket)));
    }
    if(!matrix::isFinitePoint3f(guess.extrinsics.translation)) throw std::runtime_error("MultiDeviceCalibration initial guess translation must be finite");
    if(static_cast<std::int32_t>(guess.extrinsics.lengthUnit) == static_cast<std::int32_t>(LengthUnit::CUSTOM)) {
        throw std::runtime_error("MultiDeviceCalibration initial guess uses unsupported CUSTOM length units");
    }
    // The helper's own exception is swapped for one that names the node. It is a
    // std::invalid_argument, whereas the other checks here throw std::runtime_error, so a caller
    // that tells them apart has to handle both.
    try {
        matrix::validateRotationMatrix3x3(guess.extrinsics.rotationMatrix);
    } catch(const std::exception&) {
        throw std::invalid_argument("MultiDeviceCalibration initial guess rotation must be a finite proper rigid rotation");
    }
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("initial guess");
    // One guess is kept per pair of devices, in either direction and whatever the sockets: a guess
    // B -> A replaces an earlier A -> B. This differs from known distances, where the sockets are
    // part of the match.
    for(auto& known : pimpl->initialGuesses) {
        const auto& knownTo = known.extrinsics.toDeviceId;
        if((known.fromDeviceId == from && knownTo == to) || (known.fromDeviceId == to && knownTo == from)) {
            known = guess;
            return;
        }
    }
    pimpl->initialGuesses.push_back(guess);
}

void MultiDeviceCalibration::setInitialGuesses(const std::vector<MultiDeviceExtrinsics>& guesses) {
    // Every guess locks and validates on its own. When one is refused, the exception leaves the
    // loop with the earlier guesses already stored and the later ones not looked at.
    for(const auto& guess : guesses) setInitialGuess(guess);
}

void MultiDeviceCalibration::setInitialGuesses(const MultiDeviceCalibrationHandler& handler) {
    setInitialGuesses(handler.getGraph());
}

void MultiDeviceCalibration::setSampleCount(std::uint64_t count) {
    if(count == 0) throw std::runtime_error(fmt::format("MultiDeviceCalibration sampleCount must be at least 1, got {}", count));
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    pimpl->requireIdle("sampleCount");
    pimpl->sampleCount = count;
}

std::uint64_t MultiDeviceCalibration::getSampleCount() const {
    // Takes the mutex, so code that already holds it must read the field directly. collectOneGroup
    // calls this without the lock.
    std::lock_guard<std::mutex> lock(pimpl->mutex);
    return pimpl->sampleCount;
}

// ---- the cycle ----

void MultiDeviceCalibration::sendFailure(const std::string& text) {
    // Fills in just the error text. The success flag is set to true in one place, at the end of
    // estimateAndEmit.
    auto result = std::make_shared<MultiDeviceCalibrationResult>();
    result->errorMessage = text;
    calibrationOutput.send(result);
}

// Idle and Finished wait for a command, while Collecting polls because it has to watch both the
// control queue and the group queue. A command is taken before each group, so a Stop or Reset that
// is already queued acts before more samples are loaded.
void MultiDeviceCalibration::run() {
    while(mainLoop()) {
        if(pimpl->state.load() == State::Idle) {
            handleIdleCommand();
            continue;
        }
        if(pimpl->state.load() == State::Finished) {
            handleFinishedCommand();
            continue;
        }
        handleCycleCommand();
        // The command just handled may have ended the cycle, in which case no group may be read:
        // clearCycle has already dropped the engine and the calibrations.
        if(pimpl->state.load() != State::Collecting) {
            std::this_thread::sleep_for(PollSleep);
            continue;
        }
        collectOneGroup();
    }
}

void MultiDeviceCalibration::handleIdleCommand() {
    // A closed queue throws and ends the thread as the node framework ends host nodes.
    const auto control = inputControl.get<MultiDeviceCalibrationControl>();
    if(!control) return;
    auto& s = *pimpl;
    if(std::holds_alternative<MultiDeviceCalibrationControl::Start>(control->command)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if(s.state.load() != State::Idle) return;
        // The state changes and the old cycle is cleared under one lock, so a setter runs either
        // fully before the cycle or is refused. Stop falls through both branches here, as there is
        // nothing to stop.
        s.state.exchange(State::Collecting);
        s.clearCycle();
        std::set<std::string> devices;
        // Counts distinct devices as well as cameras: three cameras on a single device still fail,
        // since there would be no second device to place. The cycle then goes to Finished without
        // waiting for a group.
        for(const auto& camera : s.cameras) devices.insert(camera.deviceId);
        if(s.cameras.size() < 2 || devices.size() < 2) {
            s.state.exchange(State::Finished);
            sendFailure("MultiDeviceCalibration needs at least two cameras on two devices");
        }
    } else if(std::holds_alternative<MultiDeviceCalibrationControl::Reset>(control->command)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.clearCycle();
        s.state.exchange(State::Idle);
    }
}

void MultiDeviceCalibration::handleFinishedCommand() {
    // Only Reset acts on a finished cycle and no group is read until then, so the thread waits for
    // the next command instead of polling for it every millisecond.
    const auto control = inputControl.get<MultiDeviceCalibrationControl>();
    if(!control || !std::holds_alternative<MultiDeviceCalibrationControl::Reset>(control->command)) return;
    auto& s = *pimpl;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clearCycle();
    s.state.exchange(State::Idle);
}

void MultiDeviceCalibration::handleCycleCommand() {
    // The read below does not wait, so closure is tested by hand. This ends the thread during
    // collection the same way the waiting reads do in the other two states.
    if(inputControl.isClosed()) throw MessageQueue::QueueException();
    const auto control = inputControl.tryGet<MultiDeviceCalibrationControl>();
    if(!control) return;
    auto& s = *pimpl;
    if(std::holds_alternative<MultiDeviceCalibrationControl::Stop>(control->command)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if(s.state.load() == State::Collecting) {
            // The state turns Idle after the message is sent, but all of it happens under the
            // mutex. An application thread that reacts to "stopped" by changing the set-up waits
            // for the lock and then finds the node idle.
            s.clearCycle();
            sendFailure("stopped");
            s.state.exchange(State::Idle);
        }
    } else if(std::holds_alternative<MultiDeviceCalibrationControl::Reset>(control->command)) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.clearCycle();
        s.state.exchange(State::Idle);
    }
}

void MultiDeviceCalibration::collectOneGroup() {
    auto& s = *pimpl;
    const auto group = inSync.tryGet<MessageGroup>();
    if(!group) {
        const auto now = std::chrono::steady_clock::now();
        if(now >= s.nextLossCheck) {
            s.nextLossCheck = now + LossCheckPeriod;
            // Asked before the lock is taken, so that querying devices does not hold up
            // application threads in the setters. Only devices that are gone for good count here;
            // a link that is merely down may still come back, and the cycle goes on waiting.
            const std::string lost = lostDeviceFailure(false);
            std::lock_guard<std::mutex> lock(s.mutex);
            if(!lost.empty() && s.state.load() == State::Collecting) {
                s.state.exchange(State::Finished);
                sendFailure(lost);
            }
        }
        std::this_thread::sleep_for(PollSleep);
        return;
    }
    // Only groups with a non-empty image of every camera count.
    for(const auto& camera : s.cameras) {
        const auto frame = frameNamed(*group, camera.inputName);
        // An incomplete group is skipped and the cycle goes on. Since this runs before
        // initializeCycle, a bad first group delays the engine set-up instead of failing the
        // cycle.
        if(!frame || !hasPicture(*frame)) return;
    }
    try {
        std::string error;
        // The engine is set up on the first complete group rather than at Start, because image
        // sizes, intrinsics and distortion are taken from the frames. A failure here is final for
        // the cycle and needs a Reset.
        if(!s.engineReady && !initializeCycle(group, error)) {
            s.state.exchange(State::Finished);
            sendFailure(error);
            return;
        }
        // A group the engine refuses is not counted and does not end the cycle; the next one is
        // tried. With the default of 10 samples, nine accepted groups and any number of refused
        // ones still wait for a tenth accepted one.
        if(!loadCompleteGroup(group, error)) return;
        if(s.loadedSamples >= getSampleCount()) {
            estimateAndEmit();
            s.state.exchange(State::Finished);
        }
    } catch(const std::exception& e) {
        // A device call fails in the link's words when the device went away: the application is
        // told which device it was.
        const std::string lost = lostDeviceFailure(true);
        s.state.exchange(State::Finished);
        sendFailure(lost.empty() ? std::string("MultiDeviceCalibration failed: ") + e.what() : lost);
    }
    std::this_thread::sleep_for(PollSleep);
}

// A device that is gone for good (lost and not back within its reconnection time) sends no frame any
// more, so no group of the cycle can complete: the cycle ends with the reason instead of waiting for
// ever. The failure for the first registered device that is gone (or, with `linkDown`, whose link is
// down at all), or empty. A device without its link answers no call: its id is the one it told at
// its start.
std::string MultiDeviceCalibration::lostDeviceFailure(bool linkDown) {
    auto& s = *pimpl;
    // Source devices of the inputs come first, then the pipeline's. A device may be listed twice,
    // which does no harm because the search stops at the first match.
    std::vector<std::shared_ptr<Device>> devices;
    for(const auto& [name, device] : inputs.getSourceDevices()) devices.push_back(device);
    try {
        for(const auto& device : getParentPipeline().getDevices()) devices.push_back(device);
    } catch(const std::exception&) {
        // A pipeline already let go of: its source devices are all there is to look at.
    }
    for(const auto& device : devices) {
        if(!device) continue;
        const DeviceState state = device->getDeviceState();
        // GONE always counts. With linkDown set, every state other than CONNECTED counts too;
        // without it, such a device is passed over.
        if(state != DeviceState::GONE && (!linkDown || state == DeviceState::CONNECTED)) continue;
        const std::string id = device->getDeviceInfo().getDeviceId();
        const bool registered = std::any_of(s.cameras.begin(), s.cameras.end(), [&](const Impl::Camera& camera) { return camera.deviceId == id; });
        if(registered) return lostDeviceText(id);
    }
    return {};
}

bool MultiDeviceCalibration::initializeCycle(const std::shared_ptr<MessageGroup>& group, std::string& error) {
    auto& s = *pimpl;
    std::set<std::string> deviceIds;
    for(const auto& camera : s.cameras) deviceIds.insert(camera.deviceId);
    if(s.cameras.size() < 2) {
        error = "at least two cameras must be registered";
        return false;
    }
    if(deviceIds.size() < 2) {
        error = "at least two different devices must be registered";
        return false;
    }

    // Explicit calibrations win, then the first live one found: the devices feeding the Sync
    // inputs, then the pipeline's devices.
    s.cycleCalibrations = s.deviceCalibrations;
    // A registered device whose link went down answers no call: the cycle names it.
    std::string lost;
    auto takeLive = [&](const std::shared_ptr<Device>& device) {
        if(!device) return;
        try {
            const std::string id = device->getDeviceId();
            if(deviceIds.count(id) != 0 && s.cycleCalibrations.count(id) == 0) s.cycleCalibrations.emplace(id, device->getCalibration());
        } catch(const std::system_error& e) {
            // A call that only timed out is no loss: it fails the cycle with its own words.
            if(e.code().value() == ETIMEDOUT) throw;
            const std::string id = device->getDeviceInfo().getDeviceId();
            if(deviceIds.count(id) == 0) return;
            if(lost.empty()) lost = id;
        }
    };
    for(const auto& [name, device] : inputs.getSourceDevices()) takeLive(device);
    // The pipeline is held only while its devices are listed, not across their calibration reads:
    // were the application to let go of the pipeline meanwhile, this thread would end it and wait
    // for itself.
    const auto devices = getParentPipeline().getDevices();
    for(const auto& device : devices) takeLive(device);
    // Tested before the search for missing calibrations, so that a dropped link is reported as a
    // lost device and not as a missing calibration. It applies to a registered device with an
    // explicit calibration as well.
    if(!lost.empty()) {
        error = lostDeviceText(lost);
        return false;
    }
    for(const auto& id : deviceIds) {
        if(s.cycleCalibrations.count(id) == 0) {
            error = "no explicit or live calibration is available for device " + id;
            return false;
        }
    }

    for(auto& camera : s.cameras) {
        CameraBoardSocket origin = CameraBoardSocket::AUTO;
        try {
            // The call writes the origin socket into its last argument; the returned extrinsics
            // are not needed. That origin is the frame in which the device is placed.
            s.cycleCalibrations.at(camera.deviceId).getExtrinsicsToOrigin(camera.socket, false, origin);
        } catch(const std::exception& e) {
            error = "cannot determine the local calibration origin for " + camera.deviceId + "/" + toString(camera.socket) + ": " + e.what();
            return false;
        }
        if(!concrete(origin)) {
            error = "device " + camera.deviceId + " has no concrete local calibration origin for " + toString(camera.socket);
            return false;
        }
        camera.originSocket = origin;
    }
    std::map<std::string, CameraBoardSocket> deviceOrigins;
    // emplace keeps the first entry, so the origin of a device's first registered camera stands
    // for the device. estimateAndEmit builds its origins the same way, which keeps guesses and
    // emitted edges in the same frames.
    for(const auto& camera : s.cameras) deviceOrigins.emplace(camera.deviceId, camera.originSocket);

    s.pairwiseTransforms.clear();
    for(const auto& guess : s.initialGuesses) {
        const std::string& from = guess.fromDeviceId;
        const std::string& to = guess.extrinsics.toDeviceId;
        if(deviceOrigins.count(from) == 0 || deviceOrigins.count(to) == 0) {
            error = "initial guess " + from + " -> " + to + " references a device without registered cameras";
            return false;
        }
        try {
            const auto identity = toVector(detail::identityTransform());
            // Moves the guess from its sockets to the device origins. With both origins at socket
            // 0 and a guess from A/1 to B/2, a takes A/0 to A/1, m takes A/1 to B/2 and b takes
            // B/2 to B/0. The product b * m * a, read from right to left, takes A/0 to B/0. When a
            // guess already uses an origin socket, identity replaces the lookup.
            const auto a = deviceOrigins.at(from) == guess.fromSocket
                               ? identity
                               : s.cycleCalibrations.at(from).getCameraExtrinsics(deviceOrigins.at(from), guess.fromSocket, false, LengthUnit::METER);
            const auto b = deviceOrigins.at(to) == guess.extrinsics.toCameraSocket
                               ? identity
                               : s.cycleCalibrations.at(to).getCameraExtrinsics(guess.extrinsics.toCameraSocket, deviceOrigins.at(to), false, LengthUnit::METER);
            const auto m = matrix::toVecMatrix4x4(guess.extrinsics.getTransformationMatrix(false, LengthUnit::METER));
            s.pairwiseTransforms.push_back({from, to, toArray(matrix::matMul(b, matrix::matMul(m, a)))});
        } catch(const std::exception& e) {
            error = "initial guess " + from + "/" + toString(guess.fromSocket) + " -> " + to + "/" + toString(guess.extrinsics.toCameraSocket) +
                    " uses a socket unknown to the device calibration: " + e.what();
            return false;
        }
    }

    // Set-up calls may come in any order, so endpoints can be checked against the cameras only
    // now, when the registrations can no longer change.
    auto registered = [&](const std::string& deviceId, CameraBoardSocket socket) {
        for(const auto& camera : s.cameras) {
            if(camera.deviceId == deviceId && camera.socket == socket) return true;
        }
        return false;
    };
    for(const auto& known : s.knownDistances) {
        if(!registered(known.deviceA, known.socketA) || !registered(known.deviceB, known.socketB)) {
            error = "known-distance endpoints must both be registered cameras";
            return false;
        }
    }
    for(const auto& pair : s.stereoPairs) {
        if(!registered(pair.deviceId, pair.socketA) || !registered(pair.deviceId, pair.socketB)) {
            error = "explicit stereo-pair endpoints must both be registered cameras on device " + pair.deviceId;
            return false;
        }
    }

    for(auto& camera : s.cameras) {
        const auto frame = frameNamed(*group, camera.inputName);
        if(!frame) {
            error = "the first synchronized group is missing " + camera.inputName;
            return false;
        }
        if(frame->getCvFrame().empty()) {
            error = "the first synchronized group contains an empty image for " + camera.inputName;
            return false;
        }
        // Size and transformation are read once, from the first complete group, and describe the
        // sensor for the whole cycle.
        camera.width = frame->getWidth();
        camera.height = frame->getHeight();
        camera.transformation = frame->getTransformation();
    }

    s.engine = std::make_unique<tuvo::DynamicCalibration>();
    for(const auto& id : deviceIds) s.engineDevices[id] = s.engine->addDevice();
    for(auto& camera : s.cameras) {
        // Runs from the device origin to the camera, in metres. All sensors of a device thus share
        // one frame, and the device pose the engine finds is the pose of that origin.
        const auto e = s.cycleCalibrations.at(camera.deviceId).getCameraExtrinsics(camera.originSocket, camera.socket, false, LengthUnit::METER);
        const auto handle = zel::node::TuvoUtils::createTuvoCalibration(camera.transformation.getIntrinsicMatrix(),
                                                                         camera.transformation.getDistortionCoefficients(),
                                                                         matrix::extractRotationMatrix(e),
                                                                         matrix::extractTranslationVector(e),
                                                                         camera.transformation.getDistortionModel());
        camera.sensor = s.engine->addSensor(s.engineDevices.at(camera.deviceId), handle, tuvo::Resolution{camera.width, camera.height});
    }
    // Set last, so that an exception on the way leaves it false and loadCompleteGroup refuses to
    // use a half-built engine.
    s.engineReady = true;
    return true;
}

bool MultiDeviceCalibration::loadCompleteGroup(const std::shared_ptr<MessageGroup>& group, std::string& error) {
    auto& s = *pimpl;
    if(!group || !s.engineReady) {
        error = "TUVO is not initialized";
        return false;
    }
    // Images of all cameras are gathered first and loaded in a single call, so a missing or empty
    // frame found halfway leaves the engine without part of a group.
    std::vector<std::pair<tuvo::SensorPtr, tuvo::ImageData>> images;
    std::uint32_t timestamp = 0;
    for(const auto& camera : s.cameras) {
        const auto frame = frameNamed(*group, camera.inputName);
        if(!frame) {
            error = "synchronized group is incomplete";
            return false;
        }
        const cv::Mat image = frame->getCvFrame();
        if(image.empty()) {
            error = "synchronized group contains an empty image for " + camera.inputName;
            return false;
        }
        // The first camera's timestamp stands for the whole group. Only the low 32 bits of its
        // tick count are kept: a count of 4294967301 becomes 5, so values wrap and need not grow
        // from group to group.
        if(images.empty()) timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frame->getTimestamp().time_since_epoch().count()) & 0xFFFFFFFFu);
        images.emplace_back(camera.sensor, zel::node::TuvoUtils::cvMatToImageData(image));
    }
    const tuvo::ErrorCode code = s.engine->loadImages(images, timestamp);
    if(!accepted(code)) {
        error = tuvo::getStringFromErrCode(code);
        return false;
    }
    ++s.loadedSamples;
    return true;
}

void MultiDeviceCalibration::estimateAndEmit() {
    auto& s = *pimpl;
    auto result = std::make_shared<MultiDeviceCalibrationResult>();
    if(s.engineDevices.empty()) {
        result->errorMessage = "no TUVO devices were registered";
        calibrationOutput.send(result);
        return;
    }
    // The device whose ID sorts first is the reference, whatever the order of registration. Every
    // emitted edge points to it.
    const std::string& referenceId = s.engineDevices.begin()->first;
    tuvo::MultiDeviceCalibrationRequest request;
    request.referenceDevice = s.engineDevices.begin()->second;

    std::map<std::pair<std::string, CameraBoardSocket>, std::size_t> sensorTable;
    std::map<std::string, CameraBoardSocket> origins;
    for(const auto& camera : s.cameras) {
        // The index is taken before the push, so it is the position the sensor is about to get: 0
        // for the first camera, 1 for the second. Constraints and stereo pairs below use it to
        // find their handles.
        sensorTable.emplace(std::make_pair(camera.deviceId, camera.socket), request.sensors.size());
        request.sensors.push_back(camera.sensor);
        origins.emplace(camera.deviceId, camera.originSocket);
    }
    for(const auto& known : s.knownDistances) {
        const auto a = sensorTable.find({known.deviceA, known.socketA});
        const auto b = sensorTable.find({known.deviceB, known.socketB});
        if(a == sensorTable.end() || b == sensorTable.end()) {
            result->errorMessage = "known-distance endpoints must both be registered cameras";
            calibrationOutput.send(result);
            return;
        }
        request.distanceConstraints.push_back({request.sensors[a->second], request.sensors[b->second], static_cast<double>(known.distanceMeters)});
    }
    for(const auto& pair : s.stereoPairs) {
        const auto a = sensorTable.find({pair.deviceId, pair.socketA});
        const auto b = sensorTable.find({pair.deviceId, pair.socketB});
        if(a == sensorTable.end() || b == sensorTable.end()) continue;
        request.sensorPairs.emplace_back(request.sensors[a->second], request.sensors[b->second]);
    }
    // Devices that appear in no guess get no initial pose. Those in a group not joined to the
    // reference do get one, measured from that group's seed.
    for(const auto& [deviceId, transform] : detail::makeReferenceRelativeTransforms(referenceId, s.pairwiseTransforms)) {
        if(deviceId == referenceId) continue;
        const auto device = s.engineDevices.find(deviceId);
        if(device == s.engineDevices.end()) continue;
        cv::Matx33d rotation;
        for(int i = 0; i < 3; ++i) {
            for(int j = 0; j < 3; ++j) rotation(i, j) = transform[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        }
        cv::Vec3d rvec;
        // Rodrigues turns the matrix into a rotation vector, the axis scaled by the angle in
        // radians. A turn of 90 degrees about z becomes (0, 0, 1.5708).
        cv::Rodrigues(rotation, rvec);
        request.initialPoses.push_back({device->second, {rvec[0], rvec[1], rvec[2]}, {transform[0][3], transform[1][3], transform[2][3]}});
    }

    const auto [code, found] = s.engine->findMultiDeviceCalibration(request);
    if(!accepted(code)) {
        result->errorMessage = "DynamicCalibration failed: " + tuvo::getStringFromErrCode(code);
        calibrationOutput.send(result);
        return;
    }
    std::vector<MultiDeviceExtrinsics> edges;
    for(const auto& pose : found.devicePoses) {
        const std::string* deviceId = nullptr;
        for(const auto& [id, device] : s.engineDevices) {
            // The engine identifies devices by handle, so the ID is found again by comparing with
            // the handles that addDevice returned. Poses with an unknown handle and the
            // reference's own pose make no edge.
            if(device == pose.device) {
                deviceId = &id;
                break;
            }
        }
        if(deviceId == nullptr || *deviceId == referenceId) continue;
        cv::Matx33d rotation;
        cv::Rodrigues(cv::Vec3d(pose.rvec[0], pose.rvec[1], pose.rvec[2]), rotation);
        auto transform = toVector(detail::identityTransform());
        for(std::size_t i = 0; i < 3; ++i) {
            for(std::size_t j = 0; j < 3; ++j) transform[i][j] = static_cast<float>(rotation(static_cast<int>(i), static_cast<int>(j)));
            transform[i][3] = static_cast<float>(pose.tvec[i]);
        }
        // Poses take reference coordinates into the device, as the initial poses do, while an edge
        // runs from the device to the reference. With no rotation, a tvec of (0, 0, 2) becomes a
        // translation of (0, 0, -2).
        matrix::invertSe3Matrix4x4InPlace(transform);
        const auto t = matrix::extractTranslationVector(transform);
        MultiDeviceExtrinsics edge;
        edge.fromDeviceId = *deviceId;
        edge.fromSocket = origins.at(*deviceId);
        edge.extrinsics = Extrinsics(matrix::extractRotationMatrix(transform), Point3f(t.at(0), t.at(1), t.at(2)), origins.at(referenceId), LengthUnit::METER);
        edge.extrinsics.toDeviceId = referenceId;
        edges.push_back(std::move(edge));
    }
    result->metric1 = found.metric1;
    result->metric2 = found.metric2;
    // Every device except the reference needs an edge, so three devices need two. With fewer, the
    // result carries the two metrics and an error text but no extrinsics, because a partial graph
    // would leave a device unplaced.
    if(s.engineDevices.size() == edges.size() + 1) {
        const MultiDeviceCalibrationHandler handler(edges);
        result->extrinsics = handler.getGraph();
        result->success = true;
    } else {
        result->errorMessage = "DynamicCalibration returned an incomplete device pose set";
    }
    calibrationOutput.send(result);
}

}  // namespace node
}  // namespace beta
}  // namespace zel
