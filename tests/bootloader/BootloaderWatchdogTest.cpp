// The bootloader watchdog's rules with its times shortened: the monitor closes the link once no
// keep-alive has gone out for the tolerance, and after each start it waits the grace on top. The
// fake link stamps every keep-alive it takes and the moment it is told to close; the bounds below
// follow from the rules alone (the lower ones are exact, the upper ones only show that the grace
// was not added again and leave seconds for a loaded machine).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "device/BootloaderWatchdog.hpp"
#include "support/Wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short, but with the grace far above the tolerance so a grace given where it is not due shows.
zel::BootloaderWatchdogTiming shortTiming() {
    zel::BootloaderWatchdogTiming timing;
    timing.keepAlivePeriod = milliseconds(10);
    timing.monitorPeriod = milliseconds(20);
    timing.tolerance = milliseconds(300);
    timing.startGrace = milliseconds(3000);
    timing.endPause = milliseconds(0);
    return timing;
}

// A device whose watchdog stream opens or not, and which takes `taken` keep-alives before its
// stream stops draining: the next write then waits until the link is closed, as a real one does.
class FakeWatchdogLink final : public zel::BootloaderWatchdogLink {
   public:
    FakeWatchdogLink(bool opens, int taken) : opens_(opens), taken_(taken) {}

    void open() override {
        if(!opens_) throw std::runtime_error("no watchdog stream");
    }
    void keepAlive() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if(taken_ > 0) {
            --taken_;
            lastKeepAlive_ = Clock::now();
            return;
        }
        changed_.wait(lock, [&] { return closed_ || released_; });
        throw std::runtime_error("link closed");
    }
    void finish() override {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    void missed() override {
        std::lock_guard<std::mutex> lock(mutex_);
        missedAt_ = Clock::now();
        closed_ = true;
        changed_.notify_all();
    }

    // Lets a waiting keep-alive fail, so a failed test can still stop the watchdog.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::optional<Clock::time_point> missedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return missedAt_;
    }
    std::optional<Clock::time_point> lastKeepAlive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastKeepAlive_;
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

   private:
    const bool opens_;
    int taken_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool released_ = false;
    bool finished_ = false;
    std::optional<Clock::time_point> missedAt_;
    std::optional<Clock::time_point> lastKeepAlive_;
};

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct SilenceCase {
    const char* name;
    bool opens;
    int taken;
    const char* why;
};

// When no keep-alive ever goes out, the link lives at least grace + tolerance from the start.
TEST(BootloaderWatchdog, LinkWithoutAnyKeepAliveIsClosedOnlyAfterTheGraceAndTheTolerance) {
    const SilenceCase cases[] = {
        {"stream never opens", false, 0, "the keep-alive thread ends at once; only the monitor is left"},
        {"first keep-alive never taken", true, 0, "the first write waits on a device that never drains the stream"},
    };
    const auto timing = shortTiming();
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        auto link = std::make_shared<FakeWatchdogLink>(c.opens, c.taken);
        zel::BootloaderWatchdog watchdog(timing);
        const auto started = Clock::now();
        watchdog.start(link);
        const bool missed = zel::test::waitUntil([&] { return link->missedAt().has_value(); });
        link->release();
        ASSERT_TRUE(missed) << "the monitor never closed a silent link";
        EXPECT_FALSE(watchdog.active());
        EXPECT_GE(msBetween(started, *link->missedAt()), static_cast<double>((timing.startGrace + timing.tolerance).count()));
        watchdog.stop();
        EXPECT_EQ(link->finished(), c.opens) << "only a stream that opened is told to reset";
    }
}

// Keep-alives that stop later get the tolerance alone: the grace belongs to the start.
TEST(BootloaderWatchdog, KeepAlivesThatStopAreMissedAfterTheToleranceWithoutAnotherGrace) {
    const auto timing = shortTiming();
    auto link = std::make_shared<FakeWatchdogLink>(true, 5);
    zel::BootloaderWatchdog watchdog(timing);
    watchdog.start(link);
    const bool missed = zel::test::waitUntil([&] { return link->missedAt().has_value(); });
    link->release();
    ASSERT_TRUE(missed);
    ASSERT_TRUE(link->lastKeepAlive().has_value());
    const double quiet = msBetween(*link->lastKeepAlive(), *link->missedAt());
    EXPECT_GE(quiet, static_cast<double>(timing.tolerance.count())) << "closed before the tolerance had passed";
    EXPECT_LT(quiet, static_cast<double>((timing.tolerance + timing.startGrace).count())) << "the start grace was given again";
    watchdog.stop();
    EXPECT_TRUE(link->finished()) << "a stream that carried keep-alives is told to reset";
}

// Each start gives its own grace: a watchdog stopped and started again on a silent link waits
// grace + tolerance from the second start, not from the first.
TEST(BootloaderWatchdog, EveryStartGivesItsOwnGrace) {
    const auto timing = shortTiming();
    zel::BootloaderWatchdog watchdog(timing);
    auto first = std::make_shared<FakeWatchdogLink>(true, 1000000);
    watchdog.start(first);
    ASSERT_TRUE(zel::test::waitUntil([&] { return first->lastKeepAlive().has_value(); }));
    watchdog.stop();
    EXPECT_TRUE(first->finished());
    EXPECT_FALSE(first->missedAt().has_value()) << "a link whose keep-alives flow is never closed";
    EXPECT_FALSE(watchdog.active());
    EXPECT_THROW(
        {
            zel::BootloaderWatchdog running(timing);
            running.start(std::make_shared<FakeWatchdogLink>(true, 1000000));
            running.start(std::make_shared<FakeWatchdogLink>(true, 1000000));
        },
        std::runtime_error)
        << "a second start while the threads run";

    auto second = std::make_shared<FakeWatchdogLink>(false, 0);
    const auto restarted = Clock::now();
    watchdog.start(second);
    EXPECT_TRUE(watchdog.active());
    ASSERT_TRUE(zel::test::waitUntil([&] { return second->missedAt().has_value(); }));
    EXPECT_GE(msBetween(restarted, *second->missedAt()), static_cast<double>((timing.startGrace + timing.tolerance).count()));
    watchdog.stop();
}

}  // namespace
