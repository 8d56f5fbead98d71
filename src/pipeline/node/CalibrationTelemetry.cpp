// The calibration nodes' usage counters and their shape in the telemetry ping.
#include "pipeline/node/CalibrationTelemetry.hpp"

namespace zel {
namespace node {

namespace {

using nlohmann::json;

// Ping keys of the counted commands, in the order of CalibrationCommandKind.
const char* const CommandKeys[CalibrationCommandKinds] = {"calibrate",
                                                          "calibration_quality",
                                                          "start_calibration",
                                                          "load_image",
                                                          "apply_calibration",
                                                          "stop_calibration",
                                                          "reset_data",
                                                          "set_performance_mode",
                                                          "compute_calibration_metrics"};

json& objectAt(json& parent, const std::string& key) {
    json& member = parent[key];
    if(!member.is_object()) member = json::object();
    return member;
}

// What another node of the same device already wrote, plus ours.
void addUnsigned(json& object, const std::string& key, std::uint64_t value) {
    const auto it = object.find(key);
    std::uint64_t before = 0;
    if(it != object.end() && it->is_number_unsigned()) {
        before = it->get<std::uint64_t>();
    } else if(it != object.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
        before = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    object[key] = before + value;
}

double addDouble(json& object, const std::string& key, double value) {
    const auto it = object.find(key);
    const double before = it != object.end() && it->is_number() ? it->get<double>() : 0.0;
    object[key] = before + value;
    return before + value;
}

json rotationSums(const std::array<double, 3>& sums) {
    return json::array({sums[0], sums[1], sums[2]});
}

// The first three values of a pair's list, as far as it has them.
void addRotation(std::array<double, 3>& sums, const std::vector<float>& values) {
    for(std::size_t k = 0; k < sums.size() && k < values.size(); ++k) sums[k] += values[k];
}

}  // namespace

void DynamicCalibrationTelemetry::countCommand(CalibrationCommandKind kind) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++totalCommands;
    ++commands[static_cast<std::size_t>(kind)];
}

void DynamicCalibrationTelemetry::countFailedCalibration() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++calibrationResults;
    ++failedCalibrations;
}

void DynamicCalibrationTelemetry::countSuccessfulCalibration(float currentPx, float newPx, const std::map<SocketPair, std::vector<float>>& pairwise) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++calibrationResults;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    ++successfulCalibrations;
    ++sampsonErrorSamples;
    sampsonErrorCurrentSum += currentPx;
    sampsonErrorNewSum += newPx;
    for(const auto& [pair, values] : pairwise) {
        addRotation(rotationDifferenceSums[pair], values);
        ++rotationDifferenceSamples[pair];
    }
}

void DynamicCalibrationTelemetry::countMetricsResult() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++metricsResults;
}

void DynamicCalibrationTelemetry::countAppliedCalibration() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++appliedCalibrations;
}

void appendDynamicCalibrationTelemetry(json& properties, DynamicCalibrationTelemetry& t) {
    const std::lock_guard<std::mutex> lock(t.mutex);
    if(t.deviceId.empty()) return;
    json& device = objectAt(objectAt(properties, "dynamic_calibration_by_device"), t.deviceId);
    device["telemetry_device_id"] = t.deviceId;
    addUnsigned(device, "dynamic_calibration_total_commands", t.totalCommands);
    json& commandCounts = objectAt(device, "dynamic_calibration_command_counts");
    for(std::size_t k = 0; k < CalibrationCommandKinds; ++k) addUnsigned(commandCounts, CommandKeys[k], t.commands[k]);
    json& callbackCounts = objectAt(device, "dynamic_calibration_callback_counts");
    addUnsigned(callbackCounts, "calibration_result", t.calibrationResults);
    addUnsigned(callbackCounts, "metrics_result", t.metricsResults);
    addUnsigned(callbackCounts, "quality_result", t.qualityResults);
    addUnsigned(callbackCounts, "apply_result", t.appliedCalibrations);
    addUnsigned(device, "dynamic_calibration_successful_calibrations", t.successfulCalibrations);
    addUnsigned(device, "dynamic_calibration_failed_calibrations", t.failedCalibrations);
    addUnsigned(device, "dynamic_calibration_sampson_error_samples", t.sampsonErrorSamples);
    const double currentSum = addDouble(device, "dynamic_calibration_sampson_error_current_sum", t.sampsonErrorCurrentSum);
    const double newSum = addDouble(device, "dynamic_calibration_sampson_error_new_sum", t.sampsonErrorNewSum);
    const auto samples = device["dynamic_calibration_sampson_error_samples"].get<std::uint64_t>();
    device["dynamic_calibration_avg_sampson_error_current"] = samples == 0 ? 0.0 : currentSum / static_cast<double>(samples);
    device["dynamic_calibration_avg_sampson_error_new"] = samples == 0 ? 0.0 : newSum / static_cast<double>(samples);
    json pairs = json::array();
    for(const auto& [pair, sums] : t.rotationDifferenceSums) {
        const auto count = t.rotationDifferenceSamples.find(pair);
        if(count == t.rotationDifferenceSamples.end() || count->second == 0) continue;
        const double n = static_cast<double>(count->second);
        pairs.push_back({{"socket_a", toString(pair.first)},
                         {"socket_b", toString(pair.second)},
                         {"rotation_difference_avg_deg", json::array({sums[0] / n, sums[1] / n, sums[2] / n})},
                         {"samples", count->second}});
    }
    device["dynamic_calibration_pairwise_rotation_difference"] = std::move(pairs);
}

void AutoCalibration::TelemetryAggregateState::recordCycle(double seconds) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++cyclesCompleted;
    cycleDurationLatest = seconds;
    cycleDurationSum += seconds;
}

void AutoCalibration::TelemetryAggregateState::recordRecalibrationTriggered() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++recalibrationsTriggered;
}

void AutoCalibration::TelemetryAggregateState::recordRecalibration(bool succeeded, double seconds) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++(succeeded ? recalibrationsSucceeded : recalibrationsFailed);
    recalibrationDurationSum += seconds;
}

void AutoCalibration::TelemetryAggregateState::recordValidationMetrics(double dataConfidence, double calibrationConfidence) {
    const std::lock_guard<std::mutex> lock(mutex);
    dataConfidenceSum += dataConfidence;
    ++dataConfidenceCount;
    calibrationConfidenceSum += calibrationConfidence;
    ++calibrationConfidenceCount;
}

void AutoCalibration::TelemetryAggregateState::recordRotationDifference(const std::map<SocketPair, std::vector<float>>& differences) {
    const std::lock_guard<std::mutex> lock(mutex);
    for(const auto& [pair, values] : differences) addRotation(rotationDifferenceSums[pair], values);
}

void AutoCalibration::TelemetryAggregateState::recordOutput(bool applied) {
    const std::lock_guard<std::mutex> lock(mutex);
    if(applied) ++calibrationsUpdated;
    ++outputsSent;
}

void AutoCalibration::appendTelemetryAggregateProperties(json& p, const TelemetryAggregateState& s) {
    const auto average = [](double sum, std::uint64_t count) { return count == 0 ? 0.0 : sum / static_cast<double>(count); };
    p["auto_calibration_cycles_completed"] = s.cyclesCompleted;
    p["auto_calibration_recalibration_triggered"] = s.recalibrationsTriggered;
    p["auto_calibration_recalibration_succeeded"] = s.recalibrationsSucceeded;
    p["auto_calibration_recalibration_failed"] = s.recalibrationsFailed;
    p["auto_calibration_calibration_updated"] = s.calibrationsUpdated;
    p["auto_calibration_output_sent"] = s.outputsSent;
    p["auto_calibration_cycle_duration_latest_s"] = s.cycleDurationLatest;
    p["auto_calibration_cycle_duration_avg_s"] = average(s.cycleDurationSum, s.cyclesCompleted);
    p["auto_calibration_recalibration_duration_avg_s"] = average(s.recalibrationDurationSum, s.recalibrationsSucceeded + s.recalibrationsFailed);
    p["auto_calibration_avg_data_confidence"] = average(s.dataConfidenceSum, s.dataConfidenceCount);
    p["auto_calibration_avg_calibration_confidence"] = average(s.calibrationConfidenceSum, s.calibrationConfidenceCount);
    json pairs = json::array();
    for(const auto& [pair, sums] : s.rotationDifferenceSums) {
        pairs.push_back({{"socket_a", toString(pair.first)}, {"socket_b", toString(pair.second)}, {"rotation_difference_sum", rotationSums(sums)}});
    }
    p["auto_calibration_pairwise_rotation_difference_sums"] = std::move(pairs);
}

}  // namespace node
}  // namespace zel
