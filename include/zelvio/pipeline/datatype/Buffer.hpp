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

/// The base of every message: a payload of bytes (in process memory or shared memory) with a sequence number
/// and three timestamps (host clock, device clock, system clock). Use it directly to send raw bytes between
/// nodes.
class Buffer : public ADatatype {
   public:
    /// A time on the host's steady clock, to which device times are converted.
    using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    /// A time on the system (wall) clock.
    using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    /// What a visualizer publishes for this message; the empty alternative means the message itself.
    using VisualizationMessage = std::variant<std::shared_ptr<ImgAnnotations>, std::shared_ptr<ImgFrame>, std::monostate>;

    /// An empty message stamped with the present host time.
    Buffer();
    /// `size` zero bytes in process memory.
    explicit Buffer(std::size_t size);
    /// The payload becomes the shared memory of descriptor `fd`, which it owns from now on.
    explicit Buffer(long fd);
    /// As Buffer(long), with the file first set to `size` bytes.
    Buffer(long fd, std::size_t size);
    ~Buffer() override = default;

    /// Copies the bytes over the present memory when it can hold them (the payload then has exactly
    /// these bytes), else into new in-process memory.
    void setData(const std::vector<std::uint8_t>& data);
    /// Takes the vector's storage without copying; the caller's vector is left empty.
    void setData(std::vector<std::uint8_t>&& data);
    /// Makes the shared memory of descriptor `fd` the payload; the message owns it from now on.
    void setData(long fd);
    /// The payload, writable.
    span<std::uint8_t> getData();
    /// The payload.
    span<const std::uint8_t> getData() const;
    /// The bytes a recording stores for this message (the payload, unless a message type says otherwise).
    virtual span<const std::uint8_t> getRecordData() const;

    /// When the data was captured, on the host's steady clock (device time converted with the clock
    /// synchronisation).
    SteadyTimePoint getTimestamp() const;
    /// Sets the host-clock time.
    Buffer& setTimestamp(SteadyTimePoint timestamp);
    /// When the data was captured, on the device's own clock.
    SteadyTimePoint getTimestampDevice() const;
    /// Sets the device-clock time.
    Buffer& setTimestampDevice(SteadyTimePoint timestamp);
    /// When the data was captured, on the system clock, when the device gave one.
    std::optional<SystemTimePoint> getTimestampSystem() const;
    /// Sets the system-clock time.
    Buffer& setTimestampSystem(std::optional<SystemTimePoint> timestamp);
    /// The message's number in its stream: consecutive numbers show no message was lost.
    std::int64_t getSequenceNum() const;
    /// Sets the sequence number.
    Buffer& setSequenceNum(std::int64_t sequenceNum);
    /// Copies sequence number and timestamps; a null source does nothing.
    void setBufferMetadataFrom(const Buffer* other);
    /// Copies sequence number and timestamps from `other`; a null source does nothing.
    void setBufferMetadataFrom(const std::shared_ptr<Buffer>& other);

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag.
    DatatypeEnum getDatatype() const override;
    /// What the visualizer shows for this message: an annotation, a frame, or the message itself.
    virtual VisualizationMessage getVisualizationMessage() const;

    /// The message's number in its stream.
    std::int64_t sequenceNum = 0;
    /// Capture time on the host clock.
    Timestamp ts;
    /// Capture time on the device clock.
    Timestamp tsDevice;
    /// Capture time on the system clock, when known.
    std::optional<Timestamp> tsSystem;

    NOP_STRUCTURE(Buffer, sequenceNum, ts, tsDevice, tsSystem);

   protected:
    /// An empty message whose payload is `payload` (see ADatatype(std::shared_ptr<Memory>)).
    explicit Buffer(std::shared_ptr<Memory> payload) noexcept : ADatatype(std::move(payload)) {}
};

}  // namespace zel
