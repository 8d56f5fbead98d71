// The node base of every pipeline node, with its inputs, outputs, port maps and links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelvio/pipeline/AssetManager.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"

namespace zel {

class ParentPipeline;
class Pipeline;
class Device;
class InputQueue;
class Capability;
namespace node {
namespace internal {
struct XLinkOutBridge;
struct XLinkInBridge;
}  // namespace internal
}  // namespace node

/// The base of every pipeline node: a unit of work with named inputs and outputs that the pipeline runs on a
/// device or on the host. Applications make nodes with Pipeline::create() and link an Output of one to an
/// Input of another; a node may hold subnodes of its own.
class Node : public std::enable_shared_from_this<Node> {
   public:
    /// A node's id, unique within its pipeline.
    using Id = std::int64_t;

    /// A message type a port accepts or sends, with or without the types derived from it.
    struct DatatypeHierarchy {
        /// `datatype`, and with `descendants` every type derived from it.
        DatatypeHierarchy(DatatypeEnum datatype, bool descendants) : datatype(datatype), descendants(descendants) {}
        /// The message type.
        DatatypeEnum datatype;
        /// Whether types derived from `datatype` count as well.
        bool descendants;
    };

    /// How a node declares one of its inputs.
    struct InputDescription {
        /// The input's name, unique within its group.
        std::string name;
        /// The group of an input map the input belongs to; empty for a plain input.
        std::string group;
        /// Whether a sender waits when the queue is full (true) or the oldest message is dropped (false).
        bool blocking = true;
        /// How many messages the input holds before it blocks or drops.
        std::int32_t queueSize = 3;
        /// The message types the input accepts.
        std::vector<DatatypeHierarchy> types = {{DatatypeEnum::Buffer, true}};
        /// Whether the node waits for a new message on this input each round (true) or reuses the last one.
        bool waitForMessage = false;
    };

    /// How a node declares one of its outputs.
    struct OutputDescription {
        /// The output's name, unique within its group.
        std::string name;
        /// The group of an output map the output belongs to; empty for a plain output.
        std::string group;
        /// The message types the output sends.
        std::vector<DatatypeHierarchy> types = {{DatatypeEnum::Buffer, true}};
    };

    class Input;
    class Output;

    /// One link as the output's node records it. Equality ignores the port pointers.
    struct ConnectionInternal {
        /// The link from `out` to `in`.
        ConnectionInternal(Output& out, Input& in);
        /// The node that owns the output.
        std::weak_ptr<Node> outputNode;
        /// The output's name.
        std::string outputName;
        /// The output's group.
        std::string outputGroup;
        /// The node that owns the input.
        std::weak_ptr<Node> inputNode;
        /// The input's name.
        std::string inputName;
        /// The input's group.
        std::string inputGroup;
        /// The output port itself, valid while its node lives.
        Output* outputPort;
        /// The input port itself, valid while its node lives.
        Input* inputPort;

        /// Whether both records link the same ports of the same nodes.
        bool operator==(const ConnectionInternal& other) const;
        /// Hashes a link for ConnectionSet.
        struct Hash {
            /// The hash of a link by its node pointers and port names.
            std::size_t operator()(const ConnectionInternal& c) const;
        };
    };

    /// The value form of a link, by node ids.
    struct Connection {
        /// The link from `out` to `in`, by their nodes' ids.
        Connection(Output out, Input in);
        /// The value form of a link record.
        explicit Connection(const ConnectionInternal& record);
        /// Id of the node that owns the output.
        Id outputId;
        /// The output's name.
        std::string outputName;
        /// The output's group.
        std::string outputGroup;
        /// Id of the node that owns the input.
        Id inputId;
        /// The input's name.
        std::string inputName;
        /// The input's group.
        std::string inputGroup;
        /// Whether both describe the same link.
        bool operator==(const Connection& other) const;
    };

    /// A node's input: a message queue the node reads, fed by the outputs linked to it (or by an InputQueue
    /// the application writes to). Its size and whether senders wait when it is full are set with the
    /// MessageQueue calls.
    class Input : public MessageQueue {
       public:
        /// An input of `parent` as `description` declares it; with `ref` the node lists it among its inputs.
        Input(Node& parent, InputDescription description, bool ref = true);
        /// A copy that belongs to the same node.
        Input(const Input& other);
        /// Ends the input's queue; the links are the nodes' records.
        ~Input() override;

        /// The node this input belongs to.
        Node& getParent() const {
            return parent_;
        }
        /// The group of the input map the input belongs to; empty for a plain input.
        std::string getGroup() const {
            return group_;
        }
        /// Moves the input into another group.
        void setGroup(std::string group) {
            group_ = std::move(group);
        }
        /// Whether the node waits for a new message on this input each round (true) or may reuse the last
        /// one.
        void setWaitForMessage(bool waitForMessage) {
            waitForMessage_ = waitForMessage;
        }
        /// Whether the node waits for a new message on this input each round.
        bool getWaitForMessage() const {
            return waitForMessage_;
        }
        /// Lets the node reuse the last message when no new one has come (the opposite of
        /// setWaitForMessage()).
        void setReusePreviousMessage(bool reusePreviousMessage) {
            waitForMessage_ = !reusePreviousMessage;
        }
        /// Whether the node may reuse the last message on this input.
        bool getReusePreviousMessage() const {
            return !waitForMessage_;
        }
        /// Replaces the message types the input accepts.
        void setPossibleDatatypes(std::vector<DatatypeHierarchy> types) {
            possibleDatatypes_ = std::move(types);
        }
        /// The message types the input accepts.
        std::vector<DatatypeHierarchy> getPossibleDatatypes() const {
            return possibleDatatypes_;
        }
        /// The stream bridge that carries this input's messages from another side of the link, set at build;
        /// null otherwise.
        std::shared_ptr<node::internal::XLinkInBridge> getXLinkBridge() const {
            return xlinkBridge_;
        }
        /// Set by the build when the input's messages cross the link.
        void setXLinkBridge(std::shared_ptr<node::internal::XLinkInBridge> bridge) {
            xlinkBridge_ = std::move(bridge);
        }
        /// Port type 0 or 1; linking refuses mixed types.
        int getType() const {
            return type_;
        }
        /// Sets the port type (0 or 1).
        void setType(int type) {
            type_ = type;
        }
        /// The input as "node name/input name" text for messages and logs.
        std::string toString() const;
        /// Whether at least one output is linked to this input.
        bool isConnected() const {
            return !connectedOutputs_.empty();
        }
        /// The outputs linked to this input.
        const std::vector<Output*>& getConnectedOutputs() const {
            return connectedOutputs_;
        }
        /// A host-side writer that feeds this input; refused once the pipeline is built.
        std::shared_ptr<InputQueue> createInputQueue(unsigned maxSize = 16, bool blocking = false);
        /// The device whose node produces what this input receives, empty when none.
        std::shared_ptr<Device> getSourceDevice() const;

       private:
        friend class Output;
        friend class Node;
        static std::string nameFor(Node& parent, const InputDescription& description);

        std::vector<Output*> connectedOutputs_;
        Node& parent_;
        bool waitForMessage_;
        std::string group_;
        int type_ = 0;
        std::shared_ptr<node::internal::XLinkInBridge> xlinkBridge_;
        std::vector<DatatypeHierarchy> possibleDatatypes_;
    };

    /// A node's output: what it sends goes to every input linked to it and to every queue the application
    /// made with createOutputQueue().
    class Output {
       public:
        /// One application queue of an output, with the output it reads.
        struct QueueConnection {
            /// The output the queue reads.
            Output* output;
            /// The queue itself.
            std::shared_ptr<MessageQueue> queue;
        };

        /// An output of `parent` as `description` declares it; with `ref` the node lists it among its
        /// outputs.
        Output(Node& parent, OutputDescription description, bool ref = true);
        /// A copy that belongs to the same node.
        Output(const Output&) = default;
        Output& operator=(const Output&) = delete;
        /// Ends the port; the links are the nodes' records.
        virtual ~Output() = default;

        /// The node this output belongs to.
        Node& getParent() const {
            return parent_;
        }
        /// The output's name, unique within its group.
        std::string getName() const {
            return name_;
        }
        /// Renames the output.
        void setName(std::string name) {
            name_ = std::move(name);
        }
        /// The group of the output map the output belongs to; empty for a plain output.
        std::string getGroup() const {
            return group_;
        }
        /// Moves the output into another group.
        void setGroup(std::string group) {
            group_ = std::move(group);
        }
        /// Replaces the message types the output sends.
        void setPossibleDatatypes(std::vector<DatatypeHierarchy> types) {
            possibleDatatypes_ = std::move(types);
        }
        /// The message types the output sends.
        std::vector<DatatypeHierarchy> getPossibleDatatypes() const {
            return possibleDatatypes_;
        }
        /// The stream bridge that carries this output's messages across the link, set at build; null
        /// otherwise.
        std::shared_ptr<node::internal::XLinkOutBridge> getXLinkBridge() const {
            return xlinkBridge_;
        }
        /// Set by the build when the output's messages cross the link.
        void setXLinkBridge(std::shared_ptr<node::internal::XLinkOutBridge> bridge) {
            xlinkBridge_ = std::move(bridge);
        }
        /// The port type (0 or 1); linking refuses mixed types.
        int getType() const {
            return type_;
        }
        /// Sets the port type (0 or 1).
        void setType(int type) {
            type_ = type;
        }
        /// The output as "node name/output name" text for messages and logs.
        std::string toString() const;

        /// The link rule: port types, then the datatype hierarchy. Pipelines are not looked at.
        bool canConnect(const Input& in) const;
        /// Whether this output and `in` belong to nodes of the same pipeline.
        bool isSamePipeline(const Input& in) const;
        /// Links this output to `in`: from then on `in` receives every message the output sends. Throws when
        /// the nodes are in different pipelines, the types do not match, or the link exists already.
        void link(Input& in);
        /// Links to every required input of `node` that this output can feed.
        virtual void link(std::shared_ptr<Node> node);
        /// Removes the link to `in`.
        void unlink(Input& in);
        /// Gives `message` to every linked queue in link order; a full blocking queue waits.
        void send(const std::shared_ptr<ADatatype>& message);
        /// As send(), the last linked queue taking the caller's share of `message`.
        void send(std::shared_ptr<ADatatype>&& message);
        /// As send but never waits; true when every queue accepted.
        bool trySend(const std::shared_ptr<ADatatype>& message);
        /// A queue the application reads; refused once the pipeline is built.
        std::shared_ptr<MessageQueue> createOutputQueue(unsigned maxSize = 16, bool blocking = false);
        /// The links from this output.
        std::vector<ConnectionInternal> getConnections() const;

        /// The application queues that read this output.
        const std::vector<MessageQueue*>& getQueues() const {
            return queues_;
        }
        /// The application queues of this output with their queue connections.
        const std::vector<QueueConnection>& getQueueConnections() const {
            return queueConnections_;
        }
        /// Moves an output queue of this output (the build hands it to a stream bridge).
        void removeQueue(MessageQueue* queue);
        /// Adds an application queue to this output (the counterpart of removeQueue()).
        void addQueue(MessageQueue* queue);
        /// Hands an application queue of this output, with its queue connection, to `other`.
        void moveQueueTo(MessageQueue* queue, Output& other);

       private:
        template <typename Message>
        void sendToAll(Message&& message);

        Node& parent_;
        std::vector<MessageQueue*> queues_;
        std::vector<QueueConnection> queueConnections_;
        int type_ = 0;
        std::string name_;
        std::string group_;
        std::vector<DatatypeHierarchy> possibleDatatypes_;
        utility::PipelineEventDispatcherInterface* pipelineEventDispatcher_;
        std::shared_ptr<node::internal::XLinkOutBridge> xlinkBridge_;
    };

    /// Hashes a (group, name) key of a port map.
    struct PairHash {
        /// The hash of both names.
        std::size_t operator()(const std::pair<std::string, std::string>& key) const {
            return std::hash<std::string>()(key.first) ^ std::hash<std::string>()(key.second);
        }
    };

    /// Inputs made on demand under (group, name) keys.
    class InputMap : public std::unordered_map<std::pair<std::string, std::string>, Input, PairHash> {
       public:
        /// A map called `name` of `parent` whose inputs are made from `defaultInput`.
        InputMap(Node& parent, std::string name, InputDescription defaultInput);
        /// An unnamed map of `parent` whose inputs are made from `defaultInput`.
        InputMap(Node& parent, InputDescription defaultInput);
        /// A map belongs to one node: it cannot be copied.
        InputMap(const InputMap&) = delete;
        /// A map belongs to one node: it cannot be copied.
        InputMap& operator=(const InputMap&) = delete;
        /// The input `name` of the map's own group, made on first use.
        Input& operator[](const std::string& name);
        /// The input at (group, name), made on first use.
        Input& operator[](std::pair<std::string, std::string> key);
        /// Whether the input `name` exists in the map's group.
        bool has(const std::string& name) const;
        /// The device that feeds each input of the map, by input name.
        std::map<std::string, std::shared_ptr<Device>> getSourceDevices() const;
        /// The map's name: the group of its inputs.
        std::string getName() const {
            return name_;
        }

       private:
        Node& parent_;
        InputDescription defaultInput_;
        std::string name_;
    };

    /// Outputs made on demand under (group, name) keys.
    class OutputMap : public std::unordered_map<std::pair<std::string, std::string>, Output, PairHash> {
       public:
        /// A map called `name` of `parent` whose outputs are made from `defaultOutput`; with `ref` the node
        /// lists it.
        OutputMap(Node& parent, std::string name, const OutputDescription& defaultOutput, bool ref = true);
        /// An unnamed map of `parent` whose outputs are made from `defaultOutput`.
        OutputMap(Node& parent, OutputDescription defaultOutput, bool ref = true);
        /// A map belongs to one node: it cannot be copied.
        OutputMap(const OutputMap&) = delete;
        /// A map belongs to one node: it cannot be copied.
        OutputMap& operator=(const OutputMap&) = delete;
        /// The output `name` of the map's own group, made on first use.
        Output& operator[](const std::string& name);
        /// The output at (group, name), made on first use.
        Output& operator[](std::pair<std::string, std::string> key);
        /// The map's name: the group of its outputs.
        std::string getName() const {
            return name_;
        }

       private:
        Node& parent_;
        OutputDescription defaultOutput_;
        std::string name_;
    };

    /// A node outside any pipeline; Pipeline::create() adopts it.
    Node() = default;
    /// A node is one object in one pipeline: it cannot be copied.
    Node(const Node&) = delete;
    /// A node is one object in one pipeline: it cannot be copied.
    Node& operator=(const Node&) = delete;
    /// Destroys the node with its ports and subnodes.
    virtual ~Node();

    // Virtual operations, in the order every node class keeps.
    /// Whether the pipeline must call the node's build() before it starts.
    virtual bool needsBuild() {
        return false;
    }
    /// The node's type name ("Camera", "StereoDepth", ...), as schemas and logs show it.
    virtual const char* getName() const = 0;
    /// Starts the node's work (host nodes start their thread here).
    virtual void start() {}
    /// Blocks until the node's work has ended.
    virtual void wait() {}
    /// Asks the node's work to end; wait() then returns.
    virtual void stop() {}
    /// First build step, run on every node before the second: settle what other nodes may ask of it.
    virtual void buildStage1() {}
    /// Second build step: make the subnodes and links the node needs.
    virtual void buildStage2() {}
    /// Third build step: final checks once every node is built.
    virtual void buildStage3() {}
    /// Runs on every node at start, after all build steps.
    virtual void postBuildStage() {}
    /// Whether the node produces messages without inputs (a camera, a replay).
    virtual bool isSourceNode() const {
        return false;
    }
    /// Links the node's outputs to every input of `node` they can feed.
    virtual void link(std::shared_ptr<Node> node);
    /// An output that provides `capability` (a frame size and type, for instance), made when needed; null
    /// when the node cannot.
    virtual Output* requestOutput(const Capability& capability, bool onHost);
    /// The inputs that must be linked before the pipeline starts, with what each needs.
    virtual std::vector<std::pair<Input&, std::shared_ptr<Capability>>> getRequiredInputs();
    /// Whether the node runs on the host (true) or on a device.
    virtual bool runOnHost() const = 0;
    /// Whether the node is one of the library's own device nodes (as opposed to a custom one).
    virtual bool isBuiltInNode() const {
        return false;
    }
    /// Makes the node's internal subnodes and links; called once by the build.
    virtual void buildInternal() {}

    /// A handle on the pipeline that adopted this node; throws "Pipeline is null" when there is none
    /// (any more), also for a node that runs outside an application's pipeline.
    Pipeline getParentPipeline() const;
    /// The pipeline that adopted this node; throws "Pipeline is null" when there is none (any more).
    std::shared_ptr<ParentPipeline> getParentPipelineImpl() const;
    /// Set by the pipeline when it adopts the node.
    void setParentPipeline(std::weak_ptr<ParentPipeline> pipeline);

    /// The node's id within its pipeline (-1 until a pipeline adopts it).
    Id getId() const {
        return id;
    }
    /// A name the application gave the node; shown by the visualizer and in schemas.
    std::string getAlias() const {
        return alias_;
    }
    /// Gives the node a name of the application's choosing.
    void setAlias(std::string alias) {
        alias_ = std::move(alias);
    }

    /// Makes `node` a subnode of this one; the pipeline runs it with this node.
    void add(const std::shared_ptr<Node>& node);
    /// Removes a subnode.
    void remove(const std::shared_ptr<Node>& node);
    /// The subnode with id `id` (searched recursively), or null.
    std::shared_ptr<Node> getNode(Id id);
    /// The subnode with id `id` (searched recursively), or null.
    std::shared_ptr<const Node> getNode(Id id) const;
    /// Every subnode, recursively.
    std::vector<std::shared_ptr<Node>> getAllNodes() const;
    /// The direct subnodes.
    const std::vector<std::shared_ptr<Node>>& getSubnodes() const {
        return nodes_;
    }

    /// Lists these outputs as the node's own (schema and link order).
    void setOutputRefs(std::initializer_list<Output*> outputs);
    /// Lists this output as one of the node's own.
    void setOutputRefs(Output* output);
    /// Lists these inputs as the node's own.
    void setInputRefs(std::initializer_list<Input*> inputs);
    /// Lists this input as one of the node's own.
    void setInputRefs(Input* input);
    /// Lists these output maps as the node's own.
    void setOutputMapRefs(std::initializer_list<OutputMap*> maps);
    /// Lists this output map as one of the node's own.
    void setOutputMapRefs(OutputMap* map);
    /// Lists these input maps as the node's own.
    void setInputMapRefs(std::initializer_list<InputMap*> maps);
    /// Lists this input map as one of the node's own.
    void setInputMapRefs(InputMap* map);
    /// Lists these subnodes under their aliases.
    void setNodeRefs(std::initializer_list<std::pair<std::string, std::shared_ptr<Node>*>> nodes);
    /// Lists this subnode under its alias.
    void setNodeRefs(std::pair<std::string, std::shared_ptr<Node>*> node);
    /// Lists this subnode under `alias`.
    void setNodeRefs(std::string alias, std::shared_ptr<Node>* node);
    /// The subnodes listed with setNodeRefs().
    const std::vector<std::shared_ptr<Node>*>& getNodeRefs() const {
        return nodeRefs_;
    }

    /// The node's outputs.
    std::vector<Output*> getOutputRefs();
    /// The node's outputs.
    std::vector<const Output*> getOutputRefs() const;
    /// The node's inputs.
    std::vector<Input*> getInputRefs();
    /// The node's inputs.
    std::vector<const Input*> getInputRefs() const;
    /// The node's output maps.
    std::vector<OutputMap*> getOutputMapRefs() {
        return outputMapRefs_;
    }
    /// The node's input maps.
    std::vector<InputMap*> getInputMapRefs() {
        return inputMapRefs_;
    }
    /// The output called `name`, or null.
    Output* getOutputRef(const std::string& name);
    /// The output called `name` in `group`, or null.
    Output* getOutputRef(const std::string& group, const std::string& name);
    /// The input called `name`, or null.
    Input* getInputRef(const std::string& name);
    /// The input called `name` in `group`, or null.
    Input* getInputRef(const std::string& group, const std::string& name);
    /// The output map called `name`, or null.
    OutputMap* getOutputMapRef(const std::string& name);
    /// The input map called `name`, or null.
    InputMap* getInputMapRef(const std::string& name);
    /// Copies of the node's outputs, including those of its output maps.
    std::vector<Output> getOutputs();
    /// Copies of the node's inputs, including those of its input maps.
    std::vector<Input> getInputs();

    /// A new input name no input of this node has yet.
    std::string createUniqueInputName();
    /// A new output name no output of this node has yet.
    std::string createUniqueOutputName();

    /// The files (models, tuning, meshes) the node sends to the device with the pipeline.
    AssetManager& getAssetManager() {
        return assetManager_;
    }
    /// The files the node sends to the device with the pipeline.
    const AssetManager& getAssetManager() const {
        return assetManager_;
    }
    /// The bytes of the resource `uri` names: a file path, or a URI of the pipeline's assets (relative ones
    /// resolve within this node's own assets).
    std::vector<std::uint8_t> loadResource(const std::filesystem::path& uri);
    /// As loadResource(), but takes the bytes out of the pipeline's asset store when they are held there.
    std::vector<std::uint8_t> moveResource(const std::filesystem::path& uri);

    /// Stops the owning pipeline from a detached thread; nothing when there is no pipeline.
    void stopPipeline();

    /// The links of a node, without duplicates.
    using ConnectionSet = std::unordered_set<ConnectionInternal, ConnectionInternal::Hash>;
    /// The links of this node and its subnodes, grouped by the node that owns each output.
    std::unordered_map<std::shared_ptr<Node>, ConnectionSet> getConnectionMap();
    /// The links from this node's outputs.
    const ConnectionSet& getConnections() const {
        return connections_;
    }
    /// Removes every link between this node and `node`.
    void removeConnectionToNode(const std::shared_ptr<Node>& node);

    /// The node's trace-event emitter, or null; ports built afterwards keep a pointer to it.
    utility::PipelineEventDispatcherInterface* getPipelineEventDispatcher() const {
        return pipelineEventDispatcher_.get();
    }

    /// Unique within the pipeline; -1 until a pipeline adopts the node.
    Id id = -1;
    /// The id of the node this one is a subnode of; -1 for a top-level node.
    std::int32_t parentId = -1;

   protected:
    /// Installs the node's trace-event emitter.
    void setPipelineEventDispatcher(std::unique_ptr<utility::PipelineEventDispatcherInterface> dispatcher) {
        pipelineEventDispatcher_ = std::move(dispatcher);
    }
    /// Set by device-node constructors that were given a ready properties object.
    bool createdFromProperties_ = false;

   public:
    /// Whether the node was made from a ready properties object rather than built from settings.
    bool isCreatedFromProperties() const {
        return createdFromProperties_;
    }

   private:
    friend class Output;

    std::vector<Output*> outputRefs_;
    std::vector<Input*> inputRefs_;
    std::vector<OutputMap*> outputMapRefs_;
    std::vector<InputMap*> inputMapRefs_;
    std::vector<std::shared_ptr<Node>*> nodeRefs_;
    std::unique_ptr<utility::PipelineEventDispatcherInterface> pipelineEventDispatcher_;
    std::weak_ptr<ParentPipeline> parent_;
    std::int64_t inputNameCounter_ = 0;
    std::int64_t outputNameCounter_ = 0;
    std::string alias_;
    AssetManager assetManager_;
    std::vector<std::shared_ptr<Node>> nodes_;
    ConnectionSet connections_;
};

}  // namespace zel
