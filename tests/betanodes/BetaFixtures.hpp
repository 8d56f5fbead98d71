// Fixtures of the beta parser node tests: hand-built tensor messages in every storage form, heads
// and archives (packed by GNU tar), a probe on a node's own logger, and the numpy oracle.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "betautil/NumpyOracle.hpp"
#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace test {

/// One tensor as it is stored: values in storage order, written in `type` (quantised through
/// scale and zero point when given) at a payload offset that is not 0.
struct Tensor {
    std::string name;
    std::vector<std::uint32_t> dims;
    std::vector<float> values;
    TensorInfo::DataType type = TensorInfo::DataType::FP32;
    TensorInfo::StorageOrder order = TensorInfo::StorageOrder::NCHW;
    float scale = 1.0f;
    float zeroPoint = 0.0f;
};

inline void addTensor(NNData& data, const Tensor& tensor) {
    TensorInfo info;
    info.name = tensor.name;
    info.dims = tensor.dims;
    info.numDimensions = static_cast<std::uint32_t>(tensor.dims.size());
    info.dataType = tensor.type;
    info.order = tensor.order;
    info.quantization = tensor.scale != 1.0f || tensor.zeroPoint != 0.0f;
    info.qpScale = tensor.scale;
    info.qpZp = tensor.zeroPoint;
    const std::uint32_t size = static_cast<std::uint32_t>(TensorInfo::getDataTypeSize(tensor.type));
    info.strides.assign(tensor.dims.size(), 0);
    std::uint32_t stride = size;
    for(std::size_t i = tensor.dims.size(); i-- > 0;) {
        info.strides[i] = stride;
        stride *= tensor.dims[i];
    }
    auto bytes = data.emplaceTensor(info);
    for(std::size_t i = 0; i < tensor.values.size(); ++i) {
        float value = tensor.values[i];
        if(info.quantization) value = std::round(value / tensor.scale + tensor.zeroPoint);
        std::uint8_t* at = bytes.data() + i * size;
        switch(tensor.type) {
            case TensorInfo::DataType::FP16: {
                const auto half = NNData::fp32_to_fp16(value);
                std::memcpy(at, &half, 2);
                break;
            }
            case TensorInfo::DataType::U8F:
                *at = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, value)));
                break;
            default:
                std::memcpy(at, &value, 4);
                break;
        }
    }
}

/// A message with the tensors (the first behind 16 leading bytes), a sequence number and a transformation.
inline std::shared_ptr<NNData> message(const std::vector<Tensor>& tensors, std::int64_t sequence = 0) {
    auto data = std::make_shared<NNData>(16);
    for(const auto& tensor : tensors) addTensor(*data, tensor);
    data->setSequenceNum(sequence);
    ImgTransformation transformation;
    transformation.setSourceSize(64, 48).setSize(64, 48);
    data->transformation = transformation;
    return data;
}

/// A head of parser `parser` with its outputs (none when `outputs` is null) and metadata object.
inline nn_archive::v1::Head head(const std::string& parser, const nlohmann::json& outputs, const nlohmann::json& metadata = nlohmann::json::object()) {
    nlohmann::json json = {{"parser", parser}, {"metadata", metadata}};
    if(!outputs.is_null()) json["outputs"] = outputs;
    return json.get<nn_archive::v1::Head>();
}

/// An archive made by GNU tar: "config.json" with `heads` (absent when null) and one input, and a dummy model.
inline std::filesystem::path archive(const std::filesystem::path& folder,
                                     const nlohmann::json& heads,
                                     const nlohmann::json& input = {{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, 64, 64}}, {"preprocessing", nlohmann::json::object()}}) {
    std::filesystem::create_directories(folder / "src");
    nlohmann::json model = {{"metadata", {{"name", "net"}, {"path", "net.onnx"}}},
                            {"inputs", nlohmann::json::array({input})},
                            {"outputs", nlohmann::json::array({{{"name", "out"}, {"dtype", "float32"}}})}};
    if(!heads.is_null()) model["heads"] = heads;
    writeText(folder / "src" / "config.json", nlohmann::json{{"config_version", "1.0"}, {"model", model}}.dump());
    writeFile(folder / "src" / "net.onnx", {1, 2, 3});
    const auto path = folder / "net.tar";
    pack(Packer::GnuTar, folder / "src", {"config.json", "net.onnx"}, path);
    return path;
}

/// Collects what a node logs on its own logger; T is the parser with its logger made reachable.
template <typename Parser>
struct Probed : Parser {
    using Parser::Parser;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    void probe() {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        sink->set_pattern("%l %v");
        this->logger->sinks().push_back(sink);
        this->logger->set_level(spdlog::level::trace);
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for(const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    /// Logs a marker and waits for it: every line logged before it is in the sink then.
    void mark() {
        static int serial = 0;
        const std::string text = "probe mark " + std::to_string(++serial);
        this->logger->info(text);
        waitFor(text);
    }
    /// Waits for `n` lines that contain `text` (the logger writes on its own thread).
    bool waitFor(const std::string& text, std::size_t n = 1) const {
        return waitUntil([&] { return count(text) >= n; });
    }
};

/// Float values printed by numpy with repr precision, one per line.
inline std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    std::size_t position = 0;
    while(position < text.size()) {
        std::size_t used = 0;
        try {
            values.push_back(std::stod(text.substr(position), &used));
        } catch(const std::exception&) {
            break;
        }
        position += used;
    }
    return values;
}

}  // namespace test
}  // namespace zel
