// Image annotations in protobuf form; every colour read is validated.
#include <stdexcept>

#include "ImageAnnotations.pb.h"
#include "pipeline/datatype/ProtoFill.hpp"
#include "pipeline/datatype/ProtoSerialize.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"

namespace zel {
namespace utility {
namespace {

namespace pa = proto::image_annotations;

void writeColor(proto::common::Color* out, const Color& in) {
    out->set_r(in.r);
    out->set_g(in.g);
    out->set_b(in.b);
    out->set_a(in.a);
}

/// Components in the order r, g, b, a, each within [0, 1] give or take 0.000001 in single precision.
Color readColor(const proto::common::Color& in) {
    constexpr float lower = 0.0f - 0.000001f;
    constexpr float upper = 1.0f + 0.000001f;
    for(const float component : {in.r(), in.g(), in.b(), in.a()}) {
        // A NaN lies in no range.
        if(!(component >= lower && component <= upper)) throw std::invalid_argument("Color values should be in range [0.0, 1.0]");
    }
    return Color(in.r(), in.g(), in.b(), in.a());
}

void writeAnnotation(pa::ImageAnnotation* out, const ImgAnnotation& in) {
    for(const auto& circle : in.circles) {
        auto* c = out->add_circles();
        detail::writePoint2f(c->mutable_position(), circle.position);
        c->set_diameter(circle.diameter);
        c->set_thickness(circle.thickness);
        writeColor(c->mutable_fillcolor(), circle.fillColor);
        writeColor(c->mutable_outlinecolor(), circle.outlineColor);
    }
    for(const auto& set : in.points) {
        auto* p = out->add_points();
        p->set_type(static_cast<pa::PointsAnnotationType>(static_cast<std::uint8_t>(set.type)));
        for(const auto& point : set.points) detail::writePoint2f(p->add_points(), point);
        writeColor(p->mutable_outlinecolor(), set.outlineColor);
        for(const auto& color : set.outlineColors) writeColor(p->add_outlinecolors(), color);
        writeColor(p->mutable_fillcolor(), set.fillColor);
        p->set_thickness(set.thickness);
    }
    for(const auto& text : in.texts) {
        auto* t = out->add_texts();
        detail::writePoint2f(t->mutable_position(), text.position);
        t->set_text(text.text);
        t->set_fontsize(text.fontSize);
        writeColor(t->mutable_textcolor(), text.textColor);
        writeColor(t->mutable_backgroundcolor(), text.backgroundColor);
    }
}

ImgAnnotation readAnnotation(const pa::ImageAnnotation& in) {
    ImgAnnotation out;
    out.circles.reserve(static_cast<std::size_t>(in.circles_size()));
    for(const auto& c : in.circles()) {
        CircleAnnotation circle;
        circle.position = detail::readPoint2f(c.position());
        circle.diameter = c.diameter();
        circle.thickness = c.thickness();
        circle.fillColor = readColor(c.fillcolor());
        circle.outlineColor = readColor(c.outlinecolor());
        out.circles.push_back(circle);
    }
    out.points.reserve(static_cast<std::size_t>(in.points_size()));
    for(const auto& p : in.points()) {
        PointsAnnotation set;
        // The low 8 bits of the number.
        set.type = static_cast<PointsAnnotationType>(static_cast<std::uint8_t>(p.type() & 0xFF));
        set.points.reserve(static_cast<std::size_t>(p.points_size()));
        for(const auto& point : p.points()) set.points.push_back(detail::readPoint2f(point));
        set.outlineColor = readColor(p.outlinecolor());
        set.outlineColors.reserve(static_cast<std::size_t>(p.outlinecolors_size()));
        for(const auto& color : p.outlinecolors()) set.outlineColors.push_back(readColor(color));
        set.fillColor = readColor(p.fillcolor());
        set.thickness = p.thickness();
        out.points.push_back(std::move(set));
    }
    out.texts.reserve(static_cast<std::size_t>(in.texts_size()));
    for(const auto& t : in.texts()) {
        TextAnnotation text;
        text.position = detail::readPoint2f(t.position());
        text.text = t.text();
        text.fontSize = t.fontsize();
        text.textColor = readColor(t.textcolor());
        text.backgroundColor = readColor(t.backgroundcolor());
        out.texts.push_back(std::move(text));
    }
    return out;
}

}  // namespace

template <>
std::unique_ptr<google::protobuf::Message> getProtoMessage<ImgAnnotations>(const ImgAnnotations* message, bool /*metadataOnly*/) {
    auto out = std::make_unique<pa::ImageAnnotations>();
    detail::writeBufferFields(*out, *message);
    if(message->transformation) serializeImgTransformation(out->mutable_transformation(), *message->transformation);
    out->mutable_annotations()->Reserve(static_cast<int>(message->annotations.size()));
    for(const auto& annotation : message->annotations) writeAnnotation(out->add_annotations(), annotation);
    return out;
}

template <>
void setProtoMessage<ImgAnnotations>(ImgAnnotations& object, const google::protobuf::Message* message, bool /*metadataOnly*/) {
    const auto& in = detail::protoAs<pa::ImageAnnotations>(message, "ImgAnnotations");
    detail::readBufferFields(object, in);
    if(in.has_transformation()) {
        object.transformation = deserializeImgTransformation(in.transformation());
    } else {
        object.transformation.reset();
    }
    object.annotations.clear();
    object.annotations.reserve(static_cast<std::size_t>(in.annotations_size()));
    for(const auto& annotation : in.annotations()) object.annotations.push_back(readAnnotation(annotation));
}

}  // namespace utility

std::vector<std::uint8_t> ImgAnnotations::serializeProto(bool metadataOnly) const {
    return utility::serializeProto(utility::getProtoMessage(this, metadataOnly));
}

void ImgAnnotations::deserializeProto(const std::vector<std::uint8_t>& data) {
    utility::deserializeProtoMessage(*this, data);
}

ProtoSerializable::SchemaPair ImgAnnotations::serializeSchema() const {
    return utility::getProtoSchema<ImgAnnotations>();
}

}  // namespace zel
