// Thermal-zone temperatures of QEL4 chips, in degrees Celsius.
#pragma once

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

namespace zel {

struct ChipTemperatureQEL4 {
    float cpuss = 0.0f;
    float gpuss = 0.0f;
    float mdmss = 0.0f;
    float video = 0.0f;
    float ddr = 0.0f;
    float camera = 0.0f;
    float average = 0.0f;

    NOP_STRUCTURE(ChipTemperatureQEL4, cpuss, gpuss, mdmss, video, ddr, camera, average);
};

}  // namespace zel
