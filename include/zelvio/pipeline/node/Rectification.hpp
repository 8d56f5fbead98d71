// Rectifies a pair of image streams from two calibrated cameras into a common stereo geometry with one
// target camera matrix. Depth nodes own one as a child that runs on the device; on the host it
// re-samples with OpenCV.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/RectificationProperties.hpp"

namespace zel {
namespace node {

class Rectification : public DeviceNodeCRTP<DeviceNode, Rectification, RectificationProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Rectification";

    /// One image of a pair: the frame received, the frame to fill (metadata, size and type already
    /// set) and this camera's maps, borrowed for the call.
    struct RemapFrame {
        std::shared_ptr<ImgFrame> input;
        std::shared_ptr<ImgFrame> output;
        const cv::Mat* mapX = nullptr;
        const cv::Mat* mapY = nullptr;
    };

    Rectification();
    explicit Rectification(std::unique_ptr<RectificationProperties> props);
    ~Rectification() override;

    Input input1{*this, {"input1", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Input input2{*this, {"input2", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output passthrough1{*this, {"passthrough1", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthrough2{*this, {"passthrough2", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output output1{*this, {"output1", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output output2{*this, {"output2", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Both outputs get this size; without it each output keeps its input's size.
    Rectification& setOutputSize(unsigned width, unsigned height);
    Rectification& setBackend(RectificationProperties::Backend backend);
    /// Throws std::invalid_argument "Rectification alphaScaling must be finite" for an infinite or NaN value.
    Rectification& setAlphaScaling(float alpha);
    void setRunOnHost(bool runOnHost) {
        runOnHost_ = runOnHost;
    }
    bool runOnHost() const override {
        return runOnHost_;
    }
    /// The host loop: one output pair per input pair, maps rebuilt when an input transformation changes.
    /// Throws std::runtime_error at start for the HW and GPU backends and for a device other than QEL4.
    void run() override;

    /// Fills both outputs; `mapsChanged` says whether the maps were rebuilt for this pair. The default
    /// re-samples the first, then the second.
    virtual void remapPair(const RemapFrame& first, const RemapFrame& second, bool mapsChanged);
    /// Re-samples one image: colour frames keep their type, one-channel frames become RAW8; OpenCV
    /// refuses one-channel inputs wider than 8 bits.
    void remapFrame(const RemapFrame& frame);

   private:
    struct Impl;
    bool runOnHost_ = false;
    std::unique_ptr<Impl> impl_;
};

/// A transformation of the rectified camera: size and source size (width, height), `cameraMatrix` as
/// intrinsics, `extrinsics`, no distortion.
ImgTransformation createRectifiedImgTransformation(const Extrinsics& extrinsics, const cv::Mat& cameraMatrix, unsigned width, unsigned height);
/// The extrinsics' rotation multiplied on the right by the inverse of `rectification`.
std::vector<std::vector<float>> applyRectificationMatrix(const Extrinsics& extrinsics, const cv::Mat& rectification);

}  // namespace node
}  // namespace zel
