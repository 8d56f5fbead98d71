// Writes the starting corpus of each parser's fuzz target, one folder per target under the given
// root: well-formed inputs built from the emulator's built-in device (its cameras, calibration and
// description, which the tests use as their fixture) and from the wire formats' own encoders.
// Archives, patches and the legacy calibration pair come from scripts/fuzz.sh (GNU tar, bsdiff and
// the calibration tests' fixture script).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Description.hpp"
#include "xlink/XLinkPrivateDefines.h"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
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

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void writeSeed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes withSelector(std::uint8_t selector, const Bytes& body) {
    Bytes out{selector};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Link events: a stream the device opens with an id of its choosing, a write with its payload,
// a packet release, a ping, a close and a reset, in the order a device might send them.
void linkSeeds(const fs::path& folder) {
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
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for(const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Bytes payload(32, 0xAB);
    writeSeed(folder, "create-write-close", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 7, 64), event(2, XLINK_WRITE_REQ, "fuzzed", 7, 32), payload,
                                                 event(3, XLINK_CLOSE_STREAM_REQ, "fuzzed", 7, 0)}));
    writeSeed(folder, "create-assigned-write", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 0xDEADDEAD, 64), event(2, XLINK_WRITE_REQ, "fuzzed", 0, 32), payload}));
    writeSeed(folder, "ping-release-reset", join({event(1, XLINK_PING_REQ, "", 0, 0), event(2, XLINK_READ_REL_REQ, "fuzzed", 7, 32), event(3, XLINK_RESET_REQ, "", 0, 0)}));
    writeSeed(folder, "write-fd", join({event(1, XLINK_CREATE_STREAM_REQ, "fuzzed", 7, 64), event(2, XLINK_WRITE_FD_REQ, "fuzzed", 7, 32), payload}));
}

// RPC replies: [protocol version, response type, status, value] for each conversion the target's
// table holds, in its order; the value comes from the built-in device where it has one.
void rpcSeeds(const fs::path& folder, const zel::emulator::Description& device) {
    const auto checked = [](const nlohmann::json& value) { return nlohmann::json::array({true, "", value}); };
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
        const auto reply = nlohmann::json::array({nanorpc::core::kProtocolVersion, nanorpc::core::kResponseType, nanorpc::core::kStatusGood, values[i]});
        writeSeed(folder, "reply-" + std::to_string(i), withSelector(static_cast<std::uint8_t>(i), nlohmann::json::to_msgpack(reply)));
    }
    const auto failed = nlohmann::json::array({nanorpc::core::kProtocolVersion, nanorpc::core::kResponseType, 0, "the device refused"});
    writeSeed(folder, "reply-refused", withSelector(0, nlohmann::json::to_msgpack(failed)));
}

// Calibration: the built-in device's record as a JSON file and as MessagePack.
void calibrationSeeds(const fs::path& folder, const zel::emulator::Description& device) {
    for(const auto& [name, record] : {std::pair{"running", device.runningCalibration}, std::pair{"factory", device.factoryCalibration}}) {
        if(!record) continue;
        const nlohmann::json json = *record;
        writeSeed(folder, std::string(name) + ".json", withSelector(0, text(json.dump(4))));
        writeSeed(folder, std::string(name) + ".msgpack", withSelector(1, nlohmann::json::to_msgpack(json)));
    }
}

// The emulator's description: the default whole, and overrides of the kinds the tests use.
void descriptionSeeds(const fs::path& folder) {
    writeSeed(folder, "default.json", text(zel::emulator::defaultDescriptionJson().dump()));
    writeSeed(folder, "empty.json", text("{}"));
    writeSeed(folder, "platform.json", text(R"({"platform": "QEL4", "deviceId": "18443010C1E4F1F200", "watchdogTimeoutMs": 1500})"));
    writeSeed(folder, "no-factory.json", text(R"({"calibration": {"factory": null}})"));
}

// Pipeline schemas as the host sends them: nodes with their ports, and connections.
void schemaSeeds(const fs::path& folder) {
    const auto port = [](const char* name, int type) {
        return nlohmann::json::array({nlohmann::json::array({"", name}),
                                      {{"group", ""}, {"name", name}, {"type", type}, {"blocking", true}, {"queueSize", 8}, {"waitForMessage", false}, {"id", 1}}});
    };
    const nlohmann::json schema = {
        {"connections", nlohmann::json::array({{{"node1Id", 0}, {"node1OutputGroup", ""}, {"node1Output", "video"}, {"node2Id", 1}, {"node2InputGroup", ""}, {"node2Input", "in"}}})},
        {"globalProperties", nlohmann::json::object()},
        {"nodes",
         nlohmann::json::array({nlohmann::json::array({0, {{"id", 0}, {"name", "Camera"}, {"properties", Bytes{0xB9, 0x01, 0x00}}, {"ioInfo", nlohmann::json::array({port("video", 1)})}}}),
                                nlohmann::json::array({1, {{"id", 1}, {"name", "XLinkOut"}, {"properties", Bytes{}}, {"ioInfo", nlohmann::json::array({port("in", 3)})}}})})},
    };
    writeSeed(folder, "camera-to-out.json", withSelector(0, text(schema.dump())));
    writeSeed(folder, "camera-to-out.msgpack", withSelector(1, nlohmann::json::to_msgpack(schema)));
}

// Protobuf messages: one encoding of each kind (selector = the kind's place in the fuzz target's
// list) and the same wrapped in a saved-message envelope (selector 10).
void protoSeeds(const fs::path& folder) {
    using namespace zel;
    const auto varint = [](Bytes& out, std::uint64_t value) {
        for(; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
        out.push_back(static_cast<std::uint8_t>(value));
    };
    const auto seed = [&](std::uint8_t selector, const ProtoSerializable& message) {
        const Bytes bytes = message.serializeProto(false);
        writeSeed(folder, "kind-" + std::to_string(selector), withSelector(selector, bytes));
        const auto name = message.serializeSchema().schemaName;
        Bytes envelope{0x0A};
        varint(envelope, name.size());
        envelope.insert(envelope.end(), name.begin(), name.end());
        envelope.push_back(0x1A);
        varint(envelope, bytes.size());
        envelope.insert(envelope.end(), bytes.begin(), bytes.end());
        writeSeed(folder, "saved-" + std::to_string(selector), withSelector(10, envelope));
    };
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::GRAY8).setSize(4, 2).setSourceSize(4, 2);
    frame->transformation.addCrop(0, 0, 4, 2);
    frame->setData(Bytes(8, 7));
    seed(0, *frame);
    auto encoded = std::make_shared<EncodedFrame>();
    encoded->setData(Bytes{0, 0, 0, 1, 0x65, 0x88});
    seed(1, *encoded);
    SegmentationMask mask(Bytes{0, 1, 1, 0}, 2, 2);
    mask.setLabels({"a", "b"});
    seed(2, mask);
    NNData nn;
    TensorInfo tensor;
    tensor.name = "out";
    tensor.dataType = TensorInfo::DataType::U8F;
    tensor.order = TensorInfo::StorageOrder::CHW;
    tensor.numDimensions = 3;
    tensor.dims = {1, 2, 2};
    tensor.strides = {4, 2, 1};
    nn.tensors = {tensor};
    nn.setData(Bytes{1, 2, 3, 4});
    seed(3, nn);
    ImgDetections detections;
    ImgDetection item;
    item.setOuterBoundingBox(0.1f, 0.2f, 0.3f, 0.4f);
    item.keypoints = KeypointsList({Keypoint{}, Keypoint{}}, {{0, 1}});
    detections.detections = {item};
    detections.setSegmentationMask(Bytes{0, 1}, 2, 1);
    seed(4, detections);
    SpatialImgDetections spatial;
    spatial.detections.emplace_back();
    seed(5, spatial);
    IMUData imu;
    imu.packets.resize(2);
    seed(6, imu);
    PointCloudData cloud;
    cloud.setSize(2, 1);
    cloud.setData(Bytes(32, 1));
    seed(7, cloud);
    RGBDData rgbd;
    rgbd.setRGBFrame(frame);
    rgbd.setDepthFrame(encoded);
    seed(8, rgbd);
    ImgAnnotations annotations;
    annotations.annotations.resize(1);
    annotations.annotations[0].circles.push_back(CircleAnnotation{});
    annotations.annotations[0].points.push_back(PointsAnnotation{});
    seed(9, annotations);
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 2) {
        std::cerr << "usage: make_fuzz_seeds <corpus root>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const auto device = zel::emulator::loadDescription(nlohmann::json::object());
    linkSeeds(root / "link_events");
    rpcSeeds(root / "rpc_reply", device);
    calibrationSeeds(root / "calibration", device);
    descriptionSeeds(root / "description");
    schemaSeeds(root / "pipeline_schema");
    protoSeeds(root / "proto_message");
    return 0;
}
