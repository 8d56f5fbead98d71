// Message files of every kind that has a protobuf form, saved and loaded as a user does with one
// message, and recorded into MCAP files by RecordMetadataOnly. Oracles: protoc and Debian's python3
// protobuf (tests/protobuf/check_schema.py), reading the envelope from the exported envelope schema
// and the message inside it from the schema that the message itself exports (serializeSchema), or
// that the MCAP file carries, never from our generated classes; npm @mcap/core (the MCAP file's
// records, chunk CRCs checked, through tests/record/mcap_check.js).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "McapReader.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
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
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/RecordMetadataOnly.hpp"
#include "zelvio/pipeline/node/ReplayMetadataOnly.hpp"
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

// The kinds RecordMetadataOnly records, each into a channel of its own topic (the others are refused).
const std::map<std::string, std::string> McapTopics = {{"ImgFrame", "img_frame"}, {"EncodedFrame", "encoded_frame"}, {"IMUData", "imu"}, {"PointCloudData", "point_cloud"}};

// Each kind a user can record into an MCAP file, recorded by RecordMetadataOnly in a pipeline: the
// file is finished for @mcap/core, every message sits on the kind's topic under the kind's schema,
// and decodes under the schema the file carries with its fields and its whole payload; played back
// by ReplayMetadataOnly, the messages are the recorded ones.
TEST(MessageFileKinds, EveryKindRecordedIntoMcapReadsBackInTheOracles) {
    if(!test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
    Scratch scratch;
    for(const auto& kind : kinds()) {
        const auto topic = McapTopics.find(kind.name);
        if(topic == McapTopics.end()) continue;
        SCOPED_TRACE(kind.name);
        const auto file = scratch.dir / (std::string(kind.name) + ".mcap");
        std::vector<std::shared_ptr<Buffer>> sent;
        for(int i = 0; i < 2; ++i) {
            auto message = std::dynamic_pointer_cast<Buffer>(kind.make());
            ASSERT_NE(message, nullptr);
            message->setSequenceNum(message->getSequenceNum() + i);
            message->tsDevice.sec += i;
            sent.push_back(message);
        }
        {
            Pipeline pipeline(false);
            auto recorder = pipeline.create<node::RecordMetadataOnly>();
            recorder->setRecordFile(file);
            pipeline.start();
            // Straight into the recorder's input: what still waits there at the stop is recorded
            // before the file closes.
            for(const auto& message : sent) recorder->input.send(message);
            pipeline.stop();
            pipeline.wait();
        }

        const auto read = json::parse(test::checkedOutput(test::mcapCommand("read", {file.string()})));
        EXPECT_TRUE(read.at("stream").at("done").get<bool>()) << "the file is finished";
        EXPECT_EQ(read.at("header").at("profile"), "protobuf");
        ASSERT_EQ(read.at("channels").size(), 1u);
        EXPECT_EQ(read.at("channels").at(0).at("topic"), topic->second);
        EXPECT_EQ(read.at("schemas").at(0).at("name"), kind.schemaName);
        EXPECT_TRUE(read.at("schemas").at(0).at("dependenciesFirst").get<bool>());
        ASSERT_EQ(read.at("messages").size(), sent.size());

        const auto extracted = scratch.dir / (std::string(kind.name) + "-records");
        fs::create_directories(extracted);
        const auto records = json::parse(test::checkedOutput(test::mcapCommand("extract", {file.string(), extracted.string()})));
        ASSERT_EQ(records.at("messages").size(), sent.size());
        for(std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const auto schemaName = records.at("messages").at(i).at("schema").get<std::string>();
            EXPECT_EQ(schemaName, kind.schemaName);
            const auto set = extracted / (std::to_string(i) + ".fds");
            const auto encoded = extracted / (std::to_string(i) + ".bin");
            const auto result = json::parse(test::checkedOutput(std::string("/usr/bin/python3 ") + ZELVIO_PROTO_SCRIPT + " decode '" + set.string() + "' " + schemaName + " '" +
                                                                encoded.string() + "'"));
            const auto expectedNumber = std::to_string(sent[i]->getSequenceNum());
            EXPECT_NE(result.at("protoc").get<std::string>().find("sequenceNum: " + expectedNumber + "\n"), std::string::npos) << result.at("protoc");
            auto fields = kind.fields;
            fields["sequenceNum"] = expectedNumber;
            expectSubset(fields, result.at("python"), kind.name);
            EXPECT_EQ(result.at("python").at("tsDevice").value("sec", std::string("0")), std::to_string(sent[i]->tsDevice.sec));
            if(!kind.payloadPath.empty()) {
                const json* payload = at(result.at("python"), kind.payloadPath);
                ASSERT_NE(payload, nullptr) << "payload " << kind.payloadPath.back();
                EXPECT_EQ(base64Length(payload->get<std::string>()), kind.payloadBytes) << "the whole payload";
            }
        }

        std::vector<std::shared_ptr<Buffer>> replayed;
        {
            Pipeline pipeline(false);
            auto replay = pipeline.create<node::ReplayMetadataOnly>();
            // Looped, so that the replay does not stop the pipeline (closing the queue before the
            // test has read it) when it comes to the end: the first pass is the recorded messages.
            replay->setReplayFile(file).setLoop(true);
            auto output = replay->out.createOutputQueue(4, true);
            pipeline.start();
            for(std::size_t i = 0; i < sent.size(); ++i) {
                bool timedOut = false;
                auto message = output->get<Buffer>(test::patience(), timedOut);
                if(!message) break;
                replayed.push_back(message);
            }
            pipeline.stop();
            pipeline.wait();
        }
        ASSERT_EQ(replayed.size(), sent.size());
        for(std::size_t i = 0; i < sent.size(); ++i) {
            const auto back = std::dynamic_pointer_cast<ProtoSerializable>(replayed[i]);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->serializeProto(false), std::dynamic_pointer_cast<ProtoSerializable>(sent[i])->serializeProto(false)) << "message " << i;
        }
    }
}

}  // namespace
}  // namespace zel
