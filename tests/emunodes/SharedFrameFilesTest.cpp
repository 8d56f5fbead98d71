// Shared-memory frame files of the emulated camera: a host may keep any frame it received, so a file
// is never handed out twice, whether it was made ahead or on demand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>
#include <utility>

#include "scene/SharedFrameFiles.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace {

using zel::emulator::SharedFrameFiles;

std::pair<dev_t, ino_t> fileOf(const zel::SharedMemory& memory) {
    struct stat st {};
    EXPECT_EQ(fstat(static_cast<int>(memory.getFd()), &st), 0);
    return {st.st_dev, st.st_ino};
}

TEST(SharedFrameFiles, EveryTakeIsANewFileOfTheAskedSize) {
    SharedFrameFiles files;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::shared_ptr<zel::SharedMemory>> held;
    // Two output sizes taken in turn, with pauses that let files be made ahead and without.
    const std::size_t sizes[] = {640 * 400 * 3 / 2, 4096 + 1};
    for(int i = 0; i < 12; ++i) {
        const std::size_t size = sizes[i % 2];
        if(i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto file = files.take(size);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getMaxSize(), size);
        EXPECT_EQ(file->getData().size(), size);
        EXPECT_TRUE(seen.insert(fileOf(*file)).second) << "file handed out twice, take " << i;
        held.push_back(file);
    }
}

TEST(SharedFrameFiles, PlaceMovesThePayloadIntoSharedMemory) {
    SharedFrameFiles files;
    zel::ImgFrame frame(std::size_t(6000));
    for(std::size_t i = 0; i < 6000; ++i) frame.getData()[i] = static_cast<std::uint8_t>(i * 13);
    const std::vector<std::uint8_t> before(frame.getData().begin(), frame.getData().end());
    files.place(frame);
    const auto* shared = dynamic_cast<const zel::SharedMemory*>(frame.data.get());
    ASSERT_NE(shared, nullptr);
    EXPECT_GT(shared->getFd(), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.getData().begin(), frame.getData().end()), before);

    zel::ImgFrame empty;
    files.place(empty);
    EXPECT_EQ(dynamic_cast<const zel::SharedMemory*>(empty.data.get()), nullptr);
}

}  // namespace
