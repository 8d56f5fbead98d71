// Small nodes for the framework tests: a host node with a configurable loop and a sink of events.
#pragma once

#include <functional>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace test {

/// A host node whose loop the test supplies; named "Sync" so thread names are easy to predict.
class LoopNode : public NodeCRTP<node::ThreadedHostNode, LoopNode> {
   public:
    static constexpr const char* NAME = "Sync";
    std::function<void(LoopNode&)> body = [](LoopNode& self) {
        while(self.mainLoop()) self.in.get();
    };
    void run() override {
        body(*this);
    }
    Input in{*this, {"in", "", false, 8, {{DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

/// Collects every message sent to it, events included.
class SinkNode : public NodeCRTP<node::ThreadedHostNode, SinkNode> {
   public:
    static constexpr const char* NAME = "Sink";
    void run() override {}
    Input in{*this, {"in", "", false, 1000, {{DatatypeEnum::ADatatype, true}}, false}};
};

inline std::shared_ptr<Buffer> makeBuffer(std::int64_t seq = 0) {
    auto b = std::make_shared<Buffer>();
    b->setSequenceNum(seq);
    return b;
}

}  // namespace test
}  // namespace zel
