// Image manipulation on the emulated device: ImageManip runs the library's manipulation engine,
// Warp expands its mesh asset to full remap tables. Both are thin adapters from ports to engines.
#include <cstring>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/manip/ImageManipOperations.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/ImageManipProperties.hpp"
#include "zelvio/properties/WarpProperties.hpp"

namespace zel {
namespace emulator {
namespace {

class ImageManipRunner final : public ThreadedRunner {
   public:
    ImageManipRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<ImageManipProperties>(spec);
        config_ = declareInput("", "inputConfig", true, 3);
        in_ = declareInput("", "inputImage", true, 3);
        declareOutput("", "out");
    }

   private:
    void loop() override {
        auto engine = std::make_unique<impl::ImageManipEngine>(properties_, nullptr);
        ImageManipConfig config = properties_.initialConfig;
        while(running()) {
            const auto frame = in_->get<ImgFrame>();
            if(!frame) continue;
            // A configuration that came before the frame applies to it.
            while(const auto next = config_->tryGet<ImageManipConfig>()) config = *next;
            try {
                const std::uint64_t size = engine->build(config, *frame);
                if(size == 0) {
                    send({"", "out"}, frame);
                    continue;
                }
                if(properties_.outputFrameSize < 0 || size > static_cast<std::uint64_t>(properties_.outputFrameSize)) {
                    spdlog::warn("ImageManip (id {}): output of {} bytes is larger than the maximum output frame size {}", spec_.id, size, properties_.outputFrameSize);
                    continue;
                }
                auto output = std::make_shared<ImgFrame>();
                output->data = std::make_shared<impl::_ImageManipMemory>(size);
                engine->apply(std::make_shared<ConvertedOffsetMemory>(frame->data), std::make_shared<ConvertedOffsetMemory>(output->data));
                engine->setOutputMetadata(*frame, *output);
                send({"", "out"}, output);
            } catch(const std::exception& e) {
                // The device keeps running; the engine is rebuilt from scratch for the next frame.
                spdlog::warn("ImageManip (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
                engine = std::make_unique<impl::ImageManipEngine>(properties_, nullptr);
            }
        }
    }

    ImageManipProperties properties_;
    std::shared_ptr<MessageQueue> config_;
    std::shared_ptr<MessageQueue> in_;
};

class WarpRunner final : public ThreadedRunner {
   public:
    WarpRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec) {
        properties_ = decodeProperties<WarpProperties>(spec);
        in_ = declareInput("", "inputImage", true, 8);
        declareOutput("", "out");
        const auto mesh = nodeAsset(context, spec.id, properties_.meshUri);
        const int w = properties_.meshWidth, h = properties_.meshHeight;
        const std::uint64_t stride = (static_cast<std::uint64_t>(w > 0 ? w : 0) * 8 + 15) / 16 * 16;
        if(!mesh || w < 2 || h < 2 || mesh->size() < stride * static_cast<std::uint64_t>(h)) {
            throw std::runtime_error("node Warp (id " + std::to_string(spec.id) + ") has no usable mesh");
        }
        if(properties_.outputWidth <= 0 || properties_.outputHeight <= 0) throw std::runtime_error("node Warp (id " + std::to_string(spec.id) + ") has no output size");
        meshX_ = cv::Mat(h, w, CV_32F);
        meshY_ = cv::Mat(h, w, CV_32F);
        for(int r = 0; r < h; ++r) {
            for(int c = 0; c < w; ++c) {
                // Entries are (y, x) pairs.
                const std::uint8_t* entry = mesh->data() + r * stride + 8 * static_cast<std::uint64_t>(c);
                std::memcpy(&meshY_.at<float>(r, c), entry, sizeof(float));
                std::memcpy(&meshX_.at<float>(r, c), entry + 4, sizeof(float));
            }
        }
        const cv::Size size(properties_.outputWidth, properties_.outputHeight);
        cv::resize(meshX_, mapX_, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(meshY_, mapY_, size, 0, 0, cv::INTER_LINEAR);
        switch(properties_.interpolation) {
            case Interpolation::BICUBIC:
                interpolation_ = cv::INTER_CUBIC;
                break;
            case Interpolation::NEAREST_NEIGHBOR:
                interpolation_ = cv::INTER_NEAREST;
                break;
            default:
                interpolation_ = cv::INTER_LINEAR;
                break;
        }
    }

   private:
    void loop() override {
        while(running()) {
            const auto frame = in_->get<ImgFrame>();
            if(!frame) continue;
            try {
                cv::Mat picture = frame->getCvFrame();
                cv::Mat warped;
                cv::remap(picture, warped, mapX_, mapY_, interpolation_, cv::BORDER_CONSTANT);
                auto output = std::make_shared<ImgFrame>();
                output->setMetadata(*frame);
                const auto type = picture.channels() == 3 ? ImgFrame::Type::BGR888i : picture.depth() == CV_16U ? ImgFrame::Type::RAW16 : ImgFrame::Type::GRAY8;
                output->setCvFrame(warped, type);
                output->transformation.setSize(static_cast<std::size_t>(warped.cols), static_cast<std::size_t>(warped.rows));
                send({"", "out"}, output);
            } catch(const std::exception& e) {
                spdlog::warn("Warp (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
            }
        }
    }

    WarpProperties properties_;
    std::shared_ptr<MessageQueue> in_;
    cv::Mat meshX_, meshY_, mapX_, mapY_;
    int interpolation_ = cv::INTER_LINEAR;
};

}  // namespace

void addManipRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["ImageManip"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ImageManipRunner>(spec, context); };
    factories["Warp"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<WarpRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
