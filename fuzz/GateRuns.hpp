// What the gate fuzz targets share, over TCP/IP or USB alike: the runs of gate calls a user (or
// the device core) makes, and a fuzz input's replies split at "\n@@\n".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/device/DeviceGate.hpp"

namespace zel {
namespace fuzz {

inline std::vector<std::string_view> splitReplies(std::string_view input) {
    constexpr std::string_view separator = "\n@@\n";
    std::vector<std::string_view> replies;
    std::size_t start = 0;
    while(start <= input.size()) {
        std::size_t end = input.find(separator, start);
        if(end == std::string_view::npos) end = input.size();
        replies.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    return replies;
}

inline const std::vector<std::function<void(DeviceGate&)>>& gateRuns() {
    static const std::vector<std::function<void(DeviceGate&)>> table = {
        [](DeviceGate& gate) { (void)gate.isOkay(); },
        [](DeviceGate& gate) { (void)gate.getVersion(); },
        [](DeviceGate& gate) { (void)gate.getAllVersion(); },
        [](DeviceGate& gate) {
            if(!gate.createSession(true)) return;
            (void)gate.startSession();
            (void)gate.getState();
            (void)gate.stopSession();
            (void)gate.destroySession();
            (void)gate.deleteSession();
        },
        [](DeviceGate& gate) {
            if(!gate.createSession(false)) return;
            (void)gate.getCrashDump();
        },
        [](DeviceGate& gate) {
            std::string filename;
            (void)gate.getFile("/api/v1/sessions/fixed/core_dump", filename);
        },
    };
    return table;
}

}  // namespace fuzz
}  // namespace zel
