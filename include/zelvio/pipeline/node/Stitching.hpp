// Joins the frames of two or more cameras into one panorama: ports, settings and build steps. The
// panorama itself is composed on the host, or on the device when host execution is switched off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Subnode.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace node {

class Stitching : public DeviceNodeCRTP<DeviceNode, Stitching, StitchingProperties, true>, public HostRunnable {
   public:
    static constexpr const char* NAME = "Stitching";
    using Mode = StitchingProperties::Mode;
    using SeamFinder = StitchingProperties::SeamFinder;
    using Plane = StitchingProperties::Plane;
    using VirtualCamera = StitchingProperties::VirtualCamera;
    /// State of the host panorama engine.
    struct Impl;

    Stitching();
    explicit Stitching(std::unique_ptr<StitchingProperties> props);
    ~Stitching() override;

    /// Groups one frame per stitched input for the engine.
    Subnode<Sync> sync{*this, "sync"};

   private:
    std::unique_ptr<InputMap> ownInputs_;

   public:
    /// The stitched inputs "input0", "input1", ...: the sync child's map, or the node's own when it
    /// was made from ready settings.
    InputMap& inputs;
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// One mask per stitched input, keyed by the input's name.
    OutputMap outSourceMasks{*this, "outSourceMasks", {"", "", {{DatatypeEnum::ImgFrame, false}}}};

   private:
    std::shared_ptr<Impl> hostState_;
    std::atomic<bool> hostStateInvalid_{false};
    mutable std::mutex propertiesMutex_;

   public:
    Input inSync{*this, {"inSync", "", false, 4, {{DatatypeEnum::MessageGroup, true}}, false}};

    /// Creates `count` stitched inputs; at least two, once.
    std::shared_ptr<Stitching> build(std::size_t count);
    /// Creates one stitched input per source and links them in order.
    std::shared_ptr<Stitching> build(const std::vector<Output*>& sources);
    std::size_t getNumInputs() const;

    bool runOnHost() const override;
    void setRunOnHost(bool runOnHost);
    void setSyncThreshold(std::chrono::nanoseconds threshold);

    void setMode(Mode mode);
    Mode getMode() const;
    void setPlane(const Plane& plane);
    void setPlane(const Point3f& point, const Point3f& normal, LengthUnit unit);
    std::optional<Plane> getPlane() const;
    void setView(const VirtualCamera& view);
    /// The view is computed from the inputs.
    void setViewAuto();
    std::optional<VirtualCamera> getView() const;
    void setMaxViewSize(std::uint32_t width, std::uint32_t height);
    void setMaxRange(float range, LengthUnit unit);
    float getMaxRange(LengthUnit unit) const;
    void setMinIncidenceAngle(float degrees);
    float getMinIncidenceAngle() const;
    void setCameraModel(CameraModel model);
    CameraModel getCameraModel() const;
    void setUseInputCalibration(bool use);
    bool getUseInputCalibration() const;
    void setContinuous(bool continuous);
    bool getContinuous() const;
    void setEstimationFrames(std::uint32_t frames);
    std::uint32_t getEstimationFrames() const;
    void setMaxPanoramaSize(std::uint32_t width, std::uint32_t height);
    void setPanoConfidenceThreshold(double threshold);
    double getPanoConfidenceThreshold() const;
    void setSeamFinder(SeamFinder finder);
    SeamFinder getSeamFinder() const;

    /// Makes the engine drop what it has estimated at its next frame group.
    void resetTransform();
    void invalidateHostState();
    /// Replaces the engine state by a fresh one.
    void initializeHostState();

    void buildInternal() override;
    /// Moves the node to the host where the device cannot run it, and checks the mask outputs.
    void buildStage1() override;
    void run() override;

   private:
    void initializeInputNames(std::size_t count);
    template <typename Change>
    void changeSettings(Change&& change);

    std::vector<std::string> inputNames_;
    bool runOnHost_ = true;
};

}  // namespace node
}  // namespace zel
