// Nodes the library also runs on the host (Sync, MessageDemux, Gate, BenchmarkIn, BenchmarkOut) run
// on the emulated device through the library's own host implementations: the same code either side,
// so an end-to-end test of these nodes checks the transport around them, while their algorithms are
// checked by their own tests.
#include <type_traits>

#include "nodes/Runners.hpp"
#include "zelvio/pipeline/ParentPipeline.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace emulator {
namespace {

// The smallest parent a library node needs to run outside a host pipeline.
class DevicePipeline final : public ParentPipeline, public std::enable_shared_from_this<DevicePipeline> {
   public:
    // Output queues are made while the device wires the schema, so this parent never counts as built.
    bool isBuilt() const override {
        return false;
    }
    void adoptSubtree(const std::shared_ptr<Node>& node) override {
        node->setParentPipeline(weak_from_this());
        for(const auto& child : node->getAllNodes()) child->setParentPipeline(weak_from_this());
    }
    void add(const std::shared_ptr<Node>& node) override {
        nodes_.push_back(node);
        adoptSubtree(node);
    }
    std::vector<std::shared_ptr<Node>> getTopLevelNodes() const override {
        return nodes_;
    }
    void registerOutputQueue(const std::shared_ptr<MessageQueue>& queue) override {
        queues_.push_back(queue);
    }
    std::shared_ptr<Device> getInputSourceDevice(const Node::Input&) const override {
        return nullptr;
    }
    std::vector<std::uint8_t> loadResourceCwd(const std::filesystem::path&, const std::filesystem::path&, bool) override {
        return {};
    }
    LockingQueue<std::function<void()>>& getTaskQueue() override {
        return tasks_;
    }
    void stop() override {
        for(const auto& queue : queues_) queue->close();
        tasks_.close();
    }

   private:
    std::vector<std::shared_ptr<Node>> nodes_;
    std::vector<std::shared_ptr<MessageQueue>> queues_;
    LockingQueue<std::function<void()>> tasks_;
};

class LibraryNodeRunner final : public NodeRunner {
   public:
    LibraryNodeRunner(std::shared_ptr<ThreadedNode> node) : node_(std::move(node)), parent_(std::make_shared<DevicePipeline>()) {
        node_->id = 0;
        parent_->add(node_);
    }
    ~LibraryNodeRunner() override {
        LibraryNodeRunner::stop();
    }

    std::shared_ptr<MessageQueue> input(const PortKey& port) override {
        Node::Input* in = node_->getInputRef(port.first, port.second);
        if(in == nullptr) {
            if(auto* map = node_->getInputMapRef(port.first)) in = &(*map)[port.second];
        }
        // The queue lives inside the node; the alias keeps the node alive as long as it is used.
        return in == nullptr ? nullptr : std::shared_ptr<MessageQueue>(node_, in);
    }

    bool connect(const PortKey& port, std::shared_ptr<MessageQueue> consumer) override {
        Node::Output* out = node_->getOutputRef(port.first, port.second);
        if(out == nullptr) {
            if(auto* map = node_->getOutputMapRef(port.first)) out = &(*map)[port.second];
        }
        if(out == nullptr) return false;
        // The node's own output queue hands every message straight on, on the node's thread.
        auto queue = out->createOutputQueue(1, false);
        queue->addCallback([consumer](std::shared_ptr<ADatatype> message) {
            try {
                consumer->send(message);
            } catch(const MessageQueue::QueueException&) {
                // The consumer stopped first.
            }
        });
        consumers_.push_back(std::move(consumer));
        return true;
    }

    void start() override {
        node_->start();
    }

    void stop() override {
        if(stopped_) return;
        stopped_ = true;
        for(const auto& consumer : consumers_) consumer->close();
        node_->stop();
        parent_->stop();
        node_->wait();
    }

   private:
    std::shared_ptr<ThreadedNode> node_;
    std::shared_ptr<DevicePipeline> parent_;
    std::vector<std::shared_ptr<MessageQueue>> consumers_;
    bool stopped_ = false;
};

template <typename NodeType, typename PropertiesType>
std::unique_ptr<NodeRunner> makeLibraryNode(const NodeSpec& spec) {
    std::shared_ptr<NodeType> node;
    if constexpr(std::is_constructible_v<NodeType, std::unique_ptr<PropertiesType>>) {
        // Nodes that derive state from their properties at construction (the gate's first command).
        node = std::make_shared<NodeType>(std::make_unique<PropertiesType>(decodeProperties<PropertiesType>(spec)));
    } else {
        node = std::make_shared<NodeType>();
        node->properties = decodeProperties<PropertiesType>(spec);
    }
    node->setRunOnHost(true);
    return std::make_unique<LibraryNodeRunner>(node);
}

}  // namespace

void addHostNodeRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["Sync"] = [](const NodeSpec& spec, RunnerContext&) { return makeLibraryNode<node::Sync, SyncProperties>(spec); };
    factories["MessageDemux"] = [](const NodeSpec& spec, RunnerContext&) { return makeLibraryNode<node::MessageDemux, MessageDemuxProperties>(spec); };
    factories["Gate"] = [](const NodeSpec& spec, RunnerContext&) { return makeLibraryNode<node::Gate, GateProperties>(spec); };
    factories["BenchmarkIn"] = [](const NodeSpec& spec, RunnerContext&) { return makeLibraryNode<node::BenchmarkIn, BenchmarkInProperties>(spec); };
    factories["BenchmarkOut"] = [](const NodeSpec& spec, RunnerContext&) { return makeLibraryNode<node::BenchmarkOut, BenchmarkOutProperties>(spec); };
}

}  // namespace emulator
}  // namespace zel
