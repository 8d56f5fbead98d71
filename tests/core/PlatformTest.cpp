// Platform utilities, the joining thread, UUIDs and the telemetry switch.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformTest.hpp"
#include "utility/PlatformDetail.hpp"
#include "zelvio/utility/Platform.hpp"
#include "zelvio/utility/Telemetry.hpp"
#include "zelvio/utility/Uuid.hpp"

namespace fs = std::filesystem;
using zel::test::TempDir;
using zel::test::runCommand;

TEST(SplitList, CutsAtWholeDelimitersAndTrims) {
    struct Case {
        const char* why;
        std::string text, delimiter;
        std::vector<std::string> items;
    };
    // Empty text gives no items at all, while a lone delimiter gives two empty ones. Matching runs
    // from the left and continues after each match: in "a:::b" the first two colons are the
    // delimiter and the third stays with "b".
    const std::vector<Case> cases{
        {"empty text", "", ",", {}},
        {"lone delimiter", ",", ",", {"", ""}},
        {"blanks around items", " a ,\tb\n, c ", ",", {"a", "b", "c"}},
        {"no delimiter", "abc", ",", {"abc"}},
        {"white-space item stays", "a, ,b,", ",", {"a", "", "b", ""}},
        {"multi-character delimiter", "a::b:c::", "::", {"a", "b:c", ""}},
        {"occurrences never overlap", "a:::b", "::", {"a", ":b"}},
        {"empty delimiter ends", " a,b ", "", {"a,b"}},
    };
    for(const auto& c : cases) EXPECT_EQ(zel::utility::splitList(c.text, c.delimiter), c.items) << c.why;
}

TEST(Platform, IPv4TextAndBinary) {
    for(const char* text : {"0.0.0.0", "1.2.3.4", "192.168.10.255", "255.255.255.255"}) {
        EXPECT_TRUE(zel::platform::isIPv4Address(text));
        EXPECT_EQ(zel::platform::getIPv4AddressAsString(zel::platform::getIPv4AddressAsBinary(text)), text);
    }
    // Copying the integer into bytes shows its memory layout whatever the host's byte order; on a
    // little-endian machine the same value reads as 0x04030201.
    const std::uint32_t binary = zel::platform::getIPv4AddressAsBinary("1.2.3.4");
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &binary, 4);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{1, 2, 3, 4})) << "network order in memory";
    for(const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4 ", "a.b.c.d", "::1"}) {
        EXPECT_EQ(zel::platform::getIPv4AddressAsBinary(bad), 0u) << bad;
        EXPECT_FALSE(zel::platform::isIPv4Address(bad)) << bad;
    }
}

TEST(Platform, LocalAddressSkipsLoopback) {
    // Oracle: the system's own address listing.
    const std::string listing = runCommand("ip -4 -o addr show 2>/dev/null | awk '$2 !~ /^lo/ {split($4, a, \"/\"); print a[1]}'");
    const std::string address = zel::platform::getLocalIpAddress();
    EXPECT_TRUE(zel::platform::isIPv4Address(address));
    // With no address outside the loopback interface the function falls back to 127.0.0.1.
    // Otherwise any of the listed addresses will do, as a machine may have several.
    if(listing.empty()) {
        EXPECT_EQ(address, "127.0.0.1");
    } else {
        EXPECT_NE(listing.find(address), std::string::npos) << listing;
    }
}

TEST(Platform, OsVersionFromOsRelease) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string content;
        std::string version;
    };
    const std::vector<Case> cases{
        {"VERSION wins whatever the order", "PRETTY_NAME=\"Pretty\"\nVERSION=\"12 (bookworm)\"\n", "12 (bookworm)"},
        {"only VERSION_ID, quotes removed", "VERSION_ID=\"12\"\n", "12"},
        {"empty quoted VERSION falls through", "VERSION=\"\"\nVERSION_CODENAME=bookworm\n", "bookworm"},
        {"single quotes stay, keys are case-sensitive", "version=x\nPRETTY_NAME='P'\n", "'P'"},
        {"later line replaces earlier", "VERSION=1\nVERSION=2\n", "2"},
        {"nothing useful", "NAME=Debian\nnoequals\n", "Linux"},
    };
    for(const auto& c : cases) {
        const fs::path file = dir.path() / "os-release";
        // The temporary stream closes at the end of this statement, so the content is on file
        // before it is read. Opening it also empties the file left by the previous case.
        std::ofstream(file) << c.content;
        EXPECT_EQ(zel::platform::detail::readOsVersion(file), c.version) << c.why;
    }
    // A file that cannot be found gives the same fallback as one without a useful key.
    EXPECT_EQ(zel::platform::detail::readOsVersion(dir.path() / "missing"), "Linux");
    EXPECT_FALSE(zel::platform::getOSVersion().empty());
    EXPECT_EQ(zel::platform::getOSPlatform(), "Linux");
}

TEST(Platform, CacheDirectoryChoice) {
    struct Case {
        const char* why;
        const char* cacheDir;
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    // The explicit setting is used unchanged, even when relative, while the XDG and home folders
    // get the product folder appended. A null entry means unset, which is tested apart from an
    // empty value.
    const std::vector<Case> cases{
        {"explicit setting, as given", "rel/cache", "/xdg", "/home/u", "rel/cache"},
        {"empty setting counts as unset", "", "/xdg", "/home/u", "/xdg/zelvio"},
        {"home fallback", nullptr, "", "/home/u", "/home/u/.cache/zelvio"},
        {"working directory last, without the product folder", nullptr, nullptr, nullptr, fs::current_path() / ".cache"},
    };
    // A null value removes the variable; the final 1 makes setenv overwrite what an earlier case
    // left.
    const auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    for(const auto& c : cases) {
        set("ZELVIO_CACHE_DIR", c.cacheDir);
        set("XDG_CACHE_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(zel::platform::getZelCacheDir(), c.expected) << c.why;
    }
}

// New private folders in the user's temporary folder; a TMPDIR that is no absolute path is not one.
TEST(Platform, TempPathsAreNewPrivateFolders) {
    const char* saved = std::getenv("TMPDIR");
    // Copied at once, because later setenv calls may invalidate the text getenv points to. The
    // pointer itself is afterwards used just to tell unset from set.
    const std::string before = saved != nullptr ? saved : "";
    // The process id keeps test processes running side by side out of each other's folder. The
    // path is worked out before TMPDIR is changed.
    const fs::path mine = fs::temp_directory_path() / ("zel_tmpdir_" + std::to_string(::getpid()));
    fs::create_directories(mine);
    struct Case {
        const char* why;
        std::optional<std::string> tmpdir;
        std::string expectedPrefix;
    };
    // The optional separates an unset TMPDIR from an empty one. The last two cases expect the same
    // prefix, so a trailing slash must not be doubled.
    const std::vector<Case> cases = {
        {"unset: /tmp", std::nullopt, "/tmp/zelvio_"},
        {"empty: /tmp", std::string(), "/tmp/zelvio_"},
        {"relative: /tmp", std::string("relative/dir"), "/tmp/zelvio_"},
        {"an absolute folder", mine.string(), mine.string() + "/zelvio_"},
        {"an absolute folder with a trailing slash", mine.string() + "/", mine.string() + "/zelvio_"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.tmpdir ? setenv("TMPDIR", c.tmpdir->c_str(), 1) : unsetenv("TMPDIR");
        // Two calls under the same setting must give different folders, both already created.
        const fs::path a = zel::platform::getTempPath();
        const fs::path b = zel::platform::getTempPath();
        EXPECT_NE(a, b);
        for(const auto& p : {a, b}) {
            EXPECT_EQ(p.string().back(), '/');
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(p.string().rfind(c.expectedPrefix, 0), 0u) << p;
            struct stat info {};
            ASSERT_EQ(stat(p.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // The mask drops the file-type bits and leaves the access bits: the owner may do
            // everything, group and others nothing.
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            fs::remove(p);
        }
    }
    // Puts back the earlier state, and a variable that was unset is removed again instead of being
    // set to empty text.
    saved != nullptr ? setenv("TMPDIR", before.c_str(), 1) : unsetenv("TMPDIR");
    fs::remove_all(mine);
}

TEST(Platform, PathChecksAndListing) {
    TempDir dir;
    const fs::path file = dir.path() / "file.bin";
    std::ofstream(file) << "x";
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink(file, dir.path() / "link.bin");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "subLink");
    // The link itself exists but its target does not. Checks that follow links therefore report it
    // as missing.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

    // With true as second argument the path must also be a directory, so the same file passes the
    // first check and fails the second.
    EXPECT_TRUE(zel::platform::checkPathExists(file, false));
    EXPECT_FALSE(zel::platform::checkPathExists(file, true));
    EXPECT_TRUE(zel::platform::checkPathExists(dir.path() / "subLink", true)) << "links are followed";
    EXPECT_FALSE(zel::platform::checkPathExists(dir.path() / "dangling", false));
    EXPECT_FALSE(zel::platform::checkPathExists(dir.path() / "missing", false));
    EXPECT_TRUE(zel::platform::checkReadPermissions(file));
    EXPECT_TRUE(zel::platform::checkWritePermissions(file));
    EXPECT_FALSE(zel::platform::checkReadPermissions(dir.path() / "missing"));
    EXPECT_FALSE(zel::platform::checkWritePermissions(dir.path() / "missing"));

    auto names = zel::platform::getFilenamesInDirectory(dir.path());
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // Of the five entries two are listed: the file and the link to it. The folder, the link to the
    // folder and the dangling link are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"file.bin", "link.bin"}));
    try {
        zel::platform::getFilenamesInDirectory(file);
        // Reached only if no exception came; the handler below then compares the whole message,
        // path included.
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Path does not exist or is not a directory: " + file.string());
    }

    // An absolute second path replaces the first instead of being appended, as with the `/`
    // operator of std::filesystem.
    EXPECT_EQ(zel::platform::joinPaths("/a/b", "/c"), fs::path("/c"));
    EXPECT_EQ(zel::platform::joinPaths("/a/b/", "c"), fs::path("/a/b/c"));
    EXPECT_EQ(zel::platform::joinPaths("a", "c"), fs::path("a/c"));
    EXPECT_EQ(zel::platform::getDirFromPath("/a/b/c.txt"), fs::path("/a/b"));
    // After a trailing slash the last component is empty, so only the slash goes and "/a/b" stays
    // whole. A relative path, as on the next line, is resolved against the working directory.
    EXPECT_EQ(zel::platform::getDirFromPath("/a/b/"), fs::path("/a/b"));
    EXPECT_EQ(zel::platform::getDirFromPath("x/y.txt"), fs::current_path() / "x");
}

TEST(JoiningThread, JoinsOnDestructionAndReassignment) {
    std::atomic<int> finished{0};
    const auto work = [&finished] {
        // The pause keeps the thread busy well after its construction, so a destructor that did
        // not wait would leave the counter at 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++finished;
    };
    {
        zel::JoiningThread thread(work);
    }
    EXPECT_EQ(finished.load(), 1) << "destruction waits for the thread";
    zel::JoiningThread thread(work);
    thread = zel::JoiningThread(work);
    // The first thread of this test and the one replaced here make 2. The new thread is already
    // running and may have finished as well, hence "at least".
    EXPECT_GE(finished.load(), 2) << "assignment joined the earlier thread first";
    thread.join();
    EXPECT_EQ(finished.load(), 3);
}

TEST(JoiningThread, ThreadNamesWithinTheSystemLimit) {
    // Declared before the thread, so it outlives it: the thread reads this flag until it is
    // joined.
    std::atomic<bool> release{false};
    zel::JoiningThread thread([&release] {
        while(!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const auto nameOf = [&thread] {
        // Larger than the 16 bytes Linux allows for a thread name with its terminating zero, so a
        // name is never cut short here.
        char name[64] = {};
        pthread_getname_np(thread.native_handle(), name, sizeof(name));
        return std::string(name);
    };
    // Fifteen characters and the terminating zero fill the 16 bytes exactly. The next name has
    // sixteen characters, would need 17 bytes and is refused.
    zel::platform::setThreadName(thread, "fifteen-bytes15");
    EXPECT_EQ(nameOf(), "fifteen-bytes15");
    zel::platform::setThreadName(thread, "sixteen-bytes-16");
    EXPECT_EQ(nameOf(), "fifteen-bytes15") << "a refused name leaves the old one";
    // Needed before the scope ends: the thread's destructor waits for it, and the thread loops
    // until this is set.
    release = true;
}

TEST(Uuid, VersionSevenTextWithTheCurrentTime) {
    // Clock readings before and after the call enclose the time stored in the UUID, all three in
    // whole milliseconds.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string uuid = zel::utility::generateUuidV7();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Stops here on a wrong length, because the checks below use fixed positions.
    ASSERT_EQ(uuid.size(), 36u);
    for(std::size_t i = 0; i < uuid.size(); ++i) {
        if(i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
        }
    }
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the variant's two top bits are 10, leaving 8, 9, a or b as its digit.
    EXPECT_EQ(uuid[14], '7');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    // The first 48 bits are the time: eight hex digits, then four more after the dash at position
    // 8.
    const long long millis = std::stoll(uuid.substr(0, 8) + uuid.substr(9, 4), nullptr, 16);
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    // Independent reading of the version and variant fields.
    EXPECT_EQ(runCommand("/usr/bin/python3 -c \"import uuid,sys; u=uuid.UUID('" + uuid + "'); print(u.version, u.variant == uuid.RFC_4122)\""), "7 True\n");
}

TEST(Uuid, ManyThreadsNeverCollide) {
    constexpr int Threads = 8, PerThread = 2000;
    std::vector<std::vector<std::string>> results(Threads);
    {
        // Leaving this scope destroys the vector and so joins the threads, before the results are
        // read below.
        std::vector<zel::JoiningThread> threads;
        for(int t = 0; t < Threads; ++t) {
            // Each thread appends to its own list and the outer vector keeps its size, so no lock
            // is needed. The index is captured by value because the loop goes on changing it.
            threads.emplace_back([&results, t] {
                for(int i = 0; i < PerThread; ++i) results[t].push_back(zel::utility::generateUuidV7());
            });
        }
    }
    std::set<std::string> unique;
    for(const auto& list : results) unique.insert(list.begin(), list.end());
    // A set drops repeated values, so one collision among the 16000 UUIDs would make it smaller.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(Threads * PerThread));
}

TEST(Telemetry, SwitchAndFacade) {
    struct Case {
        const char* value;
        bool enabled;
    };
    // Case and surrounding blanks do not matter, as " False " shows. Telemetry stays on for text
    // that is not a known "off" word, such as "disabled", and for an empty or unset variable.
    const std::vector<Case> cases{{" False ", false}, {"OFF", false}, {"no", false}, {"0", false}, {"disabled", true}, {"1", true}, {"", true}, {nullptr, true}};
    for(const auto& c : cases) {
        c.value ? setenv("ZELVIO_TELEMETRY", c.value, 1) : unsetenv("ZELVIO_TELEMETRY");
        EXPECT_EQ(zel::utility::Telemetry::isTelemetryEnabled(), c.enabled) << (c.value ? c.value : "<unset>");
    }
    auto& telemetry = zel::utility::Telemetry::getInstance();
    EXPECT_EQ(&telemetry, &zel::utility::Telemetry::getInstance());
    // Nothing is checked after this point; repeated initialization and events with and without
    // data just have to return without an exception.
    telemetry.init();
    telemetry.init();
    telemetry.event("zelvio_test", nlohmann::json::array({1, 2}));
    telemetry.event("zelvio_test");
}
