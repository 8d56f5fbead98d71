// Waiting in tests: every wait is for the event itself (a condition, a queue's message, a line in
// a log), bounded by one generous deadline that only a hang reaches. The deadline grows with
// ZELVIO_TEST_TIME_FACTOR, set by the test command for slow runs (sanitizers, a loaded machine).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace zel::test {

/// ZELVIO_TEST_TIME_FACTOR as a number (1 when unset or not a positive number).
inline double timeFactor() {
    static const double factor = [] {
        const char* text = std::getenv("ZELVIO_TEST_TIME_FACTOR");
        if(text == nullptr) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != text && value > 0.0 ? value : 1.0;
    }();
    return factor;
}

/// `base` stretched by the run's time factor: for a hang deadline handed to the product (a read
/// time-out in an environment variable, a connect time-out) that a slow run must not reach.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * timeFactor()));
}

/// The same in whole milliseconds as text, for the product's environment variables.
inline std::string scaledMs(long long baseMs) {
    return std::to_string(scaled(std::chrono::milliseconds(baseMs)).count());
}

/// The one deadline for an event a test expects: 10 s on a quiet machine, times the factor.
inline std::chrono::milliseconds patience() {
    return scaled(std::chrono::seconds(10));
}

/// Polls `condition` until it holds; false once `timeout` passed without it.
template <typename F>
bool waitUntil(F&& condition, std::chrono::milliseconds timeout = patience(), std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for(;;) {
        if(condition()) return true;
        if(std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(poll);
    }
}

/// Runs `call` on a thread of its own; false when it has not returned within `timeout` (the thread
/// is then left to finish, so a hang fails the test instead of the whole run).
template <typename F>
bool returnsWithin(F call, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    return returned.wait_for(timeout) == std::future_status::ready;
}

/// The next message of type T from a queue of the library (null when none came in time or the
/// next one is of another type).
template <typename T, typename Queue>
std::shared_ptr<T> nextMessage(Queue& queue, std::chrono::milliseconds timeout = patience()) {
    bool timedOut = false;
    return queue.template get<T>(timeout, timedOut);
}

/// The whole content of a text file (empty when it cannot be read): for failure messages.
inline std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Waits until the file at `path` (a log) contains `text`.
inline bool waitForLine(const std::string& path, const std::string& text, std::chrono::milliseconds timeout = patience()) {
    return waitUntil([&] { return fileText(path).find(text) != std::string::npos; }, timeout, std::chrono::milliseconds(20));
}

}  // namespace zel::test
