// The handle of a child node that a node creates, adds and registers in its constructor.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "zelvio/pipeline/DeviceNode.hpp"

namespace zel {

template <typename T>
class Subnode {
   public:
    /// Creates the child unless the parent was made from ready properties; registers the handle
    /// with the parent either way.
    Subnode(Node& parent, std::string alias) {
        if(!parent.isCreatedFromProperties()) {
            auto child = std::make_shared<T>();
            child->setAlias(alias);
            if constexpr(std::is_base_of_v<DeviceNode, T>) {
                if(auto* device = dynamic_cast<DeviceNode*>(&parent)) {
                    child->setDevice(device->getDevice());
                } else if constexpr(!std::is_base_of_v<HostRunnable, T>) {
                    // Such a child could only run on a device, and only a device node has one to give.
                    throw std::runtime_error("The parent node of a non HostRunnable DeviceNode must be a DeviceNode");
                }
            }
            node_ = child;
            parent.add(node_);
            child->buildInternal();
        }
        parent.setNodeRefs(std::move(alias), &node_);
    }
    Subnode(const Subnode&) = delete;
    Subnode& operator=(const Subnode&) = delete;

    T* operator->() const {
        return static_cast<T*>(node_.get());
    }
    T& operator*() const {
        return *static_cast<T*>(node_.get());
    }
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(node_);
    }

   private:
    std::shared_ptr<Node> node_;
};

}  // namespace zel
