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

class Node : public std::enable_shared_from_this<Node> {
   public:
    using Id = std::int64_t;

    struct DatatypeHierarchy {
        DatatypeHierarchy(DatatypeEnum datatype, bool descendants) : datatype(datatype), descendants(descendants) {}
        DatatypeEnum datatype;
        bool descendants;
    };

    struct InputDescription {
        std::string name;
        std::string group;
        bool blocking = true;
        std::int32_t queueSize = 3;
        std::vector<DatatypeHierarchy> types = {{DatatypeEnum::Buffer, true}};
        bool waitForMessage = false;
    };

    struct OutputDescription {
        std::string name;
        std::string group;
        std::vector<DatatypeHierarchy> types = {{DatatypeEnum::Buffer, true}};
    };

    class Input;
    class Output;

    /// One link as the output's node records it. Equality ignores the port pointers.
    struct ConnectionInternal {
        ConnectionInternal(Output& out, Input& in);
        std::weak_ptr<Node> outputNode;
        std::string outputName;
        std::string outputGroup;
        std::weak_ptr<Node> inputNode;
        std::string inputName;
        std::string inputGroup;
        Output* outputPort;
        Input* inputPort;

        bool operator==(const ConnectionInternal& other) const;
        struct Hash {
            std::size_t operator()(const ConnectionInternal& c) const;
        };
    };

    /// The value form of a link, by node ids.
    struct Connection {
        Connection(Output out, Input in);
        explicit Connection(const ConnectionInternal& record);
        Id outputId;
        std::string outputName;
        std::string outputGroup;
        Id inputId;
        std::string inputName;
        std::string inputGroup;
        bool operator==(const Connection& other) const;
    };

    class Input : public MessageQueue {
       public:
        Input(Node& parent, InputDescription description, bool ref = true);
        Input(const Input& other);
        ~Input() override;

        Node& getParent() const {
            return parent_;
        }
        std::string getGroup() const {
            return group_;
        }
        void setGroup(std::string group) {
            group_ = std::move(group);
        }
        void setWaitForMessage(bool waitForMessage) {
            waitForMessage_ = waitForMessage;
        }
        bool getWaitForMessage() const {
            return waitForMessage_;
        }
        void setReusePreviousMessage(bool reusePreviousMessage) {
            waitForMessage_ = !reusePreviousMessage;
        }
        bool getReusePreviousMessage() const {
            return !waitForMessage_;
        }
        void setPossibleDatatypes(std::vector<DatatypeHierarchy> types) {
            possibleDatatypes_ = std::move(types);
        }
        std::vector<DatatypeHierarchy> getPossibleDatatypes() const {
            return possibleDatatypes_;
        }
        std::shared_ptr<node::internal::XLinkInBridge> getXLinkBridge() const {
            return xlinkBridge_;
        }
        void setXLinkBridge(std::shared_ptr<node::internal::XLinkInBridge> bridge) {
            xlinkBridge_ = std::move(bridge);
        }
        /// Port type 0 or 1; linking refuses mixed types.
        int getType() const {
            return type_;
        }
        void setType(int type) {
            type_ = type;
        }
        std::string toString() const;
        bool isConnected() const {
            return !connectedOutputs_.empty();
        }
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

    class Output {
       public:
        struct QueueConnection {
            Output* output;
            std::shared_ptr<MessageQueue> queue;
        };

        Output(Node& parent, OutputDescription description, bool ref = true);
        Output(const Output&) = default;
        Output& operator=(const Output&) = delete;
        virtual ~Output() = default;

        Node& getParent() const {
            return parent_;
        }
        std::string getName() const {
            return name_;
        }
        void setName(std::string name) {
            name_ = std::move(name);
        }
        std::string getGroup() const {
            return group_;
        }
        void setGroup(std::string group) {
            group_ = std::move(group);
        }
        void setPossibleDatatypes(std::vector<DatatypeHierarchy> types) {
            possibleDatatypes_ = std::move(types);
        }
        std::vector<DatatypeHierarchy> getPossibleDatatypes() const {
            return possibleDatatypes_;
        }
        std::shared_ptr<node::internal::XLinkOutBridge> getXLinkBridge() const {
            return xlinkBridge_;
        }
        void setXLinkBridge(std::shared_ptr<node::internal::XLinkOutBridge> bridge) {
            xlinkBridge_ = std::move(bridge);
        }
        int getType() const {
            return type_;
        }
        void setType(int type) {
            type_ = type;
        }
        std::string toString() const;

        /// The link rule: port types, then the datatype hierarchy. Pipelines are not looked at.
        bool canConnect(const Input& in) const;
        bool isSamePipeline(const Input& in) const;
        void link(Input& in);
        /// Links to every required input of `node` that this output can feed.
        virtual void link(std::shared_ptr<Node> node);
        void unlink(Input& in);
        /// Gives `message` to every linked queue in link order; a full blocking queue waits.
        void send(const std::shared_ptr<ADatatype>& message);
        /// As send but never waits; true when every queue accepted.
        bool trySend(const std::shared_ptr<ADatatype>& message);
        /// A queue the application reads; refused once the pipeline is built.
        std::shared_ptr<MessageQueue> createOutputQueue(unsigned maxSize = 16, bool blocking = false);
        std::vector<ConnectionInternal> getConnections() const;

        const std::vector<MessageQueue*>& getQueues() const {
            return queues_;
        }
        const std::vector<QueueConnection>& getQueueConnections() const {
            return queueConnections_;
        }
        /// Moves an output queue of this output (the build hands it to a stream bridge).
        void removeQueue(MessageQueue* queue);
        void addQueue(MessageQueue* queue);
        /// Hands an application queue of this output, with its queue connection, to `other`.
        void moveQueueTo(MessageQueue* queue, Output& other);

       private:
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

    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& key) const {
            return std::hash<std::string>()(key.first) ^ std::hash<std::string>()(key.second);
        }
    };

    /// Inputs made on demand under (group, name) keys.
    class InputMap : public std::unordered_map<std::pair<std::string, std::string>, Input, PairHash> {
       public:
        InputMap(Node& parent, std::string name, InputDescription defaultInput);
        InputMap(Node& parent, InputDescription defaultInput);
        InputMap(const InputMap&) = delete;
        InputMap& operator=(const InputMap&) = delete;
        Input& operator[](const std::string& name);
        Input& operator[](std::pair<std::string, std::string> key);
        bool has(const std::string& name) const;
        std::map<std::string, std::shared_ptr<Device>> getSourceDevices() const;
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
        OutputMap(Node& parent, std::string name, const OutputDescription& defaultOutput, bool ref = true);
        OutputMap(Node& parent, OutputDescription defaultOutput, bool ref = true);
        OutputMap(const OutputMap&) = delete;
        OutputMap& operator=(const OutputMap&) = delete;
        Output& operator[](const std::string& name);
        Output& operator[](std::pair<std::string, std::string> key);
        std::string getName() const {
            return name_;
        }

       private:
        Node& parent_;
        OutputDescription defaultOutput_;
        std::string name_;
    };

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    // Virtual operations, in the order every node class keeps.
    virtual bool needsBuild() {
        return false;
    }
    virtual const char* getName() const = 0;
    virtual void start() {}
    virtual void wait() {}
    virtual void stop() {}
    virtual void buildStage1() {}
    virtual void buildStage2() {}
    virtual void buildStage3() {}
    virtual void postBuildStage() {}
    virtual bool isSourceNode() const {
        return false;
    }
    virtual void link(std::shared_ptr<Node> node);
    virtual Output* requestOutput(const Capability& capability, bool onHost);
    virtual std::vector<std::pair<Input&, std::shared_ptr<Capability>>> getRequiredInputs();
    virtual bool runOnHost() const = 0;
    virtual bool isBuiltInNode() const {
        return false;
    }
    virtual void buildInternal() {}

    /// A handle on the pipeline that adopted this node; throws "Pipeline is null" when there is none
    /// (any more), also for a node that runs outside an application's pipeline.
    Pipeline getParentPipeline() const;
    /// The pipeline that adopted this node; throws "Pipeline is null" when there is none (any more).
    std::shared_ptr<ParentPipeline> getParentPipelineImpl() const;
    /// Set by the pipeline when it adopts the node.
    void setParentPipeline(std::weak_ptr<ParentPipeline> pipeline);

    Id getId() const {
        return id;
    }
    std::string getAlias() const {
        return alias_;
    }
    void setAlias(std::string alias) {
        alias_ = std::move(alias);
    }

    void add(const std::shared_ptr<Node>& node);
    void remove(const std::shared_ptr<Node>& node);
    std::shared_ptr<Node> getNode(Id id);
    std::shared_ptr<const Node> getNode(Id id) const;
    std::vector<std::shared_ptr<Node>> getAllNodes() const;
    const std::vector<std::shared_ptr<Node>>& getSubnodes() const {
        return nodes_;
    }

    void setOutputRefs(std::initializer_list<Output*> outputs);
    void setOutputRefs(Output* output);
    void setInputRefs(std::initializer_list<Input*> inputs);
    void setInputRefs(Input* input);
    void setOutputMapRefs(std::initializer_list<OutputMap*> maps);
    void setOutputMapRefs(OutputMap* map);
    void setInputMapRefs(std::initializer_list<InputMap*> maps);
    void setInputMapRefs(InputMap* map);
    void setNodeRefs(std::initializer_list<std::pair<std::string, std::shared_ptr<Node>*>> nodes);
    void setNodeRefs(std::pair<std::string, std::shared_ptr<Node>*> node);
    void setNodeRefs(std::string alias, std::shared_ptr<Node>* node);
    const std::vector<std::shared_ptr<Node>*>& getNodeRefs() const {
        return nodeRefs_;
    }

    std::vector<Output*> getOutputRefs();
    std::vector<const Output*> getOutputRefs() const;
    std::vector<Input*> getInputRefs();
    std::vector<const Input*> getInputRefs() const;
    std::vector<OutputMap*> getOutputMapRefs() {
        return outputMapRefs_;
    }
    std::vector<InputMap*> getInputMapRefs() {
        return inputMapRefs_;
    }
    Output* getOutputRef(const std::string& name);
    Output* getOutputRef(const std::string& group, const std::string& name);
    Input* getInputRef(const std::string& name);
    Input* getInputRef(const std::string& group, const std::string& name);
    OutputMap* getOutputMapRef(const std::string& name);
    InputMap* getInputMapRef(const std::string& name);
    std::vector<Output> getOutputs();
    std::vector<Input> getInputs();

    std::string createUniqueInputName();
    std::string createUniqueOutputName();

    AssetManager& getAssetManager() {
        return assetManager_;
    }
    const AssetManager& getAssetManager() const {
        return assetManager_;
    }
    std::vector<std::uint8_t> loadResource(const std::filesystem::path& uri);
    std::vector<std::uint8_t> moveResource(const std::filesystem::path& uri);

    /// Stops the owning pipeline from a detached thread; nothing when there is no pipeline.
    void stopPipeline();

    using ConnectionSet = std::unordered_set<ConnectionInternal, ConnectionInternal::Hash>;
    std::unordered_map<std::shared_ptr<Node>, ConnectionSet> getConnectionMap();
    const ConnectionSet& getConnections() const {
        return connections_;
    }
    void removeConnectionToNode(const std::shared_ptr<Node>& node);

    /// The node's trace-event emitter, or null; ports built afterwards keep a pointer to it.
    utility::PipelineEventDispatcherInterface* getPipelineEventDispatcher() const {
        return pipelineEventDispatcher_.get();
    }

    /// Unique within the pipeline; -1 until a pipeline adopts the node.
    Id id = -1;
    std::int32_t parentId = -1;

   protected:
    void setPipelineEventDispatcher(std::unique_ptr<utility::PipelineEventDispatcherInterface> dispatcher) {
        pipelineEventDispatcher_ = std::move(dispatcher);
    }
    /// Set by device-node constructors that were given a ready properties object.
    bool createdFromProperties_ = false;

   public:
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
