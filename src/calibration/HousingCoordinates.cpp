// The housing reference points of the device models that have a known housing.
#include "zelvio/calibration/HousingCoordinates.hpp"

#include <initializer_list>

namespace zel {
namespace {

using H = HousingCoordinateSystem;
using PointSet = std::unordered_map<HousingCoordinateSystem, std::array<float, 3>>;

// Wide stereo housings: colour camera centred between the two mono cameras.
PointSet wideSet(float colourZ, float monoZ) {
    return {
        {H::CAM_A, {37.5f, 11.23f, colourZ}},
        {H::CAM_B, {0.0f, 11.23f, monoZ}},
        {H::CAM_C, {75.0f, 11.23f, monoZ}},
        {H::FRONT_CAM_A, {37.5f, 11.23f, 66.5f}},
        {H::FRONT_CAM_B, {0.0f, 11.23f, 66.5f}},
        {H::FRONT_CAM_C, {75.0f, 11.23f, 66.5f}},
        {H::IMU, {85.24f, 9.26f, 55.14f}},
        {H::VESA_A, {0.0f, 0.0f, 0.0f}},
        {H::VESA_B, {75.0f, 0.0f, 0.0f}},
        {H::VESA_C, {0.0f, 32.74f, 19.39f}},
        {H::VESA_D, {64.34f, 32.74f, 25.52f}},
        {H::VESA_E, {75.0f, 32.74f, 19.39f}},
    };
}

// Compact single-camera housings.
PointSet compactSet(float colourZ) {
    return {
        {H::CAM_A, {25.0f, 10.2f, colourZ}},
        {H::FRONT_CAM_A, {25.0f, 10.2f, 69.5f}},
        {H::IMU, {12.7f, 30.55f, 59.93f}},
        {H::VESA_A, {0.0f, 0.0f, 0.0f}},
        {H::VESA_B, {50.0f, 0.0f, 0.0f}},
        {H::VESA_C, {5.0f, 39.3f, 32.59f}},
        {H::VESA_D, {25.0f, 39.3f, 32.59f}},
        {H::VESA_E, {45.0f, 39.3f, 32.59f}},
    };
}

HousingCoordinates buildTable() {
    HousingCoordinates table;
    const auto add = [&table](std::initializer_list<const char*> names, const PointSet& points) {
        for(const char* name : names) table.emplace(name, points);
    };
    add({"VEK-B2-HN", "VEK-B2-JT", "VEK-B3-HN", "VEK-B3-JT"}, wideSet(64.03f, 60.83f));
    add({"VEK-B2-RV", "VEK-B3-RV"}, wideSet(62.04f, 60.17f));
    add({"VEK-B1-HN", "VEK-B1-JT"}, compactSet(67.62f));
    add({"VEK-B1-RV"}, compactSet(65.63f));
    return table;
}

}  // namespace

const HousingCoordinates& getHousingCoordinates() {
    static const HousingCoordinates table = buildTable();
    return table;
}

namespace {
// Built while the library loads, so no caller ever pays for or races on the first build.
[[maybe_unused]] const HousingCoordinates& builtAtLoad = getHousingCoordinates();
}  // namespace

}  // namespace zel
