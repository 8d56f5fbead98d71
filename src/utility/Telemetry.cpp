// The telemetry facade: the switch, property checks, the load event and the ping, and the
// fork-aware holder of the process's shared state.
#include "zelvio/utility/Telemetry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "TelemetryState.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {
namespace utility {
namespace {

std::atomic<bool> telemetryUsesPython{false};

// The state and the process that made it: a fork child never uses, joins or destroys its parent's.
struct StateBlock {
    std::int64_t pid = static_cast<std::int64_t>(getpid());
    TelemetrySharedState state;
};

struct StateHolder {
    std::atomic<StateBlock*> block{nullptr};
    std::atomic<bool> destroyed{false};
    ~StateHolder() {
        destroyed = true;
        std::unique_ptr<StateBlock> owned(block.exchange(nullptr));
        // A fork child whose holder still points at its parent's block leaves it alone.
        if(owned && owned->pid != static_cast<std::int64_t>(getpid())) (void)owned.release();
    }
};

StateHolder& stateHolder() {
    static StateHolder holder;
    return holder;
}

// The id of this process, asked of the system once and again in a fork child: asking on every
// event cost each one a system call.
std::atomic<std::int64_t>& currentProcessId();

void forgetProcessIdInForkChild() {
    currentProcessId().store(static_cast<std::int64_t>(getpid()));
}

std::atomic<std::int64_t>& currentProcessId() {
    static std::atomic<std::int64_t> pid = [] {
        pthread_atfork(nullptr, nullptr, forgetProcessIdInForkChild);
        return static_cast<std::int64_t>(getpid());
    }();
    return pid;
}

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string hostOsName() {
    if(envSet("VEKAGENT_APP_ID") || envSet("VEKAGENT_APP_IDENTIFIER")) return "zeveve";
    std::string name = platform::getOSPlatform();
    if(name == "MacOS") return "mac";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

}  // namespace

namespace telemetry {
void sanitizeProperties(nlohmann::json& properties) {
    if(!properties.is_object()) {
        logger::warn("Telemetry properties must be a JSON object. Dropping invalid properties.");
        properties = nlohmann::json::object();
    }
    if(!properties.contains("$process_person_profile")) properties["$process_person_profile"] = false;
}
}  // namespace telemetry

TelemetrySharedState* telemetrySharedState() {
    auto& holder = stateHolder();
    if(holder.destroyed) return nullptr;
    const std::int64_t pid = currentProcessId().load();
    for(;;) {
        StateBlock* current = holder.block.load();
        if(current != nullptr && current->pid == pid) return &current->state;
        auto fresh = std::make_unique<StateBlock>();
        if(holder.block.compare_exchange_strong(current, fresh.get())) return &fresh.release()->state;
        // Another thread published first: this block goes, and the loop takes the published one.
    }
}

struct Telemetry::Impl {};

Telemetry::Telemetry() : pimpl(std::make_unique<Impl>()) {}

Telemetry::~Telemetry() = default;

Telemetry& Telemetry::getInstance() {
    static Telemetry instance;
    return instance;
}

bool Telemetry::isTelemetryEnabled() {
    const char* raw = std::getenv("ZELVIO_TELEMETRY");
    std::string value = telemetry::trim(raw == nullptr ? "" : raw);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

void Telemetry::setTelemetryUsesPython(bool usesPython) {
    telemetryUsesPython = usesPython;
}

void Telemetry::init() {
    if(!pimpl) return;
    if(auto* state = telemetrySharedState()) state->init();
}

void Telemetry::event(std::string name, nlohmann::json properties) {
    if(!pimpl) return;
    telemetry::sanitizeProperties(properties);
    if(auto* state = telemetrySharedState()) state->event(std::move(name), std::move(properties));
}

std::uint64_t Telemetry::addAggregateMetrics(std::function<void(nlohmann::json&)> callback) {
    auto* state = pimpl ? telemetrySharedState() : nullptr;
    return state != nullptr ? state->addAggregateMetrics(std::move(callback)) : 0;
}

void Telemetry::removeAggregateMetrics(std::uint64_t id) {
    if(auto* state = pimpl ? telemetrySharedState() : nullptr) state->removeAggregateMetrics(id);
}

void TelemetrySharedState::init() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if(initStarted || !enabled) return;
        initStarted = true;
        pingThread = std::thread([this] { pingWorkerLoop(); });
    }
    const char* correlation = std::getenv("MAROVAN_TELEMETRY_CORRELATION_ID");
    event("zelvio_load",
          {{"host_os", hostOsName()},
           {"host_os_version", platform::getOSVersion()},
           {"is_vek_app", envSet("VEKAGENT_PRIVATE_HTTP_PWD")},
           {"uses_python", telemetryUsesPython.load()},
           {"correlation_id", correlation == nullptr ? "" : correlation}});
}

void TelemetrySharedState::pingWorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while(!pingStopping) {
        const auto deadline = std::chrono::steady_clock::now() + 300 * second;
        if(wakeUp.wait_until(lock, deadline, [this] { return pingStopping; })) break;
        lock.unlock();
        try {
            event("zelvio_ping", nlohmann::json::object());
        } catch(const std::exception& e) {
            logger::debug("Failed to queue the telemetry ping: {}", e.what());
        }
        lock.lock();
    }
}

std::uint64_t TelemetrySharedState::addAggregateMetrics(MetricsCallback callback) {
    if(!callback) return 0;
    const std::lock_guard<std::mutex> lock(aggregateMetricsMutex);
    const auto id = nextAggregateMetricsId++;
    aggregateMetrics.emplace_back(id, std::make_shared<MetricsCallback>(std::move(callback)));
    return id;
}

void TelemetrySharedState::removeAggregateMetrics(std::uint64_t id) {
    if(id == 0) return;
    const std::lock_guard<std::mutex> lock(aggregateMetricsMutex);
    aggregateMetrics.erase(std::remove_if(aggregateMetrics.begin(), aggregateMetrics.end(), [id](const auto& entry) { return entry.first == id; }),
                           aggregateMetrics.end());
}

void TelemetrySharedState::applyAggregateMetrics(nlohmann::json& properties) {
    std::vector<std::shared_ptr<MetricsCallback>> callbacks;
    {
        const std::lock_guard<std::mutex> lock(aggregateMetricsMutex);
        for(const auto& entry : aggregateMetrics) callbacks.push_back(entry.second);
    }
    // Run without the mutex: a callback may register or remove callbacks.
    for(const auto& callback : callbacks) {
        if(!callback || !*callback) continue;
        try {
            (*callback)(properties);
        } catch(const std::exception& e) {
            logger::debug("Telemetry aggregate metrics callback failed: {}", e.what());
        } catch(...) {
            logger::debug("Telemetry aggregate metrics callback failed with an unknown exception");
        }
    }
}

TelemetrySharedState::~TelemetrySharedState() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        flushRequested = true;
        stopping = true;
        pingStopping = true;
    }
    wakeUp.notify_all();
    if(pingThread.joinable()) pingThread.join();
    if(uploadThread.joinable()) uploadThread.join();
    cleanupRunDirectory();
}

}  // namespace utility
}  // namespace zel
