// The calibration nodes' usage counters as the telemetry ping carries them. Oracle: the sums and
// averages worked out by hand for small, known counters.
#include <gtest/gtest.h>

#include "pipeline/node/CalibrationTelemetry.hpp"

namespace {

using nlohmann::json;
using zel::CameraBoardSocket;
using zel::node::AutoCalibration;
using zel::node::CalibrationCommandKind;
using zel::node::DynamicCalibrationTelemetry;

const auto B = CameraBoardSocket::CAM_B;
const auto C = CameraBoardSocket::CAM_C;
const auto A = CameraBoardSocket::CAM_A;

// Two nodes of the same device report the sums of their counters; the pairwise list is that of the
// node called last, and a pair with sums but no count is left out of it.
TEST(CalibrationTelemetry, DynamicCalibrationNodesOfOneDeviceAddUp) {
    DynamicCalibrationTelemetry first, second;
    // Entries in the ping are keyed by this id. Sharing it makes the second append add to the
    // entry of the first instead of creating another.
    first.deviceId = second.deviceId = "tmp-1";
    first.countCommand(CalibrationCommandKind::Calibrate);
    first.countCommand(CalibrationCommandKind::Calibrate);
    first.countCommand(CalibrationCommandKind::RemoveData);
    // Together with the failure below, this gives the first node two calibration results. The
    // second node adds one success, hence the 3 expected under "calibration_result", of which 2
    // succeeded and 1 failed.
    first.countSuccessfulCalibration(2.0f, 1.0f, {{{B, C}, {0.5f, 1.0f, 1.5f}}});
    first.countFailedCalibration();
    second.countCommand(CalibrationCommandKind::Calibrate);
    second.countMetricsResult();
    second.countAppliedCalibration();
    // Two values add to the first two sums only; the count still grows.
    second.countSuccessfulCalibration(4.0f, 3.0f, {{{B, C}, {1.0f, 2.0f}}});
    // Sums are written directly, without a count, so there is nothing to divide by. This pair must
    // not appear in the list, which is why one entry is expected.
    second.rotationDifferenceSums[{C, A}] = {9.0, 9.0, 9.0};

    json ping = json::object();
    ping["dynamic_calibration_by_device"] = json::array();  // not an object: replaced
    zel::node::appendDynamicCalibrationTelemetry(ping, first);
    zel::node::appendDynamicCalibrationTelemetry(ping, second);
    const auto& d = ping.at("dynamic_calibration_by_device").at("tmp-1");
    EXPECT_EQ(d.at("telemetry_device_id"), "tmp-1");
    // Three commands from the first node and one from the second. RemoveData is reported under the
    // key "reset_data".
    EXPECT_EQ(d.at("dynamic_calibration_total_commands"), 4u);
    EXPECT_EQ(d.at("dynamic_calibration_command_counts").at("calibrate"), 3u);
    EXPECT_EQ(d.at("dynamic_calibration_command_counts").at("reset_data"), 1u);
    EXPECT_EQ(d.at("dynamic_calibration_command_counts").at("load_image"), 0u);
    EXPECT_EQ(d.at("dynamic_calibration_callback_counts").at("calibration_result"), 3u);
    EXPECT_EQ(d.at("dynamic_calibration_callback_counts").at("metrics_result"), 1u);
    EXPECT_EQ(d.at("dynamic_calibration_callback_counts").at("quality_result"), 0u);
    EXPECT_EQ(d.at("dynamic_calibration_callback_counts").at("apply_result"), 1u);
    EXPECT_EQ(d.at("dynamic_calibration_successful_calibrations"), 2u);
    EXPECT_EQ(d.at("dynamic_calibration_failed_calibrations"), 1u);
    EXPECT_EQ(d.at("dynamic_calibration_sampson_error_samples"), 2u);
    // Sums and sample counts are merged before dividing: (2 + 4) / 2 = 3 for the current error and
    // (1 + 3) / 2 = 2 for the new one.
    EXPECT_DOUBLE_EQ(d.at("dynamic_calibration_avg_sampson_error_current").get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(d.at("dynamic_calibration_avg_sampson_error_new").get<double>(), 2.0);
    const auto& pairs = d.at("dynamic_calibration_pairwise_rotation_difference");
    ASSERT_EQ(pairs.size(), 1u) << pairs.dump();
    EXPECT_EQ(pairs[0].at("socket_a"), "CAM_B");
    EXPECT_EQ(pairs[0].at("socket_b"), "CAM_C");
    EXPECT_EQ(pairs[0].at("samples"), 1u);
    // Only the second node's single sample counts, and its absent third value leaves 0. Merging
    // both nodes would have given 2 samples and the averages 0.75, 1.5 and 0.75.
    EXPECT_EQ(pairs[0].at("rotation_difference_avg_deg"), json::array({1.0, 2.0, 0.0}));
}

TEST(CalibrationTelemetry, DynamicCalibrationWithoutDeviceOrSamples) {
    DynamicCalibrationTelemetry idle;
    // One command is counted although no device id is set. The ping must stay empty all the same,
    // so the id decides whether anything is written, not the counters.
    idle.countCommand(CalibrationCommandKind::LoadImage);
    json ping = json::object();
    zel::node::appendDynamicCalibrationTelemetry(ping, idle);
    EXPECT_EQ(ping, json::object()) << "a node that never ran adds nothing";

    idle.deviceId = "tmp-2";
    zel::node::appendDynamicCalibrationTelemetry(ping, idle);
    const auto& d = ping.at("dynamic_calibration_by_device").at("tmp-2");
    // With no samples the average is reported as 0 instead of the result of dividing by zero.
    EXPECT_EQ(d.at("dynamic_calibration_avg_sampson_error_current"), 0.0);
    EXPECT_EQ(d.at("dynamic_calibration_avg_sampson_error_new"), 0.0);
    EXPECT_TRUE(d.at("dynamic_calibration_pairwise_rotation_difference").empty());
}

TEST(CalibrationTelemetry, AutoCalibrationAggregate) {
    AutoCalibration::TelemetryAggregateState state;
    json ping = json::object();
    AutoCalibration::appendTelemetryAggregateProperties(ping, state);
    // Each of these is a quotient whose count is still zero, and it must be present as 0.0, not
    // missing or null.
    for(const char* average : {"auto_calibration_cycle_duration_avg_s",
                               "auto_calibration_recalibration_duration_avg_s",
                               "auto_calibration_avg_data_confidence",
                               "auto_calibration_avg_calibration_confidence"}) {
        EXPECT_EQ(ping.at(average), 0.0) << average << " without cycles";
    }
    EXPECT_TRUE(ping.at("auto_calibration_pairwise_rotation_difference_sums").is_array());

    state.recordCycle(2.0);
    state.recordCycle(4.0);
    // Triggers and outcomes are counted apart: one trigger and two outcomes give 1 triggered, 1
    // succeeded and 1 failed. The duration average includes the failed run, (1 + 3) / 2 = 2.
    state.recordRecalibrationTriggered();
    state.recordRecalibration(true, 1.0);
    state.recordRecalibration(false, 3.0);
    state.recordValidationMetrics(0.5, 0.25);
    state.recordValidationMetrics(1.0, 0.75);
    // Only three axes are summed, so the fourth value, 9, is dropped. The next list is shorter,
    // which gives 0.1 + 1 = 1.1, 0.2 + 2 = 2.2 and an unchanged 0.3.
    state.recordRotationDifference({{{B, C}, {0.1f, 0.2f, 0.3f, 9.0f}}});
    state.recordRotationDifference({{{B, C}, {1.0f, 2.0f}}});
    state.recordOutput(true);
    state.recordOutput(false);
    // This aggregate overwrites its keys, unlike the per-device one, which adds to them. After two
    // recordOutput() calls the value must be 2, not 101, and the zeros of the first append are
    // replaced in the same way.
    ping["auto_calibration_output_sent"] = 99;  // replaced, not added to
    AutoCalibration::appendTelemetryAggregateProperties(ping, state);
    EXPECT_EQ(ping.at("auto_calibration_cycles_completed"), 2u);
    EXPECT_DOUBLE_EQ(ping.at("auto_calibration_cycle_duration_avg_s").get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(ping.at("auto_calibration_cycle_duration_latest_s").get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(ping.at("auto_calibration_recalibration_duration_avg_s").get<double>(), 2.0);
    EXPECT_EQ(ping.at("auto_calibration_recalibration_triggered"), 1u);
    EXPECT_EQ(ping.at("auto_calibration_recalibration_succeeded"), 1u);
    EXPECT_EQ(ping.at("auto_calibration_recalibration_failed"), 1u);
    EXPECT_EQ(ping.at("auto_calibration_calibration_updated"), 1u);
    EXPECT_EQ(ping.at("auto_calibration_output_sent"), 2u);
    EXPECT_DOUBLE_EQ(ping.at("auto_calibration_avg_data_confidence").get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(ping.at("auto_calibration_avg_calibration_confidence").get<double>(), 0.5);
    const auto& pairs = ping.at("auto_calibration_pairwise_rotation_difference_sums");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].at("socket_a"), "CAM_B");
    const auto sums = pairs[0].at("rotation_difference_sum").get<std::vector<double>>();
    ASSERT_EQ(sums.size(), 3u);
    // The inputs are floats such as 0.1f, which differ slightly from the decimal values once
    // widened to double, so a tolerance is needed.
    EXPECT_NEAR(sums[0], 1.1, 1e-6);
    EXPECT_NEAR(sums[1], 2.2, 1e-6);
    EXPECT_NEAR(sums[2], 0.3, 1e-6) << "a list of two values leaves the third sum alone";
}

}  // namespace
