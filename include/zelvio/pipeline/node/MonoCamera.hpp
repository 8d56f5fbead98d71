// The fixed-output monochrome camera: processed and raw images of one sensor and its frame events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/SourceNode.hpp"
#include "zelvio/properties/MonoCameraProperties.hpp"

namespace zel {
namespace node {

class MonoCamera : public DeviceNodeCRTP<DeviceNode, MonoCamera, MonoCameraProperties, true>, public SourceNode {
   public:
    static constexpr const char* NAME = "MonoCamera";

    MonoCamera();
    explicit MonoCamera(std::unique_ptr<MonoCameraProperties> props);
    ~MonoCamera() override;

    /// Controls the camera applies when it starts; copied into the properties by getProperties.
    CameraControl initialControl;

    Input inputControl{*this, {"inputControl", "", true, 3, {{DatatypeEnum::CameraControl, false}}, false}};
    /// Frames that stand in for the sensor during replay.
    Input mockIsp{*this, {"mockIsp", "", true, 8, {{DatatypeEnum::ImgFrame, false}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};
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
    void setMockIspSize(int width, int height);

    void setResolution(MonoCameraProperties::SensorResolution resolution);
    MonoCameraProperties::SensorResolution getResolution() const;
    /// Sensor width and height; unknown values read as 1280 x 720.
    std::tuple<int, int> getResolutionSize() const;
    int getResolutionWidth() const;
    int getResolutionHeight() const;
    /// Kept with the settings but not sent to the device.
    void setFrameEventFilter(const std::vector<FrameEvent>& events);
    std::vector<FrameEvent> getFrameEventFilter() const;
    void setFps(float fps);
    /// 30 when the stored rate is 0 or -1.
    float getFps() const;
    void setIsp3aFps(int isp3aFps);
    void setNumFramesPool(int num);
    int getNumFramesPool() const;
    void setRawNumFramesPool(int num);
    int getRawNumFramesPool() const;
    void setRawOutputPacked(bool packed);

    /// The properties with the current `initialControl` copied in, as the device receives them.
    MonoCameraProperties& getProperties() override;
    bool isSourceNode() const override {
        return true;
    }
    NodeRecordParams getNodeRecordParams() const override;
    Output& getRecordOutput() override {
        return out;
    }
    Input& getReplayInput() override {
        return mockIsp;
    }
};

}  // namespace node
}  // namespace zel
