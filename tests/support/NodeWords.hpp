// What one node says, wherever it runs: the device's records under the node's name, and the lines
// of the node's own logger when it runs on the host. For tests that check a node's words.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"

namespace zel {
namespace test {

// A node's own logger is protected: reached through a member pointer taken in a derived class.
struct LoggerAccess : ThreadedNode {
    using ThreadedNode::logger;
};

// The device's records are kept in a share of their own, since the device may still deliver one
// after the test is done with this object.
class NodeWords {
   public:
    NodeWords(Device& device, ThreadedNode& node, std::string source) {
        device.addLogCallback([records = records_, source = std::move(source)](LogMessage m) {
            if(m.source != source) return;
            std::lock_guard<std::mutex> lock(records->mutex);
            records->lines.push_back(m.text);
        });
        host_->set_pattern("%v");
        (node.*(&LoggerAccess::logger))->sinks().push_back(host_);
    }

    /// Whether a line containing `text` came before the deadline.
    bool said(const std::string& text, std::chrono::milliseconds within = 2 * patience()) const {
        return waitUntil([&] { return count(text) > 0; }, within);
    }

    /// How many lines so far contain `text`.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for(const auto& line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    std::string all() const {
        std::string text;
        for(const auto& line : lines()) text += line + "\n";
        return text;
    }

   private:
    struct Records {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    std::vector<std::string> lines() const {
        auto lines = host_->last_formatted();
        std::lock_guard<std::mutex> lock(records_->mutex);
        lines.insert(lines.end(), records_->lines.begin(), records_->lines.end());
        return lines;
    }

    std::shared_ptr<Records> records_ = std::make_shared<Records>();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> host_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

}  // namespace test
}  // namespace zel
