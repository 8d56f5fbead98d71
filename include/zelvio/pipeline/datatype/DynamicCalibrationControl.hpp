// One command for the DynamicCalibration node. The command itself never travels: on the link the
// message carries only its Buffer fields.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class DynamicCalibrationControl : public Buffer {
   public:
    enum class PerformanceMode : std::int32_t {
        DEFAULT = 0,
        STATIC_SCENERY = 1,
        OPTIMIZE_SPEED = 2,
        OPTIMIZE_PERFORMANCE = 3,
        SKIP_CHECKS = 4,
        RELAXED_COVERAGE = 5,
    };

    /// End a started calibration, then calibrate once on the collected data; `force` skips the checks.
    struct CalibrateCommand {
        bool force = false;
        bool skipBaselineEdges = false;
    };
    /// Deprecated: answered with an empty quality message.
    struct CalibrationQualityCommand {
        bool force = false;
    };
    /// Load an image set and calibrate whenever more than `loadImagePeriod` seconds passed, until a
    /// calibration succeeds.
    struct StartCalibrationCommand {
        float loadImagePeriod = 0.5f;
        /// Carried, not used.
        float calibrationPeriod = 5.0f;
        bool skipBaselineEdges = false;
    };
    struct StopCalibrationCommand {};
    /// Load one image set (waiting for it) and publish coverage.
    struct LoadImageCommand {};
    /// Make the calibration the device's; with `flash` also write it to persistent storage.
    struct ApplyCalibrationCommand {
        CalibrationHandler calibration;
        bool flash = false;
    };
    /// Drop the data collected for every camera pair.
    struct RemoveDataCommand {};
    struct SetPerformanceModeCommand {
        PerformanceMode performanceMode = PerformanceMode::DEFAULT;
    };
    /// Publish the confidences of the calibration.
    struct ComputeCalibrationMetricsCommand {
        CalibrationHandler calibration;
    };

    /// Alternative 0 is "no command"; the index order is fixed.
    using Command = std::variant<std::monostate,
                                 CalibrateCommand,
                                 CalibrationQualityCommand,
                                 StartCalibrationCommand,
                                 StopCalibrationCommand,
                                 LoadImageCommand,
                                 ApplyCalibrationCommand,
                                 RemoveDataCommand,
                                 SetPerformanceModeCommand,
                                 ComputeCalibrationMetricsCommand>;

    DynamicCalibrationControl() = default;
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DynamicCalibrationControl>>>
    explicit DynamicCalibrationControl(T&& command) : command(std::forward<T>(command)) {}
    ~DynamicCalibrationControl() override;

    /// A control holding a copy of the calibration; later changes to `calibration` do not reach it.
    static std::shared_ptr<DynamicCalibrationControl> computeCalibrationMetrics(CalibrationHandler& calibration);
    static std::shared_ptr<DynamicCalibrationControl> applyCalibration(const CalibrationHandler& calibration, bool flash);

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Command command;

    NOP_STRUCTURE(DynamicCalibrationControl, sequenceNum, ts, tsDevice, tsSystem);
};

}  // namespace zel
