// The fixed-output colour camera: preview, video, still, ISP and raw streams of one sensor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/SourceNode.hpp"
#include "zelvio/properties/ColorCameraProperties.hpp"

namespace zel {
namespace node {

class ColorCamera : public DeviceNodeCRTP<DeviceNode, ColorCamera, ColorCameraProperties, true>, public SourceNode {
   public:
    static constexpr const char* NAME = "ColorCamera";

    ColorCamera();
    explicit ColorCamera(std::unique_ptr<ColorCameraProperties> props);
    ~ColorCamera() override;

    /// Controls the camera applies when it starts; copied into the properties by getProperties.
    CameraControl initialControl;

    Input inputControl{*this, {"inputControl", "", true, 3, {{DatatypeEnum::CameraControl, false}}, false}};
    /// Frames that stand in for the sensor's ISP output during replay.
    Input mockIsp{*this, {"mockIsp", "", true, 8, {{DatatypeEnum::ImgFrame, false}}, false}};
    Output video{*this, {"video", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output preview{*this, {"preview", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output still{*this, {"still", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output isp{*this, {"isp", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output raw{*this, {"raw", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output frameEvent{*this, {"frameEvent", "", {{DatatypeEnum::ImgFrame, false}}}};

    void setBoardSocket(CameraBoardSocket boardSocket);
    CameraBoardSocket getBoardSocket() const;
    void setCamera(std::string name);
    std::string getCamera() const;
    /// 0 to 3 select CAM_A to CAM_D; anything else throws std::invalid_argument.
    void setCamId(std::int64_t id);
    std::int64_t getCamId() const;
    void setImageOrientation(CameraImageOrientation orientation);
    CameraImageOrientation getImageOrientation() const;

    void setPreviewType(ImgFrame::Type type);
    ImgFrame::Type getPreviewType() const;
    void setInterleaved(bool interleaved);
    bool getInterleaved() const;
    void setFp16(bool fp16);
    bool getFp16() const;
    void setColorOrder(ColorCameraProperties::ColorOrder order);
    /// Throws for preview types that have no RGB or BGR channel order.
    ColorCameraProperties::ColorOrder getColorOrder() const;

    void setPreviewSize(int width, int height);
    void setPreviewSize(std::tuple<int, int> size);
    std::tuple<int, int> getPreviewSize() const;
    int getPreviewWidth() const;
    int getPreviewHeight() const;
    void setVideoSize(int width, int height);
    void setVideoSize(std::tuple<int, int> size);
    void setStillSize(int width, int height);
    void setStillSize(std::tuple<int, int> size);
    void setMockIspSize(int width, int height);
    void setIspScale(int horizNumerator, int horizDenominator, int vertNumerator, int vertDenominator);
    void setIspScale(int numerator, int denominator);
    void setIspScale(std::tuple<int, int> scale);
    void setIspScale(std::tuple<int, int> horizScale, std::tuple<int, int> vertScale);

    void setResolution(ColorCameraProperties::SensorResolution resolution);
    ColorCameraProperties::SensorResolution getResolution() const;
    void setFps(float fps);
    /// 30 when the stored rate is 0 or -1.
    float getFps() const;
    void setIsp3aFps(int isp3aFps);
    void setFrameEventFilter(const std::vector<FrameEvent>& events);
    std::vector<FrameEvent> getFrameEventFilter() const;

    /// Back to a crop centred on the sensor.
    void sensorCenterCrop();
    /// Normalized crop origin; each value must lie in [0, 1).
    void setSensorCrop(float x, float y);
    std::tuple<float, float> getSensorCrop() const;
    float getSensorCropX() const;
    float getSensorCropY() const;
    void setPreviewKeepAspectRatio(bool keep);
    bool getPreviewKeepAspectRatio() const;

    /// Pool sizes in the order raw, isp, preview, video, still.
    void setNumFramesPool(int raw, int isp, int preview, int video, int still);
    void setRawNumFramesPool(int num);
    void setIspNumFramesPool(int num);
    void setPreviewNumFramesPool(int num);
    void setVideoNumFramesPool(int num);
    void setStillNumFramesPool(int num);
    int getRawNumFramesPool() const;
    int getIspNumFramesPool() const;
    int getPreviewNumFramesPool() const;
    int getVideoNumFramesPool() const;
    int getStillNumFramesPool() const;
    void setRawOutputPacked(bool packed);

    std::tuple<int, int> getResolutionSize() const;
    int getResolutionWidth() const;
    int getResolutionHeight() const;
    std::tuple<int, int> getIspSize() const;
    int getIspWidth() const;
    int getIspHeight() const;
    std::tuple<int, int> getVideoSize() const;
    int getVideoWidth() const;
    int getVideoHeight() const;
    std::tuple<int, int> getStillSize() const;
    int getStillWidth() const;
    int getStillHeight() const;
    /// input * numerator / denominator rounded up; a denominator of 0 throws std::invalid_argument.
    static int getScaledSize(int input, int numerator, int denominator);

    /// The properties with the current `initialControl` copied in, as the device receives them.
    ColorCameraProperties& getProperties() override;
    bool isSourceNode() const override {
        return true;
    }
    NodeRecordParams getNodeRecordParams() const override;
    Output& getRecordOutput() override {
        return isp;
    }
    Input& getReplayInput() override {
        return mockIsp;
    }
};

}  // namespace node
}  // namespace zel
