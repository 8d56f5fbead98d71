// The next message of a queue, or a failure naming what did not come: for tests that read a
// pipeline's outputs in turn.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/Wait.hpp"

namespace zel {
namespace test {

/// The next message of type T from a queue of the library, waiting up to `timeout`; throws
/// std::runtime_error naming `what` when none came in time or the next one is of another type.
template <typename T, typename Queue>
std::shared_ptr<T> expectMessage(Queue& queue, const std::string& what, std::chrono::milliseconds timeout = 2 * patience()) {
    bool timedOut = false;
    auto message = queue.template get<T>(timeout, timedOut);
    if(!message) throw std::runtime_error(what + (timedOut ? ": nothing arrived before the deadline" : ": a message of another type arrived"));
    return message;
}

}  // namespace test
}  // namespace zel
