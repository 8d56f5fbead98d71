// What record and replay ask of a node whose output can be recorded and fed back in its place.
#pragma once

#include <stdexcept>
#include <string>

#include "zelvio/pipeline/Node.hpp"

namespace zel {

class SourceNode {
   public:
    struct NodeRecordParams {
        /// Recorded as a video stream rather than as raw messages.
        bool video = false;
        /// The name the recording is stored and looked up under.
        std::string name;
    };

    virtual ~SourceNode() = default;

    // A source node overrides the hooks it supports; the others refuse.
    virtual NodeRecordParams getNodeRecordParams() const {
        throw std::runtime_error("Not implemented");
    }
    virtual Node::Output& getRecordOutput() {
        throw std::runtime_error("Not implemented");
    }
    virtual Node::Input& getReplayInput() {
        throw std::runtime_error("Not implemented");
    }
};

}  // namespace zel
