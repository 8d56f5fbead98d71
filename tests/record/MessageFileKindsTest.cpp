// Message files of every kind that has a protobuf form, saved and loaded as a user does with one
// message. Oracle: protoc and Debian's python3 protobuf (tests/protobuf/check_schema.py), reading
// the envelope from the exported envelope schema and the message inside it from the schema that
// the message itself exports (serializeSchema), never from our generated classes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "support/Oracle.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageFile.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/utility/ByteRecorder.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_msgkinds_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The python decoder's JSON form carries bytes fields in base64: their decoded length.
std::size_t base64Length(const std::string& text) {
    std::size_t padding = 0;
    for(auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    return text.size() / 4 * 3 - padding;
}

/// The oracle's decode of `encoded` as `message` under the schema set `set`.
json decode(const fs::path& set, const std::string& message, const fs::path& encoded) {
    return json::parse(test::checkedOutput(std::string("/usr/bin/python3 ") + ZELVIO_PROTO_SCRIPT + " decode '" + set.string() + "' " + message + " '" +
                                           encoded.string() + "'"))
        .at("python");
}

void fill(Buffer& message, std::int64_t sequenceNum) {
    message.setSequenceNum(sequenceNum);
    message.ts = {1200, 345};
    message.tsDevice = {600, 7};
}

std::shared_ptr<ImgFrame> colourFrame() {
    auto f = std::make_shared<ImgFrame>();
    fill(*f, 501);
    f->setType(ImgFrame::Type::BGR888i).setSize(4, 2);
    f->setData(std::vector<std::uint8_t>(24, 7));
    return f;
}

std::shared_ptr<EncodedFrame> encodedFrame() {
    auto f = std::make_shared<EncodedFrame>();
    fill(*f, 502);
    f->setSize(64, 48).setQuality(70).setProfile(EncodedFrame::Profile::JPEG);
    f->setData(std::vector<std::uint8_t>(40, 0xd8));
    return f;
}

/// One kind of message: how a user fills one, the name its schema gives, where its payload lies in
/// the oracle's decode and how many bytes it holds, and fields the oracle must read back.
struct Kind {
    const char* name;
    std::function<std::shared_ptr<ProtoSerializable>()> make;
    std::function<std::shared_ptr<ProtoSerializable>()> blank;
    const char* schemaName;
    std::vector<std::string> payloadPath;  // empty: the kind has no payload
    std::size_t payloadBytes;
    json fields;  // a subset of the oracle's decode of the full message (metadata fields only)
};

template <typename T>
std::function<std::shared_ptr<ProtoSerializable>()> blankOf() {
    return [] { return std::make_shared<T>(); };
}

const json* at(const json& decoded, const std::vector<std::string>& path) {
    const json* node = &decoded;
    for(const auto& key : path) {
        if(!node->is_object() || !node->contains(key)) return nullptr;
        node = &(*node)[key];
    }
    return node;
}

std::vector<Kind> kinds() {
    return {
        {"ImgFrame", [] { return colourFrame(); }, blankOf<ImgFrame>(), "zel.proto.img_frame.ImgFrame", {"data"}, 24, {{"sequenceNum", "501"}, {"fb", {{"width", 4}, {"height", 2}}}}},
        {"EncodedFrame", [] { return encodedFrame(); }, blankOf<EncodedFrame>(), "zel.proto.encoded_frame.EncodedFrame", {"data"}, 40,
         {{"sequenceNum", "502"}, {"width", 64}, {"height", 48}, {"quality", 70}}},
        {"SegmentationMask",
         [] {
             auto m = std::make_shared<SegmentationMask>();
             fill(*m, 503);
             m->setMask(std::vector<std::uint8_t>{0, 1, 2, 255, 1, 0}, 3, 2);
             m->setLabels({"floor", "wall", "card"});
             return m;
         },
         blankOf<SegmentationMask>(), "zel.proto.segmentation_mask.SegmentationMask", {"data"}, 6,
         {{"sequenceNum", "503"}, {"width", "3"}, {"height", "2"}, {"labels", {"floor", "wall", "card"}}}},
        {"NNData",
         [] {
             auto nn = std::make_shared<NNData>();
             fill(*nn, 504);
             TensorInfo tensor;
             tensor.name = "scores";
             tensor.dims = {1, 8};
             tensor.strides = {16, 2};
             tensor.dataType = TensorInfo::DataType::FP16;
             tensor.order = TensorInfo::StorageOrder::NC;
             tensor.numDimensions = 2;
             nn->tensors = {tensor};
             nn->setData(std::vector<std::uint8_t>(16, 3));
             return nn;
         },
         blankOf<NNData>(), "zel.proto.nn_data.NNData", {"data"}, 16, {{"sequenceNum", "504"}, {"tensors", {{{"name", "scores"}, {"dims", {1, 8}}, {"order", 67}, {"numDimensions", 2}, {"strides", {16, 2}}}}}}},
        {"ImgDetections",
         [] {
             auto d = std::make_shared<ImgDetections>();
             fill(*d, 505);
             ImgDetection card;
             card.label = 1;
             card.labelName = "card";
             card.confidence = 0.75f;
             card.setOuterBoundingBox(0.25f, 0.5f, 0.75f, 1.0f);
             d->detections = {card};
             d->setSegmentationMask(std::vector<std::uint8_t>{0, 255, 255, 0}, 2, 2);
             return d;
         },
         blankOf<ImgDetections>(), "zel.proto.img_detections.ImgDetections", {"maskData"}, 4,
         {{"sequenceNum", "505"},
          {"segmentationMaskWidth", "2"},
          {"detections", {{{"label", 1}, {"labelName", "card"}, {"confidence", 0.75}, {"xmin", 0.25}, {"ymin", 0.5}, {"xmax", 0.75}, {"ymax", 1.0}}}}}},
        {"SpatialImgDetections",
         [] {
             auto d = std::make_shared<SpatialImgDetections>();
             fill(*d, 506);
             SpatialImgDetection box;
             box.setOuterBoundingBox(0.125f, 0.25f, 0.5f, 0.75f);
             box.spatialCoordinates = Point3f(100.0f, -50.0f, 1500.0f);
             d->detections = {box};
             return d;
         },
         blankOf<SpatialImgDetections>(), "zel.proto.spatial_img_detections.SpatialImgDetections", {}, 0,
         {{"sequenceNum", "506"}, {"detections", {{{"spatialCoordinates", {{"x", 100.0}, {"y", -50.0}, {"z", 1500.0}}}}}}}},
        {"IMUData",
         [] {
             auto imu = std::make_shared<IMUData>();
             fill(*imu, 507);
             IMUPacket packet;
             packet.acceleroMeter.x = 0.5f;
             packet.acceleroMeter.z = 9.75f;
             packet.acceleroMeter.sequence = 31;
             packet.gyroscope.y = -0.25f;
             imu->packets = {packet, packet};
             return imu;
         },
         blankOf<IMUData>(), "zel.proto.imu_data.IMUData", {}, 0, {{"sequenceNum", "507"}}},
        {"PointCloudData",
         [] {
             auto cloud = std::make_shared<PointCloudData>();
             fill(*cloud, 508);
             cloud->setPoints({Point3f(1, 2, 3), Point3f(-4, 5, 6)});
             cloud->setSize(2, 1);
             cloud->updateBoundingBox();
             return cloud;
         },
         blankOf<PointCloudData>(), "zel.proto.point_cloud_data.PointCloudData", {"data"}, 24,
         {{"sequenceNum", "508"}, {"width", 2}, {"height", 1}, {"minx", -4.0}, {"maxz", 6.0}}},
        {"RGBDData",
         [] {
             auto rgbd = std::make_shared<RGBDData>();
             fill(*rgbd, 509);
             rgbd->setRGBFrame(colourFrame());
             rgbd->setDepthFrame(encodedFrame());
             return rgbd;
         },
         blankOf<RGBDData>(), "zel.proto.rgbd_data.RGBDData", {"colorImgFrame", "data"}, 24,
         {{"sequenceNum", "509"}, {"colorImgFrame", {{"sequenceNum", "501"}}}, {"depthEncodedFrame", {{"sequenceNum", "502"}, {"width", 64}}}}},
        {"ImgAnnotations",
         [] {
             auto a = std::make_shared<ImgAnnotations>();
             fill(*a, 510);
             ImgAnnotation annotation;
             annotation.texts.push_back(TextAnnotation{Point2f(0.5f, 0.25f), "card", 16, Color(1, 1, 1, 1), Color(0, 0, 0, 1)});
             annotation.circles.push_back(CircleAnnotation{Point2f(0.5f, 0.5f), 8, 2, Color(1, 0, 0, 1), Color(0, 1, 0, 1)});
             a->annotations = {annotation};
             return a;
         },
         blankOf<ImgAnnotations>(), "zel.proto.image_annotations.ImageAnnotations", {}, 0,
         {{"sequenceNum", "510"}, {"annotations", {{{"texts", {{{"text", "card"}, {"fontSize", 16.0}}}}, {"circles", {{{"diameter", 8.0}}}}}}}}},
    };
}

// Every field of `expected` is in `decoded` with that value; arrays element by element.
void expectSubset(const json& expected, const json& decoded, const std::string& where) {
    if(expected.is_object()) {
        for(const auto& [key, value] : expected.items()) {
            ASSERT_TRUE(decoded.is_object() && decoded.contains(key)) << where << "." << key << " missing in " << decoded.dump();
            expectSubset(value, decoded[key], where + "." + key);
        }
    } else if(expected.is_array()) {
        ASSERT_TRUE(decoded.is_array() && decoded.size() == expected.size()) << where << ": " << decoded.dump();
        for(std::size_t i = 0; i < expected.size(); ++i) expectSubset(expected[i], decoded[i], where + "[" + std::to_string(i) + "]");
    } else if(expected.is_number_float()) {
        EXPECT_FLOAT_EQ(decoded.get<double>(), expected.get<double>()) << where;
    } else {
        EXPECT_EQ(decoded, expected) << where;
    }
}

// Each kind saved with and without its payload: the envelope names the kind's schema and the flag,
// the message inside decodes under the kind's own exported schema with its fields and (or without)
// its payload, and a load into a fresh message of the kind gives back the message that was saved.
TEST(MessageFileKinds, EveryKindSavedReadByTheOracleAndLoadedBack) {
    Scratch scratch;
    const auto envelopeSet = scratch.dir / "envelope.fds";
    writeFile(envelopeSet, utility::fdSet(proto::common::ProtoSerializableMessage::descriptor()));
    for(const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const auto original = kind.make();
        const auto schema = original->serializeSchema();
        ASSERT_EQ(schema.schemaName, kind.schemaName);
        const auto kindSet = scratch.dir / (std::string(kind.name) + ".fds");
        writeFile(kindSet, schema.schema);
        for(const bool metadataOnly : {false, true}) {
            SCOPED_TRACE(metadataOnly ? "metadata only" : "whole");
            const auto file = scratch.dir / (std::string(kind.name) + (metadataOnly ? "-meta" : "-whole"));
            original->save(file, metadataOnly);
            const fs::path written = file.string() + ".zel";
            ASSERT_TRUE(fs::exists(written));

            const auto envelope = decode(envelopeSet, "zel.proto.common.ProtoSerializableMessage", written);
            EXPECT_EQ(envelope.at("schema_name"), kind.schemaName);
            EXPECT_EQ(envelope.value("metadata_only", false), metadataOnly);
            const auto inner = scratch.dir / "inner.bin";
            const std::string innerBase64 = envelope.value("proto_message", "");
            writeFile(inner, test::checkedOutput("printf %s '" + innerBase64 + "' | base64 -d"));
            const auto decoded = decode(kindSet, kind.schemaName, inner);
            expectSubset(kind.fields, decoded, kind.name);
            if(!kind.payloadPath.empty()) {
                const json* payload = at(decoded, kind.payloadPath);
                const std::size_t bytes = payload == nullptr ? 0 : base64Length(payload->get<std::string>());
                EXPECT_EQ(bytes, metadataOnly ? 0 : kind.payloadBytes) << "payload " << kind.payloadPath.back();
            }

            const auto loaded = kind.blank();
            loaded->load(file);
            EXPECT_EQ(loaded->serializeProto(false), original->serializeProto(metadataOnly)) << "the load gives back what was saved, and no more";
        }
    }
}

// A file of one kind is refused by every other kind in the words of the schema check, and the
// refused message keeps what it held.
TEST(MessageFileKinds, AFileLoadsOnlyIntoItsOwnKind) {
    Scratch scratch;
    const auto all = kinds();
    for(const auto& saved : all) {
        const auto file = scratch.dir / saved.name;
        saved.make()->save(file);
        for(const auto& other : all) {
            if(&other == &saved) continue;
            SCOPED_TRACE(std::string(saved.name) + " into " + other.name);
            const auto target = other.make();
            const auto before = target->serializeProto(false);
            try {
                target->load(file);
                ADD_FAILURE() << "loaded";
            } catch(const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Schema mismatch when reading file: " + file.string() + ".zel. Expected: " + other.schemaName + ", got: " + saved.schemaName);
            }
            EXPECT_EQ(target->serializeProto(false), before);
        }
    }
}

}  // namespace
}  // namespace zel
