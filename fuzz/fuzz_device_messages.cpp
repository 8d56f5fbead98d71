// Feeds device packets to the stream decoder and then reads every decoded message the way an
// application does: each tensor of an NNData through its announced dimensions, strides, offsets
// and storage order, the frame type of an encoded frame (the H.264/H.265 slice headers), the
// pixels of an image frame, the points of a point cloud; an NNData also goes through the detection
// decoders as the parser node runs them. The first four bytes choose: bit 0 of the first makes the
// rest a packetized transfer (its announced piece count and total size, then pieces of a length
// each, two bytes little endian, joined and decoded as above), the other bits and bytes pick the
// decoder family and its classes, coordinates and keypoints. A refusal is an exception; a crash,
// undefined behaviour or a read outside the payload is a fault.
#include <cstdint>
#include <exception>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <spdlog/logger.h>

#include "pipeline/node/host/detection/DetectionParsing.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

using zel::TensorInfo;

template <typename Read>
void refusedOrDone(Read&& read) {
    try {
        read();
    } catch(const std::exception&) {
        // Each accessor may refuse what it cannot read; the next one still runs.
    }
}

void readTensors(zel::NNData& data) {
    for(const auto& layer : data.getAllLayers()) {
        refusedOrDone([&] { (void)data.getTensor<float>(layer.name); });
        refusedOrDone([&] { (void)data.getTensor<float>(layer.name, true); });
        for(const auto order : {TensorInfo::StorageOrder::NCHW, TensorInfo::StorageOrder::NHWC, TensorInfo::StorageOrder::CHW}) {
            refusedOrDone([&] { (void)data.getTensor<float>(layer.name, order); });
        }
    }
    refusedOrDone([&] { (void)data.getFirstTensorDatatype(); });
}

// The detection decoders over the tensors as announced, configured by the choice bytes.
void decodeDetections(zel::NNData& data, const std::uint8_t* choice) {
    static spdlog::logger quiet("fuzz");
    zel::DetectionParserProperties properties;
    auto& options = properties.parser;
    options.nnFamily = (choice[0] & 0x10) != 0 ? DetectionNetworkType::MOBILENET : DetectionNetworkType::YOLO;
    options.decodingFamily = static_cast<zel::YoloDecodingFamily>((choice[0] >> 1) % 5);
    options.classes = choice[1] % 100;
    options.coordinates = choice[2] % 8;
    options.decodeKeypoints = (choice[3] & 1) != 0;
    options.decodeSegmentation = (choice[3] & 2) != 0;
    if((choice[3] & 4) != 0) options.nKeypoints = choice[3] >> 3;
    options.confidenceThreshold = 0.0f;
    options.iouThreshold = 0.5f;
    zel::utilities::DetectionParserUtils::DetectionParsing parsing(properties, zel::utilities::DetectionParserUtils::ImageSize{64, 48}, quiet);
    refusedOrDone([&] { (void)parsing.parse(data, options.nnFamily, options.decodingFamily); });
}

void readMessage(const std::shared_ptr<zel::ADatatype>& message, const std::uint8_t* choice) {
    if(auto nn = std::dynamic_pointer_cast<zel::NNData>(message)) {
        readTensors(*nn);
        decodeDetections(*nn, choice);
    }
    if(auto encoded = std::dynamic_pointer_cast<zel::EncodedFrame>(message)) {
        for(const auto profile : {zel::EncodedFrame::Profile::AVC, zel::EncodedFrame::Profile::HEVC, zel::EncodedFrame::Profile::JPEG}) {
            refusedOrDone([&] {
                encoded->setProfile(profile);
                (void)encoded->getFrameType();
            });
        }
    }
    if(auto frame = std::dynamic_pointer_cast<zel::ImgFrame>(message)) {
        refusedOrDone([&] { (void)frame->getFrame(true); });
        refusedOrDone([&] { (void)frame->getCvFrame(); });
    }
    if(auto cloud = std::dynamic_pointer_cast<zel::PointCloudData>(message)) {
        refusedOrDone([&] { (void)cloud->getPoints(); });
        refusedOrDone([&] { (void)cloud->getPointsRGB(); });
    }
    if(auto group = std::dynamic_pointer_cast<zel::MessageGroup>(message)) {
        for(const auto& name : group->getMessageNames()) refusedOrDone([&] { (void)(*group)[name]; });
    }
}

std::uint32_t le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 | static_cast<std::uint32_t>(bytes[2]) << 16
           | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::vector<std::uint8_t> joinPieces(const std::uint8_t* data, std::size_t size) {
    if(size < 8) throw std::runtime_error("no header");
    zel::PacketizedData header;
    header.numPackets = le32(data) % 64;
    header.totalSize = le32(data + 4);
    zel::PacketizedAssembler assembler(header, 1u << 20);
    std::size_t at = 8;
    while(assembler.expectsMore() && at + 2 <= size) {
        const std::size_t length = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
        at += 2;
        const std::size_t taken = std::min(length, size - at);
        assembler.append(zel::span<const std::uint8_t>(data + at, taken));
        at += taken;
    }
    return assembler.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t Choice = 4;
    if(size < Choice) return 0;
    try {
        std::shared_ptr<zel::ADatatype> message;
        if((data[0] & 1) != 0) {
            const auto joined = joinPieces(data + Choice, size - Choice);
            message = zel::StreamMessageParser::parseMessage(joined.data(), joined.size());
        } else {
            message = zel::StreamMessageParser::parseMessage(data + Choice, size - Choice);
        }
        readMessage(message, data);
    } catch(const std::exception&) {
    }
    return 0;
}
