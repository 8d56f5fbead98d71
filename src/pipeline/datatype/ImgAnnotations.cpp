// The image annotations message.
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"

#include <stdexcept>

namespace zel {
namespace {

[[noreturn]] void protobufMissing(const char* what) {
    throw std::runtime_error(std::string("ImgAnnotations::") + what + ": the protobuf form of messages is not built yet");
}

}  // namespace

ImgAnnotations::~ImgAnnotations() = default;

void ImgAnnotations::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = DatatypeEnum::ImgAnnotations;
}

DatatypeEnum ImgAnnotations::getDatatype() const {
    return DatatypeEnum::ImgAnnotations;
}

std::vector<std::uint8_t> ImgAnnotations::serializeProto(bool /*metadataOnly*/) const {
    protobufMissing("serializeProto");
}

void ImgAnnotations::deserializeProto(const std::vector<std::uint8_t>& /*data*/) {
    protobufMissing("deserializeProto");
}

ProtoSerializable::SchemaPair ImgAnnotations::serializeSchema() const {
    protobufMissing("serializeSchema");
}

}  // namespace zel
