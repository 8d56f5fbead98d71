// Visual odometry on the host from a rectified image, its depth, optional tracked features and the
// device's IMU packets. This build has no odometry engine: the node keeps its settings and wiring,
// and a pipeline holding it fails at build.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace node {

class RTABMapVIO : public NodeCRTP<ThreadedHostNode, RTABMapVIO, true> {
   public:
    static constexpr const char* NAME = "RTABMapVIO";

    RTABMapVIO();
    ~RTABMapVIO() override;

    Subnode<Sync> sync{*this, "sync"};
    InputMap& inputs = sync->inputs;
    const std::string rectInputName = "rect";
    const std::string depthInputName = "depth";
    const std::string featuresInputName = "features";
    Input& rect = inputs[rectInputName];
    Input& depth = inputs[depthInputName];

    Input features{*this, {featuresInputName, "", true, 15, {{DatatypeEnum::TrackedFeatures, true}}, false}};
    Input imu{*this, {"imu", "", true, 15, {{DatatypeEnum::IMUData, true}}, false}};
    Output transform{*this, {"transform", "", {{DatatypeEnum::Odometry, true}}}};
    Output passthroughRect{*this, {"passthroughRect", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthroughDepth{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthroughFeatures{*this, {"passthroughFeatures", "", {{DatatypeEnum::TrackedFeatures, true}}}};

    /// Engine parameters, by name; replaces the previous ones.
    void setParams(const std::map<std::string, std::string>& params);
    const std::map<std::string, std::string>& getParams() const;
    /// The camera's pose in the body frame; the build sets the optical rotation, so set it after.
    void setLocalTransform(std::shared_ptr<TransformData> transform);
    /// The local transform as a pose message.
    std::shared_ptr<TransformData> getLocalTransform() const;
    /// Tracked features join each synchronised group; switching off leaves the Sync input in place.
    void setUseFeatures(bool useFeatures);
    bool getUseFeatures() const;
    /// -1 keeps the calibration's intrinsics; above it rescales the camera matrix.
    void setAlphaScaling(float alpha);
    float getAlphaScaling() const;

    /// Links the Sync (which runs on the device) into the node, sets every input to keep only the
    /// newest message and the local transform to the optical rotation.
    void buildInternal() override;
    /// Refuses to build: the odometry engine is not part of this library.
    void buildStage1() override;
    void run() override;

   private:
    Input inSync{*this, {"inSync", "", true, 15, {{DatatypeEnum::MessageGroup, true}}, false}};

    std::map<std::string, std::string> params_;
    Transform localTransform_;
    bool useFeatures_ = true;
    float alphaScaling_ = -1.0f;
};

}  // namespace node
}  // namespace zel
