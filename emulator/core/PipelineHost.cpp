// The calls of the pipeline start sequence on the emulated device.
#include "PipelineHost.hpp"

#include <unistd.h>

#include "zelvio/xlink/XLink.h"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using K = ReplyKind;

namespace {

// Carries a pipeline from schema to running nodes: the registered calls store a schema and its
// assets, read the asset bytes from a stream, build a runner from a snapshot of these and start
// it. The order matters, because a new schema discards earlier assets and any earlier build, and a
// start needs a finished build. build(), start() and stop() hold the device lock only while they
// touch the shared fields and release it while the runner works.
constexpr std::uint64_t kAssetPacketLimit = 5 * 1024 * 1024;
// Far more than any real pipeline carries; a bigger request is a host fault, not a reason to
// allocate without bound.
constexpr std::uint64_t kAssetStorageLimit = 2ull * 1024 * 1024 * 1024;

}  // namespace

// An empty factory is replaced by the refusing one, so build() can call factory_ without checking
// it.
PipelineHost::PipelineHost(DeviceLock& lock, DeviceSettings& settings, const FaultPlan& faults, const LinkServer& link, ServiceStreams& streams, PipelineRunnerFactory factory)
    : lock_(lock), settings_(settings), faults_(faults), link_(link), streams_(streams), factory_(factory ? std::move(factory) : makeRefusingRunner) {}

void PipelineHost::stop() {
    std::unique_ptr<PipelineRunner> runner;
    {
        Guard guard(lock_.mutex);
        // Taking the runner out under the lock means a second stop finds none and does nothing.
        runner = std::move(runner_);
        built_ = false;
        running_ = false;
    }
    // Called with the lock released: the callbacks handed out in build() take it, so a node inside
    // one could otherwise never finish while stop() waited for it.
    if(runner) runner->stop();
}

void PipelineHost::halt() {
    // The runner stays in place (its nodes wait at their next send or read); a stop, when the link
    // ends, takes it down as usual.
    Guard guard(lock_.mutex);
    if(runner_) runner_->halt();
}

// Takes no lock itself; the caller has to hold the device lock.
void PipelineHost::status(json& s) const {
    s["assetPackets"] = assetPackets_;
    s["assetStorageSize"] = assetStorage_ ? assetStorage_->size() : 0;
    s["schema"] = schema_ ? *schema_ : json(nullptr);
    s["pipelineRunning"] = running_;
    if(runner_) runner_->status(s);
}

json PipelineHost::readAssetStorage(const std::string& streamName, std::uint64_t size) {
    std::shared_ptr<Session> session;
    {
        Guard guard(lock_.mutex);
        // The shared pointer keeps the session record alive after the lock is released, even if
        // the link ends meanwhile.
        session = link_.session();
    }
    if(!session) return failed("no link");
    if(size > kAssetStorageLimit) return failed("Asset storage of " + std::to_string(size) + " bytes is larger than the device accepts");
    if(streamName.empty() || streamName.size() > 51) return failed("Invalid asset stream name");
    const streamId_t stream = XLinkOpenStream(session->link, streamName.c_str(), 64);
    if(stream == INVALID_STREAM_ID) return failed("Could not open stream " + streamName);
    // The storage grows with the packets that arrive, never to the size the host announced.
    auto storage = std::make_shared<std::vector<std::uint8_t>>();
    std::vector<std::uint64_t> packets;
    std::string error;
    // A size of 0 skips the loop and stores an empty asset storage as a success.
    while(storage->size() < size) {
        // Moved out of the stream, so that a host resetting the link cannot free it under the copy.
        streamPacketDesc_t packet{};
        // Zero is a valid descriptor, so -1 marks "none"; otherwise the close below could hit
        // descriptor 0.
        packet.fd = -1;
        if(XLinkReadMoveData(stream, &packet) != X_LINK_SUCCESS) {
            error = "Link lost while reading the asset storage";
            break;
        }
        const std::uint64_t length = packet.length;
        // For a size of 6291456, a first packet of 5242880 fits; a second of 1048576 completes the
        // storage, while one of 1048577 is refused. Testing the packet's own limit first also
        // keeps the sum from wrapping.
        const bool fits = length <= kAssetPacketLimit && storage->size() + length <= size;
        if(fits) storage->insert(storage->end(), packet.data, packet.data + length);
        // Released before the verdict is acted on, so a refused packet is freed too.
        XLinkDeallocateMoveData(packet.data, packet.length);
        if(packet.fd >= 0) ::close(packet.fd);
        if(!fits) {
            error = "Asset storage packet of " + std::to_string(length) + " bytes does not fit";
            break;
        }
        packets.push_back(length);
    }
    closeStreamWhileLinked(stream);
    Guard guard(lock_.mutex);
    // The packet lengths are kept even after a failure, but the storage is replaced only on
    // success, so a failed read leaves the previous bytes in place.
    assetPackets_ = std::move(packets);
    if(!error.empty()) return failed(error);
    assetStorage_ = std::move(storage);
    return ok();
}

json PipelineHost::build() {
    PipelineContext context;
    {
        Guard guard(lock_.mutex);
        // A refused build is still a successful call: the reason travels in the result as [false,
        // reason].
        if(!schema_) return ok(json::array({false, "No pipeline schema was set"}));
        const auto session = link_.session();
        if(!session) return ok(json::array({false, "No link"}));
        context.link = session->link;
        context.schema = *schema_;
        context.assets = assets_ ? *assets_ : json::object();
        // The bytes are shared, not copied. A later read swaps in a new vector instead of changing
        // this one, and a missing storage becomes an empty vector, so the runner never gets a null
        // pointer.
        context.assetStorage = assetStorage_ ? assetStorage_ : std::make_shared<const std::vector<std::uint8_t>>();
        context.description = settings_.description();
    }
    // This and the following callbacks capture this object and mostly lock for themselves, so the
    // runner must not outlive the host.
    context.calibrationAt = [this](std::chrono::steady_clock::time_point when) {
        Guard guard(lock_.mutex);
        return settings_.calibrationAt(when);
    };
    context.revisionAt = [this](std::chrono::steady_clock::time_point when) {
        Guard guard(lock_.mutex);
        return settings_.revisionAt(when);
    };
    context.calibrationStore.userArea = [this] {
        Guard guard(lock_.mutex);
        return settings_.description().userCalibration;
    };
    context.calibrationStore.factoryArea = [this] {
        Guard guard(lock_.mutex);
        return settings_.description().factoryCalibration;
    };
    // A device told to refuse the calls that set or store a calibration refuses its nodes too.
    context.calibrationStore.setRunning = [this](const EepromData& calibration) {
        Guard guard(lock_.mutex);
        // Checked before the settings change, so a refusal leaves the calibration as it was and
        // reaches the node as an exception.
        if(const auto refusal = faults_.refusalOf("setCalibration")) throw std::runtime_error(*refusal);
        settings_.setRunningCalibration(calibration);
    };
    context.calibrationStore.storeUser = [this](const EepromData& calibration) {
        Guard guard(lock_.mutex);
        if(const auto refusal = faults_.refusalOf("storeToEeprom")) throw std::runtime_error(*refusal);
        settings_.storeUserCalibration(calibration);
    };
    context.log = [this](int level, std::int64_t nodeId, const std::string& source, const std::string& text) { streams_.queueLog(level, source, text, nodeId); };
    // Building may open streams and take a while: no lock held.
    auto runner = factory_();
    const std::string problem = runner->build(context);
    // On a problem the new runner is dropped here, and runner_ and built_ keep their earlier
    // values.
    if(!problem.empty()) return ok(json::array({false, problem}));
    Guard guard(lock_.mutex);
    runner_ = std::move(runner);
    built_ = true;
    return ok(json::array({true, ""}));
}

json PipelineHost::start() {
    PipelineRunner* runner;
    std::size_t nodes = 0;
    {
        Guard guard(lock_.mutex);
        if(!built_ || !runner_) return failed("The pipeline was not built");
        if(running_) return failed("A pipeline is already running");
        runner = runner_.get();
        nodes = schema_->value("nodes", json::array()).size();
    }
    runner->start();
    {
        Guard guard(lock_.mutex);
        // Set only after the runner's start returns, so a start that throws leaves the pipeline
        // marked as not running.
        running_ = true;
    }
    streams_.queueTelemetry({{"event", "pipeline_started"}, {"properties", {{"nodes", nodes}}}});
    return ok();
}

void PipelineHost::registerCalls(CallTable& calls) {
    // The sensorFaults entry can only force a true answer; false there does not hide a running
    // pipeline.
    calls.constant("isPipelineRunning", K::Checked, [this] { return ok(running_ || settings_.description().sensorFaults.value("pipelineRunning", false)); });
    calls.locked("setPipelineSchema", K::CheckedVoid, 1, [this](const json& a) {
        if(running_) return failed("A pipeline is already running");
        if(!a.at(0).is_object()) return failed("The pipeline schema is not an object");
        schema_ = a.at(0);
        // Assets belong to one schema, so the host has to send them after it, and then build
        // again.
        assets_.reset();
        assetStorage_.reset();
        assetPackets_.clear();
        built_ = false;
        return ok();
    });
    calls.locked("setAssets", K::CheckedVoid, 1, [this](const json& a) {
        if(!a.at(0).is_object()) return failed("The asset map is not an object");
        assets_ = a.at(0);
        return ok();
    });
    calls.method("readAssetStorageFromXLink", K::CheckedVoid, 2,
                 [this](const json& a) { return readAssetStorage(arg<std::string>(a, 0), arg<std::uint64_t>(a, 1)); });
    calls.constant("waitForDeviceReady", K::Checked, [] { return ok(json::array({true, ""})); });
    calls.method("buildPipeline", K::Checked, 0, [this](const json&) { return build(); });
    calls.method("startPipeline", K::CheckedVoid, 0, [this](const json&) { return start(); });
}

namespace {

// Accepts only a schema without nodes, for which starting and stopping need no work.
class RefusingRunner final : public PipelineRunner {
   public:
    std::string build(const PipelineContext& context) override {
        const auto nodes = context.schema.value("nodes", json::array());
        for(const auto& entry : nodes) {
            // Nodes travel as [id, info] pairs.
            const json& info = entry.is_array() && entry.size() == 2 ? entry[1] : entry;
            // Returns in the first pass, so only the first node is named: [4, {"name": "A", "id":
            // 4}] gives 'A' (id 4), and missing entries give '?' (id -1).
            return "The emulated device cannot run node '" + info.value("name", std::string("?")) + "' (id " + info.value("id", json(-1)).dump() + ")";
        }
        return {};
    }
    void start() override {}
    void stop() override {}
};

}  // namespace

std::unique_ptr<PipelineRunner> makeRefusingRunner() {
    return std::make_unique<RefusingRunner>();
}

}  // namespace emulator
}  // namespace zel
