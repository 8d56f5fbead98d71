// Payload memory kinds and the djb2 checksum.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utility/OverwriteMemory.hpp"
#include "zelvio/utility/Checksum.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace {

// Returns a descriptor for an anonymous in-memory file that the caller owns. With size 0 the file
// stays empty; a positive size extends it with zero bytes. A failure throws, so a test does not go
// on with a bad descriptor.
int makeMemfd(std::size_t size = 0) {
    const int fd = memfd_create("zelvio-test", MFD_CLOEXEC);
    if(fd < 0) throw std::runtime_error("memfd_create failed");
    if(size > 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate failed");
    return fd;
}

// F_GETFD reads the descriptor's flags without changing them and fails if the number is not open.
// Numbers are reused, so call this before anything else opens a file, or a closed descriptor can
// look open again.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(Checksum, Djb2ValuesAndContinuation) {
    // By hand: 5381 * 33 + 97 = 177670, then * 33 + 98 = 5863208, then * 33 + 99 = 193485963.
    EXPECT_EQ(zel::utility::checksum("abc", 3), 193485963u);
    EXPECT_EQ(zel::utility::checksum("", 0), 5381u);
    // With no bytes to add, the result is the starting value: 5381 by default, or the third
    // argument when one is given. The continuation check below relies on this.
    EXPECT_EQ(zel::utility::checksum("", 0, 7u), 7u);
    // High bytes count unsigned: 5381 * 33 + 255.
    const unsigned char high = 0xFF;
    EXPECT_EQ(zel::utility::checksum(&high, 1), 5381u * 33u + 255u);

    std::string text(1000, '\0');
    // Since 7 is odd, the low byte of i * 7 + 3 runs through all 256 values before it repeats, so
    // the text holds zero bytes and high bytes too.
    for(std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
    const auto whole = zel::utility::checksum(text.data(), text.size());
    // Cuts at 0 and 1000 leave one part empty. Passing the first part's result as the start of the
    // second must give the same value as one pass over the whole text.
    for(std::size_t cut : {0u, 1u, 499u, 1000u}) {
        const auto first = zel::utility::checksum(text.data(), cut);
        EXPECT_EQ(zel::utility::checksum(text.data() + cut, text.size() - cut, first), whole) << "cut at " << cut;
    }
}

TEST(VectorMemory, SizeCapacityAndZeroFill) {
    zel::VectorMemory empty;
    EXPECT_TRUE(empty.getData().empty());
    EXPECT_EQ(empty.getOffset(), 0u);

    zel::VectorMemory memory(std::vector<std::uint8_t>{1, 2, 3});
    memory.reserve(64);
    EXPECT_EQ(memory.getMaxSize(), memory.capacity());
    EXPECT_GE(memory.getMaxSize(), 64u);
    EXPECT_EQ(memory.getData().size(), 3u) << "the view covers the elements, not the capacity";

    memory.setSize(6);
    // The view is copied into a vector so that it can be compared with the expected list, which
    // shows the three added bytes as zeros.
    const std::vector<std::uint8_t> grown(memory.getData().begin(), memory.getData().end());
    EXPECT_EQ(grown, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0}));
    memory.setSize(1);
    EXPECT_EQ(memory.getData().size(), 1u);
    EXPECT_GE(memory.getMaxSize(), 64u) << "shrinking keeps the capacity";

    std::vector<std::uint8_t> source(100, 9);
    // The address is taken before the move, because the source's contents cannot be relied on
    // afterwards.
    const auto* storage = source.data();
    zel::VectorMemory moved(std::move(source));
    EXPECT_EQ(moved.getData().data(), storage) << "a moved vector's storage is taken over, not copied";
    EXPECT_EQ(zel::VectorMemory(5).size(), 5u);
}

// Memory handed out unzeroed for a producer that overwrites it: once written, resizes behave as
// for every payload memory (bytes kept, added bytes zero), beyond its first capacity too.
TEST(OverwriteMemory, ResizesKeepWrittenBytesAndZeroAddedOnes) {
    // Until the memcpy below, only the sizes and the offset are checked, as the four bytes have no
    // defined content yet.
    zel::OverwriteMemory memory(4);
    ASSERT_EQ(memory.getData().size(), 4u);
    EXPECT_EQ(memory.getMaxSize(), 4u);
    EXPECT_EQ(memory.getOffset(), 0u);
    const std::uint8_t written[] = {1, 2, 3, 4};
    std::memcpy(memory.getData().data(), written, sizeof(written));
    struct Step {
        std::size_t size;
        std::vector<std::uint8_t> expected;
        std::size_t capacity;
        const char* why;
    };
    // The steps build on each other, so their order matters. Byte 2 held 3 before the shrink to 2
    // and must read 0 when size 3 brings it back; likewise 1 and 2 must be gone after the step to
    // size 0.
    const Step steps[] = {
        {2, {1, 2}, 4, "shrinking keeps the first bytes and the storage"},
        {3, {1, 2, 0}, 4, "growing within the storage zeroes the byte given up before"},
        {7, {1, 2, 0, 0, 0, 0, 0}, 7, "growing past the storage moves the bytes and zeroes the rest"},
        {0, {}, 7, "empty"},
        {2, {0, 0}, 7, "bytes given up are zero when they come back"},
    };
    for(const auto& step : steps) {
        memory.setSize(step.size);
        // The view is fetched again after each resize, since growing past the storage moves the
        // bytes and would leave an older view pointing at the former place.
        const auto data = memory.getData();
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), step.expected) << step.why;
        EXPECT_EQ(memory.getMaxSize(), step.capacity) << step.why;
    }
}

TEST(SharedMemory, MapsResizesAndKeepsBytes) {
    const int fd = makeMemfd();
    // The file starts empty, so the size passed here is what gives it its 4096 bytes. The object
    // takes over the descriptor, which is why the test does not close it.
    zel::SharedMemory memory(fd, 4096);
    EXPECT_EQ(memory.getFd(), fd);
    EXPECT_EQ(memory.getMaxSize(), 4096u);
    auto data = memory.getData();
    ASSERT_EQ(data.size(), 4096u);
    std::memcpy(data.data(), "payload", 7);

    // The mapping is shared: the bytes are in the file itself.
    char fromFile[7] = {};
    // pread takes its own offset and leaves the descriptor's position alone, so it does not
    // disturb the getOffset() check at the end.
    ASSERT_EQ(pread(fd, fromFile, 7, 0), 7);
    EXPECT_EQ(std::string(fromFile, 7), "payload");

    // 12293 bytes is not a whole number of 4096-byte pages, so the size must be kept exactly and
    // not rounded up. Index 12292, read below, is the last valid byte.
    memory.setSize(3 * 4096 + 5);
    auto resized = memory.getData();
    ASSERT_EQ(resized.size(), 3u * 4096u + 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resized.data()), 7), "payload");
    EXPECT_EQ(resized[3 * 4096 + 4], 0);
    const zel::SharedMemory& constMemory = memory;
    EXPECT_EQ(constMemory.getData().size(), 3u * 4096u + 5u);

    // The position belongs to the open file, so moving it through the raw descriptor shows up in
    // getOffset().
    ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
    EXPECT_EQ(memory.getOffset(), 17u);
}

TEST(SharedMemory, AdoptsAnExistingFileAndClosesItsDescriptor) {
    const int fd = makeMemfd();
    ASSERT_EQ(pwrite(fd, "abcdef", 6, 0), 6);
    {
        // No size is given, so it comes from the file: six bytes, with 'f' as the last. The inner
        // scope ends the object's life before the descriptor is checked.
        zel::SharedMemory memory(fd);
        auto data = memory.getData();
        ASSERT_EQ(data.size(), 6u);
        EXPECT_EQ(data[5], 'f');
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(SharedMemory, EmptyFileIsAnEmptyPayload) {
    // An empty file cannot be mapped; the payload is empty until it is given a size.
    zel::SharedMemory memory(makeMemfd());
    const zel::SharedMemory& constMemory = memory;
    EXPECT_TRUE(constMemory.getData().empty());
    EXPECT_TRUE(memory.getData().empty());
    // Giving the file a size makes it mappable, so the same object goes from empty to ten bytes.
    memory.setSize(10);
    EXPECT_EQ(memory.getData().size(), 10u);
}

TEST(SharedMemory, FailuresAreReportedNotMappedAsPayload) {
    // A descriptor that is not open: the size cannot be read.
    const int closed = makeMemfd(16);
    ::close(closed);
    // The braces matter: with parentheses this statement would declare a new variable named closed
    // instead of constructing from the descriptor.
    EXPECT_THROW(zel::SharedMemory{closed}, std::runtime_error);

    // A read-only descriptor cannot carry a shared writable mapping.
    char path[] = "/tmp/zelvio_memory_XXXXXX";
    // A named file is used here because it has to be opened a second time by path, with read
    // access only; mkstemp itself opens it for reading and writing.
    const int writable = mkstemp(path);
    ASSERT_GE(writable, 0);
    ASSERT_EQ(write(writable, "0123456789", 10), 10);
    ::close(writable);
    const int readOnly = open(path, O_RDONLY);
    ASSERT_GE(readOnly, 0);
    // The name can go at once, as the file lives on until its last descriptor is closed. Nothing
    // is left in /tmp even if a check below fails.
    unlink(path);
    EXPECT_THROW(zel::SharedMemory{readOnly}, std::runtime_error);
    EXPECT_FALSE(isOpen(readOnly)) << "the adopted descriptor is released when construction fails";

    // A size the file cannot take.
    try {
        // 2^63 is one more than the largest signed 64-bit file offset, so no file can be given
        // this size.
        zel::SharedMemory memory(makeMemfd(), std::size_t(1) << 63);
        FAIL() << "expected a failure";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to set shared memory size");
    }
}

TEST(SharedMemory, FileShrunkElsewhereNeverShowsPagesPastItsEnd) {
    const int fd = makeMemfd(3 * 4096);
    zel::SharedMemory memory(fd);
    // The file is cut from three pages to one behind the object's back. Touching a mapped page
    // that lies wholly past the end of its file raises SIGBUS, so the views must follow the file's
    // present size.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    const zel::SharedMemory& constMemory = memory;
    // The const view is checked first, before the mutable call below maps the file at its new
    // size.
    EXPECT_EQ(constMemory.getData().size(), 4096u);
    EXPECT_EQ(memory.getData().size(), 4096u) << "the mutable view maps the file at its new size";
    // Index 4095 is the last byte still in the file; writing it shows that the shortened view is
    // really usable.
    memory.getData()[4095] = 1;
}

TEST(SharedMemory, DescriptorZeroIsNeverClosed) {
    // Descriptor 0 is the process's standard input, so a copy is kept to put back at the end.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    const int fd = makeMemfd(8);
    // dup2 makes 0 refer to the memory file, so the object below adopts a valid file whose number
    // happens to be zero.
    ASSERT_EQ(dup2(fd, 0), 0);
    ::close(fd);
    { zel::SharedMemory memory(0); }
    EXPECT_TRUE(isOpen(0));
    // Restores standard input for the tests that run later in the same process.
    dup2(savedStdin, 0);
    ::close(savedStdin);
}
