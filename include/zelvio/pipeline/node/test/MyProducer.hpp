// A minimal host node kept as an example: a three-byte buffer every 1.5 seconds.
#pragma once

#include "zelvio/pipeline/ThreadedNode.hpp"

namespace zel {
namespace node {
namespace test {

class MyProducer : public NodeCRTP<ThreadedHostNode, MyProducer, true> {
   public:
    static constexpr const char* NAME = "MyProducer";

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};

    void run() override;
};

}  // namespace test
}  // namespace node
}  // namespace zel
