// The host node that records a stream of protobuf-capable messages (image frames, encoded frames,
// IMU data, point clouds), whole, into one MCAP file while the pipeline runs.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {
namespace node {

/// How a record node's stop hands what its input still holds to the node's own thread.
class RecordStopHandOff;

class RecordMetadataOnly : public NodeCRTP<ThreadedHostNode, RecordMetadataOnly, true> {
   public:
    static constexpr const char* NAME = "RecordMetadataOnly";

    RecordMetadataOnly();

    /// Image frames, encoded frames, IMU data or point clouds; the first message fixes the kind, and
    /// a message of another kind ends the recording with an error (the file keeps what came before).
    Input input{*this, {"input", "", true, 15, {{DatatypeEnum::Buffer, true}}, false}};

    RecordMetadataOnly& setRecordFile(const std::filesystem::path& path);
    std::filesystem::path getRecordFile() const;
    RecordMetadataOnly& setCompressionLevel(RecordConfig::CompressionLevel level);
    RecordConfig::CompressionLevel getCompressionLevel() const;

    void run() override;
    void onStart() override;
    /// Has the node's thread take what the input still holds when the pipeline stops: those messages
    /// go into the file, after those before them, before it closes.
    void onStop() override;

   private:
    std::shared_ptr<RecordStopHandOff> handOff_;
    std::filesystem::path recordFile_;
    RecordConfig::CompressionLevel compressionLevel_ = RecordConfig::CompressionLevel::DEFAULT;
};

}  // namespace node
}  // namespace zel
