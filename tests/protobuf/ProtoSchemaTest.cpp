// Exported schemas of the ten kinds: their file lists and names, and our encodings read back by
// independent decoders over those schemas (protoc --decode, Debian's python3 protobuf, npm
// protobufjs when setup.sh installed it), in the exported order and in dependencies-first order.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "pipeline/datatype/ProtoSerialize.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace {

namespace fs = std::filesystem;
using zel::DatatypeEnum;
using zel::ProtoSerializable;

/// A scratch folder of this process, removed with the object.
struct Scratch {
    // The process id keeps test programs that run at the same time apart. Two Scratch objects
    // alive in one process would share the folder, and the first to go would delete the other's
    // files, so a test holds one at a time.
    fs::path dir = fs::temp_directory_path() / ("zel_proto_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which matters because an exception leaving a destructor ends the process.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to another process. Writing the same name again replaces the
        // old content.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
};

/// Standard output of the check script; a failing script fails the test.
std::string runScript(const std::string& arguments) {
    // The command goes through a shell without quoting, so spaces separate arguments and no path
    // passed in may contain a space or a shell character.
    const std::string command = std::string("/usr/bin/python3 ") + ZELVIO_PROTO_SCRIPT + " " + arguments;
    // Only standard output is piped. What the script prints to standard error goes wherever this
    // test's own goes.
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start " + command);
    std::string output;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    // Closing waits for the script to end and yields its exit status, so files it writes are there
    // once this function returns. Reading to the end comes first, since a script blocked on a full
    // pipe would never exit.
    if(::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return output;
}

// Names come back in the order the set stores them, duplicates included, so comparing with an
// expected list checks order and count as well. The parse check is not fatal: a bad schema is
// recorded as a failure and the loop still runs.
std::vector<std::string> fileNames(const std::string& schema) {
    google::protobuf::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(schema));
    std::vector<std::string> names;
    for(const auto& file : set.file()) names.push_back(file.name());
    return names;
}

/// One kind: its schema, datatype and a filled message's encoding.
struct Kind {
    const char* schemaName;
    DatatypeEnum datatype;
    // Expected names in exported order, with the kind's own file first.
    std::vector<std::string> files;
    std::function<ProtoSerializable::SchemaPair()> schema;
    // Takes the sequence number to put in the message, so that a caller can recognise that very
    // message after decoding.
    std::function<std::vector<std::uint8_t>(std::int64_t)> encode;
};

// T has to be named at the call, because a lambda passed as fill cannot deduce it through
// std::function.
template <typename T>
std::function<std::vector<std::uint8_t>(std::int64_t)> encoder(std::function<void(T&)> fill = {}) {
    // fill is captured by value because the returned function outlives this call.
    return [fill](std::int64_t sequence) {
        T message;
        message.setSequenceNum(sequence);
        // The decoder test looks for exactly these two numbers, so a change here must be made
        // there too.
        message.ts.sec = 7;
        message.ts.nsec = 500;
        // Calling an empty std::function throws, hence the test. It runs after the common fields
        // are set, so a fill could override them.
        if(fill) fill(message);
        return message.serializeProto(false);
    };
}

std::vector<Kind> kinds() {
    using namespace zel;
    // Rows are filled by position and must follow the member order of Kind.
    return {
        {"zel.proto.img_frame.ImgFrame", DatatypeEnum::ImgFrame, {"ImgFrame.proto", "common.proto"}, utility::getProtoSchema<ImgFrame>,
         encoder<ImgFrame>([](ImgFrame& f) {
             // The eight bytes match a 4 by 2 image at one byte per pixel.
             f.setType(ImgFrame::Type::GRAY8).setSize(4, 2).setSourceSize(4, 2);
             f.setData(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
         })},
        {"zel.proto.encoded_frame.EncodedFrame", DatatypeEnum::EncodedFrame, {"EncodedFrame.proto", "common.proto"},
         utility::getProtoSchema<EncodedFrame>, encoder<EncodedFrame>([](EncodedFrame& f) { f.setProfile(EncodedFrame::Profile::HEVC); })},
        {"zel.proto.segmentation_mask.SegmentationMask", DatatypeEnum::SegmentationMask, {"SegmentationMask.proto", "common.proto"},
         utility::getProtoSchema<SegmentationMask>, encoder<SegmentationMask>([](SegmentationMask& m) {
             m.setMask(std::vector<std::uint8_t>{0, 1, 1, 0}, 2, 2);
             m.setLabels({"bg", "fg"});
         })},
        {"zel.proto.nn_data.NNData", DatatypeEnum::NNData, {"NNData.proto", "common.proto"}, utility::getProtoSchema<NNData>,
         encoder<NNData>([](NNData& n) {
             TensorInfo tensor;
             tensor.name = "out";
             tensor.dims = {1, 3, 300};
             n.tensors.push_back(tensor);
         })},
        {"zel.proto.img_detections.ImgDetections", DatatypeEnum::ImgDetections, {"ImgDetections.proto", "common.proto"},
         utility::getProtoSchema<ImgDetections>, encoder<ImgDetections>([](ImgDetections& d) {
             ImgDetection item;
             item.label = 3;
             item.setOuterBoundingBox(0.1f, 0.2f, 0.3f, 0.4f);
             d.detections.push_back(item);
         })},
        {"zel.proto.spatial_img_detections.SpatialImgDetections", DatatypeEnum::SpatialImgDetections,
         {"SpatialImgDetections.proto", "common.proto", "ImgDetections.proto"}, utility::getProtoSchema<SpatialImgDetections>,
         encoder<SpatialImgDetections>([](SpatialImgDetections& d) { d.detections.emplace_back(); })},
        {"zel.proto.imu_data.IMUData", DatatypeEnum::IMUData, {"IMUData.proto", "common.proto"}, utility::getProtoSchema<IMUData>,
         encoder<IMUData>([](IMUData& d) { d.packets.emplace_back(); })},
        {"zel.proto.point_cloud_data.PointCloudData", DatatypeEnum::PointCloudData, {"PointCloudData.proto", "common.proto"},
         utility::getProtoSchema<PointCloudData>, encoder<PointCloudData>([](PointCloudData& p) { p.setSize(3, 1); })},
        {"zel.proto.rgbd_data.RGBDData", DatatypeEnum::RGBDData, {"RGBDData.proto", "ImgFrame.proto", "EncodedFrame.proto", "common.proto"},
         utility::getProtoSchema<RGBDData>, encoder<RGBDData>([](RGBDData& r) {
             // Two different frame kinds are nested, so decoding this message needs the
             // definitions from both imported files.
             r.setRGBFrame(std::make_shared<ImgFrame>());
             r.setDepthFrame(std::make_shared<EncodedFrame>());
         })},
        {"zel.proto.image_annotations.ImageAnnotations", DatatypeEnum::ImgAnnotations, {"ImageAnnotations.proto", "common.proto"},
         utility::getProtoSchema<ImgAnnotations>, encoder<ImgAnnotations>([](ImgAnnotations& a) { a.annotations.resize(2); })},
    };
}

TEST(ProtoSchema, EachKindExportsItsFileAndEveryImportOnce) {
    for(const auto& kind : kinds()) {
        const auto pair = kind.schema();
        EXPECT_EQ(pair.schemaName, kind.schemaName);
        EXPECT_EQ(fileNames(pair.schema), kind.files) << kind.schemaName;
        const auto again = kind.schema();
        EXPECT_EQ(again.schemaName, pair.schemaName);
        EXPECT_EQ(again.schema, pair.schema) << "a second call gives the same bytes";
        EXPECT_EQ(zel::utility::schemaNameToDatatype(kind.schemaName), kind.datatype);
        EXPECT_TRUE(zel::utility::deserializationSupported(kind.datatype));
    }
    // Imports keep their bare names: the folder of the schema files is the one import root.
    google::protobuf::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(zel::utility::getProtoSchema<zel::SpatialImgDetections>().schema));
    // Fatal, because the indexed reads below need both entries to exist.
    ASSERT_EQ(set.file(0).dependency_size(), 2);
    EXPECT_EQ(set.file(0).dependency(0), "common.proto");
    EXPECT_EQ(set.file(0).dependency(1), "ImgDetections.proto");
    EXPECT_EQ(set.file(0).package(), "zel.proto.spatial_img_detections");
    // Source info would carry the comments and positions of the .proto text; the exported schema
    // is expected to go without it.
    EXPECT_FALSE(set.file(0).has_source_code_info());
}

TEST(ProtoSchema, LookupsRefuseWhatIsNoKind) {
    using zel::test::errorOf;
    // The second name differs from a real one only by a trailing space, so the lookup has to match
    // the whole string exactly.
    for(const std::string name : {"ImgFrame", "zel.proto.img_frame.ImgFrame ", ""}) {
        EXPECT_EQ(errorOf([&] { zel::utility::schemaNameToDatatype(name); }), "Unknown schema name: " + name);
    }
    // The last two values are cast from plain integers: the query must answer false for them as
    // well, not just for named datatypes.
    for(const auto datatype : {DatatypeEnum::Buffer, DatatypeEnum::MessageGroup, DatatypeEnum::ImageFiltersConfig, DatatypeEnum::ADatatype,
                               static_cast<DatatypeEnum>(-1), static_cast<DatatypeEnum>(1000)}) {
        EXPECT_FALSE(zel::utility::deserializationSupported(datatype)) << static_cast<int>(datatype);
    }
}

// protoc, python3 and protobufjs read our bytes with our schema, in both file orders: the
// message's own file first (visualizer channels) and every file after its imports (recordings).
TEST(ProtoSchema, IndependentDecodersReadOurBytesWithOurSchemas) {
    Scratch scratch;
    // Each kind gets its own number, 41 for the first and 50 for the tenth. The files below are
    // overwritten under the same names each round, so a leftover message would show up as a wrong
    // number.
    std::int64_t sequence = 40;
    for(const auto& kind : kinds()) {
        ++sequence;
        const auto bytes = kind.encode(sequence);
        const auto schema = scratch.write("schema.bin", kind.schema().schema);
        const auto encoded = scratch.write("message.bin", std::string(bytes.begin(), bytes.end()));
        // Only a path so far; the script creates the file in the next step.
        const auto reordered = scratch.dir / "reordered.bin";
        runScript("reorder " + schema.string() + " " + reordered.string());
        // For a kind with one import the reverse is already right: ImgFrame.proto, common.proto
        // becomes common.proto, ImgFrame.proto.
        std::vector<std::string> dependenciesFirst(kind.files.rbegin(), kind.files.rend());
        // Plain reversal would put ImgDetections.proto ahead of common.proto, which it imports.
        if(kind.datatype == DatatypeEnum::SpatialImgDetections) dependenciesFirst = {"common.proto", "ImgDetections.proto", "SpatialImgDetections.proto"};
        // Reversal would also be a valid order here, but with EncodedFrame.proto ahead of
        // ImgFrame.proto; the comparison is exact, so the order the script produces is spelled
        // out.
        if(kind.datatype == DatatypeEnum::RGBDData) dependenciesFirst = {"common.proto", "ImgFrame.proto", "EncodedFrame.proto", "RGBDData.proto"};
        for(const auto& set : {schema, reordered}) {
            const auto result = nlohmann::json::parse(runScript("decode " + set.string() + " " + kind.schemaName + " " + encoded.string()));
            const auto what = std::string(kind.schemaName) + " with " + set.filename().string();
            EXPECT_EQ(result["files"].get<std::vector<std::string>>(), set == schema ? kind.files : dependenciesFirst) << what;
            // protoc prints text format, so the field is searched for as a piece of that text.
            EXPECT_NE(result["protoc"].get<std::string>().find("sequenceNum: " + std::to_string(sequence)), std::string::npos) << what;
            EXPECT_NE(result["protoc"].get<std::string>().find("sec: 7"), std::string::npos) << what;
            // Protobuf's JSON mapping writes 64-bit integers as strings, which is why the number
            // is compared as text.
            EXPECT_EQ(result["python"]["sequenceNum"], std::to_string(sequence)) << what;
            EXPECT_EQ(result["python"]["ts"]["nsec"], "500") << what;
            // A null entry means this decoder gave no result, and its checks are skipped; the
            // other two decoders are required.
            if(!result["protobufjs"].is_null()) {
                EXPECT_EQ(result["protobufjs"]["sequenceNum"], std::to_string(sequence)) << what;
                EXPECT_EQ(result["protobufjs"]["ts"]["nsec"], "500") << what;
            }
        }
    }
}

// The other way round: a message another library wrote from our schema reads into ours.
TEST(ProtoSchema, MessagesWrittenByAnotherEncoderRead) {
    Scratch scratch;
    const auto schema = scratch.write("schema.bin", zel::utility::getProtoSchema<zel::ImgDetections>().schema);
    // The 64-bit fields are given as strings and the mask as base64, as protobuf JSON has it. The
    // mask is 2 by 1, so two bytes are expected back.
    const auto source = scratch.write("message.json", R"({"sequenceNum": "12", "ts": {"sec": "3", "nsec": "4"},
        "detections": [{"label": 5, "labelName": "cat", "confidence": 0.5, "xmin": 0.25, "ymin": 0.5, "xmax": 0.75, "ymax": 1,
                        "keypoints": {"keypoints": [{"label": 1}, {"label": 2}], "edges": [{"src": 0, "dst": 1}]}}],
        "segmentationMaskWidth": "2", "segmentationMaskHeight": "1", "maskData": "AAE="})");
    const auto out = scratch.dir / "written.bin";
    // The script's output is kept only to be shown if the first check fails.
    const auto writer = runScript("encode " + schema.string() + " zel.proto.img_detections.ImgDetections " + source.string() + " " + out.string());
    std::ifstream in(out, std::ios::binary);
    // Stream buffer iterators copy every byte, whereas formatted reading would skip those that
    // look like whitespace. The extra parentheses keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zel::ImgDetections detections;
    zel::utility::deserializeProtoMessage(detections, bytes);
    EXPECT_EQ(detections.getSequenceNum(), 12) << writer;
    EXPECT_EQ(detections.ts.sec, 3);
    EXPECT_EQ(detections.ts.nsec, 4);
    ASSERT_EQ(detections.detections.size(), 1u);
    const auto& item = detections.detections[0];
    EXPECT_EQ(item.label, 5u);
    EXPECT_EQ(item.labelName, "cat");
    EXPECT_FLOAT_EQ(item.xmax, 0.75f);
    // The JSON gives the four corner values but no bounding box, so the optional must stay empty
    // rather than be filled from the corners.
    EXPECT_FALSE(item.boundingBox.has_value());
    ASSERT_TRUE(item.keypoints.has_value());
    EXPECT_EQ(item.keypoints->edges, (std::vector<zel::Edge>{{0, 1}}));
    EXPECT_EQ(detections.getMaskData(), (std::vector<std::uint8_t>{0, 1}));
}

}  // namespace

// The visualizer encodes frames into a buffer it reuses: byte for byte what serializeProto gives,
// whatever the buffer held before (a longer message, or one of another kind).
TEST(ProtoSchema, EncodingIntoAReusedBufferGivesTheSerializedBytes) {
    using namespace zel;
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::GRAY8).setSize(64, 48).setSourceSize(64, 48);
    std::vector<std::uint8_t> pixels(64 * 48);
    // Neighbouring bytes differ, so a payload shifted by even one byte is noticed. Values wrap at
    // 256: index 37 gives 259, stored as 3.
    for(std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    frame->setData(pixels);
    frame->setSequenceNum(12);
    auto blank = std::make_shared<ImgFrame>();
    // Type and size are set but setData is never called, which makes this the case without
    // payload.
    blank->setType(ImgFrame::Type::GRAY8).setSize(4, 2);
    auto encoded = std::make_shared<EncodedFrame>();
    // At 300 bytes the length prefix no longer fits one varint byte, which holds at most 127.
    encoded->setData(std::vector<std::uint8_t>(300, 0x5A));
    encoded->setProfile(EncodedFrame::Profile::HEVC);
    auto mask = std::make_shared<SegmentationMask>();
    mask->setMask(std::vector<std::uint8_t>{0, 1, 1, 0}, 2, 2);
    struct Case {
        const char* reason;
        std::shared_ptr<ProtoSerializable> message;
    };
    // Order matters, as each case inherits the buffer of the one before: the blank frame follows
    // one with 3072 payload bytes, so the buffer has to shrink.
    const Case cases[] = {
        {"a frame's payload goes in its field's place among the others", frame},
        {"a frame without payload has no bytes field at all", blank},
        {"an encoded frame's payload has a field number of its own", encoded},
        {"other kinds are their serializeProto bytes", mask},
    };
    std::string buffer(20000, '\x7F');  // what a larger earlier message left
    for(const auto& c : cases) {
        const auto expected = c.message->serializeProto(false);
        utility::detail::serializeProtoInto(*c.message, buffer);
        // Sizes are compared too, so old bytes left behind the new message fail the check.
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), expected) << c.reason;
    }
}
