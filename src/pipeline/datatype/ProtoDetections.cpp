// Detections and spatial detections in protobuf form, with rotated boxes, keypoints and masks.
#include "ImgDetections.pb.h"
#include "SpatialImgDetections.pb.h"
#include "pipeline/datatype/DetectionBox.hpp"
#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace utility {
namespace {

namespace pd = proto::img_detections;
namespace ps = proto::spatial_img_detections;

// Converts 2D and spatial detection messages to and from protobuf with one set of templates, where
// the overloads of writeItem and readItem supply what differs per item type. Writing goes from
// getProtoMessage through writeDetections, which fills the buffer fields, the items, the mask
// size, the optional transformation and, unless only metadata is wanted, the mask bytes. Reading
// checks the message type first, then restores buffer fields and transformation, then the mask
// size, the items and the mask, which needs that size. The serializeProto methods build the
// message without the mask and hand the mask bytes over separately.
void writePoint3f(proto::common::Point3f* out, const Point3f& in) {
    out->set_x(in.x);
    out->set_y(in.y);
    out->set_z(in.z);
}

Point3f readPoint3f(const proto::common::Point3f& in) {
    return Point3f(in.x(), in.y(), in.z());
}

// P is either of the two generated keypoint classes, which share these accessors. Spatial
// coordinates exist in only one of them, so the spatial writeItem adds them itself after this
// call.
template <typename P>
void writeKeypoint(P* out, const Keypoint& in) {
    writePoint3f(out->mutable_imagecoordinates(), in.imageCoordinates);
    out->set_confidence(in.confidence);
    out->set_label(in.label);
    out->set_labelname(in.labelName);
}

// Fills the shared part in place, so a SpatialKeypoint can be passed through its Keypoint base and
// get its spatial coordinates from the caller afterwards.
template <typename P>
void readKeypoint(Keypoint& out, const P& in) {
    out.imageCoordinates = readPoint3f(in.imagecoordinates());
    out.confidence = in.confidence();
    out.label = in.label();
    out.labelName = in.labelname();
}

// An edge is a pair of keypoint indices, so {0, 1} goes out as src 0 and dst 1. Entries are
// appended in order to whatever the field already holds.
void writeEdges(google::protobuf::RepeatedPtrField<proto::common::Edge>* out, const std::vector<Edge>& edges) {
    for(const auto& edge : edges) {
        auto* e = out->Add();
        e->set_src(edge[0]);
        e->set_dst(edge[1]);
    }
}

// Keeps the order of the field and checks no index here; an empty field gives an empty vector.
std::vector<Edge> readEdges(const google::protobuf::RepeatedPtrField<proto::common::Edge>& in) {
    std::vector<Edge> edges;
    edges.reserve(static_cast<std::size_t>(in.size()));
    for(const auto& edge : in) edges.push_back({edge.src(), edge.dst()});
    return edges;
}

/// The fields both detection items share: label, name, confidence, corners and the box, which is
/// the stored one, else the one the corners give, else none when all corners are zero.
template <typename Item>
void writeDetection2d(pd::ImgDetection* out, const Item& in) {
    out->set_label(in.label);
    out->set_labelname(in.labelName);
    out->set_confidence(in.confidence);
    out->set_xmin(in.xmin);
    out->set_ymin(in.ymin);
    out->set_xmax(in.xmax);
    out->set_ymax(in.ymax);
    if(in.boundingBox) {
        detail::writeRotatedRect(out->mutable_boundingbox(), *in.boundingBox);
    } else if(zel::detail::anyCornerSet(in.xmin, in.ymin, in.xmax, in.ymax)) {
        // A box derived from the corners is written just like a stored one. An item with corners
        // 0.1, 0.1, 0.5, 0.5 and no box of its own therefore comes back from readDetection2d with
        // boundingBox set.
        detail::writeRotatedRect(out->mutable_boundingbox(), in.getBoundingBox());
    }
}

/// Corners and box are stored as they stand; neither is derived from the other.
template <typename Item>
void readDetection2d(Item& out, const pd::ImgDetection& in) {
    out.label = in.label();
    out.labelName = in.labelname();
    out.confidence = in.confidence();
    out.xmin = in.xmin();
    out.ymin = in.ymin();
    out.xmax = in.xmax();
    out.ymax = in.ymax();
    // An absent box leaves boundingBox as the item had it. A box that mixes normalized and plain
    // parts makes readRotatedRect throw, which ends the reading of the whole message.
    if(in.has_boundingbox()) out.boundingBox = detail::readRotatedRect(in.boundingbox());
}

void writeItem(pd::ImgDetection* out, const ImgDetection& in) {
    writeDetection2d(out, in);
    if(!in.keypoints) return;
    // Taking the mutable list marks it as present even when no keypoint follows, so an empty list
    // and no list stay distinct for readItem.
    auto* list = out->mutable_keypoints();
    for(const auto& keypoint : in.keypoints->keypoints) writeKeypoint(list->add_keypoints(), keypoint);
    writeEdges(list->mutable_edges(), in.keypoints->edges);
}

ImgDetection readItem(const pd::ImgDetection& in) {
    ImgDetection out;
    readDetection2d(out, in);
    if(in.has_keypoints()) {
        // The vector is sized up front and filled by index, because readKeypoint writes into an
        // existing element.
        std::vector<Keypoint> keypoints(static_cast<std::size_t>(in.keypoints().keypoints_size()));
        for(int i = 0; i < in.keypoints().keypoints_size(); ++i) readKeypoint(keypoints[static_cast<std::size_t>(i)], in.keypoints().keypoints(i));
        // The list's constructor validates every edge against the keypoint count.
        out.keypoints = KeypointsList(std::move(keypoints), readEdges(in.keypoints().edges()));
    }
    return out;
}

// The 2D part is nested as its own message, while the keypoints go into the list of the spatial
// entry, with their spatial coordinates and a length unit. Everything up to the step size is
// written before the early return, so an item without keypoints is still complete.
void writeItem(ps::SpatialImgDetection* out, const SpatialImgDetection& in) {
    writeDetection2d(out->mutable_detection(), in);
    auto* coordinates = out->mutable_spatialcoordinates();
    coordinates->set_x(in.spatialCoordinates.x);
    coordinates->set_y(in.spatialCoordinates.y);
    coordinates->set_z(in.spatialCoordinates.z);
    const auto& mapping = in.boundingBoxMapping;
    auto* config = out->mutable_boundingboxmapping();
    auto* roi = config->mutable_roi();
    roi->set_x(mapping.roi.x);
    roi->set_y(mapping.roi.y);
    roi->set_width(mapping.roi.width);
    roi->set_height(mapping.roi.height);
    // The flag is written only if it was set explicitly; its absence tells readItem to build the
    // Rect without one.
    if(mapping.roi.hasNormalized) roi->set_normalized(mapping.roi.normalized);
    auto* thresholds = config->mutable_depththresholds();
    thresholds->set_lowerthreshold(mapping.depthThresholds.lowerThreshold);
    thresholds->set_upperthreshold(mapping.depthThresholds.upperThreshold);
    // The casts go through 32-bit integers of both signs, so the bits of the algorithm number are
    // kept and readItem can reverse the same steps.
    config->set_calculationalgorithm(
        static_cast<ps::SpatialLocationCalculatorAlgorithm>(static_cast<std::int32_t>(static_cast<std::uint32_t>(mapping.calculationAlgorithm))));
    config->set_stepsize(mapping.stepSize);
    if(!in.keypoints) return;
    auto* list = out->mutable_keypoints();
    for(const auto& keypoint : in.keypoints->keypoints) {
        auto* k = list->add_keypoints();
        writeKeypoint(k, keypoint);
        writePoint3f(k->mutable_spatialcoordinates(), keypoint.spatialCoordinates);
    }
    writeEdges(list->mutable_edges(), in.keypoints->edges);
    list->set_unit(static_cast<proto::common::LengthUnit>(static_cast<std::int32_t>(in.keypoints->unit)));
}

SpatialImgDetection readItem(const ps::SpatialImgDetection& in) {
    SpatialImgDetection out;
    // Keypoints inside the 2D part are not read: only the entry's own spatial list counts.
    if(in.has_detection()) readDetection2d(out, in.detection());
    // Read without a presence check: protobuf returns the default instance for an absent
    // submessage, so its default coordinates are stored.
    out.spatialCoordinates = Point3f(in.spatialcoordinates().x(), in.spatialcoordinates().y(), in.spatialcoordinates().z());
    // Without a mapping in the message, the new item keeps the defaults of its own
    // boundingBoxMapping.
    if(in.has_boundingboxmapping()) {
        const auto& config = in.boundingboxmapping();
        const auto& roi = config.roi();
        out.boundingBoxMapping.roi = roi.has_normalized() ? Rect(roi.x(), roi.y(), roi.width(), roi.height(), roi.normalized())
                                                          : Rect(roi.x(), roi.y(), roi.width(), roi.height());
        out.boundingBoxMapping.depthThresholds.lowerThreshold = config.depththresholds().lowerthreshold();
        out.boundingBoxMapping.depthThresholds.upperThreshold = config.depththresholds().upperthreshold();
        out.boundingBoxMapping.calculationAlgorithm =
            static_cast<SpatialLocationCalculatorAlgorithm>(static_cast<std::uint32_t>(static_cast<std::int32_t>(config.calculationalgorithm())));
        out.boundingBoxMapping.stepSize = config.stepsize();
    }
    if(in.has_keypoints()) {
        const auto& list = in.keypoints();
        std::vector<SpatialKeypoint> keypoints(static_cast<std::size_t>(list.keypoints_size()));
        for(int i = 0; i < list.keypoints_size(); ++i) {
            auto& keypoint = keypoints[static_cast<std::size_t>(i)];
            readKeypoint(keypoint, list.keypoints(i));
            keypoint.spatialCoordinates = readPoint3f(list.keypoints(i).spatialcoordinates());
        }
        SpatialKeypointsList spatial(std::move(keypoints), readEdges(list.edges()));
        // The unit is not among the constructor's arguments here, so it has to be set before the
        // list is moved into the item.
        spatial.unit = static_cast<LengthUnit>(static_cast<std::int32_t>(list.unit()));
        out.keypoints = std::move(spatial);
    }
    return out;
}

// The item type selects the writeItem overload. Both overloads must stay declared above this
// template: they live in the unnamed namespace, where argument-dependent lookup from the item
// types would not find a later one.
template <typename P, typename T>
void writeDetections(P& out, const T& in, bool metadataOnly) {
    detail::writeBufferFields(out, in);
    out.mutable_detections()->Reserve(static_cast<int>(in.detections.size()));
    for(const auto& item : in.detections) writeItem(out.add_detections(), item);
    // Sizes travel as they stand, reinterpreted as the field's signed 64 bits.
    out.set_segmentationmaskwidth(static_cast<std::int64_t>(static_cast<std::uint64_t>(in.getSegmentationMaskWidth())));
    out.set_segmentationmaskheight(static_cast<std::int64_t>(static_cast<std::uint64_t>(in.getSegmentationMaskHeight())));
    // The transformation is optional here. When it is empty the field stays absent, and the reader
    // turns that into an empty optional again.
    if(in.transformation) serializeImgTransformation(out.mutable_transformation(), *in.transformation);
    // An empty mask is not written at all; on reading, an absent mask and an empty one are treated
    // alike.
    if(!metadataOnly && !in.getData().empty()) detail::writePayload(out.mutable_maskdata(), in);
}

// Restores the buffer fields and the optional transformation. The mask size itself is restored in
// readDetectionsAndMask.
template <typename T, typename P>
void readTransformationAndMaskSize(T& out, const P& in) {
    detail::readBufferFields(out, in);
    if(in.has_transformation()) {
        out.transformation = deserializeImgTransformation(in.transformation());
    } else {
        // Clears what a reused object may still hold, so that an old transformation is not taken
        // for that of the new message.
        out.transformation.reset();
    }
}

template <typename T, typename P>
void readDetectionsAndMask(T& out, const P& in, bool metadataOnly) {
    // Reverses the writer's reinterpretation: a size of 18446744073709551615 travels as -1 and
    // becomes the same unsigned number again. Both sizes are set before the mask is stored,
    // because setSegmentationMask takes them below.
    out.segmentationMaskWidth = static_cast<std::uint64_t>(in.segmentationmaskwidth());
    out.segmentationMaskHeight = static_cast<std::uint64_t>(in.segmentationmaskheight());
    // The object may be a reused one, so earlier detections are dropped before the new ones are
    // appended.
    out.detections.clear();
    out.detections.reserve(static_cast<std::size_t>(in.detections_size()));
    for(const auto& item : in.detections()) out.detections.push_back(readItem(item));
    // With metadataOnly the object keeps the payload it already had, although the sizes and
    // detections are by now those of the message.
    if(metadataOnly) return;
    if(in.maskdata().empty()) {
        // Replaces an earlier mask with an empty payload and leaves the two sizes as they were
        // just read.
        out.setData(std::vector<std::uint8_t>());
    } else {
        out.setSegmentationMask(std::vector<std::uint8_t>(in.maskdata().begin(), in.maskdata().end()), out.segmentationMaskWidth, out.segmentationMaskHeight);
    }
}

}  // namespace

// The message pointer is dereferenced without a check and must not be null. The returned message
// owns copies of the fields.
template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<ImgDetections>(const ImgDetections* message, bool metadataOnly) {
    auto out = std::make_unique<pd::ImgDetections>();
    writeDetections(*out, *message, metadataOnly);
    return out;
}

// Same path as for ImgDetections, plus the length unit of the whole message, which is separate
// from the unit in each keypoint list.
template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<SpatialImgDetections>(const SpatialImgDetections* message, bool metadataOnly) {
    auto out = std::make_unique<ps::SpatialImgDetections>();
    writeDetections(*out, *message, metadataOnly);
    out->set_unit(static_cast<proto::common::LengthUnit>(static_cast<std::int32_t>(message->unit)));
    return out;
}

// protoAs throws on a null pointer or another message type before the object is touched. Later
// errors, such as a refused box, can leave it partly updated.
template <>
void setProtoMessage<ImgDetections>(ImgDetections& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<pd::ImgDetections>(message, "ImgDetections");
    readTransformationAndMaskSize(object, in);
    readDetectionsAndMask(object, in, metadataOnly);
}

template <>
void setProtoMessage<SpatialImgDetections>(SpatialImgDetections& object, const google::protobuf::Message* message, bool metadataOnly) {
    const auto& in = detail::protoAs<ps::SpatialImgDetections>(message, "SpatialImgDetections");
    readTransformationAndMaskSize(object, in);
    object.unit = static_cast<LengthUnit>(static_cast<std::int32_t>(in.unit()));
    readDetectionsAndMask(object, in, metadataOnly);
}

}  // namespace utility

// The message is built as metadata whatever the argument says, so the mask is not copied into it
// first. The argument only decides whether the mask or an empty span goes along as payload.
std::vector<std::uint8_t> ImgDetections::serializeProto(bool metadataOnly) const {
    const auto message = utility::getProtoMessage(this, true);
    return utility::detail::serializeWithPayload(*message, 8, metadataOnly ? span<const std::uint8_t>() : getData());
}

void ImgDetections::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair ImgDetections::serializeSchema() const {
    return utility::getProtoSchema<ImgDetections>();
}

// Works like the ImgDetections version and passes the same number 8, in the place where the frame
// converters pass their payload field numbers.
std::vector<std::uint8_t> SpatialImgDetections::serializeProto(bool metadataOnly) const {
    const auto message = utility::getProtoMessage(this, true);
    return utility::detail::serializeWithPayload(*message, 8, metadataOnly ? span<const std::uint8_t>() : getData());
}

void SpatialImgDetections::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair SpatialImgDetections::serializeSchema() const {
    return utility::getProtoSchema<SpatialImgDetections>();
}

}  // namespace zel
