// Frames in and out of the image manipulation engine for the tests: packed planes in, plane views out.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/node/host/manip/ImageManipOperations.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace maniptest {

using Type = zel::ImgFrame::Type;

/// A frame whose payload is the planes given, packed one after the other (rows of their own width).
inline std::shared_ptr<zel::ImgFrame> frameOf(Type type, const std::vector<cv::Mat>& planes) {
    auto frame = std::make_shared<zel::ImgFrame>();
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;
    for(const auto& p : planes) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        const cv::Mat packed = p.isContinuous() ? p : p.clone();
        bytes.insert(bytes.end(), packed.data, packed.data + packed.total() * packed.elemSize());
    }
    frame->setData(std::move(bytes));
    frame->setType(type);
    frame->fb.width = static_cast<std::uint32_t>(planes[0].cols);
    frame->fb.height = static_cast<std::uint32_t>(planes[0].rows);
    frame->fb.stride = static_cast<std::uint32_t>(planes[0].cols * planes[0].elemSize());
    frame->fb.p1Offset = 0;
    frame->fb.p2Offset = offsets.size() > 1 ? offsets[1] : 0;
    frame->fb.p3Offset = offsets.size() > 2 ? offsets[2] : 0;
    frame->transformation.setSize(planes[0].cols, planes[0].rows);
    frame->transformation.setSourceSize(planes[0].cols, planes[0].rows);
    return frame;
}

struct Output {
    std::shared_ptr<zel::impl::_ImageManipMemory> memory;
    zel::impl::FrameSpecs layout;
    zel::ImgFrame frame;
    std::uint64_t size = 0;

    /// Plane `index` (0-based) of the output as a view.
    cv::Mat plane(int index, int cvType, int width, int height) const {
        const std::uint32_t offset = index == 0 ? layout.p1Offset : index == 1 ? layout.p2Offset : layout.p3Offset;
        const std::uint32_t stride = index == 0 ? layout.p1Stride : index == 1 ? layout.p2Stride : layout.p3Stride;
        return cv::Mat(height, width, cvType, memory->getData().data() + offset, stride);
    }
};

/// Builds an engine for `config` and runs it on `frame`; the output is sized as the engine says.
inline Output run(const zel::ImageManipConfig& config, const zel::ImgFrame& frame, zel::impl::ImageManipEngine* engine = nullptr) {
    std::unique_ptr<zel::impl::ImageManipEngine> own;
    if(engine == nullptr) {
        own = std::make_unique<zel::impl::ImageManipEngine>(zel::ImageManipProperties{}, nullptr);
        engine = own.get();
    }
    Output out;
    out.size = engine->build(config, frame);
    if(out.size == 0) {
        // An empty chain: the node passes the input on; so does this helper.
        const auto bytes = frame.getData();
        out.memory = std::make_shared<zel::impl::_ImageManipMemory>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), out.memory->getData().data());
        out.frame.setMetadata(frame);
        out.layout = zel::impl::getSrcFrameSpecs(frame.fb);
        return out;
    }
    out.memory = std::make_shared<zel::impl::_ImageManipMemory>(out.size);
    auto source = std::make_shared<zel::ConvertedOffsetMemory>(frame.data);
    engine->apply(source, out.memory);
    engine->setOutputMetadata(frame, out.frame);
    out.layout = zel::impl::getDstFrameSpecs(out.frame.getWidth(), out.frame.getHeight(), out.frame.getType());
    return out;
}

/// A deterministic noise image.
inline cv::Mat noise(int width, int height, int cvType, int seed) {
    cv::Mat m(height, width, cvType);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(cvType) == CV_16U ? 65535 : 256);
    return m;
}

/// Largest absolute difference of two images of the same shape.
inline double maxDiff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

}  // namespace maniptest
