// The pipeline's graph and device registry, its connection queries, schema and resources.
#include "zelvio/pipeline/PipelineImpl.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "PipelineDevices.hpp"
#include "PipelineStateChannel.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/utility/Uuid.hpp"

namespace zel {

namespace {

// Devices are compared by shared pointer identity, not by device id. A null pointer is a value
// like any other here: getInputSourceDevice stores one null for its host sources, and this test
// keeps it from being stored twice.
bool contains(const std::vector<std::shared_ptr<Device>>& list, const std::shared_ptr<Device>& device) {
    return std::find(list.begin(), list.end(), device) != list.end();
}

// The device a node runs on: none for host nodes and for nodes that are not device nodes.
std::shared_ptr<Device> assignedDevice(const std::shared_ptr<Node>& node) {
    // A null node is accepted because callers pass the result of locking a connection's weak
    // pointer. The host test comes before the cast, so a DeviceNode that runs on the host counts
    // as having no device, even if one is set on it.
    if(!node || node->runOnHost()) return nullptr;
    auto* deviceNode = dynamic_cast<DeviceNode*>(node.get());
    return deviceNode != nullptr ? deviceNode->getDevice() : nullptr;
}

// An input type of 1 becomes 2 and any other value becomes 3. Outputs put their own getType()
// unmapped into the same schema field, so the two kinds share one numbering there.
std::int32_t ioType(const Node::Input& input) {
    return input.getType() == 1 ? 2 : 3;
}

// Work posted for the thread in run() (a HostNode's groups) waits in a bounded queue: with no
// thread in run(), or one slower than the posts, the poster waits once this many tasks are queued
// instead of holding every group it ever took, and its own inputs drop by their rules.
constexpr unsigned MaxQueuedTasks = 64;

}  // namespace

// The pipeline starts either with a master device or with a set of pending properties that stands
// in for one. promoteToMaster later hands those properties to the first device registered.
PipelineImpl::PipelineImpl(bool createImplicitDevice) : telemetryPipelineId_(utility::generateUuidV7()) {
    tasks_.setMaxSize(MaxQueuedTasks);
    if(createImplicitDevice) {
        masterDevice_ = pipeline_devices::makeDefaultDevice();
    } else {
        pendingDeviceProperties_.emplace();
        // This points into the optional's own storage: resetting or re-emplacing
        // pendingDeviceProperties_ would leave defaultProperties_ dangling.
        defaultProperties_ = &*pendingDeviceProperties_;
    }
}

// No pending properties are made here, so if the given pointer is null, a device promoted later
// receives no stored settings.
PipelineImpl::PipelineImpl(std::shared_ptr<Device> device) : masterDevice_(std::move(device)), telemetryPipelineId_(utility::generateUuidV7()) {
    tasks_.setMaxSize(MaxQueuedTasks);
}

// ---- nodes ----

void PipelineImpl::add(const std::shared_ptr<Node>& node) {
    if(!node) throw std::invalid_argument("Given node pointer is null");
    // The search covers nested nodes as well as top-level ones, so a node that already sits inside
    // an added group cannot be added a second time on its own.
    for(const auto& existing : getAllNodes()) {
        if(existing == node) throw std::invalid_argument(fmt::format("Node with id '{}' has already been added to the pipeline", node->id));
    }
    // Adoption comes first because it can throw; the node is listed only once it has succeeded.
    // While it runs, getAllNodes does not yet return the new subtree, so promoteToMaster cannot
    // reach it and adoptSubtree sets its devices itself.
    adoptSubtree(node);
    nodes_.push_back(node);
}

// Works in three passes: collect the subtree and check its owners, register its devices, then
// write ids, owners, devices and parent ids. A node owned by another pipeline is therefore refused
// before anything has been changed.
void PipelineImpl::adoptSubtree(const std::shared_ptr<Node>& node) {
    std::vector<std::shared_ptr<Node>> collected;
    // The queue makes the walk breadth-first, so a parent is collected before its children. For a
    // group holding A and B, where A holds C, the order is group, A, B, C; if all are new and the
    // next id is 5, they get 5, 6, 7 and 8.
    std::deque<std::shared_ptr<Node>> queue{node};
    while(!queue.empty()) {
        auto current = queue.front();
        queue.pop_front();
        std::shared_ptr<ParentPipeline> owner;
        try {
            owner = current->getParentPipelineImpl();
        } catch(const std::exception&) {
            owner = nullptr;  // no pipeline (any more)
        }
        if(owner) {
            // shared_from_this needs the pipeline to be owned by a shared_ptr already, so nodes
            // cannot be added from the constructor. A node that already belongs to this same
            // pipeline passes the check.
            const std::shared_ptr<ParentPipeline> self = shared_from_this();
            if(owner != self) throw std::invalid_argument("Cannot add a node that is already part of another pipeline");
        }
        collected.push_back(current);
        for(const auto& child : current->getSubnodes()) queue.push_back(child);
    }
    // Devices are registered before the nodes are completed: with no master yet, the first one
    // found here becomes it, and the pass below can then give it to the nodes of the same subtree
    // that have none.
    for(const auto& n : collected) {
        auto* deviceNode = dynamic_cast<DeviceNode*>(n.get());
        if(deviceNode != nullptr && deviceNode->getDevice()) registerDevice(deviceNode->getDevice());
    }
    for(const auto& n : collected) {
        // An id of -1 means not yet assigned; a node that already has an id keeps it.
        if(n->id == -1) n->id = getNextUniqueId();
        std::shared_ptr<ParentPipeline> owner;
        try {
            owner = n->getParentPipelineImpl();
        } catch(const std::exception&) {
            owner = nullptr;
        }
        if(!owner) n->setParentPipeline(std::weak_ptr<ParentPipeline>(shared_from_this()));
        auto* deviceNode = dynamic_cast<DeviceNode*>(n.get());
        // The master may still be null at this point. The node then stays without a device until
        // promoteToMaster fills it in.
        if(deviceNode != nullptr && !deviceNode->getDevice()) deviceNode->setDevice(masterDevice_);
        // The node's own id must be final before it is copied to its children, which is why this
        // comes after the id is assigned above.
        for(const auto& child : n->getSubnodes()) child->parentId = static_cast<std::int32_t>(n->id);
    }
}

// Takes a node out at whatever depth it sits, and only before the build. The device registry is
// not touched here, so a device registered through this node is still returned by getDevices.
void PipelineImpl::remove(const std::shared_ptr<Node>& node) {
    if(isBuilt()) throw std::runtime_error("Cannot remove node from pipeline once it is built.");
    std::shared_ptr<ParentPipeline> owner;
    try {
        owner = node->getParentPipelineImpl();
    } catch(const std::exception&) {
        owner = nullptr;
    }
    if(!owner) throw std::runtime_error("Cannot remove a node that is not a part of any pipeline");
    const std::shared_ptr<ParentPipeline> self = shared_from_this();
    if(owner != self) throw std::runtime_error("Cannot remove a node that is not a part of this pipeline");
    // This has an effect only for a top-level node. For a nested one it erases nothing, and the
    // loop below asks the remaining top-level nodes to remove it from their subtrees.
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    // The loop runs over a copy of the list, so its iterators stay valid even if nodes_ changes
    // during the calls.
    for(const auto& top : std::vector<std::shared_ptr<Node>>(nodes_)) top->remove(node);
    // Node::remove also drops links; a removed top-level node's own links go with it.
    for(const auto& top : nodes_) top->removeConnectionToNode(node);
}

Node::Id PipelineImpl::getNextUniqueId() {
    // The counter only moves forward here, so an id freed by remove is not handed out again.
    return nextId_++;
}

std::shared_ptr<Node> PipelineImpl::getNode(Node::Id id) const {
    for(const auto& top : nodes_) {
        if(auto found = top->getNode(id)) return found;
    }
    return nullptr;
}

// Each top-level node is followed directly by its subtree, in the order the nodes were added.
// Connection order, port ids and asset packing all follow this order, so changing it changes the
// serialized result.
std::vector<std::shared_ptr<Node>> PipelineImpl::getAllNodes() const {
    std::vector<std::shared_ptr<Node>> all;
    for(const auto& top : nodes_) {
        all.push_back(top);
        auto sub = top->getAllNodes();
        all.insert(all.end(), sub.begin(), sub.end());
    }
    return all;
}

std::vector<std::shared_ptr<Node>> PipelineImpl::getTopLevelNodes() const {
    return nodes_;
}

std::vector<std::shared_ptr<Node>> PipelineImpl::getSourceNodes() const {
    std::vector<std::shared_ptr<Node>> sources;
    for(const auto& top : nodes_) {
        // Only top-level nodes are asked; a source nested inside a group is not listed by itself.
        if(top->isSourceNode()) sources.push_back(top);
    }
    return sources;
}

// Looks at top-level nodes only. With no nodes, both this and isDeviceOnly answer true, so neither
// one says that the pipeline has any content.
bool PipelineImpl::isHostOnly() const {
    return std::all_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n->runOnHost(); });
}

bool PipelineImpl::isDeviceOnly() const {
    return std::none_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n->runOnHost(); });
}

bool PipelineImpl::isRunning() const {
    return running_;
}

bool PipelineImpl::isBuilt() const {
    return built_;
}

// Two nodes that both lack a pipeline are not in the same one: a null owner gives false, and so
// does an owner query that throws.
bool PipelineImpl::isSamePipeline(const Node::Output& out, const Node::Input& in) {
    try {
        auto a = out.getParent().getParentPipelineImpl();
        auto b = in.getParent().getParentPipelineImpl();
        return a && b && a == b;
    } catch(const std::exception&) {
        return false;
    }
}

bool PipelineImpl::canConnect(const Node::Output& out, const Node::Input& in) {
    // The pipeline test runs first, so the ports' own compatibility check is skipped for nodes of
    // different pipelines.
    return isSamePipeline(out, in) && out.canConnect(in);
}

// ---- devices ----

std::shared_ptr<Device> PipelineImpl::registerDevice(std::shared_ptr<Device> device) {
    if(!device) throw std::invalid_argument("Device is null");
    // Registering a known device again is harmless and returns it at once. This comes before the
    // running check, so devices already in the pipeline can still be passed in while it runs.
    if(device == masterDevice_ || contains(registeredDevices_, device)) return device;
    if(running_) throw std::runtime_error("Cannot add a device to a running pipeline");
    // The instance is new, so its id must be new too. Two empty ids compare equal as well, which
    // limits the pipeline to one device without an id and gives that case its own message.
    const std::string id = pipeline_devices::deviceId(*device);
    std::vector<std::shared_ptr<Device>> known;
    if(masterDevice_) known.push_back(masterDevice_);
    known.insert(known.end(), registeredDevices_.begin(), registeredDevices_.end());
    for(const auto& other : known) {
        if(!other || pipeline_devices::deviceId(*other) != id) continue;
        if(id.empty()) throw std::invalid_argument("A Device without a device id is already part of the pipeline - at most one such device can be assigned");
        throw std::invalid_argument(fmt::format("A different Device instance with id '{}' is already part of the pipeline", id));
    }
    // The first device becomes the master and is not put in registeredDevices_; getDevices relies
    // on the two being separate to list each device once.
    if(masterDevice_) {
        registeredDevices_.push_back(device);
    } else {
        promoteToMaster(device);
    }
    return device;
}

void PipelineImpl::promoteToMaster(const std::shared_ptr<Device>& device) {
    masterDevice_ = device;
    for(const auto& node : getAllNodes()) {
        auto* deviceNode = dynamic_cast<DeviceNode*>(node.get());
        // Nodes that already chose a device keep it; only those added while there was no master
        // receive this one.
        if(deviceNode != nullptr && !deviceNode->getDevice()) deviceNode->setDevice(device);
    }
    if(!pendingDeviceProperties_) return;
    // What was set before there was a device goes to the first one; defaults are not sent.
    const DeviceProperties defaults;
    const DeviceProperties& pending = *pendingDeviceProperties_;
    std::optional<EepromData> calibration;
    {
        // The lock covers just the copy of the calibration, so it is no longer held while the
        // device is being called.
        std::lock_guard<std::mutex> lock(calibrationMutex_);
        calibration = pending.calibData;
    }
    if(calibration) pipeline_devices::setCalibration(*device, calibration);
    // The value is compared with a default-constructed DeviceProperties, so a setting that was
    // explicitly set to its default is not sent either.
    if(pending.xlinkChunkSize != defaults.xlinkChunkSize) pipeline_devices::setXLinkChunkSize(*device, pending.xlinkChunkSize);
    if(pending.sippBufferSize != defaults.sippBufferSize) pipeline_devices::setSippBufferSize(*device, static_cast<int>(pending.sippBufferSize));
    if(pending.sippDmaBufferSize != defaults.sippDmaBufferSize) pipeline_devices::setSippDmaBufferSize(*device, static_cast<int>(pending.sippDmaBufferSize));
    // An empty URI means no tuning blob was set. A URI stored without a size is sent with size 0.
    if(!pending.cameraTuningBlobUri.empty()) {
        pipeline_devices::setCameraTuningBlob(*device, pending.cameraTuningBlobUri, pending.cameraTuningBlobSize.value_or(0));
    }
    // URIs and sizes sit in separate maps keyed by socket. The URI map decides what is sent, and a
    // socket missing from the size map is sent with size 0.
    for(const auto& entry : pending.cameraSocketTuningBlobUri) {
        const auto size = pending.cameraSocketTuningBlobSize.find(entry.first);
        pipeline_devices::setCameraSocketTuningBlob(*device, entry.first, entry.second, size != pending.cameraSocketTuningBlobSize.end() ? size->second : 0);
    }
}

// Unlike registerDevice, this never adds the device: an unknown one is an error, so a lookup
// cannot change the registry.
std::shared_ptr<Device> PipelineImpl::resolvePipelineDevice(const std::shared_ptr<Device>& device) const {
    if(!device) throw std::invalid_argument("Device is null");
    if(device == masterDevice_ || contains(registeredDevices_, device)) return device;
    throw std::invalid_argument("Device is not part of this pipeline - add it with addDevice or use it with a node first");
}

std::shared_ptr<Device> PipelineImpl::getDefaultDevice() const {
    return masterDevice_;
}

// The master comes first, then the others in order of registration. The list is empty as long as
// no device is known.
std::vector<std::shared_ptr<Device>> PipelineImpl::getDevices() const {
    std::vector<std::shared_ptr<Device>> devices;
    if(masterDevice_) devices.push_back(masterDevice_);
    devices.insert(devices.end(), registeredDevices_.begin(), registeredDevices_.end());
    return devices;
}

// Collects the devices that nodes really run on, each once, in node order. Registered devices
// without a node are absent, and so are devices set on nodes that run on the host.
std::vector<std::shared_ptr<Device>> PipelineImpl::getAllAssignedDevices() const {
    std::vector<std::shared_ptr<Device>> devices;
    for(const auto& node : getAllNodes()) {
        auto device = assignedDevice(node);
        if(device && !contains(devices, device)) devices.push_back(device);
    }
    return devices;
}

// Joins the registry with the devices held by nodes. Registry entries come first, so the master,
// when there is one, stays at the front.
std::vector<std::shared_ptr<Device>> PipelineImpl::collectDevices() const {
    auto devices = getDevices();
    for(const auto& device : getAllAssignedDevices()) {
        if(!contains(devices, device)) devices.push_back(device);
    }
    return devices;
}

// ---- connections ----

std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> PipelineImpl::getConnectionMap() const {
    std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> map;
    // A node without connections still gets an entry, with an empty set, so the map's keys are the
    // complete node list.
    for(const auto& node : getAllNodes()) map[node] = node->getConnections();
    return map;
}

std::vector<Node::ConnectionInternal> PipelineImpl::getConnectionsInternal() const {
    // Node order, then each node's own records: the order of a build depends on nothing hashed.
    std::vector<Node::ConnectionInternal> records;
    for(const auto& node : getAllNodes()) {
        std::vector<Node::ConnectionInternal> own(node->getConnections().begin(), node->getConnections().end());
        // Records sort by output group, output name, input node id, input group and input name.
        // With outputs "a" to node 4, "a" to node 2 and "b" to node 1, the order is a to 2, a to
        // 4, b to 1. A record whose input node is gone sorts as id -1.
        std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
            const auto ia = a.inputNode.lock();
            const auto ib = b.inputNode.lock();
            return std::make_tuple(a.outputGroup, a.outputName, ia ? ia->id : -1, a.inputGroup, a.inputName)
                   < std::make_tuple(b.outputGroup, b.outputName, ib ? ib->id : -1, b.inputGroup, b.inputName);
        });
        records.insert(records.end(), own.begin(), own.end());
    }
    return records;
}

std::vector<Node::Connection> PipelineImpl::getConnections() const {
    std::vector<Node::Connection> result;
    for(const auto& record : getConnectionsInternal()) result.emplace_back(record);
    return result;
}

// Finds the one device that feeds an input, or null if its sources are all on the host or it has
// none. After the build the answer comes from inputSourceMap_; before it, from the current links.
std::shared_ptr<Device> PipelineImpl::getInputSourceDevice(const Node::Input& input) const {
    std::vector<std::shared_ptr<Device>> sources;
    if(isBuilt()) {
        const auto it = inputSourceMap_.find(&input);
        if(it == inputSourceMap_.end()) return nullptr;
        sources = it->second;
    } else {
        for(const auto& record : getConnectionsInternal()) {
            // Ports are matched by address, so the caller must pass the node's own input and not a
            // copy of it.
            if(record.inputPort != &input) continue;
            auto device = assignedDevice(record.outputNode.lock());
            if(!contains(sources, device)) sources.push_back(device);
        }
    }
    std::shared_ptr<Device> result;
    // Host sources appear as null and are passed over. Sources on the host and on device X give X;
    // sources on X and Y throw, because no single device can be named.
    for(const auto& device : sources) {
        if(!device) continue;
        if(!result) {
            result = device;
        } else if(device != result) {
            throw std::runtime_error(fmt::format("Input '{}' receives data from sources on more than one device", input.toString()));
        }
    }
    return result;
}

// ---- schema ----

PipelineSchema PipelineImpl::getPipelineSchema(SerializationType type, bool includeDebugNodes) const {
    PipelineSchema schema;
    schema.globalProperties = globalProperties_;
    schema.bridges = bridges_;

    // Holds the ids of nodes to leave out. It starts with the two nodes known by name and grows by
    // the transport nodes linked to them; with debug nodes included it stays empty.
    std::set<Node::Id> debugNodes;
    const auto allNodes = getAllNodes();
    const auto records = getConnectionsInternal();
    if(!includeDebugNodes) {
        for(const auto& node : allNodes) {
            const std::string name = node->getName();
            if(name == "PipelineEventAggregation" || name == "PipelineStateMerge") debugNodes.insert(node->id);
        }
        for(const auto& record : records) {
            // Event links have to be passed over here: an XLink node that reports its events to
            // the aggregation would otherwise be marked as a debug node and dropped together with
            // the data it carries.
            if(record.outputName == "pipelineEventOutput") continue;
            const auto out = record.outputNode.lock();
            const auto in = record.inputNode.lock();
            if(!out || !in) continue;
            const std::string outName = out->getName();
            const std::string inName = in->getName();
            // Only links with a transport node on the matching side spread the mark. An ordinary
            // node connected to a debug node stays in the schema.
            const bool considered = outName.find("XLink") != std::string::npos || outName.find("InputQueue") != std::string::npos
                                    || inName.find("XLink") != std::string::npos || inName.find("OutputQueue") != std::string::npos;
            if(!considered) continue;
            // The mark travels in both directions along a link. A PipelineStateMerge feeding a
            // node with "XLink" in its name marks that node, and records later in this single pass
            // see the new mark.
            if(debugNodes.count(in->id) != 0) debugNodes.insert(out->id);
            if(debugNodes.count(out->id) != 0) debugNodes.insert(in->id);
        }
    }

    // Port ids run through the whole schema, not per node: if the first node has two inputs and
    // one output, they take 0, 1 and 2, and the next node starts at 3. Skipped nodes and outputs
    // use up no id.
    std::uint32_t portId = 0;
    for(const auto& node : allNodes) {
        if(debugNodes.count(node->id) != 0) continue;
        NodeObjInfo info;
        info.id = node->id;
        info.parentId = node->parentId;
        info.name = node->getName();
        info.alias = node->getAlias();
        info.deviceNode = !node->runOnHost();
        info.builtInNode = node->isBuiltInNode();
        auto* deviceNode = dynamic_cast<DeviceNode*>(node.get());
        // A node that runs on a device must be a DeviceNode, since its properties and log level
        // are read through that type. A DeviceNode that runs on the host is described the same
        // way, but is allowed to have no device.
        if(!node->runOnHost() || deviceNode != nullptr) {
            if(deviceNode == nullptr) {
                throw std::invalid_argument(fmt::format("Node '{}' should subclass DeviceNode or have hostNode == true", node->getName()));
            }
            const auto device = deviceNode->getDevice();
            if(!node->runOnHost() && !device) throw std::invalid_argument(fmt::format("Device node '{}' has no assigned device", node->getName()));
            if(device) info.deviceId = pipeline_devices::deviceId(*device);
            deviceNode->getProperties().serialize(info.properties, type);
            // A DeviceNodeGroup is not asked for its log level; it is written as OFF.
            info.logLevel = info.name == "DeviceNodeGroup" ? LogLevel::OFF : deviceNode->getLogLevel();
        }
        // Inputs and outputs share one table keyed by group and name, so an input and an output of
        // the same name in the same group also collide and are refused.
        const auto store = [&](NodeIoInfo io) {
            const auto key = std::make_tuple(io.group, io.name);
            if(info.ioInfo.count(key) != 0) {
                if(io.group.empty()) {
                    throw std::invalid_argument(fmt::format("'{}.{}' redefined. Inputs and outputs must have unique names", info.name, io.name));
                }
                throw std::invalid_argument(fmt::format("'{}.{}[\"{}\"]' redefined. Inputs and outputs must have unique names", info.name, io.group, io.name));
            }
            info.ioInfo[key] = std::move(io);
        };
        for(const auto& input : node->getInputs()) {
            NodeIoInfo io;
            io.group = input.getGroup();
            io.name = input.getName();
            io.type = ioType(input);
            io.blocking = input.getBlocking();
            io.queueSize = static_cast<std::int32_t>(input.getMaxSize());
            io.waitForMessage = input.getWaitForMessage();
            io.id = portId++;
            store(std::move(io));
        }
        for(const auto& output : node->getOutputs()) {
            if(!includeDebugNodes && output.getName() == "pipelineEventOutput") continue;
            NodeIoInfo io;
            io.group = output.getGroup();
            io.name = output.getName();
            io.type = output.getType();
            // These three values are the same for every output: blocking, queue size and waiting
            // are read from the port for inputs only.
            io.blocking = false;
            io.queueSize = 8;
            io.waitForMessage = false;
            io.id = portId++;
            store(std::move(io));
        }
        schema.nodes[node->id] = std::move(info);
    }

    for(const auto& record : records) {
        const auto out = record.outputNode.lock();
        const auto in = record.inputNode.lock();
        // A connection with an end that no longer exists is left out without an error.
        if(!out || !in) continue;
        if(!includeDebugNodes) {
            if(record.outputName == "pipelineEventOutput") continue;
            if(debugNodes.count(out->id) != 0 || debugNodes.count(in->id) != 0) continue;
        }
        // A connection must stay on one side, host to host or device to device; one that crosses
        // stops the whole schema. Debug links were skipped above, so with debug nodes excluded
        // they cannot trigger this.
        if(out->runOnHost() && !in->runOnHost()) {
            throw std::invalid_argument(
                fmt::format("Connection from host node '{}' to device node '{}' is not allowed during serialization.", out->getName(), in->getName()));
        }
        if(!out->runOnHost() && in->runOnHost()) {
            throw std::invalid_argument(
                fmt::format("Connection from device node '{}' to host node '{}' is not allowed during serialization.", out->getName(), in->getName()));
        }
        NodeConnectionSchema c;
        c.node1Id = out->id;
        c.node1OutputGroup = record.outputGroup;
        c.node1Output = record.outputName;
        c.node2Id = in->id;
        c.node2InputGroup = record.inputGroup;
        c.node2Input = record.inputName;
        schema.connections.push_back(std::move(c));
    }
    return schema;
}

// Builds the schema of the entire graph and then cuts it down, so an error in a host node or in
// another device's node is thrown here too. The remaining ports keep the ids they had in the full
// schema.
PipelineSchema PipelineImpl::getDevicePipelineSchema(SerializationType type, bool includeDebugNodes, std::optional<std::string> deviceId) const {
    auto schema = getPipelineSchema(type, includeDebugNodes);
    schema.bridges.clear();
    for(auto it = schema.nodes.begin(); it != schema.nodes.end();) {
        const auto& n = it->second;
        const bool drop = !n.deviceNode || n.name == "NodeGroup" || n.name == "DeviceNodeGroup" || (deviceId && n.deviceId != *deviceId);
        // erase returns the iterator after the removed node, so the loop header must not advance
        // by itself.
        it = drop ? schema.nodes.erase(it) : std::next(it);
    }
    // Connections are filtered after the nodes, because a connection stays only if both of its
    // ends are still in the map.
    auto& c = schema.connections;
    c.erase(std::remove_if(c.begin(),
                           c.end(),
                           [&](const NodeConnectionSchema& s) { return schema.nodes.count(s.node1Id) == 0 || schema.nodes.count(s.node2Id) == 0; }),
            c.end());
    return schema;
}

void PipelineImpl::serialize(PipelineSchema& schema,
                             Assets& assets,
                             std::vector<std::uint8_t>& assetStorage,
                             SerializationType type,
                             std::optional<std::string> deviceId) const {
    // One serialization runs at a time. The schema is taken with debug nodes included, and earlier
    // content of the output storage is discarded.
    std::lock_guard<std::mutex> lock(serializationMutex_);
    schema = getDevicePipelineSchema(type, true, deviceId);
    assetStorage.clear();
    std::vector<std::shared_ptr<Node>> selected;
    for(const auto& node : getAllNodes()) {
        // Without a device id, the assets of all nodes are packed, host nodes included. With one,
        // only nodes running on that device count, and host nodes fall out because assignedDevice
        // gives null for them.
        if(!deviceId) {
            selected.push_back(node);
            continue;
        }
        auto device = assignedDevice(node);
        if(device && pipeline_devices::deviceId(*device) == *deviceId) selected.push_back(node);
    }
    // The running size is handed from manager to manager in the same order as the packing below,
    // so that the storage can be reserved once before anything is written.
    std::size_t size = assetManager_.getSerializedSize(0);
    for(const auto& node : selected) size = node->getAssetManager().getSerializedSize(size);
    assetStorage.reserve(size);
    AssetsMutable packed;
    assetManager_.serialize(packed, assetStorage, "/pipeline/");
    // The node id in the prefix keeps equal asset names of different nodes apart: assets of node 7
    // are packed under "/node/7/".
    for(const auto& node : selected) node->getAssetManager().serialize(packed, assetStorage, fmt::format("/node/{}/", node->id));
    assets = packed;
}

nlohmann::json PipelineImpl::serializeToJson(bool includeAssets) const {
    PipelineSchema schema;
    Assets assets;
    std::vector<std::uint8_t> storage;
    serialize(schema, assets, storage, SerializationType::JSON);
    nlohmann::json document;
    document["pipeline"] = schema;
    // Each entry is a pair of node id and node description, hence at(1). The properties arrive as
    // an array of bytes holding JSON text and are replaced by the parsed value: the bytes 123 and
    // 125, which spell "{}", become an empty object. Host nodes, whose properties may never have
    // been written, were already dropped by the device schema.
    for(auto& entry : document["pipeline"]["nodes"]) {
        auto& properties = entry.at(1).at("properties");
        const auto bytes = properties.get<std::vector<std::uint8_t>>();
        properties = nlohmann::json::parse(bytes.begin(), bytes.end());
    }
    if(includeAssets) {
        document["assets"] = assets;
        document["assetStorage"] = storage;
    }
    return document;
}

GlobalProperties PipelineImpl::getGlobalProperties() const {
    return globalProperties_;
}

void PipelineImpl::setGlobalProperties(GlobalProperties properties) {
    globalProperties_ = std::move(properties);
}

AssetManager& PipelineImpl::getAssetManager() {
    return assetManager_;
}

std::vector<std::pair<std::int64_t, std::int64_t>> PipelineImpl::getBridges() const {
    return bridges_;
}

// ---- resources ----

std::vector<std::uint8_t> PipelineImpl::loadResource(const std::filesystem::path& uri) {
    return loadResourceCwd(uri, "/pipeline/", false);
}

// Turns the URI into an asset key and looks it up in the pipeline's manager, then in those of the
// top-level nodes, where the first hit wins. With move set, the asset is taken out of its manager
// instead of being copied.
std::vector<std::uint8_t> PipelineImpl::loadResourceCwd(const std::filesystem::path& uri, const std::filesystem::path& workingDirectory, bool move) {
    const std::string text = uri.string();
    const std::string prefix = "asset:";
    if(text.rfind(prefix, 0) != 0) throw std::invalid_argument(fmt::format("No handler specified for following ({}) URI", text));
    const std::string rest = text.substr(prefix.size());
    // A leading slash makes the key absolute: "asset:/node/3/blob" gives "/node/3/blob" whatever
    // the directory is. Otherwise the two are simply joined, so "asset:model" with "/pipeline/"
    // gives "/pipeline/model", and the directory must bring its own trailing slash.
    const std::string key = !rest.empty() && rest.front() == '/' ? rest : workingDirectory.string() + rest;

    AssetManager* owner = nullptr;
    std::shared_ptr<Asset> asset = assetManager_.get(key);
    if(asset) {
        owner = &assetManager_;
    } else {
        for(const auto& top : nodes_) {
            asset = top->getAssetManager().get(key);
            if(asset) {
                owner = &top->getAssetManager();
                break;
            }
        }
    }
    if(!asset) throw std::invalid_argument(fmt::format("No asset with key ({}) found", key));
    if(!move) return asset->getData();
    // The manager stores the key relative to its root: a moved asset must really leave, or a later
    // load would find it emptied.
    owner->remove(asset->key);
    // The local shared pointer keeps the asset alive after its manager has let it go, so its data
    // can still be moved out.
    return std::move(asset->getData());
}

// ---- settings ----

void PipelineImpl::setAutoCalibrationMode(PipelineAutoCalibrationMode mode) {
    if(isBuilt()) throw std::runtime_error("Cannot change auto calibration mode once the pipeline is built.");
    autoCalibrationMode_ = mode;
    // Records that a mode was chosen explicitly, which the mode alone cannot show when the choice
    // equals the initial value.
    autoCalibrationModeSet_ = true;
}

PipelineAutoCalibrationMode PipelineImpl::getAutoCalibrationMode() const {
    return autoCalibrationMode_;
}

bool PipelineImpl::hasDynamicCalibration() const {
    for(const auto& node : getAllNodes()) {
        const std::string name = node->getName();
        if(name == "DynamicCalibration" || name == "AutoCalibration") return true;
    }
    return false;
}

// Finds the left and right cameras of the device's stereo pair. The result is empty unless the
// device reports exactly one pair, as with two there would be no telling which is meant. Callers
// must check both halves, since either camera can be missing from the graph.
std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> PipelineImpl::getStereoPair(const std::shared_ptr<Device>& device) const {
    std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> cameras;
    if(!device) return cameras;
    const auto pairs = pipeline_devices::stereoPairs(*device);
    if(pairs.size() != 1) return cameras;
    for(const auto& n : getAllNodes()) {
        if(std::string(n->getName()) != node::Camera::NAME || n->runOnHost()) continue;
        auto camera = std::dynamic_pointer_cast<node::Camera>(n);
        if(!camera || camera->getDevice() != device) continue;
        const auto socket = camera->getBoardSocket();
        if(socket == pairs.front().left) {
            // The loop does not stop at a match, so if several camera nodes use the same socket,
            // the last one in node order is returned.
            cameras.first = camera;
        } else if(socket == pairs.front().right) {
            cameras.second = camera;
        }
    }
    return cameras;
}

std::shared_ptr<MessageQueue> PipelineImpl::getPipelineStateOut() const {
    return pipelineStateOut_;
}

std::shared_ptr<InputQueue> PipelineImpl::getPipelineStateRequest() const {
    return pipelineStateRequest_;
}

PipelineStateApi PipelineImpl::getPipelineState() const {
    const auto nodes = getAllNodes();
    // State queries need the merge node, so its presence in the graph, nested or not, decides
    // whether debugging counts as enabled.
    const bool merged = std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return std::string(n->getName()) == "PipelineStateMerge"; });
    if(!merged) throw std::runtime_error("Pipeline debugging disabled. Cannot get pipeline state.");
    std::vector<std::int64_t> ids;
    ids.reserve(nodes.size());
    // The ids are a snapshot: nodes added after this call are not covered by the returned object.
    for(const auto& n : nodes) ids.push_back(n->id);
    // A merge node the application added itself comes without the queues the wiring makes: the
    // queries then refuse with their own error.
    auto channel = pipelineStateChannel_
                       ? pipelineStateChannel_
                       : std::make_shared<PipelineStateChannel>(pipelineStateOut_, pipelineStateRequest_, getPipelineStateTimeout());
    return PipelineStateApi(std::move(channel), std::move(ids));
}

void PipelineImpl::setPipelineStateTimeout(std::chrono::milliseconds timeout) {
    // Zero is refused along with negative values; 1 ms is the shortest time-out accepted.
    if(timeout.count() <= 0) throw std::invalid_argument("The pipeline state time-out must be positive");
    pipelineStateTimeoutMs_ = timeout.count();
    // The stored value serves channels made later by getPipelineState; a channel that already
    // exists has to be told separately.
    if(pipelineStateChannel_) pipelineStateChannel_->setTimeout(timeout);
}

std::chrono::milliseconds PipelineImpl::getPipelineStateTimeout() const {
    return std::chrono::milliseconds(pipelineStateTimeoutMs_.load());
}

std::string PipelineImpl::getTelemetryPipelineId() const {
    return telemetryPipelineId_;
}

void PipelineImpl::setStopOnDeviceLoss(bool stop) {
    stopOnDeviceLoss_ = stop;
}

bool PipelineImpl::isFatalDevice(const std::shared_ptr<Device>& device) const {
    return contains(fatalDevices_, device);
}

void PipelineImpl::registerOutputQueue(const std::shared_ptr<MessageQueue>& queue) {
    outputQueues_.push_back(queue);
}

// Callers work on the queue itself, so the limit of MaxQueuedTasks set in the constructors applies
// to what they post.
LockingQueue<std::function<void()>>& PipelineImpl::getTaskQueue() {
    return tasks_;
}

}  // namespace zel
