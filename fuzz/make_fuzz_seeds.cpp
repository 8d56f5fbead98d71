// Writes the starting corpus of each parser's fuzz target, one folder per target under the given
// root: well-formed inputs built from the emulator's built-in device (its cameras, calibration and
// description, which the tests use as their fixture) and from the wire formats' own encoders.
// Archives (also those of NN archives), patches and the legacy calibration pair come from
// scripts/fuzz.sh (GNU tar, bsdiff and the calibration tests' fixture script).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ImgFrame.pb.h"
#include "core/Description.hpp"
#include "support/SyntheticBlob.hpp"
#include "utility/Mcap.hpp"
#include "xlink/XLinkPrivateDefines.h"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceBootloader.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/device/RpcClient.hpp"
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
#include "zelvio/utility/ByteRecorder.hpp"
#include "zelvio/utility/RecordConfig.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Creates the folder on demand, so callers need no set-up, and replaces a seed of the same name
// left by an earlier run.
void writeSeed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts one byte in front of the body, which the fuzz target reads to choose the parser or type.
// The numbers used below therefore have to follow the target's own table.
Bytes withSelector(std::uint8_t selector, const Bytes& body) {
    Bytes out{selector};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Copies by length, not up to a terminator, so zero bytes inside the string survive;
// visualizerSeeds() relies on this for its first-byte 0 messages.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Link events: a stream the device opens with an id of its choosing, a write with its payload,
// a packet release, a ping, a close and a reset, in the order a device might send them.
void linkSeeds(const fs::path& folder) {
    // Builds one event header as raw bytes in the host's struct layout. The value-initialised
    // struct leaves unset fields at zero, and copying at most size - 1 characters keeps the name
    // terminated.
    const auto event = [](std::uint32_t id, eventType_t type, const char* name, std::uint32_t streamId, std::uint32_t size) {
        eventHeader_t h{};
        h.id = id;
        h.type = type;
        std::strncpy(h.streamName, name, sizeof(h.streamName) - 1);
        h.streamId = streamId;
        h.size = size;
        Bytes out(sizeof(h));
        std::memcpy(out.data(), &h, sizeof(h));
        return out;
    };
    // Concatenates without any separator: where an event ends follows only from its header and,
    // for a write, its size.
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for(const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // Its 32 bytes equal the size given in the write headers below. If the two differed, a reader
    // would take the start of the next header for payload or the reverse.
    const Bytes payload(32, 0xAB);
    // All three events name stream 7, and the payload stands directly behind the write it belongs
    // to.
    writeSeed(folder, "create-write-close", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 7, 64), event(2, XLINK_WRITE_REQ, "fuzzed", 7, 32), payload,
                                                 event(3, XLINK_CLOSE_STREAM_REQ, "fuzzed", 7, 0)}));
    // Here the id in the create event differs from the one the write uses (0), unlike the seed
    // above, where both are 7.
    writeSeed(folder, "create-assigned-write", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 0xDEADDEAD, 64), event(2, XLINK_WRITE_REQ, "fuzzed", 0, 32), payload}));
    // Nothing in this seed opens a stream, so the release refers to stream 7 without a create
    // event before it.
    writeSeed(folder, "ping-release-reset", join({event(1, XLINK_PING_REQ, "", 0, 0), event(2, XLINK_READ_REL_REQ, "fuzzed", 7, 32), event(3, XLINK_RESET_REQ, "", 0, 0)}));
    // The same create and payload as in the first seed, with the other write type between them.
    writeSeed(folder, "write-fd", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 7, 64), event(2, XLINK_WRITE_FD_REQ, "fuzzed", 7, 32), payload}));
}

// RPC replies: [protocol version, response type, status, value] for each conversion the target's
// table holds, in its order; the value comes from the built-in device where it has one.
void rpcSeeds(const fs::path& folder, const zel::emulator::Description& device) {
    // Wraps a value as [true, "", value]: success flag, empty error text, result. Replies that do
    // not have this shape are written out in the list instead.
    const auto checked = [](const nlohmann::json& value) { return nlohmann::json::array({true, "", value}); };
    // The position in this list becomes the selector byte, so an entry added in the middle shifts
    // all later ones away from the target's table. Position 3, for example, is checked(0.5) and is
    // written as "reply-3" with a first byte of 3. A device without a running calibration gets
    // null at that place rather than no entry, for the same reason. The value 1 << 40 does not fit
    // 32 bits and so exercises the wide integer.
    const std::vector<nlohmann::json> values = {
        checked(true),
        checked(device.deviceId),
        checked(65536),
        checked(0.5),
        checked(std::int64_t{1} << 40),
        nlohmann::json::array({true, "", nlohmann::json::array({true, 0.25})}),
        nlohmann::json::array({true, "", nlohmann::json::array({true, "ok"})}),
        checked(zel::MemoryInfo{}),
        checked(zel::ChipTemperature{}),
        checked(zel::CpuUsage{}),
        checked(device.usbSpeed),
        checked(0),
        checked(std::unordered_map<zel::CameraBoardSocket, std::string>{{zel::CameraBoardSocket::CAM_A, "IMX378"}}),
        checked(std::vector<zel::CameraBoardSocket>{zel::CameraBoardSocket::CAM_A, zel::CameraBoardSocket::CAM_B}),
        checked(device.connectionInterfaces),
        checked(device.cameras),
        checked(device.supportedModels),
        checked(device.irDrivers),
        checked(device.runningCalibration ? nlohmann::json(*device.runningCalibration) : nlohmann::json(nullptr)),
        checked(Bytes{1, 2, 3}),
        nlohmann::json(zel::DeviceProperties{}),
        nlohmann::json::array({true, "ok"}),
        nlohmann::json(zel::CrashDumpQEL2::CrashReportCollection{}),
        nlohmann::json::array({true, ""}),
    };
    for(std::size_t i = 0; i < values.size(); ++i) {
        // The value sits in the fourth place behind the version, the reply type and the good
        // status; the whole array is then encoded as MessagePack.
        const auto reply = nlohmann::json::array({nanorpc::core::kProtocolVersion, nanorpc::core::kResponseType, nanorpc::core::kStatusGood, values[i]});
        writeSeed(folder, "reply-" + std::to_string(i), withSelector(static_cast<std::uint8_t>(i), nlohmann::json::to_msgpack(reply)));
    }
    // A refusal has status 0 and a message where the value would be. It uses selector 0, as the
    // conversion should not matter when the status is already bad.
    const auto failed = nlohmann::json::array({nanorpc::core::kProtocolVersion, nanorpc::core::kResponseType, 0, "the device refused"});
    writeSeed(folder, "reply-refused", withSelector(0, nlohmann::json::to_msgpack(failed)));
}

// Calibration: the built-in device's record as a JSON file and as MessagePack.
void calibrationSeeds(const fs::path& folder, const zel::emulator::Description& device) {
    for(const auto& [name, record] : {std::pair{"running", device.runningCalibration}, std::pair{"factory", device.factoryCalibration}}) {
        // Either record may be absent from a description; then no seed is written for it.
        if(!record) continue;
        const nlohmann::json json = *record;
        // The same record goes out twice, as indented text under selector 0 and as MessagePack
        // under selector 1, so both readers start from equal content.
        writeSeed(folder, std::string(name) + ".json", withSelector(0, text(json.dump(4))));
        writeSeed(folder, std::string(name) + ".msgpack", withSelector(1, nlohmann::json::to_msgpack(json)));
    }
}

// The emulator's description: the default whole, and overrides of the kinds the tests use.
void descriptionSeeds(const fs::path& folder) {
    writeSeed(folder, "default.json", text(zel::emulator::defaultDescriptionJson().dump()));
    // An object without any overrides, the same input main() uses to obtain the built-in device.
    writeSeed(folder, "empty.json", text("{}"));
    writeSeed(folder, "platform.json", text(R"({"platform": "QEL4", "deviceId": "18443010C1E4F1F200", "watchdogTimeoutMs": 1500})"));
    // The factory record is set to null explicitly, which is a different input from leaving the
    // key out.
    writeSeed(folder, "no-factory.json", text(R"({"calibration": {"factory": null}})"));
}

// Pipeline schemas as the host sends them: nodes with their ports, and connections.
void schemaSeeds(const fs::path& folder) {
    // Gives a pair of key and record: the key is [group, name], and the record repeats both.
    // nlohmann writes a map whose key is not a string as an array of such pairs, so the ports
    // cannot be a plain JSON object.
    const auto port = [](const char* name, int type) {
        return nlohmann::json::array({nlohmann::json::array({"", name}),
                                      {{"group", ""}, {"name", name}, {"type", type}, {"blocking", true}, {"queueSize", 8}, {"waitForMessage", false}, {"id", 1}}});
    };
    // Two nodes joined by one connection. The connection's ids 0 and 1 and its port names "video"
    // and "in" match the nodes listed below it, so the schema is consistent in itself. Each node
    // is again a pair of id and record, with the id repeated inside.
    const nlohmann::json schema = {
        {"connections", nlohmann::json::array({{{"node1Id", 0}, {"node1OutputGroup", ""}, {"node1Output", "video"}, {"node2Id", 1}, {"node2InputGroup", ""}, {"node2Input", "in"}}})},
        {"globalProperties", nlohmann::json::object()},
        {"nodes",
         nlohmann::json::array({nlohmann::json::array({0, {{"id", 0}, {"name", "Camera"}, {"properties", Bytes{0xB9, 0x01, 0x00}}, {"ioInfo", nlohmann::json::array({port("video", 1)})}}}),
                                nlohmann::json::array({1, {{"id", 1}, {"name", "XLinkOut"}, {"properties", Bytes{}}, {"ioInfo", nlohmann::json::array({port("in", 3)})}}})})},
    };
    writeSeed(folder, "camera-to-out.json", withSelector(0, text(schema.dump())));
    // The same schema as MessagePack, where the byte vectors and numbers take a different encoding
    // from the text form.
    writeSeed(folder, "camera-to-out.msgpack", withSelector(1, nlohmann::json::to_msgpack(schema)));
}

// Protobuf messages: one encoding of each kind (selector = the kind's place in the fuzz target's
// list) and the same wrapped in a saved-message envelope (selector 10).
void protoSeeds(const fs::path& folder) {
    using namespace zel;
    // Protobuf's variable-length integer: seven bits per byte, lowest first, with the top bit set
    // while more follow. 300 becomes 0xAC, 0x02; values below 0x80 take one byte.
    const auto varint = [](Bytes& out, std::uint64_t value) {
        for(; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
        out.push_back(static_cast<std::uint8_t>(value));
    };
    // Writes two seeds for each message: its plain encoding under its own selector, and an
    // envelope naming its schema, put together by hand.
    const auto seed = [&](std::uint8_t selector, const ProtoSerializable& message) {
        const Bytes bytes = message.serializeProto(false);
        writeSeed(folder, "kind-" + std::to_string(selector), withSelector(selector, bytes));
        const auto name = message.serializeSchema().schemaName;
        // A protobuf tag is the field number times 8 plus the wire type, and 2 means
        // length-delimited. 0x0A is thus field 1, holding the schema name, and the 0x1A below is
        // field 3, holding the message. Both need their length as a varint in front of the bytes.
        Bytes envelope{0x0A};
        varint(envelope, name.size());
        envelope.insert(envelope.end(), name.begin(), name.end());
        envelope.push_back(0x1A);
        varint(envelope, bytes.size());
        envelope.insert(envelope.end(), bytes.begin(), bytes.end());
        // The kinds take selectors 0 to 9, so 10 is the first free one; the file name still tells
        // which kind is inside.
        writeSeed(folder, "saved-" + std::to_string(selector), withSelector(10, envelope));
    };
    // Shared pointers, because the RGBD message further down holds this frame and the encoded one
    // as well.
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::GRAY8).setSize(4, 2).setSourceSize(4, 2);
    frame->transformation.addCrop(0, 0, 4, 2);
    // 4 x 2 pixels of one byte each need exactly these 8 bytes.
    frame->setData(Bytes(8, 7));
    seed(0, *frame);
    auto encoded = std::make_shared<EncodedFrame>();
    encoded->setData(Bytes{0, 0, 0, 1, 0x65, 0x88});
    seed(1, *encoded);
    // Four pixels for a 2 x 2 mask; the values 0 and 1 index the two labels set below.
    SegmentationMask mask(Bytes{0, 1, 1, 0}, 2, 2);
    mask.setLabels({"a", "b"});
    seed(2, mask);
    NNData nn;
    TensorInfo tensor;
    tensor.name = "out";
    tensor.dataType = TensorInfo::DataType::U8F;
    tensor.order = TensorInfo::StorageOrder::CHW;
    tensor.numDimensions = 3;
    // Sizes and strides agree with the four data bytes: element (0, 1, 1) lies at 0 * 4 + 1 * 2 +
    // 1 * 1 = 3, the last byte.
    tensor.dims = {1, 2, 2};
    tensor.strides = {4, 2, 1};
    nn.tensors = {tensor};
    nn.setData(Bytes{1, 2, 3, 4});
    seed(3, nn);
    ImgDetections detections;
    ImgDetection item;
    item.setOuterBoundingBox(0.1f, 0.2f, 0.3f, 0.4f);
    // The edge {0, 1} joins the two keypoints by index, so both ends exist.
    item.keypoints = KeypointsList({Keypoint{}, Keypoint{}}, {{0, 1}});
    detections.detections = {item};
    // Two bytes for a mask 2 wide and 1 high.
    detections.setSegmentationMask(Bytes{0, 1}, 2, 1);
    seed(4, detections);
    SpatialImgDetections spatial;
    // One default-made detection is enough to have the repeated field encoded; an empty list would
    // leave it out of the message.
    spatial.detections.emplace_back();
    seed(5, spatial);
    IMUData imu;
    imu.packets.resize(2);
    seed(6, imu);
    PointCloudData cloud;
    cloud.setSize(2, 1);
    cloud.setData(Bytes(32, 1));
    seed(7, cloud);
    // Combines a raw and an encoded frame, so one seed covers both frame kinds an RGBD message can
    // carry.
    RGBDData rgbd;
    rgbd.setRGBFrame(frame);
    rgbd.setDepthFrame(encoded);
    seed(8, rgbd);
    ImgAnnotations annotations;
    // One annotation with a circle and a points entry, each left at its defaults, so the nested
    // lists are present in the encoding.
    annotations.annotations.resize(1);
    annotations.annotations[0].circles.push_back(CircleAnnotation{});
    annotations.annotations[0].points.push_back(PointsAnnotation{});
    seed(9, annotations);
}

// NN archives: a configuration's text (selector 0; scripts/fuzz.sh packs it with the blob into
// archives for selectors 1 and 2), a compiled blob (3) and a super blob around it (4). The blob
// alone is also written without a selector as "model.blob" for the packing.
void nnArchiveSeeds(const fs::path& folder) {
    // The path "model.blob" has to match the name under which the blob is written for packing, or
    // the packed archive would refer to a file it does not hold.
    const std::string config = R"({"config_version": "1.0", "model": {
        "metadata": {"name": "net", "path": "model.blob", "precision": "uint8"},
        "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 224, 416],
                    "preprocessing": {"mean": [0, 0, 0], "scale": [255, 255, 255], "resize_mode": "LETTERBOX", "zel_type": "BGR888p"}}],
        "outputs": [{"name": "out", "dtype": "float16", "layout": "NCD", "shape": [1, 84, 8400]}],
        "heads": [{"parser": "YOLO", "outputs": ["out"], "metadata": {"n_classes": 80, "iou_threshold": 0.5, "conf_threshold": 0.3,
                   "classes": ["a"], "anchors": [[[10, 13], [16, 30]]], "strides": [8, 16], "subtype": "yolov8"}}]}})";
    writeSeed(folder, "config.json", withSelector(0, text(config)));
    zel::test::SyntheticBlob synthetic;
    // The blob lists sizes in the opposite order from the configuration: [1, 3, 224, 416] there is
    // {416, 224, 3, 1} here, and the output [1, 84, 8400] is {8400, 84, 1}. The names "image" and
    // "out" agree on both sides; "aux" exists only in the blob.
    synthetic.inputs = {{"image", {416, 224, 3, 1}, zel::TensorInfo::DataType::U8F, zel::TensorInfo::StorageOrder::NCHW}};
    synthetic.outputs = {{"out", {8400, 84, 1}}, {"aux", {4, 1}}};
    synthetic.body = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes blob = synthetic.build();
    writeSeed(folder, "model.blob.seed", withSelector(3, blob));
    // The same blob in tagged form goes to the same selector as the plain one.
    writeSeed(folder, "tagged.blob.seed", withSelector(3, zel::test::taggedBlob(blob)));
    writeSeed(folder, "super.blob.seed", withSelector(4, zel::test::superBlob(blob)));
    // These go to a sibling folder, not into the corpus folder: they have no selector byte, so as
    // seeds their first content byte would be read as one.
    writeSeed(folder.parent_path() / "nn_archive_files", "model.blob", blob);
    writeSeed(folder.parent_path() / "nn_archive_files", "config.json", text(config));
}

// Reads the whole file as bytes; binary mode keeps them unchanged. A file that cannot be opened
// gives an empty result.
Bytes readBack(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Recordings: a file of the library's MCAP writer with two channels (selector 0), and a recorded
// image-frame stream as the video recorder writes it (selectors 1 and 2).
void mcapSeeds(const fs::path& folder) {
    // A working folder next to the corpus folder, since both writers need a real file. It is
    // removed at the end, so only the seeds with their selector remain.
    const fs::path scratch = folder.parent_path() / "mcap_files";
    fs::create_directories(scratch);
    {
        zel::mcap::Writer writer;
        zel::mcap::WriterOptions options;
        options.profile = "protobuf";
        options.library = "zelvio";
        writer.open(scratch / "two-channels.mcap", options);
        zel::mcap::Schema schema;
        schema.name = "zel.proto.img_frame.ImgFrame";
        schema.encoding = "protobuf";
        // Stores the full set of descriptors behind the message type, so the recording describes
        // itself without the generated code.
        schema.data = zel::utility::fdSet(zel::proto::img_frame::ImgFrame::descriptor());
        // The order matters: schema.id is read for the channel below only after the schema has
        // been added, and likewise the channels' ids, both 0 at first, are used only after
        // addChannel().
        writer.addSchema(schema);
        zel::mcap::Channel frames{0, schema.id, "img_frame", "protobuf", {{"device", "emulated"}}};
        // The schema id 0 means "no schema" in MCAP, which suits a JSON channel and gives the
        // reader the case without one.
        zel::mcap::Channel plain{0, 0, "notes", "json", {}};
        writer.addChannel(frames);
        writer.addChannel(plain);
        const std::string note = R"({"note": 1})";
        // Writes the two channels alternately. The payload grows from 16 to 18 bytes, and the
        // times overlap: the first note and the second frame both have 1001, so a reader meets
        // equal times on different channels.
        for(std::uint32_t i = 0; i < 3; ++i) {
            const Bytes payload(16 + i, static_cast<std::uint8_t>(i));
            // The message holds only a pointer to the payload, so the vector has to live until
            // write() returns.
            writer.write({frames.id, i, 1000 + i, 1000 + i, payload.data(), payload.size()});
            writer.write({plain.id, i, 1001 + i, 1001 + i, reinterpret_cast<const std::uint8_t*>(note.data()), note.size()});
        }
        // The file has to be finished before it is read back further down; closing writes the
        // parts that follow the messages.
        writer.close();
    }
    {
        zel::utility::ByteRecorder recorder;
        recorder.init<zel::proto::img_frame::ImgFrame>((scratch / "frames.mcap").string(), zel::RecordConfig::CompressionLevel::FASTEST, "img_frame");
        zel::ImgFrame frame;
        frame.setType(zel::ImgFrame::Type::GRAY8).setSize(4, 2).setSourceSize(4, 2);
        frame.setData(Bytes(8, 9));
        // The same frame twice, so the recording holds a sequence and not just a single message.
        for(int i = 0; i < 2; ++i) recorder.write(frame.serializeProto(true));
        recorder.close();
    }
    writeSeed(folder, "two-channels", withSelector(0, readBack(scratch / "two-channels.mcap")));
    // One recording serves two selectors, as the target does different things with the same kind
    // of file.
    writeSeed(folder, "frames-replay", withSelector(1, readBack(scratch / "frames.mcap")));
    writeSeed(folder, "frames-size", withSelector(2, readBack(scratch / "frames.mcap")));
    fs::remove_all(scratch);
}

// Crash dumps of both generations in their stored form.
void crashDumpSeeds(const fs::path& folder) {
    // Filled beyond the defaults, so that the optional and nested parts appear in the stored form:
    // extra data, prints, and one thread with two stack entries.
    zel::CrashDumpQEL2 reports;
    reports.deviceId = "14442C10D13EABCE00";
    reports.zelvioVersion = "3.0.0";
    reports.extra = {{"note", "seed"}, {"count", 2}};
    zel::CrashDumpQEL2::CrashReport report;
    report.errorSource = "assert";
    report.prints = {"boot", "crash"};
    report.threadCallstack.resize(1);
    report.threadCallstack[0].threadName = "main";
    report.threadCallstack[0].callStack.resize(2);
    reports.crashReports.crashReports = {report};
    // The device id is stored in the outer dump and again in the report collection; both get the
    // same value.
    reports.crashReports.deviceId = reports.deviceId;
    writeSeed(folder, "qel2.tar.gz", reports.toBytes());
    // This kind carries a ready file as bytes together with its original name, in place of the
    // structured reports above.
    zel::CrashDumpQEL4 core;
    core.deviceId = "18443010C1E4F1F200";
    core.originalFilename = "core.tar.gz";
    core.data = Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    writeSeed(folder, "qel4.tar.gz", core.toBytes());
}

// Client messages of the visualizer protocol, one run per seed (see fuzz_visualizer.cpp for the
// layout: first byte 0 text / 1 binary to the bare server, 2 / 3 to the remote connection).
void visualizerSeeds(const fs::path& folder) {
    // Lowest byte first, the order in which appendU32() and readU32() of the visualizer target
    // handle their ids.
    const auto u32 = [](std::uint32_t value) {
        std::string out;
        for(int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
        return out;
    };
    const auto u64 = [](std::uint64_t value) {
        std::string out;
        for(int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
        return out;
    };
    // Must equal the separator in the visualizer target, or a whole run would be taken for one
    // message.
    const std::string sep = "\n@@\n";
    // Each run starts with std::string(1, ...) because a character added to a literal would move
    // the pointer instead of joining text. Later first bytes are appended as characters, which
    // also works for zero. Ids have to agree within a run: "advertise-publish" announces channel
    // 7, and its binary message is the frame byte 1, the opcode 1, u32(7) and the JSON body. A
    // service call has the opcode 2, service id, call id, the encoding's length 4, "json" and the
    // body, as in Endpoint::sync().
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"subscribe", std::string(1, '\0') + R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})" + sep + '\0'
                          + R"({"op":"unsubscribe","subscriptionIds":[1]})"},
        {"advertise-publish", std::string(1, '\0') + R"({"op":"advertise","channels":[{"id":7,"topic":"/in","encoding":"json","schemaName":"S"}]})" + sep
                                  + '\1' + '\1' + u32(7) + R"({"a":1})" + sep + '\0' + R"({"op":"unadvertise","channelIds":[7]})"},
        {"parameters", std::string(1, '\0') + R"({"op":"setParameters","parameters":[{"name":"p","value":1.5},{"name":"b","value":"AQI=","type":"byte_array"}],"id":"s"})"
                           + sep + '\0' + R"({"op":"getParameters","parameterNames":["p"],"id":"g"})" + sep + '\0'
                           + R"({"op":"subscribeParameterUpdates","parameterNames":["p"]})" + sep + '\0'
                           + R"({"op":"unsubscribeParameterUpdates","parameterNames":["p"]})"},
        {"graph-asset", std::string(1, '\0') + R"({"op":"subscribeConnectionGraph"})" + sep + '\0' + R"({"op":"unsubscribeConnectionGraph"})" + sep
                            + '\0' + R"({"op":"fetchAsset","uri":"package://x","requestId":4})"},
        {"service-bare", std::string(1, '\1') + '\2' + u32(1) + u32(9) + u32(4) + "json" + R"({"q":1})"},
        {"service-remote", std::string(1, '\3') + '\2' + u32(1) + u32(9) + u32(4) + "json" + R"({"key":"a"})" + sep + '\3' + '\2' + u32(2) + u32(10)
                               + u32(4) + "json" + "{}" + sep + '\3' + '\2' + u32(5) + u32(11) + u32(4) + "json" + R"({"x":[1,2]})"},
        {"bad-op", std::string(1, '\2') + R"({"op":"nothing"})" + sep + '\1' + '\7' + u64(1)},
    };
    // The runs contain zero bytes, so they pass through text(), which keeps them.
    for(const auto& [name, run] : runs) writeSeed(folder, name, text(run));
}

// Configuration documents: the bootloader's default record and one with a static address, the
// recording settings, and model description YAML files.
void configSeeds(const fs::path& folder) {
    zel::DeviceBootloader::Config bootloader;
    // Written before the setters below change the object, so this seed holds the untouched
    // defaults.
    writeSeed(folder, "bootloader-default.json", withSelector(0, text(bootloader.toJson().dump())));
    bootloader.setStaticIPv4("192.168.1.50", "255.255.255.0", "192.168.1.1");
    bootloader.setDnsIPv4("1.1.1.1", "8.8.8.8");
    bootloader.setMacAddress("02:00:00:12:34:56");
    // The object collects all three settings, so this seed has a static address, name servers and
    // a hardware address together.
    writeSeed(folder, "bootloader-static.json", withSelector(0, text(bootloader.toJson().dump())));
    nlohmann::json record;
    // Fills the JSON value through the settings' own conversion, so the seed follows the type's
    // fields when they change.
    to_json(record, zel::RecordConfig{});
    writeSeed(folder, "record.json", withSelector(1, text(record.dump())));
    writeSeed(folder, "model.yaml", withSelector(2, text("model: zelvio/yolov6-nano:r2-coco-512x288\nplatform: QEL2\noptimization_level: O2\n")));
    // The version is quoted because YAML would otherwise read 2.1 as a number and not as a string.
    writeSeed(folder, "model-full.yaml",
              withSelector(2, text("model: m\nplatform: QEL4\ncompression_level: c\nsnpe_version: '2.1'\nmodel_precision_type: INT8\n")));
}

// Log batches as the device's log stream carries them, and bootloader configurations as the
// device stores them (BSON, selector 0).
void logSeeds(const fs::path& folder) {
    zel::LogMessage warning;
    warning.source = "StereoDepth";
    warning.level = zel::LogLevel::WARN;
    // Seconds and nanoseconds are separate fields; together they make 1700000000.25 seconds.
    warning.time.sec = 1700000000;
    warning.time.nsec = 250000000;
    warning.colorBegin = 20;
    warning.colorEnd = 27;
    warning.text = "disparity confidence low";
    // Copied from the first message, so the time and the colour range are the same and only the
    // level, source and text differ.
    zel::LogMessage plain = warning;
    plain.level = zel::LogLevel::INFO;
    plain.source = "system";
    plain.text = "Memory Usage - DDR: 120.45 / 340.83 MiB";
    // Even a single message is wrapped in a vector, because the stream carries batches. These
    // seeds have no selector byte: the whole input is the batch.
    writeSeed(folder, "one", zel::utility::serializeNop(std::vector<zel::LogMessage>{warning}));
    writeSeed(folder, "two", zel::utility::serializeNop(std::vector<zel::LogMessage>{warning, plain}));
}

// Configurations like those in configSeeds(), here encoded as BSON. BSON allows only an object at
// the top level, which toJson() has to deliver, or to_bson() throws.
void bootloaderConfigSeeds(const fs::path& folder) {
    zel::DeviceBootloader::Config config;
    writeSeed(folder, "default.bson", withSelector(0, nlohmann::json::to_bson(config.toJson())));
    config.setStaticIPv4("192.168.1.50", "255.255.255.0", "192.168.1.1");
    config.setMacAddress("02:00:00:12:34:56");
    writeSeed(folder, "static.bson", withSelector(0, nlohmann::json::to_bson(config.toJson())));
}

// Requests to the emulated device: device calls as the RPC client packs them (selector 0) and
// control requests (selector 1).
void emulatorRequestSeeds(const fs::path& folder) {
    // Method names with their argument lists. A call without arguments still needs an empty array,
    // and a single object argument stands inside an array of one, as for "setPipelineSchema".
    const std::vector<std::pair<const char*, nlohmann::json>> calls = {
        {"getMxId", nlohmann::json::array()},
        {"setLogLevel", nlohmann::json::array({3})},
        {"getConnectedCameraFeatures", nlohmann::json::array()},
        {"setXLinkChunkSize", nlohmann::json::array({65536})},
        {"getCalibration", nlohmann::json::array()},
        {"setPipelineSchema", nlohmann::json::array({{{"nodes", nlohmann::json::array()}, {"connections", nlohmann::json::array()}}})},
        {"setAssets", nlohmann::json::array({{{"map", nlohmann::json::object()}}})},
        {"buildPipeline", nlohmann::json::array()},
        {"readCcmEepromRaw", nlohmann::json::array({0, 0, 16})},
        {"setNodeLogLevel", nlohmann::json::array({1, 2})},
    };
    for(const auto& [name, args] : calls) {
        // The request carries a hash of the method's name, not the name, so the readable name
        // survives only in the seed's file name.
        const auto request = nlohmann::json::array({nanorpc::core::kProtocolVersion, nanorpc::core::kRequestType, nanorpc::core::hash_id(name), args});
        writeSeed(folder, std::string("call-") + name, withSelector(0, nlohmann::json::to_msgpack(request)));
    }
    // Control requests are objects with a "cmd" key and whatever fields that command takes;
    // "status", "crash" and "clearFaults" have none.
    const std::vector<nlohmann::json> commands = {
        {{"cmd", "status"}},
        {{"cmd", "log"}, {"level", 3}, {"text", "a warning"}, {"source", "node 4"}},
        {{"cmd", "refuse"}, {"name", "getMxId"}, {"text", "no"}},
        {{"cmd", "crash"}},
        {{"cmd", "telemetry"}, {"event", "e"}, {"properties", nlohmann::json::object()}},
        {{"cmd", "clearFaults"}},
    };
    // Sent as JSON text, unlike the calls above, which are MessagePack. The files are numbered by
    // position, so reordering the list renames the seeds.
    for(std::size_t i = 0; i < commands.size(); ++i) writeSeed(folder, "control-" + std::to_string(i), withSelector(1, text(commands[i].dump())));
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted; anything else prints the usage and returns 2 before any
    // file is written.
    if(argc != 2) {
        std::cerr << "usage: make_fuzz_seeds <corpus root>\n";
        return 2;
    }
    const fs::path root = argv[1];
    // No overrides, so this is the built-in device; the RPC and calibration seeds take their
    // values from it.
    const auto device = zel::emulator::loadDescription(nlohmann::json::object());
    linkSeeds(root / "link_events");
    rpcSeeds(root / "rpc_reply", device);
    calibrationSeeds(root / "calibration", device);
    descriptionSeeds(root / "description");
    schemaSeeds(root / "pipeline_schema");
    protoSeeds(root / "proto_message");
    // This call and mcapSeeds() also write beside the folder they are given, through its parent
    // path, which is the corpus root here.
    nnArchiveSeeds(root / "nn_archive");
    mcapSeeds(root / "mcap");
    crashDumpSeeds(root / "crash_dump");
    visualizerSeeds(root / "visualizer");
    configSeeds(root / "config_files");
    logSeeds(root / "device_log");
    bootloaderConfigSeeds(root / "bootloader_config");
    emulatorRequestSeeds(root / "emulator_requests");
    return 0;
}
