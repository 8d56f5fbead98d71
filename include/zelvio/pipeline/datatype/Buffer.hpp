// The base message: a byte payload with a sequence number and host, device and system timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zelvio/common/Timestamp.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {

class ImgAnnotations;
class ImgFrame;

class Buffer : public ADatatype {
   public:
    using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    /// What a visualizer publishes for this message; the empty alternative means the message itself.
    using VisualizationMessage = std::variant<std::shared_ptr<ImgAnnotations>, std::shared_ptr<ImgFrame>, std::monostate>;

    Buffer();
    /// `size` zero bytes in process memory.
    explicit Buffer(std::size_t size);
    /// The payload becomes the shared memory of descriptor `fd`, which it owns from now on.
    explicit Buffer(long fd);
    /// As Buffer(long), with the file first set to `size` bytes.
    Buffer(long fd, std::size_t size);
    ~Buffer() override;

    /// Copies the bytes over the present memory when it can hold them (the payload then has exactly
    /// these bytes), else into new in-process memory.
    void setData(const std::vector<std::uint8_t>& data);
    /// Takes the vector's storage without copying; the caller's vector is left empty.
    void setData(std::vector<std::uint8_t>&& data);
    void setData(long fd);
    span<std::uint8_t> getData();
    span<const std::uint8_t> getData() const;
    virtual span<const std::uint8_t> getRecordData() const;

    SteadyTimePoint getTimestamp() const;
    Buffer& setTimestamp(SteadyTimePoint timestamp);
    SteadyTimePoint getTimestampDevice() const;
    Buffer& setTimestampDevice(SteadyTimePoint timestamp);
    std::optional<SystemTimePoint> getTimestampSystem() const;
    Buffer& setTimestampSystem(std::optional<SystemTimePoint> timestamp);
    std::int64_t getSequenceNum() const;
    Buffer& setSequenceNum(std::int64_t sequenceNum);
    /// Copies sequence number and timestamps; a null source does nothing.
    void setBufferMetadataFrom(const Buffer* other);
    void setBufferMetadataFrom(const std::shared_ptr<Buffer>& other);

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    virtual VisualizationMessage getVisualizationMessage() const;

    std::int64_t sequenceNum = 0;
    Timestamp ts;
    Timestamp tsDevice;
    std::optional<Timestamp> tsSystem;

    NOP_STRUCTURE(Buffer, sequenceNum, ts, tsDevice, tsSystem);
};

}  // namespace zel
