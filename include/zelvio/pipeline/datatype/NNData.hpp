// Raw network output: named tensors in one byte payload, each described by a TensorInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xtensor/xarray.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/TensorInfo.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {

/// The output of a neural network: named tensors (their shapes, element types, storage orders and
/// quantisation in `tensors`) over one payload. getTensor() gives a tensor as an xtensor array; a host node
/// can also build one with emplaceTensor() to feed a network.
class NNData : public Buffer, public ProtoSerializable {
   public:
    /// An empty message without tensors.
    NNData() = default;
    /// Starts with `size` zero bytes of payload; the first tensor added goes after them.
    explicit NNData(std::size_t size);
    /// Releases the payload.
    ~NNData() override;

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (NNData).
    DatatypeEnum getDatatype() const override;

    /// Appends a slot (the tensor's byte size rounded up to 64) at the end of the payload, sets
    /// `tensor.offset`, stores a copy of the description and returns a writable view of the tensor's
    /// bytes (valid until the payload is resized again). Throws std::runtime_error when the size
    /// cannot be derived or does not fit the 32-bit offset and size fields.
    span<std::uint8_t> emplaceTensor(TensorInfo& tensor);

    /// The description of the tensor `name`; empty when there is none.
    std::optional<TensorInfo> getTensorInfo(const std::string& name) const;
    /// Copies the description of the tensor `name` into `out`; false when there is none.
    bool getLayer(const std::string& name, TensorInfo& out) const;
    /// Whether a tensor `name` exists.
    bool hasLayer(const std::string& name) const;
    /// The descriptions of every tensor.
    std::vector<TensorInfo> getAllLayers() const;
    /// The names of every tensor, in order.
    std::vector<std::string> getAllLayerNames() const;
    /// Copies the element type of the tensor `name` into `out`; false when there is none.
    bool getLayerDatatype(const std::string& name, TensorInfo::DataType& out) const;
    /// Throws std::runtime_error "Tensor does not exist".
    TensorInfo::DataType getTensorDatatype(const std::string& name);
    /// The element type of the first tensor; throws when the message has none.
    TensorInfo::DataType getFirstTensorDatatype();

    /// The first tensor called `name` as a row-major array shaped by its dims, converted to T and,
    /// when `dequantize` is set and the tensor is quantized, mapped through (q - qpZp) * qpScale.
    /// The description is checked against the payload first: a tensor that does not fit is an error.
    template <typename T>
    xt::xarray<T> getTensor(const std::string& name, bool dequantize = false);
    /// As above, then brought from the tensor's storage order into `order` (see changeStorageOrder).
    template <typename T>
    xt::xarray<T> getTensor(const std::string& name, TensorInfo::StorageOrder order, bool dequantize = false);

    /// IEEE 754 binary32 to binary16, round to nearest even; NaNs become the quiet NaN 0x7E00.
    static std::uint16_t fp32_to_fp16(float value);
    /// Exact widening of binary16 bits.
    static float fp16_to_fp32(std::uint16_t bits);

    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    ProtoSerializable::SchemaPair serializeSchema() const override;

    /// The descriptions of the tensors in the payload.
    std::vector<TensorInfo> tensors;
    /// How many inputs the network ran on at once.
    std::uint32_t batchSize = 0;
    /// The transformation of the frame the network ran on, so results can be mapped back to it.
    std::optional<ImgTransformation> transformation;

    NOP_STRUCTURE(NNData, sequenceNum, ts, tsDevice, tsSystem, tensors, batchSize, transformation);
};

/// The float form of getTensor(name, dequantize), which the other element types are made from.
template <>
xt::xarray<float> NNData::getTensor<float>(const std::string& name, bool dequantize);
/// The float form of getTensor(name, order, dequantize).
template <>
xt::xarray<float> NNData::getTensor<float>(const std::string& name, TensorInfo::StorageOrder order, bool dequantize);

/// Rearranges a tensor from one storage order into another by the dimension letters of the two
/// orders: axes the target lacks are dropped (they must have size 1), axes the source lacks are added
/// with size 1, and the axes are permuted into the target's order. The tensor's rank must equal the
/// number of letters of `from`. Throws std::runtime_error when the orders cannot be matched.
xt::xarray<float> changeStorageOrder(const xt::xarray<float>& tensor, TensorInfo::StorageOrder from, TensorInfo::StorageOrder to);
/// In-place form of changeStorageOrder.
void convertStorageOrder(xt::xarray<float>& tensor, TensorInfo::StorageOrder from, TensorInfo::StorageOrder to);

}  // namespace zel
