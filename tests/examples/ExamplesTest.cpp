// Runs each example program as a user would at a terminal, against an emulator started as the
// program starts without options (a network camera just powered on), and checks what it prints, how
// soon its first line comes, and what it writes (PNG files read back with OpenCV, the video with
// ffprobe); and the main example with its output in a file.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/CpuContention.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/DeviceBootloader.hpp"

namespace {

namespace fs = std::filesystem;

struct Output {
    std::string text;
    int status = -1;
    /// From the start of the program to the end of its first line of findings: the line an example
    /// prints before it searches ("Looking for ...") comes at once and does not count.
    std::chrono::milliseconds firstLine{-1};
};

// Runs `command` in `folder` on a terminal of its own (so its output is line-buffered, as a user
// sees it), with standard error joined to the output.
Output run(const fs::path& folder, const std::string& command) {
    Output out;
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if(child < 0) return out;
    if(child == 0) {
        if(::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    char buffer[512];
    std::size_t lineStart = 0;
    for(;;) {
        const ssize_t n = ::read(master, buffer, sizeof(buffer));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;  // EIO once the program and its children closed the terminal
        for(ssize_t i = 0; i < n; ++i) {
            if(buffer[i] == '\r') continue;  // the terminal turns each newline into CR LF
            out.text += buffer[i];
            if(buffer[i] != '\n') continue;
            const bool searching = out.text.compare(lineStart, 12, "Looking for ") == 0;
            if(!searching && out.firstLine.count() < 0)
                out.firstLine = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            lineStart = out.text.size();
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string program(const std::string& name) {
    return std::string(ZELVIO_EXAMPLES_DIR) + "/" + name;
}

struct ExampleCase {
    const char* name;
    const char* arguments;
    // Each pattern must match a whole line of the output; @ID@ stands for the emulated device's id.
    std::vector<const char*> lines;
};

std::ostream& operator<<(std::ostream& out, const ExampleCase& c) {
    return out << c.name;
}

const ExampleCase kCases[] = {
    // Needs no device: the version the build was made with and a level ZELVIO_LEVEL names.
    {"hello_zelvio", "", {R"(zelvio @VERSION@ loaded, log level (trace|debug|info|warn|error|off))"}},
    // The emulated camera waits in its flash bootloader: available, and connected in that state.
    {"list_devices",
     "",
     {"available devices: 1", R"(  @ID@ at 127\.0\.0\.1 \(X_LINK_TCP_IP, X_LINK_BOOTLOADER\))", "connected devices: 1",
      R"(  DeviceInfo\(name=127\.0\.0\.1, deviceId=@ID@, X_LINK_BOOTLOADER, X_LINK_TCP_IP, .*)"}},
    // The built-in device: stereo pair 7.5 cm apart, left camera left of the right one, USB 3.
    {"device_info",
     "",
     {"device id: @ID@", "platform: QEL2", R"(USB speed: super \(5 Gbps\))", R"(camera CAM_A \(.+\), intrinsics:)", R"(camera CAM_B \(.+\), intrinsics:)",
      R"(camera CAM_C \(.+\), intrinsics:)", R"(camera CAM_E \(.+\), not calibrated)", "baseline CAM_B-CAM_C: 7.500 cm", R"( +[-0-9.]+ +[-0-9.]+ +[-0-9.]+ +-7\.500)"}},
    {"camera_to_files", "out 2", {R"(wrote /.*/out/colour_1\.png \(640x360\))", R"(wrote /.*/out/left_1\.png \(640x400\))", R"(wrote /.*/out/right_1\.png \(640x400\))"}},
    {"imu_reports", "2", {R"(seq +10  accelerometer \[m/s\^2\] +[-0-9.]+ +-9\.8[0-9]+ +[-0-9.]+  gyroscope \[rad/s\] .*)"}},
    {"queue_callbacks", "5", {"callback from colour: frame [0-9]+ 320x240", "received 5 frames through the callback"}},
    {"camera_control", "8000 400 200", {"before: frame [0-9]+ exposure [0-9]+ us, ISO [0-9]+, lens position [0-9]+", "after: frame [0-9]+ exposure 8000 us, ISO 400, lens position 200"}},
    {"video_encoding", "clip.h264 30", {"encoding 30 frames on @ID@", R"(wrote 30 frames of H\.264 to /.*/clip\.h264)"}},
};

// An emulator started as the program starts without options, and a folder to run an example in.
class WithEmulator {
   protected:
    void startEmulator() {
        zel::test::EmulatorOptions options;
        options.poweredOn = true;
        emulator_ = std::make_unique<zel::test::Emulator>(options);
        folder_ = fs::path(emulator_->directory()) / "run";
        fs::create_directories(folder_);
    }
    std::unique_ptr<zel::test::Emulator> emulator_;
    fs::path folder_;
};

// Every wait the library could fall into while it finds and boots the camera, made long for the
// programs (they inherit the test's environment): a program that opened the camera only once one
// ran out prints its first line after that long, however fast the machine.
const std::chrono::milliseconds kLongWait = zel::test::scaled(std::chrono::seconds(30));

class Example : public ::testing::TestWithParam<ExampleCase>, protected WithEmulator {
   protected:
    void SetUp() override {
        const auto wait = std::to_string(kLongWait.count());
        for(const char* name : {"ZELVIO_SEARCH_TIMEOUT", "ZELVIO_BOOTUP_TIMEOUT", "ZELVIO_CONNECT_TIMEOUT"}) setenv(name, wait.c_str(), 1);
        startEmulator();
    }
};

class MainExample : public ::testing::Test, protected WithEmulator {
   protected:
    void SetUp() override {
        startEmulator();
    }
};

TEST_P(Example, RunsAgainstTheEmulatorAndPrintsWhatItFound) {
    const ExampleCase& c = GetParam();
    const zel::test::CpuContention contention;
    const Output out = run(folder_, program(c.name) + " " + c.arguments);
    const bool contended = contention.contended();
    ASSERT_EQ(out.status, 0) << out.text << "\nemulator log:\n" << emulator_->log();
    // "The first device found" is the camera in its bootloader, taken on the first pass of the
    // search and booted at once: no wait for the search time-out.
    EXPECT_GE(out.firstLine.count(), 0) << out.text;
    EXPECT_LT(out.firstLine, kLongWait) << c.name << " printed its first line after " << out.firstLine.count() << " ms, as late as a wait that ran out:\n"
                                        << out.text;
    // Within two seconds where the machine let the program run. The first line comes once the
    // camera is booted and its pipeline started (or later, after the program's first frames), and
    // where tasks waited for a core much of the time that work, not a search, decides when.
    if(!contended) {
        EXPECT_LE(out.firstLine.count(), zel::test::scaled(std::chrono::milliseconds(2000)).count())
            << c.name << " printed its first line after " << out.firstLine.count() << " ms:\n" << out.text;
    } else {
        RecordProperty("firstLineUnchecked", "tasks waited for a core " + std::to_string(contention.share()) + " of the time");
    }
    for(const char* pattern : c.lines) {
        std::string expected = std::regex_replace(std::string(pattern), std::regex("@ID@"), emulator_->deviceId());
        expected = std::regex_replace(expected, std::regex("@VERSION@"), std::regex_replace(ZELVIO_PROJECT_VERSION, std::regex("\\."), "\\."));
        bool found = false;
        std::istringstream lines(out.text);
        for(std::string line; std::getline(lines, line) && !found;) found = std::regex_match(line, std::regex(expected));
        EXPECT_TRUE(found) << "no line matches " << expected << " in:\n" << out.text;
    }

    if(std::string(c.name) == "camera_to_files") {
        // Read back with OpenCV: colour frames as three channels, the stereo pair in grey.
        for(int i = 0; i < 2; ++i) {
            const auto index = std::to_string(i);
            const cv::Mat colour = cv::imread((folder_ / "out" / ("colour_" + index + ".png")).string(), cv::IMREAD_UNCHANGED);
            EXPECT_EQ(colour.cols, 640);
            EXPECT_EQ(colour.rows, 360);
            EXPECT_EQ(colour.channels(), 3);
            for(const char* side : {"left_", "right_"}) {
                const cv::Mat grey = cv::imread((folder_ / "out" / (side + index + ".png")).string(), cv::IMREAD_UNCHANGED);
                EXPECT_EQ(grey.cols, 640);
                EXPECT_EQ(grey.rows, 400);
                EXPECT_EQ(grey.channels(), 1);
            }
        }
    }
    if(std::string(c.name) == "video_encoding") {
        const Output probe = run(folder_,
                                 "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames "
                                 "-of csv=p=0 clip.h264");
        EXPECT_EQ(probe.text, "h264,640,480,30\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Example, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// Hosts one after the other against the powered-on camera, each opening it its own way the moment
// the host before has closed it, as a program that closes the device and opens it again does. The
// camera reboots into its bootloader when its host goes. Before, it answered searches as running its
// firmware until its own end of the link had wound down: a host opening it by address in that moment
// linked to the bootloader that then came up in the firmware's place, and failed after its request
// time with the device gone.
class HostsInTurn : public ::testing::Test, protected WithEmulator {
   protected:
    void SetUp() override {
        startEmulator();
    }
};

TEST_F(HostsInTurn, EachOpensTheCameraByAddressOrAsTheFirstFoundAsSoonAsTheOneBeforeClosedIt) {
    const std::vector<std::string> ways = {"127.0.0.1", "127.0.0.1", "", "", "127.0.0.1", "127.0.0.1", "", "127.0.0.1"};
    for(std::size_t host = 0; host < ways.size(); ++host) {
        const std::string& way = ways[host];
        SCOPED_TRACE("host " + std::to_string(host) + (way.empty() ? " as the first device found" : " by address " + way));
        try {
            auto device = way.empty() ? std::make_unique<zel::Device>() : std::make_unique<zel::Device>(way);
            EXPECT_TRUE(device->getBootloaderVersion()) << "booted through its flash bootloader";
            // A request to the firmware, answered on the link just made.
            EXPECT_FALSE(device->getConnectedCameras().empty());
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\nemulator log:\n" << emulator_->log();
        }
    }
    EXPECT_TRUE(zel::test::waitUntil([&] { return !emulator_->control().status().value("linkUp", false); }))
        << "the camera kept the link up after the last host closed it";
}

// A program started in a process of its own with its output (standard error joined) in a file;
// killed at the end when it has not ended by itself.
class Background {
   public:
    Background(const std::string& command, const fs::path& log) : log_(log.string()) {
        pid_ = ::fork();
        if(pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec " + command + " > '" + log_ + "' 2>&1").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Background() {
        if(pid_ <= 0 || ended()) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    /// Whether the program has ended; its exit status is then in status().
    bool ended() {
        if(status_ >= 0 || pid_ <= 0) return true;
        int raw = 0;
        if(::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    int status() const {
        return status_;
    }
    std::string output() const {
        return zel::test::fileText(log_);
    }

   private:
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Two programs started at once against the powered-on camera: one host holds its flash bootloader
// and boots the firmware through it, while another, which found the camera in its bootloader too,
// waits to link to that bootloader. The second is told that the camera is in use, and the firmware
// stays for the host that booted it. Before, the second host's connect attempts went on until the
// firmware came up in the bootloader's place and took that link for the bootloader's: the host that
// booted the camera could not link to it, and the other waited a minute for a bootloader's answer.
TEST_F(HostsInTurn, AProgramStartedWhileAnotherBootsTheCameraIsToldItIsInUse) {
    const zel::DeviceInfo inBootloader("127.0.0.1", "", X_LINK_BOOTLOADER, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS);
    auto bootloader = std::make_unique<zel::DeviceBootloader>(inBootloader);
    // With the debug log the second program says when it has found the bootloader and starts linking.
    Background second("env ZELVIO_LEVEL=debug " + program("device_info"), folder_ / "second.log");
    const std::string linking = "Searching for booted device: DeviceInfo(name=127.0.0.1, deviceId=" + emulator_->deviceId() + ", X_LINK_BOOTLOADER";
    ASSERT_TRUE(zel::test::waitUntil([&] { return second.output().find(linking) != std::string::npos; })) << second.output();
    bootloader->bootMemory(zel::Device::getEmbeddedDeviceBinary(false));
    bootloader.reset();
    // The host that booted the camera links to its firmware and holds it while the other program ends.
    std::unique_ptr<zel::Device> device;
    try {
        device = std::make_unique<zel::Device>(zel::DeviceInfo("127.0.0.1", "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    } catch(const std::exception& e) {
        ADD_FAILURE() << "the host that booted the camera: " << e.what();
    }
    // Soon: within the connect time-out (5 s), while a request to a bootloader waits a minute.
    ASSERT_TRUE(zel::test::waitUntil([&] { return second.ended(); })) << "the second program still waits";
    EXPECT_EQ(second.status(), 1);
    const std::string output = second.output();
    const std::string told = "device_info: Cannot connect to device with name \"127.0.0.1\", it is used by another process";
    EXPECT_NE(output.find(told), std::string::npos) << output.substr(output.size() - std::min<std::size_t>(output.size(), 2000));
    if(device) {
        EXPECT_FALSE(device->getConnectedCameras().empty()) << "the firmware still answers the host that booted it";
    }
}

// The last line a program printed (without its newline).
std::string lastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if(end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// With no camera and no emulator, every example that seeks a device says first that it is looking for
// one (before, all but the main example were silent for the whole search time, 10 s by default) and
// ends saying what to start: before, each ended with the bare "No available devices".
TEST(ExampleFailures, WithoutADeviceEachSaysToStartTheEmulator) {
    ASSERT_TRUE(zel::test::isolateNetwork());
    const fs::path folder = fs::temp_directory_path() / ("zel_example_no_device_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string advice =
        ": No available devices: no camera and no emulator answered; start the emulator (zelvio-emulator, built in build/<flavour>/emulator/) or plug "
        "in a camera, then run this again (an emulator started with --tcp on another port than 11490 is found by the name its ready line gives, which "
        "device_info and camera_stereo_live take)";
    for(const std::string command : {"device_info", "camera_to_files out 1", "imu_reports 1", "queue_callbacks 1", "camera_control", "video_encoding clip.h264 1",
                                     "camera_stereo_live '' 1 frames"}) {
        const Output out = run(folder, "ZELVIO_SEARCH_TIMEOUT=500 " + program(command));
        EXPECT_EQ(out.status, 1) << command << ":\n" << out.text;
        EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "Looking for the first device ...") << out.text;
        EXPECT_EQ(lastLine(out.text), command.substr(0, command.find(' ')) + advice) << out.text;
    }
    fs::remove_all(folder);
}

// A name where the powered-on camera is not: an address nothing answers at, the camera's address with
// a port it does not serve. Each ends with the library's reason and where to find the right name.
TEST_F(MainExample, AWrongAddressOrPortEndsWithWhereToFindTheRightName) {
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.5", "device_info: Cannot find any device with given deviceInfo: no device answered as name '127.0.0.5' over X_LINK_TCP_IP within 500 ms "
                      "(ZELVIO_SEARCH_TIMEOUT sets the search time in ms); the emulator's ready line names what to open it by"},
        {"127.0.0.1:11491", "device_info: Failed to connect to device with name \"127.0.0.1:11491\". Error: X_LINK_DEVICE_NOT_FOUND; nothing took a link there: "
                            "check the name's port against the emulator's ready line"},
    };
    for(const auto& c : cases) {
        const Output out = run(folder_, std::string("ZELVIO_SEARCH_TIMEOUT=500 ZELVIO_CONNECT_TIMEOUT=500 ") + program("device_info") + " " + c.name);
        EXPECT_EQ(out.status, 1) << c.name << ":\n" << out.text;
        EXPECT_EQ(out.text.substr(0, out.text.find('\n')), std::string("Looking for device ") + c.name + " ...") << out.text;
        EXPECT_EQ(lastLine(out.text), c.error) << out.text;
    }
}

// Arguments out of their range, and folders and files the example cannot use, end the example with a
// message naming the argument, before any device is sought: before, a negative frame count made
// queue_callbacks take frames for ever, and a lens position of 300 was sent as 44 and then reported
// as not taken by the camera.
TEST(ExampleArguments, OutOfTheirRangeTheyEndTheExampleWithTheirRange) {
    struct Case {
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        {"queue_callbacks -1", "queue_callbacks: argument 1 is not a whole number from 1 to 2147483647: '-1'"},
        {"queue_callbacks 0", "queue_callbacks: argument 1 is not a whole number from 1 to 2147483647: '0'"},
        {"camera_control 8000 400 300", "camera_control: argument 3 is not a whole number from 0 to 255: '300'"},
        {"camera_control -5 400 100", "camera_control: argument 1 is not a whole number from 1 to 2147483647: '-5'"},
        {"camera_control 8000 -1 100", "camera_control: argument 2 is not a whole number from 1 to 2147483647: '-1'"},
        {"imu_reports -3", "imu_reports: argument 1 is not a whole number from 1 to 2147483647: '-3'"},
        {"camera_to_files out 0", "camera_to_files: argument 2 is not a whole number from 1 to 2147483647: '0'"},
        {"video_encoding clip.h264 -2", "video_encoding: argument 2 is not a whole number from 1 to 2147483647: '-2'"},
        {"video_encoding clip.h264 ten", "video_encoding: argument 2 is not a whole number from 1 to 2147483647: 'ten'"},
        // Where the example writes or reads, checked before the device is opened: an empty folder or
        // file name ended camera_to_files and video_encoding in an uncaught exception (an abort), and
        // camera_stereo_live found a folder it could not use only after opening the device.
        {"camera_to_files ''", "camera_to_files: argument 1 is empty: it names the output folder"},
        {"camera_to_files notes.txt 2", "camera_to_files: cannot write into the output folder 'notes.txt': Not a directory"},
        {"camera_to_files notes.txt/frames", "camera_to_files: cannot write into the output folder 'notes.txt/frames': Not a directory"},
        {"video_encoding ''", "video_encoding: argument 1 is empty: it names the output file"},
        {"video_encoding clips", "video_encoding: cannot write the output file 'clips': Is a directory"},
        {"video_encoding missing/clip.h264", "video_encoding: cannot write the output file 'missing/clip.h264': No such file or directory"},
        {"camera_stereo_live '' 5 notes.txt", "camera_stereo_live: cannot write into the output folder 'notes.txt': Not a directory"},
        {"camera_stereo_live '' 5 frames missing.model", "camera_stereo_live: cannot read the detection model 'missing.model': No such file or directory"},
        {"camera_stereo_live '' 5 frames clips", "camera_stereo_live: cannot read the detection model 'clips': Is a directory"},
        {"camera_stereo_live '' inf", "camera_stereo_live: argument 2 is not a positive number of seconds: 'inf'"},
        // An argument more than the example reads is a mistake, not something to pass over.
        {"camera_to_files out 3 extra", "camera_to_files: unexpected argument 3: 'extra' (usage: camera_to_files [output folder] [frames per camera])"},
        {"list_devices all", "list_devices: unexpected argument 1: 'all' (usage: list_devices)"},
        {"device_info 127.0.0.1 verbose", "device_info: unexpected argument 2: 'verbose' (usage: device_info [device name, address or id])"},
        {"imu_reports 3 4", "imu_reports: unexpected argument 2: '4' (usage: imu_reports [batches])"},
        {"hello_zelvio extra", "hello_zelvio: unexpected argument 1: 'extra' (usage: hello_zelvio)"},
        // An option no example knows, checked before any argument is used: before, camera_to_files made
        // a folder named "-o" and video_encoding a file named "--output", and device_info sought a
        // device named "-v" for the whole search time.
        {"camera_to_files -o out", "camera_to_files: unknown option '-o' (usage: camera_to_files [output folder] [frames per camera]; --help says more)"},
        {"video_encoding --output clip.h264", "video_encoding: unknown option '--output' (usage: video_encoding [output file] [frames]; --help says more)"},
        {"device_info -v", "device_info: unknown option '-v' (usage: device_info [device name, address or id]; --help says more)"},
        {"camera_stereo_live --verbose", "camera_stereo_live: unknown option '--verbose' (usage: camera_stereo_live [device name or address] [seconds] [output folder] [detection model]; --help says more)"},
        // A number with its sign is still a number, refused by its range.
        {"camera_stereo_live '' -5", "camera_stereo_live: argument 2 is not a positive number of seconds: '-5'"},
    };
    const fs::path folder = fs::temp_directory_path() / ("zel_example_arguments_" + std::to_string(::getpid()));
    fs::create_directories(folder / "clips");
    std::ofstream(folder / "notes.txt") << "a file where a folder is asked for\n";
    for(const auto& c : cases) {
        // No device here: an example that took the argument fails its search after this long instead.
        const Output out = run(folder, "ZELVIO_SEARCH_TIMEOUT=500 " + program(c.command));
        EXPECT_EQ(out.status, 1) << c.command << ":\n" << out.text;
        EXPECT_EQ(out.text, std::string(c.error) + "\n") << c.command;
    }
    // Nothing was made of an argument taken for a name.
    std::set<std::string> left;
    for(const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"clips", "notes.txt"}));
    fs::remove_all(folder);
}

// Every example answers --help (and -h) with its usage and what it does, and ends with 0 before it
// seeks a device or makes a file: before, camera_to_files took "--help" for its output folder and
// video_encoding for its output file (each made it and then sought a device), and device_info and
// camera_stereo_live sought a device named "--help" for the whole search time.
TEST(ExampleArguments, HelpPrintsTheUsageAndTouchesNothing) {
    const std::vector<std::string> examples{"hello_zelvio",    "list_devices",   "device_info",   "camera_to_files",   "imu_reports",
                                            "queue_callbacks", "camera_control", "video_encoding", "camera_stereo_live"};
    const fs::path folder = fs::temp_directory_path() / ("zel_example_help_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for(const auto& name : examples) {
        for(const std::string flag : {"--help", "-h"}) {
            SCOPED_TRACE(name + " " + flag);
            // An example that goes past the flag fails its search after this long, or waits for a device.
            const Output out = run(folder, "ZELVIO_SEARCH_TIMEOUT=500 " + program(name) + " " + flag);
            EXPECT_EQ(out.status, 0) << out.text;
            const std::string firstLine = out.text.substr(0, out.text.find('\n'));
            EXPECT_TRUE(std::regex_match(firstLine, std::regex("usage: " + name + "( \\[[^\\]]+\\])*"))) << out.text;
            // The usage is followed by what the example does.
            EXPECT_GT(std::count(out.text.begin(), out.text.end(), '\n'), 1) << out.text;
            EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
        }
    }
    fs::remove_all(folder);
}

// A file that cannot take the stream ends video_encoding with the reason and a failure: before, the
// writes into a full disk failed unseen and the example said it wrote every frame.
TEST_F(MainExample, VideoEncodingIntoAFullDiskSaysSoAndFails) {
    const Output out = run(folder_, program("video_encoding") + " /dev/full 5");
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find("video_encoding: cannot write the output file '/dev/full': No space left on device\n"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("wrote"), std::string::npos) << out.text;
}

// The main example with its output in a file, as in a log or behind a pipe: every second's figures
// are a line of their own (on a terminal they overwrite one line), and each stream reports at the end.
TEST_F(MainExample, WritesOneLineOfFiguresPerSecondIntoAFile) {
    // Long enough for depth to arrive on a busy machine: the example fails when a stream sent nothing.
    // The on-start calibration pass, tested on its own elsewhere, would only slow the first seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(zel::test::scaled(std::chrono::milliseconds(8000))).count();
    const Output out = run(folder_, "ZELVIO_AUTOCALIBRATION=OFF " + program("camera_stereo_live") + " '' " + std::to_string(seconds) + " frames > live.log");
    std::ifstream file(folder_ / "live.log");
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(out.status, 0) << out.text << log << "\nemulator log:\n" << emulator_->log();
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    const std::regex figures(R"(\[ *[0-9]+\.[0-9] s\]  colour +[0-9.]+ fps +[-0-9.]+ ms  depth +[0-9.]+ fps +[-0-9.]+ ms  pointcloud +[0-9.]+ fps +[-0-9.]+ ms)");
    int figureLines = 0;
    std::set<std::string> reported;
    std::istringstream lines(log);
    for(std::string line; std::getline(lines, line);) {
        if(std::regex_match(line, figures)) ++figureLines;
        std::smatch end;
        if(std::regex_match(line, end, std::regex(R"((colour|depth|pointcloud): [1-9][0-9]* messages.*)"))) reported.insert(end[1]);
    }
    EXPECT_GE(figureLines, 2) << log;
    EXPECT_EQ(reported, (std::set<std::string>{"colour", "depth", "pointcloud"})) << log;
}

}  // namespace
