// Embedded packages, firmware images with their boot-configuration section, bootloader images and
// whole packages. Each test runs in its own process, so each environment setting is seen fresh.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "utility/EmbeddedFiles.hpp"
#include "zelvio/device/BoardConfig.hpp"
#include "zelvio/utility/Resources.hpp"

using zel::OpenVINO;
using zel::Resources;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Compares what Resources and the embedded package table hand out with independent evidence: the
// files the build left on disk, the output of xz, tar and bspatch, and a checksum computed here. A
// device image is a boot-configuration section followed by a firmware body, so the image tests
// check fixed offsets in the section and then compare the rest with the expected body. The
// override tests write small files to a temporary directory and point an environment variable or a
// path argument at them. They share the process environment and the one Resources instance, so a
// variable has to be set before the first call that reads it.
const fs::path Generated = fs::path(ZELVIO_BINARY_DIR) / "resources";
const std::string Commit = zel::embedded::DeviceFirmwareCommit;

// A file that cannot be opened records a failure and yields an empty vector, so the caller's
// comparison still runs. EXPECT is used because ASSERT cannot appear in a function that returns a
// value.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << p;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const Bytes& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a command started next sees all the bytes.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while(std::size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    // Output is drained before pclose, which waits for the shell. The wait status is 0 only for a
    // normal exit with code 0, so a failing tool fails the test here. Only standard output is
    // captured.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// The directory name depends on the process id alone, so one process may hold only one of these at
// a time: a second would share the directory, and the first to be destroyed would remove it for
// both.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zel_resources_" + std::to_string(::getpid()));
    TempDir() {
        fs::create_directories(path);
    }
    ~TempDir() {
        fs::remove_all(path);
    }
};

// djb2, written out here as the firmware loader computes it.
std::uint32_t djb2(const Bytes& data) {
    std::uint32_t h = 5381;
    // Arithmetic wraps modulo 2^32, which is part of the checksum. No data gives 5381, and the
    // single byte 1 gives 5381 * 33 + 1 = 177574.
    for(auto b : data) h = h * 33 + b;
    return h;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    // Lowest byte first: 2F 00 00 00 reads as 47. The top byte is made unsigned before its shift
    // so that a value of 0x80 or more does not land in the sign bit of an int. The caller must
    // make sure that four bytes exist at the offset.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The universal image and the patches as GNU tar unpacks them from the embedded package.
struct UnpackedPackage : TempDir {
    // The base class has already created the directory when this body runs. The package goes
    // through a file because tar is a separate process, and the unpacked members land next to it,
    // where universal() and patch() look for them.
    UnpackedPackage() {
        const auto package = zel::embedded::open("zelvio-device-fwp-" + Commit + ".tar.xz");
        writeFile(path / "fwp.tar.xz", Bytes(package.begin(), package.end()));
        run("tar -C " + path.string() + " -xJf " + (path / "fwp.tar.xz").string());
    }
    fs::path universal() const {
        return path / ("zelvio-device-openvino-universal-" + Commit + ".cmd");
    }
    fs::path patch(const std::string& version) const {
        return path / ("zelvio-device-openvino-" + version + "-" + Commit + ".patch");
    }
};

// These 45 bytes precede the 16-bit word count at offset 45. With that count and the 12 bytes of
// marker, checksum and length, the record starts at 45 + 2 + 12 = 59, the offset used throughout
// the image tests.
const Bytes SectionHead = {'M',  'A',  '2',  'x',  0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0, 0xF1, 0x9A, 0x9C,
                           0x00, 0x32, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x9A, 0xA8, 0x00, 0x32, 0x20, 0xAD, 0xDE, 0xD0,
                           0xF1, 0x9A, 0xA4, 0x00, 0x32, 0x20, 0x01, 0x00, 0x00, 0x00, 0x8A, 0x00, 0x00, 0x01, 0x78};

}  // namespace

// Independent checks of what the build generated: xz and tar read every package.
TEST(EmbeddedPackages, XzAndTarAcceptThem) {
    const std::map<std::string, std::string> packages = {
        {"zelvio-device-fwp-" + Commit + ".tar.xz",
         "zelvio-device-openvino-universal-" + Commit + ".cmd\nzelvio-device-openvino-2020.4-" + Commit + ".patch\nzelvio-device-openvino-2021.1-" +
             Commit + ".patch\nzelvio-device-openvino-2021.2-" + Commit + ".patch\nzelvio-device-openvino-2021.3-" + Commit + ".patch\n"},
        {std::string("zelvio-bootloader-fwp-") + zel::embedded::BootloaderVersion + ".tar.xz", "zelvio-bootloader-eth.cmd\nzelvio-bootloader-usb.cmd\n"},
        {std::string("zelvio-visualizer-") + zel::embedded::VisualizerVersion + ".tar.xz", ""},
        {std::string("zelvio-device-qel4-fwp-0.0.1+") + zel::embedded::DeviceQel4Commit + ".tar.xz", ""},
    };
    for(const auto& [name, members] : packages) {
        SCOPED_TRACE(name);
        const auto file = Generated / name;
        run("xz -t " + file.string());
        const auto listing = run("tar -tJf " + file.string());
        // Where a listing is given it must match exactly, member order and final newline included.
        // For the other packages it is enough here that xz and tar can read them.
        if(!members.empty()) {
            EXPECT_EQ(listing, members);
        }
        // What the library carries is exactly what was generated.
        const auto embedded = zel::embedded::open(name);
        EXPECT_EQ(Bytes(embedded.begin(), embedded.end()), readFile(file));
    }
    EXPECT_NE(run("tar -tJf " + (Generated / (std::string("zelvio-visualizer-") + zel::embedded::VisualizerVersion + ".tar.xz")).string()).find("index/index.html"),
              std::string::npos);
    // The four packages above are among these six names, so embedding or dropping a file means
    // changing this count.
    EXPECT_EQ(zel::embedded::names().size(), 6u);
    EXPECT_THROW(zel::embedded::open("nothing"), std::system_error);
}

TEST(FirmwareImage, DefaultSectionLayout) {
    const auto image = Resources::getInstance().getDeviceFirmware(false, OpenVINO::VERSION_UNIVERSAL);
    UnpackedPackage package;
    const auto universal = readFile(package.universal());
    // 107 is 45 bytes of head, 2 of word count, 12 of marker, checksum and length, 47 of record
    // and 1 of padding. Being fatal, the check also keeps the fixed offsets below within the
    // image.
    ASSERT_EQ(image.size(), 107 + universal.size());
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 45), SectionHead);
    EXPECT_EQ(image[45], 0x0F);  // 15 words: marker, checksum, length, 47 bytes and 1 of padding
    EXPECT_EQ(image[46], 0x00);
    EXPECT_EQ(le32(image, 47), 0x21EA17E6u);
    const Bytes record(image.begin() + 59, image.begin() + 59 + 47);
    EXPECT_EQ(record, zel::utility::serializeBoardConfig(zel::BoardConfig{}));
    EXPECT_EQ(le32(image, 51), djb2(record));
    EXPECT_EQ(le32(image, 55), 47u);
    EXPECT_EQ(image[106], 0x00);
    EXPECT_EQ(Bytes(image.begin() + 107, image.end()), universal);
    EXPECT_EQ(std::string(image.begin() + 107, image.begin() + 111), "MA2x");
}

TEST(FirmwareImage, Usb2ChangesOneRecordByteAndTheChecksum) {
    const auto usb3 = Resources::getInstance().getDeviceFirmware(false, OpenVINO::VERSION_2022_1);
    const auto usb2 = Resources::getInstance().getDeviceFirmware(true, OpenVINO::VERSION_2022_1);
    ASSERT_EQ(usb3.size(), usb2.size());
    std::vector<std::size_t> differing;
    for(std::size_t i = 0; i < usb3.size(); ++i)
        if(usb3[i] != usb2[i]) differing.push_back(i);
    // Without this, two identical images would pass, since the loop below would have nothing to
    // look at.
    ASSERT_FALSE(differing.empty());
    // Only the checksum at 51 to 54 and record byte 16, at offset 75, may differ. The stored
    // length at 55 to 58 is not in the allowed set, so the record must keep its size.
    for(auto i : differing) EXPECT_TRUE((i >= 51 && i < 55) || i == 59 + 16) << i;
    EXPECT_EQ(usb3[59 + 16], 4);
    EXPECT_EQ(usb2[59 + 16], 3);
    EXPECT_EQ(le32(usb2, 51), djb2(Bytes(usb2.begin() + 59, usb2.begin() + 106)));
}

TEST(FirmwareImage, PaddingFollowsRecordLength) {
    for(std::size_t extra = 0; extra < 8; ++extra) {
        zel::DeviceBaseConfig config;
        config.board.sysctl = {std::string(extra, 'x')};  // grows the record one byte at a time
        const auto record = zel::utility::serializeBoardConfig(config.board);
        const auto image = Resources::getInstance().getDeviceFirmware(config);
        // The outer modulo turns a padding of 4 into 0 for a record that is already aligned. A
        // 50-byte record gets 2 bytes and a count of (12 + 50 + 2) / 4 = 16 words, while a 48-byte
        // record gets none and a count of 15. Eight consecutive lengths meet each remainder twice.
        const std::size_t padding = (4 - record.size() % 4) % 4;
        SCOPED_TRACE(record.size());
        EXPECT_EQ(image[45] | image[46] << 8, static_cast<int>((12 + record.size() + padding) / 4));
        EXPECT_EQ(Bytes(image.begin() + 59, image.begin() + 59 + static_cast<long>(record.size())), record);
        for(std::size_t i = 0; i < padding; ++i) EXPECT_EQ(image[59 + record.size() + i], 0);
        EXPECT_EQ(std::string(image.begin() + 59 + static_cast<long>(record.size() + padding), image.begin() + 63 + static_cast<long>(record.size() + padding)),
                  "MA2x");
    }
}

// Each per-version body equals what Debian's bspatch makes from the universal image, and the
// image the build generated for that version.
TEST(FirmwareImage, PatchedBodiesEqualBspatchOutput) {
    UnpackedPackage package;
    const auto universal = readFile(package.universal());
    const std::pair<OpenVINO::Version, const char*> patched[] = {
        {OpenVINO::VERSION_2020_4, "2020.4"}, {OpenVINO::VERSION_2021_1, "2021.1"}, {OpenVINO::VERSION_2021_2, "2021.2"}, {OpenVINO::VERSION_2021_3, "2021.3"}};
    for(const auto& [version, name] : patched) {
        SCOPED_TRACE(name);
        const auto out = package.path / (std::string(name) + ".cmd");
        run("bspatch " + package.universal().string() + " " + out.string() + " " + package.patch(name).string());
        const auto expected = readFile(out);
        EXPECT_EQ(expected, readFile(Generated / "work" / "device-images" / ("zelvio-device-openvino-" + std::string(name) + "-" + Commit + ".cmd")));
        const auto image = Resources::getInstance().getDeviceFirmware(false, version);
        EXPECT_EQ(Bytes(image.begin() + 107, image.end()), expected);
        // Guards against a patch that changes nothing, with which the library could return the
        // universal body and still pass the comparison above.
        EXPECT_NE(expected, universal);
    }
    // These versions have no patch of their own, so their body must be the universal image
    // unchanged.
    for(auto version : {OpenVINO::VERSION_2021_4, OpenVINO::VERSION_2022_1, OpenVINO::VERSION_UNIVERSAL}) {
        const auto image = Resources::getInstance().getDeviceFirmware(false, version);
        EXPECT_EQ(Bytes(image.begin() + 107, image.end()), universal) << version;
    }
    try {
        Resources::getInstance().getDeviceFirmware(false, OpenVINO::VERSION_2020_3);
        // Reached only if the call returns. An exception of another type is not caught here, and
        // the test framework reports it as a failure.
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OpenVINO 2020.3 is not available anymore");
    }
}

TEST(FirmwareImage, CallerPathReplacesBody) {
    TempDir dir;
    writeFile(dir.path / "fw.bin", {'M', 'A', '2', 'x', 1, 2, 3});
    zel::DeviceBaseConfig config;
    config.version = OpenVINO::VERSION_2020_3;  // no version check applies to a file
    // The default board configuration gives the 47-byte record, so the body again starts at 107,
    // whatever file supplies it.
    const auto image = Resources::getInstance().getDeviceFirmware(config, dir.path / "fw.bin");
    EXPECT_EQ(Bytes(image.begin() + 107, image.end()), (Bytes{'M', 'A', '2', 'x', 1, 2, 3}));
    try {
        // A missing file has to be an error; falling back to an embedded image would hide a
        // mistyped path.
        Resources::getInstance().getDeviceFirmware(config, dir.path / "missing.bin");
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "File at path " + (dir.path / "missing.bin").string() + " doesn't exist.");
    }
}

TEST(FirmwareImage, EnvironmentFileReplacesEverything) {
    TempDir dir;
    writeFile(dir.path / "env.bin", {9, 8, 7});
    writeFile(dir.path / "caller.bin", {1});
    setenv("ZELVIO_DEVICE_BINARY", (dir.path / "env.bin").c_str(), 1);
    zel::DeviceBaseConfig config;
    config.version = OpenVINO::VERSION_2020_3;
    // Both overrides are present and hold different bytes, so the result shows which one wins: the
    // environment file comes before the caller's path.
    auto image = Resources::getInstance().getDeviceFirmware(config, dir.path / "caller.bin");
    EXPECT_EQ(Bytes(image.begin() + 107, image.end()), (Bytes{9, 8, 7}));
    // The first value read holds for the process.
    setenv("ZELVIO_DEVICE_BINARY", "/nonexistent", 1);
    // No path is passed and the version is one that is refused for embedded images, so the three
    // bytes can only come from the override named first.
    image = Resources::getInstance().getDeviceFirmware(config);
    EXPECT_EQ(Bytes(image.begin() + 107, image.end()), (Bytes{9, 8, 7}));
}

// The message names the variable as well as the path, unlike the one for a path passed by the
// caller, so a user can tell which setting is wrong.
TEST(FirmwareImage, EnvironmentFileMissing) {
    setenv("ZELVIO_DEVICE_BINARY", "/nonexistent/fw.bin", 1);
    try {
        Resources::getInstance().getDeviceFirmware(false, OpenVINO::VERSION_UNIVERSAL);
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File at path /nonexistent/fw.bin pointed to by ZELVIO_DEVICE_BINARY doesn't exist.");
    }
}

TEST(BootloaderFirmware, EmbeddedImages) {
    auto& r = Resources::getInstance();
    const auto usb = r.getBootloaderFirmware(zel::bootloader::Type::USB);
    const auto eth = r.getBootloaderFirmware(zel::bootloader::Type::NETWORK);
    EXPECT_EQ(std::string(usb.begin(), usb.begin() + 4), "MA2x");
    EXPECT_EQ(std::string(eth.begin(), eth.begin() + 4), "MA2x");
    // Both images begin with the same four characters, so it is the size that would reveal the two
    // being swapped.
    EXPECT_GT(eth.size(), usb.size());
    const struct {
        zel::bootloader::Type type;
        const char* message;
    } refused[] = {{zel::bootloader::Type::AUTO, "DeviceBootloader::Type::AUTO not allowed, when getting bootloader firmware."},
                   {static_cast<zel::bootloader::Type>(7), "Invalid Bootloader Type specified."}};
    for(const auto& c : refused) {
        try {
            r.getBootloaderFirmware(c.type);
            ADD_FAILURE();
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(BootloaderFirmware, NetworkOverrideLeavesUsbAlone) {
    TempDir dir;
    writeFile(dir.path / "eth.cmd", {'E', 'T', 'H'});
    setenv("ZELVIO_BOOTLOADER_BINARY_ETH", (dir.path / "eth.cmd").c_str(), 1);
    setenv("ZELVIO_BOOTLOADER_BINARY_USB", "", 1);
    auto& r = Resources::getInstance();
    EXPECT_EQ(r.getBootloaderFirmware(zel::bootloader::Type::NETWORK), (Bytes{'E', 'T', 'H'}));
    // The network override must not reach this image: the three-byte file could not supply these
    // four characters.
    const auto usb = r.getBootloaderFirmware(zel::bootloader::Type::USB);
    EXPECT_EQ(std::string(usb.begin(), usb.begin() + 4), "MA2x");
    EXPECT_THROW(r.getBootloaderFirmware(zel::bootloader::Type::AUTO), std::invalid_argument);  // even with overrides set
}

TEST(BootloaderFirmware, UsbOverrideMissing) {
    setenv("ZELVIO_BOOTLOADER_BINARY_USB", "/nonexistent/usb.cmd", 1);
    try {
        Resources::getInstance().getBootloaderFirmware(zel::bootloader::Type::USB);
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File at path /nonexistent/usb.cmd pointed to by ZELVIO_BOOTLOADER_BINARY_USB doesn't exist.");
    }
}

TEST(FirmwarePackages, EmbeddedAndOverridden) {
    auto& r = Resources::getInstance();
    const auto qel4 = r.getDeviceQEL4Fwp();
    // The package is returned still compressed, beginning with the xz header; unpacking is left to
    // the caller.
    EXPECT_EQ(Bytes(qel4.begin(), qel4.begin() + 6), (Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00}));
    // The second pass makes sure that the refusal is repeated and that a failed first call leaves
    // nothing behind that changes the answer.
    for(int i = 0; i < 2; ++i) {
        try {
            r.getDeviceQEL3Fwp();
            ADD_FAILURE();
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Zelvio compiled without support for QEL3 Device FW");
        }
    }
    // With no override set under this variable name, the lookup goes to the embedded files, and
    // the unknown name surfaces as the same exception type that opening it directly gives.
    EXPECT_THROW(r.getDeviceFwp("not-embedded.tar.xz", "ZELVIO_TEST_UNSET_FWP"), std::system_error);
}

TEST(FirmwarePackages, Qel4OverrideMissing) {
    setenv("ZELVIO_DEVICE_QEL4_FWP", "/nonexistent/qel4.tar.xz", 1);
    try {
        Resources::getInstance().getDeviceQEL4Fwp();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File at path /nonexistent/qel4.tar.xz doesn't exist.");
    }
}

TEST(ResourcesInstance, OneInstanceAndVisualizer) {
    Resources* seen[2] = {};
    // Two threads may race to make the first call, which is when the instance would be created.
    // Each writes its own slot, and the slots are read only after both joins, so the test itself
    // has no data race.
    std::thread a([&] { seen[0] = &Resources::getInstance(); });
    std::thread b([&] { seen[1] = &Resources::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    const auto first = seen[0]->getEmbeddedVisualizer();
    const auto html = first.getFile("index/index.html");
    ASSERT_TRUE(html);
    EXPECT_NE(std::string(html->begin(), html->end()).find("<html>"), std::string::npos);
    EXPECT_EQ(seen[0]->getEmbeddedVisualizer().getFile("index/index.html"), html);
}
