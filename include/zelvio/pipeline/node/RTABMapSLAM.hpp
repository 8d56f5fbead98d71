// Mapping and loop closure on the host from rectified images, depth, optional tracked features and an
// odometry input. This build has no mapping engine: the node keeps its settings and wiring, and a
// pipeline holding it fails at build.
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

class RTABMapSLAM : public NodeCRTP<ThreadedHostNode, RTABMapSLAM, true> {
   public:
    static constexpr const char* NAME = "RTABMapSLAM";

    RTABMapSLAM();
    ~RTABMapSLAM() override;

    Subnode<Sync> sync{*this, "sync"};
    InputMap& inputs = sync->inputs;
    const std::string rectInputName = "rect";
    const std::string depthInputName = "depth";
    const std::string featuresInputName = "features";
    Input& rect = inputs[rectInputName];
    Input& depth = inputs[depthInputName];

    Input features{*this, {featuresInputName, "", true, 15, {{DatatypeEnum::TrackedFeatures, true}}, false}};
    Input odom{*this, {"odom", "", true, 15, {{DatatypeEnum::TransformData, true}}, false}};
    Output transform{*this, {"transform", "", {{DatatypeEnum::TransformData, true}}}};
    Output odomCorrection{*this, {"odomCorrection", "", {{DatatypeEnum::TransformData, true}}}};
    Output obstaclePCL{*this, {"obstaclePCL", "", {{DatatypeEnum::PointCloudData, true}}}};
    Output groundPCL{*this, {"groundPCL", "", {{DatatypeEnum::PointCloudData, true}}}};
    Output occupancyGridMap{*this, {"occupancyGridMap", "", {{DatatypeEnum::MapData, true}}}};
    Output passthroughRect{*this, {"passthroughRect", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthroughDepth{*this, {"passthroughDepth", "", {{DatatypeEnum::ImgFrame, true}}}};
    Output passthroughFeatures{*this, {"passthroughFeatures", "", {{DatatypeEnum::TrackedFeatures, true}}}};
    Output passthroughOdom{*this, {"passthroughOdom", "", {{DatatypeEnum::TransformData, true}}}};

    /// Engine parameters, by name; replaces the previous ones.
    void setParams(const std::map<std::string, std::string>& params);
    const std::map<std::string, std::string>& getParams() const;
    /// The camera's pose in the body frame; the build sets the optical rotation, so set it after.
    void setLocalTransform(std::shared_ptr<TransformData> transform);
    std::shared_ptr<TransformData> getLocalTransform() const;
    void setPublishGrid(bool publish);
    void setPublishGroundCloud(bool publish);
    void setPublishObstacleCloud(bool publish);
    /// Tracked features join each synchronised group; switching off leaves the Sync input in place.
    void setUseFeatures(bool useFeatures);
    bool getUseFeatures() const;

    void setAlphaScaling(float alpha);
    float getAlphaScaling() const;
    /// At most this many mapping steps per second.
    void setProcessingRateHz(float rateHz);
    float getProcessingRateHz() const;
    void setDatabasePath(std::string path);
    std::string getDatabasePath() const;
    void setSaveDatabaseOnClose(bool save);
    void setSaveDatabasePeriodically(bool save);
    void setDatabaseSaveIntervalS(double seconds);

    /// Links the Sync (which runs on the host) into the node, sets the image, group and odometry
    /// inputs to keep only the newest message and the local transform to the optical rotation.
    void buildInternal() override;
    /// Refuses to build: the mapping engine is not part of this library.
    void buildStage1() override;
    void run() override;

   private:
    Input inSync{*this, {"inSync", "", true, 15, {{DatatypeEnum::MessageGroup, true}}, false}};

    std::map<std::string, std::string> params_;
    Transform localTransform_;
    bool useFeatures_ = false;
    bool publishGrid_ = true;
    bool publishGroundCloud_ = true;
    bool publishObstacleCloud_ = true;
    float alphaScaling_ = -1.0f;
    float processingRateHz_ = 1.0f;
    std::string databasePath_;
    bool saveDatabaseOnClose_ = false;
    bool saveDatabasePeriodically_ = false;
    double databaseSaveIntervalS_ = 30.0;
};

}  // namespace node
}  // namespace zel
