// MCAP writer and reader. Record layout: opcode byte, 64-bit little-endian content length, content;
// strings and byte arrays carry a 32-bit length, maps a 32-bit byte length. Chunks hold the message
// records of up to chunkSize uncompressed bytes as one LZ4 frame of independent blocks, with the CRC32
// of the uncompressed records; a message index per channel follows every chunk.
#include "Mcap.hpp"

#include <libdeflate.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zel {
namespace mcap {

namespace {

constexpr std::array<std::uint8_t, 8> Magic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// The end of an LZ4 frame: a block of size 0 (our frames carry no content checksum).
constexpr std::array<std::uint8_t, 4> EndMark = {0, 0, 0, 0};
constexpr std::uint64_t RecordPrefixSize = 9;  // opcode and content length

enum Opcode : std::uint8_t {
    OpHeader = 0x01,
    OpFooter = 0x02,
    OpSchema = 0x03,
    OpChannel = 0x04,
    OpMessage = 0x05,
    OpChunk = 0x06,
    OpMessageIndex = 0x07,
    OpChunkIndex = 0x08,
    OpStatistics = 0x0B,
    OpSummaryOffset = 0x0E,
    OpDataEnd = 0x0F,
};

// Fixed part of a message record: channel id, sequence, log time, publish time.
constexpr std::uint64_t MessageFixedSize = 2 + 4 + 8 + 8;
constexpr std::uint64_t FooterContentSize = 8 + 8 + 4;
// A chunk's records are decompressed whole; beyond this a chunk is refused rather than allocated.
constexpr std::uint64_t MaxChunkUncompressed = std::uint64_t(1) << 32;

// The CRC-32 of zlib and gzip; libdeflate's runs on the processor's carry-less multiply, several
// times faster than zlib's table for a frame's megabytes.
std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t* data, std::uint64_t size) {
    while(size > 0) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::size_t>::max()));
        crc = libdeflate_crc32(crc, data, part);
        data += part;
        size -= part;
    }
    return crc;
}

// Grows a byte buffer without zero-filling: the compressor is handed room for its worst case, writes
// less, and the rest is cut off again, so filling that room first would only cost a pass of memory.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new(static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new(static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Little-endian appends into a byte buffer.
class Bytes {
   public:
    std::vector<std::uint8_t> data;

    void u8(std::uint8_t v) {
        data.push_back(v);
    }
    void u16(std::uint16_t v) {
        put(v, 2);
    }
    void u32(std::uint32_t v) {
        put(v, 4);
    }
    void u64(std::uint64_t v) {
        put(v, 8);
    }
    void str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void raw(const std::uint8_t* p, std::size_t n) {
        data.insert(data.end(), p, p + n);
    }
    void record(std::uint8_t opcode, const Bytes& content) {
        u8(opcode);
        u64(content.data.size());
        raw(content.data.data(), content.data.size());
    }

   private:
    void put(std::uint64_t v, int n) {
        for(int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

std::uint32_t stringsBytes(const std::map<std::string, std::string>& map) {
    std::uint64_t size = 0;
    for(const auto& [key, value] : map) size += 8 + key.size() + value.size();
    if(size > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("MCAP channel metadata exceeds 4 GiB");
    return static_cast<std::uint32_t>(size);
}

Bytes schemaRecord(const Schema& schema) {
    if(schema.data.size() > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("MCAP schema data exceeds 4 GiB");
    Bytes content;
    content.u16(schema.id);
    content.str(schema.name);
    content.str(schema.encoding);
    content.str(schema.data);
    Bytes record;
    record.record(OpSchema, content);
    return record;
}

Bytes channelRecord(const Channel& channel) {
    Bytes content;
    content.u16(channel.id);
    content.u16(channel.schemaId);
    content.str(channel.topic);
    content.str(channel.messageEncoding);
    content.u32(stringsBytes(channel.metadata));
    for(const auto& [key, value] : channel.metadata) {
        content.str(key);
        content.str(value);
    }
    Bytes record;
    record.record(OpChannel, content);
    return record;
}

int lz4Level(CompressionLevel level) {
    // Negative levels trade ratio for speed; from 3 on the high-compression coder runs.
    switch(level) {
        case CompressionLevel::Fastest:
            return -8;
        case CompressionLevel::Fast:
            return -1;
        case CompressionLevel::Default:
            return 0;
        case CompressionLevel::Slow:
            return 6;
        case CompressionLevel::Slowest:
            return 12;
    }
    return 0;
}

struct CompressionContextDeleter {
    void operator()(LZ4F_cctx* context) const {
        LZ4F_freeCompressionContext(context);
    }
};
struct DecompressionContextDeleter {
    void operator()(LZ4F_dctx* context) const {
        LZ4F_freeDecompressionContext(context);
    }
};

struct ChunkIndex {
    std::uint64_t startTime = 0;
    std::uint64_t endTime = 0;
    std::uint64_t chunkOffset = 0;
    std::uint64_t chunkLength = 0;
    std::map<std::uint16_t, std::uint64_t> messageIndexOffsets;
    std::uint64_t messageIndexLength = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

// A chunk's records are cut into independent LZ4 blocks of at most this size. A block, its output
// and the coder's tables stay in one core's cache, and a 1080p frame makes twelve blocks, which
// spread over the threads more evenly than the three of 1 MiB blocks (measured: 15 to 20% less
// wall time per frame, for 0.15% more bytes).
constexpr std::size_t BlockSize = std::size_t(1) << 18;
// A block's 32-bit size word: this bit says that the block holds its bytes as they are.
constexpr std::uint32_t BlockStored = 0x80000000u;

using ByteBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

void putLE32(std::uint8_t* p, std::uint32_t v) {
    for(int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One block of a frame as it goes into the file: its size word, then its bytes.
struct Block {
    ByteBuffer bytes;
    std::uint32_t crc = 0;  // of the block's uncompressed bytes
    std::size_t uncompressedSize = 0;
};

// Compresses one block the way the LZ4 frame compressor does at a level: the fast coder below
// level 3 (a negative level is its acceleration), the high-compression coder from 3 on; a block
// that would not shrink is stored. Each thread has its own coder: the state is the coder's tables.
class BlockCoder {
   public:
    explicit BlockCoder(int level) : level_(level) {
        const int size = level_ < LZ4HC_CLEVEL_MIN ? LZ4_sizeofState() : LZ4_sizeofStateHC();
        state_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
    }

    // Fills `block` from `size` (1 to BlockSize) bytes at `data`, with their CRC: the CRC is taken
    // right before the coder reads the same bytes, while they are in this core's cache.
    void code(const std::uint8_t* data, std::size_t size, Block& block) {
        block.crc = crc32Of(0, data, size);
        block.uncompressedSize = size;
        block.bytes.resize(4 + size);
        auto* const state = reinterpret_cast<char*>(state_.get());
        const auto* const src = reinterpret_cast<const char*>(data);
        auto* const dst = reinterpret_cast<char*>(block.bytes.data() + 4);
        // Room for one byte less than the input: the coder gives up (0) when the block would not shrink.
        const int room = static_cast<int>(size) - 1;
        const int written = level_ < LZ4HC_CLEVEL_MIN ? LZ4_compress_fast_extState(state, src, dst, static_cast<int>(size), room, level_ < 0 ? 1 - level_ : 1)
                                                      : LZ4_compress_HC_extStateHC(state, src, dst, static_cast<int>(size), room, level_);
        if(written <= 0) {
            putLE32(block.bytes.data(), static_cast<std::uint32_t>(size) | BlockStored);
            std::memcpy(block.bytes.data() + 4, data, size);
            return;
        }
        putLE32(block.bytes.data(), static_cast<std::uint32_t>(written));
        block.bytes.resize(4 + static_cast<std::size_t>(written));
    }

   private:
    int level_;
    std::unique_ptr<std::uint8_t[]> state_;
};

// Threads that run a batch of numbered tasks with the calling thread, which waits for the batch:
// run() returns when every task has run and rethrows the first failure, so a failure is reported
// on the call that caused it. Task i gets the number of the thread that runs it (0: the caller).
class TaskTeam {
   public:
    using Task = std::function<void(std::size_t task, std::size_t thread)>;

    explicit TaskTeam(std::size_t helpers) {
        try {
            for(std::size_t i = 1; i <= helpers; ++i) threads_.emplace_back([this, i] { serve(i); });
        } catch(...) {
            stop();
            throw;
        }
    }
    ~TaskTeam() {
        stop();
    }
    TaskTeam(const TaskTeam&) = delete;
    TaskTeam& operator=(const TaskTeam&) = delete;

    std::size_t threads() const {
        return threads_.size() + 1;
    }

    void run(std::size_t count, const Task& task) {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = &task;
        count_ = count;
        next_ = 0;
        failure_ = nullptr;
        work_.notify_all();
        take(lock, 0);
        done_.wait(lock, [this] { return busy_ == 0; });
        task_ = nullptr;
        count_ = 0;
        next_ = 0;
        if(failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

   private:
    void serve(std::size_t thread) {
        std::unique_lock<std::mutex> lock(mutex_);
        while(true) {
            work_.wait(lock, [this] { return stopping_ || next_ < count_; });
            if(stopping_) return;
            take(lock, thread);
        }
    }
    // Runs tasks of the batch until none is left to take; the lock is held on entry and on return.
    void take(std::unique_lock<std::mutex>& lock, std::size_t thread) {
        while(next_ < count_) {
            const std::size_t index = next_++;
            ++busy_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*task_)(index, thread);
            } catch(...) {
                failure = std::current_exception();
            }
            lock.lock();
            if(failure && !failure_) failure_ = failure;
            if(--busy_ == 0 && next_ >= count_) done_.notify_all();
        }
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for(auto& thread : threads_) thread.join();
        threads_.clear();
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const Task* task_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Writer

struct Writer::Impl {
    std::ofstream file;
    std::filesystem::path path;
    WriterOptions options;
    std::uint64_t position = 0;

    std::vector<Schema> schemas;
    std::vector<Channel> channels;

    // The frame header every chunk's LZ4 frame starts with (independent blocks of BlockSize).
    std::array<std::uint8_t, LZ4F_HEADER_SIZE_MAX> frameHeader{};
    std::size_t frameHeaderSize = 0;
    int level = 0;
    // One coder per thread that compresses (index 0: the writing thread), and the helper threads,
    // made when a write first has more than one block to compress.
    std::vector<BlockCoder> coders;
    std::unique_ptr<TaskTeam> team;
    bool teamTried = false;

    // The open chunk: its compressed blocks so far (the first blockCount of `blocks`; the buffers
    // stay for the next chunks), the records not yet in a block, and the blocks the current write
    // hands to the coders with the full record buffers they point into. The CRC covers the blocks so
    // far; the size counts every record byte of the chunk.
    std::vector<Block> blocks;
    std::size_t blockCount = 0;
    ByteBuffer staging;
    struct Pending {
        const std::uint8_t* data;
        std::size_t size;
    };
    std::vector<Pending> pending;
    std::vector<ByteBuffer> sealed;
    std::vector<ByteBuffer> spare;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;
    bool chunkOpen = false;
    std::chrono::steady_clock::time_point chunkOpened;
    std::uint64_t chunkStart = 0;
    std::uint64_t chunkEnd = 0;
    // Per channel the (log time, offset in the uncompressed records) of each message.
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> messageIndex;

    std::vector<ChunkIndex> chunkIndexes;
    std::uint64_t messageCount = 0;
    std::uint64_t messageStart = 0;
    std::uint64_t messageEnd = 0;
    std::map<std::uint16_t, std::uint64_t> channelCounts;

    void put(const std::uint8_t* data, std::uint64_t size) {
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if(!file) throw std::runtime_error(fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)));
        position += size;
    }
    void put(const Bytes& bytes) {
        put(bytes.data.data(), bytes.data.size());
    }

    static ByteBuffer newRecordBuffer() {
        ByteBuffer buffer;
        buffer.reserve(BlockSize);
        return buffer;
    }
    ByteBuffer spareBuffer() {
        if(spare.empty()) return newRecordBuffer();
        auto buffer = std::move(spare.back());
        spare.pop_back();
        buffer.clear();
        return buffer;
    }

    // Takes every allocation that `size` more record bytes can need before any of the chunk's state
    // changes, so that a failure leaves the open chunk as it was: buffers for the blocks they can
    // complete, two for the record buffers they can fill, the coders and the helper threads.
    void reserveFor(std::uint64_t size) {
        const std::uint64_t filled = staging.size() + size;
        // Full blocks, the partial block that a closing chunk seals, and one more because the block
        // boundaries need not fall on multiples of BlockSize of `filled`.
        const auto blocksMore = static_cast<std::size_t>(filled / BlockSize + 2);
        pending.reserve(blocksMore);
        sealed.reserve(sealed.size() + 2);
        if(blocks.size() < blockCount + blocksMore) blocks.resize(blockCount + blocksMore);
        for(std::size_t i = blockCount; i < blockCount + blocksMore; ++i) blocks[i].bytes.reserve(4 + BlockSize);
        while(spare.size() < 2) spare.push_back(newRecordBuffer());
        if(staging.capacity() < BlockSize) staging.reserve(BlockSize);
        if(coders.empty()) coders.emplace_back(level);
        if(blocksMore > 2 && !teamTried) startTeam();
    }

    void startTeam() {
        teamTried = true;
        const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
        const unsigned threads = options.compressionThreads == 0 ? std::min(4u, machine) : std::min(options.compressionThreads, 64u);
        if(threads < 2) return;
        std::vector<BlockCoder> more;
        for(unsigned i = 1; i < threads; ++i) more.emplace_back(level);
        try {
            team = std::make_unique<TaskTeam>(threads - 1);
        } catch(const std::system_error&) {
            return;  // no threads to be had: the writing thread compresses alone, as with one thread
        }
        for(auto& coder : more) coders.push_back(std::move(coder));
    }

    // Hands the record buffer being filled to the coders and starts another.
    void sealStaging() {
        if(staging.empty()) return;
        pending.push_back({staging.data(), staging.size()});
        sealed.push_back(std::move(staging));
        staging = spareBuffer();
    }

    // Cuts record bytes into blocks: a full block straight from the caller's bytes when nothing is
    // waiting, also a short one for the last bytes of a chunk that closes (`last`); other bytes wait
    // in the record buffer until it is full.
    void feed(const std::uint8_t* data, std::size_t size, bool last) {
        uncompressedSize += size;
        while(size > 0) {
            if(staging.empty() && (size >= BlockSize || last)) {
                const std::size_t part = std::min(size, BlockSize);
                pending.push_back({data, part});
                data += part;
                size -= part;
                continue;
            }
            const std::size_t part = std::min(size, BlockSize - staging.size());
            staging.insert(staging.end(), data, data + part);
            data += part;
            size -= part;
            if(staging.size() == BlockSize) sealStaging();
        }
    }

    // Compresses the pending blocks, on the helper threads too when there are several, and adds them
    // to the chunk in order.
    void compressPending() {
        if(pending.empty()) return;
        if(blocks.size() < blockCount + pending.size()) blocks.resize(blockCount + pending.size());
        if(coders.empty()) coders.emplace_back(level);
        const auto code = [this](std::size_t i, std::size_t thread) { coders[thread].code(pending[i].data, pending[i].size, blocks[blockCount + i]); };
        if(team && pending.size() > 1) {
            team->run(pending.size(), code);
        } else {
            for(std::size_t i = 0; i < pending.size(); ++i) code(i, 0);
        }
        for(std::size_t i = 0; i < pending.size(); ++i) {
            const auto& block = blocks[blockCount + i];
            crc = static_cast<std::uint32_t>(crc32_combine(crc, block.crc, static_cast<z_off_t>(block.uncompressedSize)));
        }
        blockCount += pending.size();
        pending.clear();
        for(auto& buffer : sealed) spare.push_back(std::move(buffer));
        sealed.clear();
    }

    void flushChunk() {
        if(!chunkOpen) return;
        sealStaging();
        compressPending();

        ChunkIndex index;
        index.startTime = chunkStart;
        index.endTime = chunkEnd;
        index.chunkOffset = position;
        index.compressedSize = frameHeaderSize + EndMark.size();
        for(std::size_t i = 0; i < blockCount; ++i) index.compressedSize += blocks[i].bytes.size();
        index.uncompressedSize = uncompressedSize;

        const std::string compression = "lz4";
        Bytes head;
        head.u8(OpChunk);
        head.u64(8 + 8 + 8 + 4 + 4 + compression.size() + 8 + index.compressedSize);
        head.u64(chunkStart);
        head.u64(chunkEnd);
        head.u64(uncompressedSize);
        head.u32(crc);
        head.str(compression);
        head.u64(index.compressedSize);
        put(head);
        // The frame goes out from the blocks' own buffers.
        put(frameHeader.data(), frameHeaderSize);
        for(std::size_t i = 0; i < blockCount; ++i) put(blocks[i].bytes.data(), blocks[i].bytes.size());
        put(EndMark.data(), EndMark.size());
        index.chunkLength = position - index.chunkOffset;

        const std::uint64_t indexStart = position;
        for(const auto& [channelId, entries] : messageIndex) {
            index.messageIndexOffsets[channelId] = position;
            Bytes content;
            content.u16(channelId);
            content.u32(static_cast<std::uint32_t>(entries.size() * 16));
            for(const auto& [time, offset] : entries) {
                content.u64(time);
                content.u64(offset);
            }
            Bytes record;
            record.record(OpMessageIndex, content);
            put(record);
        }
        index.messageIndexLength = position - indexStart;
        chunkIndexes.push_back(std::move(index));

        blockCount = 0;
        uncompressedSize = 0;
        crc = 0;
        messageIndex.clear();
        chunkOpen = false;
    }

    void writeSummaryAndFooter() {
        Bytes dataEnd;
        Bytes dataEndContent;
        dataEndContent.u32(0);  // no data-section CRC
        dataEnd.record(OpDataEnd, dataEndContent);
        put(dataEnd);

        // Summary, summary offsets and the footer up to its CRC are built in memory: the CRC covers them.
        const std::uint64_t summaryStart = position;
        Bytes summary;
        struct Group {
            std::uint8_t opcode;
            std::uint64_t start;
            std::uint64_t length;
        };
        std::vector<Group> groups;
        const auto group = [&](std::uint8_t opcode, const auto& writeRecords) {
            const std::uint64_t start = summaryStart + summary.data.size();
            writeRecords();
            const std::uint64_t length = summaryStart + summary.data.size() - start;
            if(length > 0) groups.push_back({opcode, start, length});
        };
        group(OpSchema, [&] {
            for(const auto& schema : schemas) {
                const auto record = schemaRecord(schema);
                summary.raw(record.data.data(), record.data.size());
            }
        });
        group(OpChannel, [&] {
            for(const auto& channel : channels) {
                const auto record = channelRecord(channel);
                summary.raw(record.data.data(), record.data.size());
            }
        });
        group(OpStatistics, [&] {
            Bytes content;
            content.u64(messageCount);
            content.u16(static_cast<std::uint16_t>(schemas.size()));
            content.u32(static_cast<std::uint32_t>(channels.size()));
            content.u32(0);  // attachments
            content.u32(0);  // metadata
            content.u32(static_cast<std::uint32_t>(chunkIndexes.size()));
            content.u64(messageStart);
            content.u64(messageEnd);
            content.u32(static_cast<std::uint32_t>(channelCounts.size() * 10));
            for(const auto& [channelId, count] : channelCounts) {
                content.u16(channelId);
                content.u64(count);
            }
            summary.record(OpStatistics, content);
        });
        group(OpChunkIndex, [&] {
            for(const auto& index : chunkIndexes) {
                Bytes content;
                content.u64(index.startTime);
                content.u64(index.endTime);
                content.u64(index.chunkOffset);
                content.u64(index.chunkLength);
                content.u32(static_cast<std::uint32_t>(index.messageIndexOffsets.size() * 10));
                for(const auto& [channelId, offset] : index.messageIndexOffsets) {
                    content.u16(channelId);
                    content.u64(offset);
                }
                content.u64(index.messageIndexLength);
                content.str("lz4");
                content.u64(index.compressedSize);
                content.u64(index.uncompressedSize);
                summary.record(OpChunkIndex, content);
            }
        });
        const std::uint64_t summaryOffsetStart = summaryStart + summary.data.size();
        for(const auto& g : groups) {
            Bytes content;
            content.u8(g.opcode);
            content.u64(g.start);
            content.u64(g.length);
            summary.record(OpSummaryOffset, content);
        }
        summary.u8(OpFooter);
        summary.u64(FooterContentSize);
        summary.u64(summaryStart);
        summary.u64(summaryOffsetStart);
        summary.u32(crc32Of(0, summary.data.data(), summary.data.size()));
        summary.raw(Magic.data(), Magic.size());
        put(summary);
    }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}

Writer::~Writer() {
    try {
        close();
    } catch(const std::exception&) {
        // A destructor cannot report; close() is the place to see write errors.
    }
}

bool Writer::isOpen() const {
    return impl_->file.is_open();
}

void Writer::open(const std::filesystem::path& path, const WriterOptions& options) {
    if(isOpen()) throw std::runtime_error("MCAP writer already open");
    auto fresh = std::make_unique<Impl>();
    fresh->path = path;
    fresh->options = options;
    if(fresh->options.chunkSize == 0) fresh->options.chunkSize = 1;
    fresh->level = lz4Level(options.compressionLevel);
    // Independent 256 KiB blocks: full blocks compress straight from the message, with no dictionary
    // to carry from block to block, and the blocks of a chunk compress on several threads at once.
    LZ4F_preferences_t preferences{};
    preferences.compressionLevel = fresh->level;
    preferences.frameInfo.blockSizeID = LZ4F_max256KB;
    preferences.frameInfo.blockMode = LZ4F_blockIndependent;
    LZ4F_cctx* context = nullptr;
    const size_t status = LZ4F_createCompressionContext(&context, LZ4F_VERSION);
    if(LZ4F_isError(status)) throw std::runtime_error(fmt::format("LZ4 context: {}", LZ4F_getErrorName(status)));
    const std::unique_ptr<LZ4F_cctx, CompressionContextDeleter> owner(context);
    const size_t headerSize = LZ4F_compressBegin(context, fresh->frameHeader.data(), fresh->frameHeader.size(), &preferences);
    if(LZ4F_isError(headerSize)) throw std::runtime_error(fmt::format("LZ4 frame start failed: {}", LZ4F_getErrorName(headerSize)));
    fresh->frameHeaderSize = headerSize;

    fresh->file.open(path, std::ios::binary | std::ios::trunc);
    if(!fresh->file) throw std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    fresh->put(Magic.data(), Magic.size());
    Bytes header;
    Bytes content;
    content.str(options.profile);
    content.str(options.library);
    header.record(OpHeader, content);
    fresh->put(header);
    impl_ = std::move(fresh);
}

void Writer::addSchema(Schema& schema) {
    if(!isOpen()) throw std::runtime_error("MCAP writer not open");
    schema.id = static_cast<std::uint16_t>(impl_->schemas.size() + 1);
    impl_->put(schemaRecord(schema));
    impl_->schemas.push_back(schema);
}

void Writer::addChannel(Channel& channel) {
    if(!isOpen()) throw std::runtime_error("MCAP writer not open");
    channel.id = static_cast<std::uint16_t>(impl_->channels.size() + 1);
    impl_->put(channelRecord(channel));
    impl_->channels.push_back(channel);
}

void Writer::write(const Message& message) {
    auto& w = *impl_;
    if(!isOpen()) throw std::runtime_error("MCAP writer not open");
    if(message.channelId == 0 || message.channelId > w.channels.size()) {
        throw std::runtime_error(fmt::format("Unknown channel id {}", message.channelId));
    }
    if(message.dataSize > 0 && message.data == nullptr) throw std::runtime_error("Message data is null");
    std::array<std::uint8_t, RecordPrefixSize + MessageFixedSize> head{};
    head[0] = OpMessage;
    const auto putLE = [&head](std::size_t at, std::uint64_t v, int n) {
        for(int i = 0; i < n; ++i) head[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    putLE(1, MessageFixedSize + message.dataSize, 8);
    putLE(9, message.channelId, 2);
    putLE(11, message.sequence, 4);
    putLE(15, message.logTime, 8);
    putLE(23, message.publishTime, 8);
    const std::uint64_t recordSize = head.size() + message.dataSize;

    // Everything that can fail for want of memory happens before the open chunk changes.
    w.reserveFor(recordSize);
    auto& channelCount = w.channelCounts[message.channelId];
    w.messageIndex[message.channelId].emplace_back(message.logTime, w.uncompressedSize);
    if(!w.chunkOpen) {
        w.chunkOpen = true;
        if(w.options.chunkDuration.count() > 0) w.chunkOpened = std::chrono::steady_clock::now();
        w.chunkStart = message.logTime;
        w.chunkEnd = message.logTime;
    }
    w.chunkStart = std::min(w.chunkStart, message.logTime);
    w.chunkEnd = std::max(w.chunkEnd, message.logTime);

    const bool closesChunk = w.uncompressedSize + recordSize >= w.options.chunkSize ||
                             (w.options.chunkDuration.count() > 0 && std::chrono::steady_clock::now() - w.chunkOpened >= w.options.chunkDuration);
    w.feed(head.data(), head.size(), false);
    w.feed(message.data, static_cast<std::size_t>(message.dataSize), closesChunk);
    if(closesChunk) w.sealStaging();
    w.compressPending();

    if(w.messageCount == 0) {
        w.messageStart = message.logTime;
        w.messageEnd = message.logTime;
    }
    w.messageStart = std::min(w.messageStart, message.logTime);
    w.messageEnd = std::max(w.messageEnd, message.logTime);
    ++w.messageCount;
    ++channelCount;
    if(closesChunk) {
        w.flushChunk();
        w.file.flush();
        if(!w.file) throw std::runtime_error(fmt::format("Failed to write {}: {}", w.path.string(), std::strerror(errno)));
    }
}

void Writer::flush() {
    auto& w = *impl_;
    if(!isOpen()) return;
    w.flushChunk();
    w.file.flush();
    if(!w.file) throw std::runtime_error(fmt::format("Failed to write {}: {}", w.path.string(), std::strerror(errno)));
}

void Writer::close() {
    if(!isOpen()) return;
    // Whatever happens, the file is closed and the writer is reusable.
    struct Closer {
        Impl& impl;
        ~Closer() {
            impl.file.close();
        }
    } closer{*impl_};
    impl_->flushChunk();
    impl_->writeSummaryAndFooter();
    impl_->file.flush();
    if(!impl_->file) throw std::runtime_error(fmt::format("Failed to write {}: {}", impl_->path.string(), std::strerror(errno)));
}

// ---------------------------------------------------------------------------------------------------
// Reader

namespace {

// Bounds-checked little-endian reads over one record's content.
class Cursor {
   public:
    Cursor(const std::uint8_t* data, std::uint64_t size, const char* what) : data_(data), size_(size), what_(what) {}

    std::uint8_t u8() {
        return static_cast<std::uint8_t>(get(1));
    }
    std::uint16_t u16() {
        return static_cast<std::uint16_t>(get(2));
    }
    std::uint32_t u32() {
        return static_cast<std::uint32_t>(get(4));
    }
    std::uint64_t u64() {
        return get(8);
    }
    std::string str() {
        const std::uint64_t length = u32();
        need(length);
        std::string s(reinterpret_cast<const char*>(data_ + position_), static_cast<std::size_t>(length));
        position_ += length;
        return s;
    }
    const std::uint8_t* bytes(std::uint64_t length) {
        need(length);
        const auto* p = data_ + position_;
        position_ += length;
        return p;
    }
    std::uint64_t remaining() const {
        return size_ - position_;
    }
    std::uint64_t position() const {
        return position_;
    }

   private:
    void need(std::uint64_t n) const {
        if(n > size_ - position_) throw std::runtime_error(fmt::format("Corrupt MCAP {} record: field runs past its end", what_));
    }
    std::uint64_t get(int n) {
        need(static_cast<std::uint64_t>(n));
        std::uint64_t v = 0;
        for(int i = n - 1; i >= 0; --i) v = (v << 8) | data_[position_ + static_cast<std::uint64_t>(i)];
        position_ += static_cast<std::uint64_t>(n);
        return v;
    }

    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    const char* what_;
};

std::uint64_t readLE(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for(int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

struct Reader::Impl {
    std::ifstream file;
    std::filesystem::path path;
    std::uint64_t fileSize = 0;
    std::uint64_t dataStart = 0;
    std::string profile;
    std::string library;
    std::map<std::uint16_t, Schema> schemas;
    std::map<std::uint16_t, Channel> channels;

    // A file without the closing magic was cut short (its writer never finished it): its data
    // section ends at the first record that runs past the file's end, or at the end itself.
    bool cutShort = false;

    // Walk state: the file position of the next top-level record, and the records of the chunk being walked.
    std::uint64_t position = 0;
    bool ended = false;
    std::vector<std::uint8_t> chunk;
    std::uint64_t chunkPosition = 0;
    std::vector<std::uint8_t> record;
    std::unique_ptr<LZ4F_dctx, DecompressionContextDeleter> decompressor;

    void readAt(std::uint64_t offset, std::uint8_t* out, std::uint64_t size) {
        if(offset > fileSize || size > fileSize - offset) {
            throw std::runtime_error(fmt::format("MCAP file {} is truncated: {} bytes at offset {} run past its end", path.string(), size, offset));
        }
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
        if(!file) throw std::runtime_error(fmt::format("Failed to read {} at offset {}", path.string(), offset));
    }

    // Reads the top-level record at `position` into `record`; returns its opcode and moves on. In a
    // file cut short, the record the cut runs through is the end of the walk: nothing (and the walk
    // ends there); in a whole file it is a corrupt length.
    std::optional<std::uint8_t> readRecord() {
        if(cutShort && fileSize - position < RecordPrefixSize) return cutHere();
        std::uint8_t prefix[RecordPrefixSize];
        readAt(position, prefix, RecordPrefixSize);
        const std::uint64_t length = readLE(prefix + 1, 8);
        const std::uint64_t start = position + RecordPrefixSize;
        if(length > fileSize - start) {
            if(cutShort) return cutHere();
            throw std::runtime_error(
                fmt::format("MCAP file {} is truncated: record 0x{:02x} at offset {} claims {} bytes", path.string(), prefix[0], position, length));
        }
        record.resize(static_cast<std::size_t>(length));
        if(length > 0) readAt(start, record.data(), length);
        position = start + length;
        return prefix[0];
    }

    std::nullopt_t cutHere() {
        ended = true;
        return std::nullopt;
    }

    void addSchema(Cursor& c) {
        Schema schema;
        schema.id = c.u16();
        schema.name = c.str();
        schema.encoding = c.str();
        const std::uint64_t size = c.u32();
        const auto* data = c.bytes(size);
        schema.data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        if(schema.id == 0) throw std::runtime_error("Corrupt MCAP schema record: id 0 is reserved");
        schemas[schema.id] = std::move(schema);
    }

    void addChannel(Cursor& c) {
        Channel channel;
        channel.id = c.u16();
        channel.schemaId = c.u16();
        channel.topic = c.str();
        channel.messageEncoding = c.str();
        const std::uint64_t mapSize = c.u32();
        Cursor map(c.bytes(mapSize), mapSize, "channel metadata");
        while(map.remaining() > 0) {
            auto key = map.str();
            channel.metadata[key] = map.str();
        }
        channels[channel.id] = std::move(channel);
    }

    MessageView message(const std::uint8_t* data, std::uint64_t size) {
        if(size < MessageFixedSize) throw std::runtime_error("Corrupt MCAP message record: shorter than its fixed fields");
        Cursor c(data, size, "message");
        MessageView view;
        view.message.channelId = c.u16();
        view.message.sequence = c.u32();
        view.message.logTime = c.u64();
        view.message.publishTime = c.u64();
        view.message.dataSize = c.remaining();
        view.message.data = data + c.position();
        const auto channel = channels.find(view.message.channelId);
        if(channel == channels.end()) throw std::runtime_error(fmt::format("MCAP message on unknown channel {}", view.message.channelId));
        view.channel = &channel->second;
        if(channel->second.schemaId != 0) {
            const auto schema = schemas.find(channel->second.schemaId);
            if(schema == schemas.end()) {
                throw std::runtime_error(fmt::format("MCAP channel {} names unknown schema {}", channel->second.id, channel->second.schemaId));
            }
            view.schema = &schema->second;
        }
        return view;
    }

    void decompressChunk() {
        Cursor c(record.data(), record.size(), "chunk");
        c.u64();  // message start time
        c.u64();  // message end time
        const std::uint64_t uncompressedSize = c.u64();
        const std::uint32_t expectedCrc = c.u32();
        const std::string compression = c.str();
        const std::uint64_t recordsSize = c.u64();
        const auto* records = c.bytes(recordsSize);
        if(uncompressedSize > MaxChunkUncompressed) {
            throw std::runtime_error(fmt::format("MCAP chunk of {} uncompressed bytes is larger than this reader accepts", uncompressedSize));
        }
        if(compression.empty()) {
            if(recordsSize != uncompressedSize) {
                throw std::runtime_error(fmt::format("Corrupt MCAP chunk: {} record bytes, {} declared", recordsSize, uncompressedSize));
            }
            chunk.assign(records, records + recordsSize);
        } else if(compression == "lz4") {
            // LZ4 makes at most 255 bytes of each byte it reads (a match length goes up by 255 per
            // byte), so a chunk that claims more cannot be whole: refuse it before taking the memory
            // (a file of a few kilobytes could otherwise make the reader allocate 4 GiB).
            if(uncompressedSize > 255 * recordsSize + 1024) {
                throw std::runtime_error(
                    fmt::format("Corrupt MCAP chunk: {} uncompressed bytes cannot come from {} LZ4 bytes", uncompressedSize, recordsSize));
            }
            chunk.resize(static_cast<std::size_t>(uncompressedSize));
            if(!decompressor) {
                LZ4F_dctx* context = nullptr;
                const size_t status = LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
                if(LZ4F_isError(status)) throw std::runtime_error(fmt::format("LZ4 context: {}", LZ4F_getErrorName(status)));
                decompressor.reset(context);
            }
            LZ4F_resetDecompressionContext(decompressor.get());
            std::uint64_t in = 0;
            std::uint64_t out = 0;
            size_t hint = 1;
            while(hint != 0) {
                size_t inSize = static_cast<size_t>(recordsSize - in);
                size_t outSize = static_cast<size_t>(uncompressedSize - out);
                if(inSize == 0) throw std::runtime_error("Corrupt MCAP chunk: LZ4 frame ends early");
                hint = LZ4F_decompress(decompressor.get(), chunk.data() + out, &outSize, records + in, &inSize, nullptr);
                if(LZ4F_isError(hint)) throw std::runtime_error(fmt::format("Corrupt MCAP chunk: LZ4 {}", LZ4F_getErrorName(hint)));
                in += inSize;
                out += outSize;
                if(inSize == 0 && outSize == 0 && hint != 0) throw std::runtime_error("Corrupt MCAP chunk: LZ4 frame makes no progress");
            }
            if(out != uncompressedSize) {
                throw std::runtime_error(fmt::format("Corrupt MCAP chunk: {} bytes decompressed, {} declared", out, uncompressedSize));
            }
        } else {
            throw std::runtime_error(fmt::format("Unsupported MCAP chunk compression: {}", compression));
        }
        if(expectedCrc != 0) {
            const std::uint32_t crc = crc32Of(0, chunk.data(), chunk.size());
            if(crc != expectedCrc) throw std::runtime_error(fmt::format("MCAP chunk CRC mismatch: stored {:08x}, computed {:08x}", expectedCrc, crc));
        }
        chunkPosition = 0;
    }

    // The next message inside the chunk being walked, handling its schema and channel records.
    std::optional<MessageView> nextInChunk() {
        while(chunkPosition < chunk.size()) {
            if(chunk.size() - chunkPosition < RecordPrefixSize) throw std::runtime_error("Corrupt MCAP chunk: record prefix runs past its end");
            const std::uint8_t opcode = chunk[chunkPosition];
            const std::uint64_t length = readLE(chunk.data() + chunkPosition + 1, 8);
            const std::uint64_t start = chunkPosition + RecordPrefixSize;
            if(length > chunk.size() - start) throw std::runtime_error("Corrupt MCAP chunk: record runs past its end");
            chunkPosition = start + length;
            const std::uint8_t* content = chunk.data() + start;
            if(opcode == OpMessage) return message(content, length);
            Cursor c(content, length, opcode == OpSchema ? "schema" : "channel");
            if(opcode == OpSchema) addSchema(c);
            if(opcode == OpChannel) addChannel(c);
        }
        chunk.clear();
        chunkPosition = 0;
        return std::nullopt;
    }
};

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
Reader::~Reader() = default;

bool Reader::isOpen() const {
    return impl_->file.is_open();
}

bool Reader::endsEarly() const {
    return impl_->cutShort;
}

const std::string& Reader::profile() const {
    return impl_->profile;
}

const std::string& Reader::library() const {
    return impl_->library;
}

void Reader::open(const std::filesystem::path& path) {
    auto fresh = std::make_unique<Impl>();
    fresh->path = path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if(ec) throw std::runtime_error(fmt::format("{}: {}", path.string(), ec.message()));
    fresh->fileSize = size;
    fresh->file.open(path, std::ios::binary);
    if(!fresh->file) throw std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));

    std::array<std::uint8_t, 8> magic{};
    if(size < Magic.size() + RecordPrefixSize) {
        throw std::runtime_error(fmt::format("MCAP file {} is truncated: {} bytes", path.string(), size));
    }
    fresh->readAt(0, magic.data(), magic.size());
    if(magic != Magic) throw std::runtime_error(fmt::format("{} is not an MCAP file (no magic at its start)", path.string()));
    // The data section is read in file order: a file without its closing magic (a writer that was
    // killed, a copy cut short) still gives every record that lies whole before the cut.
    if(size < 2 * Magic.size() + RecordPrefixSize) {
        fresh->cutShort = true;
    } else {
        fresh->readAt(size - Magic.size(), magic.data(), magic.size());
        fresh->cutShort = magic != Magic;
    }

    fresh->position = Magic.size();
    const auto header = fresh->readRecord();
    if(!header) throw std::runtime_error(fmt::format("MCAP file {} is truncated: it ends inside its header", path.string()));
    if(*header != OpHeader) throw std::runtime_error(fmt::format("MCAP file {} does not start with a header record", path.string()));
    Cursor headerFields(fresh->record.data(), fresh->record.size(), "header");
    fresh->profile = headerFields.str();
    fresh->library = headerFields.str();
    fresh->dataStart = fresh->position;
    impl_ = std::move(fresh);
}

std::optional<MessageView> Reader::next() {
    auto& r = *impl_;
    if(!isOpen()) throw std::runtime_error("MCAP reader not open");
    if(!r.chunk.empty()) {
        if(auto view = r.nextInChunk()) return view;
    }
    while(!r.ended) {
        if(!r.cutShort && r.position >= r.fileSize - Magic.size()) {
            throw std::runtime_error(fmt::format("MCAP file {} is truncated: its data section has no end record", r.path.string()));
        }
        const auto opcode = r.readRecord();
        if(!opcode) break;
        switch(*opcode) {
            case OpSchema: {
                Cursor c(r.record.data(), r.record.size(), "schema");
                r.addSchema(c);
                break;
            }
            case OpChannel: {
                Cursor c(r.record.data(), r.record.size(), "channel");
                r.addChannel(c);
                break;
            }
            case OpMessage:
                return r.message(r.record.data(), r.record.size());
            case OpChunk:
                r.decompressChunk();
                if(auto view = r.nextInChunk()) return view;
                break;
            case OpDataEnd:
            case OpFooter:
                r.ended = true;
                break;
            default:
                break;  // indexes, attachments, metadata: not needed for a walk in file order
        }
    }
    return std::nullopt;
}

void Reader::restart() {
    auto& r = *impl_;
    if(!isOpen()) throw std::runtime_error("MCAP reader not open");
    r.position = r.dataStart;
    r.ended = false;
    r.chunk.clear();
    r.chunkPosition = 0;
}

void Reader::close() {
    impl_->file.close();
}

std::uint64_t countMessages(const std::filesystem::path& path, bool* endsEarly) {
    Reader reader;
    reader.open(path);
    std::uint64_t messages = 0;
    while(reader.next()) ++messages;
    if(endsEarly != nullptr) *endsEarly = reader.endsEarly();
    return messages;
}

}  // namespace mcap
}  // namespace zel
