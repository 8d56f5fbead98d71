// What the node framework asks of the pipeline that adopted a node; the pipeline implements it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/LockingQueue.hpp"
#include "zelvio/pipeline/Node.hpp"

namespace zel {

class Device;

class ParentPipeline {
   public:
    virtual ~ParentPipeline() = default;

    /// Whether the graph has been built; queue creation and node removal are refused afterwards.
    virtual bool isBuilt() const = 0;
    /// Gives `node` and its descendants ids and makes them this pipeline's.
    virtual void adoptSubtree(const std::shared_ptr<Node>& node) = 0;
    /// Adds a top-level node (the hidden node of an input queue).
    virtual void add(const std::shared_ptr<Node>& node) = 0;
    virtual std::vector<std::shared_ptr<Node>> getTopLevelNodes() const = 0;
    /// Keeps an application output queue so that stopping the pipeline closes it.
    virtual void registerOutputQueue(const std::shared_ptr<MessageQueue>& queue) = 0;
    /// The device whose node feeds `input`, empty when none.
    virtual std::shared_ptr<Device> getInputSourceDevice(const Node::Input& input) const = 0;
    /// Resource bytes by URI, relative paths resolved against `workingDirectory`.
    virtual std::vector<std::uint8_t> loadResourceCwd(const std::filesystem::path& uri, const std::filesystem::path& workingDirectory, bool moveOutOfCache) = 0;
    /// Processing handed to the thread that runs the pipeline.
    virtual LockingQueue<std::function<void()>>& getTaskQueue() = 0;
    virtual void stop() = 0;
};

}  // namespace zel
