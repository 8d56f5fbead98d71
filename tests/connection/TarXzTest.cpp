// The tar.xz accessor and the background extraction task, on archives made by GNU tar and xz.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "utility/EmbeddedFiles.hpp"
#include "utility/LazyTarXz.hpp"
#include "zelvio/utility/TarXzAccessor.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Scratch folder owned by one test: inputs go under root/src, archives beside them. The path holds
// the process id, so test processes running side by side stay apart, but two live objects in one
// process would share it, and the second constructor would wipe the first one's files.
struct ArchiveDir {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("zel_tarxz_" + std::to_string(::getpid()));
    ArchiveDir() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "src");
    }
    ~ArchiveDir() {
        std::filesystem::remove_all(root);
    }
    // Writing the same name again replaces the content. The stream is a temporary, so it is
    // flushed and closed at the end of its statement, before a later tar command reads the file.
    void file(const std::string& name, const std::string& content) {
        std::filesystem::create_directories((root / "src" / name).parent_path());
        std::ofstream(root / "src" / name, std::ios::binary) << content;
    }
    // Packs `members` (in order; a name may repeat) with GNU tar and compresses with xz.
    Bytes pack(const std::string& members) {
        const auto out = root / "a.tar.xz";
        const auto cmd = "tar -C " + (root / "src").string() + " -cf - " + members + " | xz -c > " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// getFile tells a member without bytes from no member: comparing with Bytes{} requires a result
// that is present and empty, while EXPECT_FALSE requires none. Naming the folder index makes tar
// store index/ and its contents.
TEST(TarXzAccessor, ServesMembersByExactPath) {
    ArchiveDir dir;
    dir.file("index/index.html", "<html></html>");
    dir.file("empty.bin", "");
    const zel::TarXzAccessor accessor(dir.pack("index empty.bin"));
    EXPECT_EQ(accessor.getFile("index/index.html"), text("<html></html>"));
    EXPECT_EQ(accessor.getFile("empty.bin"), Bytes{});   // a member of size 0
    EXPECT_EQ(accessor.getFile("index/"), Bytes{});      // a directory member, no bytes
    EXPECT_FALSE(accessor.getFile("./index/index.html"));  // paths match exactly
    EXPECT_FALSE(accessor.getFile("index/index.html/"));
    EXPECT_FALSE(accessor.getFile("missing"));
}

TEST(TarXzAccessor, LaterMemberWithSamePathWins) {
    ArchiveDir dir;
    dir.file("a.txt", "first");
    // GNU tar can append only to an uncompressed archive, so the tar is built plain, extended with
    // -r and compressed last.
    const auto cmd = "tar -C " + (dir.root / "src").string() + " -cf " + (dir.root / "x.tar").string() + " a.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir.file("a.txt", "second, longer");
    const auto append = "tar -C " + (dir.root / "src").string() + " -rf " + (dir.root / "x.tar").string() + " a.txt && xz -c " +
                        (dir.root / "x.tar").string() + " > " + (dir.root / "x.tar.xz").string();
    ASSERT_EQ(std::system(append.c_str()), 0);
    std::ifstream in(dir.root / "x.tar.xz", std::ios::binary);
    // Braces are needed: with parentheses the line would declare a function instead of an
    // accessor.
    const zel::TarXzAccessor accessor{Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    EXPECT_EQ(accessor.getFile("a.txt"), text("second, longer"));
}

TEST(TarXzAccessor, DamagedArchives) {
    try {
        zel::TarXzAccessor accessor(text("this is not an archive"));
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not open archive file");
    }
    // A cut archive keeps what was read before the damage and answers nothing for the rest.
    ArchiveDir dir;
    dir.file("a", std::string(1000, 'a'));
    std::string big;
    // The product stays within int, at most 199999 * 7919 = 1583792081. The varied digits compress
    // far worse than the 1000 equal bytes of a, so half of the compressed file ends inside b.
    for(int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 104729);
    dir.file("b", big);
    auto bytes = dir.pack("a b");
    bytes.resize(bytes.size() / 2);
    const zel::TarXzAccessor accessor(bytes);
    EXPECT_EQ(accessor.getFile("a"), text(std::string(1000, 'a')));
    EXPECT_NE(accessor.getFile("b"), text(big));
}

namespace {

// State shared by the extraction task and its readers. The task works on these fields directly, so
// a Slot has to outlive the threads using it; members and error are read after the flag is set or
// the worker is joined.
struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::exception_ptr error;
    std::unordered_map<std::string, Bytes> members;

    void waitReady() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups and a flag set before the wait began, in which
        // case this returns at once.
        cv.wait(lock, [this] { return ready; });
    }
};

std::string bootloaderPackage() {
    return std::string("zelvio-bootloader-fwp-") + zel::embedded::BootloaderVersion + ".tar.xz";
}

}  // namespace

TEST(LazyTarXz, ExtractsOnlyListedMembersAndWakesWaiters) {
    Slot slot;
    static const std::array<const char*, 3> list = {"zelvio-bootloader-usb.cmd", "not-in-the-package", "zelvio-bootloader-eth.cmd"};
    const auto name = bootloaderPackage();
    auto task = zel::getLazyTarXzFunction<std::condition_variable, bool>(slot.mutex, slot.cv, slot.ready, slot.error, name.c_str(), list, slot.members);
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for(int i = 0; i < 4; ++i) waiters.emplace_back([&] {
        slot.waitReady();
        ++woken;
    });
    std::thread worker(task);
    worker.join();
    // A lost wake-up would show as a hang here. After the joins, woken and slot can be read
    // without the lock.
    for(auto& t : waiters) t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_FALSE(slot.error);
    EXPECT_EQ(slot.members.size(), 2u);  // the missing member is simply absent
    EXPECT_EQ(slot.members.count("not-in-the-package"), 0u);
    EXPECT_EQ(std::string(slot.members.at("zelvio-bootloader-usb.cmd").begin(), slot.members.at("zelvio-bootloader-usb.cmd").begin() + 4), "MA2x");
}

// A failing extraction never leaves its readers blocked: the failure is kept and the flag set.
TEST(LazyTarXz, FailureIsStoredAndWaitersWoken) {
    struct Case {
        std::string archive;
        std::string message;
    };
    // The first name has to fail at the lookup, with the name in the message; the second is
    // expected to be found and then fail when it is opened as an archive.
    const Case cases[] = {
        {"no-such-archive.tar.xz", "no-such-archive.tar.xz"},
        {std::string("zelvio-device-fwp-") + zel::embedded::DeviceFirmwareCommit + "-LICENSE", "Could not open embedded tar.xz. Returned"},
    };
    static const std::array<const char*, 1> list = {"anything"};
    for(const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        Slot slot;
        auto task = zel::getLazyTarXzFunction<std::condition_variable, bool>(slot.mutex, slot.cv, slot.ready, slot.error, c.archive.c_str(), list, slot.members);
        std::thread waiter([&] { slot.waitReady(); });
        // An exception escaping the task would end the process through std::terminate, so the task
        // has to catch it and store it in slot.error.
        std::thread worker(task);
        worker.join();
        waiter.join();
        // A fatal check, because rethrowing a null exception_ptr is undefined behaviour.
        ASSERT_TRUE(slot.error);
        try {
            std::rethrow_exception(slot.error);
        } catch(const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
