// Feeds protobuf bytes to the readers of the ten message kinds, and to the reading of a single saved
// message (the envelope with its schema name, whose kind then reads the carried bytes). A reader
// may refuse its input, never read outside it. The first byte picks the kind (10: the envelope).
#include <cstdint>
#include <exception>
#include <vector>

#include "common.pb.h"
#include "pipeline/datatype/ProtoSerialize.hpp"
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

/// Reads the bytes into a fresh T and writes it again, both ways of the converter.
template <typename T>
void readAndWrite(const std::vector<std::uint8_t>& bytes) {
    T message;
    try {
        zel::utility::deserializeProtoMessage(message, bytes);
    } catch(const std::exception&) {
        return;
    }
    (void)message.serializeProto(false);
    (void)message.serializeProto(true);
}

/// Tensors read from outside are checked against the payload by their own accessors.
void readTensors(const std::vector<std::uint8_t>& bytes) {
    zel::NNData message;
    try {
        zel::utility::deserializeProtoMessage(message, bytes);
    } catch(const std::exception&) {
        return;
    }
    for(const auto& name : message.getAllLayerNames()) {
        try {
            (void)message.getTensor<float>(name, true);
        } catch(const std::exception&) {
        }
    }
}

void readKind(zel::DatatypeEnum kind, const std::vector<std::uint8_t>& bytes) {
    using zel::DatatypeEnum;
    switch(kind) {
        case DatatypeEnum::ImgFrame: return readAndWrite<zel::ImgFrame>(bytes);
        case DatatypeEnum::EncodedFrame: return readAndWrite<zel::EncodedFrame>(bytes);
        case DatatypeEnum::SegmentationMask: return readAndWrite<zel::SegmentationMask>(bytes);
        case DatatypeEnum::NNData: return readTensors(bytes);
        case DatatypeEnum::ImgDetections: return readAndWrite<zel::ImgDetections>(bytes);
        case DatatypeEnum::SpatialImgDetections: return readAndWrite<zel::SpatialImgDetections>(bytes);
        case DatatypeEnum::IMUData: return readAndWrite<zel::IMUData>(bytes);
        case DatatypeEnum::PointCloudData: return readAndWrite<zel::PointCloudData>(bytes);
        case DatatypeEnum::RGBDData: return readAndWrite<zel::RGBDData>(bytes);
        case DatatypeEnum::ImgAnnotations: return readAndWrite<zel::ImgAnnotations>(bytes);
        default: return;
    }
}

/// A saved message: the envelope names the kind, and only kinds that can be rebuilt are read.
void readEnvelope(const std::vector<std::uint8_t>& bytes) {
    zel::proto::common::ProtoSerializableMessage envelope;
    if(!envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
    zel::DatatypeEnum kind{};
    try {
        kind = zel::utility::schemaNameToDatatype(envelope.schema_name());
    } catch(const std::exception&) {
        return;
    }
    if(!zel::utility::deserializationSupported(kind)) return;
    const std::string& carried = envelope.proto_message();
    readKind(kind, std::vector<std::uint8_t>(carried.begin(), carried.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zel::DatatypeEnum;
    if(size < 1) return 0;
    // Copied to its exact size, so ASan sees any read past the end.
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    constexpr DatatypeEnum kinds[] = {DatatypeEnum::ImgFrame,      DatatypeEnum::EncodedFrame,         DatatypeEnum::SegmentationMask,
                                      DatatypeEnum::NNData,        DatatypeEnum::ImgDetections,        DatatypeEnum::SpatialImgDetections,
                                      DatatypeEnum::IMUData,       DatatypeEnum::PointCloudData,       DatatypeEnum::RGBDData,
                                      DatatypeEnum::ImgAnnotations};
    const std::size_t selector = data[0] % 11;
    if(selector == 10) {
        readEnvelope(bytes);
    } else {
        readKind(kinds[selector], bytes);
    }
    return 0;
}
