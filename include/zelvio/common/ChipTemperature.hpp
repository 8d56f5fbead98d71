// On-chip temperatures of devices with the LeonCss and LeonMss processors.
#pragma once

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct ChipTemperature {
    float css = 0.0f;
    float mss = 0.0f;
    float upa = 0.0f;
    float dss = 0.0f;
    float average = 0.0f;

    NOP_STRUCTURE(ChipTemperature, css, mss, upa, dss, average);
};

}  // namespace zel
