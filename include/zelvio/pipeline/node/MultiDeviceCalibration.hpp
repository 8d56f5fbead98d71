// Estimates the extrinsics between cameras of different devices from synchronised image groups:
// cameras of two or more devices are linked into an internal Sync node, and on Start the node collects
// a number of complete groups, asks the calibration engine for the device poses and emits them as a
// multi-device graph.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace beta {
namespace node {

namespace detail {

/// 4 rows of 4 floats, [R t; 0 0 0 1], p' = R p + t, metres.
using Transform4x4 = std::array<std::array<float, 4>, 4>;

/// Maps points from the source device's origin camera into the destination device's origin camera.
struct PairwiseDeviceTransform {
    std::string fromDeviceId;
    std::string toDeviceId;
    Transform4x4 transform{};
};

Transform4x4 identityTransform();

/// Chains the pairwise transforms into one transform per named device, from the reference device's
/// origin camera into that device's; a group not joined to the reference is relative to its seed (the
/// source device of its first pair).
std::map<std::string, Transform4x4> makeReferenceRelativeTransforms(const std::string& referenceDeviceId,
                                                                    const std::vector<PairwiseDeviceTransform>& pairwise);

}  // namespace detail

class MultiDeviceCalibration : public NodeCRTP<zel::node::ThreadedHostNode, MultiDeviceCalibration, false> {
   public:
    static constexpr const char* NAME = "MultiDeviceCalibration";

    MultiDeviceCalibration();
    ~MultiDeviceCalibration() override;

    Subnode<zel::node::Sync> sync{*this, "sync"};
    /// The Sync subnode's inputs: every camera's input ("camera_" + device id + "_" + socket name).
    InputMap& inputs = sync->inputs;
    Input inputControl{*this, {"inputControl", "", false, 5, {{DatatypeEnum::MultiDeviceCalibrationControl, false}}, false}};
    Input inSync{*this, {"inSync", "", false, 2, {{DatatypeEnum::MessageGroup, true}}, false}};
    Output calibrationOutput{*this, {"calibrationOutput", "", {{DatatypeEnum::MultiDeviceCalibrationResult, false}}}};

    /// Registers the camera and links `output` to its Sync input. A failed call registers nothing.
    void addCamera(const std::string& deviceId, CameraBoardSocket socket, Output& output);
    /// Takes the device id and socket from the Camera node that owns `output`.
    void addCamera(Output& output);
    void setDeviceCalibration(const std::string& deviceId, const CalibrationHandler& calibration);
    void setStereoPair(const std::string& deviceId, CameraBoardSocket first, CameraBoardSocket second);
    void setKnownDistance(const std::string& firstDeviceId,
                          CameraBoardSocket firstSocket,
                          const std::string& secondDeviceId,
                          CameraBoardSocket secondSocket,
                          float distance,
                          LengthUnit unit);
    void setInitialGuess(const MultiDeviceExtrinsics& guess);
    void setInitialGuesses(const std::vector<MultiDeviceExtrinsics>& guesses);
    void setInitialGuesses(const MultiDeviceCalibrationHandler& handler);
    void setSampleCount(std::uint64_t count);
    std::uint64_t getSampleCount() const;

    void buildInternal() override;
    void run() override;

   private:
    struct Impl;
    void addCameraLocked(const std::string& deviceId, CameraBoardSocket socket, Output& output);
    bool initializeCycle(const std::shared_ptr<MessageGroup>& group, std::string& error);
    std::string lostDeviceFailure(bool linkDown);
    bool loadCompleteGroup(const std::shared_ptr<MessageGroup>& group, std::string& error);
    void estimateAndEmit();
    void sendFailure(const std::string& text);
    /// One command while idle or finished (blocking reads) or while a cycle runs (polled).
    void handleIdleCommand();
    void handleFinishedCommand();
    void handleCycleCommand();
    void collectOneGroup();

    std::unique_ptr<Impl> pimpl;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
