// Shows every image frame it receives in a desktop window with its frame rate and latency; the
// key q stops the pipeline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/node/WindowSystem.hpp"

namespace zel {
namespace node {

class Display : public NodeCRTP<ThreadedHostNode, Display, true> {
   public:
    /// The name the node reports, shared with HostCamera.
    static constexpr const char* NAME = "HostNode";

    explicit Display(std::string name = "Display");

    /// Any message; only image frames are shown.
    Input input{*this, {"", "", true, 3, {{DatatypeEnum::Buffer, true}}, false}};

    /// Replaces the desktop windows (before the pipeline starts); null restores them.
    void setWindowSystem(std::shared_ptr<WindowSystem> windows);

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// Replaces the steady clock that times arrivals and latency (before the pipeline starts);
    /// null restores it.
    void setClock(Clock clock);

    /// Throws std::runtime_error when there is no display to show the frames on.
    void run() override;

   private:
    std::string name_;
    std::shared_ptr<WindowSystem> windows_;
    Clock clock_;
};

}  // namespace node
}  // namespace zel
