// Image manipulation on the emulated device: ImageManip runs the library's manipulation engine,
// Warp expands its mesh asset to full remap tables. Both are thin adapters from ports to engines.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "nodes/Runners.hpp"
#include "pipeline/node/host/manip/ImageManipLoop.hpp"
#include "pipeline/node/host/manip/ImageManipOperations.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/ImageManipProperties.hpp"
#include "zelvio/properties/WarpProperties.hpp"

namespace zel {
namespace emulator {
namespace {

// The ports of the emulated ImageManip as the shared loop reads them. Its pass sections (reads,
// sends) are reported by the runner itself, so the loop's block events are no-ops here. Each port
// counts the messages it hands out, so that the runner tells one configuration from the next.
struct ManipPort {
    std::shared_ptr<MessageQueue> queue;
    bool waitForMessage = false;
    std::uint64_t taken = 0;

    bool getWaitForMessage() const {
        return waitForMessage;
    }
    template <typename T>
    std::shared_ptr<T> get() {
        return counted(queue->get<T>());
    }
    template <typename T>
    std::shared_ptr<T> tryGet() {
        return counted(queue->tryGet<T>());
    }

   private:
    template <typename T>
    std::shared_ptr<T> counted(std::shared_ptr<T> message) {
        if(message) ++taken;
        return message;
    }
};

struct NoSection {
    void end() {}
};

class ImageManipRunner final : public ThreadedRunner {
   public:
    ImageManipRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec), node_(*this) {
        properties_ = decodeProperties<ImageManipProperties>(spec);
        node_.properties.outputFrameSize = properties_.outputFrameSize;
        node_.inputConfig.queue = declareInput("", "inputConfig", true, 3);
        node_.inputConfig.waitForMessage = spec.waitsForMessage("", "inputConfig");
        node_.inputImage.queue = declareInput("", "inputImage", true, 3);
        declareOutput("", "out");
    }

   private:
    // What the loop needs of a node, over this runner's queues and sends.
    struct Node {
        struct Out {
            ImageManipRunner& runner;
            void send(const std::shared_ptr<ImgFrame>& frame) {
                runner.send({"", "out"}, frame);
            }
        };
        struct Properties {
            std::int32_t outputFrameSize = 0;
        };
        explicit Node(ImageManipRunner& runner) : runner(runner), out{runner} {}
        bool mainLoop() {
            return runner.running();
        }
        NoSection inputBlockEvent() {
            return {};
        }
        NoSection outputBlockEvent() {
            return {};
        }
        ImageManipRunner& runner;
        ManipPort inputConfig;
        ManipPort inputImage;
        Out out;
        Properties properties;
    };

    void loop() override {
        // The configuration in force survives an engine error; the device goes on with the next frame.
        ImageManipConfig current = properties_.initialConfig;
        const auto logger = spdlog::default_logger();
        // A configuration the engine refuses is refused for every frame it meets: the warning is
        // given once, and again only for a configuration that came after it.
        std::optional<std::uint64_t> warnedAt;
        for(;;) {
            impl::ImageManipEngine engine(properties_, nullptr);
            try {
                impl::loop(
                    node_,
                    current,
                    logger,
                    [](auto, auto, auto, auto) {},
                    [&engine, &current](const ImageManipConfig& config, const ImgFrame& frame) {
                        current = config;
                        return engine.build(config, frame);
                    },
                    engine);
                return;
            } catch(const MessageQueue::QueueException&) {
                throw;
            } catch(const std::exception& e) {
                if(warnedAt == node_.inputConfig.taken) continue;
                warnedAt = node_.inputConfig.taken;
                spdlog::warn("ImageManip (id {}): frames skipped until the next configuration: {}", spec_.id, e.what());
            }
        }
    }

    ImageManipProperties properties_;
    Node node_;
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
        // The maps hold a source position for every output pixel: made for any size asked, an
        // output of 100,000 pixels square took 80 GB and ended the device.
        if(properties_.outputWidth > MaxPictureSide || properties_.outputHeight > MaxPictureSide) {
            throw std::runtime_error("node Warp (id " + std::to_string(spec.id) + ") asks for an output of " + std::to_string(properties_.outputWidth) + " x "
                                     + std::to_string(properties_.outputHeight) + ", larger than the device warps into (" + std::to_string(MaxPictureSide) + " x "
                                     + std::to_string(MaxPictureSide) + ")");
        }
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
        expandMesh(properties_.outputWidth, properties_.outputHeight);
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
    // The mesh spans the output: its first and last points sit on the first and last output pixels
    // of each row and column, and every output pixel takes the bilinear blend of the four mesh
    // points around it. (A resize of the mesh would sample it at pixel-area centres and hold the
    // edge points flat over half a mesh cell, so even a mesh of the frame's corners would not give
    // the frame back.) Computed in double: remap's own interpolation keeps only 1/32 of a cell.
    void expandMesh(int outputWidth, int outputHeight) {
        mapX_.create(outputHeight, outputWidth, CV_32F);
        mapY_.create(outputHeight, outputWidth, CV_32F);
        const int w = meshX_.cols, h = meshX_.rows;
        const auto cell = [](int pixel, int pixels, int points, int& first, double& fraction) {
            const double at = pixels > 1 ? static_cast<double>(pixel) * (points - 1) / (pixels - 1) : 0.0;
            first = std::min(static_cast<int>(at), points - 2);
            fraction = at - first;
        };
        for(int y = 0; y < outputHeight; ++y) {
            int r = 0;
            double fy = 0.0;
            cell(y, outputHeight, h, r, fy);
            for(int x = 0; x < outputWidth; ++x) {
                int c = 0;
                double fx = 0.0;
                cell(x, outputWidth, w, c, fx);
                const auto blend = [&](const cv::Mat& mesh) {
                    const double top = (1.0 - fx) * mesh.at<float>(r, c) + fx * mesh.at<float>(r, c + 1);
                    const double bottom = (1.0 - fx) * mesh.at<float>(r + 1, c) + fx * mesh.at<float>(r + 1, c + 1);
                    return static_cast<float>((1.0 - fy) * top + fy * bottom);
                };
                mapX_.at<float>(y, x) = blend(meshX_);
                mapY_.at<float>(y, x) = blend(meshY_);
            }
        }
    }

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
