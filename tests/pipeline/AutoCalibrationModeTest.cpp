// The mode of the implicit auto-calibration node: the pipeline's own mode, the environment word
// (any case) when the setter was not used, and unknown words switching it off.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/AutoCalibrationMode.hpp"

namespace {

using zel::PipelineAutoCalibrationMode;
using Mode = std::optional<PipelineAutoCalibrationMode>;

constexpr auto OFF = PipelineAutoCalibrationMode::OFF;
constexpr auto ON_START = PipelineAutoCalibrationMode::ON_START;
constexpr auto CONTINUOUS = PipelineAutoCalibrationMode::CONTINUOUS;

}  // namespace

TEST(AutoCalibrationMode, DecisionTable) {
    const struct {
        PipelineAutoCalibrationMode pipeline;
        std::optional<std::string> environment;  // nothing: the setter was used
        Mode expected;
    } cases[] = {
        // Defaults: no variable, the pipeline's ON_START.
        {ON_START, std::string(), ON_START},
        {CONTINUOUS, std::string(), CONTINUOUS},
        {OFF, std::string(), std::nullopt},
        // The variable overrides the pipeline's mode, in any case.
        {ON_START, std::string("continuous"), CONTINUOUS},
        {ON_START, std::string("CONTINUOUS"), CONTINUOUS},
        {OFF, std::string("On_Start"), ON_START},
        {CONTINUOUS, std::string("off"), std::nullopt},
        {ON_START, std::string("OFF"), std::nullopt},
        // An unknown word switches the node off whatever the pipeline's mode.
        {ON_START, std::string("sometimes"), std::nullopt},
        {CONTINUOUS, std::string(" ON_START"), std::nullopt},
        // After the setter the variable is not consulted at all.
        {ON_START, std::nullopt, ON_START},
        {CONTINUOUS, std::nullopt, CONTINUOUS},
        {OFF, std::nullopt, std::nullopt},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(zel::pipeline_autocalibration::decideMode(c.pipeline, c.environment), c.expected)
            << "pipeline " << zel::pipeline_autocalibration::modeName(c.pipeline) << ", environment '" << c.environment.value_or("<setter>") << "'";
    }
}

TEST(AutoCalibrationMode, Names) {
    EXPECT_STREQ(zel::pipeline_autocalibration::modeName(OFF), "OFF");
    EXPECT_STREQ(zel::pipeline_autocalibration::modeName(ON_START), "ON_START");
    EXPECT_STREQ(zel::pipeline_autocalibration::modeName(CONTINUOUS), "CONTINUOUS");
}
