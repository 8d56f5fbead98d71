// How the emulator program sets up one emulated device.
#pragma once

#include <string>

#include "PipelineRunner.hpp"

namespace zel {
namespace emulator {

struct Options {
    /// "ip:port" the TCP server binds to; empty: no TCP.
    std::string tcpAddress;
    /// Path of the local shared-memory socket; empty: no shared-memory link.
    std::string shmPath;
    /// Answer discovery requests on the UDP discovery port.
    bool discovery = false;
    /// Start unbooted: no link until a firmware image has been accepted.
    bool unbooted = false;
    /// A QEL3/QEL4 device behind its gate: discovery reports the gate states, and the link comes up
    /// only while a gate session runs.
    bool gate = false;
    /// The firmware runs one host's link: once that link ends (a reset, a drop, the watchdog), run()
    /// returns so that the device can go back to its flash bootloader, as a camera does on reboot.
    bool rebootIntoBootloader = false;
    PipelineRunnerFactory runnerFactory;
};

}  // namespace emulator
}  // namespace zel
