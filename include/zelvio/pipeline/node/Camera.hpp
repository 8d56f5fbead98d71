// A camera sensor on one board socket, with its image outputs requested on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/SourceNode.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/utility/Pimpl.hpp"

namespace zel {
namespace node {

class ReplayVideo;

/// One camera sensor of the device. Build it on a board socket, then ask for the images you need with
/// requestOutput() (size, type, resize mode, rate): each request becomes an output of its own, scaled and
/// converted on the device. Runs on the device.
class Camera : public DeviceNodeCRTP<DeviceNode, Camera, CameraProperties, true>, public SourceNode {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "Camera";
    /// The output requests and the rules over them.
    class Impl;

    /// A camera node on `device` (the pipeline's master device when created through Pipeline::create()).
    explicit Camera(std::shared_ptr<Device>& device);
    Camera();
    /// A camera node with ready-made properties, for pipelines rebuilt from a schema.
    explicit Camera(std::unique_ptr<CameraProperties> props);
    ~Camera() override;

    /// Controls the camera applies when it starts; copied into the properties by getProperties.
    CameraControl initialControl;

    /// Camera controls (exposure, focus, white balance, ...) sent while the pipeline runs.
    Input inputControl{*this, {"inputControl", "", true, 3, {{DatatypeEnum::CameraControl, false}}, false}};
    /// Frames that stand in for the sensor during replay.
    Input mockIsp{*this, {"mockIsp", "", true, 8, {{DatatypeEnum::ImgFrame, false}}, false}};
    /// The sensor's unprocessed frames (Bayer or mono RAW), before the image processor.
    Output raw{*this, {"raw", "", {{DatatypeEnum::ImgFrame, false}}}};

   private:
    Pimpl<Impl> impl_;

   public:
    /// One output per request, keyed by the request number in decimal ("0", "1", ...).
    OutputMap dynamicOutputs{*this, "dynamicOutputs", {"", "", {{DatatypeEnum::ImgFrame, false}}}};

    /// Binds the node to a connected sensor of its device; AUTO takes the first of CAM_A, CAM_B,
    /// CAM_C present. A resolution must be one of the sensor's modes and a rate within its range.
    std::shared_ptr<Camera> build(CameraBoardSocket boardSocket = CameraBoardSocket::AUTO,
                                  const std::optional<std::pair<std::uint32_t, std::uint32_t>>& sensorResolution = std::nullopt,
                                  std::optional<float> sensorFps = std::nullopt);
    /// build(boardSocket) fed from a replayed video.
    std::shared_ptr<Camera> build(CameraBoardSocket boardSocket, ReplayVideo& replay);
    /// Feeds the node from a replayed video, on the socket the replay recorded.
    std::shared_ptr<Camera> build(ReplayVideo& replay);

    // These need a built node.
    /// The socket the node was built on (AUTO resolved).
    CameraBoardSocket getBoardSocket() const;
    /// The widest frame the sensor gives, in pixels.
    int getMaxWidth() const;
    /// The tallest frame the sensor gives, in pixels.
    int getMaxHeight() const;
    /// The largest requested rate (a range counts by its upper end, a list by its first entry); 30 when none.
    float getMaxRequestedFps() const;
    /// The largest requested size; the sensor's size when none was requested.
    std::uint32_t getMaxRequestedWidth() const;
    /// The largest requested height; the sensor's height when none was requested.
    std::uint32_t getMaxRequestedHeight() const;

    /// How many frames the raw output keeps in its pool (more absorbs slow readers, costs memory).
    std::shared_ptr<Camera> setRawNumFramesPool(int num);
    /// How many frames the raw output's pool keeps.
    int getRawNumFramesPool() const;
    /// The most bytes the raw output's pool may take.
    std::shared_ptr<Camera> setMaxSizePoolRaw(int size);
    /// The most bytes the raw output's pool may take.
    int getMaxSizePoolRaw() const;
    /// How many frames the image processor's output keeps in its pool.
    std::shared_ptr<Camera> setIspNumFramesPool(int num);
    /// How many frames the image processor's pool keeps.
    int getIspNumFramesPool() const;
    /// The most bytes the image processor's pool may take.
    std::shared_ptr<Camera> setMaxSizePoolIsp(int size);
    /// The most bytes the image processor's pool may take.
    int getMaxSizePoolIsp() const;
    /// How many frames each requested output keeps in its pool.
    std::shared_ptr<Camera> setOutputsNumFramesPool(int num);
    /// How many frames each requested output's pool keeps; empty when the device chooses.
    std::optional<int> getOutputsNumFramesPool() const;
    /// The most bytes each requested output's pool may take.
    std::shared_ptr<Camera> setOutputsMaxSizePool(int size);
    /// The most bytes each requested output's pool may take; empty when the device chooses.
    std::optional<int> getOutputsMaxSizePool() const;
    /// Sets the frame counts of the raw, image-processor and requested-output pools at once.
    std::shared_ptr<Camera> setNumFramesPools(int raw, int isp, int outputs);
    /// Sets the byte limits of the raw, image-processor and requested-output pools at once.
    std::shared_ptr<Camera> setMaxSizePools(int raw, int isp, int outputs);
    /// Flips or rotates the sensor's image (horizontal mirror, vertical flip, or both).
    std::shared_ptr<Camera> setImageOrientation(CameraImageOrientation orientation);
    /// The orientation the sensor's image is given in.
    CameraImageOrientation getImageOrientation() const;

    /// An image of exactly `size`; an alpha scaling (which must lie in [0, 1]) turns undistortion on.
    Output* requestOutput(const std::pair<std::uint32_t, std::uint32_t>& size,
                          std::optional<ImgFrame::Type> type = std::nullopt,
                          ImgResizeMode resizeMode = ImgResizeMode::CROP,
                          std::optional<float> fps = std::nullopt,
                          std::optional<bool> enableUndistortion = std::nullopt,
                          std::optional<float> alphaScaling = std::nullopt);
    /// Null, and nothing registered, for a capability that is not an image-frame capability.
    Output* requestOutput(const Capability& capability, bool onHost) override;
    /// The sensor's largest full-field mode up to 5000 x 4000, or its own size with `useHighestResolution`.
    Output* requestFullResolutionOutput(std::optional<ImgFrame::Type> type = std::nullopt, std::optional<float> fps = std::nullopt, bool useHighestResolution = false);
    /// The image processor's own output (NV12 at the sensor's size) without scaling, at `fps` or the sensor's
    /// rate.
    Output* requestIspOutput(std::optional<float> fps = std::nullopt);

    /// Feeds the node from a replayed video instead of the sensor; the replay's size and rate, or
    /// when it has no size the video file's own, become the mock-ISP settings, and the replay
    /// delivers the frame type the device's ISP takes.
    Camera& setMockIsp(ReplayVideo& replay);

    /// Refuses requested outputs that are neither linked nor read through an output queue.
    void buildStage1() override;
    /// The properties with the current `initialControl` copied in, as the device receives them.
    CameraProperties& getProperties() override;
    bool isSourceNode() const override {
        return true;
    }
    /// What a recording stores about this camera (socket, size, rate) so a replay can stand in for it.
    NodeRecordParams getNodeRecordParams() const override;
    /// The input a replay feeds in place of the sensor.
    Input& getReplayInput() override {
        return mockIsp;
    }

   private:
    std::shared_ptr<Camera> self();
    void requireBuilt(const char* operation) const;

    bool isBuilt_ = false;
    /// The connected sensor, copied by build; all -1 and empty before.
    CameraFeatures cameraFeatures_;
};

}  // namespace node
}  // namespace zel
