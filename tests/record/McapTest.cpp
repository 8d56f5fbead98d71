// Oracle: npm @mcap/core (indexed and streaming readers with CRC checks, and its writer), @mcap/support
// (LZ4) and protobufjs, through mcap_check.js: our MCAP files read by them, and theirs by our player;
// the protobuf tests' check_schema.py (protoc, python3 protobuf) for the messages and their schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ImgFrame.pb.h"
#include "IMUData.pb.h"
#include "McapReader.hpp"
#include "RGBDData.pb.h"
#include "support/TestUtil.hpp"
#include "utility/Mcap.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/ByteRecorder.hpp"

namespace {

namespace fs = std::filesystem;
using zel::RecordConfig;
using zel::test::errorOf;
using zel::utility::BytePlayer;
using zel::utility::ByteRecorder;
using ProtoFrame = zel::proto::img_frame::ImgFrame;

// A scratch directory that lives as long as the object. The process id in its name keeps test
// processes running at the same time apart. Within one process the name is the same for each test,
// so two objects alive together would share the directory, and the first one destroyed would empty
// it for both.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("zel_mcap_" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Builds a path and creates nothing on disk, so a name with missing parent directories can be
    // used to provoke an open failure.
    fs::path operator/(const std::string& name) const {
        return dir / name;
    }
};

/// Standard output of a command; a failing command fails the test.
std::string runCommand(const std::string& command) {
    // The shell runs the command and its standard output alone comes through the pipe; error
    // output goes where the test's own goes.
    FILE* pipe = ::popen(command.c_str(), "r");
    // A null pipe means the shell could not be started. A program the shell cannot find shows up
    // later, as a non-zero status from pclose.
    if(pipe == nullptr) throw std::runtime_error("cannot start " + command);
    std::string output;
    // The bytes are appended by count, so a NUL in the output is kept. Reading to the end before
    // pclose matters: a child blocked on a full pipe would not exit by itself.
    std::array<char, 4096> chunk{};
    while(const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    // pclose waits for the command and returns its wait status, not its plain exit code: exit code
    // 1 arrives as 256, and death by a signal is non-zero as well. Comparing with 0 covers them
    // all.
    const int status = ::pclose(pipe);
    if(status != 0) throw std::runtime_error("failed: " + command);
    return output;
}

/// Standard output of the oracle script; a failing script fails the test.
std::string runScript(const std::string& arguments) {
    // The whole argument string is passed as the verb with an empty list, so nothing is quoted
    // here. Callers put single quotes round their paths themselves, as in "read '/tmp/x.mcap'".
    return runCommand(zel::test::mcapCommand(arguments, {}));
}

// Runs the script's read verb on the file and parses what it prints. Output that is not JSON makes
// parse throw, which fails the test just as a failing script does.
nlohmann::json readWithOracle(const fs::path& file) {
    return nlohmann::json::parse(runScript("read '" + file.string() + "'"));
}

// Builds a frame whose payload depends on its arguments alone, so the same call gives the same
// bytes again. The sequence is added at each 13th byte, which makes frames of equal size differ:
// with sequence 5, byte 12 is 12 / 7 = 1 and byte 13 is 1 + 5 = 6.
ProtoFrame frame(std::int64_t sequence, std::uint32_t width, std::uint32_t height, std::size_t payload) {
    ProtoFrame f;
    f.set_sequencenum(sequence);
    f.mutable_fb()->set_width(width);
    f.mutable_fb()->set_height(height);
    std::string data(payload, '\0');
    // Compressible but not constant, so the level makes a difference.
    for(std::size_t i = 0; i < payload; ++i) data[i] = static_cast<char>((i / 7) % 61 + (i % 13 == 0 ? sequence : 0));
    f.set_data(data);
    return f;
}

// The serialized form that the recorder and the writer take as one message's data.
std::vector<std::uint8_t> bytesOf(const ProtoFrame& f) {
    const auto s = f.SerializeAsString();
    return {s.begin(), s.end()};
}

// Records the frames in order on one topic, "video". The recorder is closed before returning, so
// callers can read the finished file at once; an empty list gives a file with a schema and a
// channel but no messages.
void record(const fs::path& file, const std::vector<ProtoFrame>& frames, RecordConfig::CompressionLevel level = RecordConfig::CompressionLevel::DEFAULT) {
    ByteRecorder recorder;
    recorder.init<ProtoFrame>(file.string(), level, "video");
    for(const auto& f : frames) recorder.write(bytesOf(f));
    recorder.close();
}

std::string schemaFile(const Scratch& scratch) {
    const auto path = scratch / "imgframe.fds";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to another process. The same idiom is used below wherever a
    // script or a reader opens a file just written.
    std::ofstream(path, std::ios::binary) << zel::utility::fdSet(ProtoFrame::descriptor());
    return path.string();
}

// Our files, read by the oracle: header, schema with its dependencies first, one channel, statistics,
// chunk indexes, and every message decoded from the file's own schema, in order.
TEST(Mcap, OurFilesReadByTheOracle) {
    if(!zel::test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
    Scratch scratch;
    struct Case {
        const char* name;
        std::vector<std::size_t> payloads;
        std::size_t chunks;
    };
    // Where the chunk counts come from: a chunk closes with the message that brings it to 768 KiB,
    // 786432 bytes. Seven 100 kB frames stay below that and the eighth passes it, so thirty frames
    // split into 8 + 8 + 8 + 6, four chunks. A message larger than the limit is not split, and
    // without messages no chunk is written.
    const std::vector<Case> cases = {
        {"no messages: schema, channel and summary alone", {}, 0},
        {"three small frames: one chunk", {100, 200, 300}, 1},
        {"a 3 MB message: one chunk beyond the chunk size", {3 * 1024 * 1024}, 1},
        {"thirty 100 kB frames: chunks close at 768 KiB", std::vector<std::size_t>(30, 100 * 1000), 4},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ProtoFrame> frames;
        // The frames' own numbers start at 7 while the recorder counts from 0, so a mix-up between
        // the two numbers would show in the checks below.
        for(std::size_t i = 0; i < c.payloads.size(); ++i) frames.push_back(frame(static_cast<std::int64_t>(i) + 7, 64, 48, c.payloads[i]));
        // Each case records to the same path, so the recorder has to replace the file the case
        // before it left.
        const auto file = scratch / "ours.mcap";
        record(file, frames);
        const auto result = readWithOracle(file);
        EXPECT_EQ(result["header"]["profile"], "protobuf");
        EXPECT_EQ(result["header"]["library"], std::string("zelvio") + zel::LIBRARY_VERSION);
        // The sizes are asserted before anything is indexed: the result is const, and indexing a
        // const JSON array past its end is undefined behaviour.
        ASSERT_EQ(result["schemas"].size(), 1u);
        EXPECT_EQ(result["schemas"][0]["name"], "zel.proto.img_frame.ImgFrame");
        EXPECT_EQ(result["schemas"][0]["encoding"], "protobuf");
        EXPECT_EQ(result["schemas"][0]["files"], nlohmann::json::parse(R"(["common.proto", "ImgFrame.proto"])"));
        EXPECT_TRUE(result["schemas"][0]["dependenciesFirst"]);
        ASSERT_EQ(result["channels"].size(), 1u);
        EXPECT_EQ(result["channels"][0]["topic"], "video");
        EXPECT_EQ(result["channels"][0]["messageEncoding"], "protobuf");
        EXPECT_TRUE(result["channels"][0]["metadata"].empty());
        // The message count is a 64-bit field and arrives as a string, since a JSON number read as
        // a double would lose digits. The chunk count is a 32-bit field and arrives as a number.
        EXPECT_EQ(result["statistics"]["messageCount"], std::to_string(frames.size()));
        EXPECT_EQ(result["statistics"]["chunkCount"], c.chunks);
        ASSERT_EQ(result["chunks"].size(), c.chunks);
        for(const auto& chunk : result["chunks"]) EXPECT_EQ(chunk["compression"], "lz4");
        ASSERT_EQ(result["messages"].size(), frames.size());
        for(std::size_t i = 0; i < frames.size(); ++i) {
            const auto& m = result["messages"][i];
            EXPECT_EQ(m["sequence"], i) << "the recorder's own count from 0";
            EXPECT_EQ(m["logTime"], m["publishTime"]);
            // sequenceNum is compared as a string for the same reason; width fits a plain number.
            EXPECT_EQ(m["decoded"]["sequenceNum"], std::to_string(frames[i].sequencenum()));
            EXPECT_EQ(m["decoded"]["fb"]["width"], 64);
            EXPECT_EQ(m["decoded"]["data"]["byteLength"], c.payloads[i]);
        }
        // The stream results come from reading front to back without the summary. Such a reader
        // cannot look ahead, so the schema and the channel have to stand before the first message
        // that uses them, and it must arrive at the footer.
        EXPECT_TRUE(result["stream"]["done"]);
        EXPECT_EQ(result["stream"]["messages"], frames.size());
        EXPECT_TRUE(result["stream"]["schemaBeforeMessages"]);
        EXPECT_TRUE(result["stream"]["channelBeforeMessages"]);
        EXPECT_EQ(result["stream"]["last"], "Footer");
    }
}

// A chunk's LZ4 frame is cut into independent blocks of at most 256 KiB (the writer's block size),
// compressed on several threads: the file has the same bytes for every thread count, the oracle's
// readers (their own LZ4 decoder, chunk CRCs checked) decode every message, and our reader gives
// back each message's exact bytes.
// The cases put block boundaries inside a message's head, across messages, exactly at a record's
// end and at a chunk's short last block, and store blocks that do not shrink as they are.
TEST(Mcap, ChunkBlocksCompressOnEveryThreadCount) {
    if(!zel::test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
    Scratch scratch;
    constexpr std::size_t Block = std::size_t(1) << 18;
    // Nine bytes are the opcode (1) and the record length (8); 22 are the channel id (2), the
    // sequence (4), the log time (8) and the publish time (8). A message of n bytes therefore
    // takes n + 31 bytes of its chunk.
    constexpr std::size_t Head = 9 + 22;  // a message record's opcode, length and fixed fields
    // A frame whose serialized bytes are `size` long, its payload `noise` (incompressible) or not.
    const auto frameOfSize = [](std::int64_t sequence, std::size_t size, bool noise) {
        // The first try uses the full size as the payload and comes out too long by the other
        // fields' bytes; taking that excess off gives the next try. The subtraction is unsigned,
        // and a result that is too short wraps round and lengthens the payload instead. The size
        // asked for must exceed what the other fields take.
        std::size_t payload = size;
        for(;;) {
            auto f = frame(sequence, 64, 48, payload);
            if(noise) {
                std::string data(payload, '\0');
                // Seeding from the sequence gives each message its own noise, yet the same noise
                // on each run, so every thread count is given identical input.
                std::uint32_t state = static_cast<std::uint32_t>(sequence) * 2654435761u + 1;
                for(auto& c : data) {
                    state = state * 1664525u + 1013904223u;
                    // The top byte is taken because the low bits of a generator modulo a power of
                    // two repeat after a few steps, and a pattern that short would compress.
                    c = static_cast<char>(state >> 24);
                }
                f.set_data(data);
            }
            const auto bytes = bytesOf(f);
            if(bytes.size() == size) return bytes;
            payload -= bytes.size() - size;  // the protobuf fields before the payload
        }
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // serialized message sizes
        bool noise;
        std::uint64_t chunkSize;
        zel::mcap::CompressionLevel level;
        std::size_t chunks;
    };
    // The sizes follow from the 31-byte head and the 262144-byte block. A message of 3110450 bytes
    // fills 11 blocks and part of a twelfth. A message of Block - 31 makes a record of exactly one
    // block; ten bytes less leaves 10 bytes of the next head in the first block and 21 in the
    // second. Five 300 kB records (1500155 bytes) pass 5 * Block = 1310720 where four do not,
    // hence 25 messages in 5 chunks.
    const std::vector<Case> cases = {
        {"a 1080p frame's size: twelve blocks, the last short", {3110450}, false, 786432, zel::mcap::CompressionLevel::Default, 1},
        {"noise: blocks that do not shrink are stored", {2500000}, true, 786432, zel::mcap::CompressionLevel::Default, 1},
        {"records end exactly at a block's end", {Block - Head, Block - Head, 1000}, false, 3 * Block, zel::mcap::CompressionLevel::Default, 1},
        {"a head split by a block's end", {Block - Head - 10, 5000, 2 * Block}, false, 8 * Block, zel::mcap::CompressionLevel::Fast, 1},
        {"300 kB messages: blocks across messages, chunks of several blocks", std::vector<std::size_t>(25, 300000), false, 5 * Block,
         zel::mcap::CompressionLevel::Default, 5},
        {"the high-compression coder", {4 * Block + 777, 100}, false, 786432, zel::mcap::CompressionLevel::Slow, 2},
        {"the fast coder's largest acceleration", {4 * Block + 777, 100}, false, 786432, zel::mcap::CompressionLevel::Fastest, 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> messages;
        for(std::size_t i = 0; i < c.sizes.size(); ++i) messages.push_back(frameOfSize(static_cast<std::int64_t>(i) + 1, c.sizes[i], c.noise));
        // Writes the same messages with the given number of compression threads and returns the
        // path and the file's bytes. The path holds the thread count, so the files lie side by
        // side and the first can still be read after the others are written.
        const auto writeWith = [&](unsigned threads) {
            const auto file = scratch / ("threads" + std::to_string(threads) + ".mcap");
            zel::mcap::WriterOptions options;
            options.profile = "protobuf";
            options.library = "test";
            options.chunkSize = c.chunkSize;
            options.compressionLevel = c.level;
            options.compressionThreads = threads;
            zel::mcap::Writer writer;
            writer.open(file, options);
            auto schema = zel::utility::createSchema(ProtoFrame::descriptor());
            // The id is read from the schema after addSchema, since createSchema leaves it 0; a
            // channel set up before this call would refer to no schema. The channel's id is
            // likewise read after addChannel.
            writer.addSchema(schema);
            zel::mcap::Channel channel;
            channel.topic = "video";
            channel.messageEncoding = "protobuf";
            channel.schemaId = schema.id;
            writer.addChannel(channel);
            for(std::size_t i = 0; i < messages.size(); ++i) {
                zel::mcap::Message message;
                message.channelId = channel.id;
                message.sequence = static_cast<std::uint32_t>(i);
                // Fixed times instead of the clock: with real times, two runs would differ in
                // their bytes whatever the threads did.
                message.logTime = 1000 + i;
                message.publishTime = message.logTime;
                // The message holds a pointer, not the bytes, so the vector it points into has to
                // stay alive through the write call.
                message.data = messages[i].data();
                message.dataSize = messages[i].size();
                writer.write(message);
            }
            // Closing writes the last chunk and the summary; bytes read before it would lack them.
            writer.close();
            std::ifstream in(file, std::ios::binary);
            return std::make_pair(file, std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        };
        const auto [file, bytes] = writeWith(4);
        // Compared inside EXPECT_TRUE so that a difference does not print megabytes of both
        // vectors.
        EXPECT_TRUE(bytes == writeWith(1).second) << "one thread writes the same file";
        EXPECT_TRUE(bytes == writeWith(3).second) << "three threads write the same file";

        const auto result = readWithOracle(file);
        EXPECT_EQ(result["statistics"]["chunkCount"], c.chunks);
        ASSERT_EQ(result["messages"].size(), messages.size());
        for(std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(result["messages"][i]["size"], messages[i].size());
            EXPECT_EQ(result["messages"][i]["decoded"]["sequenceNum"], std::to_string(i + 1));
        }
        EXPECT_TRUE(result["stream"]["done"]);
        EXPECT_EQ(result["stream"]["messages"], messages.size());
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        for(const auto& chunk : result["chunks"]) {
            compressed += std::stoull(chunk["compressedSize"].get<std::string>());
            uncompressed += std::stoull(chunk["uncompressedSize"].get<std::string>());
        }
        // What the chunks must hold uncompressed: one head and one body for each message and
        // nothing else, since the schema and the channel stand outside the chunks. For the case of
        // records ending at a block's end that is 262144 + 262144 + 1031 = 525319 bytes.
        std::uint64_t records = 0;
        for(const auto& m : messages) records += Head + m.size();
        EXPECT_EQ(uncompressed, records);
        if(c.noise) {
            // Stored blocks: each costs its 4-byte size word, the frame its header and end mark.
            EXPECT_GE(compressed, records);
            // The noise case is 2500031 bytes, which makes ten blocks. Their size words take 40 of
            // the 64 bytes allowed and leave 24 for the frame's header and end mark.
            EXPECT_LE(compressed, records + 64);
        } else {
            // The pattern that frame() makes repeats closely enough to shrink below half at each
            // level used in the cases, the fastest included.
            EXPECT_LT(compressed, records / 2);
        }

        zel::mcap::Reader reader;
        reader.open(file);
        std::size_t index = 0;
        while(const auto view = reader.next()) {
            // Stops before indexing past the expected messages if the reader returns too many; the
            // count after the loop catches too few.
            ASSERT_LT(index, messages.size());
            EXPECT_TRUE(std::equal(messages[index].begin(), messages[index].end(), view->message.data, view->message.data + view->message.dataSize)
                        && view->message.dataSize == messages[index].size())
                << "message " << index;
            ++index;
        }
        EXPECT_EQ(index, messages.size());
    }
}

// A failed write of the file is reported by the recorder's call that wrote, which closes the
// recorder: a chunk goes out when a message closes it, so the small messages before it succeed. The
// process's file size limit (its signal ignored) makes the file system refuse the chunk.
TEST(Mcap, AWriteFailureIsReportedByTheCallThatWrote) {
    Scratch scratch;
    // Lowers the process's file size limit for one scope and restores it on the way out, also when
    // the test returns early or throws. The limit holds for each file the process writes, not just
    // the recording, so the scope should stay small.
    struct FileSizeLimit {
        rlimit before{};
        void (*handler)(int) = SIG_DFL;
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &before);
            // By default this signal ends the process. Ignored, it lets the write return an error,
            // which is what the recorder has to report.
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = before;
            // The soft limit alone is lowered. An ordinary process may raise it again up to the
            // hard limit, but could not undo a lowered hard limit.
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            // The old handler comes back after the limit is lifted; in the other order a write in
            // between could still raise the signal and end the process.
            std::signal(SIGXFSZ, handler);
        }
    };
    struct Case {
        const char* name;
        std::size_t payload;
        int failingCall;  // counted from 0
    };
    // The recorder's chunk closes at 786432 bytes. One 3 MB frame passes that in call 0. With 100
    // kB frames, calls 0 to 6 merely fill the chunk to about 700 kB, and call 7 takes it past the
    // limit and writes it.
    for(const auto& c : std::vector<Case>{{"a 3 MB frame closes its own chunk", 3 * 1000 * 1000, 0}, {"100 kB frames close the chunk at the eighth", 100 * 1000, 7}}) {
        SCOPED_TRACE(c.name);
        const auto file = scratch / "limited.mcap";
        // Noise, so that the chunk stays as large as its messages.
        auto f = frame(1, 64, 48, 0);
        std::string noise(c.payload, '\0');
        std::uint32_t state = 5;
        for(auto& byte : noise) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        f.set_data(noise);
        const auto bytes = bytesOf(f);
        // 262144 bytes leave room for the header, schema and channel that init writes, but not for
        // a chunk of 800 kB noise. The limit is declared before the recorder, so it is destroyed
        // after it and still holds while the recorder is torn down.
        const FileSizeLimit limit(256 * 1024);
        ByteRecorder recorder;
        recorder.init<ProtoFrame>(file.string(), RecordConfig::CompressionLevel::DEFAULT, "video");
        for(int call = 0; call < c.failingCall; ++call) EXPECT_EQ(errorOf([&] { recorder.write(bytes); }), zel::test::NoError) << "call " << call;
        const auto error = errorOf([&] { recorder.write(bytes); });
        // Searching backwards from position 0 and expecting 0 is a starts-with check. The text
        // after the last colon is left open because it may differ between systems.
        EXPECT_EQ(error.rfind("Failed to write video frame metadata: Failed to write " + file.string() + ": ", 0), 0u) << error;
        // The failed call has closed the recorder, so another write is refused as if init had not
        // been called.
        EXPECT_EQ(errorOf([&] { recorder.write(bytes); }), "ByteRecorder not initialized");
    }
}

// Each message of our file decoded by the protobuf tests' schema check (protoc, python3 protobuf and
// protobufjs) from the schema stored in the file itself, not from our descriptors.
TEST(Mcap, MessagesDecodeFromTheFilesOwnSchema) {
    Scratch scratch;
    const auto file = scratch / "schema.mcap";
    // The second frame has an empty payload, so decoding is also tried on a message with no image
    // data.
    record(file, {frame(3, 640, 400, 500), frame(4, 640, 400, 0)});
    zel::mcap::Reader reader;
    reader.open(file);
    std::int64_t expected = 3;
    while(const auto view = reader.next()) {
        ASSERT_NE(view->schema, nullptr);
        const auto set = scratch / "stored.fds";
        // The schema comes from the view of the message being decoded, and both files are written
        // afresh in each turn, so nothing left over from the message before can make a check pass.
        std::ofstream(set, std::ios::binary | std::ios::trunc) << view->schema->data;
        const auto encoded = scratch / "message.bin";
        std::ofstream(encoded, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(view->message.data), static_cast<std::streamsize>(view->message.dataSize));
        const auto result =
            nlohmann::json::parse(runCommand(std::string("/usr/bin/python3 ") + ZELVIO_PROTO_SCRIPT + " decode '" + set.string() + "' " + view->schema->name + " '" + encoded.string() + "'"));
        EXPECT_EQ(result["files"], nlohmann::json::parse(R"(["common.proto", "ImgFrame.proto"])"));
        EXPECT_EQ(result["python"]["sequenceNum"], std::to_string(expected));
        EXPECT_EQ(result["python"]["fb"]["width"], 640);
        EXPECT_NE(result["protoc"].get<std::string>().find("sequenceNum: " + std::to_string(expected)), std::string::npos) << result["protoc"];
        // This part of the result can be null, in which case its check is left out and the Python
        // and protoc checks still stand. That is why the test does not skip when the npm tools are
        // missing.
        if(!result["protobufjs"].is_null()) {
            EXPECT_EQ(result["protobufjs"]["sequenceNum"], std::to_string(expected));
        }
        ++expected;
    }
    // Starting at 3, two messages bring the count to 5. Without this check, a reader that returned
    // nothing would pass.
    EXPECT_EQ(expected, 5);
}

// The oracle's files through our player: chunked or not, LZ4 (from the lz4 tool) or uncompressed;
// played to the end, again after a restart.
TEST(Mcap, OracleFilesPlayThroughOurPlayer) {
    if(!zel::test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
    Scratch scratch;
    const auto schema = schemaFile(scratch);
    struct Case {
        const char* name;
        bool chunked;
        const char* compression;
    };
    for(const auto& c : std::vector<Case>{{"lz4 chunks", true, "lz4"}, {"uncompressed chunks", true, ""}, {"no chunks", false, ""}}) {
        SCOPED_TRACE(c.name);
        nlohmann::json spec = {{"chunked", c.chunked},
                               {"compression", c.compression},
                               {"chunkSize", 4096},
                               {"schemaFile", schema},
                               {"schemaName", "zel.proto.img_frame.ImgFrame"},
                               {"messages", nlohmann::json::array()}};
        // protobufjs takes bytes as Base64: "QUFB" is "AAA", "QkJC" is "BBB" and so on.
        const std::vector<std::string> triplets = {"QUFB", "QkJC", "Q0ND", "RERE", "RUVF"};
        for(int i = 0; i < 5; ++i) {
            std::string base64;
            // Four Base64 characters make three bytes, so 1000 copies join without padding into
            // one valid text that decodes to 3000 equal bytes, the payload expected from the
            // player below.
            for(int k = 0; k < 1000; ++k) base64 += triplets[static_cast<std::size_t>(i)];
            spec["messages"].push_back({{"sequenceNum", 100 + i}, {"fb", {{"width", 1920}, {"height", 1080}}}, {"data", base64}});
        }
        std::ofstream(scratch / "spec.json") << spec.dump();
        const auto file = scratch / "theirs.mcap";
        runScript("write '" + file.string() + "' '" + (scratch / "spec.json").string() + "'");

        BytePlayer player;
        // init returns the full name of the message type stored in the file, which tells a caller
        // what type to ask next for.
        EXPECT_EQ(player.init(file.string()), "zel.proto.img_frame.ImgFrame");
        // The second pass shows that restart goes back to the first message even after the end was
        // reached and asked for twice.
        for(int pass = 0; pass < 2; ++pass) {
            for(int i = 0; i < 5; ++i) {
                const auto message = player.next<ProtoFrame>();
                ASSERT_TRUE(message);
                EXPECT_EQ(message->sequencenum(), 100 + i);
                EXPECT_TRUE(message->data() == std::string(3000, static_cast<char>('A' + i))) << "payload of message " << i;
            }
            EXPECT_FALSE(player.next<ProtoFrame>());
            EXPECT_FALSE(player.next<ProtoFrame>()) << "the end stays the end";
            player.restart();
        }
        // A static call that takes the path and needs no open player. The size it gives is the
        // width and height in the frames' fb field.
        const auto size = BytePlayer::getVideoSize(file.string());
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, std::make_tuple(1920, 1080));
    }

    // A channel in another encoding is refused when its message is read.
    nlohmann::json spec = {{"chunked", true},
                           {"compression", ""},
                           {"schemaFile", schema},
                           {"schemaName", "zel.proto.img_frame.ImgFrame"},
                           {"messageEncoding", "json"},
                           {"messages", {{{"sequenceNum", 1}}}}};
    std::ofstream(scratch / "spec.json") << spec.dump();
    runScript("write '" + (scratch / "json.mcap").string() + "' '" + (scratch / "spec.json").string() + "'");
    BytePlayer player;
    // This init stands outside errorOf and has to succeed: the encoding is looked at when the
    // first message is read, not when the file is opened.
    player.init((scratch / "json.mcap").string());
    EXPECT_EQ(errorOf([&] { player.next<ProtoFrame>(); }), "Unsupported message encoding: json");
}

// The top-level records of an MCAP file: each one's offset and opcode, walked from the lengths.
std::vector<std::pair<std::size_t, int>> topLevelRecords(const std::vector<char>& bytes) {
    std::vector<std::pair<std::size_t, int>> out;
    // Starts behind the 8-byte magic and goes on while a whole opcode and length, 9 bytes, can
    // still be read. A length that points past the end of the file ends the walk. Records inside a
    // chunk are not visited, since the chunk is stepped over as a whole.
    for(std::size_t at = 8; at + 9 <= bytes.size();) {
        std::uint64_t length = 0;
        // The length is little-endian, so it is built from its last byte down: bytes 2C 01
        // followed by six zeros give 1 * 256 + 44 = 300.
        for(int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + 1 + static_cast<std::size_t>(i)]);
        out.emplace_back(at, static_cast<std::uint8_t>(bytes[at]));
        // The walk has to stop here, because the closing magic is not a record and would be
        // misread as an opcode and a length.
        if(bytes[at] == 0x02) break;  // the footer; the closing magic follows
        at += 9 + length;
    }
    return out;
}

// A file cut anywhere (a recording whose program was killed) gives every message that lies whole
// before the cut: the same messages, in order, with the same times and numbers, that @mcap/core's
// stream reader (chunk CRCs checked) takes from the same bytes; our player plays them and says once
// that the file ends early. Before, our reader refused every file without its footer.
TEST(Mcap, AFileCutShortGivesEveryMessageBeforeTheCut) {
    if(!zel::test::haveMcapReader()) GTEST_SKIP() << "npm test tools missing: run scripts/setup.sh";
    Scratch scratch;
    const auto whole = scratch / "whole.mcap";
    {
        // Small chunks, so that a cut falls between and inside many of them.
        zel::mcap::Writer writer;
        zel::mcap::WriterOptions options;
        options.profile = "protobuf";
        options.library = "test";
        // The payloads run from 3000 to 3000 + 97 * 23 = 5231 bytes, so three or four messages
        // fill a chunk and the 24 messages make at least six chunks.
        options.chunkSize = 12000;
        writer.open(whole, options);
        auto schema = zel::utility::createSchema(ProtoFrame::descriptor());
        writer.addSchema(schema);
        zel::mcap::Channel channel;
        channel.topic = "video";
        channel.messageEncoding = "protobuf";
        channel.schemaId = schema.id;
        writer.addChannel(channel);
        for(std::uint32_t i = 0; i < 24; ++i) {
            // These bytes last for one turn of the loop, while a chunk gathers several messages.
            // The test thus relies on write holding no pointer to them once it returns.
            const auto bytes = bytesOf(frame(40 + i, 64, 48, 3000 + 97 * i));
            zel::mcap::Message message;
            message.channelId = channel.id;
            message.sequence = i;
            message.logTime = 5000000000ull + 1000ull * i;
            message.publishTime = message.logTime;
            message.data = bytes.data();
            message.dataSize = bytes.size();
            writer.write(message);
        }
        writer.close();
    }
    std::ifstream in(whole, std::ios::binary);
    // The extra parentheses round the first iterator are needed: without them the line would
    // declare a function named bytes instead of a vector.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto records = topLevelRecords(bytes);
    std::vector<std::size_t> chunks;
    std::size_t dataEnd = 0;
    for(const auto& [at, opcode] : records) {
        // Opcode 0x06 is a chunk and 0x0F is the data end record, which separates the messages
        // from the summary.
        if(opcode == 0x06) chunks.push_back(at);
        if(opcode == 0x0F) dataEnd = at;
    }
    ASSERT_GE(chunks.size(), 6u);
    ASSERT_GT(dataEnd, 0u);

    struct Cut {
        std::string why;
        std::size_t size;
    };
    // These offsets hang on the record layout. Five bytes into a chunk is inside its 9-byte opcode
    // and length. The data end record is 9 + 4 = 13 bytes long, so 30 bytes past its start is 17
    // bytes into the summary. One byte short of the whole damages nothing but the closing magic.
    std::vector<Cut> cuts = {
        {"right after the header, schema and channel", chunks.front()},
        {"inside the first chunk's prefix", chunks.front() + 5},
        {"inside the first chunk", chunks.front() + 100},
        {"at the data end record", dataEnd},
        {"inside the summary: every message is before the cut", dataEnd + 30},
        {"one byte short of the whole file", bytes.size() - 1},
    };
    for(std::size_t i = 1; i < chunks.size(); ++i) {
        cuts.push_back({"one byte before chunk " + std::to_string(i), chunks[i] - 1});
        cuts.push_back({"at chunk " + std::to_string(i) + " (its message index is whole)", chunks[i]});
        // The middle of a chunk is estimated from the distance between the two chunks before the
        // cut, because the last chunk has no following chunk to measure against.
        cuts.push_back({"inside chunk " + std::to_string(i), chunks[i] + (chunks[i] - chunks[i - 1]) / 2});
    }
    const auto cutFile = scratch / "cut.mcap";
    bool sawSome = false;
    bool sawNone = false;
    for(const auto& cut : cuts) {
        SCOPED_TRACE(cut.why);
        std::ofstream(cutFile, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut.size));
        const auto oracle = nlohmann::json::parse(runScript("partial '" + cutFile.string() + "'"));
        EXPECT_FALSE(oracle["done"].get<bool>());
        // Log time and frame number of each message, as strings on both sides, so the 64-bit
        // values are compared without rounding.
        std::vector<std::pair<std::string, std::string>> expected;
        for(const auto& m : oracle["messages"]) expected.emplace_back(m["logTime"].get<std::string>(), m["sequenceNum"].get<std::string>());

        zel::mcap::Reader reader;
        reader.open(cutFile);
        // The reader knows this from opening the file, before a single message has been read.
        EXPECT_TRUE(reader.endsEarly());
        std::vector<std::pair<std::string, std::string>> ours;
        for(int pass = 0; pass < 2; ++pass) {
            ours.clear();
            while(const auto view = reader.next()) {
                ProtoFrame f;
                ASSERT_TRUE(f.ParseFromArray(view->message.data, static_cast<int>(view->message.dataSize)));
                ours.emplace_back(std::to_string(view->message.logTime), std::to_string(f.sequencenum()));
            }
            EXPECT_EQ(ours, expected) << "pass " << pass;
            reader.restart();
        }
        // Starts as false here and as true for the whole file below, so countMessages has to set
        // the flag in both directions to pass.
        bool cutFlag = false;
        EXPECT_EQ(zel::mcap::countMessages(cutFile, &cutFlag), expected.size());
        EXPECT_TRUE(cutFlag);
        // These two flags guard the test itself: if the chunk layout changed so that the cuts all
        // kept everything or all kept nothing, the comparisons above would still succeed but prove
        // little.
        sawSome = sawSome || (!expected.empty() && expected.size() < 24);
        sawNone = sawNone || expected.empty();
    }
    EXPECT_TRUE(sawSome && sawNone) << "cuts before every message and between them";
    bool wholeCut = true;
    EXPECT_EQ(zel::mcap::countMessages(whole, &wholeCut), 24u);
    EXPECT_FALSE(wholeCut) << "a finished file does not end early";

    // Through the player: the messages before a cut in the middle, and one warning for the file,
    // however many players open it.
    const auto middle = chunks[chunks.size() / 2];
    // Forty bytes into the middle chunk is still among the fields before its compressed data, so
    // that chunk gives no message and the chunks before it give all of theirs.
    std::ofstream(cutFile, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(middle + 40));
    const auto expected = nlohmann::json::parse(runScript("partial '" + cutFile.string() + "'"))["messages"];
    ASSERT_FALSE(expected.empty());
    const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The sink joins the program's default logger, which outlives this test, so it is taken off
    // again below. The shared pointer kept here holds the captured lines after that.
    spdlog::default_logger()->sinks().push_back(sink);
    // Two players open the same path one after the other; the single warning expected below shows
    // that it is given per file and not per player.
    for(int player = 0; player < 2; ++player) {
        BytePlayer p;
        EXPECT_EQ(p.init(cutFile.string()), "zel.proto.img_frame.ImgFrame");
        std::size_t played = 0;
        while(const auto f = p.next<ProtoFrame>()) {
            ASSERT_LT(played, expected.size());
            EXPECT_EQ(std::to_string(f->sequencenum()), expected[played]["sequenceNum"].get<std::string>());
            ++played;
        }
        EXPECT_EQ(played, expected.size());
        p.restart();
        EXPECT_TRUE(p.next<ProtoFrame>()) << "a restart plays from the first message again";
    }
    spdlog::default_logger()->sinks().pop_back();
    int warnings = 0;
    for(const auto& line : sink->last_formatted()) {
        if(line.find(cutFile.string() + " ends early") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

// Recordings are outside input: an altered file, or one cut inside its header, is refused with a
// reason, never read past.
TEST(Mcap, TruncatedAndCorruptFilesAreRefused) {
    Scratch scratch;
    const auto good = scratch / "good.mcap";
    record(good, {frame(1, 8, 8, 50000), frame(2, 8, 8, 50000)});
    std::ifstream in(good, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cases below write at fixed distances into the file, the farthest 200 bytes behind the
    // chunk's start, so it has to be long enough for them.
    ASSERT_GT(bytes.size(), 400u);

    // Offset of the chunk record: past magic, header, schema and channel records.
    std::size_t chunkStart = 8;
    // Steps over exactly three records, each 9 bytes plus its little-endian length. The assertion
    // after the loop confirms the landing place, as most damage below is placed relative to it.
    for(int record = 0; record < 3; ++record) {
        std::uint64_t length = 0;
        for(int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[chunkStart + 1 + static_cast<std::size_t>(i)]);
        chunkStart += 9 + length;
    }
    ASSERT_EQ(bytes[chunkStart], 0x06) << "the chunk follows header, schema and channel";

    struct Case {
        const char* name;
        // Takes the bytes by value, so each case damages its own copy and the good file's bytes
        // stay as they were for the next.
        std::function<std::vector<char>(std::vector<char>)> damage;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"cut inside the header", [](std::vector<char> b) { b.resize(8 + 9 + 4); return b; }, "truncated"},
        {"only the magic", [](std::vector<char> b) { b.resize(8); return b; }, "truncated"},
        {"cut before the first message: nothing to play", [&](std::vector<char> b) { b.resize(chunkStart + 100); return b; }, "No messages in file"},
        {"no magic", [](std::vector<char> b) { b[1] = 'X'; return b; }, "not an MCAP file"},
        {"chunk claims more bytes than the file has",
         [&](std::vector<char> b) {
             // The length field fills bytes 1 to 8 of the record, least significant first, so byte
             // 8 is its highest. Setting it to 0x7F claims more than 9 * 10^18 bytes, which also
             // tests that adding the length to an offset does not slip past the bounds check.
             b[chunkStart + 8] = 0x7F;
             return b;
         },
         "truncated"},
        // A few kilobytes must never make the reader take gigabytes: LZ4 cannot make more than 255
        // bytes of each byte it reads, so a claim beyond that is refused before any memory is taken.
        {"chunk claims a gigabyte more than its LZ4 data can make (below the reader's size cap)",
         [&](std::vector<char> b) {
             // Past the 9-byte prefix and two 8-byte times stands the uncompressed size; 3 picks
             // its fourth byte, worth 2^24 per step. Adding 0x40 there adds 64 * 2^24 = 2^30
             // bytes, one gigabyte.
             b[chunkStart + 9 + 16 + 3] = static_cast<char>(b[chunkStart + 9 + 16 + 3] + 0x40);
             return b;
         },
         "cannot come from"},
        {"a compressed byte altered",
         [&](std::vector<char> b) {
             // The compressed data starts 52 bytes into the record: 9 of prefix, 32 of fixed
             // fields, 3 + 8 for the name "lz4" and the data's length. Byte 200 is thus data.
             // Whether the decoder or the CRC notices the change is left open, so the expected
             // text is just the part "MCAP chunk".
             b[chunkStart + 200] = static_cast<char>(b[chunkStart + 200] ^ 0x5A);
             return b;
         },
         "MCAP chunk"},
        {"the stored CRC altered",
         [&](std::vector<char> b) {
             // The CRC follows the two times and the uncompressed size, 24 bytes into the record's
             // body. The data still decompresses here, so nothing but the comparison of checksums
             // can refuse the file.
             b[chunkStart + 9 + 24] = static_cast<char>(b[chunkStart + 9 + 24] ^ 1);
             return b;
         },
         "CRC mismatch"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto damaged = c.damage(bytes);
        const auto file = scratch / "damaged.mcap";
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        BytePlayer player;
        // Opening and playing share one check because some damage shows in init and some may not
        // show until a message is read.
        const auto error = errorOf([&] {
            player.init(file.string());
            while(player.next<ProtoFrame>()) {
            }
        });
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// The recorder's and player's refusals and states.
TEST(Mcap, RecorderAndPlayerLifecycle) {
    Scratch scratch;
    ByteRecorder recorder;
    // A refused init leaves the recorder unopened, so the next init on the same object succeeds.
    EXPECT_EQ(errorOf([&] { recorder.init<ProtoFrame>("", RecordConfig::CompressionLevel::DEFAULT, "video"); }), "ByteRecorder file path is empty");
    recorder.init<ProtoFrame>((scratch / "a.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video");
    EXPECT_EQ(errorOf([&] { recorder.init<ProtoFrame>((scratch / "b.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video"); }),
              "ByteRecorder already initialized");
    recorder.close();
    // Closing a recorder that is already closed does nothing. The init after it gets as far as
    // opening the file, which shows that a closed recorder may be used again.
    recorder.close();
    EXPECT_EQ(errorOf([&] { recorder.init<ProtoFrame>((scratch / "no/such/dir/c.mcap").string(), RecordConfig::CompressionLevel::DEFAULT, "video"); })
                  .rfind("Failed to open file for writing: ", 0),
              0u);

    BytePlayer player;
    EXPECT_EQ(errorOf([&] { player.next<ProtoFrame>(); }), "BytePlayer not initialized");
    EXPECT_EQ(errorOf([&] { player.restart(); }), "BytePlayer not initialized");
    EXPECT_EQ(errorOf([&] { player.init(""); }), "BytePlayer file path is empty");
    // A directory is refused with the same message as a missing path, although it exists.
    EXPECT_EQ(errorOf([&] { player.init(scratch.dir.string()); }), "BytePlayer file does not exist: " + scratch.dir.string());
    // This file was closed without a write. The player refuses it in init, whereas getVideoSize
    // below answers the same file with an empty result and throws for an empty path alone.
    EXPECT_EQ(errorOf([&] { player.init((scratch / "a.mcap").string()); }), "No messages in file");
    EXPECT_FALSE(BytePlayer::getVideoSize((scratch / "a.mcap").string()));
    EXPECT_EQ(errorOf([&] { BytePlayer::getVideoSize(""); }), "File path is empty in BytePlayer::getVideoSize");

    record(scratch / "d.mcap", {frame(5, 1920, 1080, 10), frame(6, 1920, 1080, 10)});
    // The same player has been refused three times by now; that init works here shows that a
    // refusal leaves nothing half open.
    EXPECT_EQ(player.init((scratch / "d.mcap").string()), "zel.proto.img_frame.ImgFrame");
    EXPECT_EQ(errorOf([&] { player.init((scratch / "d.mcap").string()); }), "BytePlayer already initialized");
    EXPECT_EQ(player.next<ProtoFrame>()->sequencenum(), 5);
    player.close();
    player.close();
    EXPECT_EQ(player.init((scratch / "d.mcap").string()), "zel.proto.img_frame.ImgFrame") << "usable again after close";
}

// Levels: UNSPECIFIED and out-of-range values compress like DEFAULT; the ends of the scale differ.
TEST(Mcap, CompressionLevels) {
    Scratch scratch;
    const std::vector<ProtoFrame> frames = {frame(1, 64, 48, 2 * 1000 * 1000)};
    // Records the same single frame at the given level, over the file of the call before, and
    // returns the file's size. Since the frames do not change, a difference in size comes from the
    // level, apart from the write time.
    const auto sizeAt = [&](RecordConfig::CompressionLevel level) {
        const auto file = scratch / "level.mcap";
        record(file, frames, level);
        return static_cast<long long>(fs::file_size(file));
    };
    const auto fastest = sizeAt(RecordConfig::CompressionLevel::FASTEST);
    const auto normal = sizeAt(RecordConfig::CompressionLevel::DEFAULT);
    const auto slowest = sizeAt(RecordConfig::CompressionLevel::SLOWEST);
    // Only the 8-byte write time differs between runs at one level.
    EXPECT_NEAR(sizeAt(RecordConfig::CompressionLevel::UNSPECIFIED), normal, 16);
    EXPECT_NEAR(sizeAt(static_cast<RecordConfig::CompressionLevel>(9)), normal, 16);
    // The margin of 64 bytes is well above the 16 allowed for the write time, so a pass means the
    // levels really compress differently.
    EXPECT_GT(fastest, normal + 64);
    EXPECT_LT(slowest, normal - 64);
    EXPECT_LT(normal, 2 * 1000 * 1000 / 2) << "LZ4 at every level";
}

// The schema set lists every file once, after the files it imports; the RGBD file imports three.
TEST(Mcap, SchemaSetsListDependenciesFirst) {
    // Parses a serialized schema set and lists its file names in stored order. The order matters
    // because a reader that adds the files one by one needs each import to be there already.
    const auto names = [](const std::string& bytes) {
        google::protobuf::FileDescriptorSet set;
        EXPECT_TRUE(set.ParseFromString(bytes));
        std::vector<std::string> out;
        for(const auto& file : set.file()) out.push_back(file.name());
        return out;
    };
    EXPECT_EQ(names(zel::utility::fdSet(ProtoFrame::descriptor())), (std::vector<std::string>{"common.proto", "ImgFrame.proto"}));
    // common.proto is imported by ImgFrame.proto too, as the line above shows, yet it must be
    // listed once and ahead of it.
    EXPECT_EQ(names(zel::utility::fdSet(zel::proto::rgbd_data::RGBDData::descriptor())),
              (std::vector<std::string>{"common.proto", "ImgFrame.proto", "EncodedFrame.proto", "RGBDData.proto"}));
    const auto schema = zel::utility::createSchema(zel::proto::imu_data::IMUData::descriptor());
    EXPECT_EQ(schema.name, "zel.proto.imu_data.IMUData");
    EXPECT_EQ(schema.encoding, "protobuf");
    // The id is still 0 because a schema gets its number when it is added to a writer.
    EXPECT_EQ(schema.id, 0);
}

}  // namespace
