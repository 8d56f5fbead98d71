// The pipeline-state queries: one request per query, one merged state per answer.
#include "zelvio/pipeline/PipelineStateApi.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "pipeline/PipelineStateChannel.hpp"

namespace zel {

using Names = std::optional<std::vector<std::string>>;

namespace {

// What one query asks of each node: absent lists mean every name, empty lists none.
struct Ask {
    // The four fields are filled by position in calls such as {None, names, None, false}. The
    // three lists share one type, so swapping their order here would still compile but ask for the
    // wrong kind of state.
    Names inputs;
    Names outputs;
    Names others;
    bool events = false;
};
// An absent list asks for every name, while the empty list below asks for none. Passing one for
// the other turns a narrow query into a full one, or the reverse.
const Names All = std::nullopt;
const Names None = std::vector<std::string>{};

// Builds one entry per id with the same selection for each. A repeated id gives a repeated entry,
// and an empty id list gives a request with no entries. The repeat interval stays at its default
// here; stateAsync sets it afterwards.
std::shared_ptr<PipelineEventAggregationConfig> makeRequest(const std::vector<std::int64_t>& ids, const Ask& ask) {
    auto request = std::make_shared<PipelineEventAggregationConfig>();
    request->setTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()));
    for(const auto id : ids) {
        NodeEventAggregationConfig entry;
        entry.nodeId = id;
        entry.inputs = ask.inputs;
        entry.outputs = ask.outputs;
        entry.otherTimings = ask.others;
        entry.events = ask.events;
        request->nodes.push_back(std::move(entry));
    }
    return request;
}

// Copies one member of every NodeState into a map keyed by node id. The result holds copies, so it
// stays valid after the temporary state that the callers pass in is gone. Ids that were asked for
// but are absent from the answer are simply absent here, with no error.
template <typename Member>
auto perNode(const PipelineState& state, Member member) {
    std::unordered_map<std::int64_t, std::decay_t<decltype(NodeState{}.*member)>> result;
    for(const auto& [id, nodeState] : state.nodeStates) result.emplace(id, nodeState.*member);
    return result;
}

// Strict lookup for the single-name queries: a name the node did not report throws, with `what`
// naming the kind of entry. The value is returned as a copy because the map belongs to the
// caller's local state.
template <typename Map>
typename Map::mapped_type one(const Map& map, const std::string& name, const char* what, std::int64_t id) {
    const auto found = map.find(name);
    if(found == map.end()) throw std::runtime_error(fmt::format("{} name {} not found in NodeState for node ID {}", what, name, id));
    return found->second;
}

// Lenient counterpart of one: a name the node did not report comes back as a value-initialised
// entry instead of throwing. With names {"a", "b"} and only "a" reported, the result still has two
// keys. The map is taken non-const because operator[] inserts the absent name. Repeated names
// collapse into one key.
template <typename Map>
std::unordered_map<std::string, typename Map::mapped_type> some(Map& map, const std::vector<std::string>& names) {
    std::unordered_map<std::string, typename Map::mapped_type> result;
    for(const auto& name : names) result[name] = map[name];
    return result;
}

// The channel whose stateAsync callback the calling thread runs, if any: that thread is the one
// that sends the states, so a query there would wait for an answer only it could send.
thread_local const PipelineStateChannel* answeringChannel = nullptr;

// Marks the current thread as running a callback of `channel` for the lifetime of the object. The
// destructor restores the earlier value, so the mark is undone even when the callback throws, and
// nested scopes unwind in order.
class AnsweringScope {
   public:
    explicit AnsweringScope(const PipelineStateChannel* channel) : previous_(answeringChannel) {
        answeringChannel = channel;
    }
    ~AnsweringScope() {
        answeringChannel = previous_;
    }
    AnsweringScope(const AnsweringScope&) = delete;
    AnsweringScope& operator=(const AnsweringScope&) = delete;

   private:
    const PipelineStateChannel* previous_;
};

}  // namespace

// ---- channel ----

void PipelineStateChannel::checkQueues() const {
    // Both queues are dereferenced right after this check in send and query, so it has to come
    // first there.
    if(!stateOutput_ || !stateRequest_) throw std::runtime_error("Pipeline state queues are missing: build the pipeline with pipeline debugging enabled");
}

void PipelineStateChannel::send(const std::shared_ptr<PipelineEventAggregationConfig>& request) {
    checkQueues();
    stateRequest_->send(request);
}

std::shared_ptr<PipelineState> PipelineStateChannel::query(const std::shared_ptr<PipelineEventAggregationConfig>& request) {
    checkQueues();
    // Tested before the lock is taken, so a callback is refused at once instead of blocking behind
    // another thread's query. Only the same channel is refused; a callback may still query a
    // different one.
    if(answeringChannel == this) {
        throw std::runtime_error("A pipeline state query cannot wait inside a stateAsync callback: the callback runs on the thread that sends the states");
    }
    // Held from the draining to the answer, so that no other query can discard or take the state
    // this one waits for. Time spent waiting for the lock does not count towards the time-out.
    std::lock_guard<std::mutex> lock(queryMutex_);
    // Whatever was queued before this request answers something else.
    stateOutput_->tryGetAll<ADatatype>();
    stateRequest_->send(request);
    // Read once, so the error text reports the time actually waited even if setTimeout is called
    // meanwhile.
    const auto timeout = getTimeout();
    bool timedOut = false;
    const auto message = stateOutput_->get<ADatatype>(timeout, timedOut);
    if(!message) throw std::runtime_error(fmt::format("No pipeline state arrived within {} ms; is the device side of the pipeline still running?", timeout.count()));
    auto state = std::dynamic_pointer_cast<PipelineState>(message);
    if(!state) throw std::runtime_error("Failed to get PipelineState");
    return state;
}

// ---- one node ----

NodeStateApi::NodeStateApi(std::int64_t nodeId, std::shared_ptr<PipelineStateChannel> channel) : nodeId_(nodeId), channel_(std::move(channel)) {}

namespace {
// Returns a reference into `state`, so callers keep the shared pointer in a local variable until
// they have copied what they need.
NodeState& nodeOf(PipelineState& state, std::int64_t id) {
    const auto found = state.nodeStates.find(id);
    if(found == state.nodeStates.end()) throw std::runtime_error(fmt::format("Node ID {} not found in PipelineState", id));
    return found->second;
}
}  // namespace

// All three lists are empty and only the events flag is set, so the answer is not asked to carry
// queue states or timings.
std::vector<NodeState::DurationEvent> NodeStateApi::events() {
    auto state = channel_->query(makeRequest({nodeId_}, {None, None, None, true}));
    return nodeOf(*state, nodeId_).events;
}

// The name goes into the request as a one-element list and is then looked up in the answer, so an
// unknown name surfaces as an exception from one.
NodeState::OutputQueueState NodeStateApi::outputs(const std::string& name) {
    auto state = channel_->query(makeRequest({nodeId_}, {None, std::vector<std::string>{name}, None, false}));
    return one(nodeOf(*state, nodeId_).outputStates, name, "Output", nodeId_);
}

NodeState::InputQueueState NodeStateApi::inputs(const std::string& name) {
    auto state = channel_->query(makeRequest({nodeId_}, {std::vector<std::string>{name}, None, None, false}));
    return one(nodeOf(*state, nodeId_).inputStates, name, "Input", nodeId_);
}

NodeState::Timing NodeStateApi::otherTimings(const std::string& name) {
    auto state = channel_->query(makeRequest({nodeId_}, {None, None, std::vector<std::string>{name}, false}));
    return one(nodeOf(*state, nodeId_).otherTimings, name, "Stat", nodeId_);
}

// An empty `names` asks for no outputs and returns an empty map, but still makes the full round
// trip and can time out.
std::unordered_map<std::string, NodeState::OutputQueueState> NodeStateApi::outputs(const std::vector<std::string>& names) {
    auto state = channel_->query(makeRequest({nodeId_}, {None, names, None, false}));
    return some(nodeOf(*state, nodeId_).outputStates, names);
}

std::unordered_map<std::string, NodeState::InputQueueState> NodeStateApi::inputs(const std::vector<std::string>& names) {
    auto state = channel_->query(makeRequest({nodeId_}, {names, None, None, false}));
    return some(nodeOf(*state, nodeId_).inputStates, names);
}

std::unordered_map<std::string, NodeState::Timing> NodeStateApi::otherTimings(const std::vector<std::string>& names) {
    auto state = channel_->query(makeRequest({nodeId_}, {None, None, names, false}));
    return some(nodeOf(*state, nodeId_).otherTimings, names);
}

// ---- a list of nodes ----

NodesStateApi::NodesStateApi(std::vector<std::int64_t> nodeIds, std::shared_ptr<PipelineStateChannel> channel)
    : nodeIds_(std::move(nodeIds)), channel_(std::move(channel)) {}

// With every list empty and events off, this requests no per-name details. The state is copied out
// of the shared message.
PipelineState NodesStateApi::summary() {
    return *channel_->query(makeRequest(nodeIds_, {None, None, None, false}));
}

PipelineState NodesStateApi::detailed() {
    return *channel_->query(makeRequest(nodeIds_, {All, All, All, false}));
}

// The shared pointer returned by query lives until the end of the full expression, long enough for
// perNode to copy from it.
std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::OutputQueueState>> NodesStateApi::outputs() {
    return perNode(*channel_->query(makeRequest(nodeIds_, {None, All, None, false})), &NodeState::outputStates);
}

std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::InputQueueState>> NodesStateApi::inputs() {
    return perNode(*channel_->query(makeRequest(nodeIds_, {All, None, None, false})), &NodeState::inputStates);
}

std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::Timing>> NodesStateApi::otherTimings() {
    return perNode(*channel_->query(makeRequest(nodeIds_, {None, None, All, false})), &NodeState::otherTimings);
}

// ---- the pipeline ----

PipelineStateApi::PipelineStateApi(std::shared_ptr<PipelineStateChannel> channel, std::vector<std::int64_t> nodeIds)
    : channel_(std::move(channel)), nodeIds_(std::move(nodeIds)) {}

// The returned object has its own copy of the id list but shares the channel, and with it the
// query lock and time-out.
NodesStateApi PipelineStateApi::nodes() const {
    return NodesStateApi(nodeIds_, channel_);
}
NodesStateApi PipelineStateApi::nodes(std::vector<std::int64_t> nodeIds) const {
    return NodesStateApi(std::move(nodeIds), channel_);
}
NodeStateApi PipelineStateApi::node(std::int64_t nodeId) const {
    return NodeStateApi(nodeId, channel_);
}
PipelineState PipelineStateApi::summary() {
    return nodes().summary();
}
PipelineState PipelineStateApi::detailed() {
    return nodes().detailed();
}
std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::OutputQueueState>> PipelineStateApi::outputs() {
    return nodes().outputs();
}
std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::InputQueueState>> PipelineStateApi::inputs() {
    return nodes().inputs();
}
std::unordered_map<std::int64_t, std::unordered_map<std::string, NodeState::Timing>> PipelineStateApi::otherTimings() {
    return nodes().otherTimings();
}

// Does not wait for an answer and does not take the query lock. Each call registers one more
// callback, and nothing here removes it.
void PipelineStateApi::stateAsync(std::function<void(const PipelineState&)> callback, const std::optional<PipelineEventAggregationConfig>& config) {
    std::shared_ptr<PipelineEventAggregationConfig> request;
    if(config) {
        // The caller's configuration is copied and sent as it stands: its own node entries apply,
        // and nodeIds_ is not used.
        request = std::make_shared<PipelineEventAggregationConfig>(*config);
    } else {
        request = makeRequest(nodeIds_, {All, All, All, false});
        request->repeatIntervalSeconds = 1;
    }
    // Throws when a queue is missing, which must happen before stateOutput() dereferences the
    // output queue in the next statement.
    channel_->send(request);
    // The channel is captured as a raw pointer that is only compared, never dereferenced. A shared
    // pointer would let the queue's callback own the channel that owns the queue.
    channel_->stateOutput().addCallback([callback = std::move(callback), channel = channel_.get()](std::shared_ptr<ADatatype> message) {
        const auto state = std::dynamic_pointer_cast<PipelineState>(message);
        // Messages of another type are skipped silently. States are not matched to this request,
        // so the callback must not assume they answer its own configuration.
        if(!state) return;
        const AnsweringScope answering(channel);
        callback(*state);
    });
}

}  // namespace zel
