// Feeds recordings to the MCAP reader: a file walked message by message (twice, with a restart
// between), the byte player that replays a recorded stream with its schema, and the video-size
// query of a metadata recording. The first byte picks the reader. Recordings come in from outside:
// a refusal is an exception; a crash, undefined behaviour, a read outside the file's records or a
// walk that never ends is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Oracle.hpp"
#include "utility/Mcap.hpp"
#include "zelvio/utility/ByteRecorder.hpp"

namespace {

const std::filesystem::path& recordingPath() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-mcap");
    static const std::filesystem::path path = folder.path() / "recording.mcap";
    return path;
}

// A file holds fewer records than bytes: more messages than that means the reader walks in a circle.
void walk(zel::mcap::Reader& reader, std::size_t fileSize) {
    std::size_t count = 0;
    std::size_t total = 0;
    while(const auto view = reader.next()) {
        if(++count > fileSize) std::abort();
        total += view->message.dataSize + (view->channel ? view->channel->topic.size() : 0) + (view->schema ? view->schema->data.size() : 0);
        if(view->message.dataSize > 0 && view->message.data == nullptr) std::abort();
        // Touch the first and last byte so a view past the reader's buffer is caught.
        if(view->message.dataSize > 0) total += view->message.data[0] + view->message.data[view->message.dataSize - 1];
    }
    if(total == static_cast<std::size_t>(-1)) std::abort();
}

void replay(const std::string& path, std::size_t fileSize) {
    zel::utility::BytePlayer player;
    (void)player.init(path);
    std::size_t count = 0;
    while(const auto bytes = player.peek()) {
        if(++count > fileSize) std::abort();
        if(!bytes->empty()) (void)((*bytes)[0] + (*bytes)[bytes->size() - 1]);
        player.advance();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const std::uint8_t kind = data[0] % 3;
    std::ofstream(recordingPath(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    const std::string path = recordingPath().string();
    try {
        if(kind == 0) {
            zel::mcap::Reader reader;
            reader.open(recordingPath());
            (void)reader.profile();
            (void)reader.library();
            try {
                walk(reader, size);
            } catch(const std::exception&) {
            }
            reader.restart();
            walk(reader, size);
        } else if(kind == 1) {
            replay(path, size);
        } else {
            (void)zel::utility::BytePlayer::getVideoSize(path);
        }
    } catch(const std::exception&) {
    }
    return 0;
}
