// Message files (save and load of one message). Oracle: tests/protobuf/check_schema.py, which reads
// and writes the envelope and the message inside it with protoc, Debian's python3 protobuf module and
// npm protobufjs from our exported schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <unistd.h>

#include "ImgFrame.pb.h"
#include "common.pb.h"
#include "support/Oracle.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/pipeline/datatype/MessageFile.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// The directory name carries the process id, so test runs in parallel processes stay apart. Within
// one process each Scratch has the same path: two alive at once would share it, and the first
// destroyed would remove the files of the other.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_msgfile_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path operator/(const std::string& name) const {
        return dir / name;
    }
};

std::string runScript(const std::string& arguments) {
    // The pieces are joined by plain spaces without any quoting, so each caller spaces out its own
    // arguments.
    return zel::test::checkedOutput(std::string("/usr/bin/python3 ") + ZELVIO_PROTO_SCRIPT + " " + arguments);
}

// A character's position is its six-bit value, from 'A' at 0 to '/' at 63; both conversions below
// index by it.
constexpr const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The JSON forms of the oracle carry bytes fields in base64.
std::string fromBase64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for(const char c : text) {
        // strchr also finds the terminating null of the alphabet, at position 64, which is no
        // six-bit value; hence the separate test for '\0' on the next line.
        const char* at = std::strchr(Alphabet, c);
        if(c == '=' || c == '\0' || at == nullptr) continue;
        // Each character adds six bits and a byte leaves once eight are there. "QUI=" gives 16, 20
        // and 8: after 'U' the value is 1044 with 12 bits, and 1044 >> 4 is 65, 'A'; after 'I' the
        // low byte of 66824 >> 2 is 66, 'B'. The two bits left over are dropped. Bytes already
        // written stay in the upper part of the value, and the 0xFF mask hides them.
        value = (value << 6) | static_cast<unsigned>(at - Alphabet);
        bits += 6;
        if(bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string toBase64(const std::string& bytes) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    // The loop takes the bytes as unsigned: a negative char would be sign-extended and its ones
    // would overwrite the bits still waiting in value.
    for(const unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        // A loop rather than a single test, because the third byte of a group meets four waiting
        // bits and so completes two characters.
        while(bits >= 6) {
            bits -= 6;
            out.push_back(Alphabet[(value >> bits) & 0x3F]);
        }
    }
    // Two or four bits may remain; zeros fill them up to six, and '=' then completes the group of
    // four. The single byte 'A' (65) gives 'Q' for 65 >> 2 = 16, then 'Q' again for its last two
    // bits, so "QQ==".
    if(bits > 0) out.push_back(Alphabet[(value << (6 - bits)) & 0x3F]);
    while(out.size() % 4 != 0) out.push_back('=');
    return out;
}

// Takes the bytes unformatted, white space and line ends included. A file that cannot be opened
// reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // script can read the complete file right after.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::shared_ptr<ImgFrame> frame() {
    cv::Mat image(6, 8, CV_8UC3);
    // A newly allocated Mat is contiguous, so one index covers all 6 x 8 x 3 = 144 bytes. The
    // values wrap at 256 (i = 52 gives 260, stored as 4), yet no two bytes are equal, since 5 is
    // odd and there are fewer than 256 of them; a shifted or swapped byte therefore shows.
    for(int i = 0; i < image.rows * image.cols * 3; ++i) image.data[i] = static_cast<std::uint8_t>(i * 5);
    auto f = std::make_shared<ImgFrame>();
    f->setCvFrame(image, ImgFrame::Type::BGR888i);
    f->setSequenceNum(42);
    return f;
}

// Both forms of a saved frame as the oracle reads them: the envelope names the schema and the flag,
// the message inside decodes as an image frame with or without its pixels.
TEST(MessageFile, SavedFilesReadByTheOracle) {
    Scratch scratch;
    const auto envelopeSet = scratch / "envelope.fds";
    writeFile(envelopeSet, utility::fdSet(proto::common::ProtoSerializableMessage::descriptor()));
    const auto frameSet = scratch / "frame.fds";
    writeFile(frameSet, utility::fdSet(proto::img_frame::ImgFrame::descriptor()));

    const auto original = frame();
    for(const bool metadataOnly : {false, true}) {
        SCOPED_TRACE(metadataOnly ? "metadata only" : "with pixels");
        // Both passes use the same name, so the save without pixels has to replace the longer file
        // of the pass before.
        const auto file = scratch / "frame.zel";
        original->save(file, metadataOnly);
        const auto envelope = nlohmann::json::parse(runScript("decode " + envelopeSet.string() + " zel.proto.common.ProtoSerializableMessage " + file.string()));
        const auto& fields = envelope.at("python");
        EXPECT_EQ(fields.at("schema_name"), "zel.proto.img_frame.ImgFrame");
        // Protobuf's JSON form may leave out a field at its default, so an absent flag counts as
        // false.
        EXPECT_EQ(fields.value("metadata_only", false), metadataOnly);
        if(!envelope.at("protobufjs").is_null()) {
            // protobufjs keeps the field names of the schema as given.
            const auto& js = envelope.at("protobufjs");
            EXPECT_EQ(js.value("schema_name", js.value("schemaName", "")), "zel.proto.img_frame.ImgFrame") << js;
        }

        const auto inner = scratch / "inner.bin";
        // The envelope carries the inner message as opaque bytes; they get a file of their own to
        // be decoded against the second schema set.
        writeFile(inner, fromBase64(fields.at("proto_message").get<std::string>()));
        const auto message = nlohmann::json::parse(runScript("decode " + frameSet.string() + " zel.proto.img_frame.ImgFrame " + inner.string()));
        const auto& decoded = message.at("python");
        // Protobuf's JSON form writes 64-bit integers as text, so the number is compared with a
        // string while the 32-bit sizes below are plain numbers.
        EXPECT_EQ(decoded.at("sequenceNum"), "42");
        EXPECT_EQ(decoded.at("fb").at("width"), 8);
        EXPECT_EQ(decoded.at("fb").at("height"), 6);
        EXPECT_EQ(fromBase64(decoded.value("data", "")).size(), metadataOnly ? 0u : 8u * 6 * 3);

        ImgFrame loaded;
        loaded.load(file);
        EXPECT_EQ(loaded.getSequenceNum(), 42);
        EXPECT_EQ(loaded.getWidth(), 8u);
        EXPECT_EQ(loaded.getData().size(), metadataOnly ? 0u : original->getData().size());
        if(!metadataOnly) {
            EXPECT_TRUE(std::equal(loaded.getData().begin(), loaded.getData().end(), original->getData().begin()));
        }
    }
}

// A file written by the oracle loads into our frame.
TEST(MessageFile, OracleFileLoads) {
    Scratch scratch;
    const auto envelopeSet = scratch / "envelope.fds";
    writeFile(envelopeSet, utility::fdSet(proto::common::ProtoSerializableMessage::descriptor()));
    const auto frameSet = scratch / "frame.fds";
    writeFile(frameSet, utility::fdSet(proto::img_frame::ImgFrame::descriptor()));

    // The sizes have to agree: 4 pixels of 3 bytes make the stride of 12, and 2 rows of it the 24
    // bytes of data.
    writeFile(scratch / "frame.json", R"({"sequenceNum": "77", "fb": {"type": "BGR888i", "width": 4, "height": 2, "stride": 12}, "data": ")" + toBase64(std::string(24, 'z')) + "\"}");
    runScript("encode " + frameSet.string() + " zel.proto.img_frame.ImgFrame " + (scratch / "frame.json").string() + " " + (scratch / "frame.bin").string());
    const nlohmann::json envelope = {
        {"schema_name", "zel.proto.img_frame.ImgFrame"}, {"metadata_only", false}, {"proto_message", toBase64(readFile(scratch / "frame.bin"))}};
    writeFile(scratch / "envelope.json", envelope.dump());
    runScript("encode " + envelopeSet.string() + " zel.proto.common.ProtoSerializableMessage " + (scratch / "envelope.json").string() + " " +
              (scratch / "theirs.zel").string());

    ImgFrame loaded;
    // The name is given without its extension, so this also covers load completing it to
    // "theirs.zel".
    loaded.load(scratch / "theirs");
    EXPECT_EQ(loaded.getSequenceNum(), 77);
    EXPECT_EQ(loaded.getWidth(), 4u);
    EXPECT_EQ(loaded.getHeight(), 2u);
    EXPECT_EQ(loaded.getData().size(), 24u);
}

// Where save writes and load reads: ".zel" only where the name has no extension of its own.
TEST(MessageFile, DefaultExtension) {
    Scratch scratch;
    struct Case {
        const char* given;
        const char* written;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"frame", "frame.zel", "no extension"},
        {"frame.bin", "frame.bin", "an extension of its own"},
        {"frame.v1.data", "frame.v1.data", "several dots: only the last counts"},
        {".hidden", ".hidden.zel", "a name that only begins with a dot has no extension"},
    };
    const auto original = frame();
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        original->save(scratch / c.given);
        EXPECT_TRUE(fs::exists(scratch / c.written)) << c.written;
        ImgFrame loaded;
        loaded.load(scratch / c.given);
        EXPECT_EQ(loaded.getSequenceNum(), 42);
        fs::remove(scratch / c.written);
    }
    // Called directly, the helper needs no file or folder on disk; only the last part of the path
    // gets the extension.
    EXPECT_EQ(utility::withDefaultProtoExtension("a/b"), fs::path("a/b.zel"));
}

// Refusals: no file name, a foreign or empty file, a missing file; a refused load changes nothing.
TEST(MessageFile, Refusals) {
    Scratch scratch;
    const auto original = frame();
    // "." and ".." matter because std::filesystem reports them as file names, so a test for an
    // empty filename() alone would let them through.
    for(const std::string& path : {(scratch.dir / "").string(), std::string("."), std::string(".."), (scratch.dir / "..").string()}) {
        SCOPED_TRACE(path);
        try {
            original->save(path);
            ADD_FAILURE() << "saved to " << path;
        } catch(const std::invalid_argument& e) {
            // The message repeats the path as the caller gave it, with no extension added.
            EXPECT_EQ(std::string(e.what()), "Path must contain a valid filename: " + path);
        }
    }

    original->save(scratch / "frame");
    NNData tensors;
    // Loading a frame into another message type is refused by the schema name in the envelope; the
    // message shows the completed path.
    EXPECT_EQ(errorOf([&] { tensors.load(scratch / "frame"); }),
              "Schema mismatch when reading file: " + (scratch / "frame.zel").string() + ". Expected: zel.proto.nn_data.NNData, got: zel.proto.img_frame.ImgFrame");

    // Zero bytes are a valid protobuf message with each field at its default, so parsing succeeds
    // and it is the schema check that refuses the file, with nothing after "got: ".
    writeFile(scratch / "empty.zel", "");
    ImgFrame untouched;
    // A number set beforehand, so that the check after the refused load can tell an untouched
    // frame from a reset one.
    untouched.setSequenceNum(5);
    EXPECT_EQ(errorOf([&] { untouched.load(scratch / "empty"); }),
              "Schema mismatch when reading file: " + (scratch / "empty.zel").string() + ". Expected: zel.proto.img_frame.ImgFrame, got: ");
    EXPECT_EQ(untouched.getSequenceNum(), 5);

    // Each 0xFF byte announces that another follows, so the first field tag never ends and the
    // parse itself fails, before any schema is compared.
    writeFile(scratch / "garbage.zel", std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(errorOf([&] { untouched.load(scratch / "garbage.zel"); }), "Failed to parse protobuf message: " + (scratch / "garbage.zel").string());

    EXPECT_EQ(errorOf([&] { untouched.load(scratch / "missing"); }), "Failed to open file for reading: " + (scratch / "missing.zel").string());
    // save does not create missing folders; it fails when it opens the file.
    EXPECT_EQ(errorOf([&] { original->save(scratch / "no" / "such" / "frame"); }),
              "Failed to open file for writing: " + (scratch / "no" / "such" / "frame.zel").string());
}

}  // namespace
}  // namespace zel
