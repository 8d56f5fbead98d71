// File and folder locks against another process's fcntl lock and against other threads.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PlatformTest.hpp"
#include "zelvio/utility/FileLock.hpp"
#include "zelvio/utility/FolderLock.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"

using zel::test::errorOf;

namespace fs = std::filesystem;
using zel::platform::FileLock;
using zel::platform::FolderLock;
using zel::test::runCommand;
using zel::test::TempDir;

namespace {

// Asks, from a second process, for a non-blocking fcntl write lock on the file.
std::string probeFromOtherProcess(const fs::path& file) {
    return runCommand("/usr/bin/python3 -c \"import fcntl\ntry:\n    f = open('" + file.string()
                      + "', 'r+'); fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB); print('free')\nexcept OSError:\n    print('busy')\"");
}

// Starts `lock` on another thread and tells whether it is still waiting after a short while.
template <typename Lock>
bool staysBlocked(std::thread& thread, std::atomic<bool>& acquired, Lock lock) {
    thread = std::thread([&acquired, lock] {
        auto held = lock();
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return !acquired;
}

}  // namespace

TEST(FileLock, ExcludesAnotherProcess) {
    TempDir dir;
    const fs::path file = dir.path() / "model.lock";
    {
        auto held = FileLock::lock(file, true);
        EXPECT_TRUE(held->holding());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(probeFromOtherProcess(file), "busy\n");
    }
    EXPECT_TRUE(fs::exists(file)) << "the lock file stays";
    EXPECT_EQ(probeFromOtherProcess(file), "free\n");

    // The other way round: a process holds the lock, writes a marker and only then lets go.
    const fs::path marker = dir.path() / "released";
    FILE* holder = popen(("/usr/bin/python3 -c \"import fcntl, time\nf = open('" + file.string()
                          + "', 'r+'); fcntl.lockf(f, fcntl.LOCK_EX); print('locked', flush=True); time.sleep(0.3); open('"
                          + marker.string() + "', 'w').close()\"")
                             .c_str(),
                         "r");
    ASSERT_NE(holder, nullptr);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof(line), holder), nullptr);
    ASSERT_STREQ(line, "locked\n");
    {
        auto held = FileLock::lock(file, false);
        EXPECT_TRUE(fs::exists(marker)) << "the lock was granted only after the other process let go";
    }
    pclose(holder);
}

TEST(FileLock, ThreadsTakeTurnsWhateverTheSpelling) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    const fs::path absolute = dir.path() / "sub" / "file";
    const fs::path other = dir.path() / "sub" / ".." / "sub" / "." / "file";
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "alias");
    const fs::path throughLink = dir.path() / "alias" / "file";
    std::ofstream(absolute) << "";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const fs::path relative = "sub/file";

    for(const auto& spelling : {absolute, other, throughLink, relative}) {
        auto held = FileLock::lock(absolute, false);
        std::atomic<bool> acquired{false};
        std::thread waiter;
        EXPECT_TRUE(staysBlocked(waiter, acquired, [spelling] { return FileLock::lock(spelling, false); })) << spelling;
        held.reset();
        waiter.join();
        EXPECT_TRUE(acquired) << spelling;
        // Had both spellings held the record lock, the release above would have dropped it for both.
        EXPECT_EQ(probeFromOtherProcess(absolute), "free\n");
    }
    fs::current_path(cwd);
}

// A process forks while another of its threads holds a lock (its telemetry's upload thread on the
// identity file, say): the child has no such thread, and its own lock of that file must still be
// granted once the parent lets go, instead of waiting for ever on a mutex nobody in it holds.
TEST(FileLock, AForkChildTakesALockAnotherParentThreadHeldAtTheFork) {
    TempDir dir;
    const fs::path file = dir.path() / "ids.json";
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        auto held = FileLock::lock(file, true);
        holding = true;
        while(!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while(!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const fs::path marker = dir.path() / "released";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if(child == 0) {
        // The record lock is the parent's: the child's lock waits for the parent to release it.
        auto held = FileLock::lock(file, false);
        _exit(fs::exists(marker) ? 0 : 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(marker) << "";
    release = true;
    holder.join();

    int status = 0;
    const bool ended = zel::test::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if(!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child's lock never returned";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got the lock before the parent let go";
}

TEST(FileLock, ConstructionAndOpenFailures) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FileLock::lock(missing, false); }), "File does not exist: " + missing.string());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path unreachable = dir.path() / "no-such-folder" / "file";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FileLock::lock(unreachable, true); }), "Failed to open file: " + unreachable.string());
    // The mutex was released: the same path can be tried again at once without a deadlock.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FileLock::lock(unreachable, true); }), "Failed to open file: " + unreachable.string());

    FileLock unlocked(missing, true);
    EXPECT_FALSE(unlocked.holding());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { unlocked.unlock(); }), "Failed to release lock on file: ");
    unlocked.lock();
    EXPECT_TRUE(unlocked.holding());
    unlocked.unlock();
    EXPECT_FALSE(unlocked.holding());
    EXPECT_NO_THROW(FileLock::lock(missing, false)) << "released explicitly, the lock is free again";
}

TEST(FolderLock, MarkerFileAndRefusals) {
    TempDir dir;
    {
        auto held = FolderLock::lock(dir.path());
        EXPECT_TRUE(held->holding());
        EXPECT_EQ(probeFromOtherProcess(dir.path() / ".folder_lock"), "busy\n");
    }
    EXPECT_TRUE(fs::exists(dir.path() / ".folder_lock"));
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FolderLock::lock(file); }), "Path is not a folder: " + file.string());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { FolderLock::lock(dir.path() / "missing"); }), "Folder does not exist: " + (dir.path() / "missing").string());
}
