// Buffers for message payloads that many outgoing frames share: a buffer comes back to the pool when
// the last frame holding it was written, so the next broadcast copies into memory that is already
// mapped and warm instead of a fresh allocation (for large messages the fresh pages cost more than
// the copy itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel::foxglove {

class PayloadPool {
   public:
    /// At most this many idle buffers are kept; more returning buffers are freed.
    static constexpr std::size_t MaxIdle = 2;

    /// A buffer holding a copy of `size` bytes at `data`, shared by whoever keeps the pointer; it
    /// returns to the pool (or is freed, when the pool is gone or full) when the last share goes.
    std::shared_ptr<const std::string> copy(const std::uint8_t* data, std::size_t size) {
        std::unique_ptr<std::string> buffer = take(size);
        buffer->assign(reinterpret_cast<const char*>(data), size);
        std::weak_ptr<State> home = state;
        return std::shared_ptr<const std::string>(buffer.release(), [home](const std::string* done) {
            std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
            if(const auto pool = home.lock()) pool->giveBack(std::move(owned));
        });
    }

    /// Idle buffers now held (for tests).
    std::size_t idle() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->idle.size();
    }

   private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<std::string>> idle;

        void giveBack(std::unique_ptr<std::string> buffer) {
            std::lock_guard<std::mutex> lock(mutex);
            if(idle.size() < MaxIdle) idle.push_back(std::move(buffer));
        }
    };

    /// An idle buffer, preferably one large enough for `size` bytes, else a new one.
    std::unique_ptr<std::string> take(std::size_t size) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if(state->idle.empty()) return std::make_unique<std::string>();
        auto chosen = state->idle.begin();
        for(auto it = state->idle.begin(); it != state->idle.end(); ++it) {
            if((*it)->capacity() >= size) {
                chosen = it;
                break;
            }
        }
        std::unique_ptr<std::string> buffer = std::move(*chosen);
        state->idle.erase(chosen);
        return buffer;
    }

    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace zel::foxglove
