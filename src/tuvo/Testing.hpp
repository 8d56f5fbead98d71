// Test-only: which backend new engines are built on. Tests install a scripted backend so that every
// path of the nodes around the engine can be reached.
#pragma once

#include <functional>
#include <memory>

#include "tuvo/DynamicCalibration.hpp"

namespace tuvo {
namespace testing {

using BackendFactory = std::function<std::shared_ptr<Backend>()>;

/// Engines constructed after this call use the factory's backends; an empty factory restores ours.
void setBackendFactory(BackendFactory factory);

}  // namespace testing
}  // namespace tuvo
