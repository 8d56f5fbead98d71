// A stand-in for the pipeline: adopts nodes, counts stops, keeps output queues and tasks.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "zelvio/pipeline/ParentPipeline.hpp"

namespace zel {
namespace test {

// Adds nodes to a list, numbers those without an id, and points each one back at this pipeline
// through a weak pointer. Tests create it with std::make_shared, because weak_from_this() gives an
// empty pointer on an object that no shared_ptr owns. Its stop() walks the same list, then closes
// the registered queues and the tasks.
class TestPipeline : public ParentPipeline, public std::enable_shared_from_this<TestPipeline> {
   public:
    bool isBuilt() const override {
        return built;
    }
    void adoptSubtree(const std::shared_ptr<Node>& node) override {
        adopt(node);
        for(const auto& child : node->getAllNodes()) adopt(child);
    }
    void add(const std::shared_ptr<Node>& node) override {
        nodes.push_back(node);
        adoptSubtree(node);
    }
    std::vector<std::shared_ptr<Node>> getTopLevelNodes() const override {
        return nodes;
    }
    void registerOutputQueue(const std::shared_ptr<MessageQueue>& queue) override {
        outputQueues.push_back(queue);
    }
    std::shared_ptr<Device> getInputSourceDevice(const Node::Input&) const override {
        return nullptr;
    }
    std::vector<std::uint8_t> loadResourceCwd(const std::filesystem::path&, const std::filesystem::path&, bool) override {
        return {};
    }
    LockingQueue<std::function<void()>>& getTaskQueue() override {
        return tasks;
    }
    void stop() override {
        // Counts before anything is stopped, so a test that sees stops reach 1 must still wait for
        // its node.
        ++stops;
        for(const auto& n : nodes) {
            n->stop();
            for(const auto& child : n->getAllNodes()) child->stop();
        }
        for(const auto& q : outputQueues) q->close();
        tasks.close();
    }

    bool built = false;
    std::vector<std::shared_ptr<Node>> nodes;
    std::vector<std::shared_ptr<MessageQueue>> outputQueues;
    LockingQueue<std::function<void()>> tasks;
    std::atomic<int> stops{0};

   private:
    void adopt(const std::shared_ptr<Node>& node) {
        // An id set beforehand, such as 3, is kept and does not advance nextId; the first
        // unnumbered node gets 0.
        if(node->id == -1) node->id = nextId++;
        node->setParentPipeline(weak_from_this());
    }
    Node::Id nextId = 0;
};

}  // namespace test
}  // namespace zel
