// The IMU node: the reports it enables and their batching.
#include "zelvio/pipeline/node/IMU.hpp"

namespace zel {
namespace node {

namespace {
IMUSensorConfig plainReport(IMUSensor sensor, std::uint32_t reportRate) {
    IMUSensorConfig config;
    config.sensitivityEnabled = false;
    config.sensitivityRelative = false;
    config.changeSensitivity = 0;
    config.reportRate = reportRate;
    config.sensorId = sensor;
    return config;
}
}  // namespace

IMU::~IMU() = default;

void IMU::enableIMUSensor(IMUSensorConfig config) {
    properties.imuSensors.push_back(config);
}

void IMU::enableIMUSensor(const std::vector<IMUSensorConfig>& configs) {
    properties.imuSensors = configs;
}

void IMU::enableIMUSensor(IMUSensor sensor, std::uint32_t reportRate) {
    properties.imuSensors.push_back(plainReport(sensor, reportRate));
}

void IMU::enableIMUSensor(const std::vector<IMUSensor>& sensors, std::uint32_t reportRate) {
    std::vector<IMUSensorConfig> configs;
    configs.reserve(sensors.size());
    for(const auto sensor : sensors) configs.push_back(plainReport(sensor, reportRate));
    properties.imuSensors = std::move(configs);
}

void IMU::setBatchReportThreshold(int threshold) {
    properties.batchReportThreshold = threshold;
}
int IMU::getBatchReportThreshold() const {
    return properties.batchReportThreshold;
}
void IMU::setMaxBatchReports(int maxReports) {
    properties.maxBatchReports = maxReports;
}
int IMU::getMaxBatchReports() const {
    return properties.maxBatchReports;
}
void IMU::enableFirmwareUpdate(bool enable) {
    properties.enableFirmwareUpdate = enable;
}

SourceNode::NodeRecordParams IMU::getNodeRecordParams() const {
    NodeRecordParams params;
    params.video = false;
    params.name = "IMU";
    return params;
}

}  // namespace node
}  // namespace zel
