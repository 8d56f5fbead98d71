// The MCAP recorder and player of one protobuf message kind, and the schemas they carry.
#include "zelvio/utility/ByteRecorder.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "ImgFrame.pb.h"
#include "Mcap.hpp"
#include "zelvio/LibraryVersion.hpp"

namespace zel {
namespace utility {

namespace {

// UNSPECIFIED and DEFAULT share the fallback after the switch, as does a value outside the enum.
// Having no default label lets the compiler warn when a new level is left out.
mcap::CompressionLevel writerLevel(RecordConfig::CompressionLevel level) {
    switch(level) {
        case RecordConfig::CompressionLevel::FASTEST:
            return mcap::CompressionLevel::Fastest;
        case RecordConfig::CompressionLevel::FAST:
            return mcap::CompressionLevel::Fast;
        case RecordConfig::CompressionLevel::SLOW:
            return mcap::CompressionLevel::Slow;
        case RecordConfig::CompressionLevel::SLOWEST:
            return mcap::CompressionLevel::Slowest;
        case RecordConfig::CompressionLevel::UNSPECIFIED:
        case RecordConfig::CompressionLevel::DEFAULT:
            break;
    }
    return mcap::CompressionLevel::Default;
}

// Says that a file ends early once per file (its path and size) and process: the replay's set-up,
// its nodes and a looped replay's restarts all open the same file again.
void warnEndsEarly(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::uintmax_t>> told;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    {
        // The lock covers the shared set only and is released before the logging. A file that has
        // changed size since counts as a new one and is warned about again; if the size cannot be
        // read, 0 takes its place in the key.
        std::lock_guard<std::mutex> lock(mutex);
        if(!told.emplace(path, ec ? 0 : size).second) return;
    }
    spdlog::warn("MCAP file {} ends early (its writer did not finish it, as when the recording program was killed): it is read up to its last complete message", path);
}

// This is the system clock, which can be set back, so later messages may carry earlier times.
std::uint64_t wallClockNanoseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

// Adds a file after everything it imports, so a reader can build the set from front to back.
// `seen` keeps a shared import from being added twice: if A imports B and C, and both import D,
// the order is D, B, C, A.
void fdSetInternal(google::protobuf::FileDescriptorSet& set, std::unordered_set<std::string>& seen, const google::protobuf::FileDescriptor* file) {
    for(int i = 0; i < file->dependency_count(); ++i) {
        const auto* dependency = file->dependency(i);
        if(seen.insert(std::string(dependency->name())).second) fdSetInternal(set, seen, dependency);
    }
    file->CopyTo(set.add_file());
}

std::string fdSet(const google::protobuf::Descriptor* descriptor) {
    google::protobuf::FileDescriptorSet set;
    std::unordered_set<std::string> seen;
    fdSetInternal(set, seen, descriptor->file());
    return set.SerializeAsString();
}

// The whole import tree goes into the schema, so a reader can decode the messages without having
// the .proto files.
mcap::Schema createSchema(const google::protobuf::Descriptor* descriptor) {
    mcap::Schema schema;
    schema.name = std::string(descriptor->full_name());
    schema.encoding = "protobuf";
    schema.data = fdSet(descriptor);
    return schema;
}

// ---------------------------------------------------------------------------------------------------

struct ByteRecorder::Impl {
    // True from a completed initWithDescriptor() until close() or the first failed write or flush.
    bool initialized = false;
    // Neither close() nor a new initWithDescriptor() resets this, so the sequence numbers run on
    // if the same recorder is used for another file.
    std::uint64_t count = 0;
    mcap::Writer writer;
    std::uint16_t channelId = 0;

    // A failed write or flush ends the recording: the file is closed as far as it can be, and the
    // first failure is the one reported.
    [[noreturn]] void endAfter(const std::exception& failure) {
        // Cleared before the close, so later writes are refused and the destructor does not try to
        // close the writer again.
        initialized = false;
        try {
            writer.close();
        } catch(const std::exception&) {
            // The first failure is the one reported.
        }
        throw std::runtime_error(std::string("Failed to write video frame metadata: ") + failure.what());
    }
};

ByteRecorder::ByteRecorder() : impl_(std::make_unique<Impl>()) {}

// A failure while finishing the file is swallowed here; a caller that has to know about it must
// call close() first.
ByteRecorder::~ByteRecorder() {
    try {
        close();
    } catch(const std::exception&) {
        // Nothing to report to from a destructor; the writer has closed the file regardless.
    }
}

void ByteRecorder::setWriter(const std::string& path, RecordConfig::CompressionLevel level) {
    mcap::WriterOptions options;
    options.profile = "protobuf";
    options.library = std::string("zelvio") + LIBRARY_VERSION;
    options.chunkSize = 786432;
    // A recording cut short (a killed process) keeps everything but its last half second.
    options.chunkDuration = std::chrono::milliseconds(500);
    options.compressionLevel = writerLevel(level);
    try {
        impl_->writer.open(path, options);
    } catch(const std::exception& e) {
        throw std::runtime_error(std::string("Failed to open file for writing: ") + e.what());
    }
}

// The order matters: the channel needs the schema's id and each message the channel's id, and both
// are read only after the writer has been given the object. `initialized` is set last, so if an
// earlier step throws, write() keeps refusing.
void ByteRecorder::initWithDescriptor(const google::protobuf::Descriptor* descriptor,
                                      const std::string& path,
                                      RecordConfig::CompressionLevel level,
                                      const std::string& topic) {
    if(impl_->initialized) throw std::runtime_error("ByteRecorder already initialized");
    if(path.empty()) throw std::runtime_error("ByteRecorder file path is empty");
    setWriter(path, level);
    auto schema = createSchema(descriptor);
    impl_->writer.addSchema(schema);
    mcap::Channel channel;
    channel.topic = topic;
    channel.messageEncoding = "protobuf";
    channel.schemaId = schema.id;
    impl_->writer.addChannel(channel);
    impl_->channelId = channel.id;
    impl_->initialized = true;
}

// Takes one message already serialized and records it without parsing it, so the caller must pass
// the kind given to initWithDescriptor(). After a failure the recorder is closed and further calls
// throw.
void ByteRecorder::write(span<const std::uint8_t> data) {
    if(!impl_->initialized) throw std::runtime_error("ByteRecorder not initialized");
    // The message only points at the caller's bytes; nothing is copied here.
    mcap::Message message;
    message.channelId = impl_->channelId;
    // The format's sequence field has 32 bits; the count keeps going past it.
    message.sequence = static_cast<std::uint32_t>(impl_->count++);
    message.logTime = wallClockNanoseconds();
    message.publishTime = message.logTime;
    message.data = data.data();
    message.dataSize = data.size();
    try {
        impl_->writer.write(message);
    } catch(const std::exception& e) {
        impl_->endAfter(e);
    }
}

// Does nothing on a recorder that is not open, whereas write() throws.
void ByteRecorder::flush() {
    if(!impl_->initialized) return;
    try {
        impl_->writer.flush();
    } catch(const std::exception& e) {
        impl_->endAfter(e);
    }
}

void ByteRecorder::close() {
    if(!impl_->initialized) return;
    // Cleared first, so even if the writer's close throws, a second close() or the destructor does
    // nothing more.
    impl_->initialized = false;
    impl_->writer.close();
}

// ---------------------------------------------------------------------------------------------------

struct BytePlayer::Impl {
    mcap::Reader reader;
    // The message the next peek() returns; empty once the file has run out.
    std::optional<mcap::MessageView> current;
    bool initialized = false;
    // The schema of the file's first message. A file of several streams (one that another tool
    // wrote) holds messages of other kinds beside it, which would parse as this kind, often without
    // an error: they are passed over.
    std::string schema;

    static std::string schemaOf(const mcap::MessageView& view) {
        return view.schema != nullptr ? view.schema->name : std::string();
    }

    // Steps at least once, so it serves both to leave the current message and to find the first
    // one after a restart. With the schemas A, B, B, A it goes from the first message straight to
    // the fourth. At the end of the file `current` is left empty.
    void nextOfSchema() {
        do {
            current = reader.next();
        } while(current && schemaOf(*current) != schema);
    }
};

BytePlayer::BytePlayer() : impl_(std::make_unique<Impl>()) {}

BytePlayer::~BytePlayer() {
    close();
}

std::string BytePlayer::init(const std::string& path) {
    if(impl_->initialized) throw std::runtime_error("BytePlayer already initialized");
    if(path.empty()) throw std::runtime_error("BytePlayer file path is empty");
    std::error_code ec;
    if(!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("BytePlayer file does not exist: " + path);
    try {
        impl_->reader.open(path);
        impl_->current = impl_->reader.next();
    } catch(const std::exception& e) {
        // The reader has to be closed here, because close() returns at once while `initialized` is
        // false.
        impl_->reader.close();
        throw std::runtime_error(std::string("Failed to open file for reading: ") + e.what());
    }
    // A file without messages is refused, so the schema to play is always taken from a real
    // message.
    if(!impl_->current) {
        impl_->reader.close();
        throw std::runtime_error("No messages in file");
    }
    if(impl_->reader.endsEarly()) warnEndsEarly(path);
    impl_->initialized = true;
    impl_->schema = Impl::schemaOf(*impl_->current);
    return impl_->schema;
}

// Does not move on: repeated calls give the same message until advance() or restart(), and nullopt
// marks the end. The span borrows the current message's bytes, so finish with it before moving on
// or closing.
std::optional<span<const std::uint8_t>> BytePlayer::peek() {
    if(!impl_->initialized) throw std::runtime_error("BytePlayer not initialized");
    if(!impl_->current) return std::nullopt;
    const auto& view = *impl_->current;
    if(view.channel->messageEncoding != "protobuf") throw std::runtime_error("Unsupported message encoding: " + view.channel->messageEncoding);
    // Protobuf's array parser takes its size as an int, so a larger message is refused before
    // anyone has to narrow the number.
    if(view.message.dataSize > static_cast<std::uint64_t>(INT_MAX)) throw std::runtime_error("Failed to parse protobuf message");
    return span<const std::uint8_t>(view.message.data, static_cast<std::size_t>(view.message.dataSize));
}

void BytePlayer::advance() {
    if(!impl_->initialized) throw std::runtime_error("BytePlayer not initialized");
    // Past the end this does nothing, and peek() goes on returning nullopt until restart().
    if(impl_->current) impl_->nextOfSchema();
}

// Lands on the message init() started with, since the schema was taken from the file's first
// message. It works from the middle of the file as well as after its end.
void BytePlayer::restart() {
    if(!impl_->initialized) throw std::runtime_error("BytePlayer not initialized");
    impl_->reader.restart();
    impl_->nextOfSchema();
}

// Can be called repeatedly, and afterwards init() may open another file.
void BytePlayer::close() {
    if(!impl_->initialized) return;
    impl_->reader.close();
    impl_->current.reset();
    impl_->initialized = false;
}

// Uses a reader of its own, so no player's position is disturbed. Only the first message is looked
// at; its size stands for the whole recording. A file without messages gives nullopt, where init()
// throws.
std::optional<std::tuple<int, int>> BytePlayer::getVideoSize(const std::string& path) {
    if(path.empty()) throw std::runtime_error("File path is empty in BytePlayer::getVideoSize");
    mcap::Reader reader;
    std::optional<mcap::MessageView> first;
    try {
        reader.open(path);
        first = reader.next();
    } catch(const std::exception& e) {
        throw std::runtime_error(std::string("Failed to open file for reading: ") + e.what());
    }
    if(!first) return std::nullopt;
    if(first->channel->messageEncoding != "protobuf") throw std::runtime_error("Unsupported message encoding: " + first->channel->messageEncoding);
    proto::img_frame::ImgFrame frame;
    // The size test comes first, so the cast to int is reached only when the value fits.
    if(first->message.dataSize > static_cast<std::uint64_t>(INT_MAX)
       || !frame.ParseFromArray(first->message.data, static_cast<int>(first->message.dataSize))) {
        throw std::runtime_error("Failed to parse protobuf message");
    }
    return std::make_tuple(static_cast<int>(frame.fb().width()), static_cast<int>(frame.fb().height()));
}

}  // namespace utility
}  // namespace zel
