// How the application feeds a node input from its own threads, through a hidden forwarding node.
#pragma once

#include <memory>

#include "zelvio/pipeline/ThreadedNode.hpp"

namespace zel {

class InputQueue {
   public:
    class InputQueueNode : public node::ThreadedHostNode {
       public:
        static constexpr const char* NAME = "InputQueue";

        InputQueueNode(unsigned maxSize, bool blocking);
        ~InputQueueNode() override;

        const char* getName() const override {
            return NAME;
        }
        bool isBuiltInNode() const override {
            return true;
        }
        void run() override;

        void send(const std::shared_ptr<ADatatype>& message);
        bool trySend(const std::shared_ptr<ADatatype>& message);

        Input input{*this, {"input", "", true, 16, {{DatatypeEnum::Buffer, true}}, false}};
        Output output{*this, {"output", "", {{DatatypeEnum::Buffer, true}}}};
    };

    InputQueue(unsigned maxSize = 16, bool blocking = false);

    void send(const std::shared_ptr<ADatatype>& message);
    bool trySend(const std::shared_ptr<ADatatype>& message);
    /// The hidden node; the pipeline runs it like any host node.
    std::shared_ptr<InputQueueNode> getNode() const {
        return node_;
    }

   private:
    std::shared_ptr<InputQueueNode> node_;
};

}  // namespace zel
