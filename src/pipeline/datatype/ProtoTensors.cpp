// Tensors (NNData) and segmentation masks in protobuf form.
#include "NNData.pb.h"
#include "SegmentationMask.pb.h"
#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"

namespace zel {
namespace utility {
namespace {

// Converts tensor containers and segmentation masks to protobuf messages and back. The
// getProtoMessage specialisations build a message from an object and the setProtoMessage ones
// refill an existing object, both leaving the payload alone when metadataOnly is set. The
// serializeProto methods ask for the metadata-only message and hand the payload bytes to
// serializeWithPayload as a separate span. A mask's dimensions must be restored before its pixels,
// because the pixel step reads them back from the object.
void writeTensor(proto::nn_data::TensorInfo* out, const TensorInfo& in) {
    // The enum's number is carried over through a plain integer with no lookup table, so the
    // numbering here and in the protobuf schema has to stay identical.
    out->set_order(static_cast<proto::nn_data::StorageOrder>(static_cast<std::int32_t>(in.order)));
    out->set_datatype(static_cast<proto::nn_data::DataType>(static_cast<std::int32_t>(in.dataType)));
    out->set_numdimensions(in.numDimensions);
    for(const auto dim : in.dims) out->add_dims(dim);
    for(const auto stride : in.strides) out->add_strides(stride);
    out->set_name(in.name);
    out->set_offset(in.offset);
    out->set_quantization(in.quantization);
    out->set_qpscale(in.qpScale);
    out->set_qpzp(in.qpZp);
}

// Stored as read: the tensor accessors check each description against the payload before use.
TensorInfo readTensor(const proto::nn_data::TensorInfo& in) {
    TensorInfo out;
    // The reverse cast accepts whatever number arrives, so a value with no named enumerator ends
    // up in the field unchanged.
    out.order = static_cast<TensorInfo::StorageOrder>(static_cast<std::int32_t>(in.order()));
    out.dataType = static_cast<TensorInfo::DataType>(static_cast<std::int32_t>(in.datatype()));
    out.numDimensions = in.numdimensions();
    out.dims.assign(in.dims().begin(), in.dims().end());
    out.strides.assign(in.strides().begin(), in.strides().end());
    out.name = in.name();
    out.offset = in.offset();
    out.quantization = in.quantization();
    out.qpScale = in.qpscale();
    out.qpZp = in.qpzp();
    return out;
}

}  // namespace

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<NNData>(const NNData* message, bool metadataOnly) {
    auto out = std::make_unique<proto::nn_data::NNData>();
    detail::writeBufferFields(*out, *message);
    out->mutable_tensors()->Reserve(static_cast<int>(message->tensors.size()));
    for(const auto& tensor : message->tensors) writeTensor(out->add_tensors(), tensor);
    out->set_batchsize(message->batchSize);
    // An empty transformation leaves the field absent, which setProtoMessage later detects with
    // has_transformation and turns back into an empty optional.
    if(message->transformation) serializeImgTransformation(out->mutable_transformation(), *message->transformation);
    if(!metadataOnly) detail::writePayload(out->mutable_data(), *message);
    return out;
}

template <>
void setProtoMessage<NNData>(NNData& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<proto::nn_data::NNData>(message, "NNData");
    detail::readBufferFields(object, in);
    // The target may be a reused object, so old tensors are cleared first; otherwise the push_back
    // calls would append to them.
    object.tensors.clear();
    object.tensors.reserve(static_cast<std::size_t>(in.tensors_size()));
    for(const auto& tensor : in.tensors()) object.tensors.push_back(readTensor(tensor));
    object.batchSize = in.batchsize();
    if(in.has_transformation()) {
        object.transformation = deserializeImgTransformation(in.transformation());
    } else {
        // Without this reset a reused object would keep the transformation of its earlier
        // contents.
        object.transformation.reset();
    }
    if(!metadataOnly) detail::readPayload(object, in.data());
}

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<SegmentationMask>(const SegmentationMask* message, bool metadataOnly) {
    auto out = std::make_unique<proto::segmentation_mask::SegmentationMask>();
    detail::writeBufferFields(*out, *message);
    // The fields are signed 64-bit; setProtoMessage casts them back to unsigned, so sizes survive
    // the round trip.
    out->set_width(static_cast<std::int64_t>(message->getWidth()));
    out->set_height(static_cast<std::int64_t>(message->getHeight()));
    if(message->transformation) serializeImgTransformation(out->mutable_transformation(), *message->transformation);
    for(const auto& label : message->getLabels()) out->add_labels(label);
    if(!metadataOnly) detail::writePayload(out->mutable_data(), *message);
    return out;
}

template <>
void setProtoMessage<SegmentationMask>(SegmentationMask& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<proto::segmentation_mask::SegmentationMask>(message, "SegmentationMask");
    detail::readBufferFields(object, in);
    if(in.has_transformation()) {
        object.transformation = deserializeImgTransformation(in.transformation());
    } else {
        object.transformation.reset();
    }
    // Must come before setMask below, which takes its width and height from the object.
    object.setSize(static_cast<std::uint64_t>(in.width()), static_cast<std::uint64_t>(in.height()));
    object.setLabels(std::vector<std::string>(in.labels().begin(), in.labels().end()));
    // A metadata-only read updates the dimensions and labels but leaves the existing payload in
    // place, so the two need not agree afterwards.
    if(metadataOnly) return;
    if(in.data().empty()) {
        // An empty payload bypasses the size check in setMask, so a message that carries, say, 640
        // x 480 but no pixels still loads and keeps its dimensions.
        object.setData(std::vector<std::uint8_t>());
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data().data());
        // This overload copies the bytes into the object's own memory, so the mask does not depend
        // on the message staying alive.
        object.setMask(span<const std::uint8_t>(bytes, in.data().size()), object.getWidth(), object.getHeight());
    }
}

}  // namespace utility

std::vector<std::uint8_t> NNData::serializeProto(bool metadataOnly) const {
    // True is passed whatever the caller asked for: the payload travels through the span below
    // instead of being copied into the message first.
    const auto message = utility::getProtoMessage(this, true);
    return utility::detail::serializeWithPayload(*message, 7, metadataOnly ? span<const std::uint8_t>() : getData());
}

void NNData::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair NNData::serializeSchema() const {
    return utility::getProtoSchema<NNData>();
}

std::vector<std::uint8_t> SegmentationMask::serializeProto(bool metadataOnly) const {
    const auto message = utility::getProtoMessage(this, true);
    // With metadataOnly an empty span takes the place of the pixels, while width, height and
    // labels are still written.
    return utility::detail::serializeWithPayload(*message, 7, metadataOnly ? span<const std::uint8_t>() : getData());
}

void SegmentationMask::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair SegmentationMask::serializeSchema() const {
    return utility::getProtoSchema<SegmentationMask>();
}

}  // namespace zel
