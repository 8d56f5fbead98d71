// One MCAP file of one protobuf message kind: the recorder that appends serialized messages on one
// channel, the player that hands them back in file order, and the schema of a protobuf message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "zelvio/utility/RecordConfig.hpp"
#include "zelvio/utility/span.hpp"

namespace google {
namespace protobuf {
class Descriptor;
class FileDescriptor;
class FileDescriptorSet;
}  // namespace protobuf
}  // namespace google

namespace zel {
namespace utility {

class ByteRecorder {
   public:
    ByteRecorder();
    /// Closes the file.
    ~ByteRecorder();
    ByteRecorder(const ByteRecorder&) = delete;
    ByteRecorder& operator=(const ByteRecorder&) = delete;

    /// Opens `path` with the schema of the generated protobuf class T and one channel on `topic`.
    template <typename T>
    void init(const std::string& path, RecordConfig::CompressionLevel level, const std::string& topic) {
        initWithDescriptor(T::descriptor(), path, level, topic);
    }
    void initWithDescriptor(const google::protobuf::Descriptor* descriptor,
                            const std::string& path,
                            RecordConfig::CompressionLevel level,
                            const std::string& topic);
    /// Opens the writer: profile "protobuf", LZ4 chunks of 768 KiB at the level's effort.
    void setWriter(const std::string& path, RecordConfig::CompressionLevel level);
    /// Appends one message; its log and publish time are the wall clock now. On a write failure the
    /// file is closed and "Failed to write video frame metadata: <cause>" thrown.
    void write(span<const std::uint8_t> data);
    void write(const std::vector<std::uint8_t>& data) {
        write(span<const std::uint8_t>(data.data(), data.size()));
    }
    /// Puts every message written so far into the file now (the writer also does so on its own at
    /// least every half second while messages come); failures as for write.
    void flush();
    /// Finishes the file (summary and footer); nothing when not initialized.
    void close();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class BytePlayer {
   public:
    BytePlayer();
    ~BytePlayer();
    BytePlayer(const BytePlayer&) = delete;
    BytePlayer& operator=(const BytePlayer&) = delete;

    /// Opens the file at its first message and returns that message's schema name; throws for a
    /// missing, unreadable or corrupt file and for a file without messages. A file cut short (its
    /// writer killed) plays every message that lies whole before the cut, after a warning that says
    /// so once per file.
    std::string init(const std::string& path);
    /// The next message parsed as the generated class T; empty after the last. Only the messages of
    /// the first message's schema are played: a file of several streams plays its first.
    template <typename T>
    std::optional<T> next() {
        const auto bytes = peek();
        if(!bytes) return std::nullopt;
        T message;
        if(!message.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) throw std::runtime_error("Failed to parse protobuf message");
        advance();
        return message;
    }
    /// The bytes of the message at the position (valid until advance), empty at the end; throws
    /// "BytePlayer not initialized", "Unsupported message encoding: <encoding>", and "Failed to parse
    /// protobuf message" for a message larger than the protobuf parser takes.
    std::optional<span<const std::uint8_t>> peek();
    /// Moves past the message at the position.
    void advance();
    void restart();
    void close();

    /// Width and height of the first image-frame record of a metadata file; empty without messages.
    static std::optional<std::tuple<int, int>> getVideoSize(const std::string& path);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The serialized FileDescriptorSet of the descriptor's file and every file it imports, each once,
/// every file after the files it imports.
std::string fdSet(const google::protobuf::Descriptor* descriptor);
/// The recursive step of fdSet: the imports of `file` first (those not yet in `seen`), then `file`.
void fdSetInternal(google::protobuf::FileDescriptorSet& set, std::unordered_set<std::string>& seen, const google::protobuf::FileDescriptor* file);

}  // namespace utility
}  // namespace zel
