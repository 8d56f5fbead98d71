// Clients of the remote connection against a live emulated camera, as a browser meets it: a client
// that stalls beside a fast one, clients that come and go mid-stream in every way a client leaves,
// the server stopped while its clients read slowly, and ten clients of one HD stream. The peers are tests/remote/live_clients.py
// (RFC 6455 on a plain socket, the protobuf fields read from the wire format, the pixels hashed
// with Python's hashlib). The oracles: each frame's SHA-256 against the application's own frame of
// that sequence number, the moment the application took it (CLOCK_MONOTONIC in both processes),
// and the kernel's /proc/self/fd and /proc/self/task.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "RemoteFixture.hpp"
#include "VisualizerFixture.hpp"
#include "support/Emulator.hpp"
#include "support/PeakMemory.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace zel {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::patience;

const std::string Peers = std::string(ZELVIO_REMOTE_TEST_DIR) + "/live_clients.py";
constexpr std::uint32_t Width = 1280;
constexpr std::uint32_t Height = 720;
constexpr std::uint64_t FrameBytes = std::uint64_t{Width} * Height * 3;
// The frames the server queues for a client before it drops (its limit for images).
constexpr std::uint64_t ServerQueueFrames = 3;

// Seconds of CLOCK_MONOTONIC, the clock of Python's time.monotonic().
double monotonicSeconds(Clock::time_point at = Clock::now()) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

std::string sha256Hex(const std::uint8_t* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if(EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "SHA-256 failed";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for(unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

std::size_t entriesOf(const char* folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    return error ? 0 : static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// This process's open descriptors and threads, as the kernel lists them.
struct Footprint {
    std::size_t descriptors = entriesOf("/proc/self/fd");
    std::size_t threads = entriesOf("/proc/self/task");
};

// True once this process holds no more descriptors and threads than `before` (the server closes
// and joins what a client left on its own time).
bool backTo(const Footprint& before) {
    return test::waitUntil([&] {
        const Footprint now;
        return now.descriptors <= before.descriptors && now.threads <= before.threads;
    });
}

std::string describe(const Footprint& before) {
    const Footprint now;
    return "descriptors " + std::to_string(before.descriptors) + " -> " + std::to_string(now.descriptors) + ", threads " +
           std::to_string(before.threads) + " -> " + std::to_string(now.threads);
}

// The largest buffer the system gives a TCP socket in one direction (the third figure of the file).
std::uint64_t socketBufferMax(const char* file) {
    std::ifstream in(file);
    std::uint64_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
}

// A camera of the emulator streaming 1280x720 BGR frames; the application takes each one from a
// queue of its own, keeps its SHA-256 and the moment it took it by sequence number, and hands it
// on to the topic while one is set.
class LiveCamera {
   public:
    LiveCamera() {
        auto* output = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({Width, Height}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, 15.0f);
        own = output->createOutputQueue(4, false);
        pipeline.start();
        taker = std::thread([this] { take(); });
    }
    ~LiveCamera() {
        taking = false;
        taker.join();
        pipeline.stop();
    }
    LiveCamera(const LiveCamera&) = delete;
    LiveCamera& operator=(const LiveCamera&) = delete;

    void publishTo(std::shared_ptr<MessageQueue> queue) {
        std::lock_guard<std::mutex> lock(mutex);
        topic = std::move(queue);
    }

    struct Taken {
        std::string sha256;
        double at;
    };
    std::optional<Taken> taken(std::int64_t sequence) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = frames.find(sequence);
        if(found == frames.end()) return std::nullopt;
        return found->second;
    }
    /// Frames taken in [from, to).
    std::size_t takenBetween(double from, double to) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t count = 0;
        for(const auto& [sequence, frame] : frames) count += frame.at >= from && frame.at < to ? 1 : 0;
        return count;
    }
    bool streaming() const {
        return test::waitUntil([&] { return takenBetween(0.0, 1e18) >= 3; }, patience() * 2);
    }

   private:
    void take() {
        while(taking) {
            bool timedOut = false;
            const auto frame = own->get<ImgFrame>(std::chrono::milliseconds(100), timedOut);
            if(!frame) continue;
            const auto data = frame->getData();
            Taken record{sha256Hex(data.data(), data.size()), monotonicSeconds()};
            std::shared_ptr<MessageQueue> queue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                frames[frame->getSequenceNum()] = std::move(record);
                // Some minutes of frames at most.
                if(frames.size() > 5000) frames.erase(frames.begin());
                queue = topic;
            }
            if(!queue) continue;
            try {
                queue->send(frame);
            } catch(const MessageQueue::QueueException&) {
                publishTo(nullptr);  // the connection went
            }
        }
    }

    static test::EmulatorOptions quietly() {
        test::quietDevice();
        return {};
    }
    test::Emulator emulator{quietly()};
    Pipeline pipeline{std::make_shared<Device>(emulator.deviceInfo())};
    std::shared_ptr<MessageQueue> own;
    mutable std::mutex mutex;
    std::map<std::int64_t, Taken> frames;
    std::shared_ptr<MessageQueue> topic;
    std::atomic<bool> taking{true};
    std::thread taker;
};

struct Received {
    std::int64_t sequence;
    double takenAt;
    double receivedAt;
};

// A client's frames, each checked against the application's own: the same pixels, in the order
// the camera made them.
std::vector<Received> checkedFrames(const json& client, const LiveCamera& camera, const std::string& name) {
    std::vector<Received> frames;
    for(const auto& f : client.value("frames", json::array())) {
        const auto sequence = f[0].is_number() ? f[0].get<std::int64_t>() : -1;
        const auto own = camera.taken(sequence);
        EXPECT_TRUE(own.has_value()) << name << " got frame " << f.dump() << ", which the application never took";
        if(!own) continue;
        EXPECT_EQ(f[1], own->sha256) << name << ": frame " << sequence << " is not the application's";
        if(!frames.empty()) {
            EXPECT_GT(sequence, frames.back().sequence) << name << ": frames out of order";
        }
        frames.push_back({sequence, own->at, f[2].get<double>()});
    }
    return frames;
}

// The peer's clients by name, once it said it is done (empty when it did not in time: the peer's
// destructor then ends it).
std::map<std::string, json> clientsOf(test::vis::ClientProcess& peer) {
    std::map<std::string, json> clients;
    if(peer.waitForEvent("done", patience() * 2).is_null()) {
        ADD_FAILURE() << "the peer did not finish";
        return clients;
    }
    for(const auto& e : peer.events()) {
        if(e.contains("client")) clients[e["client"].get<std::string>()] = e;
        EXPECT_NE(e.value("event", ""), "error") << e.dump();
    }
    EXPECT_EQ(peer.finish(), 0);
    return clients;
}

std::vector<std::string> peerCommand(std::uint16_t port, const std::string& journey, double seconds = 0.0) {
    std::vector<std::string> argv{"/usr/bin/python3", Peers, std::to_string(port), "colour", journey};
    if(seconds > 0.0) argv.push_back(std::to_string(seconds));
    return argv;
}

bool onlyDropReports(const json& client) {
    for(const auto& s : client.value("statuses", json::array())) {
        if(s != "Message dropped, priority level: 0") return false;
    }
    return true;
}

}  // namespace

// One client stops reading for three seconds beside one that reads all along. The fast one keeps
// getting the camera's new frames during the stall; the stalled one is not disconnected, and
// once it reads again it gets at most what the server's queue, the write under way and the two
// sockets' buffers held (its receive buffer is small, the server's send buffer at most the
// system's limit), then frames made after it came back. The server holds no more memory for it
// meanwhile than those few frames.
TEST(RemoteLiveClients, AStalledClientGetsABoundedBacklogThenFreshFramesWhileAFastOneStaysFresh) {
    LiveCamera camera;
    const auto port = test::remote::freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    camera.publishTo(connection.addTopic("colour"));
    ASSERT_TRUE(camera.streaming());

    constexpr double StallSeconds = 3.0;
    test::vis::ClientProcess peer(peerCommand(port, "stall", StallSeconds));
    ASSERT_FALSE(peer.waitForEvent("stalling", patience() * 2).is_null()) << "the clients got no frames";
    json read;
    const auto growth = test::peakResidentGrowth([&] { read = peer.waitForEvent("read", patience() * 2); });
    ASSERT_FALSE(read.is_null()) << "the stalled client did not get frames again";
    auto clients = clientsOf(peer);
    ASSERT_EQ(clients.count("fast"), 1u);
    ASSERT_EQ(clients.count("stalled"), 1u);
    const auto& fastClient = clients["fast"];
    const auto& stalledClient = clients["stalled"];
    const auto fast = checkedFrames(fastClient, camera, "fast");
    const auto stalled = checkedFrames(stalledClient, camera, "stalled");
    const double stallStart = stalledClient["stallStart"].get<double>();
    const double resume = stalledClient["resume"].get<double>();

    // The fast client got frames the camera made late in the stall, unless the application itself
    // got none then (a machine too busy for the camera's rate).
    const double lateInTheStall = stallStart + (resume - stallStart) / 2;
    std::size_t fastLate = 0;
    for(const auto& f : fast) fastLate += f.takenAt >= lateInTheStall && f.takenAt < resume ? 1 : 0;
    if(camera.takenBetween(lateInTheStall, resume) >= 2) {
        EXPECT_GE(fastLate, 1u) << "the fast client got no fresh frame while the other stalled";
    } else {
        std::cout << "note: the application took fewer than 2 frames in the second half of the stall; the fast client's freshness is not checked\n";
    }
    EXPECT_FALSE(fastClient["ended"].get<bool>());
    EXPECT_TRUE(onlyDropReports(fastClient)) << fastClient["statuses"].dump();

    // What the stalled client got once it read again: frames the application took before, then
    // only frames it took after.
    std::size_t stale = 0;
    std::size_t fresh = 0;
    for(const auto& f : stalled) {
        if(f.receivedAt < resume) continue;
        if(f.takenAt < resume) {
            EXPECT_EQ(fresh, 0u) << "frame " << f.sequence << " of before the stall came after fresh ones";
            ++stale;
        } else {
            ++fresh;
        }
    }
    // The server's queue, a write under way of as many frames again, what the two sockets hold,
    // and two for the frames on their way from the application to the server at the moment.
    const std::uint64_t sockets = stalledClient["receiveBuffer"].get<std::uint64_t>() + socketBufferMax("/proc/sys/net/ipv4/tcp_wmem");
    const std::uint64_t bound = 2 * ServerQueueFrames + (sockets + FrameBytes - 1) / FrameBytes + 2;
    std::cout << "note: the application took " << camera.takenBetween(stallStart, resume) << " frames during the stall; the stalled client got "
              << stale << " of before (at most " << bound << ") and " << fresh << " of after; the fast one " << fastLate << " of the stall's second half\n";
    EXPECT_LE(stale, bound) << "of the " << camera.takenBetween(stallStart, resume) << " frames the application took during the stall";
    EXPECT_GE(fresh, 1u) << "no frame made after the stall reached the stalled client";
    EXPECT_FALSE(stalledClient["ended"].get<bool>()) << "the server ended the stalled client";
    EXPECT_TRUE(stalledClient["closeCode"].is_null()) << stalledClient["closeCode"].dump();
    EXPECT_TRUE(onlyDropReports(stalledClient)) << stalledClient["statuses"].dump();

#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps 256 MiB of freed memory from reuse; dropped frames fill it.
    const std::uint64_t allowance = std::uint64_t{640} << 20;
#else
    const std::uint64_t allowance = std::uint64_t{96} << 20;
#endif
    EXPECT_LT(growth, allowance) << "resident memory rose by " << (growth >> 20) << " MiB during the stall";
}

// Clients come and go while the camera streams, three rounds of every way a client leaves: the
// close handshake, a reset, a plain close, a half-open connection (the client ends its side and
// waits for the server to end its own), a reset with frames piled up unread, a close in the middle
// of a frame, and a close in the middle of the opening handshake. Once they are gone the process
// holds the descriptors and threads it held before; a watcher got the stream all along, and a
// newcomer is served.
TEST(RemoteLiveClients, ClientsLeavingInEveryWayLeaveNoDescriptorOrThreadBehind) {
    LiveCamera camera;
    const auto port = test::remote::freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    camera.publishTo(connection.addTopic("colour"));
    ASSERT_TRUE(camera.streaming());

    test::vis::ClientProcess peer(peerCommand(port, "churn"));
    ASSERT_FALSE(peer.waitForEvent("warm", patience() * 2).is_null()) << "the first clients got no frames";
    const Footprint before;
    peer.send("go");
    const auto gone = peer.waitForEvent("gone", patience() * 3);
    ASSERT_FALSE(gone.is_null()) << "the clients did not all come and go";
    EXPECT_TRUE(backTo(before)) << "after every client left: " << describe(before);
    peer.send("newcomer");
    auto clients = clientsOf(peer);

    const std::map<std::string, std::string> ways{
        {"handshake", "the close handshake"},      {"reset", "a reset"},
        {"drop", "a close without handshake"},     {"half-open", "its side ended first"},
        {"unread-reset", "a reset with frames unread"}, {"mid-frame", "a close in the middle of a frame"},
        {"mid-handshake", "a close in the middle of the opening handshake"}};
    for(const auto& [way, what] : ways) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(gone["ways"].contains(way));
        const auto& outcomes = gone["ways"][way];
        EXPECT_EQ(outcomes.size(), 3u);
        for(const auto& outcome : outcomes) {
            ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
            if(way != "mid-handshake") {
                EXPECT_FALSE(checkedFrames(outcome, camera, way).empty()) << "it got no frame before it left";
            }
            if(way == "handshake") {
                EXPECT_EQ(outcome["sawClose"], 1000) << "the server's answer to the close";
            }
            if(way == "handshake" || way == "half-open") {
                EXPECT_TRUE(outcome["sawEnd"].get<bool>()) << "the server did not end the connection";
            }
        }
    }
    ASSERT_EQ(clients.count("watcher"), 1u);
    ASSERT_EQ(clients.count("newcomer"), 1u);
    EXPECT_FALSE(clients["watcher"]["ended"].get<bool>()) << "the server ended the watcher";
    const auto watched = checkedFrames(clients["watcher"], camera, "watcher");
    EXPECT_GE(watched.size(), 2u);
    EXPECT_GE(checkedFrames(clients["newcomer"], camera, "newcomer").size(), 2u) << "the newcomer was not served";
}

// The server is stopped while four clients read nothing with their buffers full and a fifth has
// not finished its opening handshake. The stop returns within its bound (one second for the close
// handshakes, then it ends what is left), the process holds the descriptors and threads it held
// before the server existed, and every client sees its connection end.
TEST(RemoteLiveClients, StoppingTheServerUnderSlowClientsReturnsInItsBoundAndLeavesNothing) {
    LiveCamera camera;
    ASSERT_TRUE(camera.streaming());
    {
        // What the library makes once for every connection of the process is made before the count.
        RemoteConnection first("127.0.0.1", test::remote::freePort(), false, 0);
        first.addTopic("colour");
    }
    const auto port = test::remote::freePort();
    test::vis::ClientProcess peer(peerCommand(port, "stop"));
    const Footprint before;
    auto connection = std::make_unique<RemoteConnection>("127.0.0.1", port, false, 0);
    camera.publishTo(connection->addTopic("colour"));
    peer.send("start");
    const auto stalled = peer.waitForEvent("stalled", patience() * 2);
    ASSERT_FALSE(stalled.is_null()) << "the slow clients did not start";
    EXPECT_TRUE(stalled["framed"].get<bool>()) << "a slow client got no frame";
    const auto stopStart = Clock::now();
    connection.reset();
    const auto stopTook = Clock::now() - stopStart;
    // The bound of the stop's wait for the close handshakes, and time for ending the rest and
    // joining the threads on a busy machine: a stop that waits for its clients goes far beyond.
    EXPECT_LT(stopTook, std::chrono::seconds(1) + test::scaled(std::chrono::seconds(3)))
        << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms";
    EXPECT_TRUE(backTo(before)) << "after the server stopped: " << describe(before);

    peer.send("read");
    auto clients = clientsOf(peer);
    for(const char* name : {"slow0", "slow1", "slow2", "slow3", "unfinished"}) {
        ASSERT_EQ(clients.count(name), 1u) << name;
        EXPECT_TRUE(clients[name]["ended"].get<bool>()) << name << "'s connection did not end";
        if(clients[name].contains("frames")) checkedFrames(clients[name], camera, name);
    }
}

// Ten clients read one HD stream at once: each gets the application's frames in order, also
// frames made late in the window, unless the application itself got too few then.
TEST(RemoteLiveClients, TenClientsOfOneHdStreamEachGetFreshFrames) {
    LiveCamera camera;
    const auto port = test::remote::freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    camera.publishTo(connection.addTopic("colour"));
    ASSERT_TRUE(camera.streaming());

    test::vis::ClientProcess peer(peerCommand(port, "many", 3.0));
    const auto reading = peer.waitForEvent("reading", patience() * 2);
    ASSERT_FALSE(reading.is_null()) << "not every client got a frame";
    const auto read = peer.waitForEvent("read", patience() * 2);
    ASSERT_FALSE(read.is_null());
    auto clients = clientsOf(peer);
    ASSERT_EQ(clients.size(), 10u);
    const double from = reading["at"].get<double>();
    const double to = read["at"].get<double>();
    const double late = from + (to - from) / 2;
    const bool checkFreshness = camera.takenBetween(late, to) >= 2;
    if(!checkFreshness) std::cout << "note: the application took fewer than 2 frames in the window's second half; freshness is not checked\n";
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for(const auto& [name, client] : clients) {
        const auto frames = checkedFrames(client, camera, name);
        std::size_t inWindow = 0;
        std::size_t lateOnes = 0;
        for(const auto& f : frames) {
            inWindow += f.takenAt >= from && f.takenAt < to ? 1 : 0;
            lateOnes += f.takenAt >= late && f.takenAt < to ? 1 : 0;
        }
        fewest = std::min(fewest, inWindow);
        if(checkFreshness) {
            EXPECT_GE(lateOnes, 1u) << name << " got no frame made late in the window";
        }
        EXPECT_FALSE(client["ended"].get<bool>()) << name;
        EXPECT_TRUE(onlyDropReports(client)) << name << ": " << client["statuses"].dump();
    }
    std::cout << "note: the application took " << camera.takenBetween(from, to) << " frames in the window, the client with the fewest got " << fewest << "\n";
}

}  // namespace zel
