// Every file the library saves replaces the old one whole or not at all: a write that fails part-way
// (a file-size limit stands in for a full disk) leaves the previous file and no temporary file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "PlatformTest.hpp"
#include "utility/AtomicFile.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/device/DeviceBase.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"

namespace fs = std::filesystem;
using zel::test::runCommand;
using zel::test::TempDir;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Lowers the process's file-size limit for its life: a write past it fails with EFBIG (the signal
// it would raise is ignored), as a write to a full disk fails with ENOSPC.
class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previousHandler_);
    }

   private:
    rlimit saved_{};
    sighandler_t previousHandler_{};
};

// A saver writes its file at `target` and says whether it succeeded (false or an exception).
struct Saver {
    const char* what;
    std::function<bool(const fs::path& target, const fs::path& inputs)> save;
};

bool succeeds(const std::function<void()>& call) {
    try {
        call();
        return true;
    } catch(const std::exception&) {
        return false;
    }
}

const std::string kOld = "the previous file, which must survive a failed save\n";
constexpr rlim_t kLimit = 16;  // below every new file and the old one, so each save fails part-way

}  // namespace

TEST(SavedFiles, AFailedSaveLeavesThePreviousFileAsItWas) {
    const Saver savers[] = {
        {"calibration JSON", [](const fs::path& target, const fs::path&) { return zel::CalibrationHandler().eepromToJsonFile(target); }},
        {"multi-device calibration JSON",
         [](const fs::path& target, const fs::path&) { return zel::beta::MultiDeviceCalibrationHandler(std::vector<zel::MultiDeviceExtrinsics>{}).toJsonFile(target); }},
        {"crash dump",
         [](const fs::path& target, const fs::path&) {
             return zel::saveFileToTemporaryDirectory(std::vector<std::uint8_t>(4096, 0xCD), target.filename().string(), target.parent_path()).has_value();
         }},
        {"tar export",
         [](const fs::path& target, const fs::path& inputs) { return succeeds([&] { zel::utility::archiveFiles(target, {inputs / "payload"}, {"payload"}); }); }},
        {"compressed tar export",
         [](const fs::path& target, const fs::path& inputs) {
             return succeeds([&] { zel::utility::archiveFilesCompressed(target, {inputs / "payload"}, {"payload"}); });
         }},
        {"model description YAML",
         [](const fs::path& target, const fs::path&) {
             zel::NNModelDescription description;
             description.model = "zelvio/yolov6-nano:r2-coco-512x288";
             description.platform = "QEL2";
             return succeeds([&] { description.saveToYamlFile(target); });
         }},
        // The rename alone (no wait for the disk) must give the same whole-or-nothing replacement.
        {"file saved to the disk",
         [](const fs::path& target, const fs::path&) { return succeeds([&] { zel::utility::saveFile(target, std::string(64, 'd'), zel::utility::Durability::Disk); }); }},
        {"file saved by the rename alone",
         [](const fs::path& target, const fs::path&) { return succeeds([&] { zel::utility::saveFile(target, std::string(64, 'r'), zel::utility::Durability::Rename); }); }},
        {"file taken out of an archive",
         [](const fs::path& target, const fs::path& inputs) { return succeeds([&] { zel::utility::extractFiles(inputs / "in.tar", {"payload"}, {target}); }); }},
    };
    TempDir dir;
    const fs::path inputs = dir.path() / "inputs";
    fs::create_directories(inputs);
    std::ofstream(inputs / "payload") << std::string(20000, 'p');
    runCommand("tar -C '" + inputs.string() + "' -cf '" + (inputs / "in.tar").string() + "' payload");

    for(const auto& saver : savers) {
        SCOPED_TRACE(saver.what);
        const fs::path folder = dir.path() / "out";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path target = folder / "saved";
        std::ofstream(target) << kOld;
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);

        bool saved = true;
        {
            const FileSizeLimit limit(kLimit);
            saved = saver.save(target, inputs);
        }
        EXPECT_FALSE(saved) << "the failure is reported";
        EXPECT_EQ(readText(target), kOld) << "the previous file is untouched";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file stays behind";

        ASSERT_TRUE(saver.save(target, inputs)) << "without the limit the same save succeeds";
        EXPECT_NE(readText(target), kOld);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << "the file keeps its access rights";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

// A save through a link replaces the file the link leads to and keeps the link.
TEST(SavedFiles, SavingThroughALinkReplacesTheFileItLeadsTo) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    std::ofstream(dir.path() / "real" / "calib.json") << kOld;
    fs::create_symlink(dir.path() / "real" / "calib.json", dir.path() / "link.json");
    ASSERT_TRUE(zel::CalibrationHandler().eepromToJsonFile(dir.path() / "link.json"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
    EXPECT_NE(readText(dir.path() / "real" / "calib.json"), kOld);
    EXPECT_EQ(readText(dir.path() / "real" / "calib.json"), zel::CalibrationHandler().eepromToJson().dump(4) + "\n");
}
