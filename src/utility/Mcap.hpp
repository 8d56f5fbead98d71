// Our MCAP container: a writer that puts one file's schemas, channels and LZ4-compressed chunks of
// messages out with indexes, statistics and a summary, and a reader that walks the data section in
// file order. Recordings come back in from outside, so the reader checks every length and CRC.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace mcap {

/// LZ4 effort of the writer's chunks; every level compresses.
enum class CompressionLevel : std::uint8_t { Fastest, Fast, Default, Slow, Slowest };

struct Schema {
    /// Assigned by the writer (from 1); 0 means "no schema" in a channel.
    std::uint16_t id = 0;
    std::string name;
    std::string encoding;
    std::string data;
};

struct Channel {
    std::uint16_t id = 0;
    std::uint16_t schemaId = 0;
    std::string topic;
    std::string messageEncoding;
    std::map<std::string, std::string> metadata;
};

/// One message record; `data` is the caller's buffer (writer) or the reader's (valid until its next call).
struct Message {
    std::uint16_t channelId = 0;
    std::uint32_t sequence = 0;
    std::uint64_t logTime = 0;
    std::uint64_t publishTime = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t dataSize = 0;
};

struct WriterOptions {
    std::string profile;
    std::string library;
    /// A chunk is closed once its uncompressed records reach this many bytes.
    std::uint64_t chunkSize = 786432;
    /// When not zero, a chunk is also closed by the first write this long after it was opened, so
    /// that a slow stream reaches the file within about this time; every closed chunk is flushed
    /// to the file.
    std::chrono::milliseconds chunkDuration{0};
    CompressionLevel compressionLevel = CompressionLevel::Default;
    /// Threads that compress the independent blocks of a chunk, the writing thread included; 0 takes
    /// up to four of the machine's cores. The file's bytes are the same for every count.
    unsigned compressionThreads = 0;
};

class Writer {
   public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// Creates (truncates) the file and writes magic and header; std::runtime_error naming the cause.
    void open(const std::filesystem::path& path, const WriterOptions& options);
    bool isOpen() const;
    /// Writes the record at once and sets its id.
    void addSchema(Schema& schema);
    void addChannel(Channel& channel);
    /// The channel must have been added. The message's bytes are compressed before the call returns
    /// (a chunk's full blocks straight from the message, on several threads), so the caller may
    /// reuse its buffer at once; any failure is thrown here.
    void write(const Message& message);
    /// Closes the open chunk, if any, and hands the file's bytes to the system.
    void flush();
    /// Closes the open chunk, writes data end, summary, summary offsets and footer; nothing when closed.
    void close();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A message as read, with the channel and schema it was written on (schema may be null).
struct MessageView {
    Message message;
    const Channel* channel = nullptr;
    const Schema* schema = nullptr;
};

class Reader {
   public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Opens the file and checks its magic and header; std::runtime_error otherwise. A file without
    /// the closing magic is taken as cut short (endsEarly): its walk ends at the last record that lies
    /// whole before the cut, as the format's linear reading of the data section allows.
    void open(const std::filesystem::path& path);
    bool isOpen() const;
    /// Whether the open file lacks its end (its writer never finished it, or a copy was cut short).
    bool endsEarly() const;
    const std::string& profile() const;
    const std::string& library() const;
    /// The next message of the data section in file order, empty after the last (in a file cut
    /// short: after the last that lies whole before the cut); throws for a corrupt record. The view's
    /// data lives until the next call.
    std::optional<MessageView> next();
    /// Back to the first message.
    void restart();
    void close();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The number of messages in the file's data section (of a file cut short: before the cut, and
/// `endsEarly` is set when given); throws as Reader's open and next do.
std::uint64_t countMessages(const std::filesystem::path& path, bool* endsEarly = nullptr);

}  // namespace mcap
}  // namespace zel

namespace google {
namespace protobuf {
class Descriptor;
}  // namespace protobuf
}  // namespace google

namespace zel {
namespace utility {

/// The MCAP schema of a protobuf message: its full name, encoding "protobuf" and fdSet's bytes; the
/// writer assigns the id.
mcap::Schema createSchema(const google::protobuf::Descriptor* descriptor);

}  // namespace utility
}  // namespace zel
