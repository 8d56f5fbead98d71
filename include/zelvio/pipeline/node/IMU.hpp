// The device node of the inertial measurement unit: which reports it sends, how fast, and batching.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/SourceNode.hpp"
#include "zelvio/properties/IMUProperties.hpp"

namespace zel {
namespace node {

class IMU : public DeviceNodeCRTP<DeviceNode, IMU, IMUProperties, true>, public SourceNode {
   public:
    static constexpr const char* NAME = "IMU";

    IMU() = default;
    explicit IMU(std::unique_ptr<IMUProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~IMU() override;

    Output out{*this, {"out", "", {{DatatypeEnum::IMUData, false}}}};
    /// Recorded IMU messages fed back in place of the sensor.
    Input mockIn{*this, {"mockIn", "", true, 3, {{DatatypeEnum::IMUData, false}}, false}};

    /// Appends one report; duplicates and zero rates are kept as given.
    void enableIMUSensor(IMUSensorConfig config);
    /// Replaces every report.
    void enableIMUSensor(const std::vector<IMUSensorConfig>& configs);
    /// Appends one report at `reportRate` without change sensitivity.
    void enableIMUSensor(IMUSensor sensor, std::uint32_t reportRate);
    /// Replaces every report by one per sensor, in order, all at `reportRate`.
    void enableIMUSensor(const std::vector<IMUSensor>& sensors, std::uint32_t reportRate);
    void setBatchReportThreshold(int threshold);
    int getBatchReportThreshold() const;
    void setMaxBatchReports(int maxReports);
    int getMaxBatchReports() const;
    void enableFirmwareUpdate(bool enable);

    bool isSourceNode() const override {
        return true;
    }
    NodeRecordParams getNodeRecordParams() const override;
    Output& getRecordOutput() override {
        return out;
    }
    Input& getReplayInput() override {
        return mockIn;
    }
};

}  // namespace node
}  // namespace zel
