// The protobuf-form interface.
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {

ProtoSerializable::~ProtoSerializable() = default;

}  // namespace zel
