// A StereoDepth fed more pairs than it and its reader take, shared by the journeys at the limit: two
// small cameras at a thousand frames a second, the emulator's figures for a node's frame pool, and
// an application that reads an output slowly, rests until the node drops at the output's pool, then
// reads as fast as frames come, with the bound on the old frames it may still get.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel::test {

/// The emulator's figures for the frame pool of output `port` of node `nodeId` (empty when it has none).
inline nlohmann::json framePool(const nlohmann::json& status, std::int64_t nodeId, const std::string& port = "dynamicOutputs.0") {
    return status.value("nodes", nlohmann::json::object())
        .value("framePools", nlohmann::json::object())
        .value(std::to_string(nodeId), nlohmann::json::object())
        .value(port, nlohmann::json::object());
}

inline std::uint64_t dropped(const nlohmann::json& pool) {
    return pool.value("dropped", std::uint64_t{0});
}

/// A StereoDepth output's pool on the device holds this many frames unless the node says otherwise.
constexpr std::size_t StereoDefaultPool = 3;

/// The size of the small cameras' frames: from the ring rendered ahead, fast to make and to match.
constexpr unsigned SmallWidth = 320;
constexpr unsigned SmallHeight = 200;

// Two small cameras at a thousand frames a second: far more pairs than a reader taking ten a second,
// and more than the depth engine matches.
struct SmallStereo {
    std::shared_ptr<node::Camera> left, right;
    std::shared_ptr<node::StereoDepth> stereo;
};

inline SmallStereo smallStereo(Pipeline& pipeline) {
    SmallStereo pair;
    pair.left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    pair.right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    pair.stereo = pipeline.create<node::StereoDepth>();
    pair.left->requestOutput({SmallWidth, SmallHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 1000.0f)->link(pair.stereo->left);
    pair.right->requestOutput({SmallWidth, SmallHeight}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 1000.0f)->link(pair.stereo->right);
    return pair;
}

/// Reads `reads` frames from `queue` ten a second, each within the one deadline. Empty when all
/// came, else which read waited in vain.
inline std::string readSlowly(MessageQueue& queue, int reads) {
    for(int i = 0; i < reads; ++i) {
        if(!nextMessage<ImgFrame>(queue)) return "slow read " + std::to_string(i) + " got no frame in " + std::to_string(patience().count()) + " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

/// Reads nothing until the node drops a frame at the pool of its output `port`, however fast the
/// machine matches; `pool` holds the pool's last figures. False when none dropped in time.
inline bool restUntilDropped(Emulator& emulator, std::int64_t nodeId, const std::string& port, nlohmann::json& pool) {
    return waitUntil(
        [&] {
            pool = framePool(emulator.control().status(), nodeId, port);
            return dropped(pool) > 0;
        },
        patience(), std::chrono::milliseconds(50));
}

// What an application that rested reads once it reads as fast as frames come.
struct CatchUp {
    /// The first frame taken after the fast reads began; null when none came.
    std::shared_ptr<ImgFrame> fresh;
    /// The frames read before it that were taken well before the fast reads began.
    std::size_t older = 0;
    /// How long before the fast reads began each frame read was taken, for failure messages.
    std::string ages;
    /// Which read waited in vain; empty when every read got a frame.
    std::string failure;
};

/// Reads `queue` as fast as frames come until one taken after the first read comes, at most
/// `mostReads` frames. Frames taken this long before the fast reads began were surely waiting
/// somewhere: a pair the node took as the first frame left its pool was taken a moment before, on a
/// busy machine a few tens of milliseconds, so those do not count as older.
inline CatchUp readFastAfterARest(MessageQueue& queue, std::size_t mostReads = 100) {
    CatchUp result;
    const auto fastFrom = std::chrono::steady_clock::now();
    const auto longBefore = fastFrom - scaled(std::chrono::milliseconds(50));
    for(std::size_t read = 0; read < mostReads; ++read) {
        auto frame = nextMessage<ImgFrame>(queue);
        if(!frame) {
            result.failure = "fast read " + std::to_string(read) + " got no frame in " + std::to_string(patience().count()) + " ms";
            return result;
        }
        result.ages += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(fastFrom - frame->getTimestampDevice()).count()) + " ms ";
        if(frame->getTimestampDevice() >= fastFrom) {
            result.fresh = std::move(frame);
            return result;
        }
        result.older += frame->getTimestampDevice() < longBefore ? 1 : 0;
    }
    result.failure = "no frame taken after the fast reads began in " + std::to_string(mostReads) + " reads";
    return result;
}

/// The old frames an application that rested may get, through a blocking host queue of `queueSize`
/// behind an output pool of `pool`: the queue's, the one the reader waited to put in, the one the
/// link carried, the pool's and the pair the node was matching as a frame of the pool came free.
/// However slowly the node matches, the pairs it takes after the fast reads began are fresh.
constexpr std::size_t mostOlderAfterARest(std::size_t queueSize, std::size_t pool) {
    return queueSize + 3 + pool;
}

}  // namespace zel::test
