// The device reported that reading, writing, clearing or resetting its calibration storage failed.
#pragma once

#include <stdexcept>

namespace zel {

/// `what()` is the device's own message.
class EepromError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

}  // namespace zel
