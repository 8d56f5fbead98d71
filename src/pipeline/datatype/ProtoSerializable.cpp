// The protobuf-form interface and its message files: one envelope (schema name, metadata flag,
// message bytes) per file, so a file is only ever loaded into a message of the kind that saved it.
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

#include <fstream>
#include <stdexcept>

#include "common.pb.h"
#include "zelvio/pipeline/datatype/MessageFile.hpp"

namespace zel {

// Saves a message to a file and loads it back through the virtual-style trio serializeSchema,
// serializeProto and deserializeProto of the concrete kind. Both directions resolve the path with
// the same default extension, and load compares the stored schema name with its own before handing
// over any bytes.
ProtoSerializable::~ProtoSerializable() = default;

namespace utility {

// "run/clip" becomes "run/clip.zel", while "clip.bin" stays as it is. A leading dot does not count
// as an extension, so ".clip" becomes ".clip.zel".
std::filesystem::path withDefaultProtoExtension(const std::filesystem::path& path) {
    if(path.has_extension()) return path;
    return std::filesystem::path(path.native() + ".zel");
}

}  // namespace utility

void ProtoSerializable::save(const std::filesystem::path& path, bool metadataOnly) const {
    const auto name = path.filename();
    // Checked before the extension is added, since that would turn "." into the valid name "..zel"
    // and "out/" into "out/.zel".
    if(name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("Path must contain a valid filename: " + path.string());
    }
    proto::common::ProtoSerializableMessage envelope;
    envelope.set_schema_name(serializeSchema().schemaName);
    envelope.set_metadata_only(metadataOnly);
    const auto bytes = serializeProto(metadataOnly);
    // data() of an empty vector may be null, so the setter is skipped and the field keeps its
    // empty default.
    if(!bytes.empty()) envelope.set_proto_message(bytes.data(), bytes.size());

    const auto target = utility::withDefaultProtoExtension(path);
    // Opening truncates the file, so it comes after encoding: an encoding error leaves an existing
    // file intact.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if(!file) throw std::runtime_error("Failed to open file for writing: " + target.string());
    // The stream buffers its output, so a full disk may show up only at the flush.
    if(!envelope.SerializeToOstream(&file) || !file.flush()) {
        throw std::runtime_error("Failed to write protobuf message: " + target.string());
    }
}

void ProtoSerializable::load(const std::filesystem::path& path) {
    const auto source = utility::withDefaultProtoExtension(path);
    std::ifstream file(source, std::ios::binary);
    if(!file) throw std::runtime_error("Failed to open file for reading: " + source.string());
    proto::common::ProtoSerializableMessage envelope;
    if(!envelope.ParseFromIstream(&file)) throw std::runtime_error("Failed to parse protobuf message: " + source.string());
    file.close();

    const auto expected = serializeSchema().schemaName;
    // A mismatch throws before deserializeProto runs, leaving this message unchanged.
    if(envelope.schema_name() != expected) {
        throw std::runtime_error("Schema mismatch when reading file: " + source.string() + ". Expected: " + expected + ", got: " + envelope.schema_name());
    }
    const auto& stored = envelope.proto_message();
    deserializeProto(std::vector<std::uint8_t>(stored.begin(), stored.end()));
}

}  // namespace zel
