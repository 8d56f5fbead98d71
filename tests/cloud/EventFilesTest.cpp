// The files of event snaps: checksums against sha256sum, types by extension as a table, JPEG frames
// read back by OpenCV, annotations decoded by protoc, and writing into a folder that stays the only
// place written to (names made one safe component, links never followed).
#include <algorithm>

#include <opencv2/imgcodecs.hpp>

#include "cloud/CloudFixture.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/FileGroup.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using utility::FileData;
using utility::FileGroup;
using utility::PrepareFileUploadClass;

// A file that cannot be opened reads as an empty string, not as an error, so a comparison with the
// expected bytes also fails when the file is missing.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The iteration order of a directory is unspecified. Sorting makes two listings of the same folder
// comparable with ==, which the refused names below rely on.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for(const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EventFiles, ChecksumsMatchSha256sumAndFilesAreTypedByTheirExtension) {
    test::TempDir dir;
    std::string binary;
    // 13 is odd, so i * 13 % 256 runs through all 256 byte values before it repeats, zero and the
    // values above 127 included. For i = 20 it gives 260 % 256 = 4.
    for(int i = 0; i < 100000; ++i) binary += static_cast<char>(i * 13 % 256);
    // The three lengths are 0, 3 and 100000 bytes: no data, less than one 64-byte SHA-256 block,
    // and many blocks with a partly filled last one.
    for(const std::string& data : {std::string(), std::string("abc"), binary}) {
        const auto file = dir.path() / "data";
        // The temporary stream closes at the end of the statement, so sha256sum finds every byte
        // on disk. Opening it truncates the file, which lets one path serve all three inputs.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        // sha256sum prints 64 hex digits and then the file name; only the digits are compared.
        EXPECT_EQ(utility::calculateSHA256Checksum(data), test::run("sha256sum " + test::quoted(file)).substr(0, 64)) << data.size();
    }

    struct Case {
        const char* name;
        const char* type;
        PrepareFileUploadClass classification;
    };
    const std::vector<Case> cases{
        {"a.jpg", "image/jpeg", PrepareFileUploadClass::IMAGE_COLOR},
        {"a.JPG", "application/octet-stream", PrepareFileUploadClass::UNKNOWN_FILE},  // extensions compare exactly
        {"a.tar.gz", "application/octet-stream", PrepareFileUploadClass::UNKNOWN_FILE},  // only ".gz" is looked up
        {"noextension", "application/octet-stream", PrepareFileUploadClass::UNKNOWN_FILE},
        {"a.gif", "image/gif", PrepareFileUploadClass::UNKNOWN_FILE},  // not one of the colour image types
        {"a.tiff", "image/tiff", PrepareFileUploadClass::IMAGE_COLOR},
        {"a.annotation", "application/x-protobuf; proto=SnapAnnotation", PrepareFileUploadClass::ANNOTATION},
        {"a.json", "application/json", PrepareFileUploadClass::UNKNOWN_FILE},
    };
    for(const auto& c : cases) {
        const auto path = dir.path() / c.name;
        std::ofstream(path) << "content";
        const FileData file(path, "n");
        EXPECT_EQ(file.mimeType, c.type) << c.name;
        EXPECT_EQ(file.classification, c.classification) << c.name;
        EXPECT_EQ(file.size, 7u);
        EXPECT_EQ(file.checksum, utility::calculateSHA256Checksum("content"));
    }
    EXPECT_THROW(FileData(dir.path() / "missing.jpg", "n"), std::runtime_error);
    // Bytes given with a type are taken as they are: no class from the type.
    EXPECT_EQ(FileData("x", "n", "image/jpeg").classification, PrepareFileUploadClass::UNKNOWN_FILE);
}

TEST(EventFiles, NamesBecomeOneSafeComponentAndLinksAreNeverFollowed) {
    test::TempDir dir;
    const auto folder = dir.path() / "cache";
    const auto outside = dir.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    struct Case {
        const char* name;
        const char* type;
        const char* written;  // nullptr: refused
        const char* reason;
    };
    // The order matters, since every case writes into the same folder: the second "Image" gets its
    // number only because the first one took Image.jpg. A slash becomes one underscore and so does
    // a pair of dots, while a single dot stays. "a/../../b" therefore has three slashes and two
    // pairs, five underscores between a and b.
    const std::vector<Case> cases{
        {"Image", "image/jpeg", "Image.jpg", "the type's extension is appended"},
        {"Image", "image/jpeg", "Image_1.jpg", "a taken name gets a number"},
        {"photo.jpg", "image/jpeg", "photo.jpg.jpg", "the name is used as given"},
        {"clip", "video/mp4", "clip", "a type without an extension adds none"},
        {"../x", "text/plain", "__x.txt", "no way up"},
        {"/etc/x", "text/plain", "_etc_x.txt", "no way to the root"},
        {"a/../../b", "text/plain", "a_____b.txt", "separators and dots inside"},
        {"", "text/plain", nullptr, "empty"},
        {".", "text/plain", nullptr, "the folder itself"},
        {"..", "text/plain", nullptr, "the parent"},
    };
    for(const auto& c : cases) {
        // Taken anew for each case, because earlier cases leave their files behind. A refused name
        // must leave exactly this listing.
        const auto before = namesIn(folder);
        const bool written = FileData("bytes", c.name, c.type).toFile(folder);
        EXPECT_EQ(written, c.written != nullptr) << c.reason;
        if(c.written != nullptr) {
            EXPECT_EQ(readAll(folder / c.written), "bytes") << c.reason;
        } else {
            EXPECT_EQ(namesIn(folder), before) << c.reason;
        }
    }
    EXPECT_TRUE(namesIn(outside).empty());
    // This is where "../x" would have landed had its dots been kept: one level above the folder,
    // with the extension of text/plain.
    EXPECT_FALSE(fs::exists(dir.path() / "x.txt"));

    // Links planted under the names the file would take, one to a file outside and one dangling:
    // both names count as taken and neither target is touched.
    std::ofstream(outside / "victim") << "keep";
    fs::create_symlink(outside / "victim", folder / "Door.jpg");
    // An existence test that follows links reports a dangling link as absent. A writer relying on
    // it would take Door_1.jpg for free and create the target outside the folder. The link itself
    // has to count as taken, which makes Door_2.jpg the first free name.
    fs::create_symlink(outside / "nothing", folder / "Door_1.jpg");
    ASSERT_TRUE(FileData("bytes", "Door", "image/jpeg").toFile(folder));
    EXPECT_EQ(readAll(folder / "Door_2.jpg"), "bytes");
    EXPECT_EQ(readAll(outside / "victim"), "keep");
    EXPECT_FALSE(fs::exists(outside / "nothing"));
}

TEST(EventFiles, FramesAreJpegAndDetectionsAreASnapAnnotation) {
    test::TempDir dir;
    // cv::Mat takes rows before columns, so this is an image 64 wide and 48 high.
    cv::Mat image(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(image, ImgFrame::Type::BGR888i);
    auto detections = std::make_shared<ImgDetections>();
    ImgDetection detection;
    detection.label = 3;
    detection.confidence = 0.75f;
    detection.setOuterBoundingBox(0.1f, 0.2f, 0.5f, 0.6f);
    detections->detections.push_back(detection);

    FileGroup group;
    // Without a name the pair is called "ImageDetection". The image is added first and the
    // annotation second, and the indices below depend on that order.
    group.addImageDetectionsPair(std::nullopt, frame, detections);
    ASSERT_EQ(group.files.size(), 2u);
    const auto& jpeg = *group.files[0];
    EXPECT_EQ(jpeg.fileName, "ImageDetection");
    EXPECT_EQ(jpeg.classification, PrepareFileUploadClass::IMAGE_COLOR);
    // JPEG is lossy, so the pixels may differ from the flat colour that went in. Only successful
    // decoding and the dimensions are compared.
    const cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(jpeg.data.begin(), jpeg.data.end()), cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.size(), image.size());

    // protoc reads the annotation with the schema files of the tree.
    const auto& annotation = *group.files[1];
    EXPECT_EQ(annotation.classification, PrepareFileUploadClass::ANNOTATION);
    const auto bytes = dir.path() / "annotation.bin";
    std::ofstream(bytes, std::ios::binary).write(annotation.data.data(), static_cast<std::streamsize>(annotation.data.size()));
    const auto text = test::run("protoc --decode=zel.proto.event.SnapAnnotations -I " + test::quoted(fs::path(ZELVIO_SOURCE_DIR) / "protos") + " Event.proto < "
                                + test::quoted(bytes));
    EXPECT_NE(text.find("detections {"), std::string::npos) << text;
    EXPECT_NE(text.find("label: 3"), std::string::npos) << text;
    // 0.75 has an exact binary form, so the float prints without rounding digits; a value such as
    // 0.7 could make this text search fragile.
    EXPECT_NE(text.find("confidence: 0.75"), std::string::npos) << text;
    EXPECT_EQ(FileData(std::shared_ptr<ImgDetections>(), "n").size, 0u) << "no detections: an empty annotation";

    // A frame that is no JPEG is logged and left out; null pointers are refused before anything is added.
    test::LogCapture log;
    auto avc = std::make_shared<EncodedFrame>();
    avc->setProfile(EncodedFrame::Profile::AVC);
    FileGroup other;
    other.addFile(std::string("clip"), avc);
    EXPECT_TRUE(other.files.empty());
    EXPECT_EQ(log.lines("Failed to create FileData: Only JPEG encoded frames are supported").size(), 1u);
    // The frame is valid and only the detections are null. The group must still be empty
    // afterwards, so both pointers have to be checked before the frame is added.
    EXPECT_THROW(other.addImageDetectionsPair(std::string("x"), frame, std::shared_ptr<ImgDetections>()), std::invalid_argument);
    EXPECT_THROW(other.addFile(std::nullopt, std::shared_ptr<ImgFrame>()), std::invalid_argument);
    EXPECT_TRUE(other.files.empty());
    // An empty string inside the optional is a name the caller chose, unlike std::nullopt, which
    // selects a default name.
    other.addFile(std::string(), frame);
    ASSERT_EQ(other.files.size(), 1u);
    EXPECT_EQ(other.files[0]->fileName, "") << "an engaged empty name stays empty";
}

}  // namespace
}  // namespace zel
