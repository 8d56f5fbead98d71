// One usage event as a device sends it on its telemetry stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zel {

struct DeviceTelemetryEvent {
    std::string name;
    nlohmann::json properties = nlohmann::json::object();
};

/// The event in one packet: a JSON object with an optional text "event" and optional object
/// "properties" (anything else there is left out). Nothing for a document that is no object;
/// throws nlohmann::json::exception for one that does not parse or names its event with no text.
std::optional<DeviceTelemetryEvent> readDeviceTelemetryEvent(const std::uint8_t* data, std::size_t size);

}  // namespace zel
